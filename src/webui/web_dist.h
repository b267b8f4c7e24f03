#pragma once
// Web UI source selection: which local pack or folder the asset store serves,
// and the description of that choice handed to the JavaScript application.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// `WebDistInfo`: a JSON object with exactly the keys "distUrl", "distDirUrl",
// "distSource" ("ota-pack", "bundle-pack" or "bundle"), "webVersion",
// "otaVersion" (string or null) and "useAssetPack" (boolean).
using WebDistInfo = nlohmann::json;

// The custom URL scheme of the web UI.
inline constexpr const char* kKVNWebScheme = "kvn";

// Host names of the "kvn" scheme, from Info.json ("KVNWebHost", "KVNSiteHost");
// empty when not set.
std::string KVNWebHost();
std::string KVNSiteHost();

// <Application Support>/Korvane/web-ota, created with its parents on every call
// (errors ignored).
std::filesystem::path KVNWebOtaRoot();

// Chooses the best local source, loads it into the shared asset store and
// describes it; the description is kept for KVNDescribedWebDistInfo. Any thread, but
// it reads (and for a version-2 pack inflates) a whole pack: call it at launch and
// around update actions only, never on the main thread while the window is up.
WebDistInfo KVNCurrentWebDistInfo();

// The description made by the latest KVNCurrentWebDistInfo, i.e. of the source the
// store serves now; nullopt before the first choice. Any thread; no file access.
std::optional<WebDistInfo> KVNDescribedWebDistInfo();

// Percent-encodes every character outside the characters allowed in a URL
// query (which keeps "&" and "=").
std::string KVNPercentEncodeQuery(std::string_view text);

