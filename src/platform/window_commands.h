#pragma once
// The page's window commands ("toggleFullscreenNative", "setAlwaysOnTop",
// "isAlwaysOnTop") as the desktop carries them out. Main thread only.

#include <optional>
#include <string>

namespace kvn::platform {

class WindowCommands {
 public:
  virtual ~WindowCommands() = default;
  // With a hostId: toggles full screen on that layer host's window after restoring
  // and raising it; false when the host has no usable window. Without one: toggles the
  // key window, or the main window when there is no visible key window; true.
  [[nodiscard]] virtual bool toggleFullscreen(const std::optional<std::string>& hostId) = 0;
  // Keeps the window named by `target` (identifier or part of its title; "" or "main" =
  // the key window, falling back to the main window) above the others, or not.
  virtual void setAlwaysOnTop(const std::string& target, bool on) = 0;
  [[nodiscard]] virtual bool isAlwaysOnTop(const std::string& target) = 0;
};

}  // namespace kvn::platform
