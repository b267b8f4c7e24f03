/*
 * Asks the kernel, over a NETLINK_SOCK_DIAG socket, for the TCP socket of the other end of an
 * accepted IPv4 connection, and reads that socket's owner uid. In the request, the remote end of
 * our socket is the peer socket's source and our local end is its destination. parseSockDiagReply
 * decodes only the first message of the reply. loopbackPeerUid builds the request, waits briefly
 * for the answer and accepts it only when the reported four-tuple matches the one it asked for.
 */
#include "bridge/peer_identity.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "base/unique_fd.h"

namespace kvn::bridge {

std::optional<SockDiagEntry> parseSockDiagReply(std::string_view reply) {
  nlmsghdr header;
  if (reply.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, reply.data(), sizeof header);
  // An nlmsg_len larger than the bytes received means the message was cut short. Any other type,
  // such as an NLMSG_ERROR reply, carries no socket entry.
  if (header.nlmsg_len > reply.size() || header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
  inet_diag_msg msg;
  if (header.nlmsg_len < NLMSG_HDRLEN + sizeof msg) return std::nullopt;
  std::memcpy(&msg, reply.data() + NLMSG_HDRLEN, sizeof msg);
  if (msg.idiag_family != AF_INET) return std::nullopt;
  SockDiagEntry e;
  e.sourcePort = ntohs(msg.id.idiag_sport);
  e.destinationPort = ntohs(msg.id.idiag_dport);
  // Only the first 32-bit word of each address array is read; for AF_INET that word holds the
  // whole address.
  e.sourceAddress = ntohl(msg.id.idiag_src[0]);
  e.destinationAddress = ntohl(msg.id.idiag_dst[0]);
  e.uid = msg.idiag_uid;
  return e;
}

std::optional<uint32_t> loopbackPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                        const boost::asio::ip::tcp::endpoint& remote) {
  if (!local.address().is_v4() || !remote.address().is_v4()) return std::nullopt;
  kvn::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } request;
  std::memset(&request, 0, sizeof request);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.req.sdiag_family = AF_INET;
  request.req.sdiag_protocol = IPPROTO_TCP;
  // All bits set asks for a socket in any TCP state, not only an established one.
  request.req.idiag_states = ~0u;
  // The peer's socket: its source is the remote end of ours.
  const uint32_t peerAddress = remote.address().to_v4().to_uint();
  const uint32_t ourAddress = local.address().to_v4().to_uint();
  request.req.id.idiag_sport = htons(remote.port());
  request.req.id.idiag_dport = htons(local.port());
  request.req.id.idiag_src[0] = htonl(peerAddress);
  request.req.id.idiag_dst[0] = htonl(ourAddress);
  // No cookie is known, so the kernel matches on the address and port tuple alone.
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request))
    return std::nullopt;
  // The kernel answers a lookup of one socket before the send returns; the wait is only a
  // guard.
  pollfd p{fd.get(), POLLIN, 0};
  // Waits up to 100 ms. A timeout or a poll error gives nullopt.
  if (::poll(&p, 1, 100) != 1) return std::nullopt;
  alignas(nlmsghdr) char buffer[4096];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  auto entry = parseSockDiagReply(std::string_view(buffer, static_cast<size_t>(n)));
  // An entry that describes any socket other than the one asked for is refused, so no other
  // socket's uid is returned.
  if (!entry || entry->sourcePort != remote.port() || entry->destinationPort != local.port() ||
      entry->sourceAddress != peerAddress || entry->destinationAddress != ourAddress)
    return std::nullopt;
  return entry->uid;
}

}  // namespace kvn::bridge
