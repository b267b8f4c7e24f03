#pragma once
// The "stagePluginPackage" request text, parsed with a fast path for its one large
// member: a "zipBase64" value of plain printable ASCII (no escapes) is exactly the raw
// text between its quotes, so it is viewed in place instead of being copied through the
// JSON parser.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plugins {

// Requests shorter than this go through the JSON parser whole.
inline constexpr size_t kStageFastPathMinBytes = 4096;

// Finds the value of the last top-level member "zipBase64" when it is a string of
// plain printable ASCII, setting [begin, end) to the text between its quotes. Gives up
// (false) on anything unusual: a top level that is not an object, a top-level key with
// an escape (it might spell the same name), or a last "zipBase64" value that is not
// such a string. Malformed text elsewhere is left to the JSON parser.
[[nodiscard]] bool findPlainArchiveText(std::string_view text, size_t& begin, size_t& end);

// The request parsed (nullopt when it is not JSON). When the fast path applies, the
// parser gets the request with the archive value emptied, `scratch` holds that text,
// and `zipBase64` views the raw value inside `requestJson`.
std::optional<nlohmann::json> parseStageRequest(const std::string& requestJson, std::string& scratch,
                                                std::optional<std::string_view>& zipBase64);

}  // namespace plugins
