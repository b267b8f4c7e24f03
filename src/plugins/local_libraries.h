#pragma once
// Local decoder libraries: outside vendors' telemetry decoder libraries installed on
// this machine. The host never loads them; it only finds the folder one is installed
// in, its kind and its version, and names them to the plugin process through
// KVN_LOCAL_LIBRARY_ROOT / _KIND / _VERSION.
//
// Two lookups: by the extension of a file to decode (decode requests), and in a
// library folder the page names (realtime starts).
//
// Default search bases on Linux, in order: the Application Support folder
// ($XDG_DATA_HOME or ~/.local/share) and ~/.local, each holding the same eight folder
// names (kDecodeSearchFolders).

#include <array>
#include <string>
#include <vector>

namespace plugins {

struct LaunchRequest;  // plugins/launch.h

// What a lookup found.
struct LocalLibrary {
  std::string root;     // the folder the library was found in
  std::string kind;     // "bmsapi", "pds" or "both"
  std::string version;  // version text, "unknown" when none
};

// File names, sub-folders and default folders of the lookups, in probe order.
inline constexpr std::array<const char*, 4> kDecodeLibraryFiles = {"bmsapi.dll", "BMSAPI.dll", "bmsapi.exe",
                                                                   "BMSAPI.exe"};
inline constexpr std::array<const char*, 3> kLibrarySubfolders = {"", "bin", "lib"};
inline constexpr std::array<const char*, 8> kDecodeSearchFolders = {
    "BMSAPI", "Bosch/BMSAPI", "Bosch Motorsport/BMSAPI", "Bosch Motorsport/BMS-API",
    "PDS",    "Cosworth/PDS", "Cosworth Electronics/PDS SDK", "Korvane/local-decoders"};
inline constexpr const char* kDecodeLibraryExtension = "bmsbin";
inline constexpr const char* kRealtimeBmsLibrary = "BMS2API.dll";
inline constexpr const char* kRealtimePdsLibrary = "DAE.dll";
inline constexpr const char* kRealtimePdsCompanion = "PiDataAccess.dll";
inline constexpr std::array<const char*, 2> kVersionFiles = {"version.txt", "VERSION"};
inline constexpr size_t kMaxVersionChars = 80;

// Decode lookup for `fileName`, first in `configuredRoot` (only when absolute), then in
// the default folders. True with `out` filled when a library was found.
[[nodiscard]] bool findLocalLibrary(const std::string& fileName, const std::string& configuredRoot, LocalLibrary& out);
// The same, writing the request's three local-library fields.
[[nodiscard]] bool findLocalLibrary(LaunchRequest& request, const std::string& fileName,
                                    const std::string& configuredRoot);

// True when a decode library file is a regular file in `folder`, its "bin" or its "lib".
[[nodiscard]] bool probeLibraryFolder(const std::string& folder);
// First non-empty line of version.txt, else of VERSION (trailing spaces and carriage
// returns removed, at most 80 characters, bytes that are not UTF-8 replaced by U+FFFD); "unknown" when neither gives one.
std::string readLibraryVersion(const std::string& folder);

// Realtime selection in the absolute folder `root`: true with `out` filled when it holds
// a BMS and/or PDS realtime library. Writes "[plugin] realtime SDK selected: <root>".
[[nodiscard]] bool selectRealtimeLibrary(const std::string& root, LocalLibrary& out);
void selectRealtimeLibrary(LaunchRequest& request, const std::string& root);

// The answer for a conversion of PDS packs, which this platform does not offer.
std::string pdsPackConverterUnavailable();

// The default folders of the decode lookup, in search order ([] without HOME).
std::vector<std::string> defaultDecodeSearchFolders();

}  // namespace plugins
