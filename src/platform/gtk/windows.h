#pragma once
// The application's GTK windows: the main window, pop-out windows, their lookup by
// identifier or title, keep-above ("always on top") and full screen. Main thread only.
// The platform services built on them are in platform/gtk/services.h.
//
// Every window is a GtkApplicationWindow whose child is a GtkOverlay: a GtkDrawingArea
// underneath (where native video layers draw) and the web view on top with a
// transparent background.

#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace kvn::gtkshell {

void setApplication(GtkApplication* app);
GtkApplication* application();

// Makes a window with the overlay root; `identifier` is the name pages and the
// dispatcher use to find it ("" for none).
GtkWindow* newAppWindow(const std::string& title, int width, int height, const std::string& identifier);
// The overlay of a window made by newAppWindow (nullptr otherwise).
GtkOverlay* rootOverlay(GtkWindow* window);
std::string windowIdentifier(GtkWindow* window);

void setMainWindow(GtkWindow* window);
GtkWindow* mainWindow();  // nullptr once it has closed
bool isMainWindow(GtkWindow* window);

// The key (focused) window, replaced by the main window when there is none or it is hidden.
GtkWindow* keyOrMainWindow();
// Always-on-top lookup (KVNFindTargetWindow over the application's windows in creation
// order): "" or "main" = key window; else the first window whose identifier equals the
// target or whose title contains it (Unicode case-insensitive); a missing or hidden
// result falls back to the main window.
GtkWindow* findTargetWindow(const std::string& target);

void setKeepAbove(GtkWindow* window, bool on);
bool isKeepAbove(GtkWindow* window);
void toggleFullscreen(GtkWindow* window);

// The web view that holds the keyboard focus of `window` (the focus widget or the web
// view that contains it); nullptr when the focus is elsewhere. Every window made by
// newAppWindow gives such a web view each key before its accelerators.
GtkWidget* focusedWebView(GtkWindow* window);

// Calls `fn` for every web view in every window of the application (depth-first).
void forEachWebView(const std::function<void(GtkWidget* webView)>& fn);

}  // namespace kvn::gtkshell
