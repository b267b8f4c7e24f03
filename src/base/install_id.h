#pragma once
// The form of an installation id.

#include <string_view>

// True for 16 to 128 characters, each from A-Z, a-z, 0-9, "_" and "-".
inline bool KVNIsValidInstallId(std::string_view id) {
  if (id.size() < 16 || id.size() > 128) return false;
  for (char ch : id) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-';
    if (!ok) return false;
  }
  return true;
}
