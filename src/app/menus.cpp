/*
 * Localizes and reshapes a main menu tree, and carries menu actions to the page. KVNBuildMenus
 * takes a tree such as KVNDefaultMainMenu's and spots About, Hide and Quit by their title in any
 * of the table's languages, then retitles them in the build language. It also drops tab and print
 * items, points Open at the delegate and retitles an existing Compare entry, or inserts one after
 * Open. KVNMenuBuildLanguage prefers a language set through KVNSetChosenMenuLanguage, kept under
 * its own mutex. Actions reach every web view as a CustomEvent script posted to the main queue.
 */
#include "app/menus.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/json_util.h"
#include "base/queue.h"
#include "base/settings.h"
#include "bridge/dispatcher.h"

namespace {

// Built once on first use. English must stay first, because KVNMenuTextsForLanguage falls back to
// front().
const std::vector<MenuTexts>& table() {
  static const std::vector<MenuTexts> t = {
      {"en", "About Korvane", "Hide Korvane", "Quit Korvane", "Open Telemetry File\u2026", "Compare Session\u2026"},
      {"zh", "关于 Korvane", "隐藏 Korvane", "退出 Korvane", "打开遥测文件\u2026", "对比车次\u2026"},
      {"fr", "À propos de Korvane", "Masquer Korvane", "Quitter Korvane", "Ouvrir un fichier télémétrique\u2026",
       "Comparer session\u2026"},
      {"de", "Über Korvane", "Korvane ausblenden", "Korvane beenden", "Telemetriedatei öffnen\u2026",
       "Sitzung vergleichen\u2026"},
      {"es", "Acerca de Korvane", "Ocultar Korvane", "Salir de Korvane", "Abrir archivo de telemetría\u2026",
       "Comparar sesión\u2026"},
      {"ja", "Korvane について", "Korvane を非表示", "Korvane を終了", "テレメトリファイルを開く\u2026",
       "セッションを比較\u2026"},
  };
  return t;
}

// rfind from position 0 can only match at the start, so this is a prefix test; an empty prefix
// always matches.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
// The cast through unsigned char keeps the bytes of UTF-8 titles valid input for tolower.
std::string asciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool anyPrefix(const std::string& s, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (startsWith(s, p)) return true;
  return false;
}
bool anySuffix(const std::string& s, std::initializer_list<const char*> suffixes) {
  for (const char* p : suffixes)
    if (endsWith(s, p)) return true;
  return false;
}

// English phrases match anywhere and ignore case ("Show Tab Bar" lowers to contain "tab bar").
// Chinese phrases match byte for byte. The action ids catch items whose titles match neither.
bool isTabItem(const MenuItem& item) {
  const std::string lower = asciiLower(item.title);
  for (const char* t : {"tab bar", "show all tabs", "merge all windows"})
    if (lower.find(t) != std::string::npos) return true;
  for (const char* t : {"标签栏", "所有标签"})
    if (item.title.find(t) != std::string::npos) return true;
  return item.action == menu_action::toggleTabBar || item.action == menu_action::toggleTabOverview ||
         item.action == menu_action::mergeAllWindows;
}

// A prefix match, so any title starting with "Print" or "Page Setup" is removed, not only the
// default entries.
bool isPrintItem(const std::string& title) {
  return anyPrefix(title, {"Print", "Page Setup", "打印", "页面设置", "Imprimer", "Drucken", "Imprimir", "印刷"});
}

// Sends the item to the application's own About action through the delegate, in place of the
// standard panel.
void pointToAbout(MenuItem& item) {
  item.action = menu_action::about;
  item.targetsDelegate = true;
}

// An empty key with modifiers 0 means no shortcut; KVNDescribeMenu then leaves out key and
// modifiers.
MenuItem entry(const char* title, const char* action, const char* key = "", unsigned modifiers = 0) {
  MenuItem m;
  m.title = title;
  m.action = action;
  m.keyEquivalent = key;
  m.modifiers = modifiers;
  return m;
}
// Separators are recognized by their action alone; the title stays empty.
MenuItem separator() { return entry("", menu_action::separator); }
MenuItem submenu(const char* title, std::vector<MenuItem> items) {
  MenuItem m;
  m.title = title;
  m.hasSubmenu = true;
  m.submenu = std::move(items);
  return m;
}

std::mutex gLanguageLock;
std::string gChosenLanguage;

}  // namespace

// A prefix match, so "de-AT" or "zh-Hans" select their row. Any other code, including an empty
// one, gets English.
const MenuTexts& KVNMenuTextsForLanguage(const std::string& language) {
  for (const char* prefix : {"zh", "fr", "de", "es", "ja"}) {
    if (!startsWith(language, prefix)) continue;
    for (const auto& t : table())
      if (std::string(t.language) == prefix) return t;
  }
  return table().front();
}

const std::vector<MenuTexts>& KVNAllMenuTexts() { return table(); }

// The Japanese title puts the name first, so it is matched on its whole leading phrase.
bool KVNIsAboutTitle(const std::string& title) {
  return anyPrefix(title, {"About", "关于", "À propos", "Über", "Acerca", "Korvane について"});
}
// "Hide " keeps its space. The German and Japanese verbs come last, so they are matched as
// suffixes.
bool KVNIsHideTitle(const std::string& title) {
  return anyPrefix(title, {"Hide ", "隐藏", "Masquer", "Ocultar"}) || anySuffix(title, {"ausblenden", "非表示"});
}
bool KVNIsQuitTitle(const std::string& title) {
  return anyPrefix(title, {"Quit ", "退出", "Quitter", "Salir"}) || anySuffix(title, {"beenden", "終了"});
}

// KVNBuildMenus treats the first submenu as the application menu and falls back to the second as
// File, so this order matters.
MenuItem KVNDefaultMainMenu() {
  constexpr unsigned cmd = kMenuModifierCommand;
  constexpr unsigned shiftCmd = kMenuModifierCommand | kMenuModifierShift;
  MenuItem main;
  main.hasSubmenu = true;
  main.submenu = {
      submenu("Korvane", {entry("About Korvane", menu_action::standardAbout), separator(),
                          entry("Hide Korvane", menu_action::hide, "h", cmd), separator(),
                          entry("Quit Korvane", menu_action::quit, "q", cmd)}),
      submenu("File", {entry("Open\u2026", "openDocument", "o", cmd), entry("Close Window", "performClose", "w", cmd),
                       separator(), entry("Page Setup\u2026", "runPageLayout", "p", shiftCmd),
                       entry("Print\u2026", "print", "p", cmd)}),
      submenu("Edit", {entry("Undo", "undo", "z", cmd), entry("Redo", "redo", "z", shiftCmd), separator(),
                       entry("Cut", "cut", "x", cmd), entry("Copy", "copy", "c", cmd), entry("Paste", "paste", "v", cmd),
                       entry("Select All", "selectAll", "a", cmd)}),
      submenu("View", {entry("Show Tab Bar", menu_action::toggleTabBar), entry("Show All Tabs", menu_action::toggleTabOverview),
                       separator(), entry("Enter Full Screen", "toggleFullScreen")}),
      submenu("Window", {entry("Minimize", "performMiniaturize", "m", cmd), entry("Zoom", "performZoom"),
                         entry("Merge All Windows", menu_action::mergeAllWindows), separator(),
                         entry("Bring All to Front", "arrangeInFront")}),
  };
  return main;
}

void KVNBuildMenus(MenuItem& mainMenu, const std::string& language) {
  // A leaf item has no menus to rebuild.
  if (!mainMenu.hasSubmenu) return;  // no main menu
  const MenuTexts& texts = KVNMenuTextsForLanguage(language);
  auto& top = mainMenu.submenu;

  // Application menu.
  if (!top.empty()) {
    // Taken as the application menu whatever its title. Checks run About, then Hide, then Quit;
    // other items keep their titles.
    MenuItem& app = top.front();
    app.title = "Korvane";
    for (auto& item : app.submenu) {
      if (KVNIsAboutTitle(item.title)) {
        item.title = texts.about;
        pointToAbout(item);
      } else if (KVNIsHideTitle(item.title)) {
        item.title = texts.hide;
      } else if (KVNIsQuitTitle(item.title)) {
        item.title = texts.quit;
      }
    }
  }

  // Every submenu: the standard About action goes to our panel; window-tab items go.
  for (auto& menu : top) {
    if (!menu.hasSubmenu) continue;
    std::vector<MenuItem> kept;
    for (auto& item : menu.submenu) {
      // Redirected before filtering, in every menu, not only the application menu.
      if (item.action == menu_action::standardAbout) pointToAbout(item);
      // Filtering builds a new vector of copies rather than erasing in place.
      if (!isTabItem(item)) kept.push_back(item);
    }
    menu.submenu = std::move(kept);
  }

  // File menu.
  MenuItem* file = nullptr;
  // File is found by its English title, then its Chinese title, then by being second; File titles
  // themselves are never localized here.
  for (auto& m : top)
    if (m.title == "File") { file = &m; break; }
  if (!file)
    for (auto& m : top)
      if (m.title == "文件") { file = &m; break; }
  if (!file && top.size() >= 2) file = &top[1];
  // Without a File submenu, neither Open nor Compare is touched.
  if (!file || !file->hasSubmenu) return;
  auto& items = file->submenu;
  // Runs before Open is looked up, so the indices below refer to the filtered list. The default
  // File menu becomes Open, Close Window, separator.
  items.erase(std::remove_if(items.begin(), items.end(), [](const MenuItem& i) { return isPrintItem(i.title); }),
              items.end());

  // The English default title is tried first, then the localized Chinese one, so a menu already
  // built in Chinese still finds Open.
  int openIndex = -1;
  for (size_t i = 0; i < items.size() && openIndex < 0; ++i)
    if (items[i].title == "Open\u2026") openIndex = static_cast<int>(i);
  for (size_t i = 0; i < items.size() && openIndex < 0; ++i)
    if (items[i].title == "打开遥测文件\u2026") openIndex = static_cast<int>(i);
  // Falls back to the first item; only an empty list leaves -1.
  if (openIndex < 0 && !items.empty()) openIndex = 0;
  if (openIndex >= 0) {
    MenuItem& open = items[static_cast<size_t>(openIndex)];
    open.title = texts.open;
    open.action = menu_action::open;
    open.targetsDelegate = true;
  }

  // Matches the legacy title or any language's compare text, so rebuilding retitles the existing
  // entry instead of adding a second one.
  auto isCompare = [](const std::string& title) {
    if (title == "Open More\u2026") return true;
    for (const auto& t : table())
      if (title == t.compare) return true;
    return false;
  };
  for (auto& item : items) {
    if (isCompare(item.title)) {
      item.title = texts.compare;
      // Returns from the whole function, so nothing is inserted.
      return;
    }
  }
  MenuItem compare = entry(texts.compare, menu_action::openMore, "O", kMenuModifierCommand | kMenuModifierShift);
  compare.targetsDelegate = true;
  // openIndex is negative only when items is empty, and then min(1, 0) gives 0. In the default
  // menu Open is at 0, so Compare goes to 1, ahead of Close Window.
  const size_t at = openIndex >= 0 ? static_cast<size_t>(openIndex) + 1 : std::min<size_t>(1, items.size());
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), compare);
}

std::string KVNChosenMenuLanguage() {
  std::lock_guard<std::mutex> lk(gLanguageLock);
  return gChosenLanguage;
}

void KVNSetChosenMenuLanguage(const std::string& language) {
  // An empty language is ignored; only the testing reset clears the choice.
  if (language.empty()) return;
  std::lock_guard<std::mutex> lk(gLanguageLock);
  gChosenLanguage = language;
}

void KVNResetChosenMenuLanguageForTesting() {
  std::lock_guard<std::mutex> lk(gLanguageLock);
  gChosenLanguage.clear();
}

// Precedence: the chosen language, then the caller's preferred one, then "en".
std::string KVNMenuBuildLanguage(const std::string& preferred) {
  std::string chosen = KVNChosenMenuLanguage();
  if (!chosen.empty()) return chosen;
  if (!preferred.empty()) return preferred;
  return "en";
}

// The page's version wins over the bundle's; "1.0.0" applies only when both are absent.
std::string KVNAboutVersion(const std::optional<std::string>& pageVersion, const std::optional<std::string>& bundleVersion) {
  if (pageVersion) return *pageVersion;
  if (bundleVersion) return *bundleVersion;
  return "1.0.0";
}

// Credits fall back to the built-in phrase when the key is missing or holds an empty string.
AboutTexts KVNAboutTexts() {
  auto& info = kvn::InfoPlist::shared();
  const std::string v = KVNAboutVersion(KVNPageAppVersion(), info.string("CFBundleShortVersionString"));
  AboutTexts t;
  t.applicationName = "Korvane";
  t.applicationVersion = "v" + v;
  t.version = "v" + v + " (Build 2026.08)";
  auto credits = info.string("KVNAboutCredits");
  t.credits = std::string("Korvane \u2014 ") +
              (credits && !credits->empty() ? *credits : std::string("motorsport telemetry analysis"));
  return t;
}

// A null detail gives "{}", and so does a dump that throws (for example on invalid UTF-8). With
// name "nativeMenuAction" and detail {"a":1}, this yields window.dispatchEvent(new
// CustomEvent('nativeMenuAction', { detail: {"a":1} }));.
std::string KVNPageEventScript(const std::string& name, const nlohmann::json& detail) {
  std::string json = "{}";
  if (!detail.is_null()) {
    try {
      json = detail.dump();
    } catch (const std::exception&) {
      json = "{}";
    }
  }
  return "window.dispatchEvent(new CustomEvent('" + name + "', { detail: " + json + " }));";
}

// A null webViews does nothing.
void KVNDispatchPageEvent(kvn::platform::WebViews* webViews, const std::string& name, const nlohmann::json& detail) {
  if (webViews) webViews->evaluateInEveryWebView(KVNPageEventScript(name, detail));
}

// The shared_ptr moves into the block and keeps the web views alive until it runs on the main
// queue.
void KVNPostMenuAction(std::shared_ptr<kvn::platform::WebViews> webViews, const nlohmann::json& detail) {
  kvn::mainQueue.async(
      [webViews = std::move(webViews), detail] { KVNDispatchPageEvent(webViews.get(), "nativeMenuAction", detail); });
}

// Describes only two levels, each menu and its direct items, and skips separators. A shortcut item
// adds "key" and "modifiers", as "q" with the command bit for Quit.
nlohmann::json KVNDescribeMenu(const MenuItem& mainMenu) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& menu : mainMenu.submenu) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : menu.submenu) {
      if (item.action == menu_action::separator) continue;
      nlohmann::json d = {{"title", item.title}, {"action", item.action}};
      if (!item.keyEquivalent.empty()) {
        d["key"] = item.keyEquivalent;
        d["modifiers"] = item.modifiers;
      }
      items.push_back(d);
    }
    out.push_back({{"title", menu.title}, {"items", items}});
  }
  return out;
}
