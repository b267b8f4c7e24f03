#include "media/player_requests.h"

#include <algorithm>
#include <atomic>

#include "base/json_util.h"
#include "base/log.h"
#include "base/queue.h"
#include "bridge/registry.h"
#include "media/decode_player.h"
#include "media/decode_player_rows.h"

namespace kvn::media {

using json = nlohmann::json;
using kvn::platform::LayerHost;

namespace {

std::string textOf(const json& payload, const char* key) { return kvn::json::getString(payload, key).value_or(""); }

// The player operation rows that the system players serve (a live decode player of the
// id takes them first, through the dispatcher's player route).
constexpr const char* kOperationTypes[] = {"destroyNativePlayer", "playerPlay",    "playerPause",
                                           "playerSetLayerRect",  "playerStep",    "playerSeek",
                                           "playerSetRate",       "playerSetSize", "playerSetVolume",
                                           "playerGetTime"};

// True while `connection` is one of the bridge's page connections; a connection that
// closed has left them (the bridge removes it before its players are released).
bool connectionOpen(const BridgeConnectionPtr& connection) {
  if (!connection) return false;
  const auto pages = KVNBridgePageConnectionsSnapshot();
  return std::find(pages.begin(), pages.end(), connection) != pages.end();
}

// A request made up here for a system player (the layer host's hooks, the release of a
// player whose page went away). Its answer is handed to `onResult` (null on rejection).
BridgeRequest internalRequest(const char* type, json payload, std::function<void(const json&)> onResult = nullptr) {
  BridgeRequest r;
  r.type = type;
  r.payload = std::move(payload);
  auto result = std::make_shared<std::function<void(const json&)>>(std::move(onResult));
  r.reply = [result](const std::optional<json>& data, const std::optional<std::string>& error) {
    if (*result) (*result)(error || !data ? json() : *data);
  };
  r.resolve = [result](const json& data) {
    if (*result) (*result)(data);
  };
  r.reject = [result](const std::string&, const std::string&, const kvn::Error*) {
    if (*result) (*result)(json());
  };
  return r;
}

// One "createNativePlayer" request on its way to its one answer. Main queue.
class Creation : public std::enable_shared_from_this<Creation> {
 public:
  enum class Kind { decode, system };

  Creation(const BridgeRequest& req, std::shared_ptr<LayerHost> host, NativePlayerFactories factories)
      : payload_(req.payload),
        connection_(req.connection),
        resolve_(req.resolve),
        reject_(req.reject),
        host_(std::move(host)),
        factories_(std::move(factories)),
        playerID_(int32Of(payload_, "playerID")),
        layerWanted_(textOf(payload_, "display") == "layer"),
        exportMode_(textOf(payload_, "mode") == "export"),
        ownDecoder_(textOf(payload_, "decoder") == "kvn") {}

  void start() {
    const auto path = kvn::json::getString(payload_, "path");
    if (playerID_ == 0 || !path || path->empty()) return rejectOnce("error", "Invalid parameters");
    if (layerWanted_ && !exportMode_ && !bind()) return;
    if (ownDecoder_ && !exportMode_) {
      if (layerWanted_ && !hostReady()) return rejectOnce("error", "Native layer unavailable");
      return openDecode(layerWanted_, [self = shared_from_this()](const std::string& error) {
        self->rejectOnce("error", error);
      });
    }
    if (exportMode_) {
      return openDecode(false, [self = shared_from_this()](const std::string& error) {
        KVNLog("[KVN] shared decoder export fallback id=%d: %s", self->playerID_, KVNLogEscape(error).c_str());
        self->openSystem();
      });
    }
    openSystem();
  }

 private:
  // Binds the player to the layer host; false when the request was refused for it.
  bool bind() {
    const auto hostId = kvn::json::getString(payload_, "hostId");
    if (host_) {
      std::weak_ptr<BridgeConnection> weak = connection_;
      kvn::platform::LayerPeer peer{connection_.get(), [weak](const std::string& text) {
                                      if (auto c = weak.lock()) c->sendText(text);
                                    }};
      const json bound = host_->bindPlayer(playerID_, hostId, int32Of(payload_, "generation"), std::move(peer));
      bound_ = kvn::json::getBool(bound, "success").value_or(false);
    }
    // Without a named host the player may still run in pixels.
    if (!bound_ && hostId) {
      rejectOnce("error", "Target layer host is not ready");
      return false;
    }
    return true;
  }

  bool hostReady() const { return host_ && host_->isPlayerHostReady(playerID_); }

  // The decode player's options: the whole payload, with the display this request asks
  // for (pixel frames unless it asks for the layer).
  json decodeOptions(bool layer) const {
    json options = payload_;
    options["display"] = layer ? "layer" : "pixels";
    return options;
  }

  // Opens a decode player; `onOpened` (default: answer with the open information) takes
  // its first success, `onFailure` its first failure.
  void openDecode(bool layer, std::function<void(const std::string& error)> onFailure,
                  std::function<void(const json& info)> onOpened = nullptr) {
    if (!factories_.decode) return onFailure("Decoder open failed");
    if (!onOpened) onOpened = [self = shared_from_this()](const json& info) { self->resolveOnce(info, Kind::decode); };
    // Only a player's first answer counts: one that answered twice must not start a
    // fallback twice or answer after its fallback.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    factories_.decode(
        decodeOptions(layer), connection_, host_,
        [onOpened = std::move(onOpened), answered](const json& info) {
          if (!answered->exchange(true)) onOpened(info);
        },
        [onFailure = std::move(onFailure), answered](const std::string&, const std::string& message,
                                                     const kvn::Error*) {
          if (!answered->exchange(true)) onFailure(message.empty() ? std::string("Decoder open failed") : message);
        });
  }

  void openSystem() {
    KVNLog("[KVN] createNativePlayer id=%d path=%s fileSize=%lld", playerID_,
           KVNLogEscape(KVNLogWithoutMediaTokens(textOf(payload_, "path"))).c_str(),
           static_cast<long long>(kvn::json::getInt(payload_, "fileSize", INT64_MIN, INT64_MAX).value_or(0)));
    // A layer-mode system player that fails is replaced by a decode player in the layer.
    const bool layerEnabled = layerWanted_ && !exportMode_ && hostReady();
    auto self = shared_from_this();
    auto failed = [self, layerEnabled](const std::string& code, const std::string& message) {
      if (layerEnabled && code != "cancelled") return self->layerFallback(message, PlayerResume{});
      self->rejectOnce(code, message);
    };
    if (!factories_.system) return failed("error", kSystemPlayerUnavailable);
    LayerPlayerFailed onLayerFailure;
    if (layerEnabled)
      onLayerFailure = [self](const std::string& error, const PlayerResume& where) {
        self->layerFallback(error, where);
      };
    auto answered = std::make_shared<std::atomic<bool>>(false);
    factories_.system(
        payload_, connection_, host_,
        [self, answered](const json& reply) {
          if (!answered->exchange(true)) self->resolveOnce(reply, Kind::system);
        },
        [failed, answered](const std::string& code, const std::string& message, const kvn::Error*) {
          if (!answered->exchange(true)) failed(code, message);
        },
        std::move(onLayerFailure));
  }

  // The one decode player that replaces a failed layer-mode system player, before or
  // after the request was answered; it continues where the system player was.
  void layerFallback(const std::string& error, const PlayerResume& where) {
    if (fallbackStarted_) return;
    fallbackStarted_ = true;
    KVNLog("[KVN] AVPlayerItem fallback id=%d: %s", playerID_,
           error.empty() ? "unplayable asset" : KVNLogEscape(error).c_str());
    auto self = shared_from_this();
    openDecode(
        true,
        [self, where](const std::string& message) {
          if (!self->replied_) return self->rejectOnce("error", message);
          // Answered already: the page shows a stopped player at the old time.
          if (self->connection_)
            self->connection_->sendText(kvn::platform::KVNPlayerTimeNotice(self->playerID_, where.time, 0, true));
        },
        [self, where](const json& info) { self->resume(info, where); });
  }

  // Puts the fallback's decode player where the system player was, then answers (nothing
  // is sent when the request was answered already).
  void resume(const json& info, const PlayerResume& where) {
    auto player = KVNDecodePlayer::playerForID(playerID_);
    if (!player || player->connection() != connection_) return resolveOnce(info, Kind::decode);
    // The host places the new layer at the binding's last accepted rectangle when it
    // attaches; the remembered one is offered too (the host refuses it when stale).
    if (where.rect) player->applyRect(*where.rect);
    auto finish = [self = shared_from_this(), player, info, where] {
      player->setRate(where.rate);
      if (where.playing) player->play();
      else player->pause();
      self->resolveOnce(info, Kind::decode);
    };
    if (where.time > 0)
      player->seekToTime(where.time, true, player->seekEpoch() + 1, [finish](const json&) { finish(); });
    else finish();
  }

  void resolveOnce(const json& result, Kind kind) {
    if (replied_.exchange(true)) return;
    if (!connectionOpen(connection_)) {
      // Nobody is left to drive or destroy this player: it goes now, or it would play on.
      KVNLog("[KVN] createNativePlayer id=%d: connection closed during open, player destroyed", playerID_);
      destroyPlayer(kind);
      if (bound_ && host_) host_->unbindPlayer(playerID_);
    }
    resolve_(result);
  }

  void rejectOnce(const std::string& code, const std::string& message) {
    if (replied_.exchange(true)) return;
    // No player serves the id: its binding would only hold the host's place.
    if (bound_ && host_) host_->unbindPlayer(playerID_);
    reject_(code, message.empty() ? std::string("Unknown error") : message, nullptr);
  }

  void destroyPlayer(Kind kind) {
    if (kind == Kind::decode) {
      auto player = KVNDecodePlayer::playerForID(playerID_);
      if (player && player->connection() == connection_) player->destroy();
      return;
    }
    if (factories_.systemRoute)
      factories_.systemRoute(
          internalRequest("destroyNativePlayer", json{{"playerID", playerID_}, {"reason", "connection closed"}}));
  }

  const json payload_;
  const BridgeConnectionPtr connection_;
  const BridgeResolveCallback resolve_;
  const BridgeRejectCallback reject_;
  const std::shared_ptr<LayerHost> host_;
  const NativePlayerFactories factories_;
  const int32_t playerID_;
  const bool layerWanted_;
  const bool exportMode_;
  const bool ownDecoder_;
  bool bound_ = false;
  bool fallbackStarted_ = false;
  std::atomic<bool> replied_{false};
};

// The answers for an id that no player serves (the system player handlers with no player).
void answerWithoutPlayer(const BridgeRequest& req, const std::shared_ptr<LayerHost>& host) {
  const std::string& type = req.type;
  const json& payload = req.payload;
  const int32_t id = int32Of(payload, "playerID");
  if (type == "destroyNativePlayer") {
    const json* reason = kvn::json::member(payload, "reason");
    KVNLog("[KVN] destroyNativePlayer id=%d reason=%s", id,
           reason && reason->is_string() ? KVNLogEscape(reason->get<std::string>()).c_str() : "(no reason)");
    KVNLog("[KVN] destroyNativePlayer id=%d not found (already gone)", id);
    req.resolve(json{{"success", true}});
  } else if (type == "playerPlay") {
    if (host && host->bindingInfo(id) && !host->isPlayerHostReady(id))
      req.resolve(json{{"reason", "host-closed"}, {"success", false}});
    else req.resolve(json{{"success", true}, {"time", 0.0}});
  } else if (type == "playerPause" || type == "playerSetRate") {
    req.resolve(json{{"success", true}, {"time", 0.0}});
  } else if (type == "playerSetLayerRect") {
    if (host && host->setLayerRect(payload)) req.resolve(json{{"success", true}});
    else req.resolve(json{{"stale", true}, {"success", false}});
  } else if (type == "playerSeek") {
    // The time asked for, under the epoch of a player that never seeked.
    const double time = kvn::json::getNumber(payload, "timeSec").value_or(0.0);
    req.resolve(json{{"success", true}, {"time", time}, {"seekGen", 0}, {"seekEpoch", 0}});
  } else if (type == "playerSetSize" || type == "playerSetVolume") {
    req.resolve(json{{"success", true}});
  } else {  // "playerStep", "playerGetTime"
    req.reject("error", "player not found", nullptr);
  }
}

void handleOperation(const BridgeRequest& req, const std::shared_ptr<LayerHost>& host,
                     const NativePlayerFactories& factories) {
  // Unbound first, so that no rectangle is applied to a player that is going away.
  if (req.type == "destroyNativePlayer" && host) host->unbindPlayer(int32Of(req.payload, "playerID"));
  if (factories.systemRoute && factories.systemRoute(req)) return;
  answerWithoutPlayer(req, host);
}

void handleMoveLayer(const BridgeRequest& req, const std::shared_ptr<LayerHost>& host) {
  if (!host) {
    req.resolve(json{{"success", false}, {"hostId", ""}, {"generation", 0}});
    return;
  }
  req.resolve(host->movePlayer(int32Of(req.payload, "playerID"), kvn::json::getString(req.payload, "hostId"),
                               int32Of(req.payload, "generation")));
}

}  // namespace

void KVNCreateNativePlayer(const BridgeRequest& request, const std::shared_ptr<LayerHost>& layerHost,
                           const NativePlayerFactories& factories) {
  std::make_shared<Creation>(request, layerHost, factories)->start();
}

kvn::platform::LayerPlayerHooks KVNPlayerLayerHooks(const NativePlayerFactories& factories) {
  kvn::platform::LayerPlayerHooks hooks;
  auto route = factories.systemRoute;
  hooks.pausePlayer = [route](int32_t id) {
    if (auto player = KVNDecodePlayer::playerForID(id)) {
      const bool wasPaused = player->isPaused();
      player->pause();
      return !wasPaused;
    }
    if (!route) return false;
    // The system player's rate, as its time query reports it (answered at once).
    auto rate = std::make_shared<double>(0.0);
    const bool found = route(internalRequest("playerGetTime", json{{"playerID", id}}, [rate](const json& r) {
      *rate = kvn::json::getNumber(r, "rate").value_or(0.0);
    }));
    if (!found) return false;
    route(internalRequest("playerPause", json{{"playerID", id}}));
    return *rate != 0;
  };
  hooks.releasePlayer = [route](int32_t id) {
    if (auto player = KVNDecodePlayer::playerForID(id)) player->destroy();
    else if (route) route(internalRequest("destroyNativePlayer", json{{"playerID", id}, {"reason", "layer host released"}}));
  };
  hooks.releaseAllPlayers = [factories] { KVNDestroyAllNativePlayers(factories); };
  // Both kinds draw through the PlayerLayer that the host has already placed with the
  // accepted rectangle; a system player only notes it. (The host refuses rectangles
  // while no handler is set.)
  hooks.rectHandler = [noted = factories.systemRectAccepted](const json& rect) {
    if (noted) noted(rect);
  };
  return hooks;
}

void KVNDestroyAllNativePlayers(const NativePlayerFactories& factories) {
  KVNDestroyAllDecodePlayers();
  if (factories.destroyAllSystem) factories.destroyAllSystem();
}

void registerPlayerRequestRows(BridgeDispatcher& dispatcher, std::shared_ptr<LayerHost> layerHost,
                               NativePlayerFactories factories) {
  registerDecodePlayerRows(dispatcher, layerHost);
  if (layerHost) layerHost->setPlayerHooks(KVNPlayerLayerHooks(factories));
  auto added = [](bool ok, const char* type) {
    if (!ok) KVNLog("[KVN] player rows: %s registered twice", type);
  };
  added(dispatcher.addRow({"createNativePlayer", BridgeRowQueue::main,
                           [layerHost, factories](const BridgeRequest& r) {
                             KVNCreateNativePlayer(r, layerHost, factories);
                           }}),
        "createNativePlayer");
  added(dispatcher.addRow({"playerMoveLayer", BridgeRowQueue::main,
                           [layerHost](const BridgeRequest& r) { handleMoveLayer(r, layerHost); }}),
        "playerMoveLayer");
  for (const char* type : kOperationTypes)
    added(dispatcher.addRow({type, BridgeRowQueue::main,
                             [layerHost, factories](const BridgeRequest& r) {
                               handleOperation(r, layerHost, factories);
                             }}),
          type);
}

}  // namespace kvn::media
