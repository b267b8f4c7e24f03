#pragma once
// The realtime hub: every piece of live telemetry passes through here. A publisher
// hands it one publish message at a time; the hub validates it, checks it against the
// publisher's scopes, keeps per-publisher sequence state, marks sequence gaps, drops
// channels that the publisher's last declaration rejected, retains the last
// declaration, and turns the message into an accepted message. Accepted messages go at
// once to the publish listener (remote access) and are queued for the pages, to which
// they leave inside one "rt.batch" text: at once when 4 or more are pending, else from
// the flush thread within 50 ms.
//
// A message joins the pages' queue only once the listener has returned for it, so a
// slow listener holds back the messages of its own source and nothing else. Batches
// reach the page sink in the order in which they were formed, whichever thread formed
// them (a publisher's inline batch, the flush thread, a declaration replay): formed
// batches wait in an outbox that only one thread at a time empties, and no lock is
// held while the sink or the listener runs. Whatever a sink or listener throws is
// logged and stops nothing.
//
// Free functions over a Hub record. Every function taking a Hub& has an overload that
// works on the process-wide hub (realtime::hub()), whose flush thread is stopped and
// joined at process exit (or earlier by shutdownHub()). Tests make their own Hub.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "realtime/publish_scan.h"
#include "realtime/tokens.h"

namespace realtime {

using PageSink = std::function<void(const std::string& text)>;
struct AcceptedMessage;
using PublishListener = std::function<void(const AcceptedMessage& message)>;
// Told the pluginId of a source that goes away, before the hub forgets its stream.
using SourceEndedListener = std::function<void(const std::string& pluginId)>;

// Refusal codes of publish.
inline constexpr const char* kFrameInvalid = "E_FRAME_INVALID";
inline constexpr const char* kDeclareInvalid = "E_DECLARE_INVALID";

inline constexpr size_t kBatchThreshold = 4;
inline constexpr auto kFlushInterval = std::chrono::milliseconds(50);
inline constexpr size_t kMaxDeclaredChannels = 512;
inline constexpr size_t kMaxChannelIdUnits = 128;  // UTF-16 code units
inline constexpr size_t kMaxTimingOps = 10000;
inline constexpr size_t kMaxTimingBytes = 1048576;

struct StreamState {
  int64_t lastSeq = 0;      // 0 = nothing accepted since creation or the last reset
  uint64_t generation = 0;  // 0 until a reset sets one
  nlohmann::json retainedDeclare;  // null when none; never holds "gap"
  std::set<std::string> rejectedChannelIds;
  int64_t rejectedValuesTotal = 0;
};

struct PublishResult {
  std::string error;  // empty when accepted
  int64_t seq = 0;    // the accepted seq, 0 when not accepted
  bool stale = false;  // an older plugin generation; nothing accepted, no error
  nlohmann::json rejectedChannels = nlohmann::json::array();
};

// An accepted message as it leaves for the pages: its compact text (members by name)
// and its "source", by which a reset or removal finds it.
struct AcceptedMessage {
  std::string source;
  std::string text;
  // What the text says of itself, for listeners that need no more than this: its "seq",
  // whether it is a frame, and whether its provenance is "verified".
  int64_t seq = 0;
  bool frame = false;
  bool verified = false;
};
using MessagePtr = std::shared_ptr<const AcceptedMessage>;

struct Hub {
  Hub();   // starts the flush thread
  ~Hub();  // stops and joins it
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  std::mutex mutex;  // guards every member below
  std::condition_variable cv;  // signalled only to stop the flush thread
  std::unordered_map<std::string, StreamState> streams;
  std::vector<MessagePtr> pending;
  PageSink pageSink;
  PublishListener publishListener;
  SourceEndedListener sourceEndedListener;
  bool stop = false;
  std::thread flushThread;

  // Accepted messages of one source (pluginId) waiting for the publish listener. They
  // join `pending` in seq order, each once the listener has returned for it; one
  // thread at a time delivers a source (`delivering`). A reset or removal drops them
  // and raises `epoch`, so a message whose listener call was under way is dropped too.
  struct SourceDelivery {
    std::deque<MessagePtr> awaiting;
    bool delivering = false;
    uint64_t epoch = 0;
  };
  std::unordered_map<std::string, SourceDelivery> deliveries;

  // Formed batches waiting to go to the sink, in formation order.
  struct OutEntry {
    PageSink sink;
    std::vector<MessagePtr> messages;
  };
  std::deque<OutEntry> outbox;
  bool draining = false;  // one thread is sending outbox entries
};

// The process-wide hub, made on first use.
Hub& hub();
// Stops and joins the process-wide hub's flush thread (idempotent). Pending messages
// stay unsent; publishes still send their inline batches.
void shutdownHub();
// Stops the hub's flush thread and joins it. Called on the flush thread itself (from a
// sink), it only stops the thread and leaves the join to the next call from another
// thread; a hub must therefore not be destroyed from its own sink.
void stopFlushThread(Hub& hub);

PublishResult publish(Hub& hub, const Claims& claims, bool verified, nlohmann::json message, uint64_t generation);
PublishResult publish(const Claims& claims, bool verified, nlohmann::json message, uint64_t generation);
// publish() for a frame message read by scanFramePublish: the same result and the same
// accepted message, with the frame's text passed on as it came.
PublishResult publishFrame(Hub& hub, const Claims& claims, bool verified, const FramePublishScan& frame,
                           uint64_t generation);
PublishResult publishFrame(const Claims& claims, bool verified, const FramePublishScan& frame, uint64_t generation);

void setPageSink(Hub& hub, PageSink sink);
void setPageSink(PageSink sink);
void setPublishListener(Hub& hub, PublishListener listener);
void setPublishListener(PublishListener listener);
void setSourceEndedListener(Hub& hub, SourceEndedListener listener);
void setSourceEndedListener(SourceEndedListener listener);

// Sends every retained declaration to the pages, at most 4 per "rt.batch".
void replayDeclares(Hub& hub);
void replayDeclares();
// Starts a new generation of a plugin's stream (created when absent) and drops its
// pending messages.
void resetSource(Hub& hub, const std::string& pluginId, uint64_t generation);
void resetSource(const std::string& pluginId, uint64_t generation);
// Tells the source-ended listener (without the hub mutex held), then forgets the stream
// and drops its pending messages.
void removeSource(Hub& hub, const std::string& pluginId);
void removeSource(const std::string& pluginId);

// ---- validation pieces (exposed for tests and the stdio protocol) ----

bool channelsInScope(const Claims& claims, const nlohmann::json& withChannels);
bool streamInScope(const Claims& claims);

struct StreamDeclareCheck {
  bool valid = false;
  nlohmann::json normalised;
  nlohmann::json rejected = nlohmann::json::array();
};
StreamDeclareCheck validateStreamDeclare(const nlohmann::json& declaration);

struct TimingDeclareCheck {
  bool valid = false;
  nlohmann::json normalised;
};
TimingDeclareCheck validateTimingDeclare(const nlohmann::json& declaration);

// {"frames":[...],"type":"rt.batch"}, compact.
std::string batchText(const std::vector<MessagePtr>& messages);

// Tests: forgets every stream and pending message of the process-wide hub.
void resetHubForTesting();
// Tests: waits until no formed batch of `hub` is waiting or being sent.
void waitForSentBatchesForTesting(Hub& hub);

}  // namespace realtime
