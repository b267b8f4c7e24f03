#pragma once
// The page's requests that name a live decode player, and decode-player creation.
//
// Every request whose payload carries the "playerID" of a registered decode player
// (except "createNativePlayer" and "playerMoveLayer") is served here on the main
// queue: "playerSeek", "playerStep", "playerFrameCredits", "playerPlay",
// "playerPause", "playerSetRate", "playerSetLayerRect", "destroyNativePlayer" and
// the read-only "playerGetTime", "playerSetSize", "playerSetVolume"; any other type
// is refused with "Unsupported decoder operation".

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "media/decode_player.h"
#include "platform/layer_host.h"

namespace kvn::media {

// Lenient payload reads for the player requests: absent, null or unreadable values read
// as 0 / false.
int32_t int32Of(const nlohmann::json& payload, const char* key);
bool boolOf(const nlohmann::json& payload, const char* key);
double numberOf(const nlohmann::json& payload, const char* key);

// Installs the decode-player route in `dispatcher`; layer-mode players draw through `layerHost`.
void registerDecodePlayerRows(BridgeDispatcher& dispatcher, std::shared_ptr<kvn::platform::LayerHost> layerHost);

// True when a decode player has the payload's "playerID": the request is then served
// on the main queue (with `layerHost`, as below). Any thread.
bool KVNRouteDecodePlayerRequest(const BridgeRequest& request,
                                 const std::shared_ptr<kvn::platform::LayerHost>& layerHost = nullptr);

// Serves one request for `player` (main thread). With a layer host: "playerPlay" of a
// player whose host is closed answers {"reason": "host-closed", "success": false},
// "playerSetLayerRect" places the player's layer or answers {"stale": true, "success":
// false}, and "destroyNativePlayer" unbinds the player first. Without one, every
// rectangle is stale.
void KVNHandleDecodePlayerRequest(const BridgeRequest& request, const KVNDecodePlayer::Ptr& player,
                                  const std::shared_ptr<kvn::platform::LayerHost>& layerHost = nullptr);

// Creates a decode player for a creation payload ("playerID", "path", "fileSize",
// "display", "mode", "maxWidth"/"maxHeight"/"width"/"height", "maxInFlight") and
// answers once: the open information, or the rejection "Invalid parameters" or the
// open's error text ("Decoder open failed" when it has none).
void KVNCreateDecodePlayer(const nlohmann::json& payload, const BridgeConnectionPtr& connection,
                           std::shared_ptr<kvn::platform::LayerHost> layerHost, BridgeResolveCallback resolve,
                           BridgeRejectCallback reject);

// Destroys every decode player (the players' part of the release of all players).
void KVNDestroyAllDecodePlayers();

}  // namespace kvn::media
