#pragma once
// Where the device key's private half lives: the user's Secret Service (GNOME Keyring,
// KWallet) through libsecret, in the default ("login") collection under a schema of the
// application's own. The key never goes to a plain file. Unlike a hardware-held key, the
// stored key can be read by other processes of the same user that ask the Secret Service.

#include <functional>
#include <memory>
#include <string>

// The store as the device proof uses it; tests hand in their own.
struct DeviceKeyStore {
  enum class Found { key, none, unavailable };
  // The stored key's bytes (PKCS#8 DER) in `secret`, or none stored, or the store cannot
  // be used (`error` says why: no Secret Service, no default collection, locked, ...).
  // Never prompts the user. Any thread.
  std::function<Found(std::string& secret, std::string& error)> find;
  // Stores `secret` as the device key; false with `error` on failure. Any thread.
  std::function<bool(const std::string& secret, std::string& error)> add;
  // Keeps other processes of this user out of their find-or-add while the returned
  // handle lives (null: no such lock could be had). Empty: no lock across processes.
  std::function<std::shared_ptr<void>()> exclusive;
};

// The application tag the key is stored under (the schema's "tag" attribute).
inline constexpr const char* kDeviceKeyTag = "gho.zuwcbkk.bfk-wrduev-iha.f5";
// The schema name of the stored key.
inline constexpr const char* kDeviceKeySchema = "com.kvn.DeviceKey";

// The Secret Service store. With several stored keys under the tag (two processes that
// raced), the oldest one is the device key, so every reader agrees.
DeviceKeyStore KVNSecretServiceKeyStore();
