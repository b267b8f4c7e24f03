// Shares (which sources the viewers of one share see), revocation and kick.

#include <algorithm>
#include <set>

#include "base/json_util.h"
#include "realtime/authority.h"
#include "remote/remote.h"

namespace remote {

namespace {

// Binds each share to a fixed set of source names, records revocations and closes the viewers they
// hit. shareSources stores a share's bindings the first time it is called; later calls succeed
// only with the same set of names. revoke records jtis, share ids and, with "all", a time
// watermark under the state mutex, and picks the viewers to close. It closes them after that lock
// is released, then drops bindings under the relay mutex. kick closes one viewer found by id.
constexpr size_t kMaxShareIdLength = 64;
constexpr size_t kMaxShareSources = 32;
constexpr size_t kMaxSourceNameLength = 256;

// True only for non-empty text of at most maxLength characters, each an ASCII letter, digit or a
// character of extra: "a-b" with "_-" passes, "a b" fails.
bool allOf(const std::string& text, size_t maxLength, std::string_view extra) {
  if (text.empty() || text.size() > maxLength) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

json failure(const char* code) { return {{"ok", false}, {"error", code}}; }

}  // namespace

json shareSources(const json& r) {
  const std::optional<std::string> shareId = kvn::json::getString(r, "shareId");
  const json* sources = kvn::json::getArray(r, "sources");
  if (!shareId || !allOf(*shareId, kMaxShareIdLength, "_-") || !sources || sources->empty() ||
      sources->size() > kMaxShareSources)
    return failure("E_SHARE_SOURCES_INVALID");
  // The set drops duplicates and ignores order, so ["x","x","y"] binds two sources and later calls
  // compare the same way.
  std::set<std::string> names;
  for (const json& s : *sources) {
    if (!s.is_string() || !allOf(s.get_ref<const std::string&>(), kMaxSourceNameLength, "_-.@#"))
      return failure("E_SHARE_SOURCES_INVALID");
    names.insert(s.get<std::string>());
  }
  State& st = state();
  std::lock_guard lock(st.mutex);
  if (isShareRevoked(*shareId)) return failure("E_TOKEN_REVOKED");
  // The relay mutex is taken only while the state mutex is held here; revoke takes it after
  // releasing the state mutex.
  std::lock_guard relay(st.relayMutex);
  auto it = st.shareBindings.find(*shareId);
  if (it == st.shareBindings.end()) {
    // The share limit applies only to new share ids; a known id goes to the comparison below.
    if (st.shareBindings.size() >= kMaxShares) return failure("E_SHARE_LIMIT");
    std::vector<ShareBinding> bindings;
    for (const auto& name : names) {
      ShareBinding b;
      b.name = name;
      resolveBinding(b);
      bindings.push_back(std::move(b));
    }
    st.shareBindings.emplace(*shareId, std::move(bindings));
    return {{"ok", true}};
  }
  std::set<std::string> bound;
  for (auto& b : it->second) bound.insert(b.name);
  // Repeating the bound set in any order succeeds; any other set fails and leaves the bindings as
  // they were.
  if (bound == names) return {{"ok", true}};
  return failure("E_SHARE_SOURCES_LOCKED");
}

json revoke(const json& r) {
  // Members of the wrong JSON type read as absent.
  const bool all = kvn::json::getBool(r, "all").value_or(false);
  const int64_t at = kvn::json::getInt(r, "revokedAtMs").value_or(0);
  std::vector<std::string> shareIds, jtis;
  if (const json* list = kvn::json::getArray(r, "shareIds"))
    for (const json& s : *list)
      if (s.is_string() && !s.get_ref<const std::string&>().empty()) shareIds.push_back(s.get<std::string>());
  if (const json* list = kvn::json::getArray(r, "jtis"))
    for (const json& s : *list)
      if (s.is_string()) jtis.push_back(s.get<std::string>());
  int64_t cutoff = 0;
  if (all) {
    // With no usable revokedAtMs the current token clock is used; otherwise milliseconds become
    // seconds, so 1500 gives 1.
    cutoff = at < 1 ? realtime::tokenClockSeconds(realtime::capabilityAuthority(), realtime::systemNowMs())
                    : at / 1000;
  }
  State& st = state();
  std::vector<std::shared_ptr<Viewer>> selected;
  {
    std::lock_guard lock(st.mutex);
    // A jti listed again adds nothing: the list only grows by new ids.
    for (auto& j : jtis)
      if (!isJtiRevoked(j)) st.revokedJtis.push_back(j);
    // The watermark only rises: an older cutoff leaves it unchanged.
    if (all) st.revocationWatermark = std::max(st.revocationWatermark, cutoff);
    for (auto& s : shareIds)
      if (!isShareRevoked(s)) st.revokedShareIds.push_back(s);
    for (auto& v : st.viewers) {
      std::string share;
      {
        std::lock_guard viewerLock(v->mutex);
        share = v->shareId;
      }
      if (all || isShareRevoked(share)) selected.push_back(v);
    }
  }
  // Viewers are closed after the state mutex is released.
  for (auto& v : selected) closeViewer(v, 4403, "revoked");
  {
    std::lock_guard relay(st.relayMutex);
    if (all) st.shareBindings.clear();
    else
      for (auto& s : shareIds) st.shareBindings.erase(s);
  }
  return {{"ok", true}, {"closed", selected.size()}};
}

void kick(const std::string& viewerId) {
  State& st = state();
  std::shared_ptr<Viewer> found;
  {
    std::lock_guard lock(st.mutex);
    for (auto& v : st.viewers) {
      std::lock_guard viewerLock(v->mutex);
      // The loop does not stop at a match, so with repeated ids the last one found is closed.
      if (v->viewerId == viewerId) found = v;
    }
  }
  // The viewer is flagged and its own session thread closes it: a descriptor number that
  // another connection has taken over meanwhile is never touched.
  if (found) closeViewer(found, 4403, "kicked");
}

}  // namespace remote
