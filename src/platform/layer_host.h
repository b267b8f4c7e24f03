#pragma once
// The video layer host: native players drawn under the transparent web views of the
// application's windows. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kvn::platform {

// Where a player's layer is shown: the host (a web view) and the generation of its placement.
struct LayerBinding {
  std::string hostId;
  int64_t generation = 0;
};

// One decoded picture for a player's video layer: BGRA rows, top to bottom.
struct LayerPicture {
  std::shared_ptr<const void> owner;  // keeps `bgra` alive as long as the layer needs it
  const uint8_t* bgra = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int64_t stride = 0;  // bytes per row
  double pts = 0;      // seconds
  double duration = 0;
};

class LayerHost {
 public:
  virtual ~LayerHost() = default;
  // Connects the host to the players (pause, release and release-all hooks, the
  // rectangle handler); called at every page hello.
  virtual void installPlayerHooks() = 0;
  // True when the main window's web view is a ready layer host (it may become one now).
  [[nodiscard]] virtual bool ensureMainHost() = 0;
  // The binding of player `playerID`; nullopt while it is not bound to a host.
  [[nodiscard]] virtual std::optional<LayerBinding> bindingInfo(int64_t playerID) = 0;

  // The video layer of a decode player in layer mode. Unlike the calls above these
  // come from the player's own queue, at the moment each picture is due; an
  // implementation takes them over to the main thread itself. A host without video
  // layers ignores them.
  // Shows `picture` in the player's layer (made on first use).
  virtual void showLayerPicture(int64_t playerID, const LayerPicture& picture) {
    (void)playerID;
    (void)picture;
  }
  // The player's clock: its time in seconds and its rate (0 while paused).
  virtual void setLayerTime(int64_t playerID, double time, double rate) {
    (void)playerID;
    (void)time;
    (void)rate;
  }
  // Places the player's layer by a rectangle of the page (the JSON object the page sent).
  virtual void applyLayerRect(int64_t playerID, const std::string& rectJson) {
    (void)playerID;
    (void)rectJson;
  }
  // Drops the player's layer and what it shows.
  virtual void removeLayer(int64_t playerID) { (void)playerID; }
};

}  // namespace kvn::platform
