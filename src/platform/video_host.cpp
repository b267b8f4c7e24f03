/*
 * Keeps the toolkit-free state behind the native video layer: which web views host layers, which
 * player is bound to which host and generation, and where each player's layer is drawn. Page posts
 * are opened by KVNVideoHostOpenEnvelope, and handleMessage registers the sending web view,
 * answers "host" handshakes and passes each "rects" entry for its own host through acceptRect,
 * validateRect and placeLayer. bindPlayer, movePlayer and attachPlayer build up a binding (host,
 * generation, then layer), and layersOf gives each host its layers to draw. windowCheck,
 * windowWillClose and webViewDestroyed all end in closeHost, which pauses the host's players,
 * keeps their pictures and starts a lease that leaseCheck later enforces.
 */
#include "platform/video_host.h"

#include <algorithm>
#include <cmath>

#include "base/crypto.h"
#include "base/json_util.h"
#include "base/log.h"

namespace kvn::platform {
namespace {

using nlohmann::json;

// Advertised by hostInfo only while the host is usable; otherwise the capability list is empty.
constexpr const char* kCapabilities[] = {"player.nativeLayer.v1", "player.nativeLayer.multiWindow.v1"};
// A "kvnLayer" message body larger than this is dropped unread.
constexpr size_t kMaxMessageBytes = 1 << 20;


// The value of a key as text for a log line: strings escaped, anything else compact JSON.
std::string logValue(const json& obj, const char* key, const char* absent) {
  // An absent key returns `absent` as given, unescaped.
  const json* v = kvn::json::member(obj, key);
  if (!v) return absent;
  return KVNLogEscape(v->is_string() ? v->get<std::string>() : kvn::json::dump(*v));
}

// A missing or non-integer playerID gives 0; an integer is narrowed to 32 bits through uint32_t.
int32_t playerIdOf(const json& rect) {
  const json* v = kvn::json::member(rect, "playerID");
  if (!v) return 0;
  auto i = kvn::json::integer(*v);
  return i ? static_cast<int32_t>(static_cast<uint32_t>(*i)) : 0;
}

// Bounds are inclusive; NaN, infinities, null pointers and non-numbers such as the string "5" all
// fail.
bool saneNumber(const json* v, double lo, double hi) {
  if (!v || !v->is_number()) return false;
  const double d = v->get<double>();
  return std::isfinite(d) && d >= lo && d <= hi;
}

// No range check here; callers validate the rectangle first with KVNVideoHostRectIsSane.
double numberOr(const json& obj, const char* key, double fallback) {
  const json* v = kvn::json::member(obj, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

}  // namespace

// The four frame keys are required, but their sign is not checked:
// {"x":0,"y":0,"width":-5,"height":10} passes, and KVNVideoHostGeometry later treats the negative
// width as 0.
bool KVNVideoHostRectIsSane(const json& rect) {
  constexpr double m = VideoHostState::kMaxCoordinate;
  for (const char* key : {"x", "y", "width", "height"})
    if (!saneNumber(kvn::json::member(rect, key), -m, m)) return false;
  // The clip is checked only when it is an object, and each of its keys only when present.
  if (const json* clip = kvn::json::getObject(rect, "clip")) {
    for (const char* key : {"x", "y", "width", "height"})
      if (kvn::json::member(*clip, key) && !saneNumber(kvn::json::member(*clip, key), -m, m)) return false;
  }
  if (kvn::json::member(rect, "z") && !saneNumber(kvn::json::member(rect, "z"), -m, m)) return false;
  // Rotation gets its own range of -36000 to 36000; opacity must lie within 0 to 1.
  if (kvn::json::member(rect, "rotation") && !saneNumber(kvn::json::member(rect, "rotation"), -36000, 36000))
    return false;
  if (kvn::json::member(rect, "opacity") && !saneNumber(kvn::json::member(rect, "opacity"), 0, 1)) return false;
  return true;
}

// Example: frame x=10, y=20, width=100, height=50 with clip {x:50, y:0, width:200, height:40}
// gives x0=50, y0=20, x1=110, y1=40, so the clip is 50,20,60,20. A clip of width 0 at x=50 gives
// x1=50 and a clipWidth of 0, which hides the layer.
LayerGeometry KVNVideoHostGeometry(const json& rect) {
  LayerGeometry g;
  g.x = numberOr(rect, "x", 0);
  g.y = numberOr(rect, "y", 0);
  g.width = numberOr(rect, "width", 0);
  g.height = numberOr(rect, "height", 0);
  // The visible part: the frame (negative sizes count as 0), cut by the clip.
  double x0 = g.x, y0 = g.y, x1 = g.x + std::max(g.width, 0.0), y1 = g.y + std::max(g.height, 0.0);
  if (const json* clip = kvn::json::getObject(rect, "clip")) {
    const double cx = numberOr(*clip, "x", 0), cy = numberOr(*clip, "y", 0);
    const double cw = std::max(numberOr(*clip, "width", 0), 0.0), ch = std::max(numberOr(*clip, "height", 0), 0.0);
    x0 = std::max(x0, cx);
    y0 = std::max(y0, cy);
    x1 = std::min(x1, cx + cw);
    y1 = std::min(y1, cy + ch);
  }
  g.clipX = x0;
  g.clipY = y0;
  g.clipWidth = std::max(x1 - x0, 0.0);
  g.clipHeight = std::max(y1 - y0, 0.0);
  // An absent "visible" counts as visible; only an explicit false hides.
  const auto visible = kvn::json::getBool(rect, "visible");
  g.hidden = (visible && !*visible) || g.clipWidth <= 0 || g.clipHeight <= 0;
  g.z = numberOr(rect, "z", 0);
  g.rotation = numberOr(rect, "rotation", 0);
  g.opacity = numberOr(rect, "opacity", 1);
  // Only the exact text "fill" sets fill; any other gravity, or none, leaves it false.
  const auto gravity = kvn::json::getString(rect, "gravity");
  g.fill = gravity && *gravity == "fill";
  return g;
}

VideoHostState::VideoHostState(VideoHostEnvironment env) : env_(std::move(env)) {}

void VideoHostState::hostLog(const std::string& line) const {
  if (env_.logLine) env_.logLine(line);
  else KVNLog("[KVN-HOST] %s", line.c_str());
}

// --- hosts ------------------------------------------------------------------------------

bool VideoHostState::usable(const VideoHostContext& c) const {
  // A ready host stops being usable as soon as its web view dies, moves to another window or loses
  // the surface placed directly below it.
  return c.ready && !c.closed && c.view && c.view->alive() && c.window && c.view->currentWindow() == c.window &&
         c.view->surfaceInPlace();
}

// "ready" reports usable(c), not the stored ready flag, so a host whose surface was displaced
// reads as not ready.
json VideoHostState::hostInfo(const VideoHostContext& c) const {
  const bool ok = usable(c);
  json caps = json::array();
  if (ok)
    for (const char* cap : kCapabilities) caps.push_back(cap);
  return {{"hostId", c.hostId}, {"ready", ok}, {"closed", c.closed}, {"capabilities", caps}};
}

// The first call for a key makes its view and a fresh host id and stores the context in both maps;
// later calls reuse it, so the host id is stable for the web view's life.
json VideoHostState::registerWebView(const void* key, bool isMain) {
  auto& slot = contextsByWebView_[key];
  if (!slot) {
    slot = std::make_shared<VideoHostContext>();
    slot->view = env_.makeView(key);
    slot->hostId = env_.newHostId();
    hostsById_[slot->hostId] = slot;
    hostLog(KVNFormat("register new web=%p window=%p host=%s main=%d", key, slot->view->currentWindow(),
                      slot->hostId.c_str(), isMain ? 1 : 0));
  }
  auto c = slot;
  // Only a true isMain sets the main host; later calls with false leave it unchanged.
  if (isMain) mainHostId_ = c->hostId;
  // A ready host that is no longer usable drops its surface so the next step can rebuild it in the
  // current window.
  if (c->ready && !usable(*c)) {
    c->view->removeSurface();
    c->ready = false;
  }
  // A closed context stays in contextsByWebView_ until webViewDestroyed, so its later messages get
  // info with closed=true and no surface is rebuilt.
  if (!c->closed && !c->ready && c->view->alive() && c->view->canHoldSurface()) {
    c->window = c->view->currentWindow();
    // hadWindow marks the host for windowCheck; hosts that never tried to build a surface are not
    // watched.
    c->hadWindow = true;
    c->ready = c->view->buildSurface();
    hostLog(KVNFormat("register result host=%s web=%p window=%p KVC=%s ready=%d", c->hostId.c_str(), key, c->window,
                      c->ready ? "clear" : "opaque", c->ready ? 1 : 0));
    // A failed build removes whatever part of the surface was made.
    if (!c->ready) c->view->removeSurface();
  }
  return hostInfo(*c);
}

// True at once when the main host is usable; otherwise the main web view, if any, is registered as
// main and its reported readiness returned.
bool VideoHostState::ensureMainHost() {
  if (auto main = contextForHost(std::nullopt); main && usable(*main)) return true;
  if (!env_.findMainWebView) return false;
  const void* key = env_.findMainWebView();
  if (!key) return false;
  return registerWebView(key, true).value("ready", false);
}

// No id means the main host; closed hosts are never found because closeHost erases them from
// hostsById_.
std::shared_ptr<VideoHostContext> VideoHostState::contextForHost(const std::optional<std::string>& hostId) const {
  auto it = hostsById_.find(hostId ? *hostId : mainHostId_);
  return it == hostsById_.end() ? nullptr : it->second;
}

std::optional<json> VideoHostState::infoForHostId(const std::optional<std::string>& hostId) {
  auto c = contextForHost(hostId);
  if (!c) return std::nullopt;
  return hostInfo(*c);
}

const void* VideoHostState::windowForHostId(const std::optional<std::string>& hostId) {
  auto c = contextForHost(hostId);
  return c && usable(*c) ? c->window : nullptr;
}

// The pointer is borrowed from the map entry and covers closed contexts too.
const VideoHostContext* VideoHostState::contextOf(const void* key) const {
  auto it = contextsByWebView_.find(key);
  return it == contextsByWebView_.end() ? nullptr : it->second.get();
}

void VideoHostState::closeHost(const std::string& hostId) {
  auto it = hostsById_.find(hostId);
  // Unknown ids and already closed hosts are ignored, so repeated close paths do no work twice.
  if (it == hostsById_.end() || it->second->closed) return;
  auto c = it->second;
  hostLog(KVNFormat("close host=%s web=%p window=%p", hostId.c_str(), c->view->webAddress(), c->window));
  c->closed = true;
  c->ready = false;
  // Player ids are gathered first so the loop below doesn't walk the map while hooks and peer
  // callbacks run.
  std::vector<int32_t> players;
  for (const auto& [id, b] : bindingsByPlayer_)
    if (b->hostId == hostId) players.push_back(id);
  for (int32_t id : players) {
    auto b = bindingsByPlayer_[id];
    // wasPlaying is false when no pause hook is set.
    const bool wasPlaying = hooks_.pausePlayer && hooks_.pausePlayer(id);
    // The layer leaves the closed host but keeps its picture: a paused player that the
    // page moves to another host within the lease shows it there at once, as a move
    // between two open hosts does. The lease's end (an unbind) drops it.
    detachLayer(*b, true);
    // The reply names the player both as a one-element list and singly.
    if (b->peer.send)
      b->peer.send(kvn::json::dump(json{{"type", "player.hostClosed"},
                                        {"hostId", hostId},
                                        {"playerIDs", json::array({id})},
                                        {"playerID", id},
                                        {"wasPlaying", wasPlaying}}));
    hostLog(KVNFormat("close pause player=%d host=%s wasPlaying=%d lease=2s", id, hostId.c_str(), wasPlaying ? 1 : 0));
    // The lease records the binding object and its generation; without an `after` function no
    // lease runs and the binding stays until something else unbinds it. The callback holds `this`,
    // so the state must outlive pending leases.
    if (env_.after)
      env_.after(kLease, [this, id, b, gen = b->generation, hostId] { leaseCheck(id, b, gen, hostId); });
  }
  // The surface goes and the page is told only after the players are paused and notified.
  c->view->removeSurface();
  if (c->view->alive())
    c->view->postToPage(kvn::json::dump(json{{"type", "hostClosed"}, {"hostId", hostId}, {"ready", false}, {"closed", true}}));
  hostsById_.erase(hostId);
  // Closing the main host unbinds every player, including those just given a lease; their lease
  // checks then find no binding and do nothing.
  if (hostId == mainHostId_) releaseAllPlayers();
}

void VideoHostState::leaseCheck(int32_t playerID, const std::shared_ptr<VideoHostBinding>& binding, int32_t generation,
                                const std::string& hostId) {
  auto it = bindingsByPlayer_.find(playerID);
  // The lease acts only if the same binding object still has the same generation and host; a
  // rebind (new object) or a move (higher generation) cancels it.
  if (it == bindingsByPlayer_.end() || it->second != binding || binding->generation != generation ||
      binding->hostId != hostId)
    return;
  // The peer is copied so the destruction notice can still be sent after the binding is erased.
  const LayerPeer peer = binding->peer;
  unbindPlayer(playerID);
  if (hooks_.releasePlayer) hooks_.releasePlayer(playerID);
  hostLog(KVNFormat("destroy player=%d reason=host-closed-timeout host=%s", playerID, hostId.c_str()));
  if (peer.send)
    peer.send(kvn::json::dump(
        json{{"type", "player.destroyed"}, {"playerID", playerID}, {"reason", "host-closed-timeout"}}));
}

void VideoHostState::windowCheck() {
  // A snapshot is taken because closeHost erases entries from hostsById_.
  std::vector<std::shared_ptr<VideoHostContext>> open;
  for (const auto& [id, c] : hostsById_) open.push_back(c);
  for (const auto& c : open) {
    if (!c->hadWindow || c->closed) continue;
    // Closes when the web view is gone, no window was recorded, or the web view now sits in a
    // different window.
    if (!c->view->alive() || !c->window || c->view->currentWindow() != c->window) closeHost(c->hostId);
  }
}

void VideoHostState::windowWillClose(const void* window) {
  std::vector<std::string> closing;
  for (const auto& [id, c] : hostsById_)
    if (window && c->window == window) closing.push_back(id);
  for (const auto& id : closing) closeHost(id);
}

void VideoHostState::webViewDestroyed(const void* key) {
  auto it = contextsByWebView_.find(key);
  if (it == contextsByWebView_.end()) return;
  auto c = it->second;
  // The key is erased first so a new web view at the same address registers as a new host.
  contextsByWebView_.erase(it);
  // closeHost returns early for a host already closed; the erase below still runs.
  closeHost(c->hostId);
  // A host that never had a surface is not closed by the window check either; it goes
  // with its web view.
  hostsById_.erase(c->hostId);
}

// --- messages -------------------------------------------------------------------------------

void VideoHostState::handleMessage(const void* key, const json& body) {
  // Non-object bodies are ignored before any registration happens.
  if (!body.is_object()) return;
  // Every message registers its sender, which may build its surface; source carries the host info
  // used for replies and for the host check below.
  const json source = registerWebView(key, false);
  const auto c = contextsByWebView_[key];
  const std::string type = kvn::json::getString(body, "type").value_or("");
  if (type == "host") {
    const json* requestId = kvn::json::member(body, "requestId");
    json reply = source;
    reply["type"] = "host";
    // The requestId is echoed with its JSON type unchanged, or as "" when absent.
    reply["requestId"] = requestId ? *requestId : json("");
    hostLog(KVNFormat("handshake request web=%p window=%p request=%s host=%s ready=%s", key,
                      c->view->currentWindow(), logValue(body, "requestId", "").c_str(), c->hostId.c_str(),
                      source["ready"].get<bool>() ? "true" : "false"));
    hostLog(KVNFormat("handshake reply web=%p window=%p host=%s request=%s ready=%s", key, c->view->currentWindow(),
                      c->hostId.c_str(), logValue(body, "requestId", "").c_str(),
                      source["ready"].get<bool>() ? "true" : "false"));
    if (c->view->alive()) c->view->postToPage(kvn::json::dump(reply));
    return;
  }
  // Only "host" and "rects" messages are handled; other types are ignored after registration.
  if (type != "rects") return;
  const json* rects = kvn::json::getArray(body, "rects");
  if (!rects) return;
  size_t handled = 0;
  for (const json& rect : *rects) {
    if (!rect.is_object()) continue;
    // Only object entries count: with 300 objects, the 257th stops the loop; non-object entries
    // are skipped without counting.
    if (++handled > kMaxRectsPerMessage) break;
    // The target is the rectangle's host, or the main host for the legacy form; a host
    // id that is not text matches no host.
    const json* h = kvn::json::member(rect, "hostId");
    std::optional<std::string> target;
    // A rectangle without hostId targets the main host, so a non-main web view's legacy rectangles
    // fail the check below.
    if (!h) target = mainHostId_;
    else if (h->is_string()) target = h->get<std::string>();
    if (!c->loggedFirstRect) {
      c->loggedFirstRect = true;
      hostLog(KVNFormat("first rect received sourceWeb=%p sourceWindow=%p sourceHost=%s target=%s player=%s gen=%s rect=%s",
                        key, c->view->currentWindow(), c->hostId.c_str(), KVNLogEscape(target.value_or("")).c_str(),
                        logValue(rect, "playerID", "").c_str(), logValue(rect, "generation", "").c_str(),
                        KVNLogEscape(kvn::json::dump(rect)).c_str()));
    }
    // A page can place rectangles only in its own host: the target must equal the sender's host
    // id.
    if (!target || *target != source["hostId"].get<std::string>()) {
      logReject(rect, "source-webview-mismatch", KVNFormat("sourceWeb=%p sourceHost=%s", key, c->hostId.c_str()));
      continue;
    }
    // The acceptance result is not used; rejections are logged inside.
    acceptRect(rect);
  }
}

// --- rejection log ------------------------------------------------------------------------------

void VideoHostState::logReject(const json& rect, const std::string& reason, const std::string& detail) {
  // Repeats of the same player, host, generation and reason within one second are suppressed; with
  // no clock, now is 0 and each key logs once until the map is cleared.
  const std::string player = logValue(rect, "playerID", "0");
  const std::string host = logValue(rect, "hostId", "legacy-main");
  const std::string gen = logValue(rect, "generation", "0");
  const std::string key = player + ":" + host + ":" + gen + ":" + reason;
  const double now = env_.now ? env_.now() : 0;
  auto it = rejectLogTimes_.find(key);
  if (it != rejectLogTimes_.end() && now - it->second < 1.0) return;
  // Page-chosen ids and generations make new keys without end; the map is forgotten
  // rather than allowed to grow.
  if (rejectLogTimes_.size() > kRejectLogKeys) rejectLogTimes_.clear();
  rejectLogTimes_[key] = now;
  hostLog(KVNFormat("rect reject reason=%s player=%s host=%s gen=%s %s", reason.c_str(), player.c_str(), host.c_str(),
                    gen.c_str(), detail.c_str()));
}

// --- players ------------------------------------------------------------------------------------

json VideoHostState::bindPlayer(int32_t playerID, const std::optional<std::string>& hostId, int32_t generation,
                                LayerPeer peer) {
  // The main host is prepared first so a bind without a host id can target it.
  ensureMainHost();
  auto info = infoForHostId(hostId);
  if (!info || !(*info)["ready"].get<bool>()) return {{"layerError", "Target host is not ready"}, {"success", false}};
  // Rebinding detaches the old layer (dropping its picture) and redraws the old host; the new
  // binding starts with no layer or last rectangle, so attachPlayer must be called again.
  if (auto old = bindingsByPlayer_.find(playerID); old != bindingsByPlayer_.end()) {
    detachLayer(*old->second);
    redrawHost(old->second->hostId);
  }
  auto b = std::make_shared<VideoHostBinding>();
  b->hostId = (*info)["hostId"].get<std::string>();
  // Negative generations are stored as 0.
  b->generation = std::max(generation, 0);
  b->peer = std::move(peer);
  bindingsByPlayer_[playerID] = b;
  hostLog(KVNFormat("bind player=%d host=%s gen=%d connection=%p", playerID, b->hostId.c_str(), b->generation,
                    b->peer.identity));
  return {{"success", true}, {"hostId", b->hostId}, {"generation", b->generation}};
}

void VideoHostState::redrawHost(const std::string& hostId) {
  // Hosts that are closed or not usable are not redrawn.
  if (auto c = contextForHost(hostId); c && usable(*c)) c->view->redraw();
}

void VideoHostState::detachLayer(VideoHostBinding& b, bool keepPicture) {
  if (!b.layer) return;
  // Clearing the wake and attachedHost stops new pictures from waking the host and removes the
  // layer from layersOf.
  b.layer->setWake(nullptr);
  b.layer->attachedHost.clear();
  b.layer->geometry.hidden = true;
  if (!keepPicture) b.layer->dropPicture();
}

void VideoHostState::attachToHost(VideoHostBinding& b) {
  b.layer->attachedHost = b.hostId;
  // The wake captures the host id by value, so each change of host needs attachToHost again;
  // movePlayer and placeLayer do this.
  if (env_.wake) b.layer->setWake([wake = env_.wake, host = b.hostId] { wake(host); });
}

json VideoHostState::movePlayer(int32_t playerID, const std::optional<std::string>& hostId, int32_t generation) {
  auto it = bindingsByPlayer_.find(playerID);
  // Without a host id the lookup below fails and the move is refused as not ready.
  const std::string to = hostId.value_or("");
  hostLog(KVNFormat("move request player=%d from=%s oldGen=%d to=%s gen=%d", playerID,
                    it == bindingsByPlayer_.end() ? "" : it->second->hostId.c_str(),
                    it == bindingsByPlayer_.end() ? 0 : it->second->generation, KVNLogEscape(to).c_str(), generation));
  if (it == bindingsByPlayer_.end()) {
    hostLog(KVNFormat("move result player=%d success=0 reason=missing-player", playerID));
    return {{"success", false}, {"hostId", ""}, {"generation", 0}};
  }
  auto b = it->second;
  auto target = hostId ? hostsById_.find(*hostId) : hostsById_.end();
  // Target readiness is checked before generations, so a move to an unusable host reports
  // host-not-ready even when stale.
  if (target == hostsById_.end() || !usable(*target->second)) {
    hostLog(KVNFormat("move result player=%d success=0 reason=host-not-ready", playerID));
    return {{"success", false}, {"hostId", b->hostId}, {"generation", b->generation}};
  }
  // For a binding on host A at generation 3: (B, 3) is stale, (A, 3) succeeds without change, (B,
  // 4) moves, and any generation below 3 is stale.
  if (generation < b->generation || (generation == b->generation && to != b->hostId)) {
    hostLog(KVNFormat("move result player=%d success=0 reason=stale", playerID));
    return {{"success", false}, {"stale", true}, {"hostId", b->hostId}, {"generation", b->generation}};
  }
  if (generation > b->generation) {
    const std::string from = b->hostId;
    b->hostId = to;
    b->generation = generation;
    // The old placement's rectangle must not be reapplied by attachPlayer in the new host.
    b->lastRect.reset();
    // The first-rect log lines appear again for the new generation.
    b->loggedRectGeneration = -1;
    b->loggedVisibleRect = false;
    if (b->layer) {
      // Hidden in the new host until a rectangle of the new placement arrives.
      b->layer->geometry.hidden = true;
      attachToHost(*b);
    }
    // The old host is redrawn so the layer vanishes there.
    redrawHost(from);
  }
  hostLog(KVNFormat("move result player=%d success=1 host=%s gen=%d hidden=%d", playerID, b->hostId.c_str(),
                    b->generation, !b->layer || b->layer->geometry.hidden ? 1 : 0));
  return {{"success", true}, {"hostId", b->hostId}, {"generation", b->generation}};
}

void VideoHostState::unbindPlayer(int32_t playerID) {
  auto it = bindingsByPlayer_.find(playerID);
  if (it == bindingsByPlayer_.end()) return;
  auto b = it->second;
  bindingsByPlayer_.erase(it);
  // The layer loses its peer before its picture is dropped.
  if (b->layer) b->layer->setPeer(playerID, {});
  detachLayer(*b);
  redrawHost(b->hostId);
}

void VideoHostState::unbindPlayersOf(const void* peerIdentity) {
  // A null identity is ignored, so bindings whose peer has no identity are never swept here.
  if (!peerIdentity) return;
  std::vector<int32_t> ids;
  for (const auto& [id, b] : bindingsByPlayer_)
    if (b->peer.identity == peerIdentity) ids.push_back(id);
  for (int32_t id : ids) unbindPlayer(id);
}

std::optional<LayerBinding> VideoHostState::bindingInfo(int32_t playerID) const {
  auto it = bindingsByPlayer_.find(playerID);
  if (it == bindingsByPlayer_.end()) return std::nullopt;
  return LayerBinding{it->second->hostId, it->second->generation};
}

bool VideoHostState::isPlayerHostReady(int32_t playerID) {
  auto it = bindingsByPlayer_.find(playerID);
  // Ready means the bound host is usable, the same test as windowForHostId.
  return it != bindingsByPlayer_.end() && windowForHostId(it->second->hostId) != nullptr;
}

void VideoHostState::attachPlayer(int32_t playerID, std::shared_ptr<PlayerLayer> layer) {
  // A null layer is ignored; a layer for an unbound player is rejected and not kept.
  if (!layer) return;
  auto it = bindingsByPlayer_.find(playerID);
  if (it == bindingsByPlayer_.end()) {
    hostLog(KVNFormat("reparent reject player=%d binding=0", playerID));
    return;
  }
  auto b = it->second;
  // A different layer replaces the old one, whose picture is dropped.
  if (b->layer && b->layer != layer) detachLayer(*b);
  b->layer = std::move(layer);
  b->layer->setPeer(playerID, b->peer);
  // The layer stays hidden until an accepted rectangle places it.
  b->layer->geometry.hidden = true;
  // When the host isn't ready the layer stays in the binding unattached; a later placeLayer
  // attaches it.
  if (!isPlayerHostReady(playerID)) {
    hostLog(KVNFormat("reparent reject player=%d binding=1 target=%s ready=0", playerID, b->hostId.c_str()));
    return;
  }
  attachToHost(*b);
  hostLog(KVNFormat("reparent player=%d host=%s gen=%d", playerID, b->hostId.c_str(), b->generation));
  // A player placed by the page before it existed: its last rectangle applies now.
  if (b->lastRect) {
    const json rect = *b->lastRect;
    if (validateRect(rect)) placeLayer(*b, rect);
  }
}

bool VideoHostState::validateRect(const json& rect) {
  const int32_t playerID = playerIdOf(rect);
  auto it = bindingsByPlayer_.find(playerID);
  if (it == bindingsByPlayer_.end()) {
    logReject(rect, "missing-player");
    return false;
  }
  auto& b = *it->second;
  const json* host = kvn::json::member(rect, "hostId");
  const json* gen = kvn::json::member(rect, "generation");
  bool names = false;
  // The legacy form, with neither hostId nor generation, is accepted only for a generation-0
  // binding on the main host.
  if (!host && !gen) {
    names = b.generation == 0 && b.hostId == mainHostId_;
  } else if (gen && host && host->is_string() && *host == b.hostId) {
    const auto g = kvn::json::integer(*gen);
    names = g && static_cast<int32_t>(static_cast<uint32_t>(*g)) == b.generation;
  }
  if (!names) {
    const bool sameHost = host && host->is_string() && *host == b.hostId;
    logReject(rect, sameHost ? "stale-generation" : "wrong-host",
              KVNFormat("expectedHost=%s expectedGen=%d", b.hostId.c_str(), b.generation));
    return false;
  }
  // Coordinates that are not finite or not on any screen never reach drawing.
  if (!KVNVideoHostRectIsSane(rect)) {
    logReject(rect, "invalid-rect");
    return false;
  }
  if (!isPlayerHostReady(playerID)) {
    logReject(rect, "host-not-ready");
    return false;
  }
  // The rectangle is kept only after every check passes, even when the binding has no layer yet.
  b.lastRect = rect;
  return true;
}

bool VideoHostState::acceptRect(const json& rect) {
  if (!validateRect(rect)) return false;
  // validateRect has already stored lastRect, so a rectangle rejected here can still be applied by
  // attachPlayer.
  if (!hooks_.rectHandler) {
    logReject(rect, "missing-rect-handler");
    return false;
  }
  // The binding exists because validateRect just found it.
  auto b = bindingsByPlayer_[playerIdOf(rect)];
  // The layer is placed before the handler sees the rectangle.
  placeLayer(*b, rect);
  hooks_.rectHandler(rect);
  return true;
}

void VideoHostState::placeLayer(VideoHostBinding& b, const json& rect) {
  // Without a layer only lastRect remembers the placement.
  if (!b.layer) return;
  b.layer->geometry = KVNVideoHostGeometry(rect);
  attachToHost(b);
  redrawHost(b.hostId);
  const bool visible = !b.layer->geometry.hidden;
  // Logs once per generation, and once more the first time the layer becomes visible in it.
  if (b.loggedRectGeneration != b.generation || (visible && !b.loggedVisibleRect)) {
    b.loggedRectGeneration = b.generation;
    if (visible) b.loggedVisibleRect = true;
    const auto& g = b.layer->geometry;
    hostLog(KVNFormat("first rect applied player=%d host=%s gen=%d clip={%g,%g,%g,%g} hidden=%d", playerIdOf(rect),
                      b.hostId.c_str(), b.generation, g.clipX, g.clipY, g.clipWidth, g.clipHeight, visible ? 0 : 1));
  }
}

void VideoHostState::releaseAllPlayers() {
  std::vector<int32_t> ids;
  for (const auto& [id, b] : bindingsByPlayer_) ids.push_back(id);
  for (int32_t id : ids) {
    unbindPlayer(id);
    // Each player gets its own release hook before the all-players hook runs once.
    if (hooks_.releasePlayer) hooks_.releasePlayer(id);
  }
  if (hooks_.releaseAllPlayers) hooks_.releaseAllPlayers();
}

std::vector<std::shared_ptr<PlayerLayer>> VideoHostState::layersOf(const std::string& hostId) const {
  std::vector<std::pair<int32_t, std::shared_ptr<PlayerLayer>>> found;
  for (const auto& [id, b] : bindingsByPlayer_)
    if (b->layer && b->layer->attachedHost == hostId) found.emplace_back(id, b->layer);
  // The stable sort keeps the map's ascending player-id order among equal z; validation keeps NaN
  // z out of the comparison.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.second->geometry.z < b.second->geometry.z; });
  std::vector<std::shared_ptr<PlayerLayer>> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::optional<json> KVNVideoHostOpenEnvelope(const std::string& text, const std::string& token) {
  // The page's channel wraps each message as {"t": <the view's token>, "m": <message>};
  // only the top frame of the page's own origin holds the token.
  if (text.size() > kMaxMessageBytes || token.empty()) return std::nullopt;
  auto parsed = kvn::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto t = kvn::json::getString(*parsed, "t");
  const json* m = kvn::json::member(*parsed, "m");
  // The token is compared in constant time; a non-object message is refused even with the right
  // token.
  if (!t || !m || !m->is_object() || !kvn::constantTimeEquals(*t, token)) return std::nullopt;
  return *m;
}

}  // namespace kvn::platform
