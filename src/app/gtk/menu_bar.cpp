/*
 * Turns the toolkit-free menu tree into a GMenu menubar backed by GTK application actions. install
 * creates the menubar once and renders the default tree. setupCustomMenus queues build on the main
 * queue, and build rebuilds model_ for the language and renders again. render empties and refills
 * the same GMenu, one section per run of items between separators, registering an app action per
 * item name and setting its accelerator. Activating an action calls perform with its name, which
 * acts on windows, posts page events through webViews_, or sends editing commands to the focused
 * web view.
 */
#include "app/gtk/menu_bar.h"

#include <webkit2/webkit2.h>

#include <cctype>
#include <set>
#include <string>

#include "base/log.h"
#include "base/queue.h"
#include "platform/gtk/windows.h"

namespace {

// Names of every action added to the application so far, shared by all MenuBar objects;
// ensureAction adds each name once and render clears the accelerators of all of them.
std::set<std::string> gActions;

// Only the first character of keyEquivalent counts; an uppercase letter implies Shift and is
// lowercased, and Command becomes Control. Example: "Z" with Command gives "<Shift><Control>z",
// "q" with Command gives "<Control>q"; an empty key gives no accelerator.
std::string accelFor(const MenuItem& item) {
  if (item.keyEquivalent.empty()) return {};
  std::string accel;
  const bool upper = std::isupper(static_cast<unsigned char>(item.keyEquivalent[0]));
  if ((item.modifiers & kMenuModifierShift) || upper) accel += "<Shift>";
  if (item.modifiers & kMenuModifierCommand) accel += "<Control>";
  accel += static_cast<char>(std::tolower(static_cast<unsigned char>(item.keyEquivalent[0])));
  return accel;
}

// The Edit menu's items and the editing commands they send to the focused web view.
// Their keys (Ctrl-Z, Shift-Ctrl-Z, Ctrl-X/C/V/A) reach the page first (the windows
// give a focused web view every key before the accelerators, see newAppWindow); the
// accelerators act only on keys that the page and WebKit left alone, such as Ctrl-Z,
// which WebKitGTK does not bind itself.
struct EditingItem {
  const char* action;
  const char* command;
};
constexpr EditingItem kEditingItems[] = {
    {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
    {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
    {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"selectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL}};

// Linear search; nullptr for any name that is not an editing item, so perform then does nothing.
const EditingItem* editingItem(const std::string& action) {
  for (const auto& item : kEditingItems)
    if (action == item.action) return &item;
  return nullptr;
}

// Falls back to the main window when GTK reports no active window; the result can still be null.
GtkWindow* activeWindow(GtkApplication* app) {
  GtkWindow* w = gtk_application_get_active_window(app);
  return w ? w : kvn::gtkshell::mainWindow();
}

}  // namespace

// The first name is the most preferred; "C", "POSIX" and any "C." locale such as "C.UTF-8" mean no
// preference.
std::string KVNPreferredLanguage() {
  const gchar* const* names = g_get_language_names();
  if (!names || !names[0]) return {};
  std::string first = names[0];
  if (first == "C" || first == "POSIX" || first.rfind("C.", 0) == 0) return {};
  return first;
}

MenuBar::MenuBar(GtkApplication* app, std::shared_ptr<kvn::platform::WebViews> webViews)
    : app_(app), webViews_(std::move(webViews)), model_(KVNDefaultMainMenu()) {}

void MenuBar::install() {
  // A second call does nothing, so bar_ stays the one object the application displays.
  if (bar_) return;
  bar_ = g_menu_new();
  render();
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar_));
}

void MenuBar::setupCustomMenus() {
  // The build runs later on the main queue, so this MenuBar must outlive the queued task.
  kvn::mainQueue.async([this] { build(); });
}

void MenuBar::applyMenuLanguage(const std::string& language) {
  KVNSetChosenMenuLanguage(language);
  setupCustomMenus();
}

void MenuBar::build() {
  const std::string language = KVNMenuBuildLanguage(KVNPreferredLanguage());
  KVNBuildMenus(model_, language);
  render();
  KVNLog("[KVN] menus built language=%s", language.c_str());
  if (g_getenv("KVN_DEBUG_MENUS")) KVNLog("[KVN] menus %s", KVNDescribeMenu(model_).dump().c_str());
}

void MenuBar::ensureAction(const std::string& name) {
  // Duplicates are skipped; an action stays in the application's action map even after a later
  // build drops its item.
  if (gActions.count(name)) return;
  gActions.insert(name);
  GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
  struct Ctx {
    MenuBar* bar;
    std::string name;
  };
  // Ctx carries the bar and a copy of the name; the destroy notify deletes it when the handler
  // goes with the action, so the bar must outlive the action.
  g_signal_connect_data(action, "activate",
                        G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                          auto* ctx = static_cast<Ctx*>(data);
                          ctx->bar->perform(ctx->name);
                        }),
                        new Ctx{this, name}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
                        static_cast<GConnectFlags>(0));
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
  // The action map now holds its own reference.
  g_object_unref(action);
}

void MenuBar::render() {
  // Accelerators are set afresh: items removed by the build lose theirs.
  for (const auto& name : gActions) {
    const std::string detailed = "app." + name;
    const char* none[] = {nullptr};
    gtk_application_set_accels_for_action(app_, detailed.c_str(), none);
  }
  // The menubar object stays the same: windows follow changes of its contents, not a
  // replaced model.
  GMenu* bar = bar_;
  // bar_ is created by install, which must run before any render.
  g_menu_remove_all(bar);
  for (const auto& top : model_.submenu) {
    // Top-level items without a submenu are not shown.
    if (!top.hasSubmenu) continue;
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    for (const auto& item : top.submenu) {
      if (item.action == menu_action::separator) {
        // A separator closes only a non-empty section, so leading or repeated separators make no
        // empty sections: [A, sep, sep, B] gives the sections {A} and {B}.
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
          g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
          g_object_unref(section);
          section = g_menu_new();
        }
        continue;
      }
      std::string detailed;
      if (!item.action.empty()) {
        ensureAction(item.action);
        detailed = "app." + item.action;
        const std::string accel = accelFor(item);
        if (!accel.empty()) {
          const char* accels[] = {accel.c_str(), nullptr};
          gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
        }
      }
      g_menu_append(section, item.title.c_str(), detailed.empty() ? nullptr : detailed.c_str());
    }
    // The last run is added only if non-empty; a menu with only separators is appended as an empty
    // submenu.
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    g_menu_append_submenu(bar, top.title.c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  // Full screen keeps the desktop's usual key.
  ensureAction("toggleFullScreen");
  const char* fullscreen[] = {"F11", nullptr};
  gtk_application_set_accels_for_action(app_, "app.toggleFullScreen", fullscreen);
}

void MenuBar::showAbout() {
  const AboutTexts t = KVNAboutTexts();
  // Each call makes a fresh dialog; destroying the old one first runs its destroy handler, which
  // clears about_ before it is reassigned.
  if (about_) gtk_widget_destroy(about_);
  about_ = gtk_about_dialog_new();
  GtkAboutDialog* d = GTK_ABOUT_DIALOG(about_);
  gtk_about_dialog_set_program_name(d, t.applicationName.c_str());
  gtk_about_dialog_set_version(d, t.applicationVersion.c_str());
  // The second version line (with the build label) and the credits line.
  const std::string comments = t.version + "\n" + t.credits;
  gtk_about_dialog_set_comments(d, comments.c_str());
  gtk_about_dialog_set_logo_icon_name(d, nullptr);
  if (GtkWindow* main = kvn::gtkshell::mainWindow()) gtk_window_set_transient_for(GTK_WINDOW(about_), main);
  // Responses hide the dialog rather than destroy it, so about_ stays valid until the next
  // showAbout.
  g_signal_connect(about_, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer) { gtk_widget_hide(GTK_WIDGET(dialog)); }),
                   nullptr);
  g_signal_connect(about_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<MenuBar*>(data)->about_ = nullptr;
                   }),
                   this);
  gtk_window_present(GTK_WINDOW(about_));
}

void MenuBar::perform(const std::string& action) {
  namespace ma = menu_action;
  // May be null; the window actions below check it before use.
  GtkWindow* window = activeWindow(app_);
  // Names that match no branch are ignored.
  if (action == ma::about || action == ma::standardAbout) {
    showAbout();
  } else if (action == ma::open || action == "openDocument") {
    KVNPostMenuAction(webViews_, {{"action", "openSession"}});
  } else if (action == ma::openMore) {
    KVNPostMenuAction(webViews_, {{"action", "addSession"}});
  } else if (action == ma::print) {
    KVNPostMenuAction(webViews_, {{"action", "printChart"}});
  } else if (action == ma::quit) {
    g_application_quit(G_APPLICATION(app_));
  } else if (action == ma::hide) {
    // GTK has no application-wide hide: every window is minimised.
    for (GList* l = gtk_application_get_windows(app_); l; l = l->next) gtk_window_iconify(GTK_WINDOW(l->data));
  } else if (action == "performClose") {
    if (window) gtk_window_close(window);
  } else if (action == "performMiniaturize") {
    if (window) gtk_window_iconify(window);
  } else if (action == "performZoom") {
    if (window) {
      if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
      else gtk_window_maximize(window);
    }
  } else if (action == "arrangeInFront") {
    for (GList* l = gtk_application_get_windows(app_); l; l = l->next) gtk_window_present(GTK_WINDOW(l->data));
  } else if (action == "toggleFullScreen") {
    kvn::gtkshell::toggleFullscreen(window);
  } else if (const EditingItem* editing = editingItem(action)) {
    // The web view the user is typing in, not the first one of the window.
    if (GtkWidget* view = kvn::gtkshell::focusedWebView(window))
      webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), editing->command);
  }
}
