/*
 * Builds plugin packages for store tests. makePackage puts plugin.json first among the given
 * entries, zips them in memory with libzip, hashes the archive and has a Node script sign the
 * manifest with that hash added. stageRequest then turns the result into a JSON request that
 * carries the archive in base64. External tools go through run(), which feeds their input from a
 * temporary file and collects their standard output. makeHostileZip instead has a Python script
 * write the archive from a JSON spec, and StoreTest gives each test a temporary home and the test
 * signing key in the settings.
 */
#pragma once
// Test fixtures for plugin packages: archives made at test time (libzip, or
// Python's zipfile for hostile archives), manifests signed by the Node test signer,
// a temporary plugins root and the test signing key in the settings.

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/settings.h"
#include "plugins/package_store.h"
#include "support/temp_home.h"

namespace kvn::test {

using nlohmann::json;
namespace fs = std::filesystem;

// A non-empty KVN_SOURCE_DIR in the environment overrides the source directory compiled in.
inline std::string sourceDir() {
  const char* env = std::getenv("KVN_SOURCE_DIR");
  return env && *env ? env : KVN_SOURCE_DIR;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent directories and replaces any earlier content.
inline void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Runs a shell command with `input` on its standard input; returns standard output.
inline std::string run(const std::string& command, const std::string& input, int* status = nullptr) {
  // The input goes through a temporary file because popen opened for reading gives no pipe to the
  // command's standard input.
  char tmpl[] = "/tmp/kvn-in-XXXXXX";
  int fd = mkstemp(tmpl);
  ::close(fd);
  spit(tmpl, input);
  std::string full = command + " < " + tmpl;
  FILE* p = ::popen(full.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the raw wait status; it is 0 only for a command that exited normally with code
  // 0, which is what the callers check.
  int rc = ::pclose(p);
  if (status) *status = rc;
  fs::remove(tmpl);
  return out;
}

inline std::string signerPath() { return sourceDir() + "/tools/test-signer/manifest.js"; }

// The signer is given the key name as an argument and the manifest on standard input, and prints
// the signed manifest; a failed run fails the test, but its output is still parsed.
inline json signManifest(const json& manifest, const std::string& key = "packageSigning") {
  int rc = 0;
  std::string out = run("node " + signerPath() + " sign " + key, manifest.dump(), &rc);
  EXPECT_EQ(rc, 0) << out;
  return json::parse(out);
}

struct Entry {
  std::string name;
  std::string data;
};

// A well-formed archive written by libzip.
inline std::string makeZip(const std::vector<Entry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  // Keeping the buffer source lets it outlive zip_close, which would otherwise free it; the
  // archive bytes are read back from it after the close.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry, so a libzip archive holds
    // each name once; makeHostileZip covers other layouts.
    zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  }
  zip_close(za);
  zip_stat_t st;
  zip_stat_init(&st);
  zip_source_stat(out, &st);
  std::string bytes(st.size, '\0');
  zip_source_open(out);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// An archive written by Python's zipfile from a JSON description (see make_zip.py).
inline std::string makeHostileZip(const json& spec) {
  char tmpl[] = "/tmp/kvn-zip-XXXXXX";
  int fd = mkstemp(tmpl);
  ::close(fd);
  int rc = 0;
  // The script writes the archive to the temporary path; its standard output is used only as the
  // failure message.
  std::string err = run("/usr/bin/python3 " + sourceDir() + "/tests/plugins/make_zip.py " + tmpl, spec.dump(), &rc);
  EXPECT_EQ(rc, 0) << err;
  std::string bytes = slurp(tmpl);
  fs::remove(tmpl);
  return bytes;
}

inline json basePluginJson(const std::string& id, const std::string& version) {
  return json{{"id", id},
              {"name", "Test Plugin"},
              {"version", version},
              {"minAppVersion", "1.0"},
              {"runtime", "native"},
              {"entry", "bin/run"},
              {"sandbox", "process"},
              {"extensions", json::array({".ld"})},
              {"capabilities", json::array({"realtime", "decode"})},
              {"platforms", json::array({"linux"})},
              {"launch", {{"linux", {{"realtime", {{"executable", "bin/run"}}}}}}},
              {"permissions",
               {{"realtime", json::array({{{"kind", "native.execute"}, {"resources", json::array({"bin/run"})}}})}}}};
}

// A package: its archive (plugin.json first, then `files`), SHA-256 and signed manifest.
struct Package {
  std::string id, version, archive, sha;
  json manifest;  // signed

  json stageRequest() const {
    return json{{"pluginId", id},
                {"version", version},
                {"packageSha256", sha},
                {"zipBase64", base64Encode(archive)},
                {"signedManifest", manifest}};
  }
};

// plugin.json is inserted before the given files, and the signed manifest is plugin.json with the
// archive's SHA-256 added under "sha256".
inline Package makePackage(const std::string& id, const std::string& version, std::vector<Entry> files,
                           json pluginJson = nullptr) {
  if (pluginJson.is_null()) pluginJson = basePluginJson(id, version);
  files.insert(files.begin(), Entry{"plugin.json", pluginJson.dump()});
  Package p;
  p.id = id;
  p.version = version;
  p.archive = makeZip(files);
  p.sha = plugins::sha256Hex(p.archive);
  json m = pluginJson;
  m["sha256"] = p.sha;
  p.manifest = signManifest(m);
  return p;
}

inline std::string testKeyHex(const std::string& name) {
  json keys = json::parse(slurp(sourceDir() + "/tests/keys/test-keys.json"));
  return keys[name]["publicKeyHex"];
}

// A temporary HOME whose plugins root is empty, and the test package signing key.
class StoreTest : public ::testing::Test {
 protected:
  // The signing key goes into the shared settings so package checks in the test use the test key;
  // TearDown empties them again so no later test sees it.
  void SetUp() override {
    plugins::setPluginsRootOverride("");
    InfoPlist::shared().reset(json{{"KVNPackageSigningKey", testKeyHex("packageSigning")}});
  }
  void TearDown() override { InfoPlist::shared().reset(json::object()); }
  fs::path root() const { return plugins::pluginsRoot(); }
  fs::path pluginDir(const std::string& id) const { return root() / id; }
  TempHome home_;
};

}  // namespace kvn::test
