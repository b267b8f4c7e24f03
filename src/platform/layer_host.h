#pragma once
// The video layer host: native players drawn under the transparent web views of the
// application's windows. The host's calls run on the main thread; a player's PlayerLayer
// takes pictures from any thread.
//
// How a player shows video in a host:
//   1. the page's creation request binds it: LayerHost::bindPlayer(playerID, hostId,
//      generation, peer) with the page connection as LayerPeer;
//   2. the player makes a PlayerLayer and attaches it: LayerHost::attachPlayer(playerID,
//      layer) (main thread). It stays hidden until an accepted rectangle places it;
//   3. the player hands BGRA pictures to layer->present(picture) from its own queue; the
//      host draws the newest one on the main thread at the display's pace and never makes
//      the player wait for drawing;
//   4. the player reports its clock with layer->sendTime(time, rate, paused) ("player.time"
//      to the page connection that bound it; any thread);
//   5. the host asks the player to pause or to go away through LayerPlayerHooks (host
//      closed, its lease ended, the main window closed).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kvn::platform {

// Where a player's layer is shown: the host (a web view) and the generation of its placement.
struct LayerBinding {
  std::string hostId;
  int64_t generation = 0;
};

// One picture: `height` rows of `width` pixels, 4 bytes each in B, G, R, A order (alpha
// premultiplied; opaque video has 255), rows `stride` bytes apart. `pixels` keeps the
// memory alive for as long as the host may draw it (a custom deleter may release a
// decoder's frame).
struct LayerPicture {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::shared_ptr<const uint8_t> pixels;
  double pts = 0;       // the picture's presentation time in seconds (for the player's records)
  double duration = 0;
  [[nodiscard]] bool valid() const;
};

// The page connection that bound a player: its identity (to unbind every player of a
// closing connection) and how a notice reaches it (one JSON text message; any thread).
struct LayerPeer {
  const void* identity = nullptr;
  std::function<void(const std::string& text)> send;
};

// Where an accepted rectangle puts a player's picture, in the page's coordinates of its
// host (y grows downwards). Main thread.
struct LayerGeometry {
  bool hidden = true;
  double x = 0, y = 0, width = 0, height = 0;              // the whole video frame
  double clipX = 0, clipY = 0, clipWidth = 0, clipHeight = 0;  // the part that shows
  double z = 0;
  double rotation = 0;  // degrees, clockwise on screen
  double opacity = 1;
  bool fill = false;  // stretch to the frame; otherwise fit with the aspect ratio kept
};

// A player's display in a host. Made by the player and shared with the host.
class PlayerLayer {
 public:
  // Any thread. Replaces the picture not yet drawn (the newest wins); returns at once.
  void present(LayerPicture picture);
  // Any thread: sends {"type": "player.time", ...} to the connection that bound the
  // player (nothing while unbound). A time that is not finite is sent as 0.
  void sendTime(double time, float rate, bool paused);
  // Any thread: pictures presented, and pictures the host has drawn at least once.
  [[nodiscard]] uint64_t framesPresented() const { return presented_.load(); }
  [[nodiscard]] uint64_t framesShown() const { return shown_.load(); }

  // --- the host's side -------------------------------------------------------------
  // The newest picture; `fresh` tells whether it was not drawn before (marks it drawn).
  std::shared_ptr<const LayerPicture> currentPicture(bool* fresh);
  // Drops the picture (the host closed, the player was unbound).
  void dropPicture();
  // Called (on the presenting thread, outside any lock of the layer) when a new
  // picture arrives; the host posts one redraw to the main thread.
  void setWake(std::function<void()> wake);
  void setPeer(int32_t playerID, LayerPeer peer);
  // Main thread only.
  LayerGeometry geometry;
  std::string attachedHost;  // the host id whose surface draws this layer ("" for none)

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const LayerPicture> picture_;
  bool fresh_ = false;
  std::function<void()> wake_;
  int32_t playerID_ = 0;
  LayerPeer peer_;
  std::atomic<uint64_t> presented_{0};
  std::atomic<uint64_t> shown_{0};
};

// The JSON text of a "player.time" notice.
std::string KVNPlayerTimeNotice(int32_t playerID, double time, float rate, bool paused);

// What the host asks of the players, by player id. Main thread. An empty entry is
// skipped (an absent pause counts as "was not playing").
struct LayerPlayerHooks {
  std::function<bool(int32_t playerID)> pausePlayer;  // true when it was playing
  std::function<void(int32_t playerID)> releasePlayer;
  std::function<void()> releaseAllPlayers;  // every player of every kind, bound or not
  // Every accepted rectangle, after the host has placed the player's layer.
  std::function<void(const nlohmann::json& rect)> rectHandler;
};

class LayerHost {
 public:
  virtual ~LayerHost() = default;
  // Makes the hooks given to setPlayerHooks active; called at every page hello.
  virtual void installPlayerHooks() = 0;
  // True when the main window's web view is a ready layer host (it may become one now).
  [[nodiscard]] virtual bool ensureMainHost() = 0;
  // The binding of player `playerID`; nullopt while it is not bound to a host.
  [[nodiscard]] virtual std::optional<LayerBinding> bindingInfo(int64_t playerID) = 0;

  // The players' hooks, handed in by the wiring; active from the next installPlayerHooks.
  virtual void setPlayerHooks(LayerPlayerHooks) {}
  // {"success": true, "hostId", "generation"} or {"layerError": "Target host is not
  // ready", "success": false}. No host id: the main host.
  virtual nlohmann::json bindPlayer(int32_t /*playerID*/, const std::optional<std::string>& /*hostId*/,
                                    int32_t /*generation*/, LayerPeer /*peer*/) {
    return {{"layerError", "Target host is not ready"}, {"success", false}};
  }
  // Moves a bound player to host `hostId` under a higher generation (see the result's
  // "success" and "stale").
  virtual nlohmann::json movePlayer(int32_t /*playerID*/, const std::optional<std::string>& /*hostId*/,
                                    int32_t /*generation*/) {
    return {{"success", false}, {"hostId", ""}, {"generation", 0}};
  }
  virtual void unbindPlayer(int32_t /*playerID*/) {}
  virtual void unbindPlayersOf(const void* /*peerIdentity*/) {}
  [[nodiscard]] virtual bool isPlayerHostReady(int32_t /*playerID*/) { return false; }
  // The player's display; it is drawn once a rectangle of its placement is accepted (the
  // last accepted one is applied at once).
  virtual void attachPlayer(int32_t /*playerID*/, std::shared_ptr<PlayerLayer> /*layer*/) {}
  // A rectangle from a page request ("playerSetLayerRect"): validated and applied like
  // one of the "kvnLayer" channel; true when accepted.
  virtual bool setLayerRect(const nlohmann::json& /*rect*/) { return false; }
  // Unbinds and releases every player (the main window closed, the application ends).
  virtual void releaseAllPlayers() {}

  // A decode player's video layer by player id, for players that do not keep a
  // PlayerLayer themselves. Unlike the calls above these come from the player's own
  // queue, at the moment each picture is due. The defaults make the player's PlayerLayer
  // on first use, attach it on the main thread and pass pictures and times on to it.
  // Shows `picture` in the player's layer.
  virtual void showLayerPicture(int64_t playerID, const LayerPicture& picture);
  // The player's clock: its time in seconds and its rate (0 while paused).
  virtual void setLayerTime(int64_t playerID, double time, double rate);
  // Places the player's layer by a rectangle of the page (the JSON object the page sent).
  virtual void applyLayerRect(int64_t playerID, const std::string& rectJson);
  // Drops the player's layer and what it shows, and unbinds the player.
  virtual void removeLayer(int64_t playerID);

 private:
  std::shared_ptr<PlayerLayer> playerLayer(int64_t playerID, bool make);
  std::mutex layersLock_;
  std::map<int64_t, std::shared_ptr<PlayerLayer>> layers_;
};

}  // namespace kvn::platform
