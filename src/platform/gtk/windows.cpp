#include "platform/gtk/windows.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "platform/window_lookup.h"

namespace kvn::gtkshell {
namespace {

GtkApplication* gApp = nullptr;
GtkWindow* gMainWindow = nullptr;

constexpr const char* kRootKey = "kvn-root-overlay";
constexpr const char* kIdentifierKey = "kvn-identifier";
constexpr const char* kKeepAboveKey = "kvn-keep-above";
constexpr const char* kFullscreenKey = "kvn-fullscreen";

gboolean drawBackdrop(GtkWidget* widget, cairo_t* cr, gpointer) {
  // The backdrop under the transparent web view; native video layers draw here.
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, 0.07, 0.08, 0.10);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  return FALSE;
}

gboolean onWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    g_object_set_data(G_OBJECT(widget), kFullscreenKey,
                      GINT_TO_POINTER((event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) ? 1 : 0));
  return FALSE;
}

// A window handles a key with its accelerators (the menu keys) before its focus widget
// sees it. With a web view focused, the order is turned round: the page gets the key
// first (Ctrl-A/C/V/X reach it as key events and WebKit edits with them), and only a key
// that the page and WebKit leave unhandled, which WebKit hands back to the window, runs
// an accelerator. Other focus widgets keep GTK's order.
gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  if (!focusedWebView(window)) return FALSE;
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  // The window's own key bindings; stop here either way, so that the default handler
  // does not hand the key to the web view a second time.
  gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;
}

void onDestroy(GtkWidget* widget, gpointer) {
  if (GTK_WINDOW(widget) == gMainWindow) {
    gMainWindow = nullptr;
    return;
  }
  const char* title = gtk_window_get_title(GTK_WINDOW(widget));
  KVNLog("[KVN] window closed: %s", title ? title : "");
}

std::vector<GtkWindow*> appWindows() {
  std::vector<GtkWindow*> out;
  if (!gApp) return out;
  for (GList* l = gtk_application_get_windows(gApp); l; l = l->next) out.push_back(GTK_WINDOW(l->data));
  // gtk_application_get_windows lists the most recently focused first; keep creation order.
  std::reverse(out.begin(), out.end());
  return out;
}

void walk(GtkWidget* widget, const std::function<void(GtkWidget*)>& fn) {
  if (WEBKIT_IS_WEB_VIEW(widget)) fn(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l; l = l->next) walk(GTK_WIDGET(l->data), fn);
    g_list_free(children);
  }
}

}  // namespace

void setApplication(GtkApplication* app) { gApp = app; }

GtkWidget* focusedWebView(GtkWindow* window) {
  for (GtkWidget* w = window ? gtk_window_get_focus(window) : nullptr; w; w = gtk_widget_get_parent(w))
    if (WEBKIT_IS_WEB_VIEW(w)) return w;
  return nullptr;
}
GtkApplication* application() { return gApp; }

GtkWindow* newAppWindow(const std::string& title, int width, int height, const std::string& identifier) {
  GtkWidget* window = gApp ? gtk_application_window_new(gApp) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (GTK_IS_APPLICATION_WINDOW(window))
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* backdrop = gtk_drawing_area_new();
  g_signal_connect(backdrop, "draw", G_CALLBACK(drawBackdrop), nullptr);
  gtk_container_add(GTK_CONTAINER(overlay), backdrop);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_object_set_data(G_OBJECT(window), kRootKey, overlay);
  g_object_set_data_full(G_OBJECT(window), kIdentifierKey, g_strdup(identifier.c_str()), g_free);
  g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), nullptr);
  return GTK_WINDOW(window);
}

GtkOverlay* rootOverlay(GtkWindow* window) {
  return window ? static_cast<GtkOverlay*>(g_object_get_data(G_OBJECT(window), kRootKey)) : nullptr;
}

std::string windowIdentifier(GtkWindow* window) {
  const char* id = window ? static_cast<const char*>(g_object_get_data(G_OBJECT(window), kIdentifierKey)) : nullptr;
  return id ? id : "";
}

void setMainWindow(GtkWindow* window) { gMainWindow = window; }
GtkWindow* mainWindow() { return gMainWindow; }
bool isMainWindow(GtkWindow* window) { return window && window == gMainWindow; }

GtkWindow* keyOrMainWindow() {
  for (GtkWindow* w : appWindows())
    if (gtk_window_is_active(w) && gtk_widget_get_visible(GTK_WIDGET(w))) return w;
  return gMainWindow;
}

GtkWindow* findTargetWindow(const std::string& target) {
  const std::vector<GtkWindow*> windows = appWindows();
  std::vector<KVNWindowCandidate> candidates;
  for (GtkWindow* w : windows) {
    const char* title = gtk_window_get_title(w);
    candidates.push_back({windowIdentifier(w), title ? title : "", gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE,
                          gtk_window_is_active(w) != FALSE, w == gMainWindow});
  }
  const int index = KVNFindTargetWindow(candidates, target);
  return index != kNoTargetWindow ? windows[index] : gMainWindow;
}

void setKeepAbove(GtkWindow* window, bool on) {
  if (!window) return;
  gtk_window_set_keep_above(window, on ? TRUE : FALSE);
  g_object_set_data(G_OBJECT(window), kKeepAboveKey, GINT_TO_POINTER(on ? 1 : 0));
}

bool isKeepAbove(GtkWindow* window) {
  return window && GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kKeepAboveKey)) != 0;
}

void toggleFullscreen(GtkWindow* window) {
  if (!window) return;
  const bool on = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kFullscreenKey)) != 0;
  // Record the requested state at once: without a window manager no state event comes.
  g_object_set_data(G_OBJECT(window), kFullscreenKey, GINT_TO_POINTER(on ? 0 : 1));
  if (on) gtk_window_unfullscreen(window);
  else gtk_window_fullscreen(window);
}

void forEachWebView(const std::function<void(GtkWidget*)>& fn) {
  for (GtkWindow* w : appWindows()) walk(GTK_WIDGET(w), fn);
}

}  // namespace kvn::gtkshell
