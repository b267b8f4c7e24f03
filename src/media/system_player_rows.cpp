/*
 * Creates system players for the page and serves its requests for them. A creation shares one
 * SystemCreation among its whenPrepared and layer-failure callbacks, so the request gets a single
 * answer, and a layer-mode player that cannot play gives way through layerFailed.
 * KVNRouteSystemPlayerRequest takes a request only when a registered player has its id and hands
 * it to KVNHandleSystemPlayerRequest on the main queue. The dispatcher rows added by
 * registerSystemPlayerRows serve the same types for ids without a player. Blob chunks go to the
 * loader of the player registered under the id, or else by request id to every live player's
 * loader.
 */
#include "media/system_player_rows.h"

#include <chrono>
#include <cmath>
#include <set>
#include <string>

#include "base/json_util.h"
#include "base/log.h"
#include "base/queue.h"
#include "media/decode_player_rows.h"
#include "media/system_player.h"

namespace kvn::media {

using json = nlohmann::json;

namespace {

// Holds the request types the route accepts and the rows registerSystemPlayerRows adds;
// std::less<> lets count() look up req.type directly.
const std::set<std::string, std::less<>> kSystemPlayerTypes = {
    "destroyNativePlayer", "playerPlay",    "playerPause",   "playerSetLayerRect", "playerStep",
    "playerSeek",          "playerSetRate", "playerSetSize", "playerSetVolume",    "playerGetTime"};

// A step polls the player's time every 10 ms for at most 1000 ms, so about 100 polls.
constexpr auto kStepTick = std::chrono::milliseconds(10);
constexpr auto kStepDeadline = std::chrono::milliseconds(1000);

float floatOf(const json& payload, const char* key) { return static_cast<float>(numberOf(payload, key)); }
// A missing or non-string key gives "", so an absent path fails the creation check and an absent
// "display" means pixel mode.
std::string stringOf(const json& payload, const char* key) { return kvn::json::getString(payload, key).value_or(""); }

// Replies for an id without a player report time 0.
double timeOf(const KVNNativeVideoPlayer::Ptr& player) { return player ? player->currentTimeSec() : 0.0; }

// What one creation request shares between its callbacks (main thread only).
struct SystemCreation {
  int32_t playerID = 0;
  std::string path;
  json payload;
  BridgeConnectionPtr connection;
  std::shared_ptr<kvn::platform::LayerHost> layerHost;
  BridgeResolveCallback resolve;
  BridgeRejectCallback reject;
  bool layerWanted = false;
  bool layerEnabled = false;
  LayerPlayerFailed onLayerFailure;
  // Set by whichever of resolveOnce and rejectOnce runs first; every later answer is dropped.
  bool replied = false;
  // Set only by layerFailed; after that, assetLoaded and the whenPrepared callback stay silent,
  // because the failure receiver now owns the answer.
  bool fallbackStarted = false;

  void resolveOnce(const json& reply) {
    if (replied) return;
    replied = true;
    resolve(reply);
  }
  void rejectOnce(const std::string& code, const std::string& message) {
    if (replied) return;
    replied = true;
    reject(code, message, nullptr);
  }
};

// A layer-mode player whose source cannot play gives way: it is destroyed, and where it
// was (time, rate, play state, rectangle) goes to whoever replaces it. Without anyone to
// tell, a request not yet answered is refused with the failure.
void layerFailed(const std::shared_ptr<SystemCreation>& c, const std::weak_ptr<KVNNativeVideoPlayer>& weak,
                 const std::string& error) {
  auto player = weak.lock();
  // Returns when the player is gone, has already given way, or is no longer the one registered
  // under the id, so a late failure never destroys its replacement.
  if (!player || c->fallbackStarted || KVNSystemPlayerForID(c->playerID) != player) return;
  c->fallbackStarted = true;
  // The resume state is read before destroy(); a non-positive requested rate resumes at 1.
  PlayerResume where;
  where.rect = player->layerRect();
  where.time = player->currentTimeSec();
  where.playing = player->wantsPlayback();
  where.rate = player->requestedRate() > 0 ? player->requestedRate() : 1.0f;
  player->destroy();
  if (c->onLayerFailure) c->onLayerFailure(error, where);
  else c->rejectOnce("error", error.empty() ? "unplayable asset" : error);
}

void assetLoaded(const std::shared_ptr<SystemCreation>& c, const KVNNativeVideoPlayer::Ptr& player) {
  if (c->fallbackStarted) return;
  // The player was replaced or destroyed while the source loaded.
  if (KVNSystemPlayerForID(c->playerID) != player || player->isDestroyed()) {
    c->rejectOnce("cancelled", "Player destroyed during open");
    return;
  }
  // Logging only; a pixel-mode player answers success even when not ready, with duration and size
  // taken from the player (0 when unknown).
  if (!player->ready())
    KVNLog("[KVN] duration not loaded id=%d st=%ld err=%s", c->playerID, static_cast<long>(player->failed() ? 3 : 0),
           player->failure().c_str());
  // Layer mode needs a ready, non-failed source with video; otherwise the player gives way instead
  // of answering.
  if (c->layerEnabled && (!player->hasVideo() || !player->ready() || player->failed())) {
    layerFailed(c, player, player->failure());
    return;
  }
  const bool layer = c->layerEnabled;
  // layerError is set only when "layer" was asked for but not enabled: with no host, "display" is
  // "pixels" and layerError is "Native layer unavailable".
  c->resolveOnce(json{{"success", true},
                      {"duration", player->duration()},
                      {"videoWidth", player->hasVideo() ? player->videoWidth() : 0},
                      {"videoHeight", player->hasVideo() ? player->videoHeight() : 0},
                      {"display", layer ? "layer" : "pixels"},
                      {"layerError", c->layerWanted && !layer ? "Native layer unavailable" : ""}});
}

// The step's wait: until the time moved, a second passed or the player went away.
void stepTick(const BridgeRequest& req, const std::weak_ptr<KVNNativeVideoPlayer>& weak, int32_t frames,
              double start, std::chrono::steady_clock::time_point deadline) {
  // Reschedules itself on each tick; the weak pointer keeps the wait from holding the player
  // alive.
  kvn::mainQueue.after(kStepTick, [req, weak, frames, start, deadline] {
    auto player = weak.lock();
    const double t = player && !player->isDestroyed() ? player->currentTimeSec() : 0.0;
    const bool moved = std::abs(t - start) > 0.000001;
    // Keeps waiting only while frames is non-zero, the time has not moved by more than 1 µs, the
    // deadline is ahead, and the player is live; frames 0 answers on the first tick.
    if (frames != 0 && !moved && std::chrono::steady_clock::now() < deadline && player && !player->isDestroyed()) {
      stepTick(req, weak, frames, start, deadline);
      return;
    }
    if (player) player->pushLayerTime();
    req.resolve(json{{"success", frames == 0 || moved}, {"time", t}});
  });
}

}  // namespace

void KVNCreateSystemPlayer(const json& payload, const BridgeConnectionPtr& connection,
                           std::shared_ptr<kvn::platform::LayerHost> layerHost, BridgeResolveCallback resolve,
                           BridgeRejectCallback reject, LayerPlayerFailed onLayerFailure) {
  auto c = std::make_shared<SystemCreation>();
  c->playerID = int32Of(payload, "playerID");
  c->path = stringOf(payload, "path");
  c->payload = payload;
  c->connection = connection;
  c->layerHost = std::move(layerHost);
  c->resolve = std::move(resolve);
  c->reject = std::move(reject);
  c->onLayerFailure = std::move(onLayerFailure);
  // A zero id or empty path is refused before any player is created.
  if (c->playerID == 0 || c->path.empty()) {
    c->rejectOnce("error", "Invalid parameters");
    return;
  }
  // An absent or non-integer fileSize becomes 0, meaning unknown.
  const int64_t fileSize = kvn::json::getInt(payload, "fileSize", INT64_MIN, INT64_MAX).value_or(0);
  KVNLog("[KVN] createNativePlayer id=%d path=%s fileSize=%lld", c->playerID,
         KVNLogEscape(KVNLogWithoutMediaTokens(c->path)).c_str(),
         static_cast<long long>(fileSize));
  // create registers the new player and ends any player already registered under the id.
  auto player = KVNNativeVideoPlayer::create(c->path, fileSize, connection, c->playerID, int32Of(payload, "width"),
                                             int32Of(payload, "height"), c->layerHost);
  c->layerWanted = stringOf(payload, "display") == "layer";
  // Layer mode is used only when a host exists and reports its player host ready for this id;
  // otherwise the player stays in pixel mode.
  c->layerEnabled = c->layerWanted && c->layerHost && c->layerHost->isPlayerHostReady(c->playerID);
  std::weak_ptr<KVNNativeVideoPlayer> weak = player;
  if (c->layerEnabled) {
    player->enableLayer();
    player->setLayerFailureHandler([c, weak](const std::string& error) { layerFailed(c, weak, error); });
    // A failure that happened during create is checked here directly, right after the handler is
    // installed.
    if (player->failed()) layerFailed(c, weak, player->failure());
  }
  // Runs once on the main queue, at once if the source is already ready or failed.
  player->whenPrepared([c, weak] {
    // A player that gave way answers nothing more (whoever replaced it answers).
    if (c->fallbackStarted) return;
    auto p = weak.lock();
    if (!p) return c->rejectOnce("cancelled", "Player destroyed during open");
    assetLoaded(c, p);
  });
}

bool KVNRouteSystemPlayerRequest(const BridgeRequest& req) {
  // Returning false leaves the request to other routes or rows: an unknown type, no integer
  // playerID, or no registered player.
  if (!kSystemPlayerTypes.count(req.type)) return false;
  const auto id = kvn::json::getInt(req.payload, "playerID", INT32_MIN, INT32_MAX);
  if (!id) return false;
  auto player = KVNSystemPlayerForID(static_cast<int32_t>(*id));
  if (!player) return false;
  // The handler looks the player up again on the main queue, so a player destroyed in the meantime
  // is served as absent.
  kvn::mainQueue.async([req, host = player->layerHost()] { KVNHandleSystemPlayerRequest(req, host); });
  return true;
}

void KVNHandleSystemPlayerRequest(const BridgeRequest& req, const std::shared_ptr<kvn::platform::LayerHost>& host) {
  const std::string& type = req.type;
  const json& payload = req.payload;
  const int32_t id = int32Of(payload, "playerID");
  auto player = KVNSystemPlayerForID(id);

  if (type == "destroyNativePlayer") {
    const json* reason = kvn::json::member(payload, "reason");
    KVNLog("[KVN] destroyNativePlayer id=%d reason=%s", id,
           reason && reason->is_string() ? reason->get<std::string>().c_str() : "(no reason)");
    // Unbound first, so that no rectangle reaches a player that is going away.
    if (host) host->unbindPlayer(id);
    if (player) {
      player->destroy();
      // Removes the entry only while it still holds this player.
      KVNUnregisterSystemPlayer(id, player.get());
    } else {
      KVNLog("[KVN] destroyNativePlayer id=%d not found (already gone)", id);
    }
    req.resolve(json{{"success", true}});
  } else if (type == "playerPlay") {
    // A player bound to a host that is not ready refuses play with "host-closed"; an unbound
    // player plays.
    if (host && host->bindingInfo(id) && !host->isPlayerHostReady(id)) {
      req.resolve(json{{"reason", "host-closed"}, {"success", false}});
      return;
    }
    if (player) player->play();
    req.resolve(json{{"success", true}, {"time", timeOf(player)}});
  } else if (type == "playerPause") {
    if (player) player->pause();
    req.resolve(json{{"success", true}, {"time", timeOf(player)}});
  } else if (type == "playerSetLayerRect") {
    // The player's rectangle changes only after the host accepts it; a rejected one is reported as
    // stale.
    if (!host || !host->setLayerRect(payload)) {
      req.resolve(json{{"stale", true}, {"success", false}});
      return;
    }
    if (player) player->applyLayerRect(payload);
    req.resolve(json{{"success", true}});
  } else if (type == "playerStep") {
    if (!player) return req.reject("error", "player not found", nullptr);
    const int32_t frames = int32Of(payload, "frames");
    const double start = player->currentTimeSec();
    // A step that cannot be taken answers at once with the unchanged time.
    if (!player->step(frames)) {
      req.resolve(json{{"success", false}, {"time", start}});
      return;
    }
    stepTick(req, player, frames, start, std::chrono::steady_clock::now() + kStepDeadline);
  } else if (type == "playerSeek") {
    const double time = numberOf(payload, "timeSec");
    const bool exact = boolOf(payload, "exact");
    if (player && player->layerMode()) {
      // In layer mode the answer waits for the seek's done callback, and negative times are
      // clamped to 0.
      player->seekLayer(std::max(0.0, time), exact, [req, weak = std::weak_ptr(player)](bool finished) {
        auto p = weak.lock();
        if (p) p->pushLayerTime();
        req.resolve(json{{"success", finished}, {"time", timeOf(p)}});
      });
      return;
    }
    const json* gen = kvn::json::member(payload, "seekGen");
    // A missing or null seekGen gives -1, which takes the next epoch; the reply echoes the
    // requested time and gives the resulting epoch under both keys.
    const int32_t epoch = gen && !gen->is_null() ? int32Of(payload, "seekGen") : -1;
    if (player) player->seekTo(time, epoch, exact);
    const int32_t now = player ? player->seekEpoch() : 0;
    req.resolve(json{{"success", true}, {"time", time}, {"seekGen", now}, {"seekEpoch", now}});
  } else if (type == "playerSetRate") {
    if (player) player->setRate(floatOf(payload, "rate"));
    req.resolve(json{{"success", true}, {"time", timeOf(player)}});
  } else if (type == "playerSetSize") {
    if (player) player->setSize(int32Of(payload, "width"), int32Of(payload, "height"));
    req.resolve(json{{"success", true}});
  } else if (type == "playerSetVolume") {
    if (player) player->setVolume(floatOf(payload, "volume"));
    req.resolve(json{{"success", true}});
  } else if (type == "playerGetTime") {
    if (!player) return req.reject("error", "player not found", nullptr);
    const float rate = player->platformRate();
    // platformRate is 0 while paused or ended, so "paused" is true there and for any rate below
    // 0.01.
    req.resolve(json{{"success", true}, {"time", player->currentTimeSec()}, {"paused", rate < 0.01f}, {"rate", rate}});
  }
}

void KVNDestroyAllSystemPlayers() {
  auto destroyAll = [] {
    for (auto& p : KVNLiveSystemPlayers()) p->destroy();
  };
  // On the main thread this runs directly; otherwise it runs through the main queue, and on this
  // thread if sync returns false.
  if (kvn::mainQueue.isCurrent() || !kvn::mainQueue.sync(destroyAll)) destroyAll();
}

void KVNDestroySystemPlayersForConnection(const BridgeConnection* connection) {
  if (!connection) return;
  for (auto& p : KVNLiveSystemPlayers()) {
    // Players are matched to the ended connection by pointer identity.
    if (p->connection().get() != connection) continue;
    KVNLog("[KVN] Destroying active native player id=%d on disconnect", static_cast<int>(p->playerID()));
    p->destroy();
  }
}

bool KVNPauseSystemPlayer(int32_t playerID) {
  auto player = KVNSystemPlayerForID(playerID);
  if (!player) return false;
  // Read before pause() clears it, so the result tells whether playback was wanted.
  const bool wasPlaying = player->wantsPlayback();
  player->pause();
  return wasPlaying;
}

void KVNReleaseSystemPlayer(int32_t playerID) {
  if (auto player = KVNSystemPlayerForID(playerID)) player->destroy();
}

void KVNSystemPlayerRectAccepted(const json& rect) {
  if (auto player = KVNSystemPlayerForID(int32Of(rect, "playerID"))) player->applyLayerRect(rect);
}

void KVNRouteSystemPlayerBlobChunk(uint32_t playerID, uint32_t reqId, std::string_view data, bool byRequest) {
  auto player = KVNSystemPlayerForID(static_cast<int32_t>(playerID));
  if (player && player->blobFeed()) {
    // A registered player with a loader takes the chunk even if that loader is not waiting for
    // reqId.
    player->blobFeed()->reader().accept(reqId, data);
    return;
  }
  // A chunk that is not by request is dropped when the registered player has no loader.
  if (!byRequest) return;
  // Request ids are unique across the loaders: only the one waiting for it takes it.
  for (auto& p : KVNLiveSystemPlayers())
    if (p->blobFeed()) p->blobFeed()->reader().accept(reqId, data);
}

void registerSystemPlayerRows(BridgeDispatcher& dispatcher, std::shared_ptr<kvn::platform::LayerHost> layerHost) {
  // Decode players are tried first, so a decode player with the same id takes the request.
  dispatcher.setPlayerRoute(
      [](const BridgeRequest& req) { return KVNRouteDecodePlayerRequest(req) || KVNRouteSystemPlayerRequest(req); });
  // These rows serve requests the route declined, so in practice ids without a system player.
  for (const auto& type : kSystemPlayerTypes)
    (void)dispatcher.addRow(BridgeRow{type, BridgeRowQueue::main, [layerHost](const BridgeRequest& req) {
                                        KVNHandleSystemPlayerRequest(req, layerHost);
                                      }});
}

}  // namespace kvn::media
