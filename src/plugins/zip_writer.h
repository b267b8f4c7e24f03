#pragma once
// A one-entry zip archive built in memory (the package that wraps a single local
// executable).

#include <optional>
#include <string>

namespace plugins {

// The archive holding `data` under `name`, deflated; nullopt when libzip fails.
std::optional<std::string> buildSingleEntryZip(const std::string& name, const std::string& data);

}  // namespace plugins
