#pragma once
// Reading package archives: an in-memory zip opened read-only, the listing of an
// archive with the package limits (names, sizes, entry count, duplicate names, the
// "plugin.json" value and the SHA-256 of every entry), and unpacking into a version
// folder.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "plugins/package_store.h"

struct zip;

namespace plugins {

// An in-memory archive opened read-only; closed (discarded) with the object. The
// bytes must outlive it.
class ZipReader {
 public:
  explicit ZipReader(const std::string& bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  [[nodiscard]] bool ok() const { return za_ != nullptr; }
  uint64_t count() const;
  // Raw entry name (as stored) and declared uncompressed size; false when the entry
  // cannot be described.
  [[nodiscard]] bool describe(uint64_t index, std::string& name, uint64_t& size) const;
  // Reads an entry to its end: false on any read error and whenever the bytes differ
  // from the declared size (libzip checks the CRC only on the read that reaches the end).
  [[nodiscard]] bool read(uint64_t index, uint64_t declared, std::string& out) const;

 private:
  struct zip* za_ = nullptr;
};

// The outcome of listing one archive: a pure function of its bytes.
struct Listing {
  bool entriesOk = false;     // every entry passed the listing checks and decompressed
  bool pluginJsonOk = false;  // "plugin.json" was found and parsed
  nlohmann::json pluginJson;
  FileHashes hashes;          // complete when entriesOk
};

Listing listArchive(const std::string& archive);

// Copies what the caller asked for out of a listing; false when the listing failed or
// a wanted "plugin.json" is missing.
[[nodiscard]] bool listingResult(const Listing& listing, nlohmann::json* pluginJson, FileHashes* hashes);

// Unpacks the archive into `versionFolder`; hashes come from `listing` when it passed,
// else they are computed from the bytes written. "" or a failure text.
std::string extractWithListing(const std::string& archive, const Listing* listing, const std::string& versionFolder,
                               FileHashes& hashes);

// Package paths use "/" only: backslashes become "/".
std::string replaceBackslashes(std::string path);

}  // namespace plugins
