#pragma once
// The application delegate's toolkit-free core: launch (installation id, bridge
// set-up, initial properties for the JavaScript application) and the ordered teardown
// at main-window close and at termination.
//
// Everything that needs a window goes through AppShellInterface, which the GTK shell
// implements (and the headless host with a stand-in that has no windows). Steps owned
// by other modules reach it through AppDelegatePorts, handed in by the wiring before
// launch.
//
// Threads: every method runs on the main thread unless its comment says otherwise.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/connection.h"
#include "bridge/server.h"

// The window-related side of launch, implemented by the application shell.
class AppShellInterface {
 public:
  virtual ~AppShellInterface() = default;
  // The JavaScript application's module name ("kvn_native"), set before anything else.
  virtual void setModuleName(const std::string& name) = 0;
  // The initial properties of the JavaScript application. Called with {} at the start
  // of launch, with the StartupProps after the bridge set-up, and again when the
  // bridge port arrives after the 2 s wait (late port patch).
  virtual void setInitialProperties(const nlohmann::json& properties) = 0;
  // Automatic window tabbing off for the whole application, before any window exists.
  virtual void disableAutomaticWindowTabbing() = 0;
  // Whether this shell runs the JavaScript application (and so needs "main.jsbundle").
  virtual bool runsJavaScriptApplication() const = 0;
  // The framework creates the main window and the root view of the module from the
  // script bundle, once the bridge is listening. Returns true when a main window exists now.
  virtual bool launchJavaScriptApplication(const std::filesystem::path& bundle) = 0;
  // Titles the main window, makes the delegate its delegate (so its close runs the
  // teardown) and disallows tabbing on it and on every other window.
  virtual void configureMainWindow(const std::string& title) = 0;
  // Builds the menus (asynchronously on the main queue).
  virtual void buildMenus() = 0;
};

// Steps of other modules the delegate runs (the players, remote access and the device
// identity add theirs when they land). An empty entry is a module that is not there.
struct AppDelegatePorts {
  // Handed to the bridge server at set-up: the page request dispatcher and the plugin
  // stop, which teardown also runs first.
  kvn::bridge::BridgeServerPorts bridge;
  // KVNRealtimeBindPageSender, called by the bridge set-up before the listener exists.
  std::function<void()> realtimeBindPageSender;
  // Remote access, right after the page-sender binding: its event sink to the pages, the
  // hub's listeners, then the start from its settings file.
  std::function<void()> remoteStart;
  // At termination, after the plugins have stopped: every viewer closed, every remote
  // thread joined.
  std::function<void()> remoteShutdown;
  // At termination, last: stops and joins the hub's flush thread.
  std::function<void()> realtimeShutdown;
  // Bridge queue, once the listener is ready, with its port (the media URLs carry it).
  std::function<void(uint16_t port)> bridgeListening;
  // After the bridge has stopped: ends and joins the plain HTTP routes' connections.
  std::function<void()> httpRoutesShutdown;
  // At termination, before the bridge stops: ends a running export (its temporary file
  // removed, the target untouched) and waits until that is done.
  std::function<void()> exportShutdown;
  // The device identity's start-up preparation (may block on the key store); launch
  // runs it on a user-initiated background queue and does not wait for it.
  std::function<void()> prepareDeviceIdentity;
  // KVNDestroyAllPlayers: at main-window close and termination, after the plugins stopped.
  std::function<void()> destroyAllPlayers;
};

class AppDelegate {
 public:
  static constexpr const char* kModuleName = "kvn_native";
  static constexpr const char* kScriptBundle = "main.jsbundle";
  static constexpr const char* kMainWindowTitle = "Korvane";

  explicit AppDelegate(AppShellInterface& shell);
  ~AppDelegate();
  // The running delegate (nullptr before construction).
  static AppDelegate* shared();

  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
  // From the shell for every window that closes; only the main window runs teardown.
  void windowWillClose(bool isMainWindow);
  // <resources>/main.jsbundle; logs "[KVN] FATAL: ..." and throws std::logic_error when missing.
  std::filesystem::path bundleURL() const;
  std::filesystem::path sourceURLForBridge() const { return bundleURL(); }
  bool concurrentRootEnabled() const { return false; }

  // Bridge set-up: token, queue, page-sender binding, listener, the 2 s wait, then
  // StartupProps. Blocks the main thread for at most 2 s.
  void setupWebSocketServer();

  // Every JSON message of an authenticated page (bridge queue): the dispatcher.
  void handleWebSocketIPCMessage(const nlohmann::json& message, const BridgeConnectionPtr& connection);

  // Properties. localWSPort is written by the listener's ready handler (bridge queue).
  std::atomic<uint16_t> localWSPort{0};
  std::shared_ptr<kvn::bridge::KVNBridgeServer> wsListener;
  // What the delegate calls in other modules (KVNAppDelegatePorts() of the wiring); set
  // before launch, read-only afterwards.
  AppDelegatePorts ports;
  std::string wsToken;  // set during launch, read-only afterwards

  // The initial properties last handed to the shell.
  nlohmann::json startupProps() const;

  // Ends the bridge (listener, connections, queue thread) and then the work of the
  // global queues; for an orderly process exit, after the main loop has ended.
  void shutdownBridge();

 private:
  void assembleStartupProps();
  void teardown(bool terminating);
  AppShellInterface& shell_;
  mutable std::mutex lock_;
  nlohmann::json props_ = nlohmann::json::object();
  bool propsAssembled_ = false;
};

// Remote web UI mode applied to assembled properties (exposed for tests): with
// "KVNWebMode" "remote" and an https address, "distUrl" becomes that address and
// "distSource" / "webVersion" become "remote".
void KVNApplyRemoteWebMode(nlohmann::json& props);
