#include "realtime/hub.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/encoding.h"
#include "base/json_util.h"
#include "base/log.h"

namespace realtime {

using nlohmann::json;

namespace {

std::atomic<Hub*> gHub{nullptr};

// Integer members read with kvn::json::integer: floats and integers beyond the signed
// 64-bit range are refused rather than converted.
using kvn::json::integer;

std::optional<int64_t> strictIntMember(const json& obj, const char* key) { return kvn::json::integerMember(obj, key); }

const std::string* textMember(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool onlyBlank(const std::string& id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

bool validInterpolation(const json& channel) {
  const std::string* v = textMember(channel, "interpolation");
  return v && (*v == "linear" || *v == "previous" || *v == "none");
}

bool validHzHint(const json& v) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d > 0;
}

bool sourceOf(const MessagePtr& m, const std::string& prefix) { return m->source.compare(0, prefix.size(), prefix) == 0; }

void dropPendingOf(Hub& h, const std::string& pluginId) {
  const std::string prefix = pluginId + "@";
  std::erase_if(h.pending, [&](const MessagePtr& m) { return sourceOf(m, prefix); });
}

// Queues a formed batch behind every batch formed before it. Hub mutex held.
void formBatch(Hub& h, std::vector<MessagePtr> messages) {
  h.outbox.push_back({h.pageSink, std::move(messages)});
}

// Runs a listener or sink; whatever it throws is logged and goes no further, so one
// failing call never stops the telemetry that follows.
template <class Fn>
void callGuarded(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& ex) {
    KVNLog("[realtime] %s failed: %s", what, ex.what());
  } catch (...) {
    KVNLog("[realtime] %s failed: %s", what, "unknown exception");
  }
}

// Sends outbox entries from the front, in order, until the outbox is empty. Only one
// thread drains at a time: a thread that finds another one draining leaves its batch
// to it. Called and returns with `lk` held; the lock is released while the sink runs.
void drain(Hub& h, std::unique_lock<std::mutex>& lk) {
  if (h.draining) return;
  h.draining = true;
  while (!h.outbox.empty()) {
    std::deque<Hub::OutEntry> batches;
    batches.swap(h.outbox);
    lk.unlock();
    for (auto& e : batches) {
      if (!e.sink || e.messages.empty()) continue;  // no sink installed: the batch is lost
      callGuarded("page sink", [&] { e.sink(batchText(e.messages)); });
    }
    batches.clear();
    lk.lock();
  }
  h.draining = false;
}

// Hands the accepted messages of one source to the listener, one at a time and in seq
// order, and queues each for the pages once the listener has returned: the relay sees
// a message no later than the pages, and a slow listener holds back only its own
// source, never a batch that is already formed. The calling thread has set the
// source's `delivering` flag; other publishers of the same source meanwhile only
// append to `awaiting`. Called and returns with `lk` held; the lock is released while
// the listener and the sink run.
void deliver(Hub& h, const std::string& pluginId, std::unique_lock<std::mutex>& lk) {
  for (;;) {
    auto it = h.deliveries.find(pluginId);  // never erased while delivering
    Hub::SourceDelivery& d = it->second;
    if (d.awaiting.empty()) {
      d.delivering = false;
      if (!h.streams.count(pluginId)) h.deliveries.erase(it);
      return;
    }
    MessagePtr message = std::move(d.awaiting.front());
    d.awaiting.pop_front();
    if (h.publishListener) {
      const uint64_t epoch = d.epoch;
      PublishListener listener = h.publishListener;
      lk.unlock();
      callGuarded("publish listener", [&] { listener(*message); });
      lk.lock();
      // A reset or removal meanwhile dropped the source's queued messages; this one too.
      if (h.deliveries.find(pluginId)->second.epoch != epoch) continue;
    }
    h.pending.push_back(std::move(message));
    if (h.pending.size() >= kBatchThreshold) {
      std::vector<MessagePtr> messages;
      messages.swap(h.pending);
      formBatch(h, std::move(messages));
      drain(h, lk);
    }
  }
}

// Drops the messages of a source that wait for the listener (hub mutex held).
void dropAwaitingOf(Hub& h, const std::string& pluginId, bool forget) {
  auto it = h.deliveries.find(pluginId);
  if (it == h.deliveries.end()) return;
  it->second.awaiting.clear();
  ++it->second.epoch;
  if (forget && !it->second.delivering) h.deliveries.erase(it);
}

void flushLoop(Hub& h) {
  std::unique_lock<std::mutex> lk(h.mutex);
  while (!h.stop) {
    // A deadline rather than a plain timed wait, so spurious wake-ups never flush early.
    const auto deadline = std::chrono::steady_clock::now() + kFlushInterval;
    h.cv.wait_until(lk, deadline, [&h] { return h.stop; });
    if (h.stop) break;
    if (h.pending.empty()) continue;
    std::vector<MessagePtr> messages;
    messages.swap(h.pending);
    formBatch(h, std::move(messages));
    drain(h, lk);
  }
}

}  // namespace

// ---- lifetime -------------------------------------------------------------------------

Hub::Hub() { flushThread = std::thread([this] { flushLoop(*this); }); }

Hub::~Hub() { stopFlushThread(*this); }

void stopFlushThread(Hub& h) {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(h.mutex);
    h.stop = true;
    // A sink that ends the hub runs on the flush thread, which cannot wait for its own
    // end: it leaves the thread in place for the next stop from another thread (the
    // hub's destructor, or the exit handler for the process-wide hub) to join.
    if (h.flushThread.get_id() != std::this_thread::get_id()) t = std::move(h.flushThread);
  }
  h.cv.notify_all();
  if (t.joinable()) t.join();
}

Hub& hub() {
  // Never destroyed: late callers on other threads still find it. Its flush thread is
  // stopped and joined at exit, before the objects it calls into are destroyed.
  static Hub* h = [] {
    auto* made = new Hub();
    gHub = made;
    std::atexit([] { shutdownHub(); });
    return made;
  }();
  return *h;
}

void shutdownHub() {
  if (Hub* h = gHub.load()) stopFlushThread(*h);
}

// ---- sinks ----------------------------------------------------------------------------

void setPageSink(Hub& h, PageSink sink) {
  std::lock_guard<std::mutex> lk(h.mutex);
  h.pageSink = std::move(sink);
}
void setPageSink(PageSink sink) { setPageSink(hub(), std::move(sink)); }

void setPublishListener(Hub& h, PublishListener listener) {
  std::lock_guard<std::mutex> lk(h.mutex);
  h.publishListener = std::move(listener);
}
void setPublishListener(PublishListener listener) { setPublishListener(hub(), std::move(listener)); }

void setSourceEndedListener(Hub& h, SourceEndedListener listener) {
  std::lock_guard<std::mutex> lk(h.mutex);
  h.sourceEndedListener = std::move(listener);
}
void setSourceEndedListener(SourceEndedListener listener) { setSourceEndedListener(hub(), std::move(listener)); }

std::string batchText(const std::vector<MessagePtr>& messages) {
  static constexpr std::string_view head = "{\"frames\":[", tail = "],\"type\":\"rt.batch\"}";
  size_t size = head.size() + tail.size() + messages.size();
  for (const auto& m : messages) size += m->text.size();
  std::string out;
  out.reserve(size);
  out += head;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    out += messages[i]->text;
  }
  out += tail;
  return out;
}

// ---- validation -----------------------------------------------------------------------

bool streamInScope(const Claims& claims) {
  const std::string whole = "rt.publish:" + claims.pluginId;
  return std::find(claims.scopes.begin(), claims.scopes.end(), whole) != claims.scopes.end();
}

namespace {
// The scope rule over a frame's channel ids; `ids` is null when the object has no
// "channels" array or a channel without a text "id".
bool idsInScope(const Claims& claims, const std::vector<std::string_view>* ids) {
  const std::string whole = "rt.publish:" + claims.pluginId;
  std::vector<std::string_view> granted;
  for (const auto& s : claims.scopes) {
    if (s == whole) return true;
    if (s.size() > whole.size() + 1 && s.compare(0, whole.size(), whole) == 0 && s[whole.size()] == '/')
      granted.push_back(std::string_view(s).substr(whole.size() + 1));
  }
  if (granted.empty() || !ids) return false;
  for (auto id : *ids)
    if (std::find(granted.begin(), granted.end(), id) == granted.end()) return false;
  return true;
}
}  // namespace

bool channelsInScope(const Claims& claims, const json& withChannels) {
  std::vector<std::string_view> ids;
  bool shaped = withChannels.is_object();
  if (shaped) {
    auto channels = withChannels.find("channels");
    shaped = channels != withChannels.end() && channels->is_array();
    if (shaped)
      for (const auto& c : *channels) {
        const std::string* id = textMember(c, "id");
        if (!id) {
          shaped = false;
          break;
        }
        ids.push_back(*id);
      }
  }
  return idsInScope(claims, shaped ? &ids : nullptr);
}

StreamDeclareCheck validateStreamDeclare(const json& d) {
  StreamDeclareCheck out;
  if (!d.is_object()) return out;
  const std::string* streamId = textMember(d, "streamId");
  const std::string* clock = textMember(d, "clock");
  auto epoch = strictIntMember(d, "epoch");
  auto channels = d.find("channels");
  if (!streamId || streamId->empty() || !epoch || *epoch < 0 || !clock || (*clock != "sim" && *clock != "wall") ||
      channels == d.end() || !channels->is_array())
    return out;

  out.normalised = json::object();
  for (auto it = d.begin(); it != d.end(); ++it)
    if (it.key() != "channels") out.normalised[it.key()] = it.value();
  json accepted = json::array();
  std::unordered_set<std::string> acceptedIds;
  for (const auto& c : *channels) {
    const std::string* idp = textMember(c, "id");
    const std::string id = idp ? *idp : std::string();
    const char* reason = nullptr;
    if (onlyBlank(id)) reason = "empty-id";
    else if (kvn::utf16Length(id) > kMaxChannelIdUnits) reason = "id-too-long";
    else if (acceptedIds.count(id)) reason = "duplicate-id";
    else if (!validInterpolation(c)) reason = "invalid-interpolation";
    else if (acceptedIds.size() >= kMaxDeclaredChannels) reason = "channel-limit";
    if (reason) {
      out.rejected.push_back({{"id", id}, {"reason", reason}});
      continue;
    }
    acceptedIds.insert(id);
    json copy = c;
    auto hz = copy.find("declaredHz");
    if (hz != copy.end() && !validHzHint(*hz)) {
      copy.erase(hz);
      std::printf("[realtime] invalid declaredHz hint dropped for channel %s\n", KVNLogEscape(id).c_str());
      std::fflush(stdout);
    }
    accepted.push_back(std::move(copy));
  }
  out.normalised["channels"] = std::move(accepted);
  out.valid = !acceptedIds.empty();
  return out;
}

TimingDeclareCheck validateTimingDeclare(const json& d) {
  TimingDeclareCheck out;
  const std::string* kind = textMember(d, "kind");
  const std::string* streamId = textMember(d, "streamId");
  const std::string* provider = textMember(d, "provider");
  const std::string* clock = textMember(d, "clock");
  if (!kind || *kind != "timing" || !streamId || streamId->empty() || streamId->size() > 128 || !provider ||
      provider->empty() || provider->size() > 64 || !clock || *clock != "utc")
    return out;
  auto epochIt = d.find("epoch");
  if (epochIt == d.end()) return out;
  json epoch;
  if (epochIt->is_string()) {
    const auto& e = epochIt->get_ref<const std::string&>();
    if (e.empty() || e.size() > 128) return out;
    epoch = e;
  } else {
    auto n = integer(*epochIt);
    if (!n || *n < 0) return out;
    epoch = *n;
  }
  out.normalised = {{"clock", "utc"}, {"epoch", std::move(epoch)}, {"kind", "timing"}, {"provider", *provider},
                    {"streamId", *streamId}};
  out.valid = true;
  return out;
}

// ---- publish --------------------------------------------------------------------------

namespace {

// What publish() and publishFrame() hand to the shared acceptance step.
struct Candidate {
  int64_t seq = 0;
  const char* key = nullptr;  // "frame", "declare" or "timing"
  std::string payloadText;    // the payload member's compact text
  // Frames: the channel ids, and the frame itself when it is at hand as a value.
  const std::vector<std::string_view>* channelIds = nullptr;
  const json* frame = nullptr;
  // Declarations: the normalised declaration; stream declarations also their ids.
  json declaration;
  bool streamDeclare = false;
  std::vector<std::string> declaredIds, rejectedIds;
};

// `text` as a JSON string, as dump() writes it: plain printable ASCII (a source name
// always is) is only put in quotes; anything else goes through the serializer.
void appendJsonString(std::string& out, const std::string& text) {
  if (std::all_of(text.begin(), text.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\'; })) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += kvn::json::dump(json(text));
  }
}

// The accepted message's compact text, members in name order.
std::string acceptedText(const Candidate& c, std::string_view payload, const StreamState* gapFrom, bool verified,
                         int64_t droppedValues, const json& rejectedChannels, const std::string& source) {
  const bool payloadLast = std::string_view(c.key) == "timing";
  std::string out;
  out.reserve(payload.size() + source.size() + 192);
  out += '{';
  auto payloadMember = [&] {
    out += '"';
    out += c.key;
    out += "\":";
    out += payload;
  };
  if (!payloadLast) {
    payloadMember();
    out += ',';
  }
  if (gapFrom) {
    const int64_t last = gapFrom->lastSeq;
    out += "\"gap\":{\"fromSeq\":" + std::to_string(last + 1) + ",\"missed\":" + std::to_string(c.seq - last - 1) +
           ",\"reason\":\"sequence-skip\",\"toSeq\":" + std::to_string(c.seq - 1) + "},";
  }
  out += verified ? "\"provenance\":\"verified\"," : "\"provenance\":\"unverified\",";
  if (droppedValues != 0) out += "\"rejectedChannelValues\":" + std::to_string(droppedValues) + ',';
  if (c.streamDeclare && !rejectedChannels.empty()) out += "\"rejectedChannels\":" + kvn::json::dump(rejectedChannels) + ',';
  out += "\"seq\":" + std::to_string(c.seq) + ",\"source\":";
  appendJsonString(out, source);
  if (payloadLast) {
    out += ',';
    payloadMember();
  }
  out += '}';
  return out;
}

// Sequence state, channel filter and retained declaration change together under the
// hub mutex; then the message goes to the listener and the pages.
PublishResult accept(Hub& h, const Claims& claims, bool verified, Candidate& c, uint64_t generation,
                     PublishResult r) {
  std::string source = claims.pluginId + "@" + claims.packageSha256;
  std::unique_lock<std::mutex> lk(h.mutex);
  {
    StreamState& st = h.streams[claims.pluginId];
    if (generation != 0 && generation != st.generation) {
      r.stale = true;
      return r;
    }
    if (c.seq <= st.lastSeq) {
      r.error = kTokenReplay;
      r.seq = 0;
      return r;
    }
    const bool gap = st.lastSeq != 0 && c.seq > st.lastSeq + 1;
    std::string filteredFrame;
    std::string_view payload = c.payloadText;
    int64_t dropped = 0;
    if (c.channelIds && !st.rejectedChannelIds.empty() &&
        std::any_of(c.channelIds->begin(), c.channelIds->end(),
                    [&](std::string_view id) { return st.rejectedChannelIds.count(std::string(id)) != 0; })) {
      // Channels that the last declaration rejected leave the frame, the rest keep their order.
      json frame = c.frame ? *c.frame : json::parse(c.payloadText);
      json kept = json::array();
      for (auto& ch : frame["channels"]) {
        if (st.rejectedChannelIds.count(ch["id"].get_ref<const std::string&>())) {
          auto values = ch.find("values");
          dropped += values != ch.end() && values->is_array() ? static_cast<int64_t>(values->size()) : 1;
        } else {
          kept.push_back(std::move(ch));
        }
      }
      frame["channels"] = std::move(kept);
      st.rejectedValuesTotal += dropped;
      filteredFrame = kvn::json::dump(frame);
      payload = filteredFrame;
    }
    std::string text = acceptedText(c, payload, gap ? &st : nullptr, verified, dropped, r.rejectedChannels, source);
    st.lastSeq = c.seq;
    if (c.streamDeclare) {
      st.rejectedChannelIds = std::set<std::string>(c.rejectedIds.begin(), c.rejectedIds.end());
      for (const auto& id : c.declaredIds) st.rejectedChannelIds.erase(id);
    }
    if (std::string_view(c.key) == "declare") {
      // The retained declaration never carries "gap".
      json retained = json::object();
      retained["source"] = source;
      retained["provenance"] = verified ? "verified" : "unverified";
      retained["seq"] = c.seq;
      retained["declare"] = std::move(c.declaration);
      if (c.streamDeclare && !r.rejectedChannels.empty()) retained["rejectedChannels"] = r.rejectedChannels;
      st.retainedDeclare = std::move(retained);
    }
    Hub::SourceDelivery& d = h.deliveries[claims.pluginId];
    d.awaiting.push_back(std::make_shared<const AcceptedMessage>(AcceptedMessage{
        std::move(source), std::move(text), c.seq, std::string_view(c.key) == "frame", verified}));
    r.seq = c.seq;
    // A thread already delivering this source's messages takes this one too.
    if (d.delivering) return r;
    d.delivering = true;
  }

  // Listener first, then the pending list (and an inline batch), on the publisher's thread.
  deliver(h, claims.pluginId, lk);
  return r;
}

}  // namespace

PublishResult publish(Hub& h, const Claims& claims, bool verified, json message, uint64_t generation) {
  PublishResult r;
  auto refuse = [&r](const char* code) {
    r.error = code;
    r.seq = 0;
    return r;
  };
  // Shape: an integer seq of at least 1 and exactly one payload object.
  if (!message.is_object()) return refuse(kScopeDenied);
  auto objectMember = [&message](const char* key) -> json* {
    auto it = message.find(key);
    return it != message.end() && it->is_object() ? &*it : nullptr;
  };
  json* frame = objectMember("frame");
  json* declare = objectMember("declare");
  json* timing = objectMember("timing");
  auto seq = strictIntMember(message, "seq");
  if (!seq || *seq < 1 || (frame ? 1 : 0) + (declare ? 1 : 0) + (timing ? 1 : 0) != 1) return refuse(kScopeDenied);

  Candidate c;
  c.seq = *seq;
  std::vector<std::string_view> ids;
  if (frame) {
    // A frame: every channel has an id, and every id is in the publisher's scope.
    auto channels = frame->find("channels");
    if (channels == frame->end() || !channels->is_array()) return refuse(kFrameInvalid);
    for (const auto& ch : *channels) {
      const std::string* id = textMember(ch, "id");
      if (!id || id->empty()) return refuse(kFrameInvalid);
      ids.push_back(*id);
    }
    if (!idsInScope(claims, &ids)) return refuse(kScopeDenied);
    c.key = "frame";
    c.payloadText = kvn::json::dump(*frame);
    c.channelIds = &ids;
    c.frame = frame;
  } else if (declare) {
    const std::string* kind = textMember(*declare, "kind");
    if (kind && *kind == "timing") {
      // A timing declaration: normalised, and only with the whole-stream scope.
      auto check = validateTimingDeclare(*declare);
      if (!check.valid) return refuse(kDeclareInvalid);
      if (!streamInScope(claims)) return refuse(kScopeDenied);
      c.declaration = std::move(check.normalised);
    } else {
      // A stream declaration: bad channels are rejected one by one, the rest must be in scope.
      auto check = validateStreamDeclare(*declare);
      if (!check.valid) return refuse(kDeclareInvalid);
      r.rejectedChannels = check.rejected;
      if (!channelsInScope(claims, check.normalised)) return refuse(kScopeDenied);
      c.streamDeclare = true;
      for (const auto& ch : check.normalised["channels"]) c.declaredIds.push_back(ch["id"].get<std::string>());
      for (const auto& ch : check.rejected) c.rejectedIds.push_back(ch["id"].get<std::string>());
      c.declaration = std::move(check.normalised);
    }
    c.key = "declare";
    c.payloadText = kvn::json::dump(c.declaration);
  } else {
    // Timing operations: bounded in count and size, only with the whole-stream scope.
    auto ops = timing->find("ops");
    if (ops == timing->end() || !ops->is_array() || ops->size() > kMaxTimingOps) return refuse(kFrameInvalid);
    for (const auto& op : *ops) {
      const std::string* name = textMember(op, "op");
      if (!name || name->empty()) return refuse(kFrameInvalid);
    }
    c.payloadText = kvn::json::dump(*timing);
    if (c.payloadText.size() > kMaxTimingBytes) return refuse(kFrameInvalid);
    if (!streamInScope(claims)) return refuse(kScopeDenied);
    c.key = "timing";
  }
  return accept(h, claims, verified, c, generation, std::move(r));
}

PublishResult publish(const Claims& claims, bool verified, json message, uint64_t generation) {
  return publish(hub(), claims, verified, std::move(message), generation);
}

PublishResult publishFrame(Hub& h, const Claims& claims, bool verified, const FramePublishScan& frame,
                           uint64_t generation) {
  PublishResult r;
  if (!idsInScope(claims, &frame.channelIds)) {
    r.error = kScopeDenied;
    return r;
  }
  Candidate c;
  c.seq = frame.seq;
  c.key = "frame";
  c.payloadText = std::string(frame.frame);
  c.channelIds = &frame.channelIds;
  return accept(h, claims, verified, c, generation, std::move(r));
}

PublishResult publishFrame(const Claims& claims, bool verified, const FramePublishScan& frame, uint64_t generation) {
  return publishFrame(hub(), claims, verified, frame, generation);
}

// ---- streams --------------------------------------------------------------------------

void replayDeclares(Hub& h) {
  std::unique_lock<std::mutex> lk(h.mutex);
  std::vector<MessagePtr> chunk;
  for (const auto& [id, st] : h.streams) {
    if (!st.retainedDeclare.is_object()) continue;
    chunk.push_back(std::make_shared<const AcceptedMessage>(
        AcceptedMessage{st.retainedDeclare.value("source", std::string()), kvn::json::dump(st.retainedDeclare)}));
    if (chunk.size() == kBatchThreshold) formBatch(h, std::exchange(chunk, {}));
  }
  if (!chunk.empty()) formBatch(h, std::move(chunk));
  drain(h, lk);
}
void replayDeclares() { replayDeclares(hub()); }

void resetSource(Hub& h, const std::string& pluginId, uint64_t generation) {
  std::lock_guard<std::mutex> lk(h.mutex);
  StreamState& st = h.streams[pluginId];
  st.lastSeq = 0;
  st.retainedDeclare = nullptr;
  st.generation = generation;
  st.rejectedChannelIds.clear();
  st.rejectedValuesTotal = 0;
  dropPendingOf(h, pluginId);
  dropAwaitingOf(h, pluginId, false);
}
void resetSource(const std::string& pluginId, uint64_t generation) { resetSource(hub(), pluginId, generation); }

void removeSource(Hub& h, const std::string& pluginId) {
  SourceEndedListener ended;
  {
    std::lock_guard<std::mutex> lk(h.mutex);
    ended = h.sourceEndedListener;
  }
  if (ended) callGuarded("source-ended listener", [&] { ended(pluginId); });
  std::lock_guard<std::mutex> lk(h.mutex);
  h.streams.erase(pluginId);
  dropPendingOf(h, pluginId);
  dropAwaitingOf(h, pluginId, true);
}
void removeSource(const std::string& pluginId) { removeSource(hub(), pluginId); }

void resetHubForTesting() {
  Hub& h = hub();
  std::lock_guard<std::mutex> lk(h.mutex);
  h.streams.clear();
  h.pending.clear();
  for (auto& [id, d] : h.deliveries) {
    d.awaiting.clear();
    ++d.epoch;
  }
}

void waitForSentBatchesForTesting(Hub& h) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(h.mutex);
      if (h.outbox.empty() && !h.draining) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace realtime
