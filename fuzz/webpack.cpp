// Fuzzes the web UI pack reader (base and overlay) and the scheme handler's
// answers against whatever loaded.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "webui/asset_store.h"
#include "webui/scheme_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("kvn-pack", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  KVNWebAssetStore store;
  kvn::Error error;
  store.loadPackAtPath(path, &error);
  store.loadOverlayPackAtPath(path);
  // Paths taken from the input's tail exercise normalisation and lookups.
  std::string tail(reinterpret_cast<const char*>(data) + (size > 64 ? size - 64 : 0), size > 64 ? 64 : size);
  for (const std::string& p : {std::string("index.html"), std::string("./a.js"), tail}) {
    if (auto bytes = store.dataForRelativePath(p)) {
      volatile uint8_t sink = bytes->size ? bytes->data[bytes->size - 1] : 0;
      (void)sink;
    }
  }
  KVNWebSchemeHandler::shared().answer({"kvn://app.korvane.local/" + tail, "GET", {}}, &store);
  KVNWebSchemeHandler::shared().answer({tail, "GET", {}}, &store);
  ::close(fd);
  return 0;
}
