/*
 * Looks on disk for vendor decoder and realtime libraries and records the folder found, its kind
 * and its version in a launch request. Decode lookups try an absolute configured root first, then
 * fixed folders under the application-support folder and ~/.local. A folder qualifies when one of
 * its library subfolders holds a known library file. Realtime selection only inspects the given
 * absolute root.
 */
#include "plugins/local_libraries.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "plugins/launch.h"

namespace plugins {
namespace {

bool regularFileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& folder, const char* sub) {
  // An empty subfolder name probes the folder itself instead of adding a trailing slash.
  if (!*sub) return folder;
  return folder + "/" + sub;
}

// The text after the last dot, lowercased: "X.ABC" gives "abc" and "a.tar.gz" gives "gz". A name
// without a dot gives an empty text, which never matches.
std::string lowerExtension(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = fileName.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// When HOME is unset this is empty, and defaultDecodeSearchFolders then returns no folders.
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

void fill(LaunchRequest& request, const LocalLibrary& lib) {
  request.localLibraryRoot = lib.root;
  request.localLibraryKind = lib.kind;
  request.localLibraryVersion = lib.version;
}

}  // namespace

// Stops at the first subfolder and file name that is a regular file; a directory with that name
// does not count.
bool probeLibraryFolder(const std::string& folder) {
  for (const char* sub : kLibrarySubfolders)
    for (const char* name : kDecodeLibraryFiles)
      if (regularFileExists(join(join(folder, sub), name))) return true;
  return false;
}

// Uses the first version file whose first line is non-empty after trailing spaces and CRs are
// trimmed. When there is none, the version is "unknown".
std::string readLibraryVersion(const std::string& folder) {
  for (const char* file : kVersionFiles) {
    std::ifstream in(folder + "/" + file, std::ios::binary);
    if (!in) continue;
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    // Characters, not bytes: a cut never splits one, and bytes that are not UTF-8 become
    // U+FFFD, so the version can always be written into a reply.
    return kvn::utf8PrefixChars(line, kMaxVersionChars);
  }
  return "unknown";
}

std::vector<std::string> defaultDecodeSearchFolders() {
  std::vector<std::string> out;
  const std::string home = homeFolder();
  if (home.empty()) return out;
  // The order matters: findLocalLibrary keeps the first folder that probes, so application-support
  // folders win over ~/.local ones.
  const std::string bases[] = {kvn::paths::applicationSupport().string(), home + "/.local"};
  for (const auto& base : bases)
    for (const char* name : kDecodeSearchFolders) out.push_back(base + "/" + name);
  return out;
}

bool findLocalLibrary(const std::string& fileName, const std::string& configuredRoot, LocalLibrary& out) {
  if (lowerExtension(fileName) != kDecodeLibraryExtension) return false;
  std::string found;
  // A configured root is used only when it is absolute and probes successfully; otherwise the
  // default folders are searched. The kind found this way is always "bmsapi".
  if (!configuredRoot.empty() && configuredRoot[0] == '/' && probeLibraryFolder(configuredRoot)) {
    found = configuredRoot;
  } else {
    for (const auto& candidate : defaultDecodeSearchFolders()) {
      if (isDirectory(candidate) && probeLibraryFolder(candidate)) {
        found = candidate;
        break;
      }
    }
  }
  if (found.empty()) return false;
  out.root = found;
  out.kind = "bmsapi";
  out.version = readLibraryVersion(found);
  return true;
}

// When nothing is found, the request is left unchanged.
bool findLocalLibrary(LaunchRequest& request, const std::string& fileName, const std::string& configuredRoot) {
  LocalLibrary lib;
  if (!findLocalLibrary(fileName, configuredRoot, lib)) return false;
  fill(request, lib);
  return true;
}

bool selectRealtimeLibrary(const std::string& root, LocalLibrary& out) {
  // bms holds when the bms library is in any subfolder. pds needs both the pds library and its
  // companion in the same subfolder. Both gives "both".
  if (root.empty() || root[0] != '/') return false;
  bool bms = false, pds = false;
  for (const char* sub : kLibrarySubfolders) {
    const std::string folder = join(root, sub);
    if (regularFileExists(folder + "/" + kRealtimeBmsLibrary)) bms = true;
    if (regularFileExists(folder + "/" + kRealtimePdsLibrary) && regularFileExists(folder + "/" + kRealtimePdsCompanion))
      pds = true;
  }
  if (!bms && !pds) return false;
  out.root = root;
  out.kind = bms && pds ? "both" : pds ? "pds" : "bmsapi";
  out.version = "unknown";
  std::printf("[plugin] realtime SDK selected: %s\n", KVNLogEscape(root).c_str());
  std::fflush(stdout);
  return true;
}

// A failed selection fills nothing, so the request keeps its previous library fields.
void selectRealtimeLibrary(LaunchRequest& request, const std::string& root) {
  LocalLibrary lib;
  if (selectRealtimeLibrary(root, lib)) fill(request, lib);
}

std::string pdsPackConverterUnavailable() { return "PDS pack converter requires Windows"; }

}  // namespace plugins
