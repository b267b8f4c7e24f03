#pragma once
// Test fixtures signed with the test keys (tests/keys/test-keys.json) by the Node test
// signer (tools/test-signer/sign.js), an Ed25519 implementation independent of ours.
//
//   std::string token = kvn::test::signerRun("capability", claimsJson);
//   std::string list = kvn::test::signerRun("revocations", {{"rev", 1}});
//   auto many = kvn::test::signerBatch({{{"command","capability"},{"input",claims}}, ...});
//   kvn::test::installTestIssuer();  // Info.json with the test issuer key and origin

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/settings.h"

namespace kvn::test {

inline const char* kTestIssuerOrigin = "https://issuer.test.korvane";

inline std::filesystem::path sourceDir() {
  const char* env = std::getenv("KVN_SOURCE_DIR");
  return env && *env ? std::filesystem::path(env) : std::filesystem::path(KVN_SOURCE_DIR);
}

inline nlohmann::json testKeys() {
  std::ifstream in(sourceDir() / "tests" / "keys" / "test-keys.json");
  return nlohmann::json::parse(in);
}

// The public key of a test key pair ("issuer", "packageSigning", "other") as 64 hex characters.
inline std::string testPublicKeyHex(const std::string& name) { return testKeys()[name]["publicKeyHex"]; }

// Runs one signer command with `input` as its JSON input; returns its standard output.
// Extra arguments: {"--key", "other"}, {"--form", "pretty"}. Throws when the signer fails.
inline std::string signerRun(const std::string& command, const nlohmann::json& input,
                             const std::vector<std::string>& args = {}) {
  char tmpl[] = "/tmp/kvn-signer-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  std::string text = input.dump();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    ::unlink(tmpl);
    throw std::runtime_error("cannot write signer input");
  }
  ::close(fd);
  std::string cmd = "node '" + (sourceDir() / "tools" / "test-signer" / "sign.js").string() + "' " + command +
                    " --input '" + std::string(tmpl) + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ::unlink(tmpl);
    throw std::runtime_error("cannot start node");
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  ::unlink(tmpl);
  if (status != 0) throw std::runtime_error("test signer failed: " + cmd);
  return out;
}

// Runs many commands in one signer start: items are {"command","input","key"?,"form"?}.
inline std::vector<std::string> signerBatch(const nlohmann::json& items) {
  return nlohmann::json::parse(signerRun("batch", items)).get<std::vector<std::string>>();
}

// Info.json with the test issuer's origin and public key (plus `extra` members).
inline void installTestIssuer(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json info = {{"KVNIssuerOrigin", kTestIssuerOrigin}, {"KVNIssuerPublicKey", testPublicKeyHex("issuer")},
                         {"KVNPackageSigningKey", testPublicKeyHex("packageSigning")}};
  info.update(extra);
  kvn::InfoPlist::shared().reset(info);
}

}  // namespace kvn::test
