#pragma once
// Web UI packs and the process-wide asset store.
//
// A WebPack holds every asset of the web UI with an index of relative paths,
// MIME types and byte ranges ("KVNPACK1": assets stored in the file, which is
// memory-mapped; "KVNPACK2": one raw DEFLATE payload, decoded once per load).
// The store holds one base source (a pack or a folder with "index.html") and
// optionally one overlay pack whose entries win over the base.
//
// Loads build the new state aside and publish it in one step, so a lookup on
// another thread sees either the whole state before a load or the whole state
// after it. Lookups hand out byte ranges of the held buffers without copying;
// the returned `KVNAssetBytes` keeps its buffer alive after later loads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

// Bytes shared with their owner (a mapping, a decoded payload or a file read).
struct KVNAssetBytes {
  std::shared_ptr<const void> owner;
  const uint8_t* data = nullptr;
  size_t size = 0;

  std::string_view view() const { return {reinterpret_cast<const char*>(data), size}; }
  std::string str() const { return std::string(view()); }
};

// One index entry of a pack.
struct KVNWebAssetEntry {
  std::string path;
  std::string mime;     // "application/octet-stream" when the pack stores none
  uint64_t offset = 0;  // from the file start (version 1) or the payload start (version 2)
  uint64_t length = 0;
};

class KVNWebAssetStore {
 public:
  using Index = std::unordered_map<std::string, KVNWebAssetEntry>;

  // The largest decoded payload a version-2 pack may declare (512 MiB).
  static constexpr uint64_t kMaxDecodedSize = 536870912ull;

  // A consistent copy of the store's properties (for logs, source selection and tests).
  struct Snapshot {
    std::optional<std::string> packPath;
    std::optional<std::string> dirPath;
    bool hasMappedPack = false;
    size_t indexCount = 0;  // keys of the base index, "./" aliases included
    bool hasIndex = false;
    bool hasOverlay = false;
    size_t overlayCount = 0;
  };

  KVNWebAssetStore();

  // Loads a base pack. Only a magic that is neither "KVNPACK1" nor "KVNPACK2"
  // (domain "KVNWebPack", code 1, "bad magic") and a failed file read set `error`;
  // every other failure returns false with `error` untouched. A failure never
  // changes the store.
  bool loadPackAtPath(const std::string& path, kvn::Error* error = nullptr);
  // Loads an overlay pack over the current base; no "./" aliases, no error object.
  bool loadOverlayPackAtPath(const std::string& path);
  // Folder mode: the folder must exist and contain "index.html".
  bool loadDirectoryAtPath(const std::string& path);

  // "" -> "index.html"; strips one leading "/" then one "./"; refuses any "..".
  static std::optional<std::string> normalizeRelPath(std::string_view path);
  // MIME type by extension (folder mode); never empty.
  static std::string guessMime(std::string_view path);

  // The asset's bytes, or nullopt. `mime` receives the entry's (or guessed) type.
  std::optional<KVNAssetBytes> dataForRelativePath(std::string_view path, std::string* mime = nullptr) const;

  Snapshot snapshot() const;

 private:
  struct Buffer;
  struct State;
  struct Parsed;
  static bool readPack(const std::string& path, bool overlay, Parsed& out, kvn::Error* error);
  std::shared_ptr<const State> current() const;
  void publish(std::shared_ptr<const State> next);

  mutable std::mutex stateLock_;  // guards state_ only: held for a pointer copy or swap
  std::shared_ptr<const State> state_;
  std::mutex loadLock_;  // one load at a time, so an overlay load never drops a concurrent base load
};

class KVNWebAssetPack {
 public:
  // The one process-wide store, made on first use.
  static KVNWebAssetStore& sharedStore();
  // Source selection (web_dist.cpp).
  static bool activateBestLocalSource();
  static std::string entryURLString();
  static std::string entryURLStringWithVersion(const std::string& version);
};
