#include "plugins/package_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "base/crypto.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "plugins/manifest.h"

namespace plugins {

namespace fs = std::filesystem;
using nlohmann::json;

// Store-internal steps shared by staging and the public operations.
bool findPresent(const std::string& pluginId, const std::string& packageSha256, InstalledPackage& out,
                 std::string* archiveOut);
std::string verifyLocked(const InstalledPackage& package, const std::string* archiveRead);

namespace {

std::mutex gRootLock;
std::string gRootOverride;

std::string replaceBackslashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// SHA-256 of a file's bytes, read in blocks; false when it cannot be read.
bool hashFile(const std::string& path, std::string& hex) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  kvn::Sha256 hash;
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    hash.update(buf.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (ok) hex = hash.finishHex();
  return ok;
}

// An in-memory archive opened read-only; closed (discarded) with the object.
class ZipReader {
 public:
  explicit ZipReader(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (src) {
      za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
      if (!za_) zip_source_free(src);
    }
    zip_error_fini(&err);
  }
  ~ZipReader() {
    if (za_) zip_discard(za_);
  }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  bool ok() const { return za_ != nullptr; }
  uint64_t count() const {
    zip_int64_t n = zip_get_num_entries(za_, 0);
    return n < 0 ? 0 : static_cast<uint64_t>(n);
  }
  // Raw entry name (as stored) and declared uncompressed size.
  bool describe(uint64_t index, std::string& name, uint64_t& size) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, index, ZIP_FL_ENC_RAW, &st) != 0) return false;
    if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) || !st.name) return false;
    name = st.name;
    size = st.size;
    return true;
  }
  // Reads an entry to its end. libzip checks the CRC only on the read that reaches
  // the end and does not itself stop at the declared size, so every read error
  // fails, and so does any difference between the bytes and the declared size.
  bool read(uint64_t index, uint64_t declared, std::string& out) const {
    out.clear();
    zip_file_t* f = zip_fopen_index(za_, index, 0);
    if (!f) return false;
    // Reads straight into the output; it grows towards the declared size in steps
    // so that a false declared size costs no more memory than the data read.
    size_t filled = 0;
    out.resize(static_cast<size_t>(std::min<uint64_t>(declared, 16u << 20)));
    bool good = true;
    for (;;) {
      if (filled == out.size() && filled < declared)
        out.resize(static_cast<size_t>(std::min<uint64_t>(declared, uint64_t(out.size()) * 2)));
      char probe[1];
      char* dst = filled < out.size() ? out.data() + filled : probe;
      const size_t room = filled < out.size() ? out.size() - filled : sizeof probe;
      zip_int64_t n = zip_fread(f, dst, room);
      if (n < 0) {
        good = false;
        break;
      }
      if (n == 0) break;
      if (dst == probe) {  // more bytes than declared
        good = false;
        break;
      }
      filled += static_cast<size_t>(n);
    }
    if (zip_fclose(f) != 0) good = false;
    out.resize(filled);
    return good && filled == declared;
  }

 private:
  zip_t* za_ = nullptr;
};

// The outcome of listing one archive: a pure function of its bytes, so it is kept
// for a few archives by their SHA-256 (which the callers have already checked) and
// the same archive is not decompressed and hashed again by the next check.
struct Listing {
  bool entriesOk = false;    // every entry passed the listing checks and decompressed
  bool pluginJsonOk = false;  // "plugin.json" was found and parsed
  json pluginJson;
  FileHashes hashes;          // complete when entriesOk
};

Listing listArchive(const std::string& archive) {
  Listing out;
  ZipReader zip(archive);
  if (!zip.ok()) return out;
  uint64_t total = 0;
  std::set<std::string> seen;
  std::string raw, bytes;
  const uint64_t count = zip.count();
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t size = 0;
    if (!zip.describe(i, raw, size)) return out;
    if (!raw.empty() && raw.back() == '/') continue;  // folder entry
    const std::string name = replaceBackslashes(raw);
    total = size > kMaxPackageUnpackedBytes ? kMaxPackageUnpackedBytes + 1 : total + size;
    if (!checkPackagePath(name)) return out;
    if (!seen.insert(asciiLower(name)).second) return out;
    if (total > kMaxPackageUnpackedBytes || seen.size() > kMaxPackageEntries) return out;
    if (name == "plugin.json" && size > kMaxPluginJsonBytes) return out;
    if (!zip.read(i, size, bytes)) return out;
    out.hashes[name] = sha256Hex(bytes);
    if (name == "plugin.json") {
      // A plugin.json that is not JSON fails only the callers that want its value.
      if (auto parsed = kvn::json::parse(bytes)) {
        out.pluginJson = std::move(*parsed);
        out.pluginJsonOk = true;
      }
    }
  }
  out.entriesOk = true;
  return out;
}

std::mutex gListingLock;
std::vector<std::pair<std::string, std::shared_ptr<const Listing>>> gListings;  // newest last
constexpr size_t kKeptListings = 8;

// The listing of an archive whose SHA-256 is archiveSha256 (already verified by the caller).
std::shared_ptr<const Listing> listingFor(const std::string& archive, const std::string& archiveSha256) {
  {
    std::lock_guard<std::mutex> lk(gListingLock);
    for (const auto& [sha, listing] : gListings)
      if (sha == archiveSha256) return listing;
  }
  auto listing = std::make_shared<const Listing>(listArchive(archive));
  std::lock_guard<std::mutex> lk(gListingLock);
  gListings.emplace_back(archiveSha256, listing);
  if (gListings.size() > kKeptListings) gListings.erase(gListings.begin());
  return listing;
}

bool listingResult(const Listing& listing, json* pluginJson, FileHashes* hashes) {
  if (!listing.entriesOk) return false;
  if (pluginJson) {
    if (!listing.pluginJsonOk) return false;
    *pluginJson = listing.pluginJson;
  }
  if (hashes) *hashes = listing.hashes;
  return true;
}

// Unpacks the archive; hashes come from the archive's listing when it passed,
// else they are computed from the bytes written.
std::string extractWithListing(const std::string& archive, const Listing* listing, const std::string& versionFolder,
                               FileHashes& hashes) {
  ZipReader zip(archive);
  if (!zip.ok()) return "package zip invalid";
  const FileHashes* known = listing && listing->entriesOk ? &listing->hashes : nullptr;
  std::string raw, bytes;
  const uint64_t count = zip.count();
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t size = 0;
    if (!zip.describe(i, raw, size)) return "package zip invalid";
    if (!raw.empty() && raw.back() == '/') continue;
    // The path rule keeps every name inside the version folder: no absolute
    // names, drive letters, empty, "." or ".." components with either separator.
    if (!checkPackagePath(raw)) return "path rejected";
    if (!zip.read(i, size, bytes)) return "package zip invalid";
    const std::string name = replaceBackslashes(raw);
    // Entries are always written as regular files (a link entry's target text
    // becomes the file's bytes), so no link can lead a later write elsewhere.
    if (!writeFile(versionFolder + "/" + name, bytes)) return "package zip invalid";
    auto it = known ? known->find(name) : FileHashes::const_iterator();
    hashes[name] = known && it != known->end() ? it->second : sha256Hex(bytes);
  }
  return "";
}

std::string versionPath(const std::string& pluginId, const std::string& version, const char* suffix) {
  return pluginDirectory(pluginId) + "/" + version + suffix;
}

std::string filesJson(const FileHashes& hashes) {
  json files = json::object();
  for (const auto& [name, hex] : hashes) files[name] = hex;
  return kvn::json::dump(json{{"files", files}});
}

bool writeStateFile(const std::string& path, const std::string& bytes) {
  return kvn::writeFileAtomic(path, bytes);
}

void removeVersion(const std::string& pluginId, const std::string& version) {
  std::error_code ec;
  fs::remove_all(versionPath(pluginId, version, ""), ec);
  fs::remove(versionPath(pluginId, version, ".zip"), ec);
  fs::remove(versionPath(pluginId, version, ".files.json"), ec);
  fs::remove(versionPath(pluginId, version, ".signature.json"), ec);
}

// archiveHashChecked: the caller has just checked that the archive hashes to packageSha256.
std::string storeLocked(const std::string& pluginId, const std::string& version, const std::string& packageSha256,
                        const std::string& archive, InstalledPackage* out, bool archiveHashChecked) {
  if (!isValidPluginId(pluginId) || !isValidVersion(version) || !isValidSha256(packageSha256) || archive.empty())
    return "package hash mismatch";
  if (pluginsRoot().empty()) return "package missing";
  if (!archiveHashChecked && sha256Hex(archive) != packageSha256) return "package hash mismatch";

  const std::string dir = versionPath(pluginId, version, "");
  std::error_code ec;
  fs::remove_all(dir, ec);
  FileHashes hashes;
  std::string failure = extractWithListing(archive, listingFor(archive, packageSha256).get(), dir, hashes);
  if (!failure.empty()) {
    fs::remove_all(dir, ec);
    return failure;
  }
  if (!writeStateFile(versionPath(pluginId, version, ".zip"), archive)) return "package zip invalid";
  writeStateFile(versionPath(pluginId, version, ".files.json"), filesJson(hashes));

  std::vector<std::string> versions = readVersions(pluginId);
  versions.erase(std::remove(versions.begin(), versions.end(), version), versions.end());
  versions.push_back(version);
  while (versions.size() > 2) {
    std::string oldest = versions.front();
    versions.erase(versions.begin());
    // Only names that are valid versions can be paths of their own in the plugin folder.
    if (isValidVersion(oldest)) removeVersion(pluginId, oldest);
  }
  writeVersions(pluginId, versions);
  if (out) *out = InstalledPackage{pluginId, version, packageSha256, dir};
  return "";
}

// Finds the value of the last top-level member "zipBase64" when it is a string of
// plain printable ASCII (no escapes), so that the raw text between its quotes is
// exactly its value. Gives up (false) on anything unusual: a top level that is not
// an object, a top-level key with an escape (it might spell the same name), or a
// last "zipBase64" value that is not such a string. Malformed text elsewhere is
// left to the JSON parser, which sees the same text around the value.
bool findPlainArchiveText(std::string_view text, size_t& begin, size_t& end) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= n || text[i] != '{') return false;
  int depth = 0;
  bool expectKey = false, keyIsTarget = false, valueIsTarget = false, found = false;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const bool valueStart = depth == 1 && valueIsTarget && c != ':';
    if (valueStart) valueIsTarget = false;
    if (c == '"') {
      const char* quote = static_cast<const char*>(std::memchr(text.data() + i + 1, '"', n - i - 1));
      if (!quote) return false;
      size_t close = static_cast<size_t>(quote - text.data());
      const bool escaped = std::memchr(text.data() + i + 1, '\\', close - i - 1) != nullptr;
      if (escaped) {  // walk the escapes to the real closing quote
        size_t j = i + 1;
        while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        if (j >= n) return false;
        close = j;
      }
      if (depth == 1 && expectKey) {
        if (escaped) return false;
        keyIsTarget = text.substr(i + 1, close - i - 1) == "zipBase64";
        expectKey = false;
      } else if (valueStart) {
        unsigned bad = escaped;
        for (size_t k = i + 1; k < close; ++k) {
          const unsigned char u = static_cast<unsigned char>(text[k]);
          bad |= (u < 0x20) | (u > 0x7e);
        }
        found = !bad;
        begin = i + 1;
        end = close;
      }
      i = close;
      continue;
    }
    if (valueStart) found = false;
    switch (c) {
      case '{':
      case '[':
        ++depth;
        if (depth == 1) expectKey = true;
        break;
      case '}':
      case ']':
        --depth;
        break;
      case ',':
        if (depth == 1) expectKey = true;
        break;
      case ':':
        if (depth == 1) valueIsTarget = keyIsTarget;
        break;
      default:
        break;
    }
  }
  return found;
}

// The request parsed; zipBase64 is set when the value was taken from the raw text. A large
// archive text is not run through the JSON parser when it needs no unescaping: the
// parser gets the request with that value emptied, and zipBase64 views the raw text.
std::optional<json> parseStageRequest(const std::string& requestJson, std::string& scratch,
                                      std::optional<std::string_view>& zipBase64) {
  size_t begin = 0, end = 0;
  if (requestJson.size() >= 4096 && findPlainArchiveText(requestJson, begin, end)) {
    scratch.reserve(requestJson.size() - (end - begin));
    scratch.assign(requestJson, 0, begin);
    scratch.append(requestJson, end, std::string::npos);
    auto parsed = kvn::json::parse(scratch);
    if (parsed && parsed->is_object()) {
      auto it = parsed->find("zipBase64");
      if (it != parsed->end() && it->is_string() && it->get_ref<const std::string&>().empty()) {
        zipBase64 = std::string_view(requestJson).substr(begin, end - begin);
        return parsed;
      }
    }
    if (!parsed) return std::nullopt;
  }
  return kvn::json::parse(requestJson);
}

std::string stageLocked(const std::string& requestJson) {
  std::string scratch;
  std::optional<std::string_view> rawZipBase64;
  auto parsed = parseStageRequest(requestJson, scratch, rawZipBase64);
  if (!parsed || !parsed->is_object()) return "package signature invalid";
  const json& req = *parsed;
  const std::string pluginId = req.value("pluginId", std::string());
  const std::string version = req.value("version", std::string());
  const std::string packageSha256 = req.value("packageSha256", std::string());
  if (!isValidPluginId(pluginId) || !isValidVersion(version) || !isValidSha256(packageSha256))
    return "package hash mismatch";

  std::string_view zipBase64;
  if (rawZipBase64) {
    zipBase64 = *rawZipBase64;
  } else if (auto it = req.find("zipBase64"); it != req.end()) {
    zipBase64 = it->get_ref<const std::string&>();  // throws (signature invalid) when not a text
  }
  auto archive = decodePackageArchive(zipBase64);
  if (!archive) return "package zip invalid";

  auto manifestIt = req.find("signedManifest");
  if (manifestIt == req.end()) return "package signature missing";
  const json& manifest = *manifestIt;
  std::string failure = verifySignedManifest(pluginId, version, packageSha256, *archive, manifest);
  if (!failure.empty()) return failure;

  json platforms = manifest.contains("platforms") ? manifest["platforms"] : json::array({"windows"});
  if (!platforms.is_array() || std::find(platforms.begin(), platforms.end(), json(kPlatformName)) == platforms.end())
    return "platform rejected";
  if (auto it = req.find("platform"); it != req.end() && !(it->is_string() && *it == kPlatformName))
    return "platform rejected";

  InstalledPackage found;
  std::string stored;
  bool intact = false;
  if (findPresent(pluginId, packageSha256, found, &stored) && found.version == version)
    intact = verifyLocked(found, &stored).empty();
  if (!intact) {
    // verifySignedManifest has checked the archive's SHA-256.
    failure = storeLocked(pluginId, version, packageSha256, *archive, nullptr, true);
    if (!failure.empty()) return failure;
  }
  if (!writeStateFile(versionPath(pluginId, version, ".signature.json"), kvn::json::dump(manifest)))
    return "package signature storage failed";
  return "";
}

// Builds a one-entry archive in memory; nullopt when libzip fails.
std::optional<std::string> buildSingleEntryZip(const std::string& name, const std::string& data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) {
    zip_error_fini(&err);
    return std::nullopt;
  }
  zip_source_keep(out);
  std::optional<std::string> result;
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (za) {
    bool ok = false;
    zip_source_t* entry = zip_source_buffer(za, data.data(), data.size(), 0);
    if (entry) {
      zip_int64_t idx = zip_file_add(za, name.c_str(), entry, ZIP_FL_ENC_UTF_8);
      if (idx < 0) zip_source_free(entry);
      else ok = zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1) == 0;
    }
    if (ok && zip_close(za) == 0) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_source_stat(out, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && zip_source_open(out) == 0) {
        std::string bytes(static_cast<size_t>(st.size), '\0');
        zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
        zip_source_close(out);
        if (n >= 0 && static_cast<uint64_t>(n) == st.size) result = std::move(bytes);
      }
    } else {
      zip_discard(za);
    }
  }
  zip_source_free(out);
  zip_error_fini(&err);
  return result;
}

}  // namespace

void logLaunchRejected(const std::string& text) {
  std::fprintf(stdout, "[plugin] launch rejected: %s\n", KVNLogEscape(text).c_str());
  std::fflush(stdout);
}

std::string sha256Hex(std::string_view bytes) { return kvn::sha256Hex(bytes); }

std::optional<std::string> decodeBase64(std::string_view text) {
  // 0-63: a digit of either alphabet; 64: "="; 255: dropped.
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t;
    t.fill(255);
    for (int i = 0; i < 26; ++i) {
      t['A' + i] = static_cast<uint8_t>(i);
      t['a' + i] = static_cast<uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(52 + i);
    t['+'] = t['-'] = 62;
    t['/'] = t['_'] = 63;
    t['='] = 64;
    return t;
  }();
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  size_t kept = 0;
  for (size_t i = 0; i < size; ++i) kept += table[in[i]] != 255;
  if (kept % 4 != 0) return std::nullopt;
  std::string out(kept / 4 * 3, '\0');
  char* o = out.data();
  uint8_t quad[4];
  size_t q = 0;
  for (size_t i = 0; i < size; ++i) {
    // Whole groups of four digits (the usual case) are decoded at once.
    while (q == 0 && i + 4 <= size) {
      const uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
      if ((a | b | c | d) >= 64) break;
      const uint32_t bits = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
      o[0] = static_cast<char>(bits >> 16);
      o[1] = static_cast<char>(bits >> 8);
      o[2] = static_cast<char>(bits);
      o += 3;
      i += 4;
    }
    if (i >= size) break;
    const uint8_t v = table[in[i]];
    if (v == 255) continue;
    quad[q++] = v;
    if (q < 4) continue;
    q = 0;
    // "=" counts as 0 except where it suppresses the group's second or third byte.
    const uint32_t bits = (uint32_t(quad[0] & 63) << 18) | (uint32_t(quad[1] & 63) << 12) |
                          (uint32_t(quad[2] == 64 ? 0 : quad[2]) << 6) | uint32_t(quad[3] == 64 ? 0 : quad[3]);
    *o++ = static_cast<char>(bits >> 16);
    if (quad[2] != 64) *o++ = static_cast<char>(bits >> 8);
    if (quad[3] != 64) *o++ = static_cast<char>(bits);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::optional<std::string> decodePackageArchive(std::string_view zipBase64) {
  auto archive = decodeBase64(zipBase64);
  if (!archive || archive->size() > kMaxPackageArchiveBytes) return std::nullopt;
  return archive;
}

bool isValidPluginId(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool isValidVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || v == "." || v == "..") return false;
  bool chars = std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
  if (!chars) return false;
  return v != "versions.json" && !endsWith(v, ".zip") && !endsWith(v, ".files.json") &&
         !endsWith(v, ".signature.json");
}

bool isValidSha256(std::string_view sha) {
  return sha.size() == 64 &&
         std::all_of(sha.begin(), sha.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool checkPackagePath(std::string_view path) {
  if (path.empty() || path.size() > 512) return false;
  if (path[0] == '/' || path[0] == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find_first_of("/\\", start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string requirePackagePath(std::string_view path) { return checkPackagePath(path) ? "" : "path rejected"; }

std::string pluginsRoot() {
  {
    std::lock_guard<std::mutex> lk(gRootLock);
    if (!gRootOverride.empty()) return gRootOverride;
  }
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::string(data) + "/Korvane/plugins";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  return std::string(home) + "/.local/share/Korvane/plugins";
}

void setPluginsRootOverride(const std::string& root) {
  std::lock_guard<std::mutex> lk(gRootLock);
  gRootOverride = root;
}

std::string pluginDirectory(const std::string& pluginId) { return pluginsRoot() + "/" + pluginId; }

std::recursive_mutex& storeMutex() {
  static std::recursive_mutex m;
  return m;
}

bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Sized from fstat and read in place; a file that grows meanwhile is read on to its end.
  struct stat st;
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.resize(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  bool ok = true;
  for (;;) {
    if (filled == data.size()) data.resize(std::max<size_t>(data.size() * 2, 65536));
    ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(filled);
  if (ok) out = std::move(data);
  return ok;
}

bool writeFile(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  // Never follows a link at the final component: the store creates no links, so one
  // found here was not put there by the store.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  bool ok = true;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

std::vector<std::string> readVersions(const std::string& pluginId) {
  std::vector<std::string> out;
  std::string text;
  if (!readFile(pluginDirectory(pluginId) + "/versions.json", text)) return out;
  auto parsed = kvn::json::parse(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

bool writeVersions(const std::string& pluginId, const std::vector<std::string>& versions) {
  return writeStateFile(pluginDirectory(pluginId) + "/versions.json", kvn::json::dump(json(versions)));
}

bool readPackageZip(const std::string& archive, json* pluginJson, FileHashes* hashes) {
  return listingResult(listArchive(archive), pluginJson, hashes);
}

std::string extractPackage(const std::string& archive, const std::string& versionFolder, FileHashes& hashes) {
  return extractWithListing(archive, nullptr, versionFolder, hashes);
}

std::string verifySignedManifest(const std::string& pluginId, const std::string& version,
                                 const std::string& packageSha256, const std::string& archive,
                                 const json& signedManifest) {
  try {
    if (!signedManifest.is_object()) return "package signature invalid";
    // Only the JSON integer 3 is accepted; a float (of any size) is never converted.
    if (kvn::json::integerMember(signedManifest, "sigVersion") != std::optional<int64_t>(3))
      return "package signature invalid";
    if (signedManifest.value("id", std::string()) != pluginId ||
        signedManifest.value("version", std::string()) != version ||
        signedManifest.value("sha256", std::string()) != packageSha256 || sha256Hex(archive) != packageSha256)
      return "package signature invalid";
    auto signature = decodeBase64(signedManifest.value("signature", std::string()));
    if (!signature) return "package signature invalid";
    if (!verifyManifestSignature(signingPayload(signedManifest), *signature)) return "package signature invalid";

    json pluginJson;
    if (!listingResult(*listingFor(archive, packageSha256), &pluginJson, nullptr)) return "package manifest invalid";
    std::vector<std::string> copied = {"sha256", "sigVersion"};
    for (const auto& f : signedBooleanFields()) copied.push_back(f);
    for (const auto& key : copied) {
      if (auto it = signedManifest.find(key); it != signedManifest.end()) pluginJson[key] = *it;
      else pluginJson.erase(key);
    }
    if (signingPayload(pluginJson) != signingPayload(signedManifest)) return "package manifest mismatch";
    if (signedManifest.value("runtime", std::string()) != "native" ||
        signedManifest.value("sandbox", std::string()) != "process")
      return "package runtime rejected";
    return "";
  } catch (...) {
    return "package signature invalid";
  }
}

std::string stagePackage(const std::string& requestJson) {
  std::lock_guard<std::recursive_mutex> lk(storeMutex());
  std::string failure;
  try {
    failure = stageLocked(requestJson);
  } catch (...) {
    failure = "package signature invalid";
  }
  if (!failure.empty()) logLaunchRejected(failure);
  return failure;
}

std::string storePackage(const std::string& pluginId, const std::string& version, const std::string& packageSha256,
                         const std::string& archive, InstalledPackage* out) {
  std::lock_guard<std::recursive_mutex> lk(storeMutex());
  return storeLocked(pluginId, version, packageSha256, archive, out, false);
}

// The lookup; archiveOut (when given) receives the bytes of the matching archive.
bool findPresent(const std::string& pluginId, const std::string& packageSha256, InstalledPackage& out,
                 std::string* archiveOut) {
  if (!isValidPluginId(pluginId) || !isValidSha256(packageSha256) || pluginsRoot().empty()) return false;
  std::vector<std::string> versions = readVersions(pluginId);
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (!isValidVersion(*it)) continue;
    std::string bytes;
    if (!readFile(versionPath(pluginId, *it, ".zip"), bytes)) continue;
    if (sha256Hex(bytes) != packageSha256) continue;
    out = InstalledPackage{pluginId, *it, packageSha256, versionPath(pluginId, *it, "")};
    if (archiveOut) *archiveOut = std::move(bytes);
    return true;
  }
  return false;
}

bool packagePresent(const std::string& pluginId, const std::string& packageSha256, InstalledPackage& out) {
  return findPresent(pluginId, packageSha256, out, nullptr);
}

// archiveRead: the bytes of P/V.zip when the caller has just read them and found that
// they hash to the record's packageSha256, holding the store mutex since.
std::string verifyLocked(const InstalledPackage& package, const std::string* archiveRead) {
  if (!isValidPluginId(package.pluginId) || !isValidVersion(package.version) || pluginsRoot().empty())
    return "package tampered";
  std::string ownRead;
  if (!archiveRead) {
    if (!readFile(versionPath(package.pluginId, package.version, ".zip"), ownRead)) return "package tampered";
    if (sha256Hex(ownRead) != package.packageSha256) return "package tampered";
    archiveRead = &ownRead;
  }
  const std::string& archive = *archiveRead;
  const std::shared_ptr<const Listing> listing = listingFor(archive, package.packageSha256);
  if (!listing->entriesOk || listing->hashes.empty()) return "package zip invalid";
  const FileHashes& listed = listing->hashes;

  const fs::path dir = versionPath(package.pluginId, package.version, "");
  bool intact = true;
  std::set<std::string> matched;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) intact = false;
  for (; intact && it != end; it.increment(ec)) {
    if (ec) {
      intact = false;
      break;
    }
    std::error_code sec;
    if (!fs::is_regular_file(it->path(), sec)) continue;
    const std::string rel = replaceBackslashes(it->path().lexically_relative(dir).generic_string());
    auto want = listed.find(rel);
    std::string hex;
    if (want == listed.end() || !hashFile(it->path().string(), hex) || hex != want->second) {
      intact = false;
      break;
    }
    matched.insert(rel);
  }
  if (ec) intact = false;
  if (intact && matched.size() == listed.size()) return "";

  fs::remove_all(dir, ec);
  FileHashes restored;
  extractWithListing(archive, listing.get(), dir.string(), restored);
  writeStateFile(versionPath(package.pluginId, package.version, ".files.json"), filesJson(restored));
  return "package tampered";
}

std::string verifyInstalledFiles(const InstalledPackage& package) {
  std::lock_guard<std::recursive_mutex> lk(storeMutex());
  return verifyLocked(package, nullptr);
}

std::string removePackage(const std::string& pluginId) {
  std::lock_guard<std::recursive_mutex> lk(storeMutex());
  if (!isValidPluginId(pluginId) || pluginsRoot().empty()) return "path rejected";
  std::error_code ec;
  fs::remove_all(pluginDirectory(pluginId), ec);
  return ec ? "package removal failed" : "";
}

std::string installExecutable(const std::string& pluginId, const std::string& version, const std::string& localPath,
                              const std::string& packagePath, InstalledPackage& out) {
  if (!checkPackagePath(packagePath)) return "path rejected";
  std::string data;
  if (!readFile(localPath, data)) return "executable missing";
  auto archive = buildSingleEntryZip(packagePath, data);
  if (!archive) return "package zip invalid";
  return storePackage(pluginId, version, sha256Hex(*archive), *archive, &out);
}

}  // namespace plugins
