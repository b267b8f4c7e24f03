/*
 * Routes page requests that name a decode player to that player, and creates players from creation
 * payloads. The dispatcher's player route calls KVNRouteDecodePlayerRequest, which looks up the
 * payload's "playerID" in the player registry and, when it is found, queues
 * KVNHandleDecodePlayerRequest on the main queue. The handler first applies the layer host's
 * checks (a closed host refuses play, and destroy unbinds first), then branches on the request
 * type and answers through the request's resolve or reject. Seek and step answer later from the
 * player's completion, and the other types answer at once with the player's state.
 */
#include "media/decode_player_rows.h"

#include "base/json_util.h"
#include "base/queue.h"

namespace kvn::media {

using json = nlohmann::json;

// Lenient payload reads: absent, null or unreadable values read as 0 / false.
int32_t int32Of(const json& payload, const char* key) {
  // The bounds are the whole int32 range, so the cast keeps any value returned; an absent, null or
  // unreadable value reads as 0.
  return static_cast<int32_t>(kvn::json::getInt(payload, key, INT32_MIN, INT32_MAX).value_or(0));
}
bool boolOf(const json& payload, const char* key) { return kvn::json::getBool(payload, key).value_or(false); }
double numberOf(const json& payload, const char* key) { return kvn::json::getNumber(payload, key).value_or(0.0); }

namespace {

// An epoch given under `key`; nullopt when absent or null.
std::optional<int32_t> epochOf(const json& payload, const char* key) {
  // An explicit null is treated as absent instead of reading as epoch 0: {"seekGen": null} gives
  // nullopt, so a seek keeps its current epoch.
  if (!payload.is_object() || !payload.contains(key) || payload[key].is_null()) return std::nullopt;
  return int32Of(payload, key);
}

// The reply of the requests that answer at once: the player's state read from its atomics at the
// moment of the reply.
json standardReply(const KVNDecodePlayer& p) {
  return json{{"success", true}, {"time", p.currentTime()}, {"duration", p.duration()}, {"rate", p.rate()},
              {"paused", p.isPaused()}};
}

}  // namespace

void KVNHandleDecodePlayerRequest(const BridgeRequest& req, const KVNDecodePlayer::Ptr& player,
                                  const std::shared_ptr<kvn::platform::LayerHost>& layerHost) {
  const std::string& type = req.type;
  const json& payload = req.payload;
  const int32_t id = player->playerID();
  // A player whose host closed stays paused until it is moved to another host.
  if (type == "playerPlay" && layerHost && layerHost->bindingInfo(id) && !layerHost->isPlayerHostReady(id)) {
    req.resolve(json{{"reason", "host-closed"}, {"success", false}});
    return;
  }
  // Unbound first, so that no rectangle is applied to a player that is going away.
  if (type == "destroyNativePlayer" && layerHost) layerHost->unbindPlayer(id);
  if (type == "playerSeek") {
    // -1 when "seekGen" is absent or null, which seekToTime takes as "keep the current epoch".
    const int32_t epoch = epochOf(payload, "seekGen").value_or(-1);
    player->seekToTime(numberOf(payload, "timeSec"), boolOf(payload, "exact"), epoch,
                       [resolve = req.resolve](json reply) {
                         // The epoch is given under both names, so a page reading either one finds
                         // it; 0 when the reply carries neither.
                         if (!reply.contains("seekEpoch")) reply["seekEpoch"] = reply.value("seekGen", 0);
                         resolve(reply);
                       });
  } else if (type == "playerStep") {
    player->stepFrames(int32Of(payload, "frames"), [resolve = req.resolve](json reply) { resolve(reply); });
  } else if (type == "playerFrameCredits") {
    // "seekGen" wins over "seekEpoch": {"seekGen": 2, "seekEpoch": 3} gives 2, and {"seekEpoch":
    // 3} gives 3; -1 when both are missing.
    const int32_t epoch = epochOf(payload, "seekGen").value_or(epochOf(payload, "seekEpoch").value_or(-1));
    req.resolve(player->grantExportCredits(int32Of(payload, "credits"), epoch));
  } else if (type == "playerPlay") {
    player->play();
    req.resolve(standardReply(*player));
  } else if (type == "playerPause") {
    player->pause();
    req.resolve(standardReply(*player));
  } else if (type == "playerSetRate") {
    // A missing rate reads as 0.0 and is passed on as it is.
    player->setRate(static_cast<float>(numberOf(payload, "rate")));
    req.resolve(standardReply(*player));
  } else if (type == "playerSetLayerRect") {
    // The host checks the rectangle against the player's binding and, when it is
    // accepted, places the player's layer with it.
    if (!layerHost || !layerHost->setLayerRect(payload)) {
      req.resolve(json{{"stale", true}, {"success", false}});
      return;
    }
    req.resolve(standardReply(*player));
  } else if (type == "destroyNativePlayer") {
    player->destroy();
    req.resolve(standardReply(*player));
  } else if (type == "playerGetTime" || type == "playerSetSize" || type == "playerSetVolume") {
    req.resolve(standardReply(*player));
  } else {
    req.reject("error", "Unsupported decoder operation", nullptr);
  }
}

bool KVNRouteDecodePlayerRequest(const BridgeRequest& req, const std::shared_ptr<kvn::platform::LayerHost>& layerHost) {
  // A missing or out-of-range id, or one with no registered player, returns false and leaves the
  // request to the caller.
  const auto id = kvn::json::getInt(req.payload, "playerID", INT32_MIN, INT32_MAX);
  if (!id) return false;
  auto player = KVNDecodePlayer::playerForID(static_cast<int32_t>(*id));
  if (!player) return false;
  // The request is copied, since it is handled later on the main queue, and the captured player
  // pointer keeps the player alive until then, even if it is unregistered meanwhile.
  kvn::mainQueue.async([req, player, layerHost] { KVNHandleDecodePlayerRequest(req, player, layerHost); });
  return true;
}

void registerDecodePlayerRows(BridgeDispatcher& dispatcher, std::shared_ptr<kvn::platform::LayerHost> layerHost) {
  // The layer host is moved into the route and shared by every routed request.
  dispatcher.setPlayerRoute([layerHost = std::move(layerHost)](const BridgeRequest& req) {
    return KVNRouteDecodePlayerRequest(req, layerHost);
  });
}

void KVNCreateDecodePlayer(const json& payload, const BridgeConnectionPtr& connection,
                           std::shared_ptr<kvn::platform::LayerHost> layerHost, BridgeResolveCallback resolve,
                           BridgeRejectCallback reject) {
  const int32_t playerID = int32Of(payload, "playerID");
  const std::string path = kvn::json::getString(payload, "path").value_or("");
  // Id 0, which is also what an absent or unreadable id reads as, is refused. "path" only has to
  // be present: a non-string path reads as "" and reaches create as an empty source.
  if (playerID == 0 || !payload.contains("path")) {
    reject("error", "Invalid parameters", nullptr);
    return;
  }
  KVNDecodePlayer::create(path, playerID, connection, payload, std::move(layerHost),
                          [resolve, reject](KVNDecodePlayer::Ptr player, json info, std::string error) {
                            // It resolves only when there is a player and no error; anything else
                            // is rejected, with a default text when the error is empty.
                            if (player && error.empty()) resolve(info);
                            else reject("error", error.empty() ? "Decoder open failed" : error, nullptr);
                          });
}

// Uses the default wait of destroyAllPlayers.
void KVNDestroyAllDecodePlayers() { KVNDecodePlayer::destroyAllPlayers(); }

}  // namespace kvn::media
