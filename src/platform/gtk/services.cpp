/*
 * Provides the GTK versions of the platform services, which makePlatformServices bundles together:
 * window commands that find a host's window through the layer host, native file choosers, opening
 * of URLs and files on the desktop, and script evaluation in web views. Each asynchronous call
 * gives its GLib callback a heap-allocated completion or path, which the callback takes into a
 * unique_ptr and frees. Showing a file asks the freedesktop FileManager1 service over the session
 * bus. If no bus or no file manager answers, it opens the file's folder instead.
 */
#include "platform/gtk/services.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <webkit2/webkit2.h>

#include "base/log.h"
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
  // A failure without a message is reported as "failed to open url"; a success always gives an
  // empty text.
  std::string text = error ? error->message : "";
  if (error) g_error_free(error);
  (*completion)(ok, ok ? std::string() : (text.empty() ? "failed to open url" : text));
}

void onDirectoryResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Shared by both panels. Any response other than accept, including cancel and closing the
  // dialog, gives nullopt.
  std::unique_ptr<DirectoryCompletion> completion(static_cast<DirectoryCompletion*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = std::string(p);
      g_free(p);
    }
  }
  (*completion)(path);
  // Releases the reference from gtk_file_chooser_native_new, after the completion has run.
  g_object_unref(dialog);
}

// The desktop's content type for a file name's extension (lower-cased), as a MIME type
// and its description; nullopt when the name has no extension or the type is unknown.
std::optional<std::pair<std::string, std::string>> contentTypeOf(const std::string& name) {
  const auto dot = name.rfind('.');
  // "notes" and "notes." have no extension and give nullopt. "Clip.MP4" gives ".mp4" after
  // lower-casing, with the dot kept.
  if (dot == std::string::npos || dot + 1 >= name.size()) return std::nullopt;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  gboolean uncertain = FALSE;
  // The guess uses the name "file" plus the extension and no data, so only the extension decides.
  // An uncertain guess counts as unknown.
  gchar* type = g_content_type_guess(("file" + ext).c_str(), nullptr, 0, &uncertain);
  std::optional<std::pair<std::string, std::string>> out;
  if (type && !uncertain && !g_content_type_is_unknown(type)) {
    gchar* mime = g_content_type_get_mime_type(type);
    gchar* description = g_content_type_get_description(type);
    // The description falls back to the MIME type when the desktop has none.
    if (mime) out = std::make_pair(std::string(mime), std::string(description ? description : mime));
    g_free(mime);
    g_free(description);
  }
  g_free(type);
  return out;
}

// The folder of a file shown when no file manager answers ShowItems.
void openFolderOf(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFile* parent = g_file_get_parent(file);
  // A path with no parent, such as the root, opens nothing.
  if (parent) {
    gchar* uri = g_file_get_uri(parent);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
      KVNLog("[KVN] shareFile: cannot open the folder %s: %s", uri, error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
    g_free(uri);
    g_object_unref(parent);
  }
  g_object_unref(file);
}

void onShowItems(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> path(static_cast<std::string*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // Any reply means a file manager took the call. An error or the 5 s timeout falls back to
  // opening the folder.
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  KVNLog("[KVN] shareFile: no file manager answered (%s); opening the folder", error ? error->message : "");
  if (error) g_error_free(error);
  openFolderOf(*path);
}

void onSessionBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> path(static_cast<std::string*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    KVNLog("[KVN] shareFile: no session bus (%s); opening the folder", error ? error->message : "");
    if (error) g_error_free(error);
    openFolderOf(*path);
    return;
  }
  GFile* file = g_file_new_for_path(path->c_str());
  gchar* uri = g_file_get_uri(file);
  // ShowItems takes a list of file URIs and a startup id, which is left empty here.
  const gchar* uris[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onShowItems, path.release());
  g_free(uri);
  g_object_unref(file);
  g_object_unref(bus);
}

}  // namespace

GtkWindowCommands::GtkWindowCommands(std::function<GtkWindow*(const std::string&)> windowForHostId)
    : windowForHostId_(std::move(windowForHostId)) {}

bool GtkWindowCommands::toggleFullscreen(const std::optional<std::string>& hostId) {
  GtkWindow* window = nullptr;
  if (hostId) {
    window = windowForHostId_ ? windowForHostId_(*hostId) : nullptr;
    // An unknown host id returns false and changes nothing. Without an id, the key or main window
    // is toggled and the result is true.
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
  // A single folder, with no folder creation, and non-modal to match the FilePanels contract.
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
  auto* holder = new DirectoryCompletion(std::move(completion));
  g_signal_connect(dialog, "response", G_CALLBACK(onDirectoryResponse), holder);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkFilePanels::chooseSaveFile(const std::string& suggestedName,
                                   std::function<void(std::optional<std::string>)> completion) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save File", mainWindow(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // GTK asks before an existing file is replaced, so the completion only receives paths the user
  // confirmed.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
  // The type the name stands for first (selected), then any data.
  if (auto type = contentTypeOf(suggestedName)) {
    GtkFileFilter* typed = gtk_file_filter_new();
    gtk_file_filter_set_name(typed, type->second.c_str());
    gtk_file_filter_add_mime_type(typed, type->first.c_str());
    gtk_file_chooser_add_filter(chooser, typed);
  }
  GtkFileFilter* any = gtk_file_filter_new();
  gtk_file_filter_set_name(any, "All Files");
  gtk_file_filter_add_pattern(any, "*");
  gtk_file_chooser_add_filter(chooser, any);
  // Modal only when there is a main window to be modal to.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), mainWindow() != nullptr);
  auto* holder = new DirectoryCompletion(std::move(completion));
  g_signal_connect(dialog, "response", G_CALLBACK(onDirectoryResponse), holder);  // one path or none
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkWorkspace::showFile(const std::string& path) {
  // The path copy passes from onSessionBus to onShowItems and is freed by whichever callback runs
  // last.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, onSessionBus, new std::string(path));
}

void GtkWorkspace::openURL(const std::string& url, std::function<void(bool, const std::string&)> completion) {
  auto* holder = new OpenCompletion(std::move(completion));
  // Freed in onLaunched after the completion runs.
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, onLaunched, holder);
}

void GtkWebViews::evaluateInEveryWebView(const std::string& script) {
  forEachWebView([&](GtkWidget* view) {
    // No result or error is collected.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

kvn::platform::Services makePlatformServices() {
  kvn::platform::Services services;
  auto layerHost = std::make_shared<GtkLayerHost>();
  services.layerHost = layerHost;
  // The window commands hold only a weak reference, so they do not keep the layer host alive. Once
  // the host is gone, every lookup gives nullptr, and toggleFullscreen with a host id returns
  // false.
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
