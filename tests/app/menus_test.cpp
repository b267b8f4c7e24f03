/*
 * Tests the menu builder on the default main menu and on menus built by hand. Each build runs
 * KVNBuildMenus on a MenuItem tree, and the test then walks its submenus to compare titles,
 * actions, key equivalents and modifiers. Helpers in the anonymous namespace find a top menu by
 * title, list an item's titles without separators, and count items with the openMore action. Other
 * tests cover the title recognisers and the process-wide chosen menu language, which its test
 * resets before and after use. The rest check the About version and texts, and the script that
 * dispatches a page event from a JSON detail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/menus.h"
#include "base/settings.h"
#include "bridge/dispatcher.h"
#include "support/fake_platform.h"

namespace {

// Returns the first direct child whose title matches exactly. When none matches, it records a
// non-fatal failure and returns an empty static item, so the caller still gets a valid reference.
const MenuItem& topMenu(const MenuItem& main, const std::string& title) {
  for (const auto& m : main.submenu)
    if (m.title == title) return m;
  // Static so the reference outlives the call. It is never filled, so a missing menu looks like
  // one with no items.
  static MenuItem none;
  ADD_FAILURE() << "no menu " << title;
  return none;
}

// Keeps the order of the direct children and skips separators, so the expected lists name only
// real items.
std::vector<std::string> titles(const MenuItem& menu) {
  std::vector<std::string> out;
  for (const auto& i : menu.submenu)
    if (i.action != menu_action::separator) out.push_back(i.title);
  return out;
}

// Counts direct children with the openMore action, which the Compare item carries. Any result
// other than 1 means a rebuild added a second compare item or lost it.
int countCompare(const MenuItem& file) {
  int n = 0;
  for (const auto& i : file.submenu)
    if (i.action == menu_action::openMore) ++n;
  return n;
}

}  // namespace

// The application menu in each language; each row builds on the menu the previous
// row left, as the application does when the page changes its language.
TEST(Menus, LanguageSequenceRenamesTheApplicationMenu) {
  // One expected state per language: the application menu's titles without separators, and the
  // first two titles of the File menu.
  struct Row {
    std::string language;
    std::vector<std::string> app;
    std::string open;
    std::string compare;
  };
  // The German code carries a region and encoding, pt-BR expects the English titles, and English
  // appears twice. The last row checks that a rebuild from a non-English state returns to English.
  const std::vector<Row> rows = {
      {"de_DE.UTF-8", {"Über Korvane", "Korvane ausblenden", "Korvane beenden"}, "Telemetriedatei öffnen…", "Sitzung vergleichen…"},
      {"en", {"About Korvane", "Hide Korvane", "Quit Korvane"}, "Open Telemetry File…", "Compare Session…"},
      {"fr", {"À propos de Korvane", "Masquer Korvane", "Quitter Korvane"}, "Ouvrir un fichier télémétrique…", "Comparer session…"},
      {"es", {"Acerca de Korvane", "Ocultar Korvane", "Salir de Korvane"}, "Abrir archivo de telemetría…", "Comparar sesión…"},
      {"ja", {"Korvane について", "Korvane を非表示", "Korvane を終了"}, "テレメトリファイルを開く…", "セッションを比較…"},
      {"zh-Hant", {"关于 Korvane", "隐藏 Korvane", "退出 Korvane"}, "打开遥测文件…", "对比车次…"},
      {"pt-BR", {"About Korvane", "Hide Korvane", "Quit Korvane"}, "Open Telemetry File…", "Compare Session…"},
      {"en", {"About Korvane", "Hide Korvane", "Quit Korvane"}, "Open Telemetry File…", "Compare Session…"},
  };
  // Built once and then rebuilt in place for every row, so each check also sees what the earlier
  // builds left behind.
  MenuItem main = KVNDefaultMainMenu();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    KVNBuildMenus(main, row.language);
    // The top menu's own title is the same in every language; only its items change.
    EXPECT_EQ(main.submenu.front().title, "Korvane");
    EXPECT_EQ(titles(main.submenu.front()), row.app);
    const MenuItem& file = topMenu(main, "File");
    // Fatal here, so the indexing below never reads past the end of a short File menu.
    ASSERT_GE(file.submenu.size(), 2u);
    EXPECT_EQ(file.submenu[0].title, row.open);
    // The Open item keeps its action while its title changes.
    EXPECT_EQ(file.submenu[0].action, menu_action::open);
    EXPECT_EQ(file.submenu[1].title, row.compare);
    // After each rebuild there is still exactly one compare item, whatever language came before.
    EXPECT_EQ(countCompare(file), 1);
  }
}

// French, then Spanish, then English must leave one item with the English compare title and one
// openMore item. The French and Spanish versions must not remain beside it.
TEST(Menus, FrenchSpanishEnglishLeavesOneCompareItem) {
  MenuItem main = KVNDefaultMainMenu();
  for (const char* lang : {"fr", "es", "en"}) KVNBuildMenus(main, lang);
  const MenuItem& file = topMenu(main, "File");
  int compare = 0;
  for (const auto& i : file.submenu)
    if (i.title == "Compare Session…") ++compare;
  EXPECT_EQ(compare, 1);
  EXPECT_EQ(countCompare(file), 1);
}

// One English build must leave no item in any top menu whose title contains Print, Page Setup or
// Tab, and none with the mergeAllWindows or standardAbout action. The About item must then be
// wired to the delegate.
TEST(Menus, FirstBuildRemovesPrintAndTabItemsAndWiresAbout) {
  MenuItem main = KVNDefaultMainMenu();
  KVNBuildMenus(main, "en");
  for (const auto& menu : main.submenu) {
    for (const auto& item : menu.submenu) {
      EXPECT_EQ(item.title.find("Print"), std::string::npos) << item.title;
      EXPECT_EQ(item.title.find("Page Setup"), std::string::npos) << item.title;
      EXPECT_EQ(item.title.find("Tab"), std::string::npos) << item.title;
      EXPECT_NE(item.action, menu_action::mergeAllWindows);
      EXPECT_NE(item.action, menu_action::standardAbout);
    }
  }
  // The first item of the first top menu is the About item. With no standardAbout left above, this
  // shows it was rewired rather than kept.
  const MenuItem& about = main.submenu.front().submenu.front();
  EXPECT_EQ(about.action, menu_action::about);
  EXPECT_TRUE(about.targetsDelegate);
}

// The Compare item sits at index 1 of File, answers to capital O, and has its modifier mask
// compared as a raw number.
TEST(Menus, CompareItemAnswersShiftCommandO) {
  MenuItem main = KVNDefaultMainMenu();
  KVNBuildMenus(main, "en");
  const MenuItem& compare = topMenu(main, "File").submenu[1];
  EXPECT_EQ(compare.action, menu_action::openMore);
  EXPECT_EQ(compare.keyEquivalent, "O");
  EXPECT_EQ(compare.modifiers, 0x120000u);
}

TEST(Menus, FileMenuFoundByChineseTitleOrPosition) {
  // A menu whose File menu is titled in Chinese, with an existing "Open More…" item.
  MenuItem main;
  main.hasSubmenu = true;
  MenuItem app;
  app.title = "App";
  app.hasSubmenu = true;
  MenuItem other;
  other.title = "Edit";
  other.hasSubmenu = true;
  MenuItem file;
  file.title = "文件";
  file.hasSubmenu = true;
  auto item = [](const char* title, const char* action) {
    MenuItem i;
    i.title = title;
    i.action = action;
    return i;
  };
  // The print item must disappear and the Chinese Open title must become German. The existing
  // "Open More…" item, with action y, must become the German compare item, leaving exactly two
  // items.
  file.submenu = {item("打印…", "print"), item("打开遥测文件…", "x"), item("Open More…", "y")};
  main.submenu = {app, other, file};
  KVNBuildMenus(main, "de");
  // The Edit menu had no items and must still have none.
  EXPECT_TRUE(main.submenu[1].submenu.empty());  // Edit untouched
  ASSERT_EQ(main.submenu[2].submenu.size(), 2u);
  EXPECT_EQ(main.submenu[2].submenu[0].title, "Telemetriedatei öffnen…");
  EXPECT_EQ(main.submenu[2].submenu[1].title, "Sitzung vergleichen…");
  EXPECT_EQ(main.submenu[2].submenu[1].action, "y");  // renamed, not replaced

  // No "File" title: the second item is the File menu; an empty one gets only Compare.
  MenuItem bare;
  bare.hasSubmenu = true;
  MenuItem a, b;
  a.hasSubmenu = b.hasSubmenu = true;
  a.title = "A";
  b.title = "B";
  bare.submenu = {a, b};
  // Here the builder adds no Open item to the empty second menu; it adds only the openMore one.
  KVNBuildMenus(bare, "en");
  ASSERT_EQ(bare.submenu[1].submenu.size(), 1u);
  EXPECT_EQ(bare.submenu[1].submenu[0].action, menu_action::openMore);

  // No main menu at all: nothing happens.
  MenuItem none;
  KVNBuildMenus(none, "en");
  EXPECT_TRUE(none.submenu.empty());
}

// Each title goes through all three recognisers, so it must match at most one of them. The bare
// words Hide and Quit, without the application name, match none.
TEST(Menus, RecognitionTable) {
  struct Case {
    const char* title;
    bool about, hide, quit;
  };
  const Case cases[] = {
      {"About Korvane", true, false, false},   {"À propos de Korvane", true, false, false},
      {"Korvane について", true, false, false}, {"Hide Korvane", false, true, false},
      {"Korvane ausblenden", false, true, false}, {"Korvane を非表示", false, true, false},
      {"Quit Korvane", false, false, true},    {"Korvane beenden", false, false, true},
      {"Salir de Korvane", false, false, true}, {"Korvane を終了", false, false, true},
      {"Hide", false, false, false},           {"Quit", false, false, false},
      {"Services", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(KVNIsAboutTitle(c.title), c.about);
    EXPECT_EQ(KVNIsHideTitle(c.title), c.hide);
    EXPECT_EQ(KVNIsQuitTitle(c.title), c.quit);
  }
}

TEST(Menus, ChosenLanguageOutlivesEmptyRequests) {
  // Starts from a process that has not chosen a language, whatever ran before.
  KVNResetChosenMenuLanguageForTesting();
  // Only this first set call and the reset are needed to bring the process to the not-chosen state
  // checked below.
  KVNSetChosenMenuLanguage("");  // an empty language chooses nothing
  EXPECT_EQ(KVNChosenMenuLanguage(), "");
  // With nothing chosen, an empty request falls back to en, and a non-empty one is used unchanged,
  // encoding suffix included.
  EXPECT_EQ(KVNMenuBuildLanguage(""), "en");
  EXPECT_EQ(KVNMenuBuildLanguage("ja_JP.UTF-8"), "ja_JP.UTF-8");

  KVNSetChosenMenuLanguage("fr");
  KVNSetChosenMenuLanguage("");  // an empty language keeps the one chosen before
  EXPECT_EQ(KVNChosenMenuLanguage(), "fr");
  // Once a language is chosen, it wins over any requested language, de included.
  EXPECT_EQ(KVNMenuBuildLanguage("de"), "fr");
  EXPECT_EQ(KVNMenuBuildLanguage(""), "fr");
  // The texts lookup takes the resolved language, so a request for de yields the French About
  // title.
  EXPECT_STREQ(KVNMenuTextsForLanguage(KVNMenuBuildLanguage("de")).about, "À propos de Korvane");
  KVNResetChosenMenuLanguageForTesting();
}

TEST(Menus, AboutVersionRule) {
  // Version rule, case by case: with neither value the result is 1.0.0; the second value is used
  // only when the first is absent; the first wins when both are given.
  EXPECT_EQ(KVNAboutVersion(std::nullopt, std::nullopt), "1.0.0");
  EXPECT_EQ(KVNAboutVersion(std::nullopt, std::string("0.1.0")), "0.1.0");
  EXPECT_EQ(KVNAboutVersion(std::string("2.3.4"), std::string("0.1.0")), "2.3.4");

  // Clears any version the page reported and leaves the info plist empty, so the About texts fall
  // back to the default version with a v prefix.
  KVNResetPageAppVersionForTesting();
  kvn::InfoPlist::shared().reset(nlohmann::json::object());
  AboutTexts t = KVNAboutTexts();
  EXPECT_EQ(t.applicationName, "Korvane");
  EXPECT_EQ(t.applicationVersion, "v1.0.0");
  EXPECT_EQ(t.version, "v1.0.0 (Build 2026.08)");
  // rfind at position 0 checks that the credits begin with the application name followed by an em
  // dash.
  EXPECT_EQ(t.credits.rfind("Korvane \u2014 ", 0), 0u);
  // A short version string in the plist replaces the default in the version line; the v prefix and
  // the build suffix stay.
  kvn::InfoPlist::shared().reset({{"CFBundleShortVersionString", "0.4.2"}});
  EXPECT_EQ(KVNAboutTexts().version, "v0.4.2 (Build 2026.08)");
}

TEST(Menus, PageEventScript) {
  // The detail is serialised as compact JSON inside a CustomEvent dispatched on window; a null
  // detail becomes {}.
  EXPECT_EQ(KVNPageEventScript("nativeMenuAction", {{"action", "openSession"}}),
            "window.dispatchEvent(new CustomEvent('nativeMenuAction', { detail: {\"action\":\"openSession\"} }));");
  EXPECT_EQ(KVNPageEventScript("x", nullptr), "window.dispatchEvent(new CustomEvent('x', { detail: {} }));");
  // Text that is not UTF-8 cannot be serialised: the detail becomes {}.
  EXPECT_EQ(KVNPageEventScript("x", {{"a", std::string("\xff\xfe")}}),
            "window.dispatchEvent(new CustomEvent('x', { detail: {} }));");

  // Only the fake web views receive a script. The call with nullptr does nothing, so exactly one
  // script is recorded.
  kvn::test::FakeWebViews views;
  KVNDispatchPageEvent(&views, "nativeMenuAction", {{"action", "addSession"}});
  KVNDispatchPageEvent(nullptr, "nativeMenuAction", {{"action", "nobody"}});  // no web views: nothing happens
  ASSERT_EQ(views.scripts.size(), 1u);
  EXPECT_NE(views.scripts[0].find("{\"action\":\"addSession\"}"), std::string::npos);
}
