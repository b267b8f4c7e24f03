// Fuzz target for the socket-diagnostics reply the bridge reads to learn who owns the
// other end of a loopback connection: any bytes are parsed without reading past them,
// and a parsed entry comes only from a message that holds a whole socket description.
// Nothing may crash, hang, throw or trip a sanitizer.

#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "bridge/peer_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that ASan sees any read past the reply.
  std::vector<char> copy(data, data + size);
  const auto entry = kvn::bridge::parseSockDiagReply(std::string_view(copy.data(), copy.size()));
  if (!entry) return 0;
  nlmsghdr header;
  if (size < sizeof header) __builtin_trap();
  std::memcpy(&header, data, sizeof header);
  if (header.nlmsg_len > size || header.nlmsg_len < NLMSG_HDRLEN + sizeof(inet_diag_msg)) __builtin_trap();
  return 0;
}
