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

bool sourceOf(const MessagePtr& m, const std::string& prefix) {
  const std::string* source = textMember(*m, "source");
  return source && source->compare(0, prefix.size(), prefix) == 0;
}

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
  std::string out = "{\"frames\":[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    out += kvn::json::dump(*messages[i]);
  }
  out += "],\"type\":\"rt.batch\"}";
  return out;
}

// ---- validation -----------------------------------------------------------------------

bool streamInScope(const Claims& claims) {
  const std::string whole = "rt.publish:" + claims.pluginId;
  return std::find(claims.scopes.begin(), claims.scopes.end(), whole) != claims.scopes.end();
}

bool channelsInScope(const Claims& claims, const json& withChannels) {
  const std::string whole = "rt.publish:" + claims.pluginId;
  std::vector<std::string_view> granted;
  for (const auto& s : claims.scopes) {
    if (s == whole) return true;
    if (s.size() > whole.size() + 1 && s.compare(0, whole.size(), whole) == 0 && s[whole.size()] == '/')
      granted.push_back(std::string_view(s).substr(whole.size() + 1));
  }
  if (granted.empty()) return false;
  if (!withChannels.is_object()) return false;
  auto channels = withChannels.find("channels");
  if (channels == withChannels.end() || !channels->is_array()) return false;
  for (const auto& c : *channels) {
    const std::string* id = textMember(c, "id");
    if (!id || std::find(granted.begin(), granted.end(), std::string_view(*id)) == granted.end()) return false;
  }
  return true;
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

  const char* key = nullptr;
  json payload;
  bool streamDeclare = false;
  std::vector<std::string> declaredIds, rejectedIds;
  if (frame) {
    // A frame: every channel has an id, and every id is in the publisher's scope.
    auto channels = frame->find("channels");
    if (channels == frame->end() || !channels->is_array()) return refuse(kFrameInvalid);
    for (const auto& c : *channels) {
      const std::string* id = textMember(c, "id");
      if (!id || id->empty()) return refuse(kFrameInvalid);
    }
    if (!channelsInScope(claims, *frame)) return refuse(kScopeDenied);
    key = "frame";
    payload = std::move(*frame);
  } else if (declare) {
    const std::string* kind = textMember(*declare, "kind");
    if (kind && *kind == "timing") {
      // A timing declaration: normalised, and only with the whole-stream scope.
      auto check = validateTimingDeclare(*declare);
      if (!check.valid) return refuse(kDeclareInvalid);
      if (!streamInScope(claims)) return refuse(kScopeDenied);
      payload = std::move(check.normalised);
    } else {
      // A stream declaration: bad channels are rejected one by one, the rest must be in scope.
      auto check = validateStreamDeclare(*declare);
      if (!check.valid) return refuse(kDeclareInvalid);
      r.rejectedChannels = check.rejected;
      if (!channelsInScope(claims, check.normalised)) return refuse(kScopeDenied);
      streamDeclare = true;
      for (const auto& c : check.normalised["channels"]) declaredIds.push_back(c["id"].get<std::string>());
      for (const auto& c : check.rejected) rejectedIds.push_back(c["id"].get<std::string>());
      payload = std::move(check.normalised);
    }
    key = "declare";
  } else {
    // Timing operations: bounded in count and size, only with the whole-stream scope.
    auto ops = timing->find("ops");
    if (ops == timing->end() || !ops->is_array() || ops->size() > kMaxTimingOps) return refuse(kFrameInvalid);
    for (const auto& op : *ops) {
      const std::string* name = textMember(op, "op");
      if (!name || name->empty()) return refuse(kFrameInvalid);
    }
    if (kvn::json::dump(*timing).size() > kMaxTimingBytes) return refuse(kFrameInvalid);
    if (!streamInScope(claims)) return refuse(kScopeDenied);
    key = "timing";
    payload = std::move(*timing);
  }

  // The accepted message, stamped with its source and provenance.
  json accepted = json::object();
  accepted["source"] = claims.pluginId + "@" + claims.packageSha256;
  accepted["provenance"] = verified ? "verified" : "unverified";
  accepted["seq"] = *seq;
  accepted[key] = std::move(payload);
  if (streamDeclare && !r.rejectedChannels.empty()) accepted["rejectedChannels"] = r.rejectedChannels;

  // Sequence state, channel filter and retained declaration change together under the lock.
  std::unique_lock<std::mutex> lk(h.mutex);
  {
    StreamState& st = h.streams[claims.pluginId];
    if (generation != 0 && generation != st.generation) {
      r.stale = true;
      return r;
    }
    if (*seq <= st.lastSeq) return refuse(kTokenReplay);
    if (st.lastSeq != 0 && *seq > st.lastSeq + 1) {
      accepted["gap"] = {{"reason", "sequence-skip"},
                         {"fromSeq", st.lastSeq + 1},
                         {"toSeq", *seq - 1},
                         {"missed", *seq - st.lastSeq - 1}};
    }
    st.lastSeq = *seq;
    if (frame && !st.rejectedChannelIds.empty()) {
      json& channels = accepted["frame"]["channels"];
      int64_t dropped = 0;
      json kept = json::array();
      for (auto& c : channels) {
        if (st.rejectedChannelIds.count(c["id"].get_ref<const std::string&>())) {
          auto values = c.find("values");
          dropped += values != c.end() && values->is_array() ? static_cast<int64_t>(values->size()) : 1;
        } else {
          kept.push_back(std::move(c));
        }
      }
      channels = std::move(kept);
      st.rejectedValuesTotal += dropped;
      if (dropped != 0) accepted["rejectedChannelValues"] = dropped;
    }
    if (streamDeclare) {
      st.rejectedChannelIds = std::set<std::string>(rejectedIds.begin(), rejectedIds.end());
      for (const auto& id : declaredIds) st.rejectedChannelIds.erase(id);
    }
    if (declare) {
      json retained = accepted;
      retained.erase("gap");
      st.retainedDeclare = std::move(retained);
    }
    Hub::SourceDelivery& d = h.deliveries[claims.pluginId];
    d.awaiting.push_back(std::make_shared<const json>(std::move(accepted)));
    r.seq = *seq;
    // A thread already delivering this source's messages takes this one too.
    if (d.delivering) return r;
    d.delivering = true;
  }

  // Listener first, then the pending list (and an inline batch), on the publisher's thread.
  deliver(h, claims.pluginId, lk);
  return r;
}

PublishResult publish(const Claims& claims, bool verified, json message, uint64_t generation) {
  return publish(hub(), claims, verified, std::move(message), generation);
}

// ---- streams --------------------------------------------------------------------------

void replayDeclares(Hub& h) {
  std::unique_lock<std::mutex> lk(h.mutex);
  std::vector<MessagePtr> chunk;
  for (const auto& [id, st] : h.streams) {
    if (!st.retainedDeclare.is_object()) continue;
    chunk.push_back(std::make_shared<const json>(st.retainedDeclare));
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
