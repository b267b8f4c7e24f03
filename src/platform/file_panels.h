#pragma once
// Open and save panels of the desktop. Main thread only.

#include <functional>
#include <optional>
#include <string>

namespace kvn::platform {

class FilePanels {
 public:
  virtual ~FilePanels() = default;
  // A non-modal panel that chooses exactly one existing directory (no files, no folder
  // creation). `completion` runs once on the main thread with the chosen path, or
  // nullopt when the user cancelled.
  virtual void chooseDirectory(std::function<void(std::optional<std::string> path)> completion) = 0;
  // A save panel with `suggestedName` in its name field; it may create folders and
  // offers the type the name's extension stands for (when the desktop knows one) and
  // any data. `completion` runs once on the main thread with the chosen path, or
  // nullopt when the user cancelled.
  virtual void chooseSaveFile(const std::string& suggestedName,
                              std::function<void(std::optional<std::string> path)> completion) = 0;
};

}  // namespace kvn::platform
