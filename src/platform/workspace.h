#pragma once
// The desktop's workspace: handing URLs to the applications that open them and showing
// files in the file manager. Main thread only.

#include <functional>
#include <string>

namespace kvn::platform {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens `url` with the default application. `completion` runs once on the main
  // thread: opened, or not with the desktop's description of why ("" when it gave none).
  virtual void openURL(const std::string& url, std::function<void(bool opened, const std::string& error)> completion) = 0;
  // Shows the file at the absolute `path` in the file manager, selected; when no file
  // manager answers, opens its folder. Nothing is reported back.
  virtual void showFile(const std::string& path) = 0;
};

}  // namespace kvn::platform
