#include "platform/gtk/services.h"

#include <memory>

#include <webkit2/webkit2.h>

#include "platform/gtk/layer_host.h"
#include "platform/gtk/windows.h"

namespace kvn::gtkshell {
namespace {

using OpenCompletion = std::function<void(bool, const std::string&)>;
using DirectoryCompletion = std::function<void(std::optional<std::string>)>;

void onLaunched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<OpenCompletion> completion(static_cast<OpenCompletion*>(data));
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri_finish(result, &error);
  std::string text = error ? error->message : "";
  if (error) g_error_free(error);
  (*completion)(ok, ok ? std::string() : (text.empty() ? "failed to open url" : text));
}

void onDirectoryResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DirectoryCompletion> completion(static_cast<DirectoryCompletion*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = std::string(p);
      g_free(p);
    }
  }
  (*completion)(path);
  g_object_unref(dialog);
}

}  // namespace

GtkWindowCommands::GtkWindowCommands(std::function<GtkWindow*(const std::string&)> windowForHostId)
    : windowForHostId_(std::move(windowForHostId)) {}

bool GtkWindowCommands::toggleFullscreen(const std::optional<std::string>& hostId) {
  GtkWindow* window = nullptr;
  if (hostId) {
    window = windowForHostId_ ? windowForHostId_(*hostId) : nullptr;
    if (!window) return false;
    // A host's window may be minimised or behind others: it comes to the front first.
    gtk_window_deiconify(window);
    gtk_window_present(window);
  } else {
    window = keyOrMainWindow();
  }
  kvn::gtkshell::toggleFullscreen(window);
  return true;
}

void GtkWindowCommands::setAlwaysOnTop(const std::string& target, bool on) { setKeepAbove(findTargetWindow(target), on); }

bool GtkWindowCommands::isAlwaysOnTop(const std::string& target) { return isKeepAbove(findTargetWindow(target)); }

void GtkFilePanels::chooseDirectory(std::function<void(std::optional<std::string>)> completion) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Choose Folder", mainWindow(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
  auto* holder = new DirectoryCompletion(std::move(completion));
  g_signal_connect(dialog, "response", G_CALLBACK(onDirectoryResponse), holder);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkWorkspace::openURL(const std::string& url, std::function<void(bool, const std::string&)> completion) {
  auto* holder = new OpenCompletion(std::move(completion));
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, onLaunched, holder);
}

void GtkWebViews::evaluateInEveryWebView(const std::string& script) {
  forEachWebView([&](GtkWidget* view) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

kvn::platform::Services makePlatformServices() {
  kvn::platform::Services services;
  auto layerHost = std::make_shared<GtkLayerHost>();
  services.layerHost = layerHost;
  std::weak_ptr<GtkLayerHost> weakHost = layerHost;
  services.windows = std::make_shared<GtkWindowCommands>([weakHost](const std::string& hostId) -> GtkWindow* {
    auto host = weakHost.lock();
    return host ? host->windowForHostId(hostId) : nullptr;
  });
  services.filePanels = std::make_shared<GtkFilePanels>();
  services.workspace = std::make_shared<GtkWorkspace>();
  services.webViews = std::make_shared<GtkWebViews>();
  return services;
}

}  // namespace kvn::gtkshell
