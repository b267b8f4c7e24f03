#pragma once
// Platform services for tests: each answers through a function the test sets (a
// default answer when unset) and records the calls it gets.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/services.h"

namespace kvn::test {

class FakeWindowCommands : public kvn::platform::WindowCommands {
 public:
  std::function<bool(const std::optional<std::string>&)> onToggleFullscreen;  // unset: true
  std::function<bool(const std::string&)> onIsAlwaysOnTop;                     // unset: false
  std::vector<std::pair<std::string, bool>> alwaysOnTopCalls;

  bool toggleFullscreen(const std::optional<std::string>& hostId) override {
    return onToggleFullscreen ? onToggleFullscreen(hostId) : true;
  }
  void setAlwaysOnTop(const std::string& target, bool on) override { alwaysOnTopCalls.emplace_back(target, on); }
  bool isAlwaysOnTop(const std::string& target) override { return onIsAlwaysOnTop && onIsAlwaysOnTop(target); }
};

class FakeFilePanels : public kvn::platform::FilePanels {
 public:
  std::optional<std::string> chosen;  // what the user picks; nullopt = cancel
  int shown = 0;
  void chooseDirectory(std::function<void(std::optional<std::string>)> completion) override {
    ++shown;
    completion(chosen);
  }
  std::optional<std::string> chosenSave;  // the save panel's answer; nullopt = cancel
  std::vector<std::string> saveNames;     // the suggested names it was shown with
  void chooseSaveFile(const std::string& suggestedName, std::function<void(std::optional<std::string>)> completion) override {
    saveNames.push_back(suggestedName);
    completion(chosenSave);
  }
};

class FakeWorkspace : public kvn::platform::Workspace {
 public:
  // The desktop's answer for a URL: {opened, error}. Unset: opened.
  std::function<std::pair<bool, std::string>(const std::string&)> onOpen;
  std::vector<std::string> opened;
  void openURL(const std::string& url, std::function<void(bool, const std::string&)> completion) override {
    opened.push_back(url);
    auto [ok, error] = onOpen ? onOpen(url) : std::make_pair(true, std::string());
    completion(ok, error);
  }
  std::vector<std::string> shown;  // files shown in the file manager
  void showFile(const std::string& path) override { shown.push_back(path); }
};

class FakeLayerHost : public kvn::platform::LayerHost {
 public:
  bool mainHostReady = false;
  std::function<std::optional<kvn::platform::LayerBinding>(int64_t)> onBindingInfo;  // unset: unbound
  int hooksInstalled = 0;
  void installPlayerHooks() override { ++hooksInstalled; }
  bool ensureMainHost() override { return mainHostReady; }
  std::optional<kvn::platform::LayerBinding> bindingInfo(int64_t playerID) override {
    return onBindingInfo ? onBindingInfo(playerID) : std::nullopt;
  }
  // Video layers (called from players' queues).
  std::mutex layerLock;
  std::vector<std::pair<int64_t, double>> shownPictures;  // (playerID, pts)
  std::vector<int64_t> removedLayers;
  void showLayerPicture(int64_t playerID, const kvn::platform::LayerPicture& picture) override {
    std::lock_guard<std::mutex> lk(layerLock);
    shownPictures.emplace_back(playerID, picture.pts);
  }
  void removeLayer(int64_t playerID) override {
    std::lock_guard<std::mutex> lk(layerLock);
    removedLayers.push_back(playerID);
  }
};

class FakeWebViews : public kvn::platform::WebViews {
 public:
  std::vector<std::string> scripts;
  void evaluateInEveryWebView(const std::string& script) override { scripts.push_back(script); }
};

}  // namespace kvn::test
