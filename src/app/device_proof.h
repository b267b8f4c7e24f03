#pragma once
// Account device proof: the device identity (the device key's id with the installation
// id, the platform and the application version) and signatures of the account service's
// "clientData" texts by the device key, after checking that the text names exactly this
// device.
//
// The device key is a P-256 key made with OpenSSL on first use and kept only in the key
// store (device_key_store.h); signatures are ECDSA with SHA-256 in DER form, delivered
// as standard base64.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/device_key_store.h"

class BridgeDispatcher;
typedef struct evp_pkey_st EVP_PKEY;

// The error text of a key that cannot be had: the store cannot be used, or no key could
// be made or stored there.
inline constexpr const char* kDeviceKeyUnavailable = "Secure Enclave key unavailable";
inline constexpr const char* kSigningFailed = "signing failed";

struct DeviceKeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using DeviceKeyPtr = std::unique_ptr<EVP_PKEY, DeviceKeyDeleter>;

// Completion of a device proof request: the result, or the error text.
using DeviceProofCompletion =
    std::function<void(const std::optional<nlohmann::json>& result, const std::optional<std::string>& error)>;

class DeviceProof {
 public:
  // `installationId` and `nativeVersion` are read on every request.
  DeviceProof(DeviceKeyStore store, std::function<std::string()> installationId,
              std::function<std::string()> nativeVersion);

  // KVNDeviceKey: the stored key, or a new one made and stored when none is stored.
  // Finding and making run one at a time, so simultaneous first uses make one key.
  // null with `error` set when there is none (and `detail`, when given, saying why for
  // the log; the page gets only `error`). Any thread.
  DeviceKeyPtr deviceKey(std::string& error, std::string* detail = nullptr);
  // KVNDeviceKeyId: SHA-256 of the public point's X and Y, as 64 lower-case hex characters.
  static bool deviceKeyId(EVP_PKEY* key, std::string& keyId, std::string& error);
  // KVNDeviceIdentity: {"keyId", "platform", "installId", "nativeVersion"}.
  std::optional<nlohmann::json> deviceIdentity(std::string& error);
  // KVNAuthDeviceRequest: "getAuthDeviceIdentity" answers the identity; every other type
  // signs `clientData` (requestedKeyId: the request's "keyId", null when absent).
  void authDeviceRequest(const std::string& type, const nlohmann::json& clientData,
                         const nlohmann::json* requestedKeyId, const DeviceProofCompletion& completion);
  // Start-up: finds or makes the key, then the identity; logs
  // "[KVN-AUTH] startup device identity ready=%d" (and once why when it is not ready).
  // True when ready.
  bool prepare();

 private:
  DeviceKeyPtr findOrCreate(std::string& detail);
  std::optional<std::string> sign(const nlohmann::json& clientData, const nlohmann::json* requestedKeyId,
                                  std::string& error);
  DeviceKeyStore store_;
  std::function<std::string()> installationId_;
  std::function<std::string()> nativeVersion_;
  std::mutex findOrCreate_;
};

// The process's device proof over the Secret Service (made on first use, never destroyed).
DeviceProof& KVNSharedDeviceProof();

// Adds the "getAuthDeviceIdentity" and "signAuthDeviceChallenge" rows (user-initiated
// background queue) served by `proof` (the process's one when null). False when a row
// was already there.
bool registerDeviceProofRows(BridgeDispatcher& dispatcher, DeviceProof* proof = nullptr);

// Start-up preparation of the process's device identity (blocking; run it on a
// background queue).
void KVNPrepareDeviceIdentity();
