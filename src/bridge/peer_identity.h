#pragma once
// The user that owns the other end of an accepted loopback TCP connection (inside the
// bridge module only). Every local process reaches the bridge from the same loopback
// address, so the address alone cannot tell one user's processes from another's; the
// kernel's socket diagnostics can: the client's own socket is in this host's table, with
// its owner.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace kvn::bridge {

// One socket as a socket-diagnostics reply describes it (ports in host order, IPv4
// addresses as numbers in host order).
struct SockDiagEntry {
  uint16_t sourcePort = 0, destinationPort = 0;
  uint32_t sourceAddress = 0, destinationAddress = 0;
  uint32_t uid = 0;
};

// Reads the first message of a socket-diagnostics reply: the socket it describes, or
// nullopt for an error message, a message of another type or one cut short.
[[nodiscard]] std::optional<SockDiagEntry> parseSockDiagReply(std::string_view reply);

// The owner of the peer's socket of the IPv4 connection `local` <-> `remote` (both ends
// on this host), asked of the kernel; nullopt when it cannot be learnt.
[[nodiscard]] std::optional<uint32_t> loopbackPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                                      const boost::asio::ip::tcp::endpoint& remote);

}  // namespace kvn::bridge
