#pragma once
// The JavaScript application host: runs <resources>/main.jsbundle in a JavaScriptCore
// context on the main thread with the initial properties, and offers it
//   kvn.registerComponent(name, fn)        fn(props) runs once at launch; it may return
//                                           {update(props)} for later property changes
//   kvn.NativeModules.KVNMediaNativeBridge  exported methods (promises), getConstants(),
//                                           supportedEvents, addListener/removeListeners
//   kvn.WebView.create({url, transparent, globals}) -> {setGlobals(g), reload(), loadURL(u)}
//   console.*, setTimeout/clearTimeout
// Main thread only.

#include <filesystem>
#include <string>

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

class JSApplicationHost {
 public:
  JSApplicationHost();
  ~JSApplicationHost();
  JSApplicationHost(const JSApplicationHost&) = delete;
  JSApplicationHost& operator=(const JSApplicationHost&) = delete;

  void setModuleName(const std::string& name) { moduleName_ = name; }
  // Before the launch the properties are kept for it; afterwards they go to the running
  // component's update().
  void setInitialProperties(const nlohmann::json& props);
  // The window that receives the root web view.
  void setRootWindow(GtkWindow* window) { rootWindow_ = window; }

  // Evaluates the bundle and runs the component of the module name. False (logged) on
  // a script error or when the bundle registers no such component.
  bool run(const std::filesystem::path& bundle);
  bool running() const { return running_; }

  // Entry of the native function (JavaScriptCore callback).
  JSCValue* handleNative(GPtrArray* args);
  // Logs and clears a pending script exception; true when there was one.
  bool reportException(const char* what);

 private:
  void ensureContext();
  void callJS(JSCValue* fn, const std::string& a, const std::string* b = nullptr);

  JSCContext* context_ = nullptr;
  std::string moduleName_;
  nlohmann::json props_ = nlohmann::json::object();
  GtkWindow* rootWindow_ = nullptr;
  bool running_ = false;
};
