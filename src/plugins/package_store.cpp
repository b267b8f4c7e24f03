/*
 * Keeps installed plugin packages in one folder per plugin under the plugins root. Each version
 * has a folder of unpacked files, its archive "<version>.zip", a "<version>.files.json" of
 * per-file SHA-256 hashes and, after staging, "<version>.signature.json". "versions.json" lists at
 * most two versions, oldest first. stagePackage decodes a request's archive, checks its signed
 * manifest and platform, and stores it unless an intact copy is already present; storePackage and
 * installExecutable store directly. verifyLocked re-hashes the unpacked files against the
 * archive's listing and re-extracts them on any difference. Public operations take storeMutex();
 * the *Locked helpers expect the caller to hold it.
 */
#include "plugins/package_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "plugins/listing_cache.h"
#include "plugins/manifest_check.h"
#include "plugins/package_archive.h"
#include "plugins/stage_request.h"
#include "plugins/zip_writer.h"

namespace plugins {

namespace fs = std::filesystem;
using nlohmann::json;

// Store-internal steps shared by staging and the public operations.
bool findPresent(const std::string& pluginId, const std::string& packageSha256, InstalledPackage& out,
                 std::string* archiveOut);
// archiveRead, when given, must be bytes the caller has already hashed against the record.
std::string verifyLocked(const InstalledPackage& package, const std::string* archiveRead);

namespace {

// Guards gRootOverride only; the store itself is guarded by storeMutex().
std::mutex gRootLock;
// When not empty, pluginsRoot returns this instead of the folder it would compute.
std::string gRootOverride;

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// SHA-256 of a file's bytes, read in blocks; false when it cannot be read.
bool hashFile(const std::string& path, std::string& hex) {
  // O_CLOEXEC keeps the descriptor out of any child process started in the meantime.
  kvn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  kvn::Sha256 hash;
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), 1 << 20);
    if (n < 0) {
      // An interrupted read is retried rather than counted as a failure.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    hash.update(buf.get(), static_cast<size_t>(n));
  }
  // The descriptor is closed first, and hex is written only when every read succeeded.
  fd.reset();
  if (ok) hex = hash.finishHex();
  return ok;
}

// The suffix "" gives the version folder itself, "<root>/<id>/<version>"; ".zip" gives its archive
// beside it.
std::string versionPath(const std::string& pluginId, const std::string& version, const char* suffix) {
  return pluginDirectory(pluginId) + "/" + version + suffix;
}

// Writes {"files":{name:hex,...}}, the content of a version's .files.json.
std::string filesJson(const FileHashes& hashes) {
  json files = json::object();
  for (const auto& [name, hex] : hashes) files[name] = hex;
  return kvn::json::dump(json{{"files", files}});
}

bool writeStateFile(const std::string& path, const std::string& bytes) {
  return kvn::writeFileAtomic(path, bytes);
}

// The temporary name writeStateFile's write goes through: "<file>.tmp-" and 12 hex digits.
constexpr std::string_view kStateTemporaryMarker = ".tmp-";
constexpr size_t kStateTemporaryHexChars = 12;

// A name that only a cut-short writeStateFile leaves in a plugin folder: the temporary of
// "versions.json" or of a version's ".zip", ".files.json" or ".signature.json".
bool isStateTemporaryName(std::string_view name) {
  // Example: "1.2.0.zip.tmp-0123456789ab" has 12 hex digits after ".tmp-" and leaves "1.2.0.zip",
  // which ends in ".zip" over the valid version "1.2.0", so it matches.
  const size_t marker = kStateTemporaryMarker.size();
  // At least one character must come before the marker and the 12 hex digits.
  if (name.size() <= marker + kStateTemporaryHexChars) return false;
  const std::string_view hex = name.substr(name.size() - kStateTemporaryHexChars);
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  if (name.substr(name.size() - kStateTemporaryHexChars - marker, marker) != kStateTemporaryMarker) return false;
  const std::string_view file = name.substr(0, name.size() - kStateTemporaryHexChars - marker);
  if (file == "versions.json") return true;
  for (std::string_view suffix : {".zip", ".files.json", ".signature.json"})
    if (hasSuffix(file, suffix) && isValidVersion(file.substr(0, file.size() - suffix.size()))) return true;
  return false;
}

// Errors are ignored, so pieces that are already gone are simply skipped.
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
  // Every invalid input is reported as a hash mismatch.
  if (!isValidPluginId(pluginId) || !isValidVersion(version) || !isValidSha256(packageSha256) || archive.empty())
    return "package hash mismatch";
  // An empty root means there is no store; see pluginsRoot.
  if (pluginsRoot().empty()) return "package missing";
  // Callers that have just hashed the archive skip a second pass over it.
  if (!archiveHashChecked && sha256Hex(archive) != packageSha256) return "package hash mismatch";

  const std::string dir = versionPath(pluginId, version, "");
  std::error_code ec;
  // Any earlier folder for this version is cleared first, so no stale file survives the unpack.
  fs::remove_all(dir, ec);
  FileHashes hashes;
  // When the listing from listingFor passed, its hashes are used instead of hashing every written
  // file again; a failed unpack removes the partial folder.
  std::string failure = extractWithListing(archive, listingFor(archive, packageSha256).get(), dir, hashes);
  if (!failure.empty()) {
    fs::remove_all(dir, ec);
    return failure;
  }
  // The archive is written only after a successful unpack, and versions.json is written last. A
  // store cut short before that leaves unlisted files, which removeStoreLeftovers deletes.
  if (!writeStateFile(versionPath(pluginId, version, ".zip"), archive)) return "package zip invalid";
  writeStateFile(versionPath(pluginId, version, ".files.json"), filesJson(hashes));

  // Storing a version again moves it to the end of the list, the newest place.
  std::vector<std::string> versions = readVersions(pluginId);
  versions.erase(std::remove(versions.begin(), versions.end(), version), versions.end());
  versions.push_back(version);
  // Keeps the two newest. With ["1.0","1.1"], storing "1.2" gives ["1.0","1.1","1.2"]; "1.0" is
  // then deleted from disk and from the list, leaving ["1.1","1.2"].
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

std::string stageLocked(const std::string& requestJson) {
  std::string scratch;
  std::optional<std::string_view> rawZipBase64;
  // parseStageRequest can return the archive text through rawZipBase64 instead of inside the
  // parsed object; either source is used below.
  auto parsed = parseStageRequest(requestJson, scratch, rawZipBase64);
  if (!parsed || !parsed->is_object()) return "package signature invalid";
  const json& req = *parsed;
  const std::string pluginId = req.value("pluginId", std::string());
  const std::string version = req.value("version", std::string());
  const std::string packageSha256 = req.value("packageSha256", std::string());
  // Checked before any decoding, so a bad id or version never reaches a path.
  if (!isValidPluginId(pluginId) || !isValidVersion(version) || !isValidSha256(packageSha256))
    return "package hash mismatch";

  std::string_view zipBase64;
  if (rawZipBase64) {
    zipBase64 = *rawZipBase64;
  } else if (auto it = req.find("zipBase64"); it != req.end()) {
    zipBase64 = it->get_ref<const std::string&>();  // throws (signature invalid) when not a text
  }
  // Fails when the count of kept characters is not a multiple of four, or when the decoded bytes
  // exceed the archive limit.
  auto archive = decodePackageArchive(zipBase64);
  if (!archive) return "package zip invalid";

  auto manifestIt = req.find("signedManifest");
  if (manifestIt == req.end()) return "package signature missing";
  const json& manifest = *manifestIt;
  // Yields the first failing check's text; "" lets staging continue.
  std::string failure = verifySignedManifest(pluginId, version, packageSha256, *archive, manifest);
  if (!failure.empty()) return failure;

  // A manifest without "platforms" counts as listing only "windows".
  json platforms = manifest.contains("platforms") ? manifest["platforms"] : json::array({"windows"});
  if (!platforms.is_array() || std::find(platforms.begin(), platforms.end(), json(kPlatformName)) == platforms.end())
    return "platform rejected";
  // A request does not have to name a platform, but when it does, the name must be the text
  // kPlatformName.
  if (auto it = req.find("platform"); it != req.end() && !(it->is_string() && *it == kPlatformName))
    return "platform rejected";

  InstalledPackage found;
  std::string stored;
  bool intact = false;
  // An archive already stored under this hash and version is re-verified instead of rewritten. If
  // verifyLocked finds damage, it re-extracts the files itself and reports "package tampered", and
  // the package is then stored again.
  if (findPresent(pluginId, packageSha256, found, &stored) && found.version == version)
    intact = verifyLocked(found, &stored).empty();
  if (!intact) {
    // verifySignedManifest has checked the archive's SHA-256.
    failure = storeLocked(pluginId, version, packageSha256, *archive, nullptr, true);
    if (!failure.empty()) return failure;
  }
  // The signed manifest is saved on every successful stage, including when the files were already
  // intact.
  if (!writeStateFile(versionPath(pluginId, version, ".signature.json"), kvn::json::dump(manifest)))
    return "package signature storage failed";
  return "";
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
  // Decodes the standard and URL-safe alphabets alike; whitespace and any other byte outside the
  // table is skipped, while "=" counts toward the multiple of four.
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  size_t kept = 0;
  for (size_t i = 0; i < size; ++i) kept += table[in[i]] != 255;
  // The output is sized for whole groups and trimmed once padding is known. "QQ==" reserves 3
  // bytes; Q is 16, so the bits are 0x410000, and only the byte 0x41 is kept because the last two
  // digits are "=".
  if (kept % 4 != 0) return std::nullopt;
  std::string out(kept / 4 * 3, '\0');
  char* o = out.data();
  uint8_t quad[4];
  size_t q = 0;
  for (size_t i = 0; i < size; ++i) {
    // Whole groups of four digits (the usual case) are decoded at once.
    while (q == 0 && i + 4 <= size) {
      // Four digits at a time; any "=" or skipped byte among them (value 64 or 255) leaves that
      // group to the per-byte path below.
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
  // The size limit is applied to the decoded bytes, not to the base64 text.
  if (!archive || archive->size() > kMaxPackageArchiveBytes) return std::nullopt;
  return archive;
}

bool isValidPluginId(std::string_view id) {
  // Lowercase letters, digits, '-' and '.', up to 64 characters; because no separator is allowed,
  // an id is always a single folder name under the root.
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
  // A version names a folder beside versions.json and beside other versions' .zip, .files.json and
  // .signature.json, so names that could collide are refused: version "1.zip" would be the archive
  // path of version "1".
  return v != "versions.json" && !hasSuffix(v, ".zip") && !hasSuffix(v, ".files.json") &&
         !hasSuffix(v, ".signature.json");
}

// Exactly 64 lowercase hex digits; uppercase is refused.
bool isValidSha256(std::string_view sha) {
  return sha.size() == 64 &&
         std::all_of(sha.begin(), sha.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool checkPackagePath(std::string_view path) {
  // "bin/tool" passes; "/x", "C:x", "a//b", "a/", "./a" and "a/../b" fail, and backslashes split
  // components in the same way.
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
    // A non-empty override takes precedence over the environment.
    if (!gRootOverride.empty()) return gRootOverride;
  }
  // Without a home folder of the user's own there is no store, rather than one in a
  // folder the password database or a fallback names.
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // A store exists only with an absolute XDG_DATA_HOME or a non-empty HOME; otherwise "" is
  // returned, and each operation then treats the store as missing.
  if (!(data && *data == '/') && !(home && *home)) return "";
  return (kvn::paths::applicationSupport() / "Korvane" / "plugins").string();
}

void setPluginsRootOverride(const std::string& root) {
  std::lock_guard<std::mutex> lk(gRootLock);
  gRootOverride = root;
}

std::string pluginDirectory(const std::string& pluginId) { return pluginsRoot() + "/" + pluginId; }

// Taken by each public store operation; functions named *Locked assume the caller already holds
// it.
std::mutex& storeMutex() {
  static auto* m = new std::mutex();  // never destroyed: plugin threads may still stage or launch at exit
  return *m;
}

bool writeFile(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  fs::path p(path);
  // Parent folders are created as needed; if that fails, the open below fails too.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  // Never follows a link at the final component: the store creates no links, so one
  // found here was not put there by the store.
  kvn::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return false;
  size_t off = 0;
  bool ok = true;
  // Loops over short writes and retries EINTR.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // A failing close counts as a failed write.
  if (fd.close() != 0) ok = false;
  return ok;
}

std::vector<std::string> readVersions(const std::string& pluginId) {
  std::vector<std::string> out;
  std::string text;
  // A missing, unreadable or malformed list reads as no versions, and non-text items are skipped;
  // storeLocked keeps the list oldest first.
  if (!kvn::readFile(pluginDirectory(pluginId) + "/versions.json", text)) return out;
  auto parsed = kvn::json::parse(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

bool writeVersions(const std::string& pluginId, const std::vector<std::string>& versions) {
  // Goes through writeStateFile, whose temporary names isStateTemporaryName recognises.
  return writeStateFile(pluginDirectory(pluginId) + "/versions.json", kvn::json::dump(json(versions)));
}

bool readPackageZip(const std::string& archive, json* pluginJson, FileHashes* hashes) {
  return listingResult(listArchive(archive), pluginJson, hashes);
}

std::string extractPackage(const std::string& archive, const std::string& versionFolder, FileHashes& hashes) {
  return extractWithListing(archive, nullptr, versionFolder, hashes);
}

std::string stagePackage(const std::string& requestJson) {
  // Any exception from stageLocked, such as a non-text zipBase64 member, is reported as "package
  // signature invalid", and every failure is logged.
  std::lock_guard<std::mutex> lk(storeMutex());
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
  std::lock_guard<std::mutex> lk(storeMutex());
  // Passes false, so storeLocked hashes the archive itself.
  return storeLocked(pluginId, version, packageSha256, archive, out, false);
}

// The lookup; archiveOut (when given) receives the bytes of the matching archive.
bool findPresent(const std::string& pluginId, const std::string& packageSha256, InstalledPackage& out,
                 std::string* archiveOut) {
  // Versions are tried newest first, and the first whose stored .zip hashes to packageSha256 is
  // returned whatever its version; stageLocked compares found.version itself.
  if (!isValidPluginId(pluginId) || !isValidSha256(packageSha256) || pluginsRoot().empty()) return false;
  std::vector<std::string> versions = readVersions(pluginId);
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (!isValidVersion(*it)) continue;
    std::string bytes;
    // Each candidate archive is read whole and hashed; one that cannot be read is skipped.
    if (!kvn::readFile(versionPath(pluginId, *it, ".zip"), bytes)) continue;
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
  // Without bytes from the caller, the archive is read and hashed here, and a missing or different
  // archive counts as tampering.
  if (!archiveRead) {
    if (!kvn::readFile(versionPath(package.pluginId, package.version, ".zip"), ownRead)) return "package tampered";
    if (sha256Hex(ownRead) != package.packageSha256) return "package tampered";
    archiveRead = &ownRead;
  }
  const std::string& archive = *archiveRead;
  const std::shared_ptr<const Listing> listing = listingFor(archive, package.packageSha256);
  // A listing that failed, or that has no file entries, gives nothing to compare the folder
  // against.
  if (!listing->entriesOk || listing->hashes.empty()) return "package zip invalid";
  const FileHashes& listed = listing->hashes;

  const fs::path dir = versionPath(package.pluginId, package.version, "");
  bool intact = true;
  std::set<std::string> matched;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) intact = false;
  // Every regular file in the folder must be a listed name with a matching hash; one extra,
  // unreadable or changed file ends the walk. Folders and other non-regular entries are passed
  // over.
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
  // Intact only when every listed file was found: with {a, b} listed and only a on disk, matched
  // holds 1 of 2 and the folder is rebuilt.
  if (intact && matched.size() == listed.size()) return "";

  // The folder is rebuilt from the archive and its hash record rewritten, but the result is still
  // "package tampered", so the caller learns that the files had changed.
  fs::remove_all(dir, ec);
  FileHashes restored;
  extractWithListing(archive, listing.get(), dir.string(), restored);
  writeStateFile(versionPath(package.pluginId, package.version, ".files.json"), filesJson(restored));
  return "package tampered";
}

std::string verifyInstalledFiles(const InstalledPackage& package) {
  std::lock_guard<std::mutex> lk(storeMutex());
  return verifyLocked(package, nullptr);
}

// For callers that already hold storeMutex(); std::mutex is not recursive, so locking it again
// here would deadlock.
std::string verifyInstalledFilesLocked(const InstalledPackage& package) { return verifyLocked(package, nullptr); }

std::string removePackage(const std::string& pluginId) {
  std::lock_guard<std::mutex> lk(storeMutex());
  // The id check keeps the removal inside the root.
  if (!isValidPluginId(pluginId) || pluginsRoot().empty()) return "path rejected";
  std::error_code ec;
  fs::remove_all(pluginDirectory(pluginId), ec);
  // Also succeeds when the folder was not there.
  return ec ? "package removal failed" : "";
}

namespace {

// The version a store entry of a plugin folder belongs to: a folder named as a version, or
// a version's ".zip", ".files.json" or ".signature.json"; nullopt for any other entry.
std::optional<std::string> entryVersion(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::error_code kind;
  // Links never count as store entries, so removeStoreLeftovers never removes one.
  if (entry.is_symlink(kind)) return std::nullopt;
  if (entry.is_directory(kind)) return isValidVersion(name) ? std::optional(name) : std::nullopt;
  if (!entry.is_regular_file(kind)) return std::nullopt;
  for (std::string_view suffix : {".zip", ".files.json", ".signature.json"}) {
    if (!hasSuffix(name, suffix)) continue;
    // For example, "1.2.0.files.json" gives "1.2.0".
    std::string version = name.substr(0, name.size() - suffix.size());
    if (isValidVersion(version)) return version;
  }
  return std::nullopt;
}

// The versions "versions.json" lists; an empty list when there is none (nothing of the
// plugin is found then), nullopt when it is there but cannot be read as a list.
std::optional<std::set<std::string>> listedVersions(const fs::path& plugin) {
  std::string text;
  std::error_code ec;
  // With no list at all, the result is an empty set, so every version entry of the plugin counts
  // as unlisted.
  if (!fs::exists(plugin / "versions.json", ec)) return std::set<std::string>();
  // An unreadable or malformed list gives nullopt, which keeps every version entry.
  if (!kvn::readFile(plugin / "versions.json", text)) return std::nullopt;
  auto parsed = kvn::json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& item : *parsed)
    if (item.is_string()) out.insert(item.get<std::string>());
  return out;
}

void removeLeftover(const fs::path& path, const char* why) {
  std::error_code removed;
  // Logged only when something was removed without error.
  if (fs::remove_all(path, removed) > 0 && !removed) {
    std::fprintf(stdout, "[plugin] removed %s %s\n", KVNLogEscape(path.string()).c_str(), why);
    std::fflush(stdout);
  }
}

}  // namespace

void removeStoreLeftovers() {
  std::lock_guard<std::mutex> lk(storeMutex());
  const std::string root = pluginsRoot();
  if (root.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator plugin(root, ec), end; !ec && plugin != end; plugin.increment(ec)) {
    std::error_code type;
    // Only folders named as valid plugin ids are examined; is_directory follows links, so links
    // are excluded separately.
    if (!isValidPluginId(plugin->path().filename().string()) || !plugin->is_directory(type) ||
        plugin->is_symlink(type))
      continue;
    // A store cut short before "versions.json" listed its version leaves that version's
    // folder and files, never found by a lookup: they go too. Not when the list cannot be read.
    const auto listed = listedVersions(plugin->path());
    // Collected first and removed after the walk, so the removals do not disturb the directory
    // iteration.
    std::vector<std::pair<fs::path, const char*>> leftovers;
    std::error_code listing;
    for (fs::directory_iterator it(plugin->path(), listing); !listing && it != end; it.increment(listing)) {
      std::error_code kind;
      // A temporary must be a regular file and not a link before it is removed.
      if (isStateTemporaryName(it->path().filename().string()) && it->is_regular_file(kind) &&
          !it->is_symlink(kind)) {
        leftovers.emplace_back(it->path(), "left by an unfinished write");
      } else if (const auto version = entryVersion(*it); version && listed && !listed->count(*version)) {
        // If versions.json lists ["1.1"], a folder "1.0" and a file "1.0.zip" are removed while
        // "1.1" stays; names of any other form are left alone.
        leftovers.emplace_back(it->path(), "of a version the store does not list");
      }
    }
    for (const auto& [path, why] : leftovers) removeLeftover(path, why);
  }
}

std::string installExecutable(const std::string& pluginId, const std::string& version, const std::string& localPath,
                              const std::string& packagePath, InstalledPackage& out) {
  // Checked first, so the single entry always gets a valid package path.
  if (!checkPackagePath(packagePath)) return "path rejected";
  std::string data;
  if (!kvn::readFile(localPath, data)) return "executable missing";
  // The file's bytes become the archive's only entry, named packagePath.
  auto archive = buildSingleEntryZip(packagePath, data);
  if (!archive) return "package zip invalid";
  // The hash comes from the archive just built, so storeLocked's own hash check passes, and the
  // file goes through the same mutex, unpack and two-version rotation as any other package.
  return storePackage(pluginId, version, sha256Hex(*archive), *archive, &out);
}

}  // namespace plugins
