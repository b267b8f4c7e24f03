/*
 * Reads two stores of JSON objects: a read-only application object loaded from the resources
 * directory, and per-user defaults loaded from a config file and rewritten on every change. Each
 * class keeps a parsed object and a loaded flag behind its own mutex. Every accessor takes the
 * lock, loads on first use through parseObjectFile, then reads through the typed helpers, which
 * give nullopt when the key is absent or holds another JSON type. A read or parse failure yields
 * an empty object rather than an error.
 */
#include "base/settings.h"

#include "base/json_util.h"
#include "base/paths.h"

namespace kvn {

namespace {
nlohmann::json parseObjectFile(const std::filesystem::path& file) {
  std::string text;
  // A file that cannot be read, is not JSON, or has a top level that is not an object comes back
  // as an empty object, so callers never see a failure, only absent keys.
  if (!readFile(file, text)) return nlohmann::json::object();
  auto j = kvn::json::parse(text);
  if (!j || !j->is_object()) return nlohmann::json::object();
  return std::move(*j);
}

// Declared only; string, bool and double are the specialisations defined, so a lookup of any other
// type has no definition to link against.
template <typename T>
std::optional<T> typed(const nlohmann::json& obj, const std::string& key);

template <>
std::optional<std::string> typed(const nlohmann::json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
template <>
std::optional<bool> typed(const nlohmann::json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
template <>
std::optional<double> typed(const nlohmann::json& obj, const std::string& key) {
  auto it = obj.find(key);
  // Any JSON number, integer or floating, passes this check and is read as a double, e.g. 3 gives
  // 3.0.
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
}  // namespace

InfoPlist::InfoPlist() = default;

InfoPlist& InfoPlist::shared() {
  static InfoPlist instance;
  return instance;
}

// The caller must already hold lock_; loaded_ and data_ are mutable so that const readers can fill
// them on first use.
void InfoPlist::ensureLoaded() const {
  if (loaded_) return;
  data_ = parseObjectFile(paths::resources() / "Info.json");
  loaded_ = true;
}

std::optional<std::string> InfoPlist::string(const std::string& key) const {
  std::lock_guard<std::mutex> lk(lock_);
  ensureLoaded();
  return typed<std::string>(data_, key);
}
std::optional<bool> InfoPlist::boolean(const std::string& key) const {
  std::lock_guard<std::mutex> lk(lock_);
  ensureLoaded();
  return typed<bool>(data_, key);
}
std::optional<double> InfoPlist::number(const std::string& key) const {
  std::lock_guard<std::mutex> lk(lock_);
  ensureLoaded();
  return typed<double>(data_, key);
}
nlohmann::json InfoPlist::value(const std::string& key) const {
  std::lock_guard<std::mutex> lk(lock_);
  ensureLoaded();
  auto it = data_.find(key);
  // A missing key gives JSON null, the same value as a key stored with null.
  return it == data_.end() ? nlohmann::json() : *it;
}

void InfoPlist::loadFrom(const std::filesystem::path& file) {
  std::lock_guard<std::mutex> lk(lock_);
  // Sets loaded_ so later reads keep this content and never fall back to the resources file.
  data_ = parseObjectFile(file);
  loaded_ = true;
}

void InfoPlist::reset(nlohmann::json object) {
  std::lock_guard<std::mutex> lk(lock_);
  // Anything but an object, e.g. an array or null, is replaced by an empty object.
  data_ = object.is_object() ? std::move(object) : nlohmann::json::object();
  loaded_ = true;
}

// ---------------------------------------------------------------------------
UserDefaults& UserDefaults::standard() {
  // The standard store's file sits under the user's config directory; the instance lives for the
  // whole process.
  static UserDefaults instance(paths::config() / "Korvane" / "defaults.json");
  return instance;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

void UserDefaults::ensureLoaded() const {
  if (loaded_) return;
  data_ = parseObjectFile(file_);
  loaded_ = true;
}

void UserDefaults::reload() {
  std::lock_guard<std::mutex> lk(lock_);
  // Only the flag is cleared: data_ keeps the old content until the next access re-reads the file
  // under the lock.
  loaded_ = false;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  std::lock_guard<std::mutex> lk(lock_);
  ensureLoaded();
  return typed<std::string>(data_, key);
}
std::optional<bool> UserDefaults::boolean(const std::string& key) const {
  std::lock_guard<std::mutex> lk(lock_);
  ensureLoaded();
  return typed<bool>(data_, key);
}
std::optional<double> UserDefaults::number(const std::string& key) const {
  std::lock_guard<std::mutex> lk(lock_);
  ensureLoaded();
  return typed<double>(data_, key);
}
nlohmann::json UserDefaults::value(const std::string& key) const {
  std::lock_guard<std::mutex> lk(lock_);
  ensureLoaded();
  auto it = data_.find(key);
  return it == data_.end() ? nlohmann::json() : *it;
}

bool UserDefaults::save() const {
  // set and remove call this with lock_ held, so the object dumped is the one just changed;
  // two-space indentation, a trailing newline, and invalid UTF-8 replaced instead of throwing.
  return writeFileAtomic(file_, data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

bool UserDefaults::set(const std::string& key, nlohmann::json value) {
  std::lock_guard<std::mutex> lk(lock_);
  ensureLoaded();
  // The value in memory changes even when the write fails, so after a false return later reads
  // still see the new value.
  data_[key] = std::move(value);
  return save();
}

bool UserDefaults::remove(const std::string& key) {
  std::lock_guard<std::mutex> lk(lock_);
  ensureLoaded();
  // Erasing an absent key changes nothing in memory, but the file is still rewritten.
  data_.erase(key);
  return save();
}

}  // namespace kvn
