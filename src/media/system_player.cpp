/*
 * Plays one video through a GStreamer playbin for a page connection, in one of two modes. In the
 * first, each picture is converted from BGRA on a serial encode queue and sent as a binary frame.
 * In the second, pictures go straight to a platform layer, with a time notice every tick. A
 * process-wide registry maps player ids to players; `create` registers a player before building
 * its pipeline so that early blob reads can find it. Pipeline callbacks hold the player only
 * weakly, through Link objects, and selected bus messages are reposted to the main queue, where
 * onBusMessage marks readiness, applies a pending seek and releases waiters. A seek epoch tags
 * each queued frame so that frames from before a seek are dropped, and destroy stops the pipeline,
 * settles every waiter and unregisters the player.
 */
#include "media/system_player.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include "base/log.h"
#include "base/thread_reaper.h"
#include "media/decode_player.h"

namespace kvn::media {

using json = nlohmann::json;

namespace {

// Guards both gSystemRegistry and gAllPlayers. Both are allocated on the first registration and
// are not freed afterwards.
std::mutex gSystemRegistryLock;
// The player currently reachable under each id. Registering a new player with the same id replaces
// the entry.
std::map<int32_t, KVNNativeVideoPlayer::Ptr>* gSystemRegistry = nullptr;
// Every player ever registered, also one whose entry another player took over, so that
// the end of its connection or of the application still reaches it.
std::vector<std::weak_ptr<KVNNativeVideoPlayer>>* gAllPlayers = nullptr;

// rfind starting at position 0 can only match at the start, so this tests for a prefix without
// scanning the rest of the string.
bool hasPrefix(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// playbin's flags: video, audio and software volume; no subtitles, no visualisation.
constexpr guint kPlayFlags = 0x1 | 0x2 | 0x10;

// What the pipeline's callbacks hold: the player, weakly.
struct Link {
  // Weak, so a callback neither keeps the player alive nor reaches it once it is gone: lock() then
  // comes back empty.
  std::weak_ptr<KVNNativeVideoPlayer> player;
};
// Given to GStreamer as the destroy notify, which frees each Link when its callback or handler is
// removed.
void deleteLink(gpointer p) { delete static_cast<Link*>(p); }

// Negative times count as 0; for example 2,500,000,000 ns gives 2.5 s.
double toSeconds(gint64 t) { return t < 0 ? 0.0 : double(t) / double(GST_SECOND); }

// A picture's time on the stream's clock, in seconds; -1 when it has none.
double sampleTime(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return -1;
  const GstSegment* segment = gst_sample_get_segment(sample);
  guint64 t = GST_BUFFER_PTS(buffer);
  // Mapping the buffer time through a time segment puts it on the stream's own timeline, so times
  // after a seek match the media. If the mapping yields no time, the raw PTS is kept.
  if (segment && segment->format == GST_FORMAT_TIME) {
    const guint64 stream = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, t);
    if (stream != GST_CLOCK_TIME_NONE) t = stream;
  }
  return double(t) / double(GST_SECOND);
}

// The BGRA layout of a sample: false when its caps are not a usable picture size.
bool pictureLayout(GstSample* sample, GstVideoInfo* info) {
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!caps || !gst_video_info_from_caps(info, caps)) return false;
  // Only pictures of at least 1×1 are accepted, so later size arithmetic never sees zero.
  return GST_VIDEO_INFO_WIDTH(info) >= 1 && GST_VIDEO_INFO_HEIGHT(info) >= 1;
}

std::string errorText(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  // Falls back to a generic text when the GError carries no message. The domain, the code and the
  // debug string go only to the log.
  std::string text = error && error->message ? error->message : "playback failed";
  KVNLog("[KVN] player error detail: %s domain=%s code=%d | %s", text.c_str(),
         error ? g_quark_to_string(error->domain) : "(nil)", error ? error->code : 0, debug ? debug : "");
  if (error) g_error_free(error);
  g_free(debug);
  return text;
}

// The audio output: the sound server, else the sound card, else none (a sink that only
// keeps time). Which one works is found once per process: probing every candidate again
// for each player would cost seconds where no sound device exists.
GstElement* makeAudioSink() {
  // The lambda runs once per process. Each candidate counts as working if it reaches READY, which
  // opens its device. The probe element is returned to NULL and released whether or not it worked.
  static const std::string chosen = [] {
    for (const char* name : {"pulsesink", "alsasink"}) {
      GstElement* probe = gst_element_factory_make(name, nullptr);
      if (!probe) continue;
      gst_object_ref_sink(probe);
      const bool works = gst_element_set_state(probe, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS;
      gst_element_set_state(probe, GST_STATE_NULL);
      gst_object_unref(probe);
      if (works) return std::string(name);
    }
    return std::string("fakesink");
  }();
  GstElement* sink = gst_element_factory_make(chosen.c_str(), nullptr);
  // With sync on, the fakesink consumes audio at clock pace instead of as fast as it arrives, so
  // playback still keeps time.
  if (sink && chosen == "fakesink") g_object_set(sink, "sync", TRUE, nullptr);
  return sink;
}

}  // namespace

// --- sizes and sources ------------------------------------------------------------------

bool KVNSystemFrameSize(int64_t width, int64_t height, int64_t targetWidth, int64_t targetHeight, int32_t* outWidth,
                        int32_t* outHeight) {
  // Sides outside 1..kSystemMaxSide are refused, and convertAndSend fails the player with "video
  // size not supported".
  if (width < 1 || height < 1 || width > kSystemMaxSide || height > kSystemMaxSide) return false;
  // A target side that is zero or negative means "keep the source side".
  const double tw = double(targetWidth > 0 ? targetWidth : width);
  const double th = double(targetHeight > 0 ? targetHeight : height);
  // The smaller ratio fits both target sides and keeps the aspect. For example, 1920×1080 with a
  // 960×960 target gives s = min(0.5, 0.889) = 0.5, so the output is 960×540.
  double s = std::min(tw / double(width), th / double(height));
  // A scale within 1% keeps the source size. For example, a target of 1910 for a 1920 width gives
  // s ≈ 0.995, so the frame stays 1920 wide.
  if (std::abs(s - 1.0) <= 0.01) {
    *outWidth = static_cast<int32_t>(width);
    *outHeight = static_cast<int32_t>(height);
    return true;
  }
  // Never larger than the largest side a frame may have.
  s = std::min({s, double(kSystemMaxSide) / double(width), double(kSystemMaxSide) / double(height)});
  *outWidth = static_cast<int32_t>(std::clamp<int64_t>(std::llround(double(width) * s), 1, kSystemMaxSide));
  *outHeight = static_cast<int32_t>(std::clamp<int64_t>(std::llround(double(height) * s), 1, kSystemMaxSide));
  return true;
}

std::string KVNSystemPlayerURI(const std::string& path) {
  if (path.empty()) return {};
  // URIs with a known prefix pass through unchanged only if GStreamer accepts them. The "http"
  // prefix also covers https. An empty result makes `create` fail with "invalid source URL".
  if (hasPrefix(path, "kvn-blob://") || hasPrefix(path, "http") || hasPrefix(path, "file://"))
    return gst_uri_is_valid(path.c_str()) ? path : std::string();
  // Anything else is treated as a local file name; gst_filename_to_uri resolves relative names
  // against the working directory. A failed conversion yields an empty string.
  gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// --- registry ------------------------------------------------------------------------

KVNNativeVideoPlayer::Ptr KVNSystemPlayerForID(int32_t playerID) {
  std::lock_guard<std::mutex> lk(gSystemRegistryLock);
  // Before the first registration there is no map, so every lookup finds nothing.
  if (!gSystemRegistry) return nullptr;
  auto it = gSystemRegistry->find(playerID);
  return it == gSystemRegistry->end() ? nullptr : it->second;
}

void KVNRegisterSystemPlayer(const KVNNativeVideoPlayer::Ptr& player) {
  if (!player) return;
  KVNNativeVideoPlayer::Ptr replaced;
  {
    std::lock_guard<std::mutex> lk(gSystemRegistryLock);
    if (!gSystemRegistry) gSystemRegistry = new std::map<int32_t, KVNNativeVideoPlayer::Ptr>();
    if (!gAllPlayers) gAllPlayers = new std::vector<std::weak_ptr<KVNNativeVideoPlayer>>();
    // Expired entries are pruned on each registration, so the list grows only with players still
    // alive.
    std::erase_if(*gAllPlayers, [](const auto& w) { return w.expired(); });
    gAllPlayers->push_back(player);
    // operator[] creates an empty slot for a new id; `replaced` takes whatever player held the id
    // before.
    auto& slot = (*gSystemRegistry)[player->playerID()];
    replaced = std::move(slot);
    slot = player;
  }
  // A player nobody can reach by its id any more would play on unseen: it ends here.
  if (replaced && replaced != player) replaced->destroy();
}

void KVNUnregisterSystemPlayer(int32_t playerID, const KVNNativeVideoPlayer* player) {
  KVNNativeVideoPlayer::Ptr removed;
  std::lock_guard<std::mutex> lk(gSystemRegistryLock);
  if (!gSystemRegistry) return;
  auto it = gSystemRegistry->find(playerID);
  // Only the instance actually registered under the id removes the entry, so a replaced player
  // cannot remove its successor.
  if (it == gSystemRegistry->end() || it->second.get() != player) return;
  // `removed` is declared before the lock guard, so it is destroyed after the unlock. A last
  // reference dropped here runs the player's destructor outside the lock.
  removed = std::move(it->second);
  gSystemRegistry->erase(it);
}

// Reads gAllPlayers, not the registry, so players whose id was taken over are included while they
// live.
std::vector<KVNNativeVideoPlayer::Ptr> KVNLiveSystemPlayers() {
  std::vector<KVNNativeVideoPlayer::Ptr> out;
  std::lock_guard<std::mutex> lk(gSystemRegistryLock);
  if (!gAllPlayers) return out;
  for (auto& w : *gAllPlayers)
    if (auto p = w.lock()) out.push_back(std::move(p));
  return out;
}

// Counts registry entries only, one per id.
size_t KVNSystemPlayerCount() {
  std::lock_guard<std::mutex> lk(gSystemRegistryLock);
  return gSystemRegistry ? gSystemRegistry->size() : 0;
}

// --- creation ------------------------------------------------------------------------

KVNNativeVideoPlayer::KVNNativeVideoPlayer(int32_t playerID, BridgeConnectionPtr connection, int32_t width,
                                           int32_t height, std::shared_ptr<kvn::platform::LayerHost> layerHost)
    : playerID_(playerID),
      connection_(std::move(connection)),
      layerHost_(std::move(layerHost)),
      encodeQueue_(std::make_shared<kvn::SerialQueue>("com.kvn.player.encode")),
      targetWidth_(width < 1 ? kSystemDefaultWidth : width),
      targetHeight_(height < 1 ? kSystemDefaultHeight : height) {}

// The blob reader is cancelled before the state goes to NULL, so a streaming thread waiting for
// page data cannot hold up the state change.
KVNNativeVideoPlayer::~KVNNativeVideoPlayer() {
  if (pipeline_) {
    if (blobFeed_) blobFeed_->reader().cancel();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  if (appsink_) gst_object_unref(appsink_);
  if (lastSample_) gst_sample_unref(lastSample_);
  // The last reference may go inside one of the queue's own tasks.
  if (encodeQueue_ && encodeQueue_->isCurrent()) kvn::finishElsewhere([q = std::move(encodeQueue_)] { q->stop(); });
  else if (encodeQueue_) encodeQueue_->stop();
}

// Always returns the player, even after a failure; callers learn of the failure through failure()
// and the prepared waiters.
KVNNativeVideoPlayer::Ptr KVNNativeVideoPlayer::create(const std::string& path, int64_t fileSize,
                                                       BridgeConnectionPtr connection, int32_t playerID, int32_t width,
                                                       int32_t height,
                                                       std::shared_ptr<kvn::platform::LayerHost> layerHost) {
  Ptr p(new KVNNativeVideoPlayer(playerID, std::move(connection), width, height, std::move(layerHost)));
  // Reachable by its id before its pipeline starts: a page-held file's first read goes to
  // the page at once, and the answer finds its player through the registry.
  KVNRegisterSystemPlayer(p);
  const std::string uri = KVNSystemPlayerURI(path);
  if (!KVNRegisterBlobSource()) {
    p->fail("media framework unavailable");
    return p;
  }
  if (uri.empty()) {
    p->fail("invalid source URL");
    return p;
  }
  // Pipeline construction failure and framework unavailability both end in fail, which settles
  // waiters on the main queue.
  if (!p->build(uri, fileSize)) p->fail("cannot create the playback pipeline");
  return p;
}

bool KVNNativeVideoPlayer::build(const std::string& uri, int64_t fileSize) {
  // Blob sources get a BlobFeed of `fileSize` bytes that reads through the connection.
  // onSourceSetup hands the feed to the source element playbin creates.
  if (hasPrefix(uri, "kvn-blob:")) {
    blobFeed_ = std::make_shared<BlobFeed>(playerID_, fileSize, connection_);
    KVNLog("[KVN] player blob mode id=%d size=%lld", playerID_, static_cast<long long>(fileSize));
  } else {
    KVNLog("[KVN] player file/url mode id=%d url=%s", playerID_, KVNLogEscape(KVNLogWithoutMediaTokens(uri)).c_str());
  }
  pipeline_ = gst_element_factory_make("playbin", nullptr);
  appsink_ = gst_element_factory_make("appsink", nullptr);
  if (!pipeline_ || !appsink_) return false;
  // ref_sink takes ownership of the floating references, so each element holds one reference owned
  // by the player and released in the destructor.
  gst_object_ref_sink(pipeline_);
  gst_object_ref_sink(appsink_);
  // Pictures of at most kSystemMaxSide a side: a stream announcing more is scaled to
  // fit by the pipeline or refused there, and never allocated at its own size here.
  GstCaps* caps = gst_caps_from_string(
      "video/x-raw,format=BGRA,pixel-aspect-ratio=1/1,width=(int)[1,16384],height=(int)[1,16384]");
  // Turning off enable-last-sample leaves the player's own lastSample_ as the only kept picture.
  // sync keeps pictures at clock time, and qos lets the sink report lateness upstream.
  g_object_set(appsink_, "caps", caps, "sync", TRUE, "enable-last-sample", FALSE, "qos", TRUE, nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  // The lambdas capture nothing, so they convert to the plain C function pointers GStreamer
  // expects.
  callbacks.new_sample = [](GstAppSink* sink, gpointer data) { return onNewSample(GST_ELEMENT(sink), data); };
  callbacks.new_preroll = [](GstAppSink* sink, gpointer data) { return onNewPreroll(GST_ELEMENT(sink), data); };
  // Each callback set and each handler gets its own Link, freed by its own destroy notify.
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink_), &callbacks, new Link{weak_from_this()}, deleteLink);

  g_object_set(pipeline_, "uri", uri.c_str(), "video-sink", appsink_, "flags", kPlayFlags, nullptr);
  // If no audio sink could be made, the audio-sink property is left unset.
  if (GstElement* audio = makeAudioSink()) g_object_set(pipeline_, "audio-sink", audio, nullptr);
  g_signal_connect_data(pipeline_, "source-setup", G_CALLBACK(onSourceSetup), new Link{weak_from_this()},
                        [](gpointer p, GClosure*) { deleteLink(p); }, GConnectFlags(0));

  GstBus* bus = gst_element_get_bus(pipeline_);
  // The sync handler runs on whatever thread posts the message. Only errors, end of stream,
  // async-done and duration changes are reposted to the main queue, each with an extra reference
  // released after handling. Every message, including those four, returns GST_BUS_DROP, so nothing
  // queues on the bus.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
        auto* link = static_cast<Link*>(data);
        switch (GST_MESSAGE_TYPE(message)) {
          case GST_MESSAGE_ERROR:
          case GST_MESSAGE_EOS:
          case GST_MESSAGE_ASYNC_DONE:
          case GST_MESSAGE_DURATION_CHANGED:
            kvn::mainQueue.async([weak = link->player, m = gst_message_ref(message)] {
              if (auto p = weak.lock()) p->onBusMessage(m);
              gst_message_unref(m);
            });
            break;
          default:
            break;
        }
        return GST_BUS_DROP;
      },
      new Link{weak_from_this()}, deleteLink);
  gst_object_unref(bus);

  // Prerolling into PAUSED completes asynchronously. Readiness arrives later as ASYNC_DONE, which
  // calls markPrepared. Even on immediate failure `build` returns true, because the bus error
  // fails the player.
  if (gst_element_set_state(pipeline_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    // The error message on the bus says why; it arrives through the main queue.
    KVNLog("[KVN] player item status=unknown id=%d", playerID_);
  }
  return true;
}

// Runs for each source element playbin creates; only blob-mode players attach their feed.
void KVNNativeVideoPlayer::onSourceSetup(GstElement*, GstElement* source, gpointer data) {
  auto p = static_cast<Link*>(data)->player.lock();
  if (p && p->blobFeed_) KVNBlobSourceSetFeed(source, p->blobFeed_);
}

// --- readiness, failure and the end -------------------------------------------------------

void KVNNativeVideoPlayer::onBusMessage(GstMessage* message) {
  // Messages still queued on the main queue when the player is destroyed are ignored.
  if (isDestroyed()) return;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
      fail(errorText(message));
      break;
    case GST_MESSAGE_EOS:
      // At the end the player pauses where it is.
      ended_ = true;
      if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_PAUSED);
      pushLayerTime();
      break;
    case GST_MESSAGE_ASYNC_DONE:
      // ASYNC_DONE follows the first preroll and each flushing seek. The first marks the player
      // prepared, and each one completes the pending seek waiters with true.
      if (!ready_ && !failed_) markPrepared();
      finishSeeks(true);
      break;
    default:
      break;
  }
}

void KVNNativeVideoPlayer::markPrepared() {
  ready_ = true;
  gint videos = 0;
  // The video size is read only when playbin reports at least one video stream.
  g_object_get(pipeline_, "n-video", &videos, nullptr);
  if (videos > 0) {
    GstPad* pad = nullptr;
    g_signal_emit_by_name(pipeline_, "get-video-pad", 0, &pad);
    GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
    GstVideoInfo info;
    if (caps && gst_video_info_from_caps(&info, caps)) {
      int64_t w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
      const int64_t parN = GST_VIDEO_INFO_PAR_N(&info), parD = GST_VIDEO_INFO_PAR_D(&info);
      // A non-square pixel aspect ratio widens or narrows the width. For example, 720×576 at 16/15
      // gives 768×576.
      if (parN > 0 && parD > 0 && parN != parD) w = w * parN / parD;
      videoWidth_ = static_cast<int32_t>(std::clamp<int64_t>(w, 0, INT32_MAX));
      videoHeight_ = static_cast<int32_t>(std::clamp<int64_t>(h, 0, INT32_MAX));
      hasVideo_ = true;
    }
    if (caps) gst_caps_unref(caps);
    if (pad) gst_object_unref(pad);
  }
  KVNLog("[KVN] player item ready id=%d duration=%.2f", playerID_, duration());
  // A seek asked before readiness is applied now, at the current playback rate.
  if (pendingSeek_) {
    const auto [t, exact] = *pendingSeek_;
    pendingSeek_.reset();
    applySeek(t, playbackRate_, exact);
  }
  // PLAYING is entered only if play was asked for and the rate is positive.
  if (wantsPlayback_ && platformRate() > 0) gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  // The waiters are moved out before they run, so one that calls whenPrepared sees ready_ and is
  // posted to the main queue instead of extending this list during the loop.
  auto waiters = std::move(preparedWaiters_);
  preparedWaiters_.clear();
  for (auto& w : waiters) w();
}

void KVNNativeVideoPlayer::fail(const std::string& error) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Only the first error text is kept. Later calls leave it alone but still settle waiters.
    if (failure_.empty()) failure_ = error;
  }
  // exchange returns the previous value, so only the first call logs and notifies the layer
  // failure handler.
  const bool first = !failed_.exchange(true);
  if (first) KVNLog("[KVN] player item FAILED id=%d %s", playerID_, error.c_str());
  auto waiters = std::move(preparedWaiters_);
  preparedWaiters_.clear();
  // Prepared waiters are posted to the main queue, not run inline; each checks the player's state
  // itself.
  for (auto& w : waiters) kvn::mainQueue.async(std::move(w));
  finishSeeks(false);
  // The handler is copied, so clearing layerFailureHandler_ later does not affect a call already
  // queued.
  if (first && layerMode_ && layerFailureHandler_ && !isDestroyed()) {
    auto handler = layerFailureHandler_;
    kvn::mainQueue.async([handler, error] { handler(error); });
  }
}

void KVNNativeVideoPlayer::finishSeeks(bool finished) {
  auto waiters = std::move(seekWaiters_);
  seekWaiters_.clear();
  // Each seek waiter gets `finished` on the main queue: true after ASYNC_DONE, false after a
  // failure or destroy.
  for (auto& w : waiters) kvn::mainQueue.async([w = std::move(w), finished] { w(finished); });
}

void KVNNativeVideoPlayer::whenPrepared(std::function<void()> done) {
  if (!done) return;
  // On a player that is already settled, `done` is posted at once; it must check readiness or
  // failure itself.
  if (ready_ || failed_ || isDestroyed()) {
    kvn::mainQueue.async(std::move(done));
    return;
  }
  preparedWaiters_.push_back(std::move(done));
}

void KVNNativeVideoPlayer::setLayerFailureHandler(std::function<void(const std::string&)> handler) {
  layerFailureHandler_ = std::move(handler);
}

std::string KVNNativeVideoPlayer::failure() const {
  std::lock_guard<std::mutex> lk(lock_);
  return failure_;
}

bool KVNNativeVideoPlayer::isDestroyed() const {
  std::lock_guard<std::mutex> lk(lock_);
  return destroyed_;
}

int32_t KVNNativeVideoPlayer::seekEpoch() const {
  std::lock_guard<std::mutex> lk(lock_);
  return seekEpoch_;
}

std::optional<json> KVNNativeVideoPlayer::layerRect() const {
  std::lock_guard<std::mutex> lk(lock_);
  return layerRect_;
}

double KVNNativeVideoPlayer::duration() const {
  gint64 d = -1;
  // Reports 0 before readiness, when the query fails, or when the duration is unknown or not
  // finite.
  if (!pipeline_ || !ready_ || !gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &d) || d < 0) return 0;
  const double s = toSeconds(d);
  return std::isfinite(s) ? s : 0;
}

// The pipeline position is used once the player is ready; otherwise the time of the last picture
// seen.
double KVNNativeVideoPlayer::currentTimeSec() const {
  gint64 pos = -1;
  if (pipeline_ && ready_ && gst_element_query_position(pipeline_, GST_FORMAT_TIME, &pos) && pos >= 0) {
    const double s = toSeconds(pos);
    return std::isfinite(s) ? s : 0;
  }
  const double last = lastKnownTime_.load();
  return std::isfinite(last) && last > 0 ? last : 0;
}

float KVNNativeVideoPlayer::platformRate() const {
  // Reports 0 while paused or ended; otherwise the requested rate, which may be negative.
  if (!wantsPlayback_ || ended_) return 0;
  return requestedRate_.load();
}

// --- pictures --------------------------------------------------------------------------

GstFlowReturn KVNNativeVideoPlayer::onNewSample(GstElement* sink, gpointer data) {
  // The pulled sample passes to onSample, which unreferences it; if the player is gone it is
  // released here.
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return GST_FLOW_OK;
  if (auto p = static_cast<Link*>(data)->player.lock()) p->onSample(sample);
  else gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstFlowReturn KVNNativeVideoPlayer::onNewPreroll(GstElement* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_preroll(GST_APP_SINK(sink));
  if (!sample) return GST_FLOW_OK;
  if (auto p = static_cast<Link*>(data)->player.lock()) p->onSample(sample);
  else gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Takes `sample` (streaming thread).
void KVNNativeVideoPlayer::onSample(GstSample* sample) {
  const double pts = sampleTime(sample);
  if (pts >= 0) lastKnownTime_ = pts;
  if (layerMode_) {
    presentLayer(sample, pts);
    gst_sample_unref(sample);
    return;
  }
  int32_t epoch = 0;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Dropped: three are on the way already, or it is older than the last one queued.
    if (destroyed_ || encodeInFlight_ >= kSystemMaxInFlight || pts + 0.0001 < lastQueuedPts_) {
      gst_sample_unref(sample);
      return;
    }
    lastQueuedPts_ = pts;
    if (lastSample_) gst_sample_unref(lastSample_);
    // The newest accepted picture is kept so that setSize can re-encode it while paused.
    lastSample_ = gst_sample_ref(sample);
    // The epoch is captured now; convertAndSend discards the frame if a seek has changed the epoch
    // in the meantime.
    epoch = seekEpoch_;
    ++encodeInFlight_;
  }
  // Captured weakly. If the player is gone by the time the task runs, the sample is released
  // without being sent.
  encodeQueue_->async([weak = weak_from_this(), sample, pts, epoch] {
    if (auto self = weak.lock()) self->convertAndSend(sample, pts, epoch);
    else gst_sample_unref(sample);
  });
}

// Encode queue; takes `sample`.
void KVNNativeVideoPlayer::convertAndSend(GstSample* sample, double pts, int32_t epoch) {
  // Reads fields guarded by lock_, so it is called only while lock_ is held.
  auto stillValid = [&] { return !destroyed_ && !layerMode_ && epoch == seekEpoch_; };
  auto finish = [&] {
    std::lock_guard<std::mutex> lk(lock_);
    encodeInFlight_ = std::max(0, encodeInFlight_ - 1);
  };
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Checked before the costly conversion. The in-flight count is released on every exit path.
    if (!connection_ || !stillValid()) {
      encodeInFlight_ = std::max(0, encodeInFlight_ - 1);
      gst_sample_unref(sample);
      return;
    }
  }
  std::string frame;
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  bool refused = false;
  if (buffer && pictureLayout(sample, &info) && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    const int64_t w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
    const int64_t stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
    int32_t outW = 0, outH = 0;
    if (!KVNSystemFrameSize(w, h, targetWidth_.load(), targetHeight_.load(), &outW, &outH)) {
      refused = true;
    } else if (stride >= w * 4 && int64_t(map.size) >= stride * (h - 1) + w * 4) {
      frame = KVNPixelFrameFromBGRA(map.data, w, h, stride, outW, outH, playerID_, pts, epoch);
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  // An unsupported size fails the player on the main queue, where its other failure handling runs.
  if (refused) {
    finish();
    kvn::mainQueue.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->fail("video size not supported");
    });
    return;
  }
  bool send = false;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Validity is checked again because a seek, a destroy or a switch to layer mode may have
    // happened during the conversion.
    send = !frame.empty() && stillValid();
    encodeInFlight_ = std::max(0, encodeInFlight_ - 1);
  }
  if (send) {
    // Sent outside the lock so that a slow send does not block the streaming thread in onSample.
    connection_->sendBinary(std::move(frame));
    framesSent_.fetch_add(1);
  }
}

// Streaming thread: hands the picture to the layer (which keeps the sample while it may draw it).
void KVNNativeVideoPlayer::presentLayer(GstSample* sample, double pts) {
  std::shared_ptr<kvn::platform::PlayerLayer> layer;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (destroyed_) return;
    layer = layer_;
  }
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!layer || !buffer || !pictureLayout(sample, &info)) return;
  struct Held {
    GstSample* sample;
    GstMapInfo map;
    ~Held() {
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
      gst_sample_unref(sample);
    }
  };
  auto held = std::make_shared<Held>();
  if (!gst_buffer_map(buffer, &held->map, GST_MAP_READ)) {
    held.reset();  // nothing mapped: the destructor must not unmap
    return;
  }
  // The extra sample reference is taken only after mapping succeeded, so Held's destructor has a
  // mapping and a reference to release.
  held->sample = gst_sample_ref(sample);
  kvn::platform::LayerPicture picture;
  picture.width = GST_VIDEO_INFO_WIDTH(&info);
  picture.height = GST_VIDEO_INFO_HEIGHT(&info);
  picture.stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  // A buffer too small for the stated layout is skipped; dropping `held` unmaps it and releases
  // the reference.
  if (int64_t(held->map.size) < int64_t(picture.stride) * (picture.height - 1) + int64_t(picture.width) * 4) return;
  // The aliasing constructor points into the mapped memory but owns Held, so the mapping and the
  // sample last as long as the layer keeps the pixels.
  picture.pixels = std::shared_ptr<const uint8_t>(held, held->map.data);
  picture.pts = pts;
  layer->present(std::move(picture));
}

// --- operations --------------------------------------------------------------------------

bool KVNNativeVideoPlayer::applySeek(double seconds, double rate, bool exact) {
  if (!pipeline_) return false;
  // Before readiness only the latest request is kept; markPrepared applies it.
  if (!ready_) {
    pendingSeek_ = std::make_pair(seconds, exact);
    return true;
  }
  (void)exact;  // a picture is a frame apart: both tolerances land on the picture of the time
  // Negative or non-finite targets become 0. Seconds become nanoseconds, so 1.5 s gives
  // 1,500,000,000.
  const gint64 t = gint64(std::max(0.0, std::isfinite(seconds) ? seconds : 0.0) * double(GST_SECOND));
  const auto flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
  // Clears ended_ so that platformRate and step work again after the seek.
  ended_ = false;
  // Forward playback starts at `t`. Any other rate plays the range 0..t, so reverse playback runs
  // back from `t`.
  if (rate > 0)
    return gst_element_seek(pipeline_, rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, t, GST_SEEK_TYPE_NONE, -1);
  return gst_element_seek(pipeline_, rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_SET, t);
}

void KVNNativeVideoPlayer::play() {
  if (isDestroyed() || !pipeline_) return;
  wantsPlayback_ = true;
  // Page mode always plays at 1. Layer mode keeps a positive requested rate and falls back to 1
  // otherwise.
  const float r = layerMode_ ? (requestedRate_ > 0 ? requestedRate_.load() : 1.0f) : 1.0f;
  requestedRate_ = r;
  // GStreamer changes rate through a seek, so a new rate is applied by seeking to the current
  // position.
  if (ready_ && double(r) != playbackRate_) {
    playbackRate_ = r;
    applySeek(currentTimeSec(), r, true);
  }
  playbackRate_ = r;
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

void KVNNativeVideoPlayer::pause() {
  wantsPlayback_ = false;
  if (isDestroyed() || !pipeline_) return;
  gst_element_set_state(pipeline_, GST_STATE_PAUSED);
  pushLayerTime();
}

void KVNNativeVideoPlayer::setRate(float rate) {
  // NaN or an infinite rate becomes 0, which pauses.
  if (!std::isfinite(rate)) rate = 0;
  requestedRate_ = rate;
  if (isDestroyed() || !pipeline_) return;
  // In layer mode a rate alone does not start playback; in page mode any non-zero rate means play.
  const bool run = layerMode_ ? (wantsPlayback_ && rate != 0) : rate != 0;
  if (!layerMode_) wantsPlayback_ = rate != 0;
  if (run) {
    if (double(rate) != playbackRate_ && ready_) applySeek(currentTimeSec(), rate, true);
    playbackRate_ = rate;
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  } else {
    gst_element_set_state(pipeline_, GST_STATE_PAUSED);
  }
  pushLayerTime();
}

void KVNNativeVideoPlayer::seekTo(double seconds, int32_t epoch, bool exact) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (destroyed_) return;
    // A negative epoch advances the current one; otherwise the page's epoch is adopted. Resetting
    // lastQueuedPts_ keeps the first picture after the seek from being dropped as older.
    seekEpoch_ = epoch < 0 ? seekEpoch_ + 1 : epoch;
    lastQueuedPts_ = -1.0;
  }
  applySeek(seconds, playbackRate_, exact);
}

void KVNNativeVideoPlayer::seekLayer(double seconds, bool exact, std::function<void(bool)> done) {
  if (isDestroyed() || !pipeline_ || failed_) {
    if (done) kvn::mainQueue.async([done] { done(false); });
    return;
  }
  // Before readiness `done` runs after preparation, reporting whether the player became ready and
  // is still alive.
  if (!ready_) {
    // Applied once the source is ready; finished then.
    applySeek(std::max(0.0, seconds), playbackRate_, exact);
    if (done) preparedWaiters_.push_back([weak = weak_from_this(), done] {
      auto self = weak.lock();
      done(self && self->ready_ && !self->isDestroyed());
    });
    return;
  }
  const bool started = applySeek(std::max(0.0, seconds), playbackRate_, exact);
  if (!done) return;
  // A refused seek reports false at once; an accepted one waits for the ASYNC_DONE that follows
  // it.
  if (!started) kvn::mainQueue.async([done] { done(false); });
  else seekWaiters_.push_back(std::move(done));  // finished when the pipeline has prerolled there
}

void KVNNativeVideoPlayer::setSize(int32_t width, int32_t height) {
  targetWidth_ = width < 1 ? kSystemDefaultWidth : width;
  targetHeight_ = height < 1 ? kSystemDefaultHeight : height;
  // While playing, or in layer mode, the next picture arrives anyway, so nothing is re-encoded.
  if (platformRate() != 0 || layerMode_) return;
  // A paused picture follows the page's new size.
  GstSample* sample = nullptr;
  double pts = 0;
  int32_t epoch = 0;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (destroyed_ || !lastSample_) return;
    sample = gst_sample_ref(lastSample_);
    pts = lastQueuedPts_;
    epoch = seekEpoch_;
    // Counted as in flight, like a streaming picture; convertAndSend releases the count.
    ++encodeInFlight_;
  }
  encodeQueue_->async([weak = weak_from_this(), sample, pts, epoch] {
    if (auto self = weak.lock()) self->convertAndSend(sample, pts, epoch);
    else gst_sample_unref(sample);
  });
}

void KVNNativeVideoPlayer::setVolume(float volume) {
  if (!pipeline_ || !std::isfinite(volume)) return;
  // The volume is clamped to 0..1 before it reaches playbin.
  g_object_set(pipeline_, "volume", std::clamp(double(volume), 0.0, 1.0), nullptr);
}

bool KVNNativeVideoPlayer::step(int32_t frames) {
  if (isDestroyed() || !pipeline_) return false;
  wantsPlayback_ = false;
  gst_element_set_state(pipeline_, GST_STATE_PAUSED);
  // A step of zero frames only pauses.
  if (frames == 0) return true;
  // Stepping goes forward only, through the pictures still to come.
  if (frames < 0 || !ready_ || !hasVideo_ || ended_) return false;
  // Steps `frames` buffers at rate 1.0 with flush set and intermediate off.
  return gst_element_send_event(pipeline_, gst_event_new_step(GST_FORMAT_BUFFERS, guint64(frames), 1.0, TRUE,
                                                              FALSE)) == TRUE;
}

void KVNNativeVideoPlayer::enableLayer() {
  if (layerMode_ || isDestroyed()) return;
  // The feed's chunk size is switched to kBlobFeedLayerChunk.
  if (blobFeed_) blobFeed_->setChunkBytes(kBlobFeedLayerChunk);
  auto layer = std::make_shared<kvn::platform::PlayerLayer>();
  {
    std::lock_guard<std::mutex> lk(lock_);
    layer_ = layer;
    // Layer mode does not re-encode paused pictures, so the kept sample is released.
    if (lastSample_) gst_sample_unref(lastSample_);
    lastSample_ = nullptr;
  }
  // From here onSample sends pictures to presentLayer, and convertAndSend discards frames still
  // queued.
  layerMode_ = true;
  if (layerHost_) layerHost_->attachPlayer(playerID_, layer);
  // Starts the notice loop, which ends by itself once the player is destroyed or released.
  scheduleTimeNotices();
  pushLayerTime();
}

void KVNNativeVideoPlayer::applyLayerRect(const json& rect) {
  if (!layerMode_) return;
  std::lock_guard<std::mutex> lk(lock_);
  layerRect_ = rect;
}

void KVNNativeVideoPlayer::pushLayerTime() {
  if (!layerMode_ || !connection_ || isDestroyed()) return;
  const double t = currentTimeSec();
  const bool paused = !wantsPlayback_;
  lastPushedTime_ = t;
  lastPushedPaused_ = paused;
  // The notice carries rate 0 while paused or ended, taken from platformRate.
  connection_->sendText(kvn::platform::KVNPlayerTimeNotice(playerID_, t, platformRate(), paused));
}

// Every 1/30 s while the player lives: a notice when playing or when the time moved.
void KVNNativeVideoPlayer::scheduleTimeNotices() {
  // Each tick schedules the next one. The weak capture ends the loop once the player is released.
  kvn::mainQueue.after(kSystemTimeNoticeInterval, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->isDestroyed()) return;
    const double t = self->currentTimeSec();
    // Sends a notice while playing, when the time moved by more than 1e-6 s, or when the paused
    // state changed since the last notice.
    if (self->platformRate() != 0 || std::abs(t - self->lastPushedTime_) > 1e-6 ||
        self->lastPushedPaused_ != !self->wantsPlayback_)
      self->pushLayerTime();
    self->scheduleTimeNotices();
  });
}

void KVNNativeVideoPlayer::destroy() {
  // Cleared first; fail also checks isDestroyed before posting to the handler.
  layerFailureHandler_ = nullptr;
  // No wait for a page answer may hold the pipeline's streaming threads from here on.
  if (blobFeed_) blobFeed_->reader().cancel();
  std::shared_ptr<kvn::platform::PlayerLayer> layer;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (destroyed_) {
      KVNLog("[KVN] destroy id=%d (already destroyed)", playerID_);
      return;
    }
    destroyed_ = true;
    if (lastSample_) gst_sample_unref(lastSample_);
    lastSample_ = nullptr;
    layer = std::move(layer_);
  }
  // The layer drops the picture it holds, which releases its sample.
  if (layer) layer->dropPicture();
  KVNLog("[KVN] destroy player id=%d t=%.2f pendingBlob=%d epoch=%d", playerID_, currentTimeSec(),
         blobFeed_ && blobFeed_->reader().waiting() ? 1 : 0, seekEpoch());
  // NULL stops the streaming threads; the elements themselves are released in the destructor.
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
  // Whoever waits for the preparation learns that the player is gone.
  auto waiters = std::move(preparedWaiters_);
  preparedWaiters_.clear();
  for (auto& w : waiters) kvn::mainQueue.async(std::move(w));
  finishSeeks(false);
  // Removes the registry entry only if this instance still holds it.
  KVNUnregisterSystemPlayer(playerID_, this);
}

}  // namespace kvn::media
