#pragma once
// Remote access: other copies of the application on the local network or VPN watch this
// copy's verified realtime telemetry. This module owns the settings file
// "remote-access.json", the listening socket on TCP 51515 of every IPv4 interface, the
// accept thread, the viewer sessions up to their admission and the lock-out of failing
// addresses. Free functions over one process-wide record, `remote::state()`.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "realtime/hub.h"

namespace remote {

using nlohmann::json;

inline constexpr int kPort = 51515;
inline constexpr size_t kMaxAddresses = 16;
inline constexpr int kMaxViewers = 4;
inline constexpr int kMaxViewersPerSubject = 2;
// Sessions still in their handshake (upgrade request, 101, hello): beyond these bounds an
// accepted socket is closed at once, without a thread.
inline constexpr int kMaxHandshakes = 32;
inline constexpr int kMaxHandshakesPerAddress = 4;
// Deadlines of the handshake: the whole upgrade request, the hello after the 101 reply.
inline constexpr int kUpgradeDeadlineMs = 2000;
inline constexpr int kHelloDeadlineMs = 1000;
inline constexpr int kSendDeadlineMs = 2000;
// Lock-out.
inline constexpr int64_t kFailureWindowMs = 60000;
inline constexpr size_t kFailuresBeforeLock = 4;    // the fifth failure locks
inline constexpr size_t kFailuresBeforePause = 19;  // the twentieth pauses
inline constexpr int64_t kLockMs = 600000;
inline constexpr int64_t kPauseMs = 60000;
// Failure records and locks kept at most; expired ones are dropped first.
inline constexpr size_t kMaxFailureRecords = 1024;

using EventSink = std::function<void(const std::string&)>;

struct LocalAddress {
  std::string ip;
  std::string kind;  // "lan" or "vpn"
  bool operator==(const LocalAddress&) const = default;
};

struct FailureRecord {
  std::string ip;
  std::deque<int64_t> times;
};

struct AddressLock {
  std::string ip;
  int64_t lockedUntil = 0;
};

struct SessionControl;
struct OutConn;

// Relay limits.
inline constexpr size_t kMaxSources = 128;
inline constexpr size_t kMaxShares = 256;
inline constexpr int64_t kHistoryMs = 10000;
inline constexpr uint64_t kHistoryBytes = 4194304;
// Frames of one source queued for a viewer beyond which the oldest is merged away.
inline constexpr size_t kMaxQueuedFramesPerSource = 4;
// Bytes queued for one viewer: live messages (a viewer beyond it has stopped reading and
// is ended) and replayed ones (appending stops there).
inline constexpr uint64_t kMaxFrameQueueBytes = 8u << 20;
inline constexpr uint64_t kMaxControlQueueBytes = 32u << 20;
// Session loop.
inline constexpr int kLoopReadMs = 50;
inline constexpr int64_t kIdleEndMs = 60000;
inline constexpr int64_t kTokenGraceSeconds = 30;
inline constexpr int kMaxClientMessagesPerSecond = 20;
inline constexpr uint64_t kWindowBytes = 250000;
inline constexpr int64_t kStallSlowMs = 1000;
inline constexpr int64_t kStallEndMs = 10001;
inline constexpr int kDefaultHz = 20;

// A relayed message: its compact text as the hub accepted it, and what delivery needs,
// read once when it is relayed. Shared, never changed: the history, the bindings and every
// viewer's queue hold the same copy, and the history's byte bound counts its text.
struct RelayedMessage {
  std::string text;
  std::string source;
  int64_t seq = 0;
  bool hasSeq = false;
  std::optional<int64_t> lastSeq;
  std::optional<json> gap;  // the message's own "gap" member
  bool frame = false;
  bool declare = false;
  bool timingDeclare = false;  // a "declare" of kind "timing"
  bool timing = false;         // carries a "timing" object
  bool sourceEnded = false;    // a "source-ended" item
};
using MessageRef = std::shared_ptr<const RelayedMessage>;

// One source of a share, or the single source a viewer without a share follows.
struct ShareBinding {
  std::string name;      // as the share named it: a source id or an instance id
  std::string sourceId;  // empty while unresolved
  uint64_t epoch = 0;
  MessageRef declareRef;
  bool ended = false;
  int64_t lastSeq = 0;
};

struct HistoryEntry {
  int64_t seq = 0;
  int64_t receivedMs = 0;  // steady clock
  uint64_t size = 0;       // compact text length
  uint64_t epoch = 0;
  MessageRef declareRef;  // the declaration the message needs
  MessageRef message;
};

struct SourceState {
  std::string instanceId;
  uint64_t epoch = 0;
  uint64_t historyBytes = 0;
  int64_t lastSeq = 0;
  bool ended = false;
  MessageRef declareRef;  // last declaration other than a timing one
  MessageRef timingRef;   // last timing declaration
  std::deque<HistoryEntry> history;
};

// One message queued for one viewer: the shared message and the gap marked for this
// viewer alone (null: the message's own, if any).
struct QueuedMessage {
  MessageRef message;
  json gap;
  std::string source;
  int64_t seq = 0;
  uint64_t size = 0;
  bool frame = false;
  bool sourceEnded = false;  // a "source-ended" item
};
QueuedMessage queued(MessageRef message, uint64_t size);

// One admitted viewer.
struct Viewer {
  std::mutex mutex;  // guards every field below
  int socket = -1;   // the session thread's socket (it owns it); -1 once closed
  std::string viewerId;
  std::string subject;
  std::string name;
  std::string shareId;
  std::string ip;
  std::string jti;
  std::vector<std::string> scopes;
  int64_t sinceMs = 0;
  int64_t exp = 0;
  int64_t lastClientMs = 0;
  int64_t lastSendMs = 0;    // steady clock
  int64_t windowStart = 0;   // steady clock
  int64_t nextSendAt = 0;    // steady clock
  uint64_t bytes = 0;
  uint64_t windowBytes = 0;
  int32_t windowSends = 0;
  int32_t windowClientMsgs = 0;
  int32_t maxHz = kDefaultHz;
  int32_t hz = kDefaultHz;
  bool closed = false;
  bool subscribed = false;
  bool subscribedAll = false;
  std::map<std::string, int64_t> cursors;
  ShareBinding ownBinding;
  std::vector<std::string> sourceFilter;
  std::deque<QueuedMessage> controlQueue;
  std::deque<QueuedMessage> frameQueue;
  uint64_t controlBytes = 0;
  uint64_t frameBytes = 0;
  // Messages too large for one frame, skipped: per source, the seqs to mark on the next
  // message of that source.
  std::map<std::string, std::pair<int64_t, int64_t>> skipped;
  // Set by closeViewer: the close frame that the session thread sends.
  int closeCode = 0;
  std::string closeReason;
  std::shared_ptr<SessionControl> control;
};

// One accepted socket's thread and the descriptor that wakes it.
struct SessionControl {
  kvn::UniqueFd wakeFd;  // eventfd; readable once signalled
  std::string ip;
  std::atomic<bool> done{false};
  bool admitted = false;  // under the state mutex; admitted sessions are ended through closeViewer
  std::thread thread;
  void wake() const;
};

struct State {
  std::mutex mutex;
  EventSink eventSink;
  bool enabled = false;
  bool listening = false;
  std::string lastError;
  int32_t configuredPort = kPort;
  int32_t boundPort = 0;
  kvn::UniqueFd listenSocket;  // closed by stop() once the accept thread has ended
  kvn::UniqueFd acceptWakeFd;
  std::thread acceptThread;
  bool stopFlag = false;
  std::vector<std::shared_ptr<SessionControl>> sessions;
  std::vector<std::shared_ptr<Viewer>> viewers;
  std::vector<LocalAddress> localAddresses;
  std::string networkCategory = "unknown";
  int64_t revocationWatermark = 0;
  std::vector<std::string> revokedShareIds;
  std::vector<std::string> revokedJtis;
  std::string settingsPath;
  std::deque<int64_t> overallFailureTimes;
  std::vector<FailureRecord> failureRecords;
  std::vector<AddressLock> addressLocks;
  int64_t handshakesPausedUntil = 0;
  std::atomic<int32_t> viewerCounter{0};
  // Handshakes in progress, in all and per address.
  int handshakes = 0;
  std::map<std::string, int> handshakesByAddress;
  // Admission slots taken between the limit check and the admission, in all and per subject.
  int reservedViewers = 0;
  std::map<std::string, int> reservedBySubject;
  int64_t lastBusyLogMs = 0;
  // True while listening. Without a server no viewer can connect: the hub's messages are
  // then not kept as history nor delivered, only each source's incarnation, last seq and
  // declarations are kept (a viewer admitted later needs them before the first frame).
  std::atomic<bool> relayActive{false};
  // Relay: sources, share bindings and the epoch counter, under the relay mutex.
  std::recursive_mutex relayMutex;
  std::map<std::string, SourceState> sources;
  std::map<std::string, std::vector<ShareBinding>> shareBindings;
  uint64_t epochCounter = 0;
  // Outbound connections to other copies (this copy as a viewer).
  std::vector<std::shared_ptr<OutConn>> outConns;
};

State& state();

void setEventSink(EventSink sink);
void emitEvent(const std::string& text);
void startFromSettings();
json status();
void setEnabled(bool enabled, int32_t port);
std::string listen();
void stop();
void shutdown();
json buildStatus();  // caller holds the state mutex
void emitListenerEvent();
std::vector<LocalAddress> listAddresses();
// "lan", "vpn" or "" (not listed).
std::string classifyAddress(const uint8_t bytes[4]);
std::string defaultSettingsPath();
void saveSettings(const std::string& path, bool enabled, int32_t port);
void acceptLoop();

// Sessions.
// Runs one accepted connection on its own thread; owns `socket` and closes it on every way out.
void serveViewer(kvn::UniqueFd socket, std::string ip, std::shared_ptr<SessionControl> control);
void closeViewer(const std::shared_ptr<Viewer>& viewer, int code, const std::string& reason);
void recordAuthFailure(const std::string& ip, int64_t nowMs);
void dropOldFailures(std::deque<int64_t>& times, int64_t nowMs);
bool isJtiRevoked(const std::string& jti);      // caller holds the state mutex
bool isShareRevoked(const std::string& share);  // caller holds the state mutex
int countViewersWithSubject(const std::string& subject);  // caller holds the state mutex
std::string logId(const std::string& text);

// Relay.
// Every message the hub accepts, as its compact text (the hub's publishing thread): while
// the relay is not active only the source's state is kept (see relayActive); otherwise
// parses it once and only queues, never waits on a viewer's socket.
void publish(const std::string& text);
// The same for a message as the hub hands it over: while the relay is not active a
// frame's source state is taken from what the hub says of it, without reading its text.
void publish(const realtime::AcceptedMessage& message);
// A source, or every source of an instance, ended.
void sourceEnded(const std::string& idOrInstance);
void trimHistory(int64_t nowMs);              // takes the relay mutex
void resolveBinding(ShareBinding& binding);   // caller holds the relay mutex
void deliverToViewer(const std::shared_ptr<Viewer>& viewer, QueuedMessage message, uint64_t epoch);
std::vector<ShareBinding> viewerBindings(const std::shared_ptr<Viewer>& viewer);
std::vector<QueuedMessage> replayHistory(const ShareBinding& binding, int64_t fromSeq, bool& cursorFlag,
                                         int64_t& cursor);
void addGap(QueuedMessage& message, const std::string& reason, int64_t fromSeq, int64_t toSeq);
// The "gap" member for sequence numbers fromSeq to toSeq missed, widened to cover `old` (a
// message's gap so far, or null); null when nothing is to be added (fromSeq below 1, toSeq
// below fromSeq, or an old gap without integer "fromSeq" and "toSeq").
json widenedGap(const json* old, const std::string& reason, int64_t fromSeq, int64_t toSeq);
// The paced send: the next queued message when pacing allows.
bool nextPacedMessage(const std::shared_ptr<Viewer>& viewer, QueuedMessage& out);
// The text a queued message goes out as ("rt.batch", or "rt.source" for a source-ended item).
std::string wireText(const QueuedMessage& message, const std::string& shareId);

// Shares, revocation and kick.
json shareSources(const json& request);
json revoke(const json& request);
void kick(const std::string& viewerId);

// The remote client: this copy watching another one as a viewer.
inline constexpr size_t kMaxOutAddresses = 16;      // candidates kept per connection
inline constexpr size_t kMaxAddressText = 64;       // longest address text looked at
inline constexpr size_t kMaxOutConnections = 16;    // connections whose thread runs
inline constexpr size_t kMaxTokenText = 16384;      // longest token looked into for "addr"
inline constexpr size_t kMaxResumeSources = 256;    // sources remembered per connection
inline constexpr int kOutConnectMs = 3000;          // connect, upgrade and each send
inline constexpr int kOutReadMs = 200;              // wait for a message between loop turns
inline constexpr int kOutFrameMs = 3000;            // a message, once begun, complete within
inline constexpr int kOutRetryDelayMs = 1000;       // pause before retrying a dropped connection
inline constexpr int64_t kOutKeepaliveMs = 30000;   // longest silence towards the server
// What a server may give a connection's pages: an event every 1000 / maxHz ms, the rate it
// paces its own sends at, with this many at once when the server's sends bunch up on the way.
inline constexpr int64_t kOutBurstEvents = 4;
// And the server's own volume bound per second, twice that at once: its windows need not
// line up with the client's.
inline constexpr int64_t kOutBurstBytes = 2 * static_cast<int64_t>(kWindowBytes);
// Events held past the rate (frames merged to the latest per source): beyond this the
// server is not pacing at all, and the session ends.
inline constexpr uint64_t kOutHeldBytes = 1u << 20;

// One outbound connection, shared by the state's list and its thread.
struct OutConn {
  std::string connectionId;
  std::vector<std::string> addresses;  // validated "ip:port" texts (or "[ip]:port"), in order
  int32_t maxHz = kDefaultHz;
  std::atomic<bool> stopFlag{false};
  std::atomic<bool> finished{false};  // the thread has emitted its last "closed"
  kvn::UniqueFd wakeFd;               // eventfd, signalled once by stopOutConn
  std::mutex sendMutex;               // serialises frames written to the socket
  std::mutex mutex;                   // guards socket, token, resume and pendingRenew
  int socket = -1;
  std::string token;
  json resume = json::object();  // source id -> highest seq received
  std::string pendingRenew;
  std::thread thread;
  OutConn() = default;
  OutConn(const OutConn&) = delete;
  OutConn& operator=(const OutConn&) = delete;
  ~OutConn();
};

// The pace of the events one session gives the pages: two buckets, one of time (an event
// costs 1000 / maxHz ms) and one of bytes (refilled at kWindowBytes a second).
struct OutPace {
  int64_t intervalMs = 1000 / kDefaultHz;
  int64_t timeCredit = 0;  // ms, at most kOutBurstEvents intervals
  int64_t byteCredit = 0;  // at most kOutBurstBytes; below 0 after an event larger than that
  int64_t refilledMs = 0;
  void start(int32_t maxHz, int64_t now);
  // Ms until an event of `bytes` may go (0: now). An event larger than kOutBurstBytes goes
  // on a full byte bucket.
  int64_t wait(uint64_t bytes, int64_t now);
  void take(uint64_t bytes);
};

// An event received but not yet given to the pages: a "remote.batch" or a "remote.source".
struct HeldEvent {
  json event;
  uint64_t bytes = 0;  // compact size of its frames, or of the whole "remote.source"
};

// What one session of an outbound connection has seen.
struct OutSession {
  std::string address;
  bool helloSeen = false;  // the first hello-ok was handled
  bool connected = false;  // its subscriptions went out
  std::string shareId;
  json helloPayload;  // the first hello-ok's payload (its capabilities)
  int closeCode = 0;
  std::string reason;
  OutPace pace;
  std::deque<HeldEvent> held;  // in the order received
  uint64_t heldBytes = 0;
};

// How a session goes on after one message from the server.
enum class OutAction { carryOn, subscribe, end };

std::string connect(const std::string& connectionId, const std::string& token,
                    const std::vector<std::string>& addresses, const json& resume, int32_t maxHz);
std::string renew(const std::string& connectionId, const std::string& token);
void disconnect(const std::string& connectionId);
void stopOutConn(const std::shared_ptr<OutConn>& connection);
std::shared_ptr<OutConn> takeOutConn(const std::string& connectionId);
// "ip:port" or "[ip]:port": a dotted IPv4 address of the lan or vpn class and a port from 1
// to 65535. `host` gets the address, `port` (when given) the port's value.
bool parseAddress(std::string_view text, std::string& host, uint16_t* port = nullptr);
// The first usable address in the unverified payload's "addr" of a viewer token, or none.
std::vector<std::string> addressesFromToken(std::string_view token);
// The close code an "error" from the server ends a connection with (0: none).
int closeCodeForError(const std::string& code);
void runOutConn(const std::shared_ptr<OutConn>& connection);
bool runOutSession(OutConn& connection, const std::string& address, int& closeCode, std::string& reason);
void emitConnectionEvent(const OutConn& connection, const std::string& stateText, const std::string& addr, int code,
                         const std::string& reason);
// Turns one text from the server into held events and, for the first hello-ok, the
// subscriptions to send (`out`); ends the session when the held events would pass
// kOutHeldBytes.
OutAction handleServerText(OutConn& connection, OutSession& session, std::string_view text,
                           std::vector<std::string>& out);
// Gives the pages the held events the pace allows now; returns the ms until the next one
// may go, or -1 when none is held.
int64_t emitDue(OutConn& connection, OutSession& session, int64_t now);
// Gives the pages every held event, whatever the pace (the session ends, or subscribes
// again from what the pages were given).
void emitHeld(OutConn& connection, OutSession& session);

// Nesting of JSON input read by this module (settings, hello) is refused beyond this
// (kvn::json::nestingWithin).
inline constexpr int kMaxJsonDepth = 32;

// One line to standard output, "[remote] " first (the format includes it).
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace remote
