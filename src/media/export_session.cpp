// Export ingress, queues, drain, flow control, start and finish.
// See export_session.h.

#include "media/export_session.h"

#include <cmath>
#include <limits>
#include <new>

#include "base/log.h"
#include "base/thread_reaper.h"
#include "media/export_frames.h"

using nlohmann::json;

namespace kvn::media {

namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Keeps a non-finite writer time out of the sums and comparisons below, where a NaN would make
// every < and > test false.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0; }

// A JSON number as a 64-bit integer (its integer part), clamped; nullopt when
// absent or null; 0 (which every caller refuses or ignores) for another type.
std::optional<int64_t> integerOption(const json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) return int64_t(0);  // a wrong type reads as an invalid 0
  const double v = it->get<double>();
  if (!std::isfinite(v)) return int64_t(0);
  if (v >= 9.0e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.0e18) return std::numeric_limits<int64_t>::min();
  // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2. The ±9e18 checks above keep the
  // cast inside int64_t's range of about ±9.22e18.
  return int64_t(v);
}

// Fits a 64-bit option into an int32 side without wrapping. For example, 5000000000 becomes
// kExportMaxSide + 1 rather than a wrapped int32, and -4 becomes 0.
int32_t clampSide(int64_t v) {
  if (v > int64_t(kExportMaxSide) + 1) return kExportMaxSide + 1;  // still refused as too large
  if (v < 0) return 0;
  return int32_t(v);
}

}  // namespace

// Sessions are only made as shared_ptr, because every queued task reaches the session through
// weak_from_this, which needs a shared owner.
std::shared_ptr<KVNExportSession> KVNExportSession::create(KVNExportLimits limits, KVNExportTargetRule targetRule) {
  return std::shared_ptr<KVNExportSession>(new KVNExportSession(std::move(limits), std::move(targetRule)));
}

// The serial encode queue is where the queues, the writer and the export flags are read and
// changed. The export socket is set from outside that queue, so it has its own mutex.
KVNExportSession::KVNExportSession(KVNExportLimits limits, KVNExportTargetRule targetRule)
    : limits_(std::move(limits)),
      targetRule_(std::move(targetRule)),
      encodeQueue_(std::make_unique<SerialQueue>("com.kvn.nativeEncode")) {}

KVNExportSession::~KVNExportSession() {
  if (encodeQueue_->isCurrent()) {
    // The last owner let go inside one of our own tasks: the queue's thread cannot
    // join itself, so the reaper stops (joins) and destroys it once this task returns.
    std::shared_ptr<SerialQueue> queue(std::move(encodeQueue_));
    finishElsewhere([queue] { queue->stop(); });
  } else {
    encodeQueue_->stop();
  }
  writer_.reset();  // an unfinished export's temporary file goes with it
  // Resumes held back by flow control are called here, so a bridge connection is not left paused
  // once the session is gone.
  std::vector<Resume> held;
  held.swap(ingressResumes_);
  for (auto& r : held)
    if (r) r();
}

// ---------------------------------------------------------------------------
// Ingress

// Runs `body` on the encode queue; when the session is gone by then, the
// frame's resume is called instead so the bridge reads on.
void KVNExportSession::onEncodeQueue(Resume resume, std::function<void(KVNExportSession&, Resume&)> body) {
  // A weak pointer keeps queued work from holding the session alive. The body gets the resume by
  // reference, so it can hand it on to completeIngress or drop it.
  std::weak_ptr<KVNExportSession> weak = weak_from_this();
  encodeQueue_->async([weak, resume = std::move(resume), body = std::move(body)]() mutable {
    auto self = weak.lock();
    if (!self) {
      if (resume) resume();
      return;
    }
    body(*self, resume);
  });
}

void KVNExportSession::enqueueNativeFrameData(const uint8_t* data, size_t size, double timestampMicros,
                                              const std::string& format, int32_t width, int32_t height,
                                              Resume resume) {
  // The checks and the copy run on the caller's thread, before anything reaches the encode queue.
  if (!acceptablePicture(data != nullptr, size, width, height)) {
    if (resume) resume();
    return;
  }
  KVNPixelBytes pixels;
  try {
    // The bytes are copied because `data` belongs to the caller. If the allocation fails, the
    // frame is dropped and reading resumes.
    pixels = KVNPixelBytes::copyOf(data, size);
  } catch (const std::bad_alloc&) {
    KVNLog("[KVN] enqueue OOM %lu bytes", (unsigned long)size);
    if (resume) resume();
    return;
  }
  enqueuePicture(std::move(pixels), timestampMicros, format, width, height, std::move(resume));
}

bool KVNExportSession::acceptablePicture(bool hasData, size_t size, int32_t width, int32_t height) {
  if (!hasData || size == 0 || width <= 0 || height <= 0 || width > kExportMaxSide || height > kExportMaxSide) {
    KVNLog("[KVN] enqueue drop: invalid frame w=%d h=%d len=%lu", width, height, (unsigned long)size);
    return false;
  }
  return true;
}

void KVNExportSession::enqueuePicture(KVNPixelBytes pixels, double timestampMicros, const std::string& format,
                                      int32_t width, int32_t height, Resume resume) {
  KVNPendingVideoFrame frame;
  frame.data = std::move(pixels);
  frame.timestampMicros = timestampMicros;
  frame.width = width;
  frame.height = height;
  frame.format = format.empty() ? "rgba" : format;
  // Wrapped in a shared_ptr so the frame can travel inside the copied task and still be moved out
  // of it once.
  auto shared = std::make_shared<KVNPendingVideoFrame>(std::move(frame));
  onEncodeQueue(std::move(resume), [shared](KVNExportSession& s, Resume& resume) {
    // With no active export, ingressShouldPause is false, so completeIngress(…, false) calls the
    // resume at once and adds nothing to the pause count.
    if (!s.exportActive_ || !s.writer_) {
      s.droppedFrames_++;
      // No export needs picture memory now: this picture's goes at once, not idle.
      shared->data = KVNPixelBytes();
      kvn::bridge::MessagePool::shared().trim();
      s.completeIngress(std::move(resume), false);
      return;
    }
    // A page far ahead of its audio while the queue is already full: the
    // material cannot be interleaved, so the export ends here.
    if (s.writer_->hasAudio() && !s.writer_->audioFinished() &&
        s.pendingVideo_.size() >= s.limits_.maxPendingPictures) {
      // Worked example: with an audio time of 4.0 s and 0.5 s of queued audio, audioEnd is 4.5. A
      // video mark of 4.6 is past 4.55, so the export fails. A mark within 0.05 s lets the picture
      // be queued even though the queue is already full.
      const double audioEnd = finiteOrZero(s.writer_->audioTimeSec()) + s.pendingAudioDurationSec();
      const double mark = s.ingressVideoMarkSec();
      if (mark < 0 || mark > audioEnd + 0.05) {
        s.failNativeExport(KVNExportError(
            3, s.writer_.get(),
            KVNFormat("Video queue exceeded %d frames while audio was still behind (audioPts=%.3f videoPts=%.3f "
                      "pendingV=%lu pendingA=%lu)",
                      int(s.limits_.maxPendingPictures), audioEnd, mark, (unsigned long)s.pendingVideo_.size(),
                      (unsigned long)s.pendingAudio_.size())));
        s.completeIngress(std::move(resume), false);
        return;
      }
    }
    // pendingBytes_ counts pictures and audio together. The drain subtracts the same sizes when it
    // takes items out, and adds them back when it returns an item to the front.
    s.pendingBytes_ += shared->data.size();
    s.pendingVideo_.push_back(std::move(*shared));
    // This starts a drain only when none is already running. The resume then waits if the limits
    // are now reached.
    s.pumpEncodeSupply();
    s.completeIngress(std::move(resume));
  });
}

void KVNExportSession::enqueueNativeAudioData(const uint8_t* data, size_t size, uint32_t sampleRate,
                                              uint32_t channels, Resume resume) {
  if (!data || size == 0 || checkExportAudioPayload(sampleRate, channels, size, size, nullptr) != 0) {
    if (resume) resume();
    return;
  }
  KVNPendingAudioChunk chunk;
  try {
    chunk.data.assign(data, data + size);
  } catch (const std::bad_alloc&) {
    if (resume) resume();
    return;
  }
  chunk.sampleRate = sampleRate;
  chunk.channels = channels;
  // Each frame is 4 bytes per channel. For example, 7680 bytes with 2 channels is 960 frames,
  // which at 48000 Hz gives a durationSec of 0.02.
  const uint64_t frames = uint64_t(size) / (uint64_t(channels) * 4u);
  chunk.durationSec = double(frames) / double(sampleRate);
  auto shared = std::make_shared<KVNPendingAudioChunk>(std::move(chunk));
  onEncodeQueue(std::move(resume), [shared](KVNExportSession& s, Resume& resume) {
    // Audio is kept only while the writer's audio track is open. After markAudioFinished, later
    // chunks are dropped and counted in droppedFrames_, the same counter used for pictures.
    if (s.exportActive_ && s.writer_ && s.writer_->hasAudio() && !s.writer_->audioFinished()) {
      s.pendingBytes_ += shared->data.size();
      s.pendingAudio_.push_back(std::move(*shared));
      // This time drives secondsSinceLastAudio and, through it, the "no audio for 2s" rule in the
      // drain.
      s.lastAudioReceivedAt_ = nowSeconds();
      if (s.writer_->audioChunksAppended() <= 1 || s.pendingAudio_.size() % 50 == 0)
        KVNLog("[KVN] enqueue A · pendingA=%lu bytes=%lu dur=%.3f", (unsigned long)s.pendingAudio_.size(),
               (unsigned long)s.pendingAudio_.back().data.size(), s.pendingAudio_.back().durationSec);
      s.pumpEncodeSupply();
      s.completeIngress(std::move(resume));
    } else {
      s.droppedFrames_++;
      s.completeIngress(std::move(resume), false);
    }
  });
}

bool KVNExportSession::enqueueExportMessage(const uint8_t* message, size_t size,
                                            const BridgeConnectionPtr& connection, Resume resume) {
  // Returns false for an unrecognised kind or a malformed video frame, and leaves the resume
  // untouched so the caller calls it. True means the resume has been taken over: it is called
  // here, or later by the ingress path. A bad audio frame returns true after resuming itself.
  switch (exportFrameKind(message, size)) {
    case ExportFrameKind::video: {
      ExportVideoFrame f;
      if (parseExportVideoFrame(message, size, &f, nullptr) != 0) return false;
      setExportSocket(connection);
      enqueueNativeFrameData(f.pixels, size_t(f.pixelBytes), f.timestampMicros, "rgba", f.width, f.height,
                             std::move(resume));
      return true;
    }
    case ExportFrameKind::audio: {
      ExportAudioFrame f;
      std::string why;
      if (parseExportAudioFrame(message, size, &f, &why) != 0) {
        KVNLog("[KVN] export audio frame dropped: %s", why.c_str());
        if (resume) resume();
        return true;
      }
      setExportSocket(connection);
      enqueueNativeAudioData(f.samples, f.byteLength, f.sampleRate, f.channels, std::move(resume));
      return true;
    }
    default:
      return false;
  }
}

// In this variant the picture's bytes are not copied. KVNPixelBytes keeps the whole message and
// views the pixel range inside it, at the offset of f.pixels from the message start. Other kinds
// go to the copying overload.
bool KVNExportSession::enqueueExportMessage(kvn::bridge::MessageBytes message, const BridgeConnectionPtr& connection,
                                            Resume resume) {
  if (exportFrameKind(message.data(), message.size()) != ExportFrameKind::video)
    return enqueueExportMessage(message.data(), message.size(), connection, std::move(resume));
  ExportVideoFrame f;
  if (parseExportVideoFrame(message.data(), message.size(), &f, nullptr) != 0) return false;
  setExportSocket(connection);
  if (!acceptablePicture(f.pixels != nullptr, size_t(f.pixelBytes), f.width, f.height)) {
    if (resume) resume();
    return true;
  }
  const size_t offset = size_t(f.pixels - message.data());
  enqueuePicture(KVNPixelBytes(std::move(message), offset, size_t(f.pixelBytes)), f.timestampMicros, "rgba", f.width,
                 f.height, std::move(resume));
  return true;
}

// The connection that most recently sent media, started the export or sent audioEnd is where
// pushExportErrorToPage sends "export.error".
void KVNExportSession::setExportSocket(const BridgeConnectionPtr& connection) {
  std::lock_guard<std::mutex> lk(socketLock_);
  exportSocket_ = connection;
}

// Repeated calls do nothing once the flag is set. The flag lets the drain close the audio track,
// with the reason "audioEnd", once no audio is queued.
void KVNExportSession::noteExportAudioEnded() {
  std::weak_ptr<KVNExportSession> weak = weak_from_this();
  encodeQueue_->async([weak] {
    auto self = weak.lock();
    if (!self || self->exportAudioEnded_) return;
    self->exportAudioEnded_ = true;
    KVNLog("[KVN] audioEnd");
    self->pumpEncodeSupply();
  });
}

void KVNExportSession::connectionClosed(const BridgeConnectionPtr& connection) {
  {
    std::lock_guard<std::mutex> lk(socketLock_);
    // Only the connection that is currently recorded cancels the export; other connections closing
    // are ignored. The socket is cleared under the lock before the cancel, so the cancel's error
    // has no socket to go to.
    if (!connection || exportSocket_ != connection) return;
    exportSocket_.reset();
  }
  // The page is gone: nobody is told, least of all a page that asks for the next export
  // before this cancel has run on the encode queue.
  cancelNativeExport("page connection closed", false);
}

// ---------------------------------------------------------------------------
// Flow control

bool KVNExportSession::ingressShouldPause() const {
  // A full picture queue pauses the page whatever the byte count is. Otherwise the byte limit
  // decides.
  if (!exportActive_ || !writer_) return false;
  if (pendingVideo_.size() >= limits_.maxPendingPictures) return true;
  // Audio that came before the first picture cannot be written until a
  // picture comes, so holding the page then would never end.
  if (pendingVideo_.empty() && !writer_->sessionStarted()) return false;
  return pendingBytes_ >= limits_.maxPendingBytes;
}

// Dropped and refused media pass false, so ingressPauses_ only counts held resumes for media that
// was accepted.
void KVNExportSession::completeIngress(Resume resume, bool countPause) {
  if (!resume) return;
  if (ingressShouldPause()) {
    if (countPause) ingressPauses_++;
    ingressResumes_.push_back(std::move(resume));
    return;
  }
  resume();
}

void KVNExportSession::ingressMaybeResume() {
  // All held resumes are released together, only once the queues are back under both limits or no
  // export is active.
  if (ingressResumes_.empty() || ingressShouldPause()) return;
  std::vector<Resume> held;
  held.swap(ingressResumes_);
  for (auto& r : held) r();
}

// ---------------------------------------------------------------------------
// Drain

double KVNExportSession::pendingAudioDurationSec() const {
  double sum = 0;
  for (const auto& c : pendingAudio_) sum += c.durationSec;
  return sum;
}

double KVNExportSession::ingressVideoMarkSec() const {
  // Returns -1 when there is neither a writer nor a queued picture. Otherwise it is the later of
  // the last written and the last queued picture time, in seconds.
  double mark = writer_ ? writer_->lastVideoPtsSec() : -1;
  if (!pendingVideo_.empty()) mark = std::max(mark, pendingVideo_.back().timestampMicros / 1e6);
  return mark;
}

double KVNExportSession::secondsSinceLastAudio() const {
  // Falls back to the first picture's time, so an export whose audio never arrives still reaches
  // the no-audio limit. The -1 keeps that test false for any non-negative limit.
  if (lastAudioReceivedAt_ > 0) return nowSeconds() - lastAudioReceivedAt_;
  if (firstPictureAt_ > 0) return nowSeconds() - firstPictureAt_;
  return -1;
}

void KVNExportSession::pumpEncodeSupply() {
  // supplyActive_ keeps to one chain of drain runs. Each run either schedules the next one or
  // clears the flag.
  if (supplyActive_ || !writer_ || !exportActive_) return;
  supplyActive_ = true;
  scheduleRedrain(true);
}

// Runs the drain again: at once (after whatever the queue already holds, so
// frames that arrived meanwhile are queued first) or after the re-drain delay.
void KVNExportSession::scheduleRedrain(bool immediate) {
  std::weak_ptr<KVNExportSession> weak = weak_from_this();
  // Start, finish and clear all bump generation_, so a run scheduled for an earlier export returns
  // without touching the current one.
  const uint64_t generation = generation_;
  auto run = [weak, generation] {
    auto self = weak.lock();
    if (!self || self->generation_ != generation) return;
    if (!self->exportActive_ || !self->writer_) {
      self->supplyActive_ = false;
      self->ingressMaybeResume();
      return;
    }
    self->drainPendingMedia();
  };
  if (immediate)
    encodeQueue_->async(run);
  else
    encodeQueue_->after(limits_.redrainDelay, run);
}

void KVNExportSession::markExportAudioFinished(const char* reason) {
  // Audio is closed only after the first picture has started the writer's session, and only once
  // no audio is queued, so no chunk is ever left behind.
  if (!writer_ || !writer_->hasAudio() || !writer_->sessionStarted() || !pendingAudio_.empty()) return;
  KVNLog("[KVN] audio markAsFinished · %s · pendingV=%lu videoPts=%.3f audioPts=%.3f", reason,
         (unsigned long)pendingVideo_.size(), writer_->lastVideoPtsSec(), finiteOrZero(writer_->audioTimeSec()));
  audioFinishReason_ = reason;
  writer_->markAudioFinished();
}

bool KVNExportSession::closeAudioBeforeVideoTail() const {
  // Closing audio is the only step left in this case: pictures are waiting, the video input
  // reports it is not ready, the audio track is open and no audio is queued.
  return writer_ && !pendingVideo_.empty() && writer_->hasAudio() && !writer_->audioFinished() &&
         pendingAudio_.empty() && !writer_->videoReady();
}

void KVNExportSession::drainPendingMedia() {
  if (!writer_ || !exportActive_) {
    supplyActive_ = false;
    return;
  }
  KVNExportWriter& w = *writer_;
  if (w.status() != KVNWriterStatus::writing) {
    KVNLog("[KVN] drain abort: writer status=%ld err=%s", long(w.status()), w.writerError().message.c_str());
    failNativeExport(KVNExportError(3, &w, "Export writer stopped before the next frame"));
    return;
  }
  // One picture per turn: frames that arrive while it encodes are queued in
  // between, so the page keeps sending while the encoder works.
  bool wrotePicture = false;
  for (;;) {
    const double A = finiteOrZero(w.audioTimeSec());
    // Worked example: with an audio time of 3.0, no audio queued and the video mark at 2.9, 2.9 ≤
    // 3.001 holds, so audio is closed with the reason "audio PTS covers received video".
    if (w.sessionStarted() && w.hasAudio() && !w.audioFinished() && pendingAudio_.empty()) {
      const char* reason = nullptr;
      if (exportAudioEnded_) {
        reason = "audioEnd";
      } else if (!w.videoReady() && !pendingVideo_.empty()) {
        const double mark = ingressVideoMarkSec();
        if (mark >= 0 && mark <= A + pendingAudioDurationSec() + 0.001)
          reason = "audio PTS covers received video";
        else if (secondsSinceLastAudio() >= limits_.noAudioSeconds)
          reason = "no audio for 2s";
      }
      if (reason) {
        markExportAudioFinished(reason);
        // After closing the track, the loop runs the choice again, now without audio.
        if (w.audioFinished()) continue;
      }
    }
    const bool audioDue = w.hasAudio() && w.sessionStarted() && !w.audioFinished() && !pendingAudio_.empty();
    const bool videoDue = !w.videoFinished() && !pendingVideo_.empty();
    const bool audioReady = audioDue && w.audioReady();
    const bool videoReady = videoDue && w.videoReady();
    // Worked example: with the last video at 2.0 s the limit is 3.0001. If audio already stands at
    // 3.2, only a picture may go, or nothing if the video input is not ready, until video catches
    // up.
    const double limit = (w.lastVideoPtsSec() >= 0 ? w.lastVideoPtsSec() : 0) + 1.0001;
    enum { none, picture, audio } choice = none;
    if (videoDue && audioReady && A > limit) {
      choice = videoReady ? picture : none;
    } else if (videoReady && audioReady) {
      // F adds 0.1 ms. A picture at 1.5 s against audio at 2.0 goes first. A picture at 2.0 s
      // against audio at 2.0 gives F = 2.0001, which is not below A, so audio goes first.
      const double F = pendingVideo_.front().timestampMicros / 1e6 + 0.0001;
      choice = F < A ? picture : audio;
    } else {
      choice = audioReady ? audio : videoReady ? picture : none;
    }

    if (choice == picture) {
      if (wrotePicture) break;  // the next one on the next turn
      KVNPendingVideoFrame f = std::move(pendingVideo_.front());
      pendingVideo_.pop_front();
      pendingBytes_ -= f.data.size();
      const bool first = !w.sessionStarted();
      kvn::Error err;
      if (w.appendVideo(f.data.data(), f.data.size(), f.timestampMicros, f.width, f.height, &err)) {
        if (first) firstPictureAt_ = nowSeconds();
        const int64_t n = w.videoFramesAppended();
        if (n <= 3 || n % 100 == 0)
          KVNLog("[KVN] Video ok · frame=%ld · t=%.0fµs · pendingV=%lu pendingA=%lu", long(n), f.timestampMicros,
                 (unsigned long)pendingVideo_.size(), (unsigned long)pendingAudio_.size());
        wrotePicture = true;
        continue;
      }
      // Code 2 in the media domain is treated as temporary. The picture goes back to the front
      // with its bytes counted again, and this turn ends so it can be retried on a later run.
      if (err.domain == kKVNMediaErrorDomain && err.code == 2) {
        pendingBytes_ += f.data.size();
        pendingVideo_.push_front(std::move(f));
        break;
      }
      KVNLog("[KVN] video export aborted t=%.0f: %s", f.timestampMicros, err.message.c_str());
      failNativeExport(err);
      return;
    }
    if (choice == audio) {
      KVNPendingAudioChunk c = std::move(pendingAudio_.front());
      pendingAudio_.pop_front();
      pendingBytes_ -= c.data.size();
      kvn::Error err;
      // Audio chunks have no per-turn limit. The loop goes on until a choice comes back as none or
      // a picture.
      if (w.appendAudio(c.data.data(), c.data.size(), c.sampleRate, c.channels, &err)) continue;
      if (err.domain == kKVNMediaErrorDomain && err.code == 2) {
        pendingBytes_ += c.data.size();
        pendingAudio_.push_front(std::move(c));
        break;
      }
      failNativeExport(err);
      return;
    }
    // Only during finish: closing audio is what lets the queued tail of pictures go through.
    if (exportFinishing_ && closeAudioBeforeVideoTail()) {
      KVNLog("[KVN] audio markAsFinished · video still queued and not ready · pendingV=%lu videoPts=%.3f "
             "audioPts=%.3f",
             (unsigned long)pendingVideo_.size(), w.lastVideoPtsSec(), A);
      audioFinishReason_ = "video still queued and not ready";
      w.markAudioFinished();
      continue;
    }
    break;
  }

  // An append in the loop may have stopped the writer, so its status is checked again before any
  // track is closed.
  if (w.status() != KVNWriterStatus::writing) {
    failNativeExport(KVNExportError(3, &w, w.writerError().message));
    return;
  }
  if (exportFinishing_) {
    // Video closes only once its queue is empty. Audio closes once its own queue is empty and
    // video is either drained or already closed.
    if (pendingVideo_.empty() && !w.videoFinished()) {
      KVNLog("[KVN] video markAsFinished · frames=%ld", long(w.videoFramesAppended()));
      w.markVideoFinished();
    }
    if (w.hasAudio() && !w.audioFinished() && pendingAudio_.empty() &&
        (pendingVideo_.empty() || w.videoFinished())) {
      KVNLog("[KVN] audio markAsFinished · chunks=%ld", long(w.audioChunksAppended()));
      if (audioFinishReason_.empty()) audioFinishReason_ = "finish";
      w.markAudioFinished();
    }
    if (w.status() != KVNWriterStatus::writing) {
      failNativeExport(KVNExportError(3, &w, w.writerError().message));
      return;
    }
  }
  const bool bothEmpty = pendingVideo_.empty() && pendingAudio_.empty();
  // The chain stops only when both queues are empty and, during finish, every track is closed.
  // Otherwise it runs again: at once if a picture was written, or after redrainDelay if nothing
  // could move.
  if (bothEmpty && (!exportFinishing_ || (w.videoFinished() && (w.audioFinished() || !w.hasAudio())))) {
    supplyActive_ = false;
    ingressMaybeResume();
    return;
  }
  ingressMaybeResume();
  scheduleRedrain(wrotePicture);
}

// ---------------------------------------------------------------------------
// Failure

void KVNExportSession::failNativeExport(const std::optional<kvn::Error>& error) {
  const kvn::Error e = error ? *error : kvn::Error{kKVNMediaErrorDomain, 3, "Video encoding failed"};
  // Only the first failure is kept and sent to the page. Later calls still clear the queues and
  // the writer.
  const bool first = !exportFailure_.has_value();
  if (first) exportFailure_ = e;
  exportActive_ = false;
  exportFinishing_ = false;
  supplyActive_ = false;
  pendingVideo_.clear();
  pendingAudio_.clear();
  pendingBytes_ = 0;
  if (writer_) {
    lastVideoFrames_ = writer_->videoFramesAppended();
    lastAudioChunks_ = writer_->audioChunksAppended();
    writer_->cancel();  // the temporary file goes; the target was never touched
    writer_.reset();
  }
  // The blocks that carried this export's pictures are not needed until the next one.
  kvn::bridge::MessagePool::shared().trim();
  if (first && !exportErrorPushed_) pushExportErrorToPage(*exportFailure_);
  ingressMaybeResume();
}

// The cancel runs on the encode queue and does nothing when no export is active. With tellPage
// false, the pushed flag is set first so failNativeExport sends no "export.error".
void KVNExportSession::cancelNativeExport(const std::string& reason, bool tellPage) {
  std::weak_ptr<KVNExportSession> weak = weak_from_this();
  encodeQueue_->async([weak, reason, tellPage] {
    auto self = weak.lock();
    if (!self || !self->exportActive_) return;
    KVNLog("[KVN] export cancelled: %s", reason.c_str());
    if (!tellPage) self->exportErrorPushed_ = true;
    self->failNativeExport(kvn::Error{kKVNMediaErrorDomain, 3, "Export cancelled (" + reason + ")"});
  });
}

void KVNExportSession::shutdown(const std::string& reason) {
  cancelNativeExport(reason);
  // The empty sync waits until the cancel queued above has run. It is skipped on the encode queue
  // itself, where waiting for a later task on the same serial queue could not return.
  if (!encodeQueue_->isCurrent()) encodeQueue_->sync([] {});
}

void KVNExportSession::pushExportErrorToPage(const kvn::Error& error) {
  // The flag is set even when there is no socket, so one failure is never reported twice.
  exportErrorPushed_ = true;
  const std::string message = error.message.empty() ? std::string("Video encoding failed") : error.message;
  BridgeConnectionPtr socket;
  {
    std::lock_guard<std::mutex> lk(socketLock_);
    socket = exportSocket_;
  }
  if (!socket) {
    KVNLog("[KVN] export.error with no socket: %s", message.c_str());
    return;
  }
  const json event = {{"type", "export.error"}, {"error", message}};
  // The replace handler makes dump substitute invalid UTF-8 in the message rather than throw.
  socket->sendText(event.dump(-1, ' ', false, json::error_handler_t::replace));
  KVNLog("[KVN] export.error sent: %s", message.c_str());
}

// ---------------------------------------------------------------------------
// Start and finish

void KVNExportSession::startNativeExport(const json& options, Resolve resolve, Reject reject) {
  const json* outputPath = nullptr;
  if (options.is_object()) {
    auto it = options.find("outputPath");
    // outputPath must be a non-empty string. Any other value, or options that are not an object,
    // is rejected before anything is queued.
    if (it != options.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) outputPath = &*it;
  }
  if (!outputPath) {
    reject("invalid_output", "Output path is required");
    return;
  }
  const std::string requestedPath = outputPath->get<std::string>();
  KVNExportSettings settings;
  settings.outputPath = requestedPath;
  // The rule may move the file elsewhere. requestedPath is kept separately because the replies
  // name the path the page gave.
  if (targetRule_) {
    // The page names the file; the export replaces it at the end. Only a place the page
    // may write is accepted, and the file is written where the rule judged it.
    const KVNExportTarget target = targetRule_(requestedPath);
    if (!target.allowed) {
      KVNLog("[KVN] startNativeExport refused: %s · %s", KVNLogEscape(requestedPath).c_str(), target.message.c_str());
      reject("invalid_output", target.message);
      return;
    }
    if (!target.path.empty()) settings.outputPath = target.path;
  }
  // An absent or null side gives 1920×1080. A wrong type reads as 0 and is passed on to the
  // writer.
  settings.width = clampSide(integerOption(options, "width").value_or(1920));
  settings.height = clampSide(integerOption(options, "height").value_or(1080));
  {
    // An absent or null bitrate gives 8000000. A number of 1 or more is capped at 2e9 and
    // truncated, so 2500000.7 becomes 2500000. Anything else gives 0.
    auto it = options.find("bitrate");
    if (it == options.end() || it->is_null())
      settings.bitrate = 8000000;
    else if (it->is_number() && std::isfinite(it->get<double>()) && it->get<double>() >= 1)
      settings.bitrate = int64_t(std::min(it->get<double>(), 2.0e9));
    else
      settings.bitrate = 0;
  }
  {
    auto it = options.find("codec");
    settings.codec = KVNExportCodecFromText(it != options.end() && it->is_string() ? it->get<std::string>() : "");
  }
  const int64_t channels = integerOption(options, "audioChannels").value_or(0);
  // For example, audioChannels 2.9 gives 2, and 0 or a negative value gives 0. audioSampleRate
  // falls back to 48000 unless it is positive, and is capped at 10000000.
  settings.audioChannels = channels >= 1 ? uint32_t(std::min<int64_t>(channels, 1024)) : 0;
  const int64_t rate = integerOption(options, "audioSampleRate").value_or(0);
  settings.audioSampleRate = rate > 0 ? uint32_t(std::min<int64_t>(rate, 10000000)) : 48000;
  settings.preset = limits_.preset;

  std::weak_ptr<KVNExportSession> weak = weak_from_this();
  // Settings and callbacks are captured by value, so the task does not depend on the caller's
  // request object.
  encodeQueue_->async([weak, settings, requestedPath, resolve, reject] {
    auto self = weak.lock();
    if (!self) {
      reject("writer_error", "Failed to create AVAssetWriter");
      return;
    }
    KVNExportSession& s = *self;
    // This check runs on the queue, so of two starts sent back to back, the second is rejected
    // once the first has opened its writer.
    if (s.exportActive_) {
      reject("export_active", "An export is already active");
      return;
    }
    // Reset: a new export starts with empty queues and releases any held reader.
    s.exportFailure_.reset();
    s.pendingVideo_.clear();
    s.pendingAudio_.clear();
    s.pendingBytes_ = 0;
    {
      // Resumes held for the previous export are released before the new one, so the page is not
      // left waiting on old limits.
      std::vector<Resume> held;
      held.swap(s.ingressResumes_);
      for (auto& r : held) r();
    }
    s.supplyActive_ = false;
    s.exportFinishing_ = false;
    s.exportAudioEnded_ = false;
    s.exportErrorPushed_ = false;
    s.lastAudioReceivedAt_ = 0;
    s.firstPictureAt_ = 0;
    s.audioFinishReason_.clear();
    s.writer_.reset();
    // The bump makes any drain or finish timers still queued for the earlier export return early.
    s.generation_++;

    KVNLog("[KVN] startNativeExport · requested codec=%s -> videoCodecType=%s", KVNExportCodecName(settings.codec),
           KVNExportCodecName(settings.codec));
    KVNExportStartError startError;
    auto writer = KVNExportWriter::open(settings, &startError);
    if (!writer) {
      reject(startError.code, startError.message);
      return;
    }
    s.exportWidth_ = settings.width;
    s.exportHeight_ = settings.height;
    // The page hears of its file by the path it gave.
    s.exportOutputPath_ = requestedPath;
    s.writer_ = std::move(writer);
    s.exportActive_ = true;
    KVNLog("[KVN] startNativeExport OK · %s · %dx%d · audio=%s · scoped=%d", settings.outputPath.c_str(),
           settings.width, settings.height, s.writer_->hasAudio() ? "yes" : "no", 0);
    resolve(json{{"status", "started"}, {"outputPath", requestedPath}, {"container", s.writer_->container()}});
  });
}

void KVNExportSession::finishNativeExport(Resolve resolve, Reject reject) {
  std::weak_ptr<KVNExportSession> weak = weak_from_this();
  encodeQueue_->async([weak, resolve, reject] {
    auto self = weak.lock();
    if (!self) {
      reject("no_writer", "Export session not started");
      return;
    }
    KVNExportSession& s = *self;
    // A failure since start is reported here even though exportActive_ is already false, so the
    // page learns the reason rather than "not started".
    if (s.exportFailure_) {
      reject("encode_failed",
             s.exportFailure_->message.empty() ? std::string("Video encoding failed") : s.exportFailure_->message);
      return;
    }
    if (!s.writer_ || !s.exportActive_) {
      reject("no_writer", "Export session not started");
      return;
    }
    KVNLog("[KVN] finishNativeExport · videoFrames=%ld · audioChunks=%ld · pendingV=%lu pendingA=%lu",
           long(s.writer_->videoFramesAppended()), long(s.writer_->audioChunksAppended()),
           (unsigned long)s.pendingVideo_.size(), (unsigned long)s.pendingAudio_.size());
    // From here on, the drain closes the tracks once their queues empty, and finishFile runs when
    // pollFinish sees every track closed.
    s.exportFinishing_ = true;
    if (s.closeAudioBeforeVideoTail()) {
      KVNLog("[KVN] finish · mark audio finished before the video tail · pendingV=%lu videoPts=%.3f audioPts=%.3f",
             (unsigned long)s.pendingVideo_.size(), s.writer_->lastVideoPtsSec(),
             finiteOrZero(s.writer_->audioTimeSec()));
      s.audioFinishReason_ = "finish";
      s.writer_->markAudioFinished();
    }
    s.pumpEncodeSupply();
    s.pollFinish(s.generation_, 0, resolve, reject);
  });
}

void KVNExportSession::pollFinish(uint64_t generation, int polls, Resolve resolve, Reject reject) {
  // The order of checks matters: a failure is reported first, then a changed generation, then
  // completion.
  if (exportFailure_ || (writer_ && (writer_->status() == KVNWriterStatus::failed ||
                                     writer_->status() == KVNWriterStatus::cancelled))) {
    if (!exportFailure_)
      failNativeExport(KVNExportError(3, writer_.get(),
                                      writer_->status() == KVNWriterStatus::failed ? "Export writer failed"
                                                                                   : "Export writer cancelled"));
    reject("encode_failed",
           exportFailure_->message.empty() ? std::string("Video encoding failed") : exportFailure_->message);
    return;
  }
  if (generation != generation_ || !writer_) {
    reject("export_replaced", "Export session changed while finishing");
    return;
  }
  polls++;
  KVNExportWriter& w = *writer_;
  const bool queued = !pendingVideo_.empty() || !pendingAudio_.empty();
  if (w.videoFinished() && !queued && (!w.hasAudio() || w.audioFinished())) {
    finishFile(std::move(resolve), std::move(reject));
    return;
  }
  // After finishPolls rounds, empty queues let the file be written even with a track still open.
  // Anything still queued fails the export with a timeout instead.
  if (polls >= limits_.finishPolls) {
    if (!queued) {
      finishFile(std::move(resolve), std::move(reject));
      return;
    }
    const std::string message = KVNFormat(
        "Export finish timed out (writer status %ld, videoReady=%d, audioReady=%d, pendingV=%lu, pendingA=%lu, "
        "videoPts=%.3f, audioPts=%.3f)",
        long(w.status()), int(w.videoReady()), int(w.audioReady()), (unsigned long)pendingVideo_.size(),
        (unsigned long)pendingAudio_.size(), w.lastVideoPtsSec(), finiteOrZero(w.audioTimeSec()));
    failNativeExport(KVNExportError(3, &w, message));
    reject("encode_timeout", message);
    return;
  }
  if (polls % 50 == 0)
    KVNLog("[KVN] finish wait · pendingV=%lu pendingA=%lu frames=%ld audio=%ld videoReady=%d audioReady=%d",
           (unsigned long)pendingVideo_.size(), (unsigned long)pendingAudio_.size(), long(w.videoFramesAppended()),
           long(w.audioChunksAppended()), int(w.videoReady()), int(w.audioReady()));
  if (closeAudioBeforeVideoTail()) {
    audioFinishReason_ = "finish";
    w.markAudioFinished();
  }
  pumpEncodeSupply();
  std::weak_ptr<KVNExportSession> weak = weak_from_this();
  // Each round runs again after finishPollDelay, carrying the generation and the poll count
  // forward.
  encodeQueue_->after(limits_.finishPollDelay, [weak, generation, polls, resolve, reject] {
    auto self = weak.lock();
    if (!self) {
      reject("export_replaced", "Export session changed while finishing");
      return;
    }
    self->pollFinish(generation, polls, resolve, reject);
  });
}

// Writes the file, clears the export state, and only then answers, so a
// request that follows the answer at once finds no export left.
void KVNExportSession::finishFile(Resolve resolve, Reject reject) {
  // The writer is moved out, so writer_ is already null while the file is finished and any task
  // that runs in between finds no export.
  std::unique_ptr<KVNExportWriter> w = std::move(writer_);
  uint64_t size = 0;
  kvn::Error err;
  const bool ok = w->finish(&size, &err);
  const int64_t frames = w->videoFramesAppended();
  const std::string path = exportOutputPath_;
  const std::string container = w->container();
  if (ok)
    KVNLog("[KVN] finishWriting OK · frames=%ld · audioChunks=%ld · bytes=%llu · path=%s", long(frames),
           long(w->audioChunksAppended()), (unsigned long long)size, path.c_str());
  else
    KVNLog("[KVN] finishWriting failed: %s status=%ld path=%s", err.message.c_str(), long(w->status()),
           path.c_str());
  lastVideoFrames_ = frames;
  lastAudioChunks_ = w->audioChunksAppended();
  // The counts are saved before the writer is destroyed, so stats can report them afterwards.
  w.reset();
  clearExportState();
  if (ok)
    resolve(json{{"success", true},
                 {"outputPath", path},
                 {"fileSize", size},
                 {"frames", frames},
                 {"container", container}});
  else
    reject("encode_failed", err.message.empty() ? std::string("Video encoding failed") : err.message);
}

void KVNExportSession::clearExportState() {
  pendingVideo_.clear();
  pendingAudio_.clear();
  // The blocks that carried this export's pictures are not needed until the next one.
  kvn::bridge::MessagePool::shared().trim();
  pendingBytes_ = 0;
  writer_.reset();
  exportFinishing_ = false;
  exportActive_ = false;
  supplyActive_ = false;
  exportOutputPath_.clear();
  generation_++;  // timers of this export find nothing to do
  // Releases any resumes held for this export, now that its queues are empty.
  ingressMaybeResume();
}

KVNExportStats KVNExportSession::stats() {
  KVNExportStats out;
  // sync reads every value between two queue tasks, so they all describe the same moment. Once the
  // writer is gone, the saved counts are used, and audioMarkedFinished is taken from whether a
  // finish reason was recorded.
  encodeQueue_->sync([&] {
    out.active = exportActive_;
    out.finishing = exportFinishing_;
    out.pendingVideo = pendingVideo_.size();
    out.pendingAudio = pendingAudio_.size();
    out.pendingBytes = pendingBytes_;
    out.heldResumes = ingressResumes_.size();
    out.videoFramesAppended = writer_ ? writer_->videoFramesAppended() : lastVideoFrames_;
    out.audioChunksAppended = writer_ ? writer_->audioChunksAppended() : lastAudioChunks_;
    out.ingressPauses = ingressPauses_;
    out.droppedFrames = droppedFrames_;
    out.audioMarkedFinished = writer_ ? writer_->audioFinished() : !audioFinishReason_.empty();
    out.audioFinishReason = audioFinishReason_;
    out.failure = exportFailure_;
  });
  return out;
}

}  // namespace kvn::media
