#pragma once
// KVNExportSession: the export state of the native module and everything that
// works on it: the ingress of pictures and audio that the page streams as
// export frames, the two queues in which they wait for the writer, the drain
// that feeds the writer (KVNExportWriter) in the right interleaving, the flow
// control that holds back the page connection, and the start and finish
// requests.
//
// Threads: the enqueue operations may be called from any thread (the bridge
// queue); they copy the bytes once and queue the rest. Everything else runs on
// the session's own serial queue "com.kvn.nativeEncode", which is the lock of
// all export state. Completion callbacks (resolve, reject, resume, the error
// sink) are called on that queue, never while a lock is held.
//
// Flow control: every export frame comes with a resume callback; calling it
// lets the bridge read the next message of that connection. A resume is
// called at once while the ingress queue has room and held while it is full
// (kMaxPendingPictures pictures or kMaxPendingBytes bytes queued, with or
// without audio; audio that arrives before the first picture is never held
// back, since only a picture can let it be written); every held resume (one per connection that is waiting) is
// called as soon as the queue has drained below the bound, when the export
// ends, fails or is cancelled, and when the session goes away.
//
// Audio: chunks are laid end to end from the first picture. When audio is
// configured, the audio track is closed (and pictures flow on) once the
// page says its audio has ended, or while pictures wait for audio that has
// not come for 2 s: counted from the last chunk, or from the first picture
// when no audio has come at all.
//
// A page connection that closes ends its export: call connectionClosed().

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/queue.h"
#include "bridge/connection.h"
#include "bridge/message_buffer.h"
#include "media/export_writer.h"

namespace kvn::media {

// The pixels of a queued picture: a copy of their own, or the bridge message they
// arrived in (kept whole, the pixels being a part of it), so that a picture read from
// the socket is not copied again before the encoder reads it.
class KVNPixelBytes {
 public:
  KVNPixelBytes() = default;
  // Throws std::bad_alloc.
  static KVNPixelBytes copyOf(const uint8_t* data, size_t size) {
    KVNPixelBytes p;
    p.own_.assign(data, data + size);
    p.data_ = p.own_.data();
    p.size_ = size;
    return p;
  }
  // `size` bytes at `offset` of `message`.
  KVNPixelBytes(kvn::bridge::MessageBytes message, size_t offset, size_t size)
      : message_(std::move(message)), data_(message_.data() + offset), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  std::vector<uint8_t> own_;
  kvn::bridge::MessageBytes message_;
  const uint8_t* data_ = nullptr;  // into own_ or message_, whose memory stays put when moved
  size_t size_ = 0;
};

struct KVNPendingVideoFrame {
  KVNPixelBytes data;  // the pixels, owned by the record
  double timestampMicros = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string format;  // "rgba" (empty counts as "rgba")
};

struct KVNPendingAudioChunk {
  std::vector<uint8_t> data;  // interleaved f32 samples, owned by the record
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  double durationSec = 0;  // bytes / (channels x 4) / sampleRate
};

// Bounds and timings; the defaults are what the application uses, tests may
// shorten the timings.
struct KVNExportLimits {
  size_t maxPendingPictures = 48;
  uint64_t maxPendingBytes = 256ull << 20;  // at least one picture is always accepted
  double noAudioSeconds = 2.0;
  std::chrono::milliseconds redrainDelay{2};
  std::chrono::milliseconds finishPollDelay{10};
  int finishPolls = 6000;
  std::string preset = "medium";  // x264/x265 preset of every export
};

// Where an export may write, asked by every start with the requested output path
// (any thread, before the start is queued). A refused target rejects the start with
// "invalid_output" and `message`, before anything is written; an allowed one is written
// at `path` (the form the rule judged it in; empty: the requested path).
struct KVNExportTarget {
  bool allowed = false;
  std::string path;
  std::string message;
};
using KVNExportTargetRule = std::function<KVNExportTarget(const std::string& outputPath)>;

// Counters for the log and for tests. Read with stats() (waits for the queue).
struct KVNExportStats {
  bool active = false;
  bool finishing = false;
  size_t pendingVideo = 0;
  size_t pendingAudio = 0;
  uint64_t pendingBytes = 0;
  size_t heldResumes = 0;
  int64_t videoFramesAppended = 0;
  int64_t audioChunksAppended = 0;
  int64_t ingressPauses = 0;       // resumes held because the queue was full
  int64_t droppedFrames = 0;       // frames dropped (no export, malformed, ...)
  bool audioMarkedFinished = false;
  std::string audioFinishReason;   // why the audio track was closed
  std::optional<kvn::Error> failure;
};

class KVNExportSession : public std::enable_shared_from_this<KVNExportSession> {
 public:
  using Resume = std::function<void()>;
  using Resolve = std::function<void(const nlohmann::json& result)>;
  using Reject = std::function<void(const std::string& code, const std::string& message)>;

  // Makes the session and its queue "com.kvn.nativeEncode". Shared ownership:
  // queued work holds only weak references, so dropping the last owner ends
  // everything (see the destructor). `targetRule` is the application's rule of
  // where a page may write (the native module always hands it); without one only
  // the writer's own checks of the path apply.
  static std::shared_ptr<KVNExportSession> create(KVNExportLimits limits = {}, KVNExportTargetRule targetRule = {});
  // Stops the queue, removes an unfinished export's temporary file and calls
  // every held resume.
  ~KVNExportSession();
  KVNExportSession(const KVNExportSession&) = delete;
  KVNExportSession& operator=(const KVNExportSession&) = delete;

  SerialQueue& encodeQueue() { return *encodeQueue_; }

  // --- ingress (any thread) ---------------------------------------------------
  // One picture: `size` bytes of RGBA copied here (the caller keeps its
  // buffer). Dropped (resume called at once) when empty, when a side is not
  // 1..8192, when no export is running, or when the copy fails. A picture whose
  // size does not match the export fails the export with code 5 ("Frame
  // dimensions do not match export dimensions" / "Invalid tightly packed RGBA
  // frame size"). `resume` is called exactly once, now or later.
  void enqueueNativeFrameData(const uint8_t* data, size_t size, double timestampMicros, const std::string& format,
                              int32_t width, int32_t height, Resume resume);
  // One audio chunk of interleaved f32 samples. Dropped (resume called at
  // once) when empty, when rate is 0 or above 768 kHz, or channels 0 or above
  // 64, or when no export with an open audio track is running. `resume` is
  // called exactly once.
  void enqueueNativeAudioData(const uint8_t* data, size_t size, uint32_t sampleRate, uint32_t channels,
                              Resume resume);
  // A whole binary message: returns false (nothing done, resume not called)
  // when it is not an export frame; otherwise checks the header (an audio
  // frame whose payload is not exactly byteLength is dropped and resumed),
  // notes `connection` as the export socket and hands the payload on.
  bool enqueueExportMessage(const uint8_t* message, size_t size, const BridgeConnectionPtr& connection,
                            Resume resume);
  // The same for a message handed over with its memory (from the bridge): a picture keeps
  // its pixels in that memory until the writer has taken them, instead of copying them.
  bool enqueueExportMessage(kvn::bridge::MessageBytes message, const BridgeConnectionPtr& connection,
                            Resume resume);

  // Where "export.error" goes: {"type":"export.error","error":M}. Any thread.
  void setExportSocket(const BridgeConnectionPtr& connection);
  // The page's audio is complete ("audioEnd"). Any thread.
  void noteExportAudioEnded();
  // A bridge connection closed: when it is the export socket, the running
  // export is cancelled (temporary file removed, held resumes called). Any thread.
  void connectionClosed(const BridgeConnectionPtr& connection);

  // --- requests (any thread; callbacks on the encode queue) -------------------
  // "startNativeExport" options: "outputPath" (required), "width" (1920),
  // "height" (1080), "bitrate" (8,000,000), "codec", "audioChannels",
  // "audioSampleRate" (48,000). Resolves {"status":"started","outputPath":P,
  // "container":"mp4"|"mov"} or rejects with "invalid_output" (also for a path the
  // target rule refuses), "export_active", "invalid_args", "writer_error",
  // "audio_input" or "input_error".
  void startNativeExport(const nlohmann::json& options, Resolve resolve, Reject reject);
  // Drains the queues, closes the file and renames it into place, clears the
  // export state, and only then resolves {"success":true,"outputPath":P,
  // "fileSize":S,"frames":F,"container":C} or rejects ("encode_failed",
  // "no_writer", "export_replaced", "encode_timeout").
  void finishNativeExport(Resolve resolve, Reject reject);
  // Ends the running export with code 3 "Export cancelled (<reason>)": the
  // temporary file goes, the target is untouched, "export.error" is sent once,
  // a later finish rejects "encode_failed". Nothing when no export runs. With
  // `tellPage` false no "export.error" is sent (the page that ran it is gone, and
  // another page may have become the export's connection meanwhile).
  void cancelNativeExport(const std::string& reason, bool tellPage = true);
  // At termination: cancelNativeExport, returning once the export has ended (its
  // temporary file removed). Not on the encode queue.
  void shutdown(const std::string& reason);

  // A snapshot of the counters (runs on the encode queue and waits for it;
  // inline when called on that queue, e.g. from a resolve callback).
  KVNExportStats stats();

 private:
  KVNExportSession(KVNExportLimits limits, KVNExportTargetRule targetRule);

  void onEncodeQueue(Resume resume, std::function<void(KVNExportSession&, Resume&)> body);
  // Whether a picture of `size` bytes and these sides may be queued (logged when not).
  static bool acceptablePicture(bool hasData, size_t size, int32_t width, int32_t height);
  // Queues one picture whose pixels are already held (enqueueNativeFrameData's second half).
  void enqueuePicture(KVNPixelBytes pixels, double timestampMicros, const std::string& format, int32_t width,
                      int32_t height, Resume resume);
  // encode queue only
  void completeIngress(Resume resume, bool countPause = true);
  void ingressMaybeResume();
  bool ingressShouldPause() const;
  void pumpEncodeSupply();
  void drainPendingMedia();
  void scheduleRedrain(bool immediate);
  void failNativeExport(const std::optional<kvn::Error>& error);
  void pushExportErrorToPage(const kvn::Error& error);
  void markExportAudioFinished(const char* reason);
  void pollFinish(uint64_t generation, int polls, Resolve resolve, Reject reject);
  void finishFile(Resolve resolve, Reject reject);
  void clearExportState();
  double pendingAudioDurationSec() const;
  double ingressVideoMarkSec() const;
  double secondsSinceLastAudio() const;
  bool closeAudioBeforeVideoTail() const;

  KVNExportLimits limits_;
  KVNExportTargetRule targetRule_;
  std::unique_ptr<SerialQueue> encodeQueue_;

  // The export socket is written from the bridge's queue.
  mutable std::mutex socketLock_;
  BridgeConnectionPtr exportSocket_;

  // --- export state: encode queue only ---
  std::unique_ptr<KVNExportWriter> writer_;
  uint64_t generation_ = 0;  // grows at every start; timers compare it
  std::deque<KVNPendingVideoFrame> pendingVideo_;
  std::deque<KVNPendingAudioChunk> pendingAudio_;
  uint64_t pendingBytes_ = 0;
  std::vector<Resume> ingressResumes_;
  bool supplyActive_ = false;
  bool exportFinishing_ = false;
  bool exportActive_ = false;
  bool exportAudioEnded_ = false;
  bool exportErrorPushed_ = false;
  std::optional<kvn::Error> exportFailure_;
  double lastAudioReceivedAt_ = 0;  // steady seconds; 0 = none yet
  double firstPictureAt_ = 0;       // steady seconds when the first picture was written; 0 = none
  int32_t exportWidth_ = 0, exportHeight_ = 0;
  std::string exportOutputPath_;
  std::string audioFinishReason_;
  int64_t ingressPauses_ = 0;
  int64_t droppedFrames_ = 0;
  int64_t lastVideoFrames_ = 0, lastAudioChunks_ = 0;  // of the last finished export
};

}  // namespace kvn::media
