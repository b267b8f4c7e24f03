#pragma once
// The web-view component of the JavaScript application host: builds every web view
// configuration (settings, the page's start-up globals, the scheme handler attacher,
// the app-bound navigation limit), makes the main window's web view and every
// window.open child in its own window, and serves the web view's file-open panel with
// the page's accept list. Main thread only.

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

// One web view configuration as the component builds it. The web context is shared by
// every web view of the process (`newContext` is true the first time it is handed out).
struct KVNWebViewConfiguration {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* contentManager = nullptr;
  WebKitSettings* settings = nullptr;
  bool newContext = false;
};

// Plugs a handler into every configuration the component builds (for example the
// "kvn" URL scheme, registered once on the new context). One call, before the first
// web view is made; nullptr removes it.
using KVNWebViewConfigurationAttacher = std::function<void(const KVNWebViewConfiguration&)>;
void KVNWebViewSetConfigurationAttacher(KVNWebViewConfigurationAttacher attacher);

// Told about every web view the component makes, before it loads anything: the main
// window's (isChild false) and each window.open child right after it is created (a child
// shares its opener's user content manager); `allowPattern` is the origin pattern of the
// page its configuration serves. One call, before the first web view is made.
using KVNWebViewCreatedObserver =
    std::function<void(WebKitWebView* view, const std::string& allowPattern, bool isChild)>;
void KVNWebViewSetCreatedObserver(KVNWebViewCreatedObserver observer);

// Registration of files the user chose in an open panel (the QARN store; unset until it lands).
void KVNWebViewSetSelectedFilesRegistrar(std::function<void(const std::vector<std::string>& paths)> registrar);
// Files dropped on any web view: a drag whose "text/uri-list" holds at least one file is
// taken from WebKit and its file paths go to `handler` (main thread); other drags (links
// without files among them) stay WebKit's own.
void KVNWebViewSetFileDropHandler(std::function<void(WebKitWebView* view, const std::vector<std::string>& paths)> handler);

struct WebViewOptions {
  std::string url;
  bool transparent = true;
  // Globals defined in every page of this web view (and its window.open children)
  // before the page's own scripts run, e.g. {"__KVN_BRIDGE__": {"port", "token"}}.
  nlohmann::json globals = nlohmann::json::object();
};

// Creates a web view as the top layer of `window`'s root overlay and loads the URL.
// Returns a handle (> 0), or 0 when the window cannot hold one.
int KVNWebViewCreate(GtkWindow* window, const WebViewOptions& options);
// Replaces the start-up globals of the web view's configuration (for the next load).
bool KVNWebViewSetGlobals(int handle, const nlohmann::json& globals);
bool KVNWebViewReload(int handle);
bool KVNWebViewLoadURL(int handle, const std::string& url);
WebKitWebView* KVNWebViewForHandle(int handle);
