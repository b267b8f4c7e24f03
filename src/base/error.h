#pragma once
// Stands for a platform error object where one crosses a boundary.

#include <string>

namespace kvn {

struct Error {
  std::string domain;
  int code = 0;
  std::string message;
};

}  // namespace kvn
