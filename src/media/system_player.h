#pragma once
// KVNNativeVideoPlayer: plays one video with the system media framework (GStreamer's
// playbin) for the page: a file path, a "file://" or "http(s)" URL, or a file held by
// the page ("kvn-blob://", read through the bridge by a BlobFeed and the "kvnblobsrc"
// element). Video ends in an appsink as BGRA pictures; audio goes to the default
// audio output (or nowhere when there is none).
//
// Two ways to show the video:
// - pixel mode (from creation): each new picture is scaled to the target size, made
//   RGBA and sent as one PixelFrame binary message; no "player.time" notices (each
//   frame carries its time). At most kSystemMaxInFlight pictures wait for conversion;
//   a newer one is dropped rather than queued.
// - layer mode (after enableLayer): pictures go to the player's PlayerLayer in the
//   layer host, and "player.time" notices follow playback every 1/30 s.
//
// Threads: the public operations run on the main thread. Pictures arrive on the
// pipeline's streaming thread; conversion and sending run on the player's serial
// queue "com.kvn.player.encode". Bus messages are posted to the main queue. The
// player's own lock guards the destroyed flag, the last picture, its time, the
// conversion count and the seek epoch.
//
// Destroy: every blob wait is cancelled first, so that stopping the pipeline (which
// joins its streaming threads) never waits for a page answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <nlohmann/json.hpp>

#include "base/queue.h"
#include "bridge/connection.h"
#include "media/gst_blob_src.h"
#include "platform/layer_host.h"

namespace kvn::media {

inline constexpr int32_t kSystemDefaultWidth = 1280;
inline constexpr int32_t kSystemDefaultHeight = 720;
inline constexpr int32_t kSystemMaxInFlight = 3;
// Largest picture side accepted from a stream, and largest frame side sent.
inline constexpr int64_t kSystemMaxSide = 16384;
inline constexpr auto kSystemTimeNoticeInterval = std::chrono::milliseconds(33);

// Output size of a picture of `width` x `height` for the target `targetWidth` x
// `targetHeight` (each below 1: the source's): scale s = min(tw / w, th / h), no scaling
// within 1 % of 1.0, sides rounded half away from zero; a result above kSystemMaxSide
// is scaled down to fit (aspect kept). Computed in 64 bits. False for a source side
// below 1 or above kSystemMaxSide.
[[nodiscard]] bool KVNSystemFrameSize(int64_t width, int64_t height, int64_t targetWidth, int64_t targetHeight,
                                      int32_t* outWidth, int32_t* outHeight);

// The URI playbin gets for a creation path: "kvn-blob://", "http..." and "file://"
// paths are URLs; anything else is a file path (relative to the working folder).
// Empty when no URI can be made.
std::string KVNSystemPlayerURI(const std::string& path);

class KVNNativeVideoPlayer : public std::enable_shared_from_this<KVNNativeVideoPlayer> {
 public:
  using Ptr = std::shared_ptr<KVNNativeVideoPlayer>;

  // Creates the player in pixel mode, registers it under its id (ending a player it
  // replaces) and starts loading (the pipeline prerolls paused). Main thread. `fileSize`
  // is the page-held file's size (0: unknown).
  static Ptr create(const std::string& path, int64_t fileSize, BridgeConnectionPtr connection, int32_t playerID,
                    int32_t width, int32_t height, std::shared_ptr<kvn::platform::LayerHost> layerHost);
  ~KVNNativeVideoPlayer();
  KVNNativeVideoPlayer(const KVNNativeVideoPlayer&) = delete;
  KVNNativeVideoPlayer& operator=(const KVNNativeVideoPlayer&) = delete;

  // Main thread.
  void play();
  void pause();
  // Pixel-mode seek: a negative epoch takes the next one.
  void seekTo(double seconds, int32_t epoch, bool exact);
  // Layer-mode seek (the epoch is not used); `done(finished)` runs on the main queue.
  void seekLayer(double seconds, bool exact, std::function<void(bool finished)> done);
  void setRate(float rate);
  void setSize(int32_t width, int32_t height);
  void setVolume(float volume);
  // Steps by `frames` pictures (forward only); false when it cannot step that way.
  bool step(int32_t frames);
  void enableLayer();
  void applyLayerRect(const nlohmann::json& rect);
  void pushLayerTime();
  void destroy();

  // Called once on the main queue when the source is ready to play or has failed
  // (at once when that happened already).
  void whenPrepared(std::function<void()> done);
  // Layer mode: called on the main queue when the source fails.
  void setLayerFailureHandler(std::function<void(const std::string& error)> handler);

  // Any thread.
  int32_t playerID() const { return playerID_; }
  const BridgeConnectionPtr& connection() const { return connection_; }
  const std::shared_ptr<kvn::platform::LayerHost>& layerHost() const { return layerHost_; }
  double currentTimeSec() const;
  // The rate playback runs at now: 0 while paused or at the end.
  float platformRate() const;
  float requestedRate() const { return requestedRate_.load(); }
  bool wantsPlayback() const { return wantsPlayback_.load(); }
  bool layerMode() const { return layerMode_.load(); }
  int32_t seekEpoch() const;
  bool isDestroyed() const;
  bool ready() const { return ready_.load(); }
  bool failed() const { return failed_.load(); }
  std::string failure() const;
  // Duration in seconds (0 when not known or not finite) and the video's display size
  // (0 x 0 without video).
  double duration() const;
  int32_t videoWidth() const { return videoWidth_.load(); }
  int32_t videoHeight() const { return videoHeight_.load(); }
  bool hasVideo() const { return hasVideo_.load(); }
  std::optional<nlohmann::json> layerRect() const;
  const std::shared_ptr<BlobFeed>& blobFeed() const { return blobFeed_; }
  // Pixel frames sent so far.
  uint64_t framesSent() const { return framesSent_.load(); }

 private:
  KVNNativeVideoPlayer(int32_t playerID, BridgeConnectionPtr connection, int32_t width, int32_t height,
                       std::shared_ptr<kvn::platform::LayerHost> layerHost);
  bool build(const std::string& uri, int64_t fileSize);
  void onBusMessage(GstMessage* message);
  void markPrepared();
  void fail(const std::string& error);
  void onSample(GstSample* sample);
  void convertAndSend(GstSample* sample, double pts, int32_t epoch);
  void presentLayer(GstSample* sample, double pts);
  bool applySeek(double seconds, double rate, bool exact);
  void finishSeeks(bool finished);
  void scheduleTimeNotices();

  static GstFlowReturn onNewSample(GstElement* sink, gpointer self);
  static GstFlowReturn onNewPreroll(GstElement* sink, gpointer self);
  static void onSourceSetup(GstElement* playbin, GstElement* source, gpointer self);

  const int32_t playerID_;
  BridgeConnectionPtr connection_;
  const std::shared_ptr<kvn::platform::LayerHost> layerHost_;
  std::shared_ptr<kvn::SerialQueue> encodeQueue_;
  std::shared_ptr<BlobFeed> blobFeed_;
  GstElement* pipeline_ = nullptr;
  GstElement* appsink_ = nullptr;
  std::shared_ptr<kvn::platform::PlayerLayer> layer_;

  std::atomic<int32_t> targetWidth_;
  std::atomic<int32_t> targetHeight_;
  std::atomic<bool> layerMode_{false};
  std::atomic<bool> wantsPlayback_{false};
  std::atomic<float> requestedRate_{1.0f};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int32_t> videoWidth_{0};
  std::atomic<int32_t> videoHeight_{0};
  std::atomic<bool> hasVideo_{false};
  std::atomic<uint64_t> framesSent_{0};
  std::atomic<double> lastKnownTime_{0};

  mutable std::mutex lock_;
  bool destroyed_ = false;
  GstSample* lastSample_ = nullptr;  // the last picture queued for conversion
  double lastQueuedPts_ = -1.0;
  int32_t encodeInFlight_ = 0;
  int32_t seekEpoch_ = 0;
  std::string failure_;
  std::optional<nlohmann::json> layerRect_;

  // Main thread only.
  std::vector<std::function<void()>> preparedWaiters_;
  std::vector<std::function<void(bool)>> seekWaiters_;
  std::function<void(const std::string&)> layerFailureHandler_;
  std::optional<std::pair<double, bool>> pendingSeek_;  // a seek asked for before the preroll
  double playbackRate_ = 1.0;                            // the rate the pipeline was last seeked with
  double lastPushedTime_ = -1;
  bool lastPushedPaused_ = true;
};

// The live system players by playerID (the media side of the native module's
// nativePlayers). Any thread.
KVNNativeVideoPlayer::Ptr KVNSystemPlayerForID(int32_t playerID);
// Stores `player` under its id; a player it replaces is destroyed (main thread).
void KVNRegisterSystemPlayer(const KVNNativeVideoPlayer::Ptr& player);
// Removes the entry of `playerID` only while it is `player`.
void KVNUnregisterSystemPlayer(int32_t playerID, const KVNNativeVideoPlayer* player);
size_t KVNSystemPlayerCount();
// Every player that still exists, registered under its id or not.
std::vector<KVNNativeVideoPlayer::Ptr> KVNLiveSystemPlayers();

}  // namespace kvn::media
