#pragma once
// The application's menus without a toolkit: the texts of the six menu languages, the
// recognition of already-localized items, and the rebuild that renames and trims the
// main menu. The GTK shell keeps a MenuItem tree (made by KVNDefaultMainMenu), runs
// KVNBuildMenus over it and renders the result; tests run the same build on the tree.
//
// Also here: the About panel's version rule, the page-event script and the chosen menu
// language. Main thread unless a comment says otherwise.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/web_views.h"

// The texts of one menu language.
struct MenuTexts {
  const char* language;  // "en", "zh", "fr", "de", "es", "ja"
  const char* about;
  const char* hide;
  const char* quit;
  const char* open;
  const char* compare;
};

// Picks the texts by prefix ("zh", "fr", "de", "es", "ja", in this order); English otherwise.
const MenuTexts& KVNMenuTextsForLanguage(const std::string& language);
// All six, English first.
const std::vector<MenuTexts>& KVNAllMenuTexts();

// Modifier mask of the Compare item's key equivalent: Command (0x100000) + Shift (0x20000).
// The GTK shell maps Command to Control, so the item answers Shift-Ctrl-O.
constexpr unsigned kMenuModifierShift = 0x20000;
constexpr unsigned kMenuModifierCommand = 0x100000;

// One menu item. `action` names what the item does ("" = nothing, "separator" = a
// separator); the shell maps it to a toolkit action.
struct MenuItem {
  std::string title;
  std::string action;
  std::string keyEquivalent;  // "" or one character, e.g. "O"
  unsigned modifiers = 0;
  bool hasSubmenu = false;
  std::vector<MenuItem> submenu;
  // The item's target is the application delegate (set by the build for About, Open, Compare).
  bool targetsDelegate = false;
};

// Action names used by the build and the shell.
namespace menu_action {
inline constexpr const char* about = "handleMenuAbout";
inline constexpr const char* open = "handleMenuOpen";
inline constexpr const char* openMore = "handleMenuOpenMore";
inline constexpr const char* print = "handleMenuPrint";
inline constexpr const char* standardAbout = "orderFrontStandardAboutPanel";
inline constexpr const char* hide = "hide";
inline constexpr const char* quit = "terminate";
inline constexpr const char* toggleTabBar = "toggleTabBar";
inline constexpr const char* toggleTabOverview = "toggleTabOverview";
inline constexpr const char* mergeAllWindows = "mergeAllWindows";
inline constexpr const char* separator = "separator";
}  // namespace menu_action

// The main menu as the application starts with it: the standard items of a desktop
// application (application menu, File, Edit, View, Window), before any build.
MenuItem KVNDefaultMainMenu();

// One menu build over `mainMenu` (its submenu holds the top-level items) in `language`
// (already resolved: chosen language, else preferred, else "en").
void KVNBuildMenus(MenuItem& mainMenu, const std::string& language);

// Recognition of application-menu items, also when already localized.
bool KVNIsAboutTitle(const std::string& title);
bool KVNIsHideTitle(const std::string& title);
bool KVNIsQuitTitle(const std::string& title);

// The chosen menu language (empty until a non-empty language is applied). Any thread.
std::string KVNChosenMenuLanguage();
void KVNSetChosenMenuLanguage(const std::string& language);
// Back to no chosen language, as at process start (tests).
void KVNResetChosenMenuLanguageForTesting();
// The language of a build: the chosen one, else `preferred` when non-empty, else "en".
std::string KVNMenuBuildLanguage(const std::string& preferred);

// The About panel's version: the page-set version, else the bundle's short version, else "1.0.0".
std::string KVNAboutVersion(const std::optional<std::string>& pageVersion, const std::optional<std::string>& bundleVersion);
struct AboutTexts {
  std::string applicationName;     // "Korvane"
  std::string applicationVersion;  // "v1.0.0"
  std::string version;             // "v1.0.0 (Build 2026.08)"
  std::string credits;             // "Korvane — ..."
};
// The four texts of the About panel from the current page version and Info.json.
AboutTexts KVNAboutTexts();

// The script that raises a DOM CustomEvent named `name` with `detail` ({} when null or
// not serialisable) in a page.
std::string KVNPageEventScript(const std::string& name, const nlohmann::json& detail);

// Raises the event in every web view of every window (main thread); without web views
// (nullptr) nothing happens.
void KVNDispatchPageEvent(kvn::platform::WebViews* webViews, const std::string& name, const nlohmann::json& detail);
// Queues KVNDispatchPageEvent("nativeMenuAction", detail) on the main queue. Any thread.
void KVNPostMenuAction(std::shared_ptr<kvn::platform::WebViews> webViews, const nlohmann::json& detail);

// A compact description of a menu tree for logs and tests: [{"title","items":[...]}].
nlohmann::json KVNDescribeMenu(const MenuItem& mainMenu);
