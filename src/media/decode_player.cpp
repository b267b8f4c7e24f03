/*
 * Plays an MP4 video track read from a local file or from a page-held blob through BlobReader. It
 * shows the pictures either through a platform layer host or as binary pixel frames sent on the
 * bridge connection. create() builds the player, registers it by playerID in a process-wide map,
 * and opens the track on the player's serial queue; the result is reported on the main queue.
 * Play, pause, seek, step, rate and export calls bump chain_ and set interrupt_ on the caller's
 * thread, then do their work in queue tasks, where fillNext, presentNext and paceStep keep
 * pictures in presentation-rank order. A live-player count lets destroyAllPlayers wait for
 * destructors.
 */
#include "media/decode_player.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <numeric>

#include "base/bytes.h"
#include "base/json_util.h"
#include "base/thread_reaper.h"

namespace kvn::media {

using json = nlohmann::json;

namespace {

std::mutex gRegistryLock;
// Created on the first registration; until then every lookup finds nothing.
std::map<int32_t, KVNDecodePlayer::Ptr>* gRegistry = nullptr;

// Player objects that exist (a destroyed player lives on until its queue let go of it).
std::mutex gLiveLock;
std::condition_variable gLiveChanged;
// Raised in the constructor and lowered in the destructor; destroyAllPlayers waits on gLiveChanged
// for it to reach 0.
int gLivePlayers = 0;

int64_t intOption(const json& o, const char* key) {
  // An option for which getInt yields no value reads as 0, which the callers treat as unset.
  return kvn::json::getInt(o, key, INT64_MIN, INT64_MAX).value_or(0);
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

json successReplyOf(bool success, double time) { return json{{"success", success}, {"time", time}}; }

}  // namespace

// --- options and sizes ---------------------------------------------------------------

DecodePlayerOptions DecodePlayerOptions::fromJson(const json& o) {
  DecodePlayerOptions opt;
  const std::string mode = kvn::json::getString(o, "mode").value_or("");
  const std::string display = kvn::json::getString(o, "display").value_or("layer");
  opt.exportMode = mode == "export";
  // Export always draws pixels; otherwise pixels only when display is "pixels", with "layer" as
  // the default.
  opt.pixelMode = opt.exportMode || display == "pixels";
  const int64_t inFlight = intOption(o, "maxInFlight");
  // 0 or less means 6, and more than 8 is cut to 8 (12 gives 8).
  opt.maxInFlight = inFlight <= 0 ? 6 : static_cast<int32_t>(std::min<int64_t>(inFlight, 8));
  opt.wantWidth = intOption(o, "maxWidth");
  opt.wantHeight = intOption(o, "maxHeight");
  // maxWidth and maxHeight win; each side that is still unset falls back on its own to width or
  // height.
  if (opt.wantWidth <= 0 || opt.wantHeight <= 0) {
    if (opt.wantWidth <= 0) opt.wantWidth = intOption(o, "width");
    if (opt.wantHeight <= 0) opt.wantHeight = intOption(o, "height");
  }
  // Taken only when getInt yields a value in 0..INT64_MAX; otherwise the default stays.
  if (auto size = kvn::json::getInt(o, "fileSize", 0, INT64_MAX)) opt.fileSize = static_cast<uint64_t>(*size);
  return opt;
}

bool KVNDecodeOutputSize(int64_t videoWidth, int64_t videoHeight, int64_t wantWidth, int64_t wantHeight,
                         bool exportMode, int32_t* outWidth, int32_t* outHeight, std::string* error) {
  if (videoWidth < 1 || videoHeight < 1) {
    if (error) *error = "video has no size";
    return false;
  }
  if (wantWidth <= 0) wantWidth = videoWidth;
  if (wantHeight <= 0) wantHeight = videoHeight;
  // The scale is the smaller of the two shrink ratios, and neither side ever grows: video
  // 1920x1080 with want 1280x1280 gives f = 1280/1920 ≈ 0.667, since 1280 ≥ 1080 leaves the height
  // ratio out, and so 1280x720.
  double f = wantWidth < videoWidth ? double(wantWidth) / double(videoWidth) : 1.0;
  if (wantHeight < videoHeight) f = std::min(f, double(wantHeight) / double(videoHeight));
  int64_t w, h;
  if (f < 1) {
    w = std::max<int64_t>(1, std::llround(double(videoWidth) * f));
    h = std::max<int64_t>(1, std::llround(double(videoHeight) * f));
  } else if (!exportMode) {
    w = videoWidth;
    h = videoHeight;
  } else {
    w = wantWidth;
    h = wantHeight;
  }
  if (exportMode && (w > kDecodeExportMaxSide || h > kDecodeExportMaxSide)) {
    if (error) *error = "export size must be at most 8192x8192";
    return false;
  }
  int64_t stride = 0, bytes = 0;
  // A size for which kvn_image_layout does not report kvn_ok is refused.
  if (kvn_image_layout(w, h, &stride, &bytes) != kvn_ok) {
    if (error) *error = "frame size too large";
    return false;
  }
  *outWidth = static_cast<int32_t>(w);
  *outHeight = static_cast<int32_t>(h);
  return true;
}

std::string KVNPixelFrame(const kvn_image& image, int32_t outWidth, int32_t outHeight, int32_t playerID, double pts,
                          int32_t seekEpoch) {
  return KVNPixelFrameFromBGRA(image.data, image.width, image.height, image.stride, outWidth, outHeight, playerID, pts,
                               seekEpoch);
}

// The frame is a little-endian header (tag, playerID, out width, out height, pts bits, seekEpoch),
// then RGBA rows at the layout's stride.
std::string KVNPixelFrameFromBGRA(const uint8_t* data, int64_t width, int64_t height, int64_t stride,
                                  int32_t outWidth, int32_t outHeight, int32_t playerID, double pts,
                                  int32_t seekEpoch) {
  // Limits the sides to int32 so the defaults below can take them without overflow.
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return {};
  struct {
    const uint8_t* data;
    int64_t width, height, stride;
  } image{data, width, height, stride};
  if (outWidth < 1) outWidth = static_cast<int32_t>(image.width);
  if (outHeight < 1) outHeight = static_cast<int32_t>(image.height);
  int64_t outStride = 0, outBytes = 0;
  // The source rows must hold at least four bytes per pixel.
  if (!image.data || image.stride < int64_t(image.width) * 4 ||
      kvn_image_layout(outWidth, outHeight, &outStride, &outBytes) != kvn_ok)
    return {};
  std::string frame;
  frame.reserve(kPixelFrameHeaderSize + static_cast<size_t>(outBytes));
  kvn::appendLE32(frame, kPixelFrameTag);
  kvn::appendLE32(frame, static_cast<uint32_t>(playerID));
  kvn::appendLE32(frame, static_cast<uint32_t>(outWidth));
  kvn::appendLE32(frame, static_cast<uint32_t>(outHeight));
  uint64_t ptsBits = 0;
  // The double's raw bits are sent, so the receiver reads them back as a 64-bit float.
  std::memcpy(&ptsBits, &pts, 8);
  kvn::appendLE64(frame, ptsBits);
  kvn::appendLE32(frame, static_cast<uint32_t>(seekEpoch));
  // resize zero-fills, so any row padding past outWidth*4 stays zero.
  frame.resize(kPixelFrameHeaderSize + static_cast<size_t>(outBytes));
  auto* out = reinterpret_cast<uint8_t*>(frame.data() + kPixelFrameHeaderSize);
  if (outWidth == image.width && outHeight == image.height) {
    // Same size: every pixel once, blue and red swapped, four bytes at a time.
    for (int64_t i = 0; i < outHeight; ++i) {
      const uint8_t* row = image.data + i * image.stride;
      uint8_t* dst = out + i * outStride;
      for (int64_t j = 0; j < outWidth; ++j) {
        uint32_t v;
        std::memcpy(&v, row + j * 4, 4);
        // On a little-endian host the bytes B,G,R,A load as A<<24|R<<16|G<<8|B; swapping the low
        // and third bytes gives A<<24|B<<16|G<<8|R, which stores as R,G,B,A.
        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        std::memcpy(dst + j * 4, &v, 4);
      }
    }
    return frame;
  }
  std::vector<int64_t> column(static_cast<size_t>(outWidth));
  // Nearest-neighbour columns: 1920 scaled to 1280 maps j=1 to 1 and j=2 to 3 (2*1920/1280), kept
  // as byte offsets.
  for (int64_t j = 0; j < outWidth; ++j) column[j] = (j * image.width / outWidth) * 4;
  for (int64_t i = 0; i < outHeight; ++i) {
    // Rows are picked the same way as columns.
    const uint8_t* row = image.data + (i * image.height / outHeight) * image.stride;
    uint8_t* dst = out + i * outStride;
    for (int64_t j = 0; j < outWidth; ++j, dst += 4) {
      const uint8_t* px = row + column[j];
      dst[0] = px[2];
      dst[1] = px[1];
      dst[2] = px[0];
      dst[3] = px[3];
    }
  }
  return frame;
}

// --- registry ------------------------------------------------------------------------

KVNDecodePlayer::Ptr KVNDecodePlayer::playerForID(int32_t playerID) {
  std::lock_guard<std::mutex> lk(gRegistryLock);
  if (!gRegistry) return nullptr;
  auto it = gRegistry->find(playerID);
  return it == gRegistry->end() ? nullptr : it->second;
}

void KVNDecodePlayer::registerPlayer(const Ptr& player) {
  if (!player) return;
  Ptr replaced;  // released outside the lock
  std::lock_guard<std::mutex> lk(gRegistryLock);
  if (!gRegistry) gRegistry = new std::map<int32_t, Ptr>();
  // A second player with the same ID takes the slot; the first is only dropped from the map, not
  // destroyed.
  Ptr& slot = (*gRegistry)[player->playerID()];
  replaced = std::move(slot);
  slot = player;
}

void KVNDecodePlayer::unregisterPlayer(int32_t playerID, const KVNDecodePlayer* player) {
  Ptr removed;
  std::lock_guard<std::mutex> lk(gRegistryLock);
  if (!gRegistry) return;
  auto it = gRegistry->find(playerID);
  // Removes only this very player, so a late call from a replaced player leaves its successor
  // registered.
  if (it == gRegistry->end() || it->second.get() != player) return;
  removed = std::move(it->second);
  gRegistry->erase(it);
}

namespace {
// Copies the matching players under the lock so callers can act on them after it is released.
std::vector<KVNDecodePlayer::Ptr> registeredPlayers(const BridgeConnection* only, bool all) {
  std::vector<KVNDecodePlayer::Ptr> out;
  std::lock_guard<std::mutex> lk(gRegistryLock);
  if (!gRegistry) return out;
  for (auto& [id, p] : *gRegistry)
    if (all || (only && p->connection().get() == only)) out.push_back(p);
  return out;
}
}  // namespace

void KVNDecodePlayer::destroyAllPlayers(std::chrono::milliseconds wait) {
  {
    // The copied references die at the end of this block, so they do not hold gLivePlayers above 0
    // during the wait. destroy() takes gRegistryLock itself, which is why the players are
    // collected first.
    auto players = registeredPlayers(nullptr, true);
    for (auto& p : players) p->destroy();
  }
  std::unique_lock<std::mutex> lk(gLiveLock);
  // Returns after `wait` even if some players are still alive.
  gLiveChanged.wait_for(lk, wait, [] { return gLivePlayers == 0; });
}

void KVNDecodePlayer::destroyPlayersForConnection(const BridgeConnection* connection) {
  if (!connection) return;
  for (auto& p : registeredPlayers(connection, false)) p->destroy();
}

size_t KVNDecodePlayer::playerCount() {
  std::lock_guard<std::mutex> lk(gRegistryLock);
  return gRegistry ? gRegistry->size() : 0;
}

void KVNDecodePlayer::routeBlobChunk(uint32_t playerID, uint32_t reqId, std::string_view data) {
  // A chunk for an unknown or already unregistered ID is dropped.
  if (auto p = playerForID(static_cast<int32_t>(playerID))) p->acceptBlobChunk(reqId, data);
}

// --- construction and opening --------------------------------------------------------

KVNDecodePlayer::KVNDecodePlayer(int32_t playerID, BridgeConnectionPtr connection, DecodePlayerOptions options,
                                 std::shared_ptr<kvn::platform::LayerHost> layerHost)
    : playerID_(playerID),
      connection_(std::move(connection)),
      options_(options),
      layerHost_(std::move(layerHost)),
      queue_(std::make_shared<kvn::SerialQueue>("kvn.decode.player")) {
  std::lock_guard<std::mutex> lk(gLiveLock);
  ++gLivePlayers;
}

KVNDecodePlayer::~KVNDecodePlayer() {
  if (vt_) kvn_vt_free(vt_);
  kvn_track_free(&track_);
  kvn_file_close(&file_);
  // The last reference may go inside one of the queue's own tasks: the queue is then
  // stopped and destroyed by the reaper once that task has returned.
  if (queue_ && queue_->isCurrent()) kvn::finishElsewhere([q = std::move(queue_)] { q->stop(); });
  else if (queue_) queue_->stop();
  std::lock_guard<std::mutex> lk(gLiveLock);
  --gLivePlayers;
  gLiveChanged.notify_all();
}

void KVNDecodePlayer::create(const std::string& source, int32_t playerID, BridgeConnectionPtr connection,
                             const json& options, std::shared_ptr<kvn::platform::LayerHost> layerHost,
                             OpenCompletion completion) {
  Ptr p(new KVNDecodePlayer(playerID, std::move(connection), DecodePlayerOptions::fromJson(options),
                            std::move(layerHost)));
  // The caller's completion always runs on the main queue.
  auto onMain = [completion = std::move(completion)](Ptr player, json info, std::string error) {
    if (!completion) return;
    kvn::mainQueue.async([completion, player = std::move(player), info = std::move(info),
                          error = std::move(error)]() mutable {
      // The player only with no error (decided before the error is moved into the call).
      Ptr given = error.empty() ? std::move(player) : nullptr;
      completion(std::move(given), std::move(info), std::move(error));
    });
  };
  // A failure before registration reports with no player, and p is freed on return.
  auto fail = [&](const char* error) { onMain(nullptr, json(), error); };

  if (source.empty()) return fail("missing source");
  if (startsWith(source, "kvn-blob:")) {
    // Needs more than 15 bytes, the same bar a local file must pass below.
    if (p->options_.fileSize <= 15) return fail("kvn-blob requires fileSize");
    p->isBlob_ = true;
    p->fileSize_ = p->options_.fileSize;
    // The send function holds only a weak pointer, since the player owns blob_ and a strong one
    // would keep it alive forever.
    std::weak_ptr<KVNDecodePlayer> weak = p;
    p->blob_ = std::make_unique<BlobReader>(playerID, [weak](std::string text) {
      if (auto self = weak.lock()) {
        if (self->connection_) self->connection_->sendText(std::move(text));
      }
    });
  } else {
    std::string path = source;
    if (startsWith(path, "file://")) path = path.substr(7);
    else if (startsWith(path, "file:")) path = path.substr(5);
    // A bare "file:" would leave nothing, so the whole source is used as the path.
    if (path.empty()) path = source;
    char msg[256] = {0};
    if (kvn_file_open(path.c_str(), &p->file_, msg, sizeof msg) != kvn_ok || p->file_.size <= 15)
      return fail("cannot open source");
    p->fileSize_ = p->file_.size;
  }
  p->opening_ = true;
  // The player is looked up again when the open ends, so a player freed meanwhile reports as null;
  // the first argument given by finishOpen is ignored.
  p->openCompletion_ = [p = std::weak_ptr<KVNDecodePlayer>(p), onMain](Ptr, json info, std::string error) {
    onMain(p.lock(), std::move(info), std::move(error));
  };
  // Registered before the open runs, so blob answers reach the player through routeBlobChunk while
  // the track header is being read.
  registerPlayer(p);
  // The task's strong reference keeps the player alive until the open ends.
  p->queue_->async([p] { p->openOnQueue(); });
}

int64_t KVNDecodePlayer::readThunk(void* context, uint64_t offset, uint8_t* dst, uint32_t count) {
  return static_cast<KVNDecodePlayer*>(context)->readBytes(offset, dst, count);
}

int64_t KVNDecodePlayer::readBytes(uint64_t offset, uint8_t* dst, uint32_t count) {
  // After destroy every read fails at once, so a blocked open or decode ends quickly.
  if (destroyed_) return -1;
  if (isBlob_) return blob_ ? blob_->read(offset, dst, count) : -1;
  const int64_t n = kvn_file_read(&file_, offset, dst, count);
  // Every negative result of the file read is passed on as -1.
  return n < 0 ? -1 : n;
}

void KVNDecodePlayer::acceptBlobChunk(uint32_t reqId, std::string_view data) {
  if (blob_) blob_->accept(reqId, data);
}

void KVNDecodePlayer::sendJSON(const json& message) {
  if (!connection_) return;
  std::string text;
  // dump() can throw, for example on invalid UTF-8; such a message is dropped.
  try {
    text = message.dump();
  } catch (const json::exception&) {
    return;
  }
  connection_->sendText(std::move(text));
}

void KVNDecodePlayer::openOnQueue() {
  if (destroyed_) return finishOpen(json(), "cancelled");
  char msg[256] = {0};
  if (kvn_mp4_open(readThunk, this, fileSize_, &track_, msg, sizeof msg) != kvn_ok) {
    // destroy wins over every other reason, then a blob timeout, then the library's own message,
    // then a generic one.
    std::string error = destroyed_                      ? "cancelled"
                        : (blob_ && blob_->timedOut()) ? "blob read timed out"
                        : msg[0]                        ? msg
                                                        : "mp4 open failed";
    return finishOpen(json(), error);
  }
  // destroyed_ is checked again after each long step because destroy() can run on another thread
  // meanwhile.
  if (destroyed_) return finishOpen(json(), "cancelled");
  msg[0] = 0;
  vt_ = kvn_vt_create(&track_, msg, sizeof msg);
  if (!vt_) return finishOpen(json(), msg[0] ? msg : "videotoolbox failed");

  duration_ = track_.duration;
  videoWidth_ = track_.width;
  videoHeight_ = track_.height;
  std::string sizeError;
  if (!KVNDecodeOutputSize(track_.width, track_.height, options_.wantWidth, options_.wantHeight,
                           options_.exportMode, &outWidth_, &outHeight_, &sizeError))
    return finishOpen(json(), sizeError);

  // Presentation ranks: the order in which the pictures are shown.
  const int32_t n = track_.sample_count;
  // Decode order to presentation rank: pts [0, 0.1, 0.033, 0.066] sort to byPts [0,2,3,1], giving
  // rankOf_ [0,3,1,2] and ptsByRank_ [0, 0.033, 0.066, 0.1]. The stable sort keeps equal pts in
  // decode order.
  std::vector<int32_t> byPts(static_cast<size_t>(n));
  std::iota(byPts.begin(), byPts.end(), 0);
  std::stable_sort(byPts.begin(), byPts.end(),
                   [&](int32_t a, int32_t b) { return track_.samples[a].pts < track_.samples[b].pts; });
  rankOf_.assign(static_cast<size_t>(n), 0);
  ptsByRank_.assign(static_cast<size_t>(n), 0);
  for (int32_t r = 0; r < n; ++r) {
    rankOf_[byPts[r]] = r;
    ptsByRank_[r] = track_.samples[byPts[r]].pts;
  }
  picturesLeft_ = n;
  // creditable_ counts the pictures not yet promised to an export grant.
  creditable_ = n;
  if (n > 0) currentTime_ = ptsByRank_[0];

  if (destroyed_) return finishOpen(json(), "cancelled");
  opened_ = true;
  json info{{"success", true},
            {"duration", track_.duration},
            {"videoWidth", track_.width},
            {"videoHeight", track_.height},
            {"display", options_.pixelMode ? "pixels" : "layer"},
            {"decoder", "kvn_decode"}};
  if (options_.exportMode) {
    info["mode"] = "export";
    info["pixelFormat"] = "rgba";
    info["width"] = outWidth_;
    info["height"] = outHeight_;
    // A track with no usable fps reports 30.
    info["frameRate"] = track_.fps > 0 ? track_.fps : 30.0;
    info["maxInFlight"] = options_.maxInFlight;
    info["seekEpoch"] = seekEpoch_.load();
  }
  finishOpen(std::move(info), "");
}

void KVNDecodePlayer::finishOpen(json info, std::string error) {
  // A failed open frees the decoder, unregisters and marks the player destroyed, so nothing more
  // is routed to it.
  if (!error.empty()) {
    releaseDecodeResources();
    unregisterPlayer(playerID_, this);
    destroyed_ = true;
  }
  opening_ = false;
  OpenCompletion done;
  {
    // Taken under the lock so the completion runs once; the later finishOpen queued by destroy()
    // finds nothing to call.
    std::lock_guard<std::mutex> lk(completionLock_);
    done = std::move(openCompletion_);
    openCompletion_ = nullptr;
  }
  if (done) done(nullptr, std::move(info), std::move(error));
}

void KVNDecodePlayer::releaseDecodeResources() {
  // Runs its body once, whether reached from a failed open or from destroy.
  if (resourcesReleased_) return;
  resourcesReleased_ = true;
  if (vt_) kvn_vt_free(vt_);
  vt_ = nullptr;
  kvn_track_free(&track_);
  kvn_file_close(&file_);
  ready_.clear();
  picturesLeft_ = 0;
  creditable_ = 0;
}

// --- pictures in presentation order ---------------------------------------------------

bool KVNDecodePlayer::fillNext() {
  // Decodes until at least one picture is ready, the track is drained, or the failure limit stops
  // it.
  while (ready_.empty()) {
    if (!vt_ || destroyed_) return false;
    std::vector<kvn_picture> out;
    int32_t status = 0;
    if (cursor_ >= track_.sample_count) {
      if (drained_) return false;
      // The pictures held back come one at a time, each when it is wanted.
      if (kvn_vt_drain(vt_, &status, &out, 1) <= 0) drained_ = true;
    } else {
      const int32_t index = cursor_++;
      const kvn_sample& s = track_.samples[index];
      // A sample under 5 bytes counts as a failure without being read.
      bool ok = s.size >= 5 && kvn_read_sample(&track_, index, readThunk, this, &sampleBuffer_) == kvn_ok;
      if (ok)
        ok = kvn_vt_decode(vt_, sampleBuffer_.data(), static_cast<uint32_t>(sampleBuffer_.size()), s.sync_kind != 0,
                           s.pts, s.duration, index, &status, &out) >= 0;
      // A failure that still produced pictures does not count. At kDecodeFailLimit failures in a
      // row this returns false with drained_ still unset, which paceStep treats differently from
      // the end of the track.
      if (!ok && out.empty()) {
        if (++failStreak_ >= kDecodeFailLimit) return false;
        continue;
      }
      failStreak_ = 0;
    }
    // Pictures before the one shown last (pre-roll a decoder let through) are not shown again.
    for (auto& pic : out) {
      // A picture with an unknown sample index gets rank -1 and is dropped, as is one without an
      // image.
      const int32_t rank = pic.sample >= 0 && pic.sample < int32_t(rankOf_.size()) ? rankOf_[pic.sample] : -1;
      if (pic.image && rank >= nextRank_) ready_.push_back(std::move(pic));
    }
  }
  return true;
}

void KVNDecodePlayer::noteShown(const kvn_picture& picture) {
  // Showing rank 4 of 10 pictures sets nextRank_ to 5 and leaves 5 pictures.
  nextRank_ = rankOf_[picture.sample] + 1;
  currentTime_ = picture.pts;
  picturesLeft_ = track_.sample_count - nextRank_;
}

bool KVNDecodePlayer::emit(const kvn_picture& picture, int32_t epoch) {
  // Layer mode hands the picture over regardless of epoch and always reports success.
  if (!options_.pixelMode) {
    if (layerHost_) {
      kvn::platform::LayerPicture lp;
      // The pixels share the decoded image's lifetime.
      lp.pixels = std::shared_ptr<const uint8_t>(picture.image, picture.image->data);
      lp.width = static_cast<int>(picture.image->width);
      lp.height = static_cast<int>(picture.image->height);
      lp.stride = static_cast<int>(picture.image->stride);
      lp.pts = picture.pts;
      lp.duration = picture.duration;
      layerHost_->showLayerPicture(playerID_, lp);
    }
    return true;
  }
  // In pixel mode a picture from an older seek is not sent.
  if (epoch != seekEpoch_.load()) return false;
  std::string frame = KVNPixelFrame(*picture.image, outWidth_, outHeight_, playerID_, picture.pts, epoch);
  if (frame.empty()) return false;
  if (connection_) connection_->sendBinary(std::move(frame));
  return true;
}

bool KVNDecodePlayer::presentNext(int32_t epoch) {
  if (!fillNext()) return false;
  kvn_picture pic = std::move(ready_.front());
  ready_.pop_front();
  noteShown(pic);
  const bool sent = emit(pic, epoch);
  // This notice is throttled to one per kTimeNoticeInterval.
  pushTime(false);
  return sent;
}

// --- time notices and pacing ------------------------------------------------------------

void KVNDecodePlayer::pushTime(bool force) {
  const auto now = Clock::now();
  // Forced notices always go out and restart the interval.
  if (!force && timePushed_ && now - lastTimePush_ < std::chrono::duration<double>(kTimeNoticeInterval)) return;
  timePushed_ = true;
  lastTimePush_ = now;
  const double t = currentTime_.load();
  const bool paused = paused_.load();
  sendJSON({{"type", "player.time"},
            {"playerID", playerID_},
            {"time", std::isfinite(t) ? t : 0.0},
            {"rate", paused ? 0.0f : rate_.load()},
            {"paused", paused}});
}

double KVNDecodePlayer::rateForPacing() const {
  const float r = rate_.load();
  // Rates at or below 0.01, including 0, pace as 1.0, so pacing never divides by a zero rate.
  return r > 0.01f ? double(r) : 1.0;
}

void KVNDecodePlayer::anchorAt(double mediaTime) {
  // The anchor maps host time to media time: a picture is due at anchorHost_ + (pts -
  // anchorMedia_) / anchorRate_, so pts 3.0 at anchor 2.0 and rate 2 is due 0.5 s after the
  // anchor.
  anchorHost_ = Clock::now();
  anchorMedia_ = mediaTime;
  anchorRate_ = rateForPacing();
  if (!options_.pixelMode && layerHost_) layerHost_->setLayerTime(playerID_, mediaTime, paused_ ? 0.0 : anchorRate_);
}

void KVNDecodePlayer::startPacing() {
  anchorAt(currentTime_.load());
  // The loop carries this chain value; any later bump of chain_ ends it at its next step.
  const uint64_t chain = chain_.load();
  queue_->async([w = weak_from_this(), chain] {
    if (auto self = w.lock()) self->paceStep(chain);
  });
}

void KVNDecodePlayer::endOfTrack() {
  playing_ = false;
  paused_ = true;
  if (!options_.pixelMode && layerHost_) layerHost_->setLayerTime(playerID_, currentTime_.load(), 0);
  pushTime(true);
}

void KVNDecodePlayer::paceStep(uint64_t chain) {
  // Stops on a stale chain, on pause or destroy, or while another operation has set interrupt_.
  if (chain != chain_.load() || !playing_ || destroyed_ || interrupt_.load() != 0) return;
  if (!fillNext()) {
    // Playback ends only when the track is drained or the decoder is gone, not after a run of
    // failures.
    if (drained_ || !vt_) return endOfTrack();
    // A run of undecodable samples: playback steps over them and goes on.
    failStreak_ = 0;
    queue_->async([w = weak_from_this(), chain] {
      if (auto self = w.lock()) self->paceStep(chain);
    });
    return;
  }
  // A rate change moves the anchor to the present so the pace changes from here on.
  if (rateForPacing() != anchorRate_) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - anchorHost_).count();
    // The new anchor is capped at the next picture's pts, so that picture is never already in the
    // past.
    anchorAt(std::min(anchorMedia_ + elapsed * anchorRate_, ready_.front().pts));
  }
  const double pts = ready_.front().pts;
  const auto due = anchorHost_ + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>((pts - anchorMedia_) / anchorRate_));
  const auto now = Clock::now();
  // Pictures due more than 1 ms ahead are waited for; the wait is rounded up so the step does not
  // wake early.
  if (due > now + std::chrono::milliseconds(1)) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    queue_->after(wait, [w = weak_from_this(), chain] {
      if (auto self = w.lock()) self->paceStep(chain);
    });
    return;
  }
  // Pictures more than kPaceCatchUp late re-anchor at this one, so later pictures are not rushed
  // to catch up.
  if (now - due > kPaceCatchUp) anchorAt(pts);
  // A picture that fails to show is skipped, and the loop goes on.
  presentNext(seekEpoch_.load());
  queue_->async([w = weak_from_this(), chain] {
    if (auto self = w.lock()) self->paceStep(chain);
  });
}

// --- public operations ----------------------------------------------------------------

void KVNDecodePlayer::play() {
  // interrupt_ stops a paceStep already running at its next check, and the chain bump ends any
  // queued one. The queued task clears interrupt_ again.
  interrupt_ = 1;
  chain_.fetch_add(1);
  // Reads made right after play() returns already see unpaused; the queued task repeats the
  // checks.
  if (opened_ && !destroyed_ && !options_.exportMode) paused_ = false;
  queue_->async([self = shared_from_this()] {
    self->interrupt_ = 0;
    // An export player never plays; it only advances through credits.
    if (self->destroyed_ || !self->opened_ || self->options_.exportMode) return;
    self->paused_ = false;
    self->playing_ = true;
    self->pushTime(true);
    self->startPacing();
  });
}

void KVNDecodePlayer::pause() {
  interrupt_ = 1;
  chain_.fetch_add(1);
  paused_ = true;
  playing_ = false;
  queue_->async([self = shared_from_this()] {
    self->interrupt_ = 0;
    if (self->destroyed_) return;
    if (!self->options_.pixelMode && self->layerHost_)
      self->layerHost_->setLayerTime(self->playerID_, self->currentTime_.load(), 0);
    self->pushTime(true);
  });
}

bool KVNDecodePlayer::seekOnQueue(double time, int32_t epoch) {
  // A negative epoch keeps the current one, as stepFrames passes -1.
  if (epoch >= 0) seekEpoch_ = epoch;
  kvn_vt_reset(vt_);
  ready_.clear();
  drained_ = false;
  failStreak_ = 0;
  // A negative time seeks to 0, and so does a non-finite one.
  const double t = std::isfinite(time) ? std::max(time, 0.0) : 0.0;
  kvn_picture pic;
  int32_t next = 0;
  std::vector<kvn_picture> later;
  char msg[256] = {0};
  // As used below, this yields the picture for t, the sample index decoding resumes from, and the
  // pictures already decoded after it.
  const bool found =
      track_.sample_count > 0 &&
      kvn_vt_picture_at(vt_, &track_, readThunk, this, t, &pic, &next, &later, msg, sizeof msg) == kvn_ok &&
      pic.image && pic.sample >= 0 && pic.sample < track_.sample_count;
  if (!found) {
    // Nothing to show from here: the next picture comes from a fresh decode at the
    // start of the picture's group.
    kvn_vt_reset(vt_);
    const int32_t index = kvn_track_frame_index(&track_, t);
    cursor_ = kvn_track_sync_index(&track_, t);
    nextRank_ = index >= 0 ? rankOf_[index] : 0;
    // When no picture is found for t, the time reads as the duration.
    currentTime_ = index >= 0 ? ptsByRank_[nextRank_] : duration_.load();
  } else {
    cursor_ = next;
    nextRank_ = rankOf_[pic.sample];
    currentTime_ = pic.pts;
    ready_.push_back(std::move(pic));
    for (auto& p : later)
      if (p.image) ready_.push_back(std::move(p));
  }
  picturesLeft_ = track_.sample_count - nextRank_;
  creditable_ = picturesLeft_.load();
  // Outside export a found seek shows its picture at once; in export the picture waits for
  // credits.
  if (!options_.exportMode && found) presentNext(seekEpoch_.load());
  pushTime(true);
  return found;
}

void KVNDecodePlayer::seekToTime(double time, bool exact, int32_t epoch, ReplyCompletion completion) {
  (void)exact;  // every seek lands on the picture of the time asked for
  interrupt_ = 1;
  chain_.fetch_add(1);
  queue_->async([self = shared_from_this(), time, epoch, completion = std::move(completion)] {
    self->interrupt_ = 0;
    json reply;
    if (!self->opened_ || self->destroyed_) {
      reply = {{"success", false}, {"time", self->currentTime_.load()}, {"seekGen", self->seekEpoch_.load()}};
    } else {
      // Pacing stops while the seek runs and restarts afterwards only if it was playing before.
      const bool wasPlaying = self->playing_.exchange(false);
      const bool found = self->seekOnQueue(time, epoch);
      if (wasPlaying && !self->options_.exportMode) {
        self->playing_ = true;
        self->paused_ = false;
        self->startPacing();
      }
      reply = {{"success", found}, {"time", self->currentTime_.load()}, {"seekGen", self->seekEpoch_.load()}};
    }
    if (completion) kvn::mainQueue.async([completion, reply] { completion(reply); });
  });
}

void KVNDecodePlayer::stepFrames(int32_t frames, ReplyCompletion completion) {
  interrupt_ = 1;
  chain_.fetch_add(1);
  queue_->async([self = shared_from_this(), frames, completion = std::move(completion)] {
    self->interrupt_ = 0;
    self->playing_ = false;
    self->paused_ = true;
    bool success = true;
    if (self->opened_ && !self->destroyed_) {
      if (frames < 0) {
        // Back by that many pictures in presentation order from the one shown.
        const int32_t shown = std::max(self->nextRank_ - 1, 0);
        const int32_t target = std::max<int64_t>(int64_t(shown) + frames, 0);
        if (target < int32_t(self->ptsByRank_.size()))
          success = self->seekOnQueue(self->ptsByRank_[target], -1);
      } else {
        // Forward steps stop early at the end of the track, yet success stays true.
        for (int32_t i = 0; i < frames; ++i)
          if (!self->presentNext(self->seekEpoch_.load())) break;
      }
      if (!self->options_.pixelMode && self->layerHost_)
        self->layerHost_->setLayerTime(self->playerID_, self->currentTime_.load(), 0);
    }
    self->pushTime(true);
    json reply = successReplyOf(success, self->currentTime_.load());
    if (completion) kvn::mainQueue.async([completion, reply] { completion(reply); });
  });
}

void KVNDecodePlayer::setRate(float rate) {
  // A negative or non-finite rate becomes 0. The layer clock then stands still, while pacing still
  // runs at 1.0.
  if (!std::isfinite(rate) || rate < 0) rate = 0;
  rate_ = rate;
  queue_->async([self = shared_from_this()] {
    if (self->destroyed_) return;
    if (self->playing_ && !self->options_.pixelMode && self->layerHost_)
      self->layerHost_->setLayerTime(self->playerID_, self->currentTime_.load(), self->rate_.load());
    self->pushTime(true);
  });
}

// Runs on the caller's thread, and only the picture presentation is queued.
json KVNDecodePlayer::grantExportCredits(int32_t credits, int32_t epoch) {
  if (!options_.exportMode || !opened_ || destroyed_) return json{{"ignored", true}};
  const int32_t current = seekEpoch_.load();
  if (epoch != current) return json{{"accepted", 0}, {"seekEpoch", current}, {"stale", true}};
  if (credits <= 0) return json{{"accepted", 0}, {"seekEpoch", epoch}, {"ignored", true}};
  // Each picture is covered by one credit only: a grant takes what no earlier grant took.
  int32_t left = creditable_.load();
  int32_t n = 0;
  // Compare-and-swap loop: a failed exchange reloads `left`. With 5 creditable pictures, a grant
  // of 8 takes 5 and leaves 0; the next grant gets 0 and queues "eos".
  do {
    n = std::min(credits, left);
  } while (n > 0 && !creditable_.compare_exchange_weak(left, left - n));
  if (n <= 0) {
    queue_->async([self = shared_from_this(), epoch] {
      if (!self->destroyed_ && epoch == self->seekEpoch_.load()) self->sendExportEvent("eos", epoch, "");
    });
    return json{{"accepted", 0}, {"seekEpoch", epoch}};
  }
  queue_->async([self = shared_from_this(), epoch, n] { self->exportRun(epoch, n); });
  return json{{"accepted", n}, {"seekEpoch", epoch}};
}

void KVNDecodePlayer::exportRun(int32_t epoch, int32_t count) {
  if (destroyed_ || epoch != seekEpoch_.load()) return;
  for (int32_t i = 0; i < count; ++i) {
    // The epoch is checked before each picture, so a seek in the middle of a run ends it.
    if (destroyed_ || epoch != seekEpoch_.load()) return;
    if (!presentNext(epoch)) {
      // Reaching the failure limit sends "error"; any other failure, including a picture from a
      // stale epoch, just ends this run.
      if (failStreak_ >= kDecodeFailLimit) {
        sendExportEvent("error", epoch, "decode failed");
        return;
      }
      break;
    }
  }
  // "eos" follows only when no picture is left in the current epoch.
  if (epoch == seekEpoch_.load() && picturesLeft_.load() <= 0) sendExportEvent("eos", epoch, "");
}

void KVNDecodePlayer::sendExportEvent(const char* event, int32_t epoch, const std::string& error) {
  json m{{"type", "player.exportEvent"}, {"playerID", playerID_}, {"seekEpoch", epoch}, {"event", event}};
  if (!error.empty()) m["error"] = error;
  sendJSON(m);
}

void KVNDecodePlayer::applyRect(const json& rect) {
  // Rects apply only to layer display.
  if (options_.pixelMode || !rect.is_object() || !layerHost_) return;
  layerHost_->applyLayerRect(playerID_, rect.dump());
}

void KVNDecodePlayer::destroy() {
  // These flags are set on the caller's thread so running queue work sees them at its next check.
  destroyed_ = true;
  playing_ = false;
  paused_ = true;
  opening_ = false;
  interrupt_ = 1;
  chain_.fetch_add(1);
  // Cancel wakes a queue task blocked in a blob read, so the cleanup queued below can run.
  if (blob_) blob_->cancel();
  unregisterPlayer(playerID_, this);
  // Layer removal and freeing run on the queue after any earlier work; the "cancelled" finishOpen
  // reports an open that is still pending.
  queue_->async([self = shared_from_this()] {
    if (!self->options_.pixelMode && self->layerHost_) self->layerHost_->removeLayer(self->playerID_);
    self->releaseDecodeResources();
    self->finishOpen(json(), "cancelled");
  });
}

}  // namespace kvn::media
