#pragma once
// KVNDecodePlayer: plays one H.264/HEVC MP4 picture by picture with the MP4 reader
// and decoder core, for one page connection, in one of three modes:
// - layer: pictures go to the player's video layer through the platform layer host;
// - pixels: scaled RGBA pictures go to the page as PixelFrame binary messages;
// - export: the same frames, but only as many as the page granted credits for.
//
// Order: samples are decoded in decode order, but everything that is shown, paced,
// reported or counted is in presentation order: frames carry their presentation
// times, seek and step land on the picture of the time asked for, and export credits
// count pictures, so a page gets exactly one frame per credit and every picture once.
//
// Threads: every decode step runs on the player's own serial queue
// ("kvn.decode.player"); public operations may be called from any thread (the
// request handlers call them on the main thread) and only set flags before queueing
// their work. Completions run on the main queue. Flags shared between threads are
// atomics; the blob reader has its own lock.
//
// Pacing (pixels and layer): each picture is due at anchor + (pts - anchor pts) /
// rate on the steady clock; the anchor is set at play, seek, step and rate changes,
// so a slow decode does not make playback drift. A picture more than kPaceCatchUp
// late moves the anchor to itself (playback goes on from there instead of rushing).
//
// Frame format (PixelFrame, little-endian): u32 tag 0x4B564E52, i32 playerID, i32
// width, i32 height, f64 pts, i32 seekEpoch, then width x height RGBA pixels.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/queue.h"
#include "bridge/connection.h"
#include "media/blob_source.h"
#include "media/mp4_decoder.h"
#include "media/mp4_reader.h"
#include "platform/layer_host.h"

namespace kvn::media {

inline constexpr uint32_t kPixelFrameTag = 0x4B564E52;
inline constexpr size_t kPixelFrameHeaderSize = 28;
// Largest export frame side asked for (the export's own limit too).
inline constexpr int32_t kDecodeExportMaxSide = 8192;
// Consecutive samples without a picture that end an export credit run.
inline constexpr int32_t kDecodeFailLimit = 8;
inline constexpr auto kPaceCatchUp = std::chrono::milliseconds(250);
inline constexpr double kTimeNoticeInterval = 1.0 / 30;
inline constexpr auto kDestroyAllWait = std::chrono::milliseconds(2000);

// The creation options a decode player reads (the page's creation payload).
struct DecodePlayerOptions {
  bool exportMode = false;  // "mode": "export"
  bool pixelMode = false;   // "display": "pixels", or export mode
  int32_t maxInFlight = 6;  // "maxInFlight", clamped to 1..8 (0 or below: 6)
  int64_t wantWidth = 0;    // "maxWidth", else "width"
  int64_t wantHeight = 0;   // "maxHeight", else "height"
  uint64_t fileSize = 0;    // "fileSize" (page-held files)
  static DecodePlayerOptions fromJson(const nlohmann::json& options);
};

// Output size for a video of `videoWidth` x `videoHeight` asked for at `want*` (0 or
// below: the video's): scaled down with the aspect kept, never enlarged outside
// export mode; an export keeps the size asked for. False with `error` when the size
// is refused (an export side above kDecodeExportMaxSide, or a frame that does not fit).
[[nodiscard]] bool KVNDecodeOutputSize(int64_t videoWidth, int64_t videoHeight, int64_t wantWidth,
                                       int64_t wantHeight, bool exportMode, int32_t* outWidth, int32_t* outHeight,
                                       std::string* error);

// The PixelFrame of a BGRA picture scaled by nearest neighbour to outWidth x
// outHeight, as RGBA; empty when the picture or the size is unusable.
std::string KVNPixelFrame(const kvn_image& image, int32_t outWidth, int32_t outHeight, int32_t playerID, double pts,
                          int32_t seekEpoch);
// The same for BGRA pixels held elsewhere: `height` rows of `width` pixels, `stride` bytes apart.
std::string KVNPixelFrameFromBGRA(const uint8_t* data, int64_t width, int64_t height, int64_t stride,
                                  int32_t outWidth, int32_t outHeight, int32_t playerID, double pts, int32_t seekEpoch);

class KVNDecodePlayer : public std::enable_shared_from_this<KVNDecodePlayer> {
 public:
  using Ptr = std::shared_ptr<KVNDecodePlayer>;
  // (player, open information, error): the player and the information on success
  // (error empty), else no player and the error text.
  using OpenCompletion = std::function<void(Ptr player, nlohmann::json info, std::string error)>;
  using ReplyCompletion = std::function<void(nlohmann::json reply)>;

  // Opens `source` (a path, a "file:" URL or "kvn-blob:..." for a file held by the
  // page) for `connection` on the player's queue and registers the player under
  // `playerID` while it opens. The completion runs once, on the main queue. Errors:
  // "missing source", "kvn-blob requires fileSize", "cannot open source", "cancelled",
  // "blob read timed out", the core's message, "mp4 open failed", "videotoolbox
  // failed", and the output size refusals.
  static void create(const std::string& source, int32_t playerID, BridgeConnectionPtr connection,
                     const nlohmann::json& options, std::shared_ptr<kvn::platform::LayerHost> layerHost,
                     OpenCompletion completion);

  // The registry of live players (any thread).
  static Ptr playerForID(int32_t playerID);
  static void registerPlayer(const Ptr& player);
  // Removes the entry of `playerID` only while it is `player` itself.
  static void unregisterPlayer(int32_t playerID, const KVNDecodePlayer* player);
  // Destroys every registered player, then waits up to `wait` until every player has
  // ended (its queue released it), so that nothing of theirs runs past an exit.
  static void destroyAllPlayers(std::chrono::milliseconds wait = kDestroyAllWait);
  static void destroyPlayersForConnection(const BridgeConnection* connection);
  static size_t playerCount();
  // A BlobChunkFrame of the page for `playerID` (bridge queue).
  static void routeBlobChunk(uint32_t playerID, uint32_t reqId, std::string_view data);

  ~KVNDecodePlayer();
  KVNDecodePlayer(const KVNDecodePlayer&) = delete;
  KVNDecodePlayer& operator=(const KVNDecodePlayer&) = delete;

  void acceptBlobChunk(uint32_t reqId, std::string_view data);

  void play();
  void pause();
  // Reply {"success", "time", "seekGen"}; a negative epoch keeps the current one.
  void seekToTime(double time, bool exact, int32_t seekEpoch, ReplyCompletion completion);
  // Reply {"success", "time"}; negative `frames` steps back by that many pictures.
  void stepFrames(int32_t frames, ReplyCompletion completion);
  void setRate(float rate);
  // The credit reply; frames follow on the player's queue.
  nlohmann::json grantExportCredits(int32_t credits, int32_t seekEpoch);
  void applyRect(const nlohmann::json& rect);
  void destroy();

  int32_t playerID() const { return playerID_; }
  double duration() const { return duration_.load(); }
  double currentTime() const { return currentTime_.load(); }
  int32_t videoWidth() const { return videoWidth_.load(); }
  int32_t videoHeight() const { return videoHeight_.load(); }
  float rate() const { return rate_.load(); }
  bool isPaused() const { return paused_.load(); }
  int32_t seekEpoch() const { return seekEpoch_.load(); }
  bool isOpening() const { return opening_.load(); }
  bool isLayerMode() const { return !options_.pixelMode; }
  const BridgeConnectionPtr& connection() const { return connection_; }

 private:
  KVNDecodePlayer(int32_t playerID, BridgeConnectionPtr connection, DecodePlayerOptions options,
                  std::shared_ptr<kvn::platform::LayerHost> layerHost);

  using Clock = std::chrono::steady_clock;

  static int64_t readThunk(void* context, uint64_t offset, uint8_t* dst, uint32_t count);
  int64_t readBytes(uint64_t offset, uint8_t* dst, uint32_t count);
  void sendJSON(const nlohmann::json& message);
  void openOnQueue();
  void finishOpen(nlohmann::json info, std::string error);
  void releaseDecodeResources();

  // Queue only.
  bool fillNext();  // makes sure a next picture is ready; false at the end (or after the failure limit)
  bool presentNext(int32_t epoch);
  bool seekOnQueue(double time, int32_t epoch);
  void noteShown(const kvn_picture& picture);
  bool emit(const kvn_picture& picture, int32_t epoch);
  void pushTime(bool force);
  void anchorAt(double mediaTime);
  void startPacing();
  void paceStep(uint64_t chain);
  void exportRun(int32_t epoch, int32_t count);
  void sendExportEvent(const char* event, int32_t epoch, const std::string& error);
  void endOfTrack();
  double rateForPacing() const;

  const int32_t playerID_;
  const BridgeConnectionPtr connection_;
  const DecodePlayerOptions options_;
  const std::shared_ptr<kvn::platform::LayerHost> layerHost_;
  std::shared_ptr<kvn::SerialQueue> queue_;
  std::unique_ptr<BlobReader> blob_;

  std::atomic<bool> opened_{false};
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> opening_{false};
  std::atomic<bool> paused_{true};
  std::atomic<int32_t> interrupt_{0};
  std::atomic<uint64_t> chain_{0};  // pacing chain: a step of an older chain does nothing
  std::atomic<float> rate_{1.0f};
  std::atomic<int32_t> seekEpoch_{0};
  std::atomic<double> duration_{0};
  std::atomic<double> currentTime_{0};
  std::atomic<int32_t> videoWidth_{0};
  std::atomic<int32_t> videoHeight_{0};
  // Pictures not yet shown, and of those the ones no export credit covers yet.
  std::atomic<int32_t> picturesLeft_{0};
  std::atomic<int32_t> creditable_{0};

  std::mutex completionLock_;
  OpenCompletion openCompletion_;  // called at most once

  // Queue only.
  kvn_file file_;
  bool isBlob_ = false;
  uint64_t fileSize_ = 0;
  kvn_track track_;
  kvn_vt* vt_ = nullptr;
  bool resourcesReleased_ = false;
  int32_t outWidth_ = 0, outHeight_ = 0;
  int32_t cursor_ = 0;     // next sample to decode, decode order
  int32_t nextRank_ = 0;   // presentation rank of the next picture to show
  int32_t failStreak_ = 0;
  bool drained_ = false;
  std::deque<kvn_picture> ready_;  // decoded, not yet shown, presentation order
  std::vector<int32_t> rankOf_;    // sample index -> presentation rank
  std::vector<double> ptsByRank_;
  std::vector<uint8_t> sampleBuffer_;
  Clock::time_point anchorHost_{};
  double anchorMedia_ = 0;
  double anchorRate_ = 1;
  Clock::time_point lastTimePush_{};
  bool timePushed_ = false;
};

}  // namespace kvn::media
