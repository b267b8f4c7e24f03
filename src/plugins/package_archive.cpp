#include "plugins/package_archive.h"

#include <zip.h>

#include <algorithm>
#include <set>

#include "base/json_util.h"

namespace plugins {

using nlohmann::json;

namespace {

std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string replaceBackslashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

ZipReader::ZipReader(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src) {
    za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za_) zip_source_free(src);
  }
  zip_error_fini(&err);
}

ZipReader::~ZipReader() {
  if (za_) zip_discard(za_);
}

uint64_t ZipReader::count() const {
  zip_int64_t n = zip_get_num_entries(za_, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

bool ZipReader::describe(uint64_t index, std::string& name, uint64_t& size) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_, index, ZIP_FL_ENC_RAW, &st) != 0) return false;
  if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) || !st.name) return false;
  name = st.name;
  size = st.size;
  return true;
}

bool ZipReader::read(uint64_t index, uint64_t declared, std::string& out) const {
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

bool listingResult(const Listing& listing, json* pluginJson, FileHashes* hashes) {
  if (!listing.entriesOk) return false;
  if (pluginJson) {
    if (!listing.pluginJsonOk) return false;
    *pluginJson = listing.pluginJson;
  }
  if (hashes) *hashes = listing.hashes;
  return true;
}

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

}  // namespace plugins
