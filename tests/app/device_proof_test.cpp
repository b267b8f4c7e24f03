// Device proof: the device key's find-or-make, identity and signatures over a key store
// held in memory.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/account_client_data.h"
#include "app/device_proof.h"
#include "base/crypto.h"
#include "base/encoding.h"

using nlohmann::json;

namespace {

const std::string kProofInstall = "INSTALLATION0123456789";
const std::string kProofVersion = "1.2.3";

// A key store in memory; `findDelay` stands for the store's round trip.
struct MemoryKeyStore {
  // Guards `items` against the eight threads of SimultaneousFirstUsesStoreOneKey.
  std::mutex lock;
  std::vector<std::string> items;
  // Counts the keys added; the tests use it to show that a key is made once, or not at all.
  std::atomic<int> adds{0};
  bool available = true;
  // Slept before the lock is taken, so that concurrent lookups overlap and each can find the store
  // empty.
  std::chrono::milliseconds findDelay{0};

  // find reports unavailable (with an error) when `available` is false, none when nothing is
  // stored, and otherwise the first stored item, so a second added key would never be used; add
  // always succeeds.
  DeviceKeyStore port() {
    DeviceKeyStore s;
    s.find = [this](std::string& secret, std::string& error) {
      std::this_thread::sleep_for(findDelay);
      std::lock_guard<std::mutex> lk(lock);
      if (!available) {
        error = "no store";
        return DeviceKeyStore::Found::unavailable;
      }
      if (items.empty()) return DeviceKeyStore::Found::none;
      secret = items.front();
      return DeviceKeyStore::Found::key;
    };
    s.add = [this](const std::string& secret, std::string&) {
      std::lock_guard<std::mutex> lk(lock);
      ++adds;
      items.push_back(secret);
      return true;
    };
    return s;
  }
};

struct ProofReply {
  std::optional<json> result;
  std::optional<std::string> error;
};

// Sends one request and returns its reply. The callback must run exactly once before
// authDeviceRequest returns, because `calls` is checked right after and `out` is captured by
// reference.
ProofReply askProof(DeviceProof& proof, const std::string& type, const json& clientData,
                    const json* keyId = nullptr) {
  ProofReply out;
  int calls = 0;
  proof.authDeviceRequest(type, clientData, keyId, [&](const auto& result, const auto& error) {
    ++calls;
    out = {result, error};
  });
  EXPECT_EQ(calls, 1);
  return out;
}

// The key id from the stored key by the X and Y coordinates OpenSSL reports.
std::string keyIdOfStored(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(key, nullptr);
  BIGNUM *x = nullptr, *y = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  unsigned char xy[64];
  // Each coordinate is left-padded to 32 bytes, so one with leading zero bytes still fills its
  // half of the 64 bytes that are hashed.
  BN_bn2binpad(x, xy, 32);
  BN_bn2binpad(y, xy + 32, 32);
  BN_free(x);
  BN_free(y);
  EVP_PKEY_free(key);
  return kvn::sha256Hex(xy, sizeof xy);
}

// True only when the stored key decodes and `signature` verifies over `message` with SHA-256.
bool verifiesWithStored(const std::string& der, const std::string& message, const std::string& signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(DeviceProof, IdentityAndSignatureFromTheStoredKey) {
  MemoryKeyStore store;
  DeviceProof proof(store.port(), [] { return kProofInstall; }, [] { return kProofVersion; });
  const auto identity = askProof(proof, "getAuthDeviceIdentity", json());
  ASSERT_TRUE(identity.result) << identity.error.value_or("");
  // The first identity request made exactly one key.
  ASSERT_EQ(store.items.size(), 1u);
  const std::string keyId = keyIdOfStored(store.items[0]);
  EXPECT_EQ(*identity.result, (json{{"keyId", keyId}, {"platform", "linux"}, {"installId", kProofInstall},
                                    {"nativeVersion", kProofVersion}}));

  // Leading and trailing spaces and an unsorted member order: the signature covers these exact
  // bytes, as the failed check on text.substr(1) shows.
  const std::string text = " {\"keyId\":\"" + keyId + "\",\"installId\":\"" + kProofInstall +
                           "\",\"nativeVersion\":\"1.2.3\",\"purpose\":\"kvn-account-device-v1\"} ";
  const json empty = "", same = keyId;
  // No requested key id, an empty one and the device's own id all lead to a signature.
  for (const json* requested : {static_cast<const json*>(nullptr), &empty, &same}) {
    const auto signed_ = askProof(proof, "signAuthDeviceChallenge", text, requested);
    ASSERT_TRUE(signed_.result) << signed_.error.value_or("");
    const auto der = kvn::base64Decode(signed_.result->at("signature").get<std::string>());
    ASSERT_TRUE(der);
    EXPECT_TRUE(verifiesWithStored(store.items[0], text, kvn::toString(*der)));
    EXPECT_FALSE(verifiesWithStored(store.items[0], text.substr(1), kvn::toString(*der)));
  }
  // Another id, a number and the device id in upper case are each refused with kKeyIdMismatch.
  const json other(64, 'b'), number = 3, upper = [&] {
    std::string u = keyId;
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return json(u);
  }();
  for (const json* requested : {&other, &number, &upper})
    EXPECT_EQ(askProof(proof, "signAuthDeviceChallenge", text, requested).error.value_or(""), kKeyIdMismatch);
  // All the requests reused the one key.
  EXPECT_EQ(store.adds.load(), 1);
}

// A store that cannot be reached and a stored item that does not decode as a key both give
// kDeviceKeyUnavailable, and neither leads to a new key.
TEST(DeviceProof, UnusableStoreOrStoredKeyMakesNoKey) {
  MemoryKeyStore unavailable;
  unavailable.available = false;
  MemoryKeyStore garbage;
  garbage.items.push_back("not a key");
  for (MemoryKeyStore* store : {&unavailable, &garbage}) {
    DeviceProof proof(store->port(), [] { return kProofInstall; }, [] { return kProofVersion; });
    EXPECT_EQ(askProof(proof, "getAuthDeviceIdentity", json()).error.value_or(""), kDeviceKeyUnavailable);
    EXPECT_EQ(askProof(proof, "signAuthDeviceChallenge", "{\"purpose\":\"kvn-account-device-v1\"}").error.value_or(""),
              kDeviceKeyUnavailable);
    EXPECT_FALSE(proof.prepare());
    EXPECT_EQ(store->adds.load(), 0);
  }
}

// Without an installation id, no identity is given.
TEST(DeviceProof, EmptyInstallationIdLeavesNoIdentity) {
  MemoryKeyStore store;
  DeviceProof proof(store.port(), [] { return std::string(); }, [] { return kProofVersion; });
  EXPECT_EQ(askProof(proof, "getAuthDeviceIdentity", json()).error.value_or(""), kDeviceIdentityUnavailable);
}

TEST(DeviceProof, SimultaneousFirstUsesStoreOneKey) {
  MemoryKeyStore store;
  store.findDelay = std::chrono::milliseconds(5);
  DeviceProof proof(store.port(), [] { return kProofInstall; }, [] { return kProofVersion; });
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  // Each thread counts itself in and spins until all eight have started, so that their first
  // lookups happen together.
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      std::string error;
      if (auto identity = proof.deviceIdentity(error)) ids[i] = identity->at("keyId");
    });
  }
  for (auto& t : threads) t.join();
  // Although the delayed lookups overlap, only one key is added and every thread gets the same
  // 64-character id.
  EXPECT_EQ(store.adds.load(), 1);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(ids[0].size(), 64u);
}

}  // namespace
