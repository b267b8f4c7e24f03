#pragma once
// Writes web UI packs ("KVNPACK1" with the assets stored after the index,
// "KVNPACK2" with one raw DEFLATE payload). Used by the pack tool and tests.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct KVNPackBuildEntry {
  std::string path;  // relative, "/" separated
  std::string mime;  // may be empty
  std::string data;
};

// The pack's bytes, or nullopt (with `error`) when it cannot be built: a path or
// MIME type longer than 65535 bytes, or a version-2 pack with an empty payload.
std::optional<std::string> KVNBuildWebPack(const std::vector<KVNPackBuildEntry>& entries, int version,
                                           std::string* error = nullptr);

// Every regular file under `dir` (symbolic links are not followed), sorted by
// path, with its MIME type by extension.
bool KVNCollectPackFolder(const std::filesystem::path& dir, std::vector<KVNPackBuildEntry>& out,
                          std::string* error = nullptr);
