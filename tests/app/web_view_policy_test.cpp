/*
 * Tests three web view policy helpers. The first derives the allow pattern that limits the
 * injected bridge globals to the page's origin or directory. The second builds the script that
 * installs frozen globals from JSON. The third decides which navigation URLs count as app-bound
 * for a given page and pair of hosts.
 */
#include <gtest/gtest.h>

#include "app/web_view_policy.h"

TEST(WebViewPolicy, AllowPatternLimitsTheBridgeGlobalsToThePage) {
  EXPECT_EQ(KVNWebViewAllowPattern("file:///opt/korvane/resources/dist/index.html"),
            "file:///opt/korvane/resources/dist/*");
  EXPECT_EQ(KVNWebViewAllowPattern("kvn://app.korvane.local/index.html"), "kvn://app.korvane.local/*");
  // For https the host is lowercased and the port, path and query are dropped, while a file URL
  // keeps its directory.
  EXPECT_EQ(KVNWebViewAllowPattern("https://Site.Example:8443/app/index.html?x=1"), "https://site.example/*");
  // A URL with no host, an empty host or empty input yields an empty pattern.
  EXPECT_EQ(KVNWebViewAllowPattern("about:blank"), "");
  EXPECT_EQ(KVNWebViewAllowPattern("https:///nohost"), "");
  EXPECT_EQ(KVNWebViewAllowPattern(""), "");
}

TEST(WebViewPolicy, GlobalsScriptSetsFrozenGlobals) {
  const std::string s = KVNWebViewGlobalsScript({{"__KVN_BRIDGE__", {{"port", 4321}, {"token", "ab</script>"}}}});
  EXPECT_NE(s.find("{\"__KVN_BRIDGE__\":{\"port\":4321,\"token\":\"ab</script>\"}}"), std::string::npos);
  EXPECT_NE(s.find("Object.freeze(v)"), std::string::npos);
  EXPECT_NE(s.find("window[k]=v"), std::string::npos);
  // Non-ASCII text (including U+2028) is escaped, so the JSON stays one valid script.
  const std::string u = KVNWebViewGlobalsScript({{"g", "a\u2028b"}});
  EXPECT_NE(u.find("\\u2028"), std::string::npos);
  // A null argument still produces a script, with an empty object as its globals.
  EXPECT_NE(KVNWebViewGlobalsScript(nullptr).find("var g={}"), std::string::npos);
}

TEST(WebViewPolicy, AppBoundNavigation) {
  const std::string page = "file:///opt/k/resources/dist/index.html";
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"kvn://app.korvane.local/index.html", true},
      {"kvn://anything/__qarn_video__/x", true},
      {"https://app.korvane.local/x", true},
      {"https://SITE.korvane.local/", true},
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"blob:null/1234", true},
      {"file:///opt/k/resources/dist/child.html", true},
      {"file:///opt/k/resources/dist/sub/a.html", true},
      {"file:///opt/k/resources/dist/../Info.json", false},
      {"file:///etc/passwd", false},
      {"https://evil.example/", false},
      {"http://app.korvane.local/", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The last two arguments are the app host and the site host, matched without regard to case.
    // https to either is allowed but http is not, and a file URL must stay under the page's
    // directory, so one that climbs out with ".." is refused.
    EXPECT_EQ(KVNIsAppBoundURL(c.url, page, "app.korvane.local", "site.korvane.local"), c.allowed);
  }
  // With no hosts given, https to the same host is refused.
  EXPECT_FALSE(KVNIsAppBoundURL("https://app.korvane.local/", page, "", ""));
  // When the page is not a file URL, file URLs are refused.
  EXPECT_FALSE(KVNIsAppBoundURL("file:///opt/k/resources/dist/a.html", "kvn://app.korvane.local/", "", ""));
}
