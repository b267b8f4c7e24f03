/*
 * Connects each adopted WebKit web view to the shared VideoHostState, which decides what hosts
 * exist and when they are built, drawn or closed. Each view gets a random token and an origin
 * prefix. Each user content manager gets the channel wrapper and message handler once. Incoming
 * posts reach the state only when their token names a view that still shows its adopted origin.
 * For each host, GtkHostView puts a GtkDrawingArea into the web view's overlay and draws the
 * host's layers there with KVNLayerDraw. A 250 ms timer runs the state's window check, and destroy
 * signals of web views and windows tell the state when hosts go away.
 */
#include "platform/gtk/layer_host.h"

#include <atomic>

#include "base/crypto.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/queue.h"
#include "platform/gtk/layer_draw.h"
#include "platform/gtk/windows.h"

namespace kvn::gtkshell {
namespace {

using nlohmann::json;

// Keys for data stored on GObjects: the token and origin prefix sit on each web view, the channel
// flag on each user content manager, and the watched flag on each window.
constexpr const char* kTokenKey = "kvn-layer-token";
constexpr const char* kOriginKey = "kvn-layer-origin";
constexpr const char* kChannelKey = "kvn-layer-channel";
constexpr const char* kWindowWatchedKey = "kvn-layer-window-watched";
// Refused messages that are logged; a frame that keeps posting is not allowed to fill
// the log.
constexpr int kRefusalsLogged = 8;

// The channel's wrapper, run at document start in the top frame of the page's own origin
// of every web view that shares the content manager. Every post carries the token of the
// web view it was made in; the token is handed to each web view's page separately (a
// window.open child shares its opener's content manager, and the script-message signal
// does not say which view spoke). Posts made before the token arrives wait for it.
// Sub-frames and pages of other origins have no wrapper: their posts carry no token and
// are refused.
constexpr const char* kChannelScript =
    "(function(){try{var ns=window.webkit&&window.webkit.messageHandlers;var h=ns&&ns.kvnLayer;if(!h)return;"
    "var call=Function.prototype.call.bind(h.postMessage);var token=null,queue=[];"
    "function take(t){if(token!==null||typeof t!=='string')return;token=t;var q=queue;queue=[];"
    "for(var i=0;i<q.length;i++)call(h,{t:token,m:q[i]});}"
    "Object.defineProperty(h,'postMessage',{value:function(m){if(token===null){if(queue.length<256)queue.push(m);"
    "return;}call(h,{t:token,m:m});},writable:false,configurable:false});"
    "Object.defineProperty(window,'__KVN_LAYER_TOKEN__',{value:take,writable:false,configurable:false});"
    "var early=window.__KVN_LAYER_PENDING_TOKEN__;if(early){delete window.__KVN_LAYER_PENDING_TOKEN__;take(early);}"
    "}catch(e){}})();";

// The origin prefix of an allow pattern ("kvn://app.korvane.local/*" -> "kvn://app.korvane.local/").
std::string originPrefix(const std::string& pattern) {
  // A pattern must end in '*' and have at least one character before it. Anything else gives an
  // empty prefix: the view then gets no token, and the content manager gets no wrapper script.
  if (pattern.size() < 2 || pattern.back() != '*') return {};
  return pattern.substr(0, pattern.size() - 1);
}

// True only when the view has a non-empty origin prefix and its current URI starts with it. A view
// adopted without a usable pattern, or navigated to another origin, fails.
bool showsOrigin(WebKitWebView* view) {
  auto* prefix = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kOriginKey));
  const char* uri = webkit_web_view_get_uri(view);
  return prefix && *prefix && uri && g_str_has_prefix(uri, prefix);
}

// Hands the web view's token to the page now shown in it (only a page of its origin).
void deliverToken(WebKitWebView* view) {
  auto* token = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kTokenKey));
  if (!token || !showsOrigin(view)) return;
  const std::string t = token;
  // If the wrapper has already run, the token goes straight to its take(). Otherwise it is parked
  // in __KVN_LAYER_PENDING_TOKEN__, and the wrapper reads and deletes it when it runs.
  const std::string script = "window.__KVN_LAYER_TOKEN__?window.__KVN_LAYER_TOKEN__('" + t +
                             "'):(window.__KVN_LAYER_PENDING_TOKEN__='" + t + "')";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The token is delivered at commit and again at finish. take() keeps only the first string a
  // page receives, so the second delivery changes nothing once a token has arrived.
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) deliverToken(view);
}

GtkWindow* toplevelOf(GtkWidget* widget) {
  // A web view that is not inside a window yet, such as a fresh window.open child, has no toplevel
  // GtkWindow and gives nullptr.
  GtkWidget* top = widget ? gtk_widget_get_toplevel(widget) : nullptr;
  return top && GTK_IS_WINDOW(top) && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
}

// Used only for the failure log in onDelivered. It is allocated in postToPage, and onDelivered
// takes ownership of it.
struct Delivery {
  std::string hostId;
  std::string type;
};

void onDelivered(GObject* source, GAsyncResult* result, gpointer data) {
  // Taking ownership first means the Delivery is freed on success and on failure alike.
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    KVNLog("[KVN-HOST] delivery failed web=%p host=%s type=%s error=%s", static_cast<void*>(source), d->hostId.c_str(),
           d->type.c_str(), error->message);
    g_error_free(error);
  }
}

// One web view and its drawing surface.
class GtkHostView final : public kvn::platform::VideoHostView {
 public:
  GtkHostView(GtkLayerHost* host, WebKitWebView* web) : host_(host), web_(web) {
    // The weak pointer sets web_ to nullptr when the web view object goes away, so alive() and the
    // draw handler never use a dangling pointer.
    g_object_add_weak_pointer(G_OBJECT(web_), reinterpret_cast<gpointer*>(&web_));
  }
  ~GtkHostView() override {
    // The weak pointer is removed while this object still exists; otherwise GObject would later
    // write into the freed web_ field.
    removeSurface();
    if (web_) g_object_remove_weak_pointer(G_OBJECT(web_), reinterpret_cast<gpointer*>(&web_));
  }

  // Set by onWebViewDestroyed before the state hears of the destruction. alive() is then false
  // during the teardown, while web_ is still set.
  void markGone() { gone_ = true; }

  bool alive() const override { return web_ && !gone_; }
  const void* currentWindow() const override { return alive() ? toplevelOf(GTK_WIDGET(web_)) : nullptr; }
  // The surface goes into the overlay that holds the web view as one of its layers.
  bool canHoldSurface() const override {
    // buildSurface reorders the area next to the web view among the overlay's layers. The web view
    // must therefore be an overlay layer and not the overlay's main child. A view without a window
    // is refused as well.
    GtkWidget* parent = alive() ? gtk_widget_get_parent(GTK_WIDGET(web_)) : nullptr;
    return parent && currentWindow() && GTK_IS_OVERLAY(parent) &&
           gtk_bin_get_child(GTK_BIN(parent)) != GTK_WIDGET(web_);
  }

  // Expects canHoldSurface() to have been true, because the parent is cast to GtkOverlay without a
  // check. The area is added even when the result is false. True means the area can show through:
  // the page is transparent and both widgets already have a size.
  bool buildSurface() override {
    removeSurface();
    GtkOverlay* overlay = GTK_OVERLAY(gtk_widget_get_parent(GTK_WIDGET(web_)));
    GtkWindow* window = toplevelOf(GTK_WIDGET(web_));
    // One destroy handler per window, however many web views it holds; the flag set on the window
    // prevents a second connection.
    if (window && !g_object_get_data(G_OBJECT(window), kWindowWatchedKey)) {
      g_object_set_data(G_OBJECT(window), kWindowWatchedKey, GINT_TO_POINTER(1));
      g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer h) {
                         static_cast<GtkLayerHost*>(h)->onWindowDestroyed(GTK_WINDOW(w));
                       }),
                       host_);
    }
    // The page shows through wherever it paints nothing.
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(web_, &clear);
    GdkRGBA now = {0, 0, 0, 1};
    // The background colour is read back after being set. If WebKit kept it opaque (alpha above
    // zero), the page would hide the area, and the build reports false.
    webkit_web_view_get_background_color(web_, &now);
    const bool opaque = now.alpha > 0;
    area_ = gtk_drawing_area_new();
    // The weak pointer clears area_ if the overlay destroys the area, so redraw() and
    // surfaceInPlace() see nullptr instead of a destroyed widget.
    g_object_add_weak_pointer(G_OBJECT(area_), reinterpret_cast<gpointer*>(&area_));
    gtk_widget_set_can_focus(area_, FALSE);
    g_signal_connect(area_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                       auto* v = static_cast<GtkHostView*>(self);
                       // web_ is checked because the web view can be gone while the area still
                       // gets a draw. drawHost returns FALSE, so the remaining draw handlers still
                       // run.
                       return v->web_ ? v->host_->drawHost(v->web_, cr) : FALSE;
                     }),
                     this);
    gtk_overlay_add_overlay(overlay, area_);
    gtk_overlay_set_overlay_pass_through(overlay, area_, TRUE);
    int index = 0;
    // The area takes over the web view's overlay index, which pushes the web view up by one.
    // Example: the web view is at index 0, the area is appended at 1 and then moved to 0, and the
    // web view ends up at 1, just above it.
    gtk_container_child_get(GTK_CONTAINER(overlay), GTK_WIDGET(web_), "index", &index, nullptr);
    gtk_overlay_reorder_overlay(overlay, area_, index);  // directly below the web view
    gtk_widget_show(area_);
    parent_ = GTK_WIDGET(overlay);
    // A zero allocation means layout has not happened yet. The build then reports false even
    // though the area was added.
    const bool sized = gtk_widget_get_allocated_width(GTK_WIDGET(web_)) > 0 &&
                       gtk_widget_get_allocated_height(GTK_WIDGET(web_)) > 0 &&
                       gtk_widget_get_allocated_width(parent_) > 0 && gtk_widget_get_allocated_height(parent_) > 0;
    return !opaque && sized;
  }

  bool surfaceInPlace() const override {
    // The area counts as in place only while it shares the web view's parent. If the web view is
    // moved into another overlay, the old area stays behind and this returns false.
    return area_ && web_ && gtk_widget_get_parent(area_) == gtk_widget_get_parent(GTK_WIDGET(web_));
  }

  void removeSurface() override {
    // The area goes with its draw handler: nothing is drawn into it afterwards.
    if (!area_) return;
    GtkWidget* area = area_;
    // area_ is cleared and its weak pointer removed before the destroy, so the weak pointer does
    // not write into area_ afterwards.
    g_object_remove_weak_pointer(G_OBJECT(area_), reinterpret_cast<gpointer*>(&area_));
    area_ = nullptr;
    // Disconnects every handler that has this object as its data, which includes the draw handler,
    // before the widget is destroyed.
    g_signal_handlers_disconnect_by_data(area, this);
    gtk_widget_destroy(area);
  }

  void redraw() override {
    if (area_) gtk_widget_queue_draw(area_);
  }

  void postToPage(const std::string& text) override {
    if (!alive()) return;
    // The text is placed unchanged as the call's argument expression, so a JSON object arrives in
    // the page as an object. The receive function is called only if the page has defined it.
    const std::string script =
        "window.__KVN_NATIVE_LAYER_HOST_RECEIVE__&&window.__KVN_NATIVE_LAYER_HOST_RECEIVE__(" + text + ")";
    // The text is parsed only to pick out its "type" for the failure log. A text that does not
    // parse logs an empty type.
    auto parsed = kvn::json::parse(text);
    auto* d = new Delivery{host_->hostIdOf(web_), parsed ? kvn::json::getString(*parsed, "type").value_or("") : ""};
    webkit_web_view_evaluate_javascript(web_, script.c_str(), -1, nullptr, nullptr, nullptr, onDelivered, d);
  }

  const void* webAddress() const override { return web_; }

 private:
  GtkLayerHost* host_;
  WebKitWebView* web_;
  GtkWidget* area_ = nullptr;
  GtkWidget* parent_ = nullptr;
  bool gone_ = false;
};

std::string messageText(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Values that are not objects give an empty text, and so does a failed conversion.
  if (!value || !jsc_value_is_object(value)) return {};
  char* text = jsc_value_to_json(value, 0);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

void onChannelMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer host) {
  static_cast<GtkLayerHost*>(host)->onMessage(messageText(result));
}

void onTestChannelMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer host) {
  static_cast<GtkLayerHost*>(host)->onTestMessage(messageText(result));
}

}  // namespace

GtkLayerHost::GtkLayerHost()
    : state_([this] {
        kvn::platform::VideoHostEnvironment env;
        // Delayed calls from the state run on the main queue.
        env.after = [](std::chrono::milliseconds delay, std::function<void()> fn) {
          kvn::MainQueue::after(delay, std::move(fn));
        };
        // g_get_monotonic_time counts microseconds, so 2,500,000 becomes 2.5 seconds.
        env.now = [] { return static_cast<double>(g_get_monotonic_time()) / 1e6; };
        env.newHostId = [] { return kvn::uuidUpper(); };
        // The main web view is the first web view found whose window is the main window. With no
        // main window, the result is nullptr.
        env.findMainWebView = []() -> const void* {
          GtkWidget* found = nullptr;
          forEachWebView([&](GtkWidget* w) {
            if (!found && mainWindow() && toplevelOf(w) == mainWindow()) found = w;
          });
          return found;
        };
        env.makeView = [this](const void* key) {
          // The state's keys are the WebKitWebView pointers it was given, so the key is cast back
          // here.
          return makeView(WEBKIT_WEB_VIEW(const_cast<void*>(key)));
        };
        // Any thread: the redraw happens on the main thread, where GTK coalesces it
        // with the display's next frame.
        env.wake = [this](const std::string& hostId) {
          // hostId is copied into the task, so the caller's string may go away before the task
          // runs.
          kvn::MainQueue::async([this, hostId] { state_.redrawHost(hostId); });
        };
        return env;
      }()) {}

GtkLayerHost::~GtkLayerHost() = default;

std::shared_ptr<kvn::platform::VideoHostView> GtkLayerHost::makeView(WebKitWebView* view) {
  // Each view made connects a destroy handler with this host as its data. The handler marks the
  // view gone and then informs the state.
  auto v = std::make_shared<GtkHostView>(this, view);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer h) {
                     static_cast<GtkLayerHost*>(h)->onWebViewDestroyed(WEBKIT_WEB_VIEW(w));
                   }),
                   this);
  return v;
}

void GtkLayerHost::startOnce() {
  // started_ ensures that only one timer is added. It returns G_SOURCE_CONTINUE and is never
  // removed, so it fires every 250 ms for as long as the main loop runs.
  if (started_) return;
  started_ = true;
  // The window check: hosts whose web view or window went away, or whose web view is
  // now in another window, close within a quarter of a second.
  g_timeout_add(250, +[](gpointer h) -> gboolean {
    static_cast<GtkLayerHost*>(h)->state_.windowCheck();
    return G_SOURCE_CONTINUE;
  }, this);
}

void GtkLayerHost::adoptWebView(WebKitWebView* view, const std::string& allowPattern, bool isChild) {
  startOnce();
  // If the token or the prefix is empty, the view is left without a token, and every post from it
  // is refused in onMessage.
  const std::string token = kvn::randomHex(16);
  const std::string prefix = originPrefix(allowPattern);
  if (!token.empty() && !prefix.empty()) {
    g_object_set_data_full(G_OBJECT(view), kTokenKey, g_strdup(token.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(view), kOriginKey, g_strdup(prefix.c_str()), g_free);
    // Maps each token to its web view for onMessage. The entry is removed in forgetToken when the
    // view is destroyed.
    viewsByToken_[token] = view;
    // No user data is needed, because deliverToken reads the token and prefix from the view
    // itself.
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer h) {
                       static_cast<GtkLayerHost*>(h)->forgetToken(WEBKIT_WEB_VIEW(w));
                     }),
                     this);
  }
  // One channel per content manager, however many web views share it.
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  // The wrapper's allow pattern is the one given with the first view adopted on this manager.
  // Later views that share the manager, such as window.open children, reuse it.
  if (!g_object_get_data(G_OBJECT(ucm), kChannelKey)) {
    g_object_set_data(G_OBJECT(ucm), kChannelKey, GINT_TO_POINTER(1));
    // Without a prefix the handler is still registered, but pages get no wrapper, so their posts
    // carry no token and are refused.
    if (!prefix.empty()) {
      const char* allow[] = {allowPattern.c_str(), nullptr};
      WebKitUserScript* script = webkit_user_script_new(kChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
    }
    g_signal_connect(ucm, "script-message-received::kvnLayer", G_CALLBACK(onChannelMessage), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "kvnLayer");
    // The test channel is added only if setTestChannel ran before the first adoption on this
    // manager. A handler set later reaches only managers adopted afterwards.
    if (testHandler_) {
      g_signal_connect(ucm, "script-message-received::kvnLayerTest", G_CALLBACK(onTestChannelMessage), this);
      webkit_user_content_manager_register_script_message_handler(ucm, "kvnLayerTest");
    }
  }
  if (isChild) {
    // The child is registered without a window (false); the state makes it ready at its first
    // handshake.
    auto info = state_.registerWebView(view, false);
    KVNLog("[KVN-HOST] window.open hook hit childWeb=%p host=%s", static_cast<void*>(view),
           info.value("hostId", "").c_str());
  }
}

void GtkLayerHost::forgetToken(WebKitWebView* view) {
  // Without this, a destroyed view would stay in viewsByToken_, and later posts with its token
  // would reach a dead pointer in showsOrigin.
  if (auto* token = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kTokenKey))) viewsByToken_.erase(token);
}

void GtkLayerHost::onMessage(const std::string& text) {
  // The token inside the post names the web view whose top frame made it.
  std::optional<nlohmann::json> body;
  WebKitWebView* view = nullptr;
  // Texts longer than 1 MiB (1,048,576 bytes) are refused without being parsed.
  if (auto parsed = text.size() <= (1u << 20) ? kvn::json::parse(text) : std::nullopt) {
    const auto token = kvn::json::getString(*parsed, "t").value_or("");
    // The token must be known, and its view must still show the adopted origin. The envelope is
    // then opened with that same token; if KVNVideoHostOpenEnvelope gives nothing, the post is
    // refused as well.
    if (auto it = viewsByToken_.find(token); it != viewsByToken_.end() && showsOrigin(it->second)) {
      view = it->second;
      body = kvn::platform::KVNVideoHostOpenEnvelope(text, token);
    }
  }
  if (!body) {
    // One counter covers the whole host, so only the first eight refusals of all frames together
    // are logged.
    if (refusals_++ < kRefusalsLogged)
      KVNLog("[KVN-HOST] message refused: not from the top frame of a page of the application");
    return;
  }
  state_.handleMessage(view, *body);
}

void GtkLayerHost::onTestMessage(const std::string& text) {
  auto body = kvn::json::parse(text);
  WebKitWebView* view = nullptr;
  // Test posts are credited to the first web view found in the main window, whichever view sent
  // them.
  forEachWebView([&](GtkWidget* w) {
    if (!view && mainWindow() && toplevelOf(w) == mainWindow()) view = WEBKIT_WEB_VIEW(w);
  });
  if (body && body->is_object() && testHandler_ && view) testHandler_(view, *body);
}

void GtkLayerHost::onWebViewDestroyed(WebKitWebView* view) {
  // The view is marked gone before the state handles the destruction, so anything the state calls
  // during the teardown sees alive() as false.
  if (const auto* c = state_.contextOf(view)) static_cast<GtkHostView*>(c->view.get())->markGone();
  state_.webViewDestroyed(view);
}

void GtkLayerHost::onWindowDestroyed(GtkWindow* window) { state_.windowWillClose(window); }

std::string GtkLayerHost::hostIdOf(const void* web) const {
  const auto* c = state_.contextOf(web);
  // An empty id means the web view is not a host.
  return c ? c->hostId : std::string();
}

gboolean GtkLayerHost::drawHost(const void* web, cairo_t* cr) {
  const auto* c = state_.contextOf(web);
  // Closed hosts draw nothing. FALSE lets the other draw handlers run.
  if (c && !c->closed) KVNLayerDraw(cr, state_.layersOf(c->hostId));
  return FALSE;
}

// Hands over the hooks saved by setPlayerHooks. Hooks set after this call stay pending until it is
// called again.
void GtkLayerHost::installPlayerHooks() { state_.setHooks(pendingHooks_); }

bool GtkLayerHost::ensureMainHost() {
  startOnce();
  return state_.ensureMainHost();
}

std::optional<kvn::platform::LayerBinding> GtkLayerHost::bindingInfo(int64_t playerID) {
  // IDs outside the int32 range give nullopt instead of being truncated; 4294967297, for example,
  // would otherwise become 1.
  if (playerID < INT32_MIN || playerID > INT32_MAX) return std::nullopt;
  return state_.bindingInfo(static_cast<int32_t>(playerID));
}

json GtkLayerHost::bindPlayer(int32_t playerID, const std::optional<std::string>& hostId, int32_t generation,
                              kvn::platform::LayerPeer peer) {
  // The main host is ensured before binding, and its result is not checked here.
  ensureMainHost();
  return state_.bindPlayer(playerID, hostId, generation, std::move(peer));
}

json GtkLayerHost::movePlayer(int32_t playerID, const std::optional<std::string>& hostId, int32_t generation) {
  return state_.movePlayer(playerID, hostId, generation);
}

void GtkLayerHost::unbindPlayer(int32_t playerID) { state_.unbindPlayer(playerID); }
void GtkLayerHost::unbindPlayersOf(const void* peerIdentity) { state_.unbindPlayersOf(peerIdentity); }
bool GtkLayerHost::isPlayerHostReady(int32_t playerID) { return state_.isPlayerHostReady(playerID); }
void GtkLayerHost::attachPlayer(int32_t playerID, std::shared_ptr<kvn::platform::PlayerLayer> layer) {
  state_.attachPlayer(playerID, std::move(layer));
}
// A rect that is not a JSON object is refused before the state sees it.
bool GtkLayerHost::setLayerRect(const json& rect) { return rect.is_object() && state_.acceptRect(rect); }
void GtkLayerHost::releaseAllPlayers() { state_.releaseAllPlayers(); }

GtkWindow* GtkLayerHost::windowForHostId(const std::optional<std::string>& hostId) {
  // The state's window pointers come from currentWindow(), which returns GtkWindow pointers, so
  // the cast gets the window back.
  return static_cast<GtkWindow*>(const_cast<void*>(state_.windowForHostId(hostId)));
}

}  // namespace kvn::gtkshell
