#pragma once
// Versions of the application and of the web UI.
//
// Versions are dotted integers ("1.4.2", "1.4.2.20240611"). When deciding
// whether one web UI version is newer than another, a trailing eight-digit
// build date (20000101 to 20991231) is removed from both first.

#include <string>
#include <string_view>

// The application's "CFBundleShortVersionString", or "0" when missing or empty.
std::string KVNNativeVersion();

// Removes a trailing build-date component ("1.2.3.20240611" -> "1.2.3").
std::string KVNStripBuildDateSuffix(std::string_view version);

// -1, 0 or 1: component by component as integers, a missing component counting as 0.
int KVNCompareVersions(std::string_view a, std::string_view b);

// True when `a` is newer than `b` once both lost their build date.
bool KVNIsVersionNewer(std::string_view a, std::string_view b);
