// Fuzzes the page's file-chunk request: the options reader, the path's canonical
// form and the decision where the page may write, and the write itself inside a
// folder of the fuzz run. Nothing may crash, throw or trip a sanitizer; a write that
// succeeds always lands below that folder, never in its update folder.

#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "webui/file_services.h"

using namespace kvn::webui;
namespace fs = std::filesystem;

namespace {

const PageWriteRoots& roots() {
  static const PageWriteRoots r = [] {
    char tmpl[] = "/tmp/kvn-fuzz-chunk-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    const fs::path base = fs::canonical(tmpl);
    fs::create_directories(base / "Korvane" / "web-ota");
    fs::create_directories(base / "Korvane" / "sub");
    PageWriteRoots out;
    out.updateFolder = (base / "Korvane" / "web-ota").string();
    out.writable = {(base / "Korvane").string()};
    return out;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json options = nlohmann::json::parse(text, nullptr, false);
  if (options.is_discarded()) {
    // Raw input: a path relative to the writable folder, so the fuzzer explores names.
    options = {{"path", roots().writable[0] + "/" + text}, {"base64", "eHl6"}, {"first", size % 2 == 0}};
  }
  static auto services = std::make_shared<KVNPageFileServices>(nullptr, nullptr, [] { return roots(); });
  const FileServiceReply reply = services->appendFileChunk(options);
  if (!reply.ok && (reply.code.empty() || reply.message.empty())) __builtin_trap();
  if (reply.ok) {
    const std::string canonical = KVNCanonicalPath(options.value("path", std::string()));
    const std::string& root = roots().writable[0];
    if (canonical.compare(0, root.size() + 1, root + "/") != 0) __builtin_trap();
    // Inside the update folder (in any letter case); a sibling whose name only begins
    // like it ("web-ota-old") is an ordinary file of the writable folder.
    const std::string& update = roots().updateFolder;
    if (canonical.size() >= update.size() && ::strncasecmp(canonical.c_str(), update.c_str(), update.size()) == 0 &&
        (canonical.size() == update.size() || canonical[update.size()] == '/'))
      __builtin_trap();
  }
  return 0;
}
