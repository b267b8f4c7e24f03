#pragma once
// Application settings (<resources>/Info.json) and user defaults
// ($XDG_CONFIG_HOME/Korvane/defaults.json).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kvn {

// The information property list: one JSON object read once from <resources>/Info.json.
// A missing or malformed file reads as an empty object.
class InfoPlist {
 public:
  static InfoPlist& shared();

  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  nlohmann::json value(const std::string& key) const;  // null when absent

  // Reloads from a file or replaces the contents (tests, headless host start-up).
  void loadFrom(const std::filesystem::path& file);
  void reset(nlohmann::json object);

 private:
  InfoPlist();
  void ensureLoaded() const;
  mutable std::mutex lock_;
  mutable bool loaded_ = false;
  mutable nlohmann::json data_ = nlohmann::json::object();
};

// User defaults: a JSON object in a file, read on first use and rewritten atomically on
// every change. Safe from any thread.
class UserDefaults {
 public:
  static UserDefaults& standard();
  explicit UserDefaults(std::filesystem::path file);

  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  nlohmann::json value(const std::string& key) const;
  // Stores the value and writes the file; false when the file cannot be written.
  bool set(const std::string& key, nlohmann::json value);
  bool remove(const std::string& key);

  const std::filesystem::path& file() const { return file_; }
  // Forgets what was read so the next access reads the file again (tests).
  void reload();

 private:
  void ensureLoaded() const;
  bool save() const;
  std::filesystem::path file_;
  mutable std::mutex lock_;
  mutable bool loaded_ = false;
  mutable nlohmann::json data_ = nlohmann::json::object();
};

}  // namespace kvn
