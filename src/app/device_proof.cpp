/*
 * Keeps a P-256 device key in a DeviceKeyStore and answers the two bridge requests built on it:
 * the device identity and a signature of client data. Every request goes through deviceKey, which
 * finds the stored PKCS#8 key, or makes, encodes and stores a new one, under a process mutex and
 * the store's optional cross-process lock. The key id is the SHA-256 of the public point. Signing
 * first checks the requested key id and the client data, then signs with ECDSA.
 * registerDeviceProofRows routes both request types to authDeviceRequest, and prepare runs the
 * same path once at start-up so the result is logged.
 */
#include "app/device_proof.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "app/account_client_data.h"
#include "app/installation_id.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_util.h"
#include "base/log.h"
#include "bridge/dispatcher.h"
#include "webui/version.h"

using nlohmann::json;

// Defined here so that the header needs only a forward declaration of EVP_PKEY, not the OpenSSL
// headers.
void DeviceKeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

// Uncompressed SEC1 point of P-256: one prefix byte, then 32 bytes of X and 32 bytes of Y (1 + 32
// + 32 = 65).
constexpr size_t kPointSize = 65;  // 0x04, X, Y

// Clears key material held in a text when it goes out of scope.
struct Wiped {
  // Only the bytes within size() are cleansed, so key material should be written here once and not
  // shrunk afterwards.
  std::string bytes;
  Wiped() = default;
  // Copying is deleted so no second, unwiped copy of the key bytes can come from this type.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// All three checks must pass: an EC key, 256 bits, and the group name read back as exactly
// "prime256v1" (length comes from OpenSSL, not from the terminator).
bool isP256(EVP_PKEY* key) {
  char group[64] = {0};
  size_t length = 0;
  return EVP_PKEY_is_a(key, "EC") && EVP_PKEY_get_bits(key) == 256 &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
         std::string(group, length) == "prime256v1";
}

// The stored form of a private key: PKCS#8 DER.
bool encodeKey(EVP_PKEY* key, Wiped& out) {
  // OpenSSL allocates the DER buffer; it is copied into the wiped text, then cleared and freed so
  // no plain copy stays on the heap.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return false;
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0 || !der) return false;
  out.bytes.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return true;
}

// A stored key back; null unless it is exactly one P-256 private key.
DeviceKeyPtr decodeKey(const std::string& der) {
  // d2i advances `p` past what it parsed, which is how the length check below sees trailing bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!p8) return nullptr;
  // Example: a valid 138-byte PKCS#8 blob with 4 extra bytes appended leaves p 4 short of the end,
  // so no key is built and null is returned.
  const bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  DeviceKeyPtr key(whole ? EVP_PKCS82PKEY(p8) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key || !isP256(key.get())) return nullptr;
  return key;
}

DeviceKeyPtr makeKey() {
  // The result is checked with isP256 as well, so only a key that passes the same test as a
  // decoded one is ever stored.
  DeviceKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return key && isP256(key.get()) ? std::move(key) : nullptr;
}

// ECDSA with SHA-256 over `message`, DER encoded; "" on failure.
std::string signDer(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return {};
  size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // The first call only yields an upper bound for the signature length; ECDSA DER length varies
  // with the values of r and s.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1 || length == 0) return {};
  std::string sig(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length, data, message.size()) != 1)
    return {};
  // Shrinks to the length the second call actually wrote, which can be below the first call's
  // bound.
  sig.resize(length);
  return sig;
}

}  // namespace

DeviceProof::DeviceProof(DeviceKeyStore store, std::function<std::string()> installationId,
                         std::function<std::string()> nativeVersion)
    : store_(std::move(store)), installationId_(std::move(installationId)), nativeVersion_(std::move(nativeVersion)) {}

// Every failure is reported to the caller as the same kDeviceKeyUnavailable text; the store's or
// OpenSSL's reason goes only to `detail`, when asked for.
DeviceKeyPtr DeviceProof::deviceKey(std::string& error, std::string* detail) {
  std::string why;
  auto key = findOrCreate(why);
  if (!key) {
    error = kDeviceKeyUnavailable;
    if (detail) *detail = std::move(why);
  }
  return key;
}

DeviceKeyPtr DeviceProof::findOrCreate(std::string& detail) {
  // find and add are required; exclusive is optional and only widens the lock across processes.
  if (!store_.find || !store_.add) {
    detail = "no key store";
    return nullptr;
  }
  // One find-or-create at a time in this process, and across processes when the store
  // can lock: two first uses at once must not store two keys.
  std::lock_guard<std::mutex> lk(findOrCreate_);
  // Taken after the mutex and destroyed before it, so the cross-process lock covers the whole
  // find, make and add. A null handle still proceeds, with only the in-process lock.
  const std::shared_ptr<void> held = store_.exclusive ? store_.exclusive() : nullptr;
  Wiped stored;
  // An unavailable store returns null with the store's own `detail`, and no key is made.
  switch (store_.find(stored.bytes, detail)) {
    case DeviceKeyStore::Found::unavailable:
      return nullptr;
    case DeviceKeyStore::Found::key: {
      // A stored key that cannot be read is not replaced: that would change the
      // device's identity behind the account service's back.
      auto key = decodeKey(stored.bytes);
      if (!key) detail = "the stored device key is not a P-256 private key";
      return key;
    }
    case DeviceKeyStore::Found::none:
      break;
  }
  // Reached only when the store reports no key at all.
  auto key = makeKey();
  Wiped encoded;
  if (!key || !encodeKey(key.get(), encoded)) {
    detail = "OpenSSL could not make a P-256 key";
    return nullptr;
  }
  // A key the store refused is not returned, so no signature is ever made with a key that a later
  // find would not return.
  if (!store_.add(encoded.bytes, detail)) return nullptr;
  return key;
}

bool DeviceProof::deviceKeyId(EVP_PKEY* key, std::string& keyId, std::string& error) {
  unsigned char* point = nullptr;
  // With a null key the length is 0 and `point` stays null, so the check below fails and the error
  // path is taken.
  const size_t length = key ? EVP_PKEY_get1_encoded_public_key(key, &point) : 0;
  const bool ok = point && length == kPointSize && point[0] == 0x04;
  // The 0x04 prefix is skipped: only the 64 bytes of X and Y are hashed.
  std::string id = ok ? kvn::sha256Hex(point + 1, kPointSize - 1) : std::string();
  OPENSSL_free(point);
  // A 64-character hex digest is the only accepted result; an empty id from a bad point fails here
  // too.
  if (id.size() != 64) {
    error = kDeviceIdentityUnavailable;
    return false;
  }
  keyId = std::move(id);
  return true;
}

std::optional<json> DeviceProof::deviceIdentity(std::string& error) {
  auto key = deviceKey(error);
  if (!key) return std::nullopt;
  std::string keyId;
  if (!deviceKeyId(key.get(), keyId, error)) return std::nullopt;
  // The private key is released before the installation id and version callbacks run.
  key.reset();
  const std::string installId = installationId_ ? installationId_() : std::string();
  const std::string version = nativeVersion_ ? nativeVersion_() : std::string();
  if (installId.empty() || version.empty()) {
    error = kDeviceIdentityUnavailable;
    return std::nullopt;
  }
  return json{{"keyId", keyId}, {"platform", kAccountDevicePlatform}, {"installId", installId},
              {"nativeVersion", version}};
}

std::optional<std::string> DeviceProof::sign(const json& clientData, const json* requestedKeyId, std::string& error) {
  auto key = deviceKey(error);
  if (!key) return std::nullopt;
  std::string keyId;
  if (!deviceKeyId(key.get(), keyId, error)) return std::nullopt;
  // An absent or empty "keyId" signs with the current key; anything else must name it.
  if (requestedKeyId && !(requestedKeyId->is_string() && (requestedKeyId->get_ref<const std::string&>().empty() ||
                                                          *requestedKeyId == keyId))) {
    error = kKeyIdMismatch;
    return std::nullopt;
  }
  const std::string installId = installationId_ ? installationId_() : std::string();
  const std::string version = nativeVersion_ ? nativeVersion_() : std::string();
  // The validator returns an error text when the client data does not name this key, installation
  // and version; an empty installation id or version is passed to it as is.
  if (auto refused = KVNValidateAccountClientData(clientData, keyId, installId, version)) {
    error = *refused;
    return std::nullopt;
  }
  // The signed message is the clientData text's own bytes, not a re-serialisation of parsed JSON.
  const std::string der = signDer(key.get(), clientData.get_ref<const std::string&>());
  if (der.empty()) {
    error = kSigningFailed;
    return std::nullopt;
  }
  return kvn::base64Encode(der);
}

void DeviceProof::authDeviceRequest(const std::string& type, const json& clientData, const json* requestedKeyId,
                                    const DeviceProofCompletion& completion) {
  std::string error;
  // Only this exact type returns the identity; every other type, signAuthDeviceChallenge included,
  // is treated as a signing request.
  if (type == "getAuthDeviceIdentity") {
    auto identity = deviceIdentity(error);
    if (identity) completion(std::move(identity), std::nullopt);
    else completion(std::nullopt, error);
    return;
  }
  if (auto signature = sign(clientData, requestedKeyId, error)) completion(json{{"signature", *signature}}, std::nullopt);
  else completion(std::nullopt, error);
}

bool DeviceProof::prepare() {
  std::string error, detail;
  // deviceIdentity reads the key from the store a second time; `detail` is filled only by this
  // first read.
  bool ready = deviceKey(error, &detail) != nullptr;
  if (ready) ready = deviceIdentity(error).has_value();
  if (!ready) {
    KVNLog("[KVN-AUTH] device identity unavailable: %s%s%s", error.c_str(), detail.empty() ? "" : ": ",
           KVNLogEscape(detail).c_str());
  }
  KVNLog("[KVN-AUTH] startup device identity ready=%d", ready ? 1 : 0);
  return ready;
}

DeviceProof& KVNSharedDeviceProof() {
  // Never destroyed: background requests may still run while the process exits.
  static DeviceProof* proof = new DeviceProof(KVNSecretServiceKeyStore(), [] { return KVNInstallationId(); },
                                              [] { return KVNNativeVersion(); });
  return *proof;
}

bool registerDeviceProofRows(BridgeDispatcher& dispatcher, DeviceProof* proof) {
  DeviceProof* p = proof ? proof : &KVNSharedDeviceProof();
  const auto handler = [p](const BridgeRequest& r) {
    // A payload that is not an object gives null clientData and no keyId, so identity requests
    // still work and signing requests reach the validator with null data.
    const json* clientData = r.payload.is_object() ? kvn::json::member(r.payload, "clientData") : nullptr;
    const json* keyId = r.payload.is_object() ? kvn::json::member(r.payload, "keyId") : nullptr;
    p->authDeviceRequest(r.type, clientData ? *clientData : json(), keyId, r.reply);
  };
  bool ok = dispatcher.addRow({"getAuthDeviceIdentity", BridgeRowQueue::userInitiated, handler});
  // The second row is added even when the first was refused, because addRow is evaluated before
  // `&& ok`.
  ok = dispatcher.addRow({"signAuthDeviceChallenge", BridgeRowQueue::userInitiated, handler}) && ok;
  return ok;
}

// The result is only logged, by prepare; requests still try again on their own.
void KVNPrepareDeviceIdentity() { KVNSharedDeviceProof().prepare(); }
