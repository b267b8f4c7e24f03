// The window lookup of the page's window commands: identifiers, titles in any script
// and case, the key-window and main-window fallbacks.

#include <gtest/gtest.h>

#include "platform/window_lookup.h"

namespace {

// main (visible, not key), a German pop-out (key), a hidden pop-out, a Turkish one.
const std::vector<KVNWindowCandidate> kWindows = {
    {"main", "Korvane", true, false, true},
    {"kvnpopout", "\u00dcber Korvane \u2014 Rundenzeiten", true, true, false},  // "Über" precomposed
    {"hidden", "Stra\u00dfe Telemetrie", false, false, false},                 // "Straße"
    {"tr", "\u0130STANBUL PARK", true, false, false},                           // "İ" with dot above
    {"nfd", "Cafe\u0301 Lap Chart", true, false, false},                        // "é" as e + combining acute
};

}  // namespace

TEST(WindowLookup, TargetsByIdentifierOrUnicodeCaseInsensitiveTitle) {
  struct Case {
    const char* target;
    int index;
  } cases[] = {
      {"", 1},                        // the key window
      {"main", 1},                    // "main" means the key window, not the identifier
      {"kvnpopout", 1},               // identifier
      {"korvane", 0},                 // the first window whose title contains it
      {"\u00fcber", 1},               // "über" finds "Über …"
      {"\u00dcBER KORVANE", 1},
      {"u\u0308ber", 1},              // decomposed "ü" finds the precomposed title
      {"RUNDENZEITEN", 1},
      {"istanbul", 1},                // "İ" folds to "i" + combining dot: no match, the key window
      {"i\u0307stanbul", 3},          // what "İ" folds to
      {"caf\u00e9", 4},               // precomposed target, decomposed title
      {"CAF\u00c9 LAP", 4},
      {"strasse", 0},                 // matches the hidden window, which falls back to main
      {"nothing like it", 1},         // no match: the key window
      {"\xff\xfe", 1},                // not UTF-8: compared as bytes, no match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(KVNFindTargetWindow(kWindows, c.target), c.index);
  }
}

TEST(WindowLookup, FallsBackToTheMainWindowWithoutAKeyWindow) {
  std::vector<KVNWindowCandidate> windows = kWindows;
  for (auto& w : windows) w.active = false;
  EXPECT_EQ(KVNFindTargetWindow(windows, ""), 0);
  EXPECT_EQ(KVNFindTargetWindow(windows, "no such window"), 0);
  EXPECT_EQ(KVNFindTargetWindow(windows, "\u00fcber"), 1);
  windows.erase(windows.begin());  // the main window has closed
  EXPECT_EQ(KVNFindTargetWindow(windows, "no such window"), -1);
  EXPECT_EQ(KVNFindTargetWindow({}, "main"), -1);
}

TEST(WindowLookup, FoldForSearch) {
  EXPECT_EQ(KVNFoldForSearch("\u00dcber"), KVNFoldForSearch("\u00fcber"));
  EXPECT_EQ(KVNFoldForSearch("U\u0308BER"), KVNFoldForSearch("\u00fcber"));
  EXPECT_EQ(KVNFoldForSearch("Stra\u00dfe"), "strasse");
  EXPECT_EQ(KVNFoldForSearch("\uff2b\uff36\uff2e"), "kvn");  // full-width letters
  EXPECT_EQ(KVNFoldForSearch(std::string("\xc3", 1)), std::string("\xc3", 1));
}
