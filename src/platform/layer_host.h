#pragma once
// The video layer host: native players drawn under the transparent web views of the
// application's windows. Main thread only.

#include <cstdint>
#include <optional>
#include <string>

namespace kvn::platform {

// Where a player's layer is shown: the host (a web view) and the generation of its placement.
struct LayerBinding {
  std::string hostId;
  int64_t generation = 0;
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
};

}  // namespace kvn::platform
