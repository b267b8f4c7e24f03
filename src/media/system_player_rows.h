#pragma once
// The page's requests for system media players, their creation, and their share of the
// bridge's blob frames and connection ends.
//
// Requests ("destroyNativePlayer", "playerPlay", "playerPause", "playerSetLayerRect",
// "playerStep", "playerSeek", "playerSetRate", "playerSetSize", "playerSetVolume",
// "playerGetTime") act on the system player registered under the payload's "playerID"
// at that moment, on the main queue. For an id without a player they succeed without
// effect, except "playerStep" and "playerGetTime", which reject "player not found".

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "media/player_requests.h"
#include "platform/layer_host.h"

namespace kvn::media {

// Creates a system player for a creation payload ("playerID", "path", "fileSize",
// "width", "height", "display", "hostId", "generation") and answers exactly once:
// {"success", "duration", "videoWidth", "videoHeight", "display", "layerError"} once the
// source is ready (or has failed: duration and size 0), or "Invalid parameters", or
// "Player destroyed during open" (code "cancelled"). A layer-mode player whose source
// cannot play, before or after that answer, is destroyed and reported to
// `onLayerFailure` with where it was, and answers nothing more; without a receiver it
// refuses a request not yet answered with the failure. Main thread; the player binding
// to a layer host is the caller's.
void KVNCreateSystemPlayer(const nlohmann::json& payload, const BridgeConnectionPtr& connection,
                           std::shared_ptr<kvn::platform::LayerHost> layerHost, BridgeResolveCallback resolve,
                           BridgeRejectCallback reject, LayerPlayerFailed onLayerFailure = nullptr);

// True when a system player has the payload's "playerID" and the request is one of the
// types above: it is then served on the main queue. Any thread.
bool KVNRouteSystemPlayerRequest(const BridgeRequest& request);

// Serves one request of the types above (main thread).
void KVNHandleSystemPlayerRequest(const BridgeRequest& request,
                                  const std::shared_ptr<kvn::platform::LayerHost>& layerHost);

// Destroys every system player (main thread; from another thread it waits for the main queue).
void KVNDestroyAllSystemPlayers();
// Destroys the system players of a connection that has ended, each logged (main thread).
void KVNDestroySystemPlayersForConnection(const BridgeConnection* connection);

// What the layer host asks of a system player by id (main thread): pause it (true when
// it was playing), end it, and note a rectangle the host accepted for it.
bool KVNPauseSystemPlayer(int32_t playerID);
void KVNReleaseSystemPlayer(int32_t playerID);
void KVNSystemPlayerRectAccepted(const nlohmann::json& rect);

// A BlobChunkFrame for the system players (bridge queue): to the loader of the player
// registered under `playerID`; when none has one and `byRequest` is set (no decode
// player took the frame either), to whichever loader waits for `reqId`.
void KVNRouteSystemPlayerBlobChunk(uint32_t playerID, uint32_t reqId, std::string_view data, bool byRequest);

// For a dispatcher without the creation choice's rows (player_requests.h registers those
// in the application): installs the player route (decode players first, then system
// players) and the rows of the request types above for ids without a player.
void registerSystemPlayerRows(BridgeDispatcher& dispatcher, std::shared_ptr<kvn::platform::LayerHost> layerHost);

}  // namespace kvn::media
