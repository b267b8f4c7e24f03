/*
 * Loads web UI assets from a pack file or a folder and serves them by relative path. A load parses
 * the source aside, then swaps the whole `State` in one step under `stateLock_`, while `loadLock_`
 * allows one load at a time. A lookup takes the current `State` pointer once and works on that
 * copy. Returned bytes share ownership of the mapping or buffer they point into, so they stay
 * valid after later loads. The overlay index is searched before the base pack; folder reads are
 * used only when no base pack is held.
 */
#include "webui/asset_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOctetStream = "application/octet-stream";

using kvn::readLE16;
using kvn::readLE32;
using kvn::readLE64;
using kvn::startsWith;

// Builds an error in the POSIX domain whose message is the path followed by the `strerror` text.
kvn::Error posixError(const std::string& path, int err) {
  return kvn::Error{"NSPOSIXErrorDomain", err, path + ": " + std::strerror(err)};
}

// Reads a whole file, memory-mapped when possible, else into memory.
bool readWholeFile(const std::string& path, KVNAssetBytes& out, kvn::Error* error) {
  const kvn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (error) *error = posixError(path, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // A directory is reported as EISDIR; any other failure uses `errno`, or EINVAL when `errno` is
    // zero.
    int err = S_ISDIR(st.st_mode) ? EISDIR : (errno ? errno : EINVAL);
    if (error) *error = posixError(path, err);
    return false;
  }
  size_t size = static_cast<size_t>(st.st_size);
  if (size > 0) {
    // The mapping stays valid after its descriptor closes.
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (m != MAP_FAILED) {
      // The deleter captures the mapped size, so the mapping is released only when the last
      // `KVNAssetBytes` sharing this owner goes away.
      out.owner = std::shared_ptr<const void>(m, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
      out.data = static_cast<const uint8_t*>(m);
      out.size = size;
      return true;
    }
  }
  // Not mappable (empty file, special file system): read it.
  auto buf = std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size ? size : 1]);
  if (!buf) {
    if (error) *error = posixError(path, ENOMEM);
    return false;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd.get(), buf.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes before `size` is reached means the file got shorter after `fstat`, and
    // this is reported as EIO.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      if (error) *error = posixError(path, err);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  out.data = buf.get();
  out.size = size;
  out.owner = std::move(buf);
  return true;
}

// Inflates one raw DEFLATE stream into exactly `size` bytes; false unless the
// buffer is filled completely.
bool inflateExactly(const uint8_t* in, uint64_t inSize, uint64_t size, KVNAssetBytes& out) {
  auto buf = std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
  if (!buf) return false;
  z_stream zs{};
  // A window-bits value of -15 selects raw DEFLATE, with no zlib header or checksum.
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  zs.next_out = buf.get();
  zs.avail_out = static_cast<uInt>(size);  // size <= 512 MiB
  uint64_t inLeft = inSize;
  const uint8_t* next = in;
  for (;;) {
    if (zs.avail_in == 0 && inLeft > 0) {
      // `avail_in` is a `uInt`, so the input is handed over in chunks of at most 1 GiB.
      uInt chunk = static_cast<uInt>(inLeft > (1u << 30) ? (1u << 30) : inLeft);
      zs.next_in = const_cast<Bytef*>(next);
      zs.avail_in = chunk;
      next += chunk;
      inLeft -= chunk;
    }
    int rc = inflate(&zs, Z_NO_FLUSH);
    // The loop stops as soon as the output is full, ignoring any further data, or on any code
    // other than Z_OK. For example, a stream that ends after 100 of 120 bytes leaves `avail_out`
    // at 20, so the function returns false.
    if (zs.avail_out == 0 || rc != Z_OK) break;
  }
  bool full = zs.avail_out == 0;
  inflateEnd(&zs);
  if (!full) return false;
  out.data = buf.get();
  out.size = static_cast<size_t>(size);
  out.owner = std::move(buf);
  return true;
}


}  // namespace

// A published `State` is held only through `shared_ptr<const State>` and is never changed
// afterwards; a load builds a new one instead.
struct KVNWebAssetStore::State {
  std::optional<std::string> packPath;
  std::optional<std::string> dirPath;
  KVNAssetBytes mappedPack;  // owner set when present
  std::shared_ptr<const Index> index;
  KVNAssetBytes overlayMappedPack;
  std::shared_ptr<const Index> overlayIndex;
};

struct KVNWebAssetStore::Parsed {
  KVNAssetBytes buffer;
  std::shared_ptr<Index> index;
};

KVNWebAssetStore::KVNWebAssetStore() : state_(std::make_shared<State>()) {}

// The pointer copy keeps this state, and its buffers, alive for the caller even if a load
// publishes a new one meanwhile.
std::shared_ptr<const KVNWebAssetStore::State> KVNWebAssetStore::current() const {
  std::lock_guard<std::mutex> lk(stateLock_);
  return state_;
}

void KVNWebAssetStore::publish(std::shared_ptr<const State> next) {
  std::shared_ptr<const State> old;
  {
    std::lock_guard<std::mutex> lk(stateLock_);
    old = std::move(state_);
    state_ = std::move(next);
  }
  // `old` (and possibly its mapping) is released here, outside the lock.
}

// The layout is an 8-byte magic, a LE32 version at byte 8 and a LE32 entry count at byte 16;
// version 2 adds a LE64 decoded size at byte 20. Each entry is a LE16 path length P, the path, a
// LE16 MIME length M, the MIME type, then LE64 offset and LE64 length, so it takes 20+P+M bytes.
bool KVNWebAssetStore::readPack(const std::string& path, bool overlay, Parsed& out, kvn::Error* error) {
  KVNAssetBytes file;
  if (!readWholeFile(path, file, overlay ? nullptr : error)) return false;
  const uint8_t* p = file.data;
  const uint64_t len = file.size;
  // A file shorter than 20 bytes fails without setting `error`.
  if (len < 20) return false;

  std::string_view magic(reinterpret_cast<const char*>(p), 8);
  const uint32_t version = readLE32(p + 8);
  bool v2 = false;
  uint64_t pos = 0;
  uint64_t bound = 0;
  uint64_t decodedSize = 0;
  if (magic == "KVNPACK2") {
    if (version != 2 || len < 28) return false;
    v2 = true;
    decodedSize = readLE64(p + 20);
    pos = 28;
    // Entry ranges are checked against the decoded payload size for version 2, and against the
    // file length for version 1.
    bound = decodedSize;
  } else if (magic == "KVNPACK1") {
    if (version != 1) return false;
    pos = 20;
    bound = len;
  } else {
    if (!overlay && error) *error = kvn::Error{"KVNWebPack", 1, "bad magic"};
    return false;
  }

  const uint32_t count = readLE32(p + 16);
  auto index = std::make_shared<Index>();
  // Every entry takes at least 20 bytes, so the reservation is capped by what the file could hold,
  // whatever `count` claims.
  index->reserve(std::min<uint64_t>(count, len / 20));
  for (uint32_t i = 0; i < count; ++i) {
    // pos <= len <= SIZE_MAX, so none of these sums can wrap.
    if (pos + 4 > len) return false;
    const uint64_t P = readLE16(p + pos);
    if (pos + 4 + P > len) return false;
    const uint64_t M = readLE16(p + pos + 2 + P);
    // For example, with P=10 and M=9 the entry ends 39 bytes after `pos`.
    if (pos + 20 + P + M > len) return false;
    const uint64_t start = pos;
    pos += 20 + P + M;

    std::string_view entryPath(reinterpret_cast<const char*>(p + start + 2), P);
    // A skipped entry still moves `pos` past its bytes, so the entries after it parse normally.
    if (entryPath.empty() || !kvn::isValidUtf8(entryPath)) continue;

    const uint64_t offset = readLE64(p + start + 4 + P + M);
    const uint64_t length = readLE64(p + start + 12 + P + M);
    // This is written as a subtraction so that `offset + length` is never computed and cannot
    // wrap.
    if (offset > bound || length > bound - offset) return false;

    std::string_view mime(reinterpret_cast<const char*>(p + start + 4 + P), M);
    KVNWebAssetEntry entry;
    entry.path = std::string(entryPath);
    entry.mime = (mime.empty() || !kvn::isValidUtf8(mime)) ? std::string(kOctetStream) : std::string(mime);
    entry.offset = offset;
    entry.length = length;
    // A base entry "./a.js" is also stored under "a.js". A later entry with the same key
    // overwrites the earlier one.
    const bool alias = !overlay && startsWith(entryPath, "./");
    (*index)[entry.path] = entry;
    if (alias) (*index)[std::string(entryPath.substr(2))] = entry;
  }

  if (v2) {
    // The DEFLATE payload runs from just after the last entry to the end of the file.
    if (decodedSize < 1 || decodedSize > kMaxDecodedSize) return false;
    KVNAssetBytes payload;
    if (!inflateExactly(p + pos, len - pos, decodedSize, payload)) return false;
    out.buffer = std::move(payload);
  } else {
    // For version 1 the buffer is the whole file, since entry offsets count from the file start.
    out.buffer = std::move(file);
  }
  out.index = std::move(index);
  return true;
}

bool KVNWebAssetStore::loadPackAtPath(const std::string& path, kvn::Error* error) {
  std::lock_guard<std::mutex> loading(loadLock_);
  Parsed parsed;
  if (!readPack(path, false, parsed, error)) return false;
  // The new state starts empty, so any overlay or folder held before is dropped.
  auto next = std::make_shared<State>();
  next->packPath = path;
  next->mappedPack = std::move(parsed.buffer);
  const size_t count = parsed.index->size();
  next->index = std::move(parsed.index);
  publish(std::move(next));
  KVNLog("[KVN-PACK] loaded %lu assets from %s", static_cast<unsigned long>(count), path.c_str());
  return true;
}

bool KVNWebAssetStore::loadOverlayPackAtPath(const std::string& path) {
  std::lock_guard<std::mutex> loading(loadLock_);
  Parsed parsed;
  if (!readPack(path, true, parsed, nullptr)) return false;
  // This copies the current state, so the base pack stays and only the overlay is replaced.
  auto next = std::make_shared<State>(*current());
  next->overlayMappedPack = std::move(parsed.buffer);
  const size_t count = parsed.index->size();
  next->overlayIndex = std::move(parsed.index);
  publish(std::move(next));
  KVNLog("[KVN-PACK] OTA overlay %lu entries from %s", static_cast<unsigned long>(count), path.c_str());
  return true;
}

bool KVNWebAssetStore::loadDirectoryAtPath(const std::string& path) {
  std::lock_guard<std::mutex> loading(loadLock_);
  std::error_code ec;
  // The `error_code` overloads do not throw; an error counts as "not a directory" or "not a file".
  if (path.empty() || !fs::is_directory(path, ec) || !fs::is_regular_file(fs::path(path) / "index.html", ec)) {
    return false;
  }
  auto next = std::make_shared<State>();
  next->dirPath = path;
  publish(std::move(next));
  KVNLog("[KVN-PACK] directory mode: %s", path.c_str());
  return true;
}

std::optional<std::string> KVNWebAssetStore::normalizeRelPath(std::string_view path) {
  // Examples: "/./a.js" becomes "a.js", "/" becomes "index.html", and "a..b" is refused because
  // any ".." is refused.
  if (path.empty()) return std::string("index.html");
  if (startsWith(path, "/")) path.remove_prefix(1);
  if (startsWith(path, "./")) path.remove_prefix(2);
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  // A NUL byte would cut the path short in file system calls.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.empty()) return std::string("index.html");
  return std::string(path);
}

std::string KVNWebAssetStore::guessMime(std::string_view path) {
  static const std::unordered_map<std::string, std::string> table = {
      {"css", "text/css; charset=utf-8"},
      {"gif", "image/gif"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  std::string_view name = path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // A name with no dot, or a leading-dot name such as ".env", gets the generic type.
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  const std::string ext = kvn::asciiLowered(name.substr(dot + 1));
  auto it = table.find(ext);
  return it == table.end() ? std::string(kOctetStream) : it->second;
}

namespace {

std::optional<KVNAssetBytes> rangeOf(const KVNAssetBytes& buf, const KVNWebAssetEntry& e, std::string* mime) {
  // The range is checked against the buffer actually held, so an entry that does not fit gives
  // nullopt rather than bytes outside it.
  if (e.offset > buf.size || e.length > buf.size - e.offset) return std::nullopt;
  if (mime) *mime = e.mime;
  KVNAssetBytes out;
  out.owner = buf.owner;
  out.data = buf.data ? buf.data + e.offset : nullptr;
  out.size = static_cast<size_t>(e.length);
  return out;
}

// Folder mode: the file must resolve (symbolic links included) to a regular
// file inside the resolved folder.
std::optional<KVNAssetBytes> readFromFolder(const std::string& dir, const std::string& rel) {
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  // `canonical` fails when the file does not exist, and it resolves symbolic links before the
  // containment check below.
  fs::path file = fs::canonical(fs::path(dir + "/" + rel), ec);
  if (ec) return std::nullopt;
  std::string rootText = root.string();
  // The trailing slash keeps a sibling such as "/srv/web2" from matching the root "/srv/web".
  if (rootText.empty() || rootText.back() != '/') rootText += '/';
  if (!startsWith(file.string(), rootText)) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::string content;
  if (!kvn::readFile(file, content)) return std::nullopt;
  auto owner = std::make_shared<std::string>(std::move(content));
  KVNAssetBytes out;
  out.data = reinterpret_cast<const uint8_t*>(owner->data());
  out.size = owner->size();
  out.owner = std::move(owner);
  return out;
}

}  // namespace

std::optional<KVNAssetBytes> KVNWebAssetStore::dataForRelativePath(std::string_view path, std::string* mime) const {
  auto rel = normalizeRelPath(path);
  if (!rel) return std::nullopt;
  std::shared_ptr<const State> st = current();
  // Overlay entries are looked up first and win over the base for the same path.
  if (st->overlayMappedPack.owner && st->overlayIndex) {
    auto it = st->overlayIndex->find(*rel);
    if (it != st->overlayIndex->end()) return rangeOf(st->overlayMappedPack, it->second, mime);
  }
  if (st->mappedPack.owner && st->index) {
    auto it = st->index->find(*rel);
    // With a base pack present, a miss ends here and never falls back to the folder.
    if (it == st->index->end()) return std::nullopt;
    return rangeOf(st->mappedPack, it->second, mime);
  }
  if (!st->dirPath) return std::nullopt;
  auto bytes = readFromFolder(*st->dirPath, *rel);
  if (bytes && mime) *mime = guessMime(*rel);
  return bytes;
}

KVNWebAssetStore::Snapshot KVNWebAssetStore::snapshot() const {
  // All fields come from one state pointer, so they describe a single published state.
  std::shared_ptr<const State> st = current();
  Snapshot s;
  s.packPath = st->packPath;
  s.dirPath = st->dirPath;
  s.hasMappedPack = static_cast<bool>(st->mappedPack.owner);
  s.hasIndex = static_cast<bool>(st->index);
  s.indexCount = st->index ? st->index->size() : 0;
  s.hasOverlay = st->overlayMappedPack.owner && st->overlayIndex;
  s.overlayCount = st->overlayIndex ? st->overlayIndex->size() : 0;
  return s;
}

KVNWebAssetStore& KVNWebAssetPack::sharedStore() {
  // The store is never destroyed, so it remains usable during static destruction at exit.
  static KVNWebAssetStore* store = new KVNWebAssetStore();  // lives until the process ends
  return *store;
}
