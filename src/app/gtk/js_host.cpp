/*
 * Bridges a JavaScriptCore context to native code through one variadic function, __kvnNative,
 * whose first argument names an operation; the prelude script wraps it into console, timers, the
 * kvn global and the native-module proxy. ensureContext makes the context once, and run uses it to
 * evaluate the bundle and then calls __kvnRunApplication with the module name and the stored
 * properties. Later calls to setInitialProperties forward changes to __kvnUpdateProperties. Native
 * method calls may finish on another thread, so their resolve and reject callbacks are posted to
 * the main queue before any script value is touched. Pending timers live in one file-wide map
 * keyed by GLib source id, shared by every host.
 */
#include "app/gtk/js_host.h"

#include <webkit2/webkit2.h>

#include <map>
#include <memory>

#include "app/gtk/web_view_component.h"
#include "app/native_module.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/queue.h"

using nlohmann::json;

namespace {

// The script-side API over the one native entry __kvnNative(op, ...).
constexpr const char* kPrelude = R"JS(
(function (global, N) {
  'use strict';
  var components = {};
  var app = null;
  function text(args) {
    return Array.prototype.map.call(args, function (a) {
      if (typeof a === 'string') return a;
      if (a instanceof Error) return a.stack ? a.message + '\n' + a.stack : String(a);
      try { var s = JSON.stringify(a); return s === undefined ? String(a) : s; } catch (e) { return String(a); }
    }).join(' ');
  }
  var console = {};
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    console[level] = function () { N('log', level, text(arguments)); };
  });
  global.console = console;
  global.setTimeout = function (fn, ms) {
    var args = Array.prototype.slice.call(arguments, 2);
    return N('setTimeout', function () { fn.apply(null, args); }, Math.max(0, Number(ms) || 0));
  };
  global.clearTimeout = function (id) { N('clearTimeout', Number(id) || 0); };

  function makeError(code, message) { var e = new Error(message); e.code = code; return e; }
  var mod = {};
  JSON.parse(N('methods')).forEach(function (m) {
    mod[m.name] = function () {
      var args = JSON.stringify(Array.prototype.slice.call(arguments, 0, m.arity));
      if (!m.async) { N('call', m.name, args, null, null); return undefined; }
      return new Promise(function (resolve, reject) {
        N('call', m.name, args,
          function (result) { resolve(result === undefined ? null : JSON.parse(result)); },
          function (code, message) { reject(makeError(code, message)); });
      });
    };
  });
  var listeners = {};
  mod.supportedEvents = JSON.parse(N('events'));
  mod.getConstants = function () { return JSON.parse(N('constants')); };
  mod.addListener = function (event, fn) {
    (listeners[event] = listeners[event] || []).push(fn);
    return { remove: function () { var l = listeners[event] || []; var i = l.indexOf(fn); if (i >= 0) l.splice(i, 1); } };
  };
  mod.removeListeners = function () {};

  function WebViewHandle(id) { this.id = id; }
  WebViewHandle.prototype.setGlobals = function (g) { return N('webView', this.id, 'setGlobals', JSON.stringify(g || {})); };
  WebViewHandle.prototype.reload = function () { return N('webView', this.id, 'reload', ''); };
  WebViewHandle.prototype.loadURL = function (url) { return N('webView', this.id, 'loadURL', String(url)); };

  global.kvn = Object.freeze({
    platform: 'linux',
    registerComponent: function (name, fn) { components[String(name)] = fn; },
    NativeModules: Object.freeze({ KVNMediaNativeBridge: mod }),
    WebView: Object.freeze({
      create: function (options) {
        var id = N('createWebView', JSON.stringify(options || {}));
        if (!id) throw new Error('the web view could not be made');
        return new WebViewHandle(id);
      }
    })
  });
  global.__kvnRunApplication = function (name, props) {
    var fn = components[name];
    if (typeof fn !== 'function') throw new Error('no component is registered as ' + name);
    app = fn(JSON.parse(props)) || null;
  };
  global.__kvnUpdateProperties = function (props) {
    if (app && typeof app.update === 'function') app.update(JSON.parse(props));
  };
})(this, __kvnNative);
)JS";

// Trampoline registered with the context: data is the host pointer given when the function was
// created, so each script call of __kvnNative reaches that host's handleNative with all its
// arguments in one array.
JSCValue* nativeEntry(GPtrArray* args, gpointer data) {
  return static_cast<JSApplicationHost*>(data)->handleNative(args);
}

// Returns argument i as text, or empty when the index is past the end or the value is neither a
// string nor a number; numbers are converted by JavaScriptCore, so a handle of 3 arrives as "3".
// An empty op string matches no branch in handleNative.
std::string stringArg(GPtrArray* args, guint i) {
  if (!args || i >= args->len) return {};
  auto* v = static_cast<JSCValue*>(g_ptr_array_index(args, i));
  if (!jsc_value_is_string(v) && !jsc_value_is_number(v)) return {};
  char* s = jsc_value_to_string(v);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Returns argument i only when it is callable; the pointer is borrowed from the array, so code
// that keeps it takes its own reference, as HeldFunction and the timer code do.
JSCValue* functionArg(GPtrArray* args, guint i) {
  if (!args || i >= args->len) return nullptr;
  auto* v = static_cast<JSCValue*>(g_ptr_array_index(args, i));
  return jsc_value_is_function(v) ? v : nullptr;
}

// Missing and non-number arguments read as 0, so a bad timer id matches no timer and a bad web
// view handle becomes 0.
double numberArg(GPtrArray* args, guint i) {
  if (!args || i >= args->len) return 0;
  auto* v = static_cast<JSCValue*>(g_ptr_array_index(args, i));
  return jsc_value_is_number(v) ? jsc_value_to_double(v) : 0;
}

// One pending setTimeout: host is kept to report exceptions from the callback, fn holds a
// reference taken in handleNative, and source is the GLib source id that also keys gTimers and is
// returned to script as the timer id.
struct Timer {
  JSApplicationHost* host;
  JSCValue* fn;
  guint source = 0;
};
// An entry leaves this map when its timer fires, is cleared, or a host is destroyed, and each
// removal drops the function reference.
std::map<guint, std::unique_ptr<Timer>> gTimers;

// A JS function kept alive until the main queue calls it. The last reference may go
// away on the thread that finished the method; the JavaScript value is only ever
// released on the main thread.
struct HeldFunction {
  // Takes its own reference because the argument array is released after the native call returns,
  // while the callback may run much later.
  explicit HeldFunction(JSCValue* v) : value(v ? JSC_VALUE(g_object_ref(v)) : nullptr) {}
  ~HeldFunction() {
    if (!value) return;
    // On the main thread the reference drops at once; elsewhere the pointer is copied into a task
    // posted to the main queue, since this holder is gone by the time the task runs.
    if (kvn::MainQueue::isMainThread()) {
      g_object_unref(value);
    } else {
      JSCValue* v = value;
      kvn::mainQueue.async([v] { g_object_unref(v); });
    }
  }
  // Copying would unref the same value twice; callers share one holder through shared_ptr instead.
  HeldFunction(const HeldFunction&) = delete;
  HeldFunction& operator=(const HeldFunction&) = delete;
  JSCValue* value;
};

}  // namespace

JSApplicationHost::JSApplicationHost() = default;

// Idempotent: only the first call creates the context, installs __kvnNative and evaluates the
// prelude, so run can call it every time.
void JSApplicationHost::ensureContext() {
  if (context_) return;
  // WebKit must set up the process's JavaScriptCore runtime before a standalone
  // context exists: a context made first leaves every web view unable to load.
  webkit_web_context_get_default();
  context_ = jsc_context_new();
  // Variadic with JSCValue arguments, so handleNative sees every argument the script passes. The
  // host pointer rides as user data, so the host must stay alive while the context can call the
  // function.
  JSCValue* fn = jsc_value_new_function_variadic(context_, "__kvnNative", G_CALLBACK(nativeEntry), this, nullptr,
                                                 JSC_TYPE_VALUE);
  jsc_context_set_value(context_, "__kvnNative", fn);
  // The context's global now holds the function, so the local reference is dropped.
  g_object_unref(fn);
  // Length -1 means the prelude is NUL-terminated; the URI names it in exception reports.
  JSCValue* r = jsc_context_evaluate_with_source_uri(context_, kPrelude, -1, "kvn://host/prelude.js", 1);
  if (r) g_object_unref(r);
  // A prelude error is only logged and cleared here, since ensureContext has no result to report
  // it through.
  reportException("prelude");
}

// Each pending GLib source is removed before its function is released, so no timer callback can
// run after the host is gone. The map is shared, so this also clears timers started through any
// other host.
JSApplicationHost::~JSApplicationHost() {
  for (auto& [id, t] : gTimers) {
    g_source_remove(t->source);
    g_object_unref(t->fn);
  }
  gTimers.clear();
  if (context_) g_object_unref(context_);
}

// Logs the full report tagged with what, then clears the exception so the next check sees only new
// errors; each evaluation and call in this file is followed by this check.
bool JSApplicationHost::reportException(const char* what) {
  JSCException* e = jsc_context_get_exception(context_);
  if (!e) return false;
  char* report = jsc_exception_report(e);
  KVNLog("[KVN] JavaScript error (%s): %s", what, report ? report : "");
  g_free(report);
  jsc_context_clear_exception(context_);
  return true;
}

// b chooses between one and two string arguments: resolve passes only the JSON text, while reject
// passes code and message. The call's result is discarded, and any thrown exception is logged.
void JSApplicationHost::callJS(JSCValue* fn, const std::string& a, const std::string* b) {
  JSCValue* r = b ? jsc_value_function_call(fn, G_TYPE_STRING, a.c_str(), G_TYPE_STRING, b->c_str(), G_TYPE_NONE)
                  : jsc_value_function_call(fn, G_TYPE_STRING, a.c_str(), G_TYPE_NONE);
  if (r) g_object_unref(r);
  reportException("callback");
}

// Input that is not an object becomes an empty object, so the script always parses an object.
// Before a successful run the value is only stored for the launch; afterwards it also goes to
// __kvnUpdateProperties, which does nothing when the component returned no update.
void JSApplicationHost::setInitialProperties(const json& props) {
  props_ = props.is_object() ? props : json::object();
  if (!running_ || !context_) return;
  JSCValue* update = jsc_context_get_value(context_, "__kvnUpdateProperties");
  // The replace handler turns invalid UTF-8 into replacement characters instead of letting dump
  // throw.
  if (update && jsc_value_is_function(update)) callJS(update, props_.dump(-1, ' ', false, json::error_handler_t::replace));
  if (update) g_object_unref(update);
}

// Order matters: the context and prelude come first, then the bundle, which registers components,
// then __kvnRunApplication with the module name and the stored properties.
bool JSApplicationHost::run(const std::filesystem::path& bundle) {
  ensureContext();
  std::string source;
  if (!kvn::readFile(bundle, source)) {
    KVNLog("[KVN] JS bundle could not be read: %s", bundle.c_str());
    return false;
  }
  // The file URI makes exception reports point at the bundle path.
  const std::string uri = "file://" + bundle.string();
  // The explicit size evaluates the whole read buffer rather than stopping at the first NUL.
  JSCValue* r = jsc_context_evaluate_with_source_uri(context_, source.c_str(), static_cast<gssize>(source.size()),
                                                     uri.c_str(), 1);
  if (r) g_object_unref(r);
  // A throw during evaluation stops before the launch and leaves running_ false.
  if (reportException("main.jsbundle")) return false;
  JSCValue* runFn = jsc_context_get_value(context_, "__kvnRunApplication");
  running_ = true;
  const std::string props = props_.dump(-1, ' ', false, json::error_handler_t::replace);
  JSCValue* out =
      jsc_value_function_call(runFn, G_TYPE_STRING, moduleName_.c_str(), G_TYPE_STRING, props.c_str(), G_TYPE_NONE);
  if (out) g_object_unref(out);
  g_object_unref(runFn);
  // A missing component throws from __kvnRunApplication, and so does a component function that
  // throws; both cases reset running_ and return false.
  if (reportException(moduleName_.c_str())) {
    running_ = false;
    return false;
  }
  return true;
}

// Dispatches on the op string in argument 0. Ops with nothing to return, and unknown ops, fall
// through to undefined.
JSCValue* JSApplicationHost::handleNative(GPtrArray* args) {
  const std::string op = stringArg(args, 0);
  if (op == "log") {
    const std::string level = stringArg(args, 1);
    KVNLog("[KVN-JS][%s] %s", level.c_str(), stringArg(args, 2).c_str());
  } else if (op == "methods") {
    json list = json::array();
    for (const auto& m : KVNNativeModuleMethods())
      list.push_back({{"name", m.name}, {"arity", m.arity}, {"async", m.async}});
    return jsc_value_new_string(context_, list.dump().c_str());
  } else if (op == "events") {
    return jsc_value_new_string(context_, json(KVNMediaNativeBridge::supportedEvents()).dump().c_str());
  } else if (op == "constants") {
    return jsc_value_new_string(
        context_, KVNMediaNativeBridge::constantsToExport().dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  } else if (op == "call") {
    const std::string name = stringArg(args, 1);
    // Missing or malformed argument text becomes an empty array rather than failing the call.
    json callArgs = kvn::json::parse(stringArg(args, 2)).value_or(json::array());
    // Shared holders keep both functions alive across the callbacks and their queued tasks. A sync
    // call passes null for both, so value is null and settling calls nothing.
    auto resolveFn = std::make_shared<HeldFunction>(functionArg(args, 3));
    auto rejectFn = std::make_shared<HeldFunction>(functionArg(args, 4));
    KVNEnsureSharedMediaBridge();
    // Settle on the main thread whatever thread the method finishes on; exactly once.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    NativeResolve resolve = [this, resolveFn, rejectFn, settled](const json& result) {
      // exchange returns the previous flag, so only the first resolve or reject goes on, and every
      // later call returns at once.
      if (settled->exchange(true)) return;
      // The result is serialised on the calling thread, so only text crosses to the main queue.
      std::string text = result.dump(-1, ' ', false, json::error_handler_t::replace);
      kvn::mainQueue.async([this, resolveFn, rejectFn, text] {
        if (resolveFn->value) callJS(resolveFn->value, text);
      });
    };
    NativeReject reject = [this, resolveFn, rejectFn, settled](const std::string& code, const std::string& message) {
      if (settled->exchange(true)) return;
      kvn::mainQueue.async([this, resolveFn, rejectFn, code, message] {
        // An empty message becomes "Unknown error" so the rejected Error always has text; the code
        // passes through as given.
        const std::string msg = message.empty() ? std::string("Unknown error") : message;
        if (rejectFn->value) callJS(rejectFn->value, code, &msg);
      });
    };
    KVNNativeModuleCall(name, callArgs, resolve, reject);
  } else if (op == "setTimeout") {
    JSCValue* fn = functionArg(args, 1);
    // A non-function callback gets id 0 and no timer; since GLib source ids start above 0,
    // clearTimeout(0) finds nothing.
    if (!fn) return jsc_value_new_number(context_, 0);
    auto timer = std::make_unique<Timer>();
    timer->host = this;
    timer->fn = JSC_VALUE(g_object_ref(fn));
    const double ms = numberArg(args, 2);
    // Non-positive or non-number delays become 0 and fire on the next main-loop pass. Delays above
    // 2147483647 ms are cut to that value before the guint conversion, and fractions truncate, so
    // 1500.7 becomes 1500.
    timer->source = g_timeout_add(ms > 0 ? static_cast<guint>(std::min(ms, 2147483647.0)) : 0,
                                  +[](gpointer data) -> gboolean {
                                    auto* t = static_cast<Timer*>(data);
                                    // Finds its entry by source id; when the entry is missing, the
                                    // timer was already taken out, so nothing runs.
                                    auto it = gTimers.find(t->source);
                                    if (it == gTimers.end()) return G_SOURCE_REMOVE;
                                    // The entry leaves the map before the call, so a clearTimeout
                                    // of its own id inside the callback finds nothing, while owned
                                    // keeps the Timer alive until after the call.
                                    std::unique_ptr<Timer> owned = std::move(it->second);
                                    gTimers.erase(it);
                                    JSCValue* r = jsc_value_function_call(owned->fn, G_TYPE_NONE);
                                    if (r) g_object_unref(r);
                                    owned->host->reportException("timer");
                                    g_object_unref(owned->fn);
                                    // One-shot: the source is removed after a single run.
                                    return G_SOURCE_REMOVE;
                                  },
                                  timer.get());
    // The id is read before the move, which empties timer.
    const guint id = timer->source;
    gTimers[id] = std::move(timer);
    return jsc_value_new_number(context_, id);
  } else if (op == "clearTimeout") {
    // The prelude passes Number(id) || 0, so a missing or non-number id becomes 0 and matches no
    // timer.
    const guint id = static_cast<guint>(numberArg(args, 1));
    auto it = gTimers.find(id);
    if (it != gTimers.end()) {
      // The source is removed first so its callback cannot fire after the function is released.
      g_source_remove(it->second->source);
      g_object_unref(it->second->fn);
      gTimers.erase(it);
    }
  } else if (op == "createWebView") {
    // Absent options fall back to an empty url, transparent true, and globals left at the
    // WebViewOptions default.
    json options = kvn::json::parse(stringArg(args, 1)).value_or(json::object());
    WebViewOptions o;
    o.url = kvn::json::getString(options, "url").value_or("");
    o.transparent = kvn::json::getBool(options, "transparent").value_or(true);
    if (const json* g = kvn::json::getObject(options, "globals")) o.globals = *g;
    // Without a root window no view is made and 0 is returned, which makes the prelude's create
    // throw.
    const int handle = rootWindow_ ? KVNWebViewCreate(rootWindow_, o) : 0;
    return jsc_value_new_number(context_, handle);
  } else if (op == "webView") {
    // Unknown and failed actions return false to the script, and setGlobals with malformed JSON
    // sends an empty object.
    const int handle = static_cast<int>(numberArg(args, 1));
    const std::string what = stringArg(args, 2);
    const std::string arg = stringArg(args, 3);
    bool ok = false;
    if (what == "setGlobals") ok = KVNWebViewSetGlobals(handle, kvn::json::parse(arg).value_or(json::object()));
    else if (what == "reload") ok = KVNWebViewReload(handle);
    else if (what == "loadURL") ok = KVNWebViewLoadURL(handle, arg);
    return jsc_value_new_boolean(context_, ok);
  }
  return jsc_value_new_undefined(context_);
}
