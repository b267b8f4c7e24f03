#pragma once
// KVNExportWriter: one export file, written with libavformat/libavcodec.
//
// Video: H.264 (libx264) or HEVC (libx265) in an MPEG-4 file, or ProRes 422
// (prores_ks, profile "standard", FourCC apcn) in a QuickTime file, because
// FFmpeg's mp4 muxer does not take ProRes. The container follows the codec,
// never the file name: a ProRes export asked for "clip.mp4" is written as
// QuickTime data at "clip.mp4" (container() says "mov"); the path is never
// changed behind the caller's back, so no other file can be overwritten.
// Audio (optional): AAC, FFmpeg's native encoder, 160,000 bit/s. The audio
// track is added before the video track.
//
// Settings mapped onto the encoders:
//   bitrate      H.264/HEVC: average bit rate (ABR, bit_rate); ProRes: ignored
//                (ProRes is constant quality per profile)
//   key frames   H.264/HEVC: at most every 60 pictures (gop_size 60)
//   frame rate   H.264/HEVC: 30/1 announced to the rate control (the expected
//                source rate); the pictures keep their own times
//   preset       H.264/HEVC: x264/x265 preset (default "medium"); ProRes: none
//   pixels       RGBA converted once by libswscale to yuv420p (H.264, HEVC) or
//                yuv422p10le (ProRes), BT.709 limited range, and tagged so
//   threads      the encoders' own threads (x264/x265 thread pools, ProRes
//                slice threads), chosen by the encoders
//   HEVC         tagged "hvc1" (parameter sets in the sample entry)
//
// Times: pictures carry times in microseconds; the file's timeline starts at
// the first picture (its time becomes 0, every later picture keeps its
// distance to it) and the video track's timescale is 1,000,000. A picture
// whose time is not after the previous one is moved to 1 us after it. Audio is
// laid end to end from the first picture: its timestamps come from the
// cumulative count of samples handed to the encoder, never from per-chunk
// rounding, so audio and video cannot drift apart however long the export.
//
// Audio input: interleaved 32-bit float PCM of any rate and channel count.
// Channels are remixed to the export's count (KVNExportRemix), and when the
// rate differs the samples go through one libswresample context that lives as
// long as the export, so each sample is resampled once and chunk borders leave
// no seams. A chunk at another rate than the previous one starts a new
// resampler after draining the old one.
//
// Sizes: width and height are 1 to 8192. Odd sides are padded to even (the
// last column/row repeated) for every codec, because 4:2:0 and 4:2:2 need even
// sizes; the file is then one pixel wider/taller than asked (codedWidth()).
//
// The file: everything is written to a file in the target's folder that takes the
// target's name only when finish() succeeds; a file it replaces keeps its permission
// bits (a new file gets 0644). Where the file system can, that file has no name while
// it is written (O_TMPFILE), so a process that ends in any way, even killed, leaves
// nothing beside the target; finish() links it in under a temporary name
// (".<name>.kvnexport-XXXXXX") and renames that over the target. Elsewhere (or with
// KVN_EXPORT_NAMED_TEMPORARY in the environment, for tests) the file is named so from
// the start. A named file, for as long as it exists, is listed in a
// record in the folder "exports-in-progress" of the application's data folder; the
// record is locked by the writing process, and KVNExportClearAbandoned() (run at every
// start) removes the files of records whose process has ended. A failed open,
// cancel(), a failed finish or the writer's destruction before finish removes the
// file and leaves whatever was at the target untouched.
//
// Not thread-safe: one thread (the export's encode queue) uses a writer.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace kvn::media {

inline constexpr const char* kKVNMediaErrorDomain = "KVNMediaError";
// What this system uses to encode and decode media ("nativeEngine").
inline constexpr const char* kKVNNativeEngine = "libavcodec";

enum class KVNExportCodec { h264, hevc, prores422 };

// The "codec" option: case-insensitive prefix "hevc", "hvc" or "hev" -> HEVC,
// "prores" -> ProRes 422, anything else (also empty) -> H.264.
KVNExportCodec KVNExportCodecFromText(const std::string& text);
const char* KVNExportCodecName(KVNExportCodec codec);  // "h264", "hevc", "prores"

struct KVNExportSettings {
  std::string outputPath;  // absolute path of the file to make
  int32_t width = 1920;
  int32_t height = 1080;
  int64_t bitrate = 8000000;  // bit/s, above 0
  KVNExportCodec codec = KVNExportCodec::h264;
  uint32_t audioChannels = 0;  // 0 = no audio track; else 1..8
  uint32_t audioSampleRate = 48000;
  std::string preset = "medium";  // x264/x265 preset
};

// Status of a writer, numbered like the platform writer's status.
enum class KVNWriterStatus : long { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

// A start refusal: `code` is the request's rejection code ("invalid_output",
// "invalid_args", "writer_error", "audio_input", "input_error"), `message` its text.
struct KVNExportStartError {
  std::string code;
  std::string message;
};

class KVNExportWriter;

// Removes the files that exports of ended processes left under a name (their records
// in the data folder's "exports-in-progress" folder, whose locks are free), and those
// records. Records of exports still running in another process are left alone. Run at
// start-up; never removes anything but names of the writer's own shape.
void KVNExportClearAbandoned();

// Builds an error of domain "KVNMediaError" with `code`: the text ("export
// failed" when empty), followed, when the writer exists and has failed or is
// not writing, by " (writer status N" [", <domain> <code>" [": <text>"]] ")".
kvn::Error KVNExportError(int code, const KVNExportWriter* writer, const std::string& text);

// Interleaved float remix of `frames` frames from `inChannels` to `outChannels`:
// same count or mono in -> channel min(j, in-1); mono out -> mean of the first
// min(in, 8) channels; otherwise output 0 takes input 0 and every other output
// takes input 1. `out` must hold frames x outChannels floats.
void KVNExportRemix(const float* in, uint32_t inChannels, float* out, uint32_t outChannels, uint64_t frames);

class KVNExportWriter {
 public:
  // Checks the settings, makes the temporary file beside the target, opens the
  // encoders and writes the container header. Returns the writer, or nullptr
  // with `error` filled (the target is never touched):
  //   "invalid_output"  no path, a relative path, a directory, or no folder
  //   "invalid_args"    width/height/bitrate not above 0, or a side over 8192
  //                     ("Export dimensions must be at most 8192x8192")
  //   "writer_error"    the temporary file, the muxer or the header failed
  //   "audio_input"     "cannot apply audio output settings" (channels, rate)
  //   "input_error"     "Cannot add video writer input" (video encoder)
  // The caller owns the writer; destroying it unfinished removes its temporary file.
  static std::unique_ptr<KVNExportWriter> open(const KVNExportSettings& settings, KVNExportStartError* error);

  // Removes the temporary file unless finish() succeeded.
  ~KVNExportWriter();
  KVNExportWriter(const KVNExportWriter&) = delete;
  KVNExportWriter& operator=(const KVNExportWriter&) = delete;

  // --- appends (both return true, or false with a "KVNMediaError" error) ---
  // `rgba` is borrowed for the call only; `error` (may be null) is filled on failure.
  // One RGBA picture, rows top to bottom, exactly width x height x 4 bytes
  // (64-bit product), of the export's size, with a finite time >= 0 in us.
  // Codes: 1 not initialised, 2 input not ready, 3 encoder/muxer failure,
  // 5 refused picture ("Frame dimensions do not match export dimensions",
  // "Invalid tightly packed RGBA frame size", "Invalid video presentation
  // timestamp (microseconds)", "Video presentation timestamps must increase",
  // "Writer is not writing"), 6 out of memory. Code 2 leaves the writer
  // unchanged; every other failure leaves the picture unwritten.
  bool appendVideo(const uint8_t* rgba, uint64_t bytes, double timestampMicros, int32_t width, int32_t height,
                   kvn::Error* error);
  // `samples` is borrowed for the call only (any alignment).
  // One chunk of interleaved float samples (`bytes` / (channels x 4) frames; a
  // rest smaller than one frame is ignored). Codes: 1 no audio track, 2 input
  // not ready, 5 "Invalid audio payload" / "Audio resample failed",
  // 7 encoder/muxer failure, 8 "Session not started" (before the first picture).
  bool appendAudio(const uint8_t* samples, uint64_t bytes, uint32_t sampleRate, uint32_t channels, kvn::Error* error);

  // --- readiness (the encoders are synchronous, so readiness is about order) ---
  // Video: writing, not finished, and, while the audio track is open after the
  // first picture, not more than 1 s ahead of the audio written so far.
  bool videoReady() const;
  // Audio: writing, the audio track open, and the first picture written.
  bool audioReady() const;

  // No more pictures / audio: drains the encoder into the file. Idempotent.
  // False when draining failed (the writer has then failed).
  bool markVideoFinished();
  bool markAudioFinished();
  bool videoFinished() const { return videoFinished_; }
  bool audioFinished() const { return audioFinished_; }

  // Closes both inputs, writes the index, closes the file and renames it over
  // the target. True with the final size in `fileSize` (64 bits); false with
  // the error, the temporary file removed and the target untouched (also when
  // no picture was written: "No pictures were written").
  bool finish(uint64_t* fileSize, kvn::Error* error);
  // Stops writing and removes the temporary file; the target is untouched.
  void cancel();

  KVNWriterStatus status() const { return status_; }
  // The failure that stopped the writer (empty domain when none).
  const kvn::Error& writerError() const { return writerError_; }

  bool hasAudio() const { return audioChannels_ > 0; }
  bool sessionStarted() const { return sessionStarted_; }
  // Where the next audio sample goes, in seconds of the source timeline (the
  // first picture's time plus the audio written so far); -inf before the first picture.
  double audioTimeSec() const;
  // Time of the last picture written in seconds of the source timeline; -1 = none.
  double lastVideoPtsSec() const { return lastVideoPtsSec_; }
  double audioSampleRate() const { return double(audioSampleRate_); }
  uint32_t audioChannels() const { return audioChannels_; }
  int64_t videoFramesAppended() const { return videoFramesAppended_; }
  int64_t audioChunksAppended() const { return audioChunksAppended_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t codedWidth() const { return codedWidth_; }
  int32_t codedHeight() const { return codedHeight_; }
  const std::string& outputPath() const { return outputPath_; }
  // The path of the file being written while it has a name; "" while it has none.
  std::string temporaryPath() const;
  const char* container() const;  // "mp4" or "mov"

  struct Impl;

 private:
  KVNExportWriter();
  // Marks the writer failed with a libav error; always false.
  bool fail(const std::string& text, int averr);
  bool encodeInto(bool video, bool flush);
  bool pushAudioToEncoder(bool flush);
  bool flushResampler();
  void removeTemp();

  std::unique_ptr<Impl> impl_;
  KVNWriterStatus status_ = KVNWriterStatus::unknown;
  kvn::Error writerError_;
  std::string outputPath_;
  struct Output;  // the file being written, until finish() moves it into place
  std::unique_ptr<Output> output_;
  KVNExportCodec codec_ = KVNExportCodec::h264;
  int32_t width_ = 0, height_ = 0, codedWidth_ = 0, codedHeight_ = 0;
  uint32_t audioChannels_ = 0;
  uint32_t audioSampleRate_ = 0;
  bool sessionStarted_ = false;
  bool videoFinished_ = false;
  bool audioFinished_ = false;
  double lastVideoPtsSec_ = -1;
  int64_t lastVideoMicros_ = 0;   // last picture's time, whole us (source timeline)
  int64_t firstVideoMicros_ = 0;  // the first picture's time: file time 0
  int64_t lastIntervalMicros_ = 33333;
  int64_t videoFramesAppended_ = 0;
  int64_t audioChunksAppended_ = 0;
  int64_t audioSamplesQueued_ = 0;  // output-rate samples produced so far (cumulative)
  int64_t audioSamplesSent_ = 0;    // samples handed to the AAC encoder (cumulative)
};

}  // namespace kvn::media
