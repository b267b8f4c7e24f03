#pragma once
// The "clientData" text that the account service composes for this device, and the
// check that it names exactly this device before the device key signs it.
//
// The text is read strictly as one JSON object in which no member appears twice (a
// repeated member could be read one way here and another way by the service), nested a
// few levels at most. Five members name the device and are checked; every other member
// belongs to the service (a nonce, a time, a challenge) and is signed as it stands.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Error texts of the device proof requests.
inline constexpr const char* kClientDataRejected = "clientData rejected";
inline constexpr const char* kDeviceIdentityUnavailable = "device identity unavailable";
inline constexpr const char* kInvalidPurpose = "invalid purpose";
inline constexpr const char* kKeyIdMismatch = "keyId mismatch";
inline constexpr const char* kInstallIdMismatch = "installId mismatch";
inline constexpr const char* kNativeVersionMismatch = "nativeVersion mismatch";
inline constexpr const char* kPlatformMismatch = "platform mismatch";

// The purpose every client data names, and this host's platform name.
inline constexpr const char* kAccountDevicePurpose = "kvn-account-device-v1";
inline constexpr const char* kAccountDevicePlatform = "linux";

// Client data is 1 to this many UTF-16 code units long.
inline constexpr size_t kClientDataMaxUnits = 8192;

// One known member of the client data as read.
struct ClientDataMember {
  bool present = false;
  std::optional<std::string> text;  // set when the value is a string
};
struct AccountClientData {
  ClientDataMember purpose, keyId, installId, nativeVersion, platform;
};

// Reads `utf8` as a JSON object with no member repeated, nested at most a few levels,
// and records the members "purpose", "keyId", "installId", "nativeVersion" and
// "platform"; other members are passed over. nullopt for anything else (malformed JSON,
// another value than an object, a repeated member, nesting too deep, trailing text).
// Never throws.
[[nodiscard]] std::optional<AccountClientData> KVNReadAccountClientData(std::string_view utf8);

// nullopt when `clientData` is acceptable for the device with this key id, installation
// id and application version; else the error text, the first failing check deciding:
// not a string of 1 to kClientDataMaxUnits units or not a strict object ("clientData
// rejected"), an empty identity part ("device identity unavailable"), then "purpose",
// "keyId", "installId" and "nativeVersion" compared exactly, then "platform", which when
// it is a text must be kAccountDevicePlatform (absent or another kind of value passes).
[[nodiscard]] std::optional<std::string> KVNValidateAccountClientData(const nlohmann::json& clientData,
                                                                     const std::string& keyId,
                                                                     const std::string& installId,
                                                                     const std::string& nativeVersion);
