#pragma once
// BridgeConnection: one accepted loopback WebSocket connection of the bridge, either a
// page connection (after the token hello) or a plugin socket (accepted without an
// Origin header). Players, blob loaders, layer-host bindings and the export hold it to
// send their frames and compare it by identity (pointer equality).
//
// Sends may be called from any thread and never block: frames are queued and leave
// in the order of the calls. The real connection lives on the bridge queue
// ("com.kvn.ws"); tests use their own subclasses.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>


class BridgeConnection : public std::enable_shared_from_this<BridgeConnection> {
 public:
  BridgeConnection();
  virtual ~BridgeConnection() = default;
  BridgeConnection(const BridgeConnection&) = delete;
  BridgeConnection& operator=(const BridgeConnection&) = delete;

  // Unique for the life of the process (never reused, not even after this
  // connection has gone) and stable while the connection lives.
  const std::string& connectionId() const { return id_; }

  // One complete WebSocket message with the text opcode.
  virtual void sendText(std::string text) = 0;
  // The same for a text that goes to several connections: they share its one copy.
  virtual void sendSharedText(std::shared_ptr<const std::string> text) { sendText(*text); }
  // One complete WebSocket message with the binary opcode (pixel frames).
  virtual void sendBinary(std::string bytes) = 0;
  // A close frame with `code` and `reason` after every frame queued before it; the
  // connection is cancelled when that send completes, successfully or not.
  virtual void sendClose(uint16_t code, std::string reason) = 0;
  // Ends the connection at once without a close frame.
  virtual void cancel() = 0;

 private:
  std::string id_;
};

using BridgeConnectionPtr = std::shared_ptr<BridgeConnection>;

// The text id of a connection; the empty text for no connection.
std::string KVNBridgeConnectionId(const BridgeConnectionPtr& connection);
