#include "app/gtk/web_view_component.h"

#include <cctype>
#include <map>
#include <memory>

#include "app/web_view_policy.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/settings.h"
#include "platform/gtk/windows.h"
#include "webui/file_accept.h"

namespace {

KVNWebViewConfigurationAttacher gAttacher;
KVNWebViewCreatedObserver gCreatedObserver;
std::function<void(const std::vector<std::string>&)> gRegistrar;
std::function<void(WebKitWebView*, const std::vector<std::string>&)> gDropHandler;
bool gContextHandedOut = false;

// What one configuration (a main web view and its window.open children) shares.
struct Configuration {
  WebKitUserContentManager* contentManager = nullptr;
  WebKitSettings* settings = nullptr;
  std::string pageURL;  // the URL the configuration's first web view loaded
  bool transparent = true;
  bool appBound = false;
};
using ConfigurationPtr = std::shared_ptr<Configuration>;

std::map<int, WebKitWebView*> gViews;
int gNextHandle = 1;
constexpr const char* kConfigKey = "kvn-configuration";

ConfigurationPtr configurationOf(WebKitWebView* view) {
  auto* holder = static_cast<ConfigurationPtr*>(g_object_get_data(G_OBJECT(view), kConfigKey));
  return holder ? *holder : nullptr;
}

void attachConfiguration(WebKitWebView* view, ConfigurationPtr config) {
  g_object_set_data_full(G_OBJECT(view), kConfigKey, new ConfigurationPtr(std::move(config)),
                         [](gpointer p) { delete static_cast<ConfigurationPtr*>(p); });
}

constexpr const char* kGlobalsScriptKey = "kvn-globals-script";

// Replaces the globals script of the configuration's content manager; the scripts others
// added (the layer host's channel) stay.
void setGlobals(Configuration& config, const nlohmann::json& globals) {
  WebKitUserContentManager* manager = config.contentManager;
  if (auto* old = static_cast<WebKitUserScript*>(g_object_get_data(G_OBJECT(manager), kGlobalsScriptKey))) {
    webkit_user_content_manager_remove_script(manager, old);
    g_object_set_data(G_OBJECT(manager), kGlobalsScriptKey, nullptr);
  }
  if (!globals.is_object() || globals.empty()) return;
  const std::string pattern = KVNWebViewAllowPattern(config.pageURL);
  if (pattern.empty()) return;  // no page origin: the globals go nowhere
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string source = KVNWebViewGlobalsScript(globals);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  g_object_set_data_full(G_OBJECT(manager), kGlobalsScriptKey, script,
                         [](gpointer p) { webkit_user_script_unref(static_cast<WebKitUserScript*>(p)); });
}

void makeTransparent(WebKitWebView* view) {
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

// --- navigation limit --------------------------------------------------------
gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto config = configurationOf(view);
  if (!config || !config->appBound) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  auto& info = kvn::InfoPlist::shared();
  if (uri && KVNIsAppBoundURL(uri, config->pageURL, info.string("KVNWebHost").value_or(""),
                              info.string("KVNSiteHost").value_or("")))
    return FALSE;
  KVNLog("[KVN] navigation outside the app-bound domains refused: %s", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// --- file-open panel ----------------------------------------------------------
struct PanelRequest {
  WebKitWebView* view;
  WebKitFileChooserRequest* request;
};

std::string caseInsensitiveGlob(const std::string& ext) {
  std::string glob = "*.";
  for (char c : ext) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      glob += '[';
      glob += static_cast<char>(std::tolower(u));
      glob += static_cast<char>(std::toupper(u));
      glob += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      glob += '[';
      glob += c;
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

void onPanelResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PanelRequest> req(static_cast<PanelRequest*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l; l = l->next) {
      paths.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
  }
  if (paths.empty()) {
    webkit_file_chooser_request_cancel(req->request);
  } else {
    if (gRegistrar) gRegistrar(paths);
    std::vector<const char*> list;
    for (const auto& p : paths) list.push_back(p.c_str());
    list.push_back(nullptr);
    webkit_file_chooser_request_select_files(req->request, list.data());
  }
  g_object_unref(req->request);
  g_object_unref(req->view);
  g_object_unref(dialog);
}

void showPanel(PanelRequest* req, const std::string& accept) {
  const bool multiple = webkit_file_chooser_request_get_select_multiple(req->request);
  const FileAcceptFilter filter = KVNParseFileAccept(accept);
  nlohmann::json allowed = filter.extensions;
  KVNSysLog("[KVN] open file panel accept=%s allowed=%s multiple=%d", accept.c_str(), allowed.dump().c_str(),
            multiple ? 1 : 0);
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(req->view));
  GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Open File", parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);  // a sheet of the web view's window
  if (filter.filtered()) {
    GtkFileFilter* f = gtk_file_filter_new();
    std::string name;
    for (const auto& ext : filter.extensions) {
      gtk_file_filter_add_pattern(f, caseInsensitiveGlob(ext).c_str());
      name += (name.empty() ? "" : ", ") + ("." + ext);
    }
    gtk_file_filter_set_name(f, name.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);  // the chooser takes the floating ref
  }
  g_signal_connect(dialog, "response", G_CALLBACK(onPanelResponse), req);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void onAcceptEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* req = static_cast<PanelRequest*>(data);
  std::string accept;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      accept = s ? s : "";
      g_free(s);
    }
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  showPanel(req, accept);
}

gboolean onRunFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  auto* req = new PanelRequest{WEBKIT_WEB_VIEW(g_object_ref(view)), WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))};
  webkit_web_view_evaluate_javascript(view, kKVNFilePickerAcceptScript, -1, nullptr, nullptr, nullptr, onAcceptEvaluated,
                                      req);
  return TRUE;
}

// --- file drops ----------------------------------------------------------------
// Only drags that carry files are taken from WebKit. A drag that offers a URI list may
// hold files (from a file manager) or only links (from a browser), and which it is shows
// only in the list itself: at its first motion the list is asked for, and the drag is
// refused until it arrives. A list with at least one file makes it ours: its motions are
// answered with the copy action and, at the drop, the list is asked for again and its
// files handed on; WebKit never sees it. A list without files leaves the drag to WebKit,
// which is handed the motion it missed and gets everything from then on, so a dragged
// link reaches the page's own drop handlers. Drags without a URI list (text, images from
// a page) stay WebKit's own from the start.
constexpr const char* kUriListTarget = "text/uri-list";
constexpr const char* kDragStateKey = "kvn-drag-state";

// What is known of one drag over a web view; kept on the drag's context.
struct DragState {
  enum class Kind { Asking, Files, Other };
  Kind kind = Kind::Asking;
  bool dropAsked = false;  // the drop's own request for the list is on its way
  // The latest motion, handed to WebKit when the drag turns out to be WebKit's.
  gint x = 0, y = 0;
  guint time = 0;
};

GdkAtom uriListAtom() { return gdk_atom_intern_static_string(kUriListTarget); }

bool offersUriList(GdkDragContext* context) {
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uriListAtom()) return true;
  return false;
}

DragState* dragStateOf(GdkDragContext* context) {
  return static_cast<DragState*>(g_object_get_data(G_OBJECT(context), kDragStateKey));
}

// The local files of a URI list (other URIs are passed over).
std::vector<std::string> filesOf(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_length(data) > 0 ? gtk_selection_data_get_uris(data) : nullptr;
  for (gchar** uri = uris; uri && *uri; ++uri) {
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return paths;
}

gboolean onDragMotion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (!gDropHandler || !offersUriList(context)) return FALSE;
  DragState* state = dragStateOf(context);
  if (!state) {
    state = new DragState;
    g_object_set_data_full(G_OBJECT(context), kDragStateKey, state,
                           [](gpointer p) { delete static_cast<DragState*>(p); });
    gtk_drag_get_data(widget, context, uriListAtom(), time);
  }
  if (state->kind == DragState::Kind::Other) return FALSE;
  state->x = x;
  state->y = y;
  state->time = time;
  gdk_drag_status(context, state->kind == DragState::Kind::Files ? GDK_ACTION_COPY : GdkDragAction(0), time);
  return TRUE;
}

gboolean onDragDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!gDropHandler || !offersUriList(context)) return FALSE;
  DragState* state = dragStateOf(context);
  if (!state || state->kind == DragState::Kind::Other) return FALSE;
  state->dropAsked = true;
  gtk_drag_get_data(widget, context, uriListAtom(), time);
  return TRUE;
}

void onDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                        guint time, gpointer) {
  DragState* state = dragStateOf(context);
  // Data WebKit asked for goes on to WebKit.
  if (!state || gtk_selection_data_get_target(data) != uriListAtom()) return;
  if (state->kind == DragState::Kind::Asking) {
    // The answer to the first motion's question (requests are answered in order).
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (!filesOf(data).empty()) {
      state->kind = DragState::Kind::Files;
      gdk_drag_status(context, GDK_ACTION_COPY, state->time);
      return;
    }
    state->kind = DragState::Kind::Other;
    if (!state->dropAsked) {
      gboolean handled = FALSE;
      g_signal_emit_by_name(widget, "drag-motion", context, state->x, state->y, state->time, &handled);
    }
    return;
  }
  if (!state->dropAsked) return;
  state->dropAsked = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const std::vector<std::string> paths = filesOf(data);
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) {
    KVNLog("[KVN drop] the drop held no files");
    return;
  }
  if (gDropHandler) gDropHandler(WEBKIT_WEB_VIEW(widget), paths);
}

// --- window.open children --------------------------------------------------------
void setUpView(WebKitWebView* view, const ConfigurationPtr& config);

void onChildReady(WebKitWebView* child, gpointer) {
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(child);
  GdkRectangle geometry = {0, 0, 0, 0};
  webkit_window_properties_get_geometry(props, &geometry);
  const char* identifier = static_cast<const char*>(g_object_get_data(G_OBJECT(child), "kvn-frame-name"));
  GtkWindow* window = kvn::gtkshell::newAppWindow("Korvane", geometry.width > 0 ? geometry.width : 960,
                                                  geometry.height > 0 ? geometry.height : 640,
                                                  identifier ? identifier : "");
  gtk_overlay_add_overlay(kvn::gtkshell::rootOverlay(window), GTK_WIDGET(child));
  // The page's left and top features place the window; without them the desktop does.
  if (geometry.x > 0 || geometry.y > 0) gtk_window_move(window, geometry.x, geometry.y);
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
}

void onViewClose(WebKitWebView* view, gpointer) {
  // window.close(): pop-out windows close; the main window stays (the user closes it).
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(toplevel) || kvn::gtkshell::isMainWindow(GTK_WINDOW(toplevel))) return;
  gtk_window_close(GTK_WINDOW(toplevel));
}

void onTitleChanged(WebKitWebView* view, GParamSpec*, gpointer) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(toplevel) || kvn::gtkshell::isMainWindow(GTK_WINDOW(toplevel))) return;
  const char* title = webkit_web_view_get_title(view);
  if (title && *title) gtk_window_set_title(GTK_WINDOW(toplevel), title);
}

GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  auto config = configurationOf(view);
  if (!config) return nullptr;
  // The related view shares the opener's web process, settings and content manager
  // (WebKitGTK routes a related view's script messages through its opener's content
  // manager even when it is given one of its own).
  auto* child = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));  // floating until shown
  if (const char* name = webkit_navigation_action_get_frame_name(action); name && *name)
    g_object_set_data_full(G_OBJECT(child), "kvn-frame-name", g_strdup(name), g_free);
  setUpView(child, config);
  if (gCreatedObserver) gCreatedObserver(child, KVNWebViewAllowPattern(config->pageURL), true);
  g_signal_connect(child, "ready-to-show", G_CALLBACK(onChildReady), nullptr);
  return GTK_WIDGET(child);
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  KVNLog("[KVN] page load failed: %s (%s)", uri ? uri : "", error ? error->message : "");
  return FALSE;
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  KVNLog("[KVN] web content process ended (%s) for %s",
         reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                              ? "memory limit"
                                                              : "terminated",
         uri ? uri : "");
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  KVNLog("[KVN] page loaded: %s", uri ? uri : "");
}

void setUpView(WebKitWebView* view, const ConfigurationPtr& config) {
  attachConfiguration(view, config);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
  if (config->transparent) makeTransparent(view);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(onViewClose), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(onRunFileChooser), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(onTitleChanged), nullptr);
  // Before WebKit's own drag handlers (they are the class's, run last).
  g_signal_connect(view, "drag-motion", G_CALLBACK(onDragMotion), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(onDragDrop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(onDragDataReceived), nullptr);
  int handle = gNextHandle++;
  gViews[handle] = view;
  g_object_set_data(G_OBJECT(view), "kvn-handle", GINT_TO_POINTER(handle));
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     gViews.erase(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "kvn-handle")));
                   }),
                   nullptr);
}

ConfigurationPtr buildConfiguration(const WebViewOptions& options, WebKitWebContext*& context) {
  auto config = std::make_shared<Configuration>();
  config->pageURL = options.url;
  config->transparent = options.transparent;
  config->appBound = kvn::InfoPlist::shared().boolean("KVNAppBoundDomainsEnabled").value_or(false);
  config->contentManager = webkit_user_content_manager_new();
  config->settings = webkit_settings_new();
  WebKitSettings* s = config->settings;
  webkit_settings_set_enable_javascript(s, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);  // the page's pop-out windows
  webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, g_getenv("KVN_WEB_INSPECTOR") != nullptr);
  // File access between file URLs stays off: a page loaded from a folder then has the
  // opaque origin "null", the origin the bridge accepts for local pages.
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  context = webkit_web_context_get_default();
  KVNWebViewConfiguration handed{context, config->contentManager, config->settings, !gContextHandedOut};
  gContextHandedOut = true;
  if (gAttacher) gAttacher(handed);
  return config;
}

}  // namespace

void KVNWebViewSetConfigurationAttacher(KVNWebViewConfigurationAttacher attacher) { gAttacher = std::move(attacher); }

void KVNWebViewSetCreatedObserver(KVNWebViewCreatedObserver observer) { gCreatedObserver = std::move(observer); }

void KVNWebViewSetSelectedFilesRegistrar(std::function<void(const std::vector<std::string>&)> registrar) {
  gRegistrar = std::move(registrar);
}

void KVNWebViewSetFileDropHandler(std::function<void(WebKitWebView*, const std::vector<std::string>&)> handler) {
  gDropHandler = std::move(handler);
}

int KVNWebViewCreate(GtkWindow* window, const WebViewOptions& options) {
  GtkOverlay* overlay = kvn::gtkshell::rootOverlay(window);
  if (!overlay) return 0;
  WebKitWebContext* context = nullptr;
  ConfigurationPtr config = buildConfiguration(options, context);
  setGlobals(*config, options.globals);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", config->settings,
                                            "user-content-manager", config->contentManager, nullptr));
  // The view holds its own references now.
  g_object_unref(config->settings);
  g_object_unref(config->contentManager);
  setUpView(view, config);
  if (gCreatedObserver) gCreatedObserver(view, KVNWebViewAllowPattern(config->pageURL), false);
  gtk_overlay_add_overlay(overlay, GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (!options.url.empty()) webkit_web_view_load_uri(view, options.url.c_str());
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "kvn-handle"));
}

WebKitWebView* KVNWebViewForHandle(int handle) {
  auto it = gViews.find(handle);
  return it == gViews.end() ? nullptr : it->second;
}

bool KVNWebViewSetGlobals(int handle, const nlohmann::json& globals) {
  WebKitWebView* view = KVNWebViewForHandle(handle);
  auto config = view ? configurationOf(view) : nullptr;
  if (!config) return false;
  setGlobals(*config, globals);
  return true;
}

bool KVNWebViewReload(int handle) {
  WebKitWebView* view = KVNWebViewForHandle(handle);
  if (!view) return false;
  webkit_web_view_reload(view);
  return true;
}

bool KVNWebViewLoadURL(int handle, const std::string& url) {
  WebKitWebView* view = KVNWebViewForHandle(handle);
  if (!view) return false;
  webkit_web_view_load_uri(view, url.c_str());
  return true;
}
