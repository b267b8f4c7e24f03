#pragma once
// The rule by which the page's window commands ("setAlwaysOnTop", "isAlwaysOnTop")
// find their window, without a toolkit: the GTK shell describes its windows and applies
// the answer. Any thread.

#include <string>
#include <string_view>
#include <vector>

struct KVNWindowCandidate {
  std::string identifier;  // the name pages use for the window ("main", a pop-out's frame name)
  std::string title;
  bool visible = false;
  bool active = false;  // the key (focused) window
  bool main = false;
};

// KVNFindTargetWindow's answer when there is no window to take.
inline constexpr int kNoTargetWindow = -1;

// "" or "main": the key window. Otherwise the first window (in `windows` order) whose
// identifier equals `target` or whose title contains it, ignoring case in every script
// ("über" finds "Über Korvane"). No match: the key window. A result that is missing or
// hidden falls back to the main window. Returns an index into `windows`, or kNoTargetWindow.
[[nodiscard]] int KVNFindTargetWindow(const std::vector<KVNWindowCandidate>& windows, const std::string& target);

// `text` normalised (NFKC) and case-folded, for case-insensitive containment tests;
// text that is not UTF-8 is returned as it is.
std::string KVNFoldForSearch(std::string_view text);
