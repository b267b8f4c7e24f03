#include "platform/window_lookup.h"

#include <glib.h>

namespace {

// g_utf8_* results are owned here.
std::string takeGString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

}  // namespace

std::string KVNFoldForSearch(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  // Compose first so that precomposed and decomposed letters compare equal, fold case,
  // then compose again: folding may decompose (U+0130 becomes "i" and a combining dot).
  const std::string composed =
      takeGString(g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_ALL_COMPOSE));
  const std::string folded = takeGString(g_utf8_casefold(composed.data(), static_cast<gssize>(composed.size())));
  return takeGString(g_utf8_normalize(folded.data(), static_cast<gssize>(folded.size()), G_NORMALIZE_ALL_COMPOSE));
}

int KVNFindTargetWindow(const std::vector<KVNWindowCandidate>& windows, const std::string& target) {
  const int count = static_cast<int>(windows.size());
  int found = kNoTargetWindow;
  if (!target.empty() && target != "main") {
    const std::string needle = KVNFoldForSearch(target);
    for (int i = 0; i < count && found == kNoTargetWindow; ++i) {
      if (windows[i].identifier == target || KVNFoldForSearch(windows[i].title).find(needle) != std::string::npos)
        found = i;
    }
  }
  for (int i = 0; i < count && found == kNoTargetWindow; ++i)
    if (windows[i].active) found = i;
  if (found == kNoTargetWindow || !windows[found].visible) {
    found = kNoTargetWindow;
    for (int i = 0; i < count && found == kNoTargetWindow; ++i)
      if (windows[i].main) found = i;
  }
  return found;
}
