/*
 * Splits URLs into scheme, host and path with a small hand-written parser. Two page rules use that
 * split: the allow pattern a user script is limited to, and whether a navigation stays app-bound.
 * A URL counts as hierarchical only when "//" follows its first colon, and both rules give up on
 * other URLs. The one exception is the about, data and blob prefixes, which the app-bound check
 * accepts before parsing. The globals script writes a JSON object into an inline function that
 * copies each member onto window.
 */
#include "app/web_view_policy.h"

#include <cctype>

namespace {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // lower case, without user info and port
  std::string path;    // from the first "/" after the authority, without query and fragment
  // Set only when "//" follows the scheme; "mailto:x" keeps its scheme with an empty host and
  // path.
  bool hierarchical = false;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

ParsedURL parse(const std::string& url) {
  ParsedURL u;
  const size_t colon = url.find(':');
  // No colon, or a colon in first place, leaves every field empty and hierarchical false.
  if (colon == std::string::npos || colon == 0) return u;
  u.scheme = lower(url.substr(0, colon));
  if (url.compare(colon + 1, 2, "//") != 0) return u;
  u.hierarchical = true;
  const size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 literal keeps its brackets and loses what follows ']', port included;
  // otherwise the first ':' starts the port.
  if (!authority.empty() && authority[0] == '[') {
    authority = authority.substr(0, authority.find(']') + 1);
  } else if (auto c = authority.find(':'); c != std::string::npos) {
    authority = authority.substr(0, c);
  }
  u.host = lower(authority);
  if (end != std::string::npos && url[end] == '/') {
    const size_t stop = url.find_first_of("?#", end);
    u.path = url.substr(end, stop == std::string::npos ? std::string::npos : stop - end);
  }
  return u;
}

// Keeps everything up to and including the last '/': "/a/b/c.html" gives "/a/b/", and a path with
// no slash gives "/".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
}

}  // namespace

std::string KVNWebViewAllowPattern(const std::string& url) {
  const ParsedURL u = parse(url);
  if (!u.hierarchical) return "";
  if (u.scheme == "file") return "file://" + folderOf(u.path.empty() ? "/" : u.path) + "*";
  if (u.host.empty()) return "";
  return u.scheme + "://" + u.host + "/*";
}

std::string KVNWebViewGlobalsScript(const nlohmann::json& globals) {
  const nlohmann::json g = globals.is_object() ? globals : nlohmann::json::object();
  // With ensure_ascii on and the replace handler, invalid UTF-8 becomes U+FFFD instead of
  // throwing, and non-ASCII is escaped, so the script text is plain ASCII.
  return "(function(){var g=" + g.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
         ";Object.keys(g).forEach(function(k){var v=g[k];if(v&&typeof v==='object')Object.freeze(v);window[k]=v;});})();";
}

bool KVNIsAppBoundURL(const std::string& url, const std::string& pageURL, const std::string& webHost,
                      const std::string& siteHost) {
  const std::string l = lower(url);
  // rfind(prefix, 0) == 0 is a prefix test on the lower-cased URL.
  if (l == "about:blank" || l.rfind("about:srcdoc", 0) == 0) return true;
  if (l.rfind("data:", 0) == 0 || l.rfind("blob:", 0) == 0) return true;
  const ParsedURL u = parse(url);
  if (!u.hierarchical) return false;
  if (u.scheme == "kvn") return true;
  if (u.scheme == "https" && !u.host.empty() &&
      ((!webHost.empty() && u.host == lower(webHost)) || (!siteHost.empty() && u.host == lower(siteHost))))
    return true;
  if (u.scheme == "file") {
    const ParsedURL page = parse(pageURL);
    if (page.scheme != "file") return false;
    const std::string folder = folderOf(page.path);
    return u.path.rfind(folder, 0) == 0 && u.path.find("/../") == std::string::npos;
  }
  return false;
}
