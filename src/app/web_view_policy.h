#pragma once
// Toolkit-free rules of the web-view component: which pages receive the start-up
// globals (the bridge port and token), the script that defines them, and the
// app-bound navigation limit.

#include <string>

#include <nlohmann/json.hpp>

// The user-script allow list of a page URL: "file:///dir/*" for a file URL (its
// folder), "scheme://host/*" otherwise; "" when the URL has neither.
std::string KVNWebViewAllowPattern(const std::string& url);

// The script that sets each member of `globals` as a window property (objects frozen).
// The page may delete a global once it has read it.
std::string KVNWebViewGlobalsScript(const nlohmann::json& globals);

// App-bound navigation: true when `url` may be shown in a web view whose page came
// from `pageURL` with the app-bound limit on. Allowed: the "kvn" scheme, about:blank
// and data/blob URLs of the page, https/kvn URLs on KVNWebHost or KVNSiteHost, and
// file URLs inside the page's own folder.
bool KVNIsAppBoundURL(const std::string& url, const std::string& pageURL, const std::string& webHost,
                      const std::string& siteHost);
