// kvn-webpack: builds a web UI pack from a folder.
//
//   kvn-webpack [--v1 | --v2] <folder> <output.pack>
//
// --v1 writes "KVNPACK1" (assets stored), --v2 (the default) writes "KVNPACK2"
// (one raw DEFLATE payload). Every regular file under the folder becomes an
// entry with its relative path and the MIME type of its extension.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/paths.h"
#include "webui/pack_builder.h"

int main(int argc, char** argv) {
  int version = 2;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--v1") == 0) version = 1;
    else if (std::strcmp(argv[i], "--v2") == 0) version = 2;
    else args.emplace_back(argv[i]);
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: kvn-webpack [--v1 | --v2] <folder> <output.pack>\n");
    return 2;
  }
  std::vector<KVNPackBuildEntry> entries;
  std::string error;
  if (!KVNCollectPackFolder(args[0], entries, &error)) {
    std::fprintf(stderr, "kvn-webpack: %s\n", error.c_str());
    return 1;
  }
  auto pack = KVNBuildWebPack(entries, version, &error);
  if (!pack) {
    std::fprintf(stderr, "kvn-webpack: %s\n", error.c_str());
    return 1;
  }
  if (!kvn::writeFileAtomic(args[1], *pack, &error)) {
    std::fprintf(stderr, "kvn-webpack: %s\n", error.c_str());
    return 1;
  }
  // A pack is a read-only resource for every user, unlike the state files.
  std::error_code ec;
  std::filesystem::permissions(args[1], std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                            std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               ec);
  std::printf("kvn-webpack: %zu assets, %zu bytes, KVNPACK%d -> %s\n", entries.size(), pack->size(), version,
              args[1].c_str());
  return 0;
}
