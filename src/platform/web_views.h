#pragma once
// The application's web views as a whole. Main thread only.

#include <string>

namespace kvn::platform {

class WebViews {
 public:
  virtual ~WebViews() = default;
  // Runs `script` in the page of every web view of every window; results are dropped.
  virtual void evaluateInEveryWebView(const std::string& script) = 0;
};

}  // namespace kvn::platform
