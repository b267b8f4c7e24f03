#pragma once
// The page's player requests: "createNativePlayer", which chooses between a decode player
// (the own MP4 reader) and a system media player, binds the player to a layer host when
// the page wants native layer display and chains the fallbacks between the two kinds,
// and the player operation requests of both kinds.
//
// Creation, in the order of the checks (main queue):
//   - "playerID" 0 or absent, or no "path": "Invalid parameters";
//   - "display": "layer" outside export mode binds the player to the layer host ("hostId",
//     else the main host); a named host that is not ready: "Target layer host is not ready";
//   - "decoder": "kvn" outside export mode: a decode player ("Native layer unavailable"
//     for layer display without a usable host);
//   - "mode": "export": a decode player, and a system player when it cannot open;
//   - otherwise a system player; in layer display a system player that fails, before or
//     after the answer, is replaced by one decode player that continues at its time,
//     rate, play state and rectangle.
// Every request is answered exactly once, whatever the players and fallbacks do. A
// player that was made for a connection that went away before the answer is destroyed.
//
// The player kinds are reached through NativePlayerFactories, so either kind can be
// missing (an empty system entry is a system player that never opens).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "platform/layer_host.h"

namespace kvn::media {

// Makes one player for a creation payload and answers exactly once through resolve or
// reject (main queue).
using NativePlayerCreate =
    std::function<void(const nlohmann::json& payload, const BridgeConnectionPtr& connection,
                       std::shared_ptr<kvn::platform::LayerHost> layerHost, BridgeResolveCallback resolve,
                       BridgeRejectCallback reject)>;

// Where a layer-mode system player was when it failed: the decode player that takes its
// place continues from here.
struct PlayerResume {
  double time = 0;                     // seconds
  float rate = 1.0f;                   // the rate asked for (above 0)
  bool playing = false;                // the page wanted it running
  std::optional<nlohmann::json> rect;  // the last rectangle applied to it
};

// Told (main queue) that a layer-mode system player failed, before or after its answer:
// the player is destroyed already and gives no answer from then on.
using LayerPlayerFailed = std::function<void(const std::string& error, const PlayerResume& where)>;

// Makes a system player like NativePlayerCreate; a layer-mode one reports its failure
// to `onLayerFailure` instead of answering (empty: it rejects with the failure before
// its answer, and nothing after).
using SystemPlayerCreate =
    std::function<void(const nlohmann::json& payload, const BridgeConnectionPtr& connection,
                       std::shared_ptr<kvn::platform::LayerHost> layerHost, BridgeResolveCallback resolve,
                       BridgeRejectCallback reject, LayerPlayerFailed onLayerFailure)>;

// The two kinds of player.
struct NativePlayerFactories {
  NativePlayerCreate decode;  // the decode player (KVNCreateDecodePlayer)
  SystemPlayerCreate system;  // the system media player; empty: it cannot open any source
  // Takes a request for a live system player of the payload's "playerID" (true) or leaves
  // it (false: no such player). Main queue. Empty: there are no system players.
  std::function<bool(const BridgeRequest& request)> systemRoute;
  // Destroys every system player. Empty: none.
  std::function<void()> destroyAllSystem;
  // Notes a rectangle the layer host accepted on the system player it names (the one a
  // replacing decode player starts at). Empty: nothing to note.
  std::function<void(const nlohmann::json& rect)> systemRectAccepted;
};

// The rejection of a system player that is not there (empty factory entry).
inline constexpr const char* kSystemPlayerUnavailable = "System media player unavailable";

// Serves "createNativePlayer" (main queue).
void KVNCreateNativePlayer(const BridgeRequest& request, const std::shared_ptr<kvn::platform::LayerHost>& layerHost,
                           const NativePlayerFactories& factories);

// Registers "createNativePlayer", "playerMoveLayer" and the player operation rows, and
// the route that hands requests naming a live decode player to the decode players. The
// operation rows ask `factories.systemRoute` first and otherwise answer as for an id
// without a player. With a layer host, the host's player hooks act on both kinds.
void registerPlayerRequestRows(BridgeDispatcher& dispatcher, std::shared_ptr<kvn::platform::LayerHost> layerHost,
                               NativePlayerFactories factories);

// What the layer host asks of the players (the decode player of an id first, else the
// system player of that id).
kvn::platform::LayerPlayerHooks KVNPlayerLayerHooks(const NativePlayerFactories& factories);

// Destroys every player of both kinds.
void KVNDestroyAllNativePlayers(const NativePlayerFactories& factories);

}  // namespace kvn::media
