#pragma once
// The desktop's workspace: handing URLs to the applications that open them. Main thread only.

#include <functional>
#include <string>

namespace kvn::platform {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens `url` with the default application. `completion` runs once on the main
  // thread: opened, or not with the desktop's description of why ("" when it gave none).
  virtual void openURL(const std::string& url, std::function<void(bool opened, const std::string& error)> completion) = 0;
};

}  // namespace kvn::platform
