#pragma once
// Platform services for tests: each answers through a function the test sets (a
// default answer when unset) and records the calls it gets.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/services.h"
#include "platform/layer_host.h"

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
  // Overrides the bindings below when set.
  std::function<std::optional<kvn::platform::LayerBinding>(int64_t)> onBindingInfo;
  int hooksInstalled = 0;
  void installPlayerHooks() override { ++hooksInstalled; }
  bool ensureMainHost() override { return mainHostReady; }
  std::optional<kvn::platform::LayerBinding> bindingInfo(int64_t playerID) override {
    if (onBindingInfo) return onBindingInfo(playerID);
    std::lock_guard<std::mutex> lk(layerLock);
    auto it = bindings.find(playerID);
    if (it == bindings.end()) return std::nullopt;
    return it->second;
  }

  // Player bindings (main thread). Hosts are ready by `readyHosts` ("" is the main host);
  // a player is usable while it is bound to a ready host. A rectangle is accepted for a
  // bound player of a ready host.
  std::set<std::string> readyHosts;
  std::map<int64_t, kvn::platform::LayerBinding> bindings;
  std::map<int64_t, const void*> peers;
  std::vector<int64_t> unbound;
  std::vector<nlohmann::json> acceptedRects;
  std::vector<nlohmann::json> moves;
  kvn::platform::LayerPlayerHooks hooks;
  void setPlayerHooks(kvn::platform::LayerPlayerHooks h) override { hooks = std::move(h); }
  nlohmann::json bindPlayer(int32_t playerID, const std::optional<std::string>& hostId, int32_t generation,
                            kvn::platform::LayerPeer peer) override {
    std::lock_guard<std::mutex> lk(layerLock);
    const std::string host = hostId.value_or("");
    if (!readyHosts.count(host)) return {{"layerError", "Target host is not ready"}, {"success", false}};
    bindings[playerID] = {host, std::max(generation, 0)};
    peers[playerID] = peer.identity;
    return {{"success", true}, {"hostId", host}, {"generation", std::max(generation, 0)}};
  }
  void unbindPlayer(int32_t playerID) override {
    std::lock_guard<std::mutex> lk(layerLock);
    bindings.erase(playerID);
    peers.erase(playerID);
    unbound.push_back(playerID);
  }
  bool isPlayerHostReady(int32_t playerID) override {
    std::lock_guard<std::mutex> lk(layerLock);
    auto it = bindings.find(playerID);
    return it != bindings.end() && readyHosts.count(it->second.hostId);
  }
  bool setLayerRect(const nlohmann::json& rect) override {
    const auto id = rect.is_object() && rect.contains("playerID") && rect["playerID"].is_number_integer()
                        ? rect["playerID"].get<int64_t>()
                        : 0;
    if (!isPlayerHostReady(static_cast<int32_t>(id))) return false;
    std::lock_guard<std::mutex> lk(layerLock);
    acceptedRects.push_back(rect);
    return true;
  }
  nlohmann::json movePlayer(int32_t playerID, const std::optional<std::string>& hostId, int32_t generation) override {
    std::lock_guard<std::mutex> lk(layerLock);
    moves.push_back({{"playerID", playerID}, {"hostId", hostId.value_or("(none)")}, {"generation", generation}});
    return {{"success", true}, {"hostId", hostId.value_or("")}, {"generation", generation}};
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
