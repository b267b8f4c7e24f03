#pragma once
// The bridge server's listener (inside the bridge module only): the acceptor and the
// named steps from an accepted socket to an upgraded connection. Bridge queue only.

#include "bridge/ws_connection.h"

namespace kvn::bridge {

struct KVNBridgeServer::Listener {
  Listener(KVNBridgeServer& server, boost::asio::io_context& io) : server(server), acceptor(io) {}

  // Opens 127.0.0.1:0 and listens.
  [[nodiscard]] boost::system::error_code open();
  void acceptNext();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void readUpgradeRequest(const std::shared_ptr<WsConnection>& c);
  void onUpgradeRequest(const std::shared_ptr<WsConnection>& c, const boost::system::error_code& ec);
  [[nodiscard]] bool handOverHttp(const std::shared_ptr<WsConnection>& c,
                                  const boost::beast::http::request<boost::beast::http::empty_body>& req);
  void refuseUpgrade(const std::shared_ptr<WsConnection>& c, UpgradeDecision decision, unsigned httpVersion);
  void onHandshake(const std::shared_ptr<WsConnection>& c, bool plugin, const boost::system::error_code& ec);
  void onUpgraded(const std::shared_ptr<WsConnection>& c, bool plugin);
  void closeIfNoHello(const std::weak_ptr<WsConnection>& weak);
  void closeIfNoCapabilityHello(const std::weak_ptr<WsConnection>& weak);
  // A connection refused by the bound of connections without a hello.
  void noteRefusal(const std::string& peer);

  KVNBridgeServer& server;
  boost::asio::ip::tcp::acceptor acceptor;
  std::chrono::steady_clock::time_point lastRefusalLog{};
  size_t refusedSinceLog = 0;
};

}  // namespace kvn::bridge
