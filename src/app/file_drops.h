#pragma once
// Files dropped on a web view: registered with the QARN store and handed to the page,
// small ones inline as browser File objects through "__kvnAcceptNativeFiles", large ones
// by reference (the QARN store's pending list the page reads from "__qarn_pending__").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A file of at most this many bytes travels inline; one byte more goes by reference.
inline constexpr uint64_t kKVNInlineDropLimit = 33554432;
// All inline files of one drop together hold at most this many bytes (two files at the
// inline limit); a file that would take the drop past it goes by reference instead. The
// inline bytes are read, base64-encoded (4/3 of their size) and handed to the web view
// as one script, so without a total a drop of many mid-sized files would hold several
// times its size in memory at once.
inline constexpr uint64_t kKVNInlineDropBudget = 67108864;

// What a drop hands to the page.
struct KVNDroppedFiles {
  nlohmann::json inlineItems = nlohmann::json::array();  // [{"name", "b64"}]
  std::vector<std::filesystem::path> large;              // files above the inline limit
};

// Reads the dropped files (blocking; never on the main thread), in drop order: a file
// of at most the inline limit that still fits in what is left of the drop's inline
// budget becomes an inline item; any other file goes to `large` unless `handled` (the
// web view took the drop itself). A file too big for what is left does not stop a later,
// smaller one from being inlined. Folders and unreadable files are skipped with a
// "[KVN drop] skip" system-log line.
KVNDroppedFiles KVNCollectDroppedFiles(const std::vector<std::filesystem::path>& paths, bool handled);

// The script that turns the inline items into File objects for the page.
std::string KVNAcceptNativeFilesScript(const nlohmann::json& items);

// What a delivery needs outside itself. Empty entries do nothing.
struct KVNDropPort {
  // The QARN store: registration, adoption of large files (their descriptors) and the
  // pending list the page fetches.
  std::function<void(const std::vector<std::filesystem::path>&)> registerSelected;
  std::function<nlohmann::json(const std::vector<std::filesystem::path>&)> adoptExternal;
  std::function<void(const nlohmann::json&)> rememberDescriptors;
  // Evaluates a script in the web view of the drop (called on the main thread).
  std::function<void(const std::string& script)> evaluate;
};

// A drop of file paths on a web view (main thread): registers them at once, then reads
// and encodes them on a background queue, so the window stays responsive, and
// evaluates the inline script back on the main thread.
void KVNHandleFileDrop(const std::vector<std::filesystem::path>& paths, KVNDropPort port);

// The port joined to the process's QARN store, evaluating scripts with `evaluate`.
KVNDropPort KVNQarnDropPort(std::function<void(const std::string& script)> evaluate);
