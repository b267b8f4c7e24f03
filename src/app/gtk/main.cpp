// Korvane: the GTK application. Starts the application delegate's launch (bridge
// first, then the JavaScript application that creates the main window's web view),
// builds the menus, and runs the teardown when the main window closes and when the
// application terminates (after the last window has closed, on Quit, or on SIGTERM,
// SIGINT or SIGHUP).

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/app_delegate.h"
#include "app/file_drops.h"
#include "app/gtk/js_host.h"
#include "app/gtk/web_view_component.h"
#include "app/gtk/menu_bar.h"
#include "app/gtk/test_layer_player.h"
#include "app/menus.h"
#include "app/native_module.h"
#include "app/qarn_wiring.h"
#include "app/wiring.h"
#include "base/log.h"
#include "base/queue.h"
#include "platform/gtk/layer_host.h"
#include "platform/gtk/services.h"
#include "platform/gtk/windows.h"
#include "webui/gtk/scheme_gtk.h"

namespace {

class GtkShell final : public AppShellInterface {
 public:
  GtkShell(GtkApplication* app, MenuBar& menus) : app_(app), menus_(menus) {}

  void setModuleName(const std::string& name) override { js_.setModuleName(name); }
  void setInitialProperties(const nlohmann::json& properties) override { js_.setInitialProperties(properties); }
  // GTK windows have no automatic tabbing: nothing to turn off.
  void disableAutomaticWindowTabbing() override {}
  bool runsJavaScriptApplication() const override { return true; }

  bool launchJavaScriptApplication(const std::filesystem::path& bundle) override {
    GtkWindow* window = kvn::gtkshell::newAppWindow(AppDelegate::kMainWindowTitle, 1280, 800, "main");
    kvn::gtkshell::setMainWindow(window);
    js_.setRootWindow(window);
    if (!js_.run(bundle)) KVNLog("[KVN] the JavaScript application did not start; the main window stays empty");
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    return kvn::gtkshell::mainWindow() != nullptr;
  }

  void configureMainWindow(const std::string& title) override {
    GtkWindow* window = kvn::gtkshell::mainWindow();
    if (!window) return;
    gtk_window_set_title(window, title.c_str());
    // The delegate hears about the main window only; tabbing has no GTK counterpart.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                       KVNLog("[KVN] main window closed: stopping plugins and players");
                       if (AppDelegate* d = AppDelegate::shared()) d->windowWillClose(true);
                     }),
                     nullptr);
  }

  void buildMenus() override { menus_.setupCustomMenus(); }

 private:
  GtkApplication* app_;
  MenuBar& menus_;
  JSApplicationHost js_;
};

struct App {
  GtkApplication* gtk = nullptr;
  std::unique_ptr<MenuBar> menus;
  std::unique_ptr<GtkShell> shell;
  std::unique_ptr<AppDelegate> delegate;
  bool launched = false;
  int status = 0;
};
App gApp;

void onActivate(GtkApplication* app, gpointer) {
  if (gApp.launched) {
    if (GtkWindow* w = kvn::gtkshell::mainWindow()) gtk_window_present(w);
    return;
  }
  gApp.launched = true;
  gApp.menus->install();
  // Keep the application alive through launch even before the first window exists.
  g_application_hold(G_APPLICATION(app));
  try {
    gApp.delegate->applicationDidFinishLaunching();
  } catch (const std::exception& e) {
    // The reason has been logged as the FATAL line; the launch ends here.
    gApp.status = 1;
    g_application_release(G_APPLICATION(app));
    g_application_quit(G_APPLICATION(app));
    return;
  }
  g_application_release(G_APPLICATION(app));
}

// The signals that end the application the orderly way: the main loop stops and the
// termination steps run (plugins stopped, players destroyed, remote access closed), as
// after Quit. SIGINT is Ctrl-C in the terminal that started the application, SIGHUP
// the end of that terminal.
struct TerminationSignal {
  int number;
  const char* name;
};
constexpr TerminationSignal kTerminationSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

gboolean onTerminateSignal(gpointer data) {
  const auto* sig = static_cast<const TerminationSignal*>(data);
  KVNLog("[KVN] %s received, terminating", sig->name);
  g_application_quit(G_APPLICATION(gApp.gtk));
  return G_SOURCE_CONTINUE;
}

// The page's answer to dropped files: a script error is logged, nothing else happens.
void onDropScriptEvaluated(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    KVNSysLog("[KVN drop] page rejected files: %s", error->message);
    KVNLog("[KVN drop] page rejected files: %s", error->message);
    g_error_free(error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  kvn::MainQueue::init();
  gApp.gtk = gtk_application_new("app.korvane.Korvane", G_APPLICATION_NON_UNIQUE);
  g_set_application_name("Korvane");
  kvn::gtkshell::setApplication(gApp.gtk);
  kvn::platform::Services platform = kvn::gtkshell::makePlatformServices();
  // Every web view of every window is a video layer host.
  auto layerHost = std::static_pointer_cast<kvn::gtkshell::GtkLayerHost>(platform.layerHost);
  KVNWebViewSetCreatedObserver([layerHost](WebKitWebView* view, const std::string& allowPattern, bool isChild) {
    layerHost->adoptWebView(view, allowPattern, isChild);
  });
  gApp.menus = std::make_unique<MenuBar>(gApp.gtk, platform.webViews);
  gApp.shell = std::make_unique<GtkShell>(gApp.gtk, *gApp.menus);

  KVNWireSubsystems(platform, [](const std::string& language) { gApp.menus->applyMenuLanguage(language); });
  // After the wiring: the test player's hooks replace the players' own.
  KVNInstallTestLayerPlayer(layerHost);
  // Every web view configuration serves the "kvn" scheme (registered once on the shared context).
  KVNWebViewSetConfigurationAttacher(
      [](const KVNWebViewConfiguration& config) { KVNWebAssetPackAttachToContext(config.context); });
  // Files chosen in the web view's open panel are registered with the QARN store.
  KVNWebViewSetSelectedFilesRegistrar(KVNRegisterSelectedFiles);
  // Files dropped on any web view go to the QARN store and to that web view's page.
  KVNWebViewSetFileDropHandler([](WebKitWebView* view, const std::vector<std::string>& paths) {
    // The view may be gone when the files have been read.
    auto* weak = new GWeakRef;
    g_weak_ref_init(weak, view);
    std::shared_ptr<GWeakRef> ref(weak, [](GWeakRef* r) {
      g_weak_ref_clear(r);
      delete r;
    });
    std::vector<std::filesystem::path> files(paths.begin(), paths.end());
    KVNHandleFileDrop(files, KVNQarnDropPort([ref](const std::string& script) {
                        auto* target = static_cast<WebKitWebView*>(g_weak_ref_get(ref.get()));
                        if (!target) return;
                        webkit_web_view_evaluate_javascript(target, script.c_str(), static_cast<gssize>(script.size()),
                                                            nullptr, nullptr, nullptr, onDropScriptEvaluated, nullptr);
                        g_object_unref(target);
                      }));
  });
  gApp.delegate = std::make_unique<AppDelegate>(*gApp.shell);
  gApp.delegate->ports = KVNAppDelegatePorts();

  g_signal_connect(gApp.gtk, "activate", G_CALLBACK(onActivate), nullptr);
  std::vector<guint> signalSources;
  for (const auto& sig : kTerminationSignals)
    signalSources.push_back(
        g_unix_signal_add(sig.number, onTerminateSignal, const_cast<TerminationSignal*>(&sig)));
  // No command line of its own: GTK's options only.
  int status = g_application_run(G_APPLICATION(gApp.gtk), argc, argv);

  if (gApp.status == 0) {
    KVNLog("[KVN] terminating: stopping plugins and players, closing remote access");
    gApp.delegate->applicationWillTerminate();
    layerHost->releaseAllPlayers();
  }
  // Removed only now: a second Ctrl-C while the plugins are being stopped must not end
  // the process half-way through (the handlers no longer run without the main loop).
  for (guint source : signalSources) g_source_remove(source);
  kvn::MainQueue::loopEnded();
  gApp.delegate->shutdownBridge();
  KVNLog("[KVN] terminated");
  // Windows, web views and the JavaScript context end with the process.
  gApp.delegate.release();
  gApp.shell.release();
  gApp.menus.release();
  return gApp.status != 0 ? gApp.status : status;
}
