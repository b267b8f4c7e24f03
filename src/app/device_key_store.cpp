#include "app/device_key_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/paths.h"
#include "base/unique_fd.h"

namespace {

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = kDeviceKeySchema;
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "tag";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  Attributes() { g_hash_table_insert(table, const_cast<char*>("tag"), const_cast<char*>(kDeviceKeyTag)); }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

std::string takeMessage(GError* error, const char* fallback) {
  std::string text = error && error->message && *error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// True when the environment names a session bus: DBUS_SESSION_BUS_ADDRESS, or the bus
// socket in the user's runtime folder. Without either, GLib would start a bus of its own
// through dbus-launch (and a keyring daemon with it) that outlives this process; a session
// without a bus has no Secret Service instead.
bool sessionBusNamed() {
  const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  gchar* socket = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
  struct stat st {};
  const bool found = ::stat(socket, &st) == 0 && S_ISSOCK(st.st_mode);
  g_free(socket);
  return found;
}

// The collection refers to its service without holding it: both are kept together.
struct OpenCollection {
  GObjectPtr<SecretService> service;
  GObjectPtr<SecretCollection> collection;
  explicit operator bool() const { return collection != nullptr; }
  SecretCollection* get() const { return collection.get(); }
};

// The default collection, unlocked; empty with `error` otherwise. Nothing here prompts:
// a missing default collection or a locked one counts as a store that cannot be used.
OpenCollection openDefaultCollection(std::string& error) {
  GError* err = nullptr;
  if (!sessionBusNamed()) {
    error = "no session bus";
    return {};
  }
  GObjectPtr<SecretService> service(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &err));
  if (!service) {
    error = takeMessage(err, "no Secret Service");
    return {};
  }
  GObjectPtr<SecretCollection> collection(
      secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err));
  if (!collection) {
    error = takeMessage(err, "the Secret Service has no default collection");
    return {};
  }
  if (secret_collection_get_locked(collection.get())) {
    error = "the Secret Service's default collection is locked";
    return {};
  }
  return {std::move(service), std::move(collection)};
}

DeviceKeyStore::Found find(std::string& secret, std::string& error) {
  auto collection = openDefaultCollection(error);
  if (!collection) return DeviceKeyStore::Found::unavailable;
  Attributes attrs;
  GError* err = nullptr;
  GList* items = secret_collection_search_sync(
      collection.get(), schema(), attrs.table,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &err);
  if (err) {
    error = takeMessage(err, "Secret Service search failed");
    return DeviceKeyStore::Found::unavailable;
  }
  // The oldest item (then the lowest object path) is the key, whatever order the
  // service lists them in.
  SecretItem* chosen = nullptr;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (!chosen) {
      chosen = item;
      continue;
    }
    const guint64 a = secret_item_get_created(item), b = secret_item_get_created(chosen);
    if (a < b || (a == b && g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)),
                                      g_dbus_proxy_get_object_path(G_DBUS_PROXY(chosen))) < 0))
      chosen = item;
  }
  DeviceKeyStore::Found found = DeviceKeyStore::Found::none;
  if (chosen) {
    SecretValue* value = secret_item_get_secret(chosen);
    gsize length = 0;
    const gchar* bytes = value ? secret_value_get(value, &length) : nullptr;
    if (bytes && length > 0) {
      secret.assign(bytes, length);
      found = DeviceKeyStore::Found::key;
    } else {
      error = "the stored device key cannot be read";
      found = DeviceKeyStore::Found::unavailable;
    }
    if (value) secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return found;
}

bool add(const std::string& secret, std::string& error) {
  auto collection = openDefaultCollection(error);
  if (!collection) return false;
  Attributes attrs;
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  GError* err = nullptr;
  GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attrs.table, "Korvane device key",
                                                      value, SECRET_ITEM_CREATE_NONE, nullptr, &err));
  secret_value_unref(value);
  if (!item) {
    error = takeMessage(err, "the Secret Service did not store the key");
    return false;
  }
  return true;
}

// An advisory lock file that holds nothing but the lock: in the user's runtime folder,
// which every process of the user's session shares (the Secret Service is per session),
// else beside the user defaults.
std::shared_ptr<void> exclusive() {
  std::error_code ec;
  const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
  const auto dir = runtime && *runtime ? std::filesystem::path(runtime) : kvn::paths::config() / "Korvane";
  std::filesystem::create_directories(dir, ec);
  auto fd = std::make_shared<kvn::UniqueFd>(
      ::open((dir / "korvane-device-key.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd->get() < 0) return nullptr;
  int r;
  do {
    r = ::flock(fd->get(), LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return nullptr;
  return fd;  // closing the descriptor releases the lock
}

}  // namespace

DeviceKeyStore KVNSecretServiceKeyStore() {
  DeviceKeyStore store;
  store.find = find;
  store.add = add;
  store.exclusive = exclusive;
  return store;
}
