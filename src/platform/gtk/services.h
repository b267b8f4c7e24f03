#pragma once
// The GTK implementations of the platform services: window commands over the
// application's windows (windows.h), the open-directory panel, the default
// application for URLs, the save panel, the file manager and scripts for every web view. Main thread only.

#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "platform/services.h"

namespace kvn::gtkshell {

class GtkWindowCommands final : public kvn::platform::WindowCommands {
 public:
  // `windowForHostId` finds a layer host's window (empty, or nullptr from it: the host
  // has no window).
  explicit GtkWindowCommands(std::function<GtkWindow*(const std::string& hostId)> windowForHostId = {});
  [[nodiscard]] bool toggleFullscreen(const std::optional<std::string>& hostId) override;
  void setAlwaysOnTop(const std::string& target, bool on) override;
  [[nodiscard]] bool isAlwaysOnTop(const std::string& target) override;

 private:
  std::function<GtkWindow*(const std::string&)> windowForHostId_;
};

class GtkFilePanels final : public kvn::platform::FilePanels {
 public:
  void chooseDirectory(std::function<void(std::optional<std::string> path)> completion) override;
  void chooseSaveFile(const std::string& suggestedName,
                      std::function<void(std::optional<std::string> path)> completion) override;
};

class GtkWorkspace final : public kvn::platform::Workspace {
 public:
  void openURL(const std::string& url, std::function<void(bool opened, const std::string& error)> completion) override;
  // The freedesktop file manager's ShowItems on the session bus; its folder through the
  // default application when that call fails.
  void showFile(const std::string& path) override;
};

class GtkWebViews final : public kvn::platform::WebViews {
 public:
  void evaluateInEveryWebView(const std::string& script) override;
};

// The services of the GTK application; the layer host is a GtkLayerHost
// (platform/gtk/layer_host.h).
kvn::platform::Services makePlatformServices();

}  // namespace kvn::gtkshell
