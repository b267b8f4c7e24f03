// The relay of verified realtime messages to remote viewers: per-source incarnations
// (epochs), declarations and a short history; share bindings; delivery into each viewer's
// frame queue with the back-pressure merge; replay from a sequence number.

#include <algorithm>
#include <cstdint>

#include "base/json_util.h"
#include "realtime/authority.h"
#include "remote/remote.h"
#include "remote/websocket.h"

namespace remote {

namespace {

const std::string* textAt(const json& m, const char* key) {
  const json* v = kvn::json::member(m, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

int64_t seqOf(const json& m) { return kvn::json::integerMember(m, "seq").value_or(0); }

bool has(const json& m, const char* key) { return kvn::json::member(m, key) != nullptr; }

bool isSourceEndedItem(const json& m) {
  const std::string* t = textAt(m, "type");
  return t && *t == "source-ended";
}

bool hasTimingObject(const json& m) { return kvn::json::getObject(m, "timing") != nullptr; }

bool isTimingDeclare(const json& m) {
  const json* d = kvn::json::getObject(m, "declare");
  if (!d) return false;
  const std::string* kind = textAt(*d, "kind");
  return kind && *kind == "timing";
}

std::string instanceOf(const std::string& source) {
  size_t hash = source.find('#');
  if (hash != std::string::npos) return source.substr(hash + 1);
  return source.substr(0, source.find('@'));
}

// The relayed form of a message parsed from `text`.
MessageRef relayedMessage(std::string text, const json& m) {
  auto r = std::make_shared<RelayedMessage>();
  r->text = std::move(text);
  if (const std::string* source = textAt(m, "source")) r->source = *source;
  r->seq = seqOf(m);
  r->hasSeq = has(m, "seq");
  r->lastSeq = kvn::json::integerMember(m, "lastSeq");
  if (const json* gap = kvn::json::member(m, "gap")) r->gap = *gap;
  r->frame = has(m, "frame");
  r->declare = has(m, "declare");
  r->timingDeclare = isTimingDeclare(m);
  r->timing = hasTimingObject(m);
  r->sourceEnded = isSourceEndedItem(m);
  return r;
}

MessageRef endedItem(const std::string& source, int64_t lastSeq) {
  const json item = {{"type", "source-ended"},
                     {"source", source},
                     {"state", "ended"},
                     {"lastSeq", lastSeq},
                     {"provenance", "verified"}};
  return relayedMessage(kvn::json::dump(item), item);
}

std::vector<std::shared_ptr<Viewer>> listedViewers() {
  State& st = state();
  std::lock_guard lock(st.mutex);
  return st.viewers;
}

// The gap a queued message carries now: this viewer's own, else the message's.
const json* currentGap(const QueuedMessage& m) {
  if (!m.gap.is_null()) return &m.gap;
  return m.message->gap ? &*m.message->gap : nullptr;
}

// Ends a viewer from a thread other than its session's: flagged and woken, no close frame.
void endViewer(Viewer& v) {  // caller holds v.mutex
  v.closed = true;
  if (v.control) v.control->wake();
}

}  // namespace

QueuedMessage queued(MessageRef message, uint64_t size) {
  QueuedMessage q;
  q.source = message->source;
  q.seq = message->seq;
  q.size = size;
  q.frame = message->frame;
  q.sourceEnded = message->sourceEnded;
  q.message = std::move(message);
  return q;
}

json widenedGap(const json* old, const std::string& reason, int64_t a, int64_t b) {
  if (a < 1 || b < a) return nullptr;
  if (old) {
    auto from = kvn::json::integerMember(*old, "fromSeq");
    auto to = kvn::json::integerMember(*old, "toSeq");
    if (!old->is_object() || !from || !to) return nullptr;
    a = std::min(a, *from);
    b = std::max(b, *to);
  }
  return {{"reason", reason}, {"fromSeq", a}, {"toSeq", b}, {"missed", b - a + 1}};
}

void addGap(QueuedMessage& m, const std::string& reason, int64_t a, int64_t b) {
  json gap = widenedGap(currentGap(m), reason, a, b);
  if (!gap.is_null()) m.gap = std::move(gap);
}

void trimHistory(int64_t now) {
  State& st = state();
  std::lock_guard lock(st.relayMutex);
  for (auto& [id, s] : st.sources) {
    while (!s.history.empty()) {
      const HistoryEntry& e = s.history.front();
      bool young = now - e.receivedMs <= kHistoryMs;
      if (young && (s.history.size() == 1 || s.historyBytes <= kHistoryBytes)) break;
      s.historyBytes -= e.size;
      s.history.pop_front();
    }
  }
}

void resolveBinding(ShareBinding& b) {
  if (!b.sourceId.empty() || b.ended) return;
  State& st = state();
  for (auto& [id, s] : st.sources) {
    if (s.ended || (id != b.name && s.instanceId != b.name)) continue;
    b.sourceId = id;
    b.epoch = s.epoch;
    b.declareRef = s.declareRef;
    b.lastSeq = s.lastSeq;
    return;
  }
}

namespace {

// The top-level members of a message that the relay's sources need, read without building
// a JSON value (while remote access is off every message passes here, and the frames of
// that time are not kept). A message with a "declare" is left to the full parse.
class SourceFieldsReader final : public nlohmann::json_sax<json> {
 public:
  std::string source, provenance, instanceId;
  bool hasInstanceId = false;
  int64_t seq = 0;
  bool frame = false, timing = false, declare = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && key_ == Key::seq) seq = v;
    return scalar();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && key_ == Key::seq && v <= uint64_t(INT64_MAX)) seq = static_cast<int64_t>(v);
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& v) override {
    if (depth_ == 1) {
      if (key_ == Key::source) source = v;
      else if (key_ == Key::provenance) provenance = v;
      else if (key_ == Key::instanceId) instanceId = v, hasInstanceId = true;
    }
    return scalar();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && key_ == Key::timing) timing = true;
    return open();
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    // A member named twice counts as its last value, as in a parsed value.
    if (name == "seq") seq = 0;
    else if (name == "source") source.clear();
    else if (name == "provenance") provenance.clear();
    else if (name == "instanceId") instanceId.clear(), hasInstanceId = false;
    else if (name == "timing") timing = false;
    key_ = name == "seq"          ? Key::seq
           : name == "source"     ? Key::source
           : name == "provenance" ? Key::provenance
           : name == "instanceId" ? Key::instanceId
           : name == "timing"     ? Key::timing
                                  : Key::other;
    if (name == "frame") frame = true;
    if (name == "declare") {
      declare = true;
      return false;  // the full parse takes it
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Key { other, seq, source, provenance, instanceId, timing };
  bool scalar() {
    if (depth_ == 0) return false;  // the message is an object
    if (depth_ == 1) key_ = Key::other;
    return true;
  }
  bool open() {
    if (depth_ == 1) key_ = Key::other;
    return ++depth_ <= kvn::json::kMaxJsonDepth;  // the bound of a full parse
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  Key key_ = Key::other;
};

// The source of a message with verified provenance and a source named; null otherwise
// (only those are relayed).
const std::string* verifiedSource(const json& m) {
  const std::string* provenance = textAt(m, "provenance");
  const std::string* source = textAt(m, "source");
  if (!provenance || *provenance != "verified" || !source || source->empty()) return nullptr;
  return source;
}

// Takes one message into its source's state (caller holds the relay mutex): a new
// incarnation when the source has none or has ended, the instance, the last seq and, for a
// declaration, the declaration. Null when the source limit leaves no room for a new source.
SourceState* takeIntoSource(State& st, const std::string& source, const std::string* instance, int64_t seq,
                            const MessageRef& declaration) {
  if (!st.sources.count(source) && st.sources.size() >= kMaxSources) {
    auto ended = std::find_if(st.sources.begin(), st.sources.end(), [](auto& kv) { return kv.second.ended; });
    if (ended == st.sources.end()) return nullptr;
    st.sources.erase(ended);
  }
  SourceState& s = st.sources[source];
  if (s.epoch == 0 || s.ended) {
    s.epoch = ++st.epochCounter;
    s.ended = false;
    s.lastSeq = 0;
    s.declareRef.reset();
    s.timingRef.reset();
  }
  s.instanceId = instance ? *instance : instanceOf(source);
  s.lastSeq = seq;
  if (declaration && declaration->timingDeclare) s.timingRef = declaration;
  else if (declaration) s.declareRef = declaration;
  return &s;
}

// Binds the share bindings that wait for a source and brings those of this source's
// incarnation up to date (caller holds the relay mutex).
void updateBindings(State& st, const std::string& source, const SourceState& s, bool declaration) {
  for (auto& [share, bindings] : st.shareBindings)
    for (auto& b : bindings) {
      resolveBinding(b);
      if (b.sourceId != source || b.epoch != s.epoch || b.ended) continue;
      b.lastSeq = s.lastSeq;
      if (declaration) b.declareRef = s.declareRef;
    }
}

// While remote access is off: one message taken into its source's state, without history.
void keepInSource(const std::string& source, const std::string* instance, int64_t seq, const MessageRef& declaration) {
  State& st = state();
  std::lock_guard lock(st.relayMutex);
  SourceState* s = takeIntoSource(st, source, instance, seq, declaration);
  if (!s) return;
  trimHistory(steadyMs());
  updateBindings(st, source, *s, declaration && !declaration->timingDeclare);
}

// While remote access is off: the sources' incarnations, last seqs and declarations are
// kept, so that a viewer admitted once it is on gets the declarations that the frames it
// receives need; the messages themselves are not kept as history.
void keepSourceState(const std::string& text) {
  SourceFieldsReader fields;
  bool whole;
  try {
    whole = json::sax_parse(text.begin(), text.end(), &fields, json::input_format_t::json, true);
  } catch (const std::exception&) {
    return;
  }
  if (!whole && !fields.declare) return;
  MessageRef declaration;
  std::string source = fields.source;
  std::string instance = fields.instanceId;
  bool hasInstance = fields.hasInstanceId;
  int64_t seq = fields.seq;
  if (fields.declare) {
    const std::optional<json> parsed = kvn::json::parse(text);
    if (!parsed || !parsed->is_object()) return;
    const json& m = *parsed;
    const std::string* sourcePtr = verifiedSource(m);
    if (!sourcePtr) return;
    declaration = relayedMessage(text, m);
    source = *sourcePtr;
    const std::string* instancePtr = textAt(m, "instanceId");
    hasInstance = instancePtr != nullptr;
    if (instancePtr) instance = *instancePtr;
    seq = declaration->seq;
  } else {
    if (fields.provenance != "verified" || source.empty() || (!fields.frame && !fields.timing)) return;
  }
  keepInSource(source, hasInstance ? &instance : nullptr, seq, declaration);
}

}  // namespace

void publish(const realtime::AcceptedMessage& message) {
  if (message.frame && !state().relayActive.load(std::memory_order_relaxed)) {
    // The hub wrote the text and says what it holds: a verified frame moves its source's
    // last seq; its text need not be read (frames are most of what a source sends).
    if (message.verified && !message.source.empty()) keepInSource(message.source, nullptr, message.seq, nullptr);
    return;
  }
  publish(message.text);
}

void publish(const std::string& text) {
  if (!state().relayActive.load(std::memory_order_relaxed)) {
    keepSourceState(text);
    return;
  }
  const std::optional<json> parsed = kvn::json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json& m = *parsed;
  const std::string* sourcePtr = verifiedSource(m);
  if (!sourcePtr) return;
  if (!has(m, "declare") && !has(m, "frame") && !hasTimingObject(m)) return;
  const std::string source = *sourcePtr;
  // One copy of the text, shared by the history, the bindings and every viewer's queue.
  const MessageRef ref = relayedMessage(text, m);
  const uint64_t size = ref->text.size();
  const int64_t now = steadyMs();
  State& st = state();
  uint64_t epoch;
  {
    std::lock_guard lock(st.relayMutex);
    SourceState* s = takeIntoSource(st, source, textAt(m, "instanceId"), ref->seq, ref->declare ? ref : nullptr);
    if (!s) return;
    const bool timingDeclare = ref->timingDeclare;
    s->history.push_back({s->lastSeq, now, size, s->epoch,
                          timingDeclare || ref->timing ? s->timingRef : s->declareRef, ref});
    s->historyBytes += size;
    epoch = s->epoch;
    trimHistory(now);
    updateBindings(st, source, *s, ref->declare && !timingDeclare);
  }
  for (auto& v : listedViewers()) deliverToViewer(v, queued(ref, size), epoch);
}

std::vector<ShareBinding> viewerBindings(const std::shared_ptr<Viewer>& v) {
  std::string share;
  {
    std::lock_guard lock(v->mutex);
    if (v->shareId.empty()) return {v->ownBinding};
    share = v->shareId;
  }
  State& st = state();
  std::lock_guard lock(st.relayMutex);
  auto it = st.shareBindings.find(share);
  return it == st.shareBindings.end() ? std::vector<ShareBinding>{} : it->second;
}

void deliverToViewer(const std::shared_ptr<Viewer>& v, QueuedMessage m, uint64_t epoch) {
  std::vector<ShareBinding> bindings = viewerBindings(v);
  std::lock_guard lock(v->mutex);
  const bool own = v->shareId.empty();
  ShareBinding& ob = v->ownBinding;
  if (own && ob.sourceId == m.source && ob.epoch == epoch && m.sourceEnded) ob.ended = true;
  if (!v->subscribed || v->closed) return;
  if (own && ob.sourceId.empty() && !ob.ended) {
    ob.name = ob.sourceId = m.source;
    ob.epoch = epoch;
    bindings = {ob};
  }
  bool visible = std::any_of(bindings.begin(), bindings.end(), [&](const ShareBinding& b) {
    return b.sourceId == m.source && b.epoch == epoch && (!b.ended || m.sourceEnded);
  });
  bool passes = v->subscribedAll ||
                std::find(v->sourceFilter.begin(), v->sourceFilter.end(), m.source) != v->sourceFilter.end();
  if (!visible || !passes) return;
  const RelayedMessage& msg = *m.message;
  if (own) {
    if (msg.declare && !msg.timingDeclare) ob.declareRef = m.message;
    if (msg.lastSeq) ob.lastSeq = *msg.lastSeq;
    else if (msg.hasSeq) ob.lastSeq = m.seq;
    if (m.sourceEnded) ob.ended = true;
  }
  auto cursor = v->cursors.find(m.source);
  if (cursor != v->cursors.end() && m.seq >= cursor->second) {
    addGap(m, "sequence-skip", cursor->second, m.seq - 1);
    v->cursors.erase(cursor);
  }
  const std::string source = m.source;
  const bool frame = m.frame;
  v->frameBytes += m.size;
  v->frameQueue.push_back(std::move(m));
  if (frame) {
    // Back-pressure: more than a few frames of one source waiting merge into a gap.
    size_t count = 0;
    for (auto& q : v->frameQueue) count += q.frame && q.source == source;
    if (count > kMaxQueuedFramesPerSource) {
      auto first = std::find_if(v->frameQueue.begin(), v->frameQueue.end(),
                                [&](const QueuedMessage& q) { return q.frame && q.source == source; });
      const json* gap = currentGap(*first);
      int64_t from = first->seq;
      if (gap && gap->is_object()) from = kvn::json::integerMember(*gap, "fromSeq").value_or(from);
      v->frameBytes -= first->size;
      auto next = v->frameQueue.erase(first);
      next = std::find_if(next, v->frameQueue.end(),
                          [&](const QueuedMessage& q) { return q.frame && q.source == source; });
      if (next != v->frameQueue.end()) addGap(*next, "backpressure-merge", from, next->seq - 1);
      v->hz = std::max(1, v->maxHz / 2);
    }
  }
  // Declarations and timing messages are never merged: a viewer whose queue still grows
  // past its bound has stopped reading and is ended rather than buffered without end.
  if (v->frameBytes > kMaxFrameQueueBytes) {
    v->frameQueue.clear();
    v->frameBytes = 0;
    endViewer(*v);
  }
}

std::vector<QueuedMessage> replayHistory(const ShareBinding& b, int64_t from, bool& cursorFlag, int64_t& cursor) {
  cursorFlag = false;
  cursor = 0;
  std::vector<QueuedMessage> out;
  State& st = state();
  std::lock_guard lock(st.relayMutex);
  trimHistory(steadyMs());
  std::optional<int64_t> lowest;
  auto it = st.sources.find(b.sourceId);
  if (it != st.sources.end()) {
    MessageRef lastDeclare;
    for (const HistoryEntry& e : it->second.history) {
      if (e.epoch != b.epoch) continue;
      lowest = lowest ? std::min(*lowest, e.seq) : e.seq;
      if (e.seq <= from) continue;
      const RelayedMessage& msg = *e.message;
      if ((msg.frame || msg.timing) && e.declareRef && e.declareRef != lastDeclare) {
        out.push_back(queued(e.declareRef, e.declareRef->text.size()));
        lastDeclare = e.declareRef;
      }
      if (msg.declare) lastDeclare = e.declareRef;
      out.push_back(queued(e.message, e.size));
    }
  }
  if (out.empty()) {
    // Nothing to replay: the current declaration and timing declaration of the binding's
    // incarnation, in the order they came, for the live frames that follow.
    if (b.declareRef && b.declareRef->declare) out.push_back(queued(b.declareRef, b.declareRef->text.size()));
    if (it != st.sources.end() && it->second.epoch == b.epoch && it->second.timingRef) {
      const MessageRef& timing = it->second.timingRef;
      auto at = out.end();
      if (!out.empty() && timing->seq < out.front().seq) at = out.begin();
      out.insert(at, queued(timing, timing->text.size()));
    }
  }
  if (from >= 1) {
    // Sequence numbers after `from` that the history no longer holds are marked on the
    // first replayed message; when nothing after `from` is left, on the first live one.
    auto first = std::find_if(out.begin(), out.end(), [&](const QueuedMessage& q) { return q.seq > from; });
    if (first == out.end()) {
      cursorFlag = true;
      cursor = from + 1;
    } else if (!lowest || from + 1 < *lowest) {
      addGap(*first, "sequence-skip", from + 1, first->seq - 1);
    }
  }
  if (b.ended) {
    QueuedMessage item = queued(endedItem(b.sourceId, b.lastSeq), 0);
    if (cursorFlag) addGap(item, "sequence-skip", cursor, b.lastSeq);
    out.push_back(std::move(item));
  }
  return out;
}

void sourceEnded(const std::string& x) {
  State& st = state();
  std::vector<std::pair<MessageRef, uint64_t>> items;
  {
    std::lock_guard lock(st.relayMutex);
    for (auto& [id, s] : st.sources) {
      if (s.ended || (id != x && s.instanceId != x)) continue;
      s.ended = true;
      for (auto& [share, bindings] : st.shareBindings)
        for (auto& b : bindings)
          if (b.sourceId == id && b.epoch == s.epoch) b.ended = true;
      items.emplace_back(endedItem(id, s.lastSeq), s.epoch);
    }
    // Unresolved bindings of the name end only with a source that did end here: the
    // supervisor removes a plugin's source before every start, and a share waiting for
    // that plugin's first message must still bind to it.
    if (!items.empty())
      for (auto& [share, bindings] : st.shareBindings)
        for (auto& b : bindings)
          if (b.sourceId.empty() && b.name == x) b.ended = true;
  }
  if (items.empty()) return;
  auto viewers = listedViewers();
  for (auto& [item, epoch] : items)
    for (auto& v : viewers) deliverToViewer(v, queued(item, 0), epoch);
}

bool nextPacedMessage(const std::shared_ptr<Viewer>& v, QueuedMessage& out) {
  std::lock_guard lock(v->mutex);
  if (v->closed || !v->subscribed) return false;
  const int64_t now = steadyMs();
  if (v->windowStart == 0 || now - v->windowStart >= 1000) {
    v->windowStart = now;
    v->windowBytes = 0;
    v->windowSends = 0;
    v->windowClientMsgs = 0;
  }
  if (now < v->nextSendAt) return false;
  const bool control = !v->controlQueue.empty();
  auto& queue = control ? v->controlQueue : v->frameQueue;
  if (queue.empty()) return false;
  QueuedMessage& m = queue.front();
  if (v->windowBytes > 0 && v->windowBytes + m.size > kWindowBytes) {
    v->nextSendAt = v->windowStart + 1000;
    return false;
  }
  v->windowBytes += m.size;
  v->bytes += m.size;
  ++v->windowSends;
  v->nextSendAt = now + 1000 / std::max(v->hz, 1);
  v->lastSendMs = now;
  out = std::move(m);
  queue.pop_front();
  (control ? v->controlBytes : v->frameBytes) -= std::min(control ? v->controlBytes : v->frameBytes, out.size);
  // A message of this source skipped as too large is marked on this one.
  auto skipped = v->skipped.find(out.source);
  if (skipped != v->skipped.end()) {
    addGap(out, "sequence-skip", skipped->second.first, skipped->second.second);
    v->skipped.erase(skipped);
  }
  return true;
}

std::string wireText(const QueuedMessage& m, const std::string& shareId) {
  const RelayedMessage& msg = *m.message;
  if (m.sourceEnded) {
    json payload = {{"source", m.source}, {"state", "ended"}, {"shareId", shareId}, {"lastSeq", msg.lastSeq.value_or(0)}};
    if (const json* gap = currentGap(m)) payload["gap"] = *gap;
    return kvn::json::dump(json{{"type", "rt.source"}, {"payload", std::move(payload)}});
  }
  const std::string head = "{\"frames\":[";
  const std::string tail = "],\"type\":\"rt.batch\"}";
  if (m.gap.is_null()) return head + msg.text + tail;
  if (msg.gap) {
    // The message's own gap is replaced by this viewer's.
    std::optional<json> copy = kvn::json::parse(msg.text);
    if (copy && copy->is_object()) {
      (*copy)["gap"] = m.gap;
      return head + kvn::json::dump(*copy) + tail;
    }
  }
  // This viewer's gap added as the last member of the object (never empty: it has "source").
  std::string body = msg.text;
  body.insert(body.rfind('}'), ",\"gap\":" + kvn::json::dump(m.gap));
  return head + body + tail;
}

}  // namespace remote
