// Probe, ranged audio extraction and single-frame decode. See media_probe.h.

#include "media/media_probe.h"
#include "media/export_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/encoding.h"
#include "base/json_util.h"
#include "base/unique_fd.h"

namespace kvn::media {

namespace {

using Json = nlohmann::json;

// Size of the buffer lent to avio_alloc_context; readPacket is asked for at most this many bytes
// at once.
constexpr int kIoBufferBytes = 64 * 1024;
constexpr const char* kQarnVideoMarker = "__qarn_video__/";
constexpr const char* kQarnSourceMarker = "__qarn_source__/";
// The prefix that KVNMediaQarnReadFailureText puts in front of read failures of virtual videos.
constexpr const char* kReadFailurePrefix = "qarn 视频读取失败";

KVNMediaReply fail(const char* code, std::string message) {
  KVNMediaReply r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

KVNMediaReply succeed(Json reply) {
  KVNMediaReply r;
  r.ok = true;
  r.reply = std::move(reply);
  return r;
}

// The buffer starts zeroed, so the returned text is NUL-terminated even if av_strerror writes
// nothing.
std::string probeErrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// These closers let unique_ptr call FFmpeg's free functions, which take a pointer to the pointer.
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct SwsCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;
using SwrPtr = std::unique_ptr<SwrContext, SwrCloser>;
using SwsPtr = std::unique_ptr<SwsContext, SwsCloser>;

// Demuxers that would open further files or URLs (playlists, external
// references) are refused here: only the one checked input is ever read.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// One opened input: a regular file's descriptor or a caller's byte source, read
// by libavformat through our own I/O context.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  // Because fmt_ uses AVFMT_FLAG_CUSTOM_IO, avformat_close_input leaves pb_ alone. pb_ and its
  // buffer are freed here instead, the buffer taken from pb_ because libavformat may replace it.
  ~Input() {
    if (fmt_) avformat_close_input(&fmt_);
    if (pb_) {
      av_freep(&pb_->buffer);
      avio_context_free(&pb_);
    }
  }

  // Opens `path` read-only. O_NONBLOCK keeps the open of a FIFO from waiting for
  // a writer; anything but a regular file is then refused before libavformat
  // sees it. False with `error` set.
  bool openFile(const std::string& path, std::string& error) {
    // An empty path, or one with an embedded NUL, would make c_str name a different file, so both
    // fail with ENOENT's text.
    if (path.empty() || path.find('\0') != std::string::npos) {
      error = std::strerror(ENOENT);
      return false;
    }
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd_) {
      error = std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
      error = std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error = "not a regular file";
      return false;
    }
    // A size of 0 makes readPacket report end of file at once.
    size_ = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    return openFormat(error);
  }

  // Reads through `read` (a virtual video). False with `error` set.
  bool openBytes(uint64_t size, std::function<int64_t(uint64_t, uint8_t*, size_t, std::string&)> read,
                 std::string& error) {
    // The given size is taken as the total length for end-of-file checks and AVSEEK_SIZE; read_ is
    // called with offsets below it.
    size_ = size;
    read_ = std::move(read);
    return openFormat(error);
  }

  AVFormatContext* fmt() const { return fmt_; }
  // The last failure of the byte source (empty for files and clean reads).
  const std::string& readError() const { return readError_; }

  // The first stream of that type (cover pictures do not count as video), or -1.
  int firstStream(AVMediaType type) const {
    for (unsigned i = 0; i < fmt_->nb_streams; i++) {
      const AVStream* st = fmt_->streams[i];
      if (st->codecpar->codec_type != type) continue;
      if (type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
      return int(i);
    }
    return -1;
  }

  // The start of the file's timeline in `tb`: the earliest stream start.
  int64_t origin(AVRational tb, const AVStream* st) const {
    // The container start is rescaled from AV_TIME_BASE. The stream start is returned unscaled,
    // which matches `tb` only when `tb` is the stream's time base, as at both callers here.
    if (fmt_->start_time != AV_NOPTS_VALUE) return av_rescale_q(fmt_->start_time, AV_TIME_BASE_Q, tb);
    if (st->start_time != AV_NOPTS_VALUE) return st->start_time;
    return 0;
  }

 private:
  bool openFormat(std::string& error) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (!buffer) {
      error = probeErrorText(AVERROR(ENOMEM));
      return false;
    }
    // Write flag 0 makes the context read-only. `this` is the opaque pointer for the static
    // callbacks, which stays valid because Input can be neither copied nor assigned.
    pb_ = avio_alloc_context(buffer, kIoBufferBytes, 0, this, &Input::readPacket, nullptr, &Input::seekTo);
    if (!pb_) {
      av_free(buffer);
      error = probeErrorText(AVERROR(ENOMEM));
      return false;
    }
    // On this failure, pb_ is already a member, so the destructor frees it.
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) {
      error = probeErrorText(AVERROR(ENOMEM));
      return false;
    }
    fmt->pb = pb_;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Replacing io_open makes every nested open fail with EPERM, and the whitelist limits
    // protocols to "file" as well.
    fmt->io_open = &refuseNestedOpen;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // The URL is empty because every byte comes through pb_.
    int rc = avformat_open_input(&fmt, "", nullptr, &opts);  // frees fmt on failure
    av_dict_free(&opts);
    if (rc < 0) {
      // readError_ is preferred because readPacket turns every byte-source failure into a bare
      // EIO.
      error = readError_.empty() ? probeErrorText(rc) : readError_;
      return false;
    }
    // Stored only once the open succeeds; if stream probing then fails, the destructor still
    // closes it.
    fmt_ = fmt;
    rc = avformat_find_stream_info(fmt_, nullptr);
    if (rc < 0) {
      error = readError_.empty() ? probeErrorText(rc) : readError_;
      return false;
    }
    return true;
  }

  static int readPacket(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<Input*>(opaque);
    if (size <= 0) return 0;
    if (self->pos_ >= self->size_) return AVERROR_EOF;
    // Reads are clamped to the bytes left: size 100, pos_ 90 and size 64 read 10.
    const size_t want = size_t(std::min<uint64_t>(uint64_t(size), self->size_ - self->pos_));
    int64_t got;
    if (self->fd_) {
      do {
        // pread leaves the descriptor's own offset alone, so pos_ is the only position. A call
        // interrupted by a signal is retried.
        got = ::pread(self->fd_.get(), buf, want, off_t(self->pos_));
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        const int err = errno;
        return AVERROR(err);
      }
    } else {
      std::string error;
      got = self->read_(self->pos_, buf, want, error);
      // A source that claims more than it was asked for would overrun buf, so that is treated like
      // a negative return, keeping its error text.
      if (got < 0 || uint64_t(got) > want) {
        self->readError_ = error.empty() ? "virtual video read failed" : error;
        return AVERROR(EIO);
      }
    }
    // A zero-byte answer before size_ also ends the input.
    if (got == 0) return AVERROR_EOF;
    self->pos_ += uint64_t(got);
    return int(got);
  }

  static int64_t seekTo(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<Input*>(opaque);
    // AVSEEK_FORCE is stripped because seeking here only sets pos_.
    whence &= ~AVSEEK_FORCE;
    // AVSEEK_SIZE reports the length without moving; a size above INT64_MAX cannot be returned and
    // is refused.
    if (whence == AVSEEK_SIZE) return self->size_ <= uint64_t(INT64_MAX) ? int64_t(self->size_) : AVERROR(EINVAL);
    int64_t base;
    if (whence == SEEK_SET) base = 0;
    else if (whence == SEEK_CUR) base = int64_t(self->pos_);
    else if (whence == SEEK_END) base = int64_t(self->size_);
    else return AVERROR(EINVAL);
    int64_t target;
    // A target that overflows or is negative is refused and pos_ is left as it was. A target past
    // the end is accepted, and the next read returns EOF.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
    self->pos_ = uint64_t(target);
    return target;
  }

  UniqueFd fd_;  // closed after libavformat has let go of the input (members go last)
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
  std::function<int64_t(uint64_t, uint8_t*, size_t, std::string&)> read_;
  std::string readError_;
  AVIOContext* pb_ = nullptr;
  AVFormatContext* fmt_ = nullptr;
};

// Returns null on any failure. pkt_timebase tells the decoder the units of the stream's packet
// timestamps.
CodecPtr openDecoder(const AVStream* st) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return nullptr;
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  if (avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) return nullptr;
  ctx->pkt_timebase = st->time_base;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

// Reads packets of stream `index` into the decoder and hands every decoded
// frame to `onFrame` until it returns false or the stream ends (the decoder is
// drained at the end). False when reading or decoding failed.
template <typename OnFrame>
bool decodeStream(Input& in, int index, AVCodecContext* dec, OnFrame&& onFrame, std::string& error) {
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) {
    error = probeErrorText(AVERROR(ENOMEM));
    return false;
  }
  bool draining = false;
  for (;;) {
    if (!draining) {
      const int rc = av_read_frame(in.fmt(), pkt.get());
      if (rc == AVERROR_EOF) {
        draining = true;
        // A null packet puts the decoder in drain mode; from then on only frames are taken, until
        // it reports EOF.
        avcodec_send_packet(dec, nullptr);
      } else if (rc < 0) {
        error = in.readError().empty() ? probeErrorText(rc) : in.readError();
        return false;
      } else {
        const bool ours = pkt->stream_index == index;
        // A damaged packet is skipped, as players do; the next one decodes.
        if (ours) avcodec_send_packet(dec, pkt.get());
        av_packet_unref(pkt.get());
        // A packet of another stream goes straight back to reading without polling the decoder.
        if (!ours) continue;
      }
    }
    for (;;) {
      const int rc = avcodec_receive_frame(dec, frame.get());
      // EAGAIN means the decoder needs another packet before it can give a frame.
      if (rc == AVERROR(EAGAIN)) break;
      if (rc == AVERROR_EOF) return true;
      if (rc < 0) {
        // A decode error while draining ends the stream as a success; outside draining, the loop
        // reads on to the next packet.
        if (draining) return true;
        break;
      }
      const bool more = onFrame(frame.get());
      av_frame_unref(frame.get());
      // When onFrame asks to stop, the result is still true, because reading did not fail.
      if (!more) return true;
    }
  }
}

// A page number: a JSON number, or a text of at most 64 bytes whose leading
// part is a decimal number; anything else 0.
double readSeconds(const Json* v) {
  // For example, " +1.5s" gives 1.5 (parsing stops at 's'), "abc" gives 0, and "1e999" gives
  // infinity.
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return 0;
  const std::string& s = v->get_ref<const std::string&>();
  if (s.size() > 64) return 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  if (p < end && *p == '+') p++;
  double out = 0;
  // from_chars takes a leading '-' but not '+', which is why '+' is skipped above.
  auto res = std::from_chars(p, end, out, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range: keep the sign, the range check then refuses it.
    return (p < end && *p == '-') ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::infinity();
  }
  return res.ec == std::errc() ? out : 0;
}

// The fallback key is used only when member finds nothing for `key`. A present key wins whatever
// its value, and readSeconds then reads it.
const Json* firstPresent(const Json& obj, const char* key, const char* fallback) {
  const Json* v = kvn::json::member(obj, key);
  return v ? v : kvn::json::member(obj, fallback);
}

std::string nonEmptyText(const Json& obj, const char* key) {
  std::optional<std::string> s = kvn::json::getString(obj, key);
  return s ? *s : std::string();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a URL path; nullopt for a broken escape or an encoded NUL.
std::optional<std::string> percentDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two characters after '%': "%4" at the end of the text gives nullopt.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    // "%00" is refused, because a decoded NUL would cut the path short at open.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// True only when the marker is followed by a character other than '/', '?' or '#'. So
// "a/__qarn_video__/x" matches, while "a/__qarn_video__/" and "a/__qarn_video__/?q" do not.
bool hasTokenAfter(const std::string& ref, const char* marker) {
  const size_t at = ref.find(marker);
  if (at == std::string::npos) return false;
  const size_t from = at + std::strlen(marker);
  return from < ref.size() && ref[from] != '/' && ref[from] != '?' && ref[from] != '#';
}

// Ceiling division for positive b: 7 and 2 give 4. For negative a, truncation toward zero is
// already the ceiling: -7 and 2 give -3.
int64_t ceilDiv(int64_t a, int64_t b) {  // b > 0
  const int64_t q = a / b;
  return (a % b != 0 && a > 0) ? q + 1 : q;
}

}  // namespace

std::string KVNMediaQarnReadFailureText(const std::string& message) {
  // Empty text gets a fallback message. Text that already starts with the prefix is returned
  // unchanged, so wrapping twice does not double it.
  const std::string text = message.empty() ? "未知错误" : message;
  if (text.rfind(kReadFailurePrefix, 0) == 0) return text;
  return std::string(kReadFailurePrefix) + "：" + text;
}

KVNAudioExtractRequest KVNAudioParseExtractRequest(const Json& payload) {
  KVNAudioExtractRequest r;
  if (!payload.is_object()) return r;
  // The source is the first of "url", "path" and "filePath" that yields text.
  r.source = nonEmptyText(payload, "url");
  if (r.source.empty()) r.source = nonEmptyText(payload, "path");
  if (r.source.empty()) r.source = nonEmptyText(payload, "filePath");
  r.startSec = readSeconds(firstPresent(payload, "startSec", "startTimeSec"));
  r.endSec = readSeconds(firstPresent(payload, "endSec", "endTimeSec"));
  return r;
}

KVNMediaSourceRef KVNMediaResolveSource(const std::string& reference) {
  KVNMediaSourceRef out;
  if (reference.find('\0') != std::string::npos) return out;  // no path holds a NUL
  // The markers are checked first, so even a "file:" URL holding a marker and token goes to the
  // opener.
  if (hasTokenAfter(reference, kQarnVideoMarker) || hasTokenAfter(reference, kQarnSourceMarker)) {
    out.kind = KVNMediaSourceRef::qarn;
    return out;
  }
  if (reference.rfind("file:", 0) == 0) {
    std::string rest = reference.substr(5);
    const size_t cut = rest.find_first_of("?#");
    if (cut != std::string::npos) rest.resize(cut);
    if (rest.rfind("//", 0) == 0) {
      // An authority: only the local host (empty or "localhost") names a file here.
      const size_t slash = rest.find('/', 2);
      const std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
      if (!host.empty() && host != "localhost") return out;
      rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    if (rest.empty() || rest[0] != '/') return out;
    std::optional<std::string> path = percentDecode(rest);
    if (!path || path->empty()) return out;
    out.kind = KVNMediaSourceRef::file;
    out.path = std::move(*path);
    return out;
  }
  // A bare absolute path is taken as is, without percent-decoding; any other reference stays
  // unresolved.
  if (!reference.empty() && reference[0] == '/') {
    out.kind = KVNMediaSourceRef::file;
    out.path = reference;
  }
  return out;
}

KVNMediaReply probeVideoMetadata(const Json& payload) {
  const std::string path = nonEmptyText(payload, "filePath");
  if (path.empty()) return fail("invalid_path", "File path is empty");
  Input in;
  std::string error;
  // The detail in `error` is dropped; every open failure gets the same code and message.
  if (!in.openFile(path, error)) return fail("asset_error", "Failed to create AVURLAsset");
  const int vi = in.firstStream(AVMEDIA_TYPE_VIDEO);
  if (vi < 0) return fail("no_video", "No video track found in file");
  const AVStream* st = in.fmt()->streams[vi];

  double duration = 0;
  // The container's duration is preferred, then the stream's; when neither is known and positive,
  // 0 is reported.
  if (in.fmt()->duration != AV_NOPTS_VALUE && in.fmt()->duration > 0)
    duration = double(in.fmt()->duration) / AV_TIME_BASE;
  else if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
    duration = double(st->duration) * av_q2d(st->time_base);
  AVRational rate = st->avg_frame_rate;
  // r_frame_rate is used when avg_frame_rate is unset, and fps is 0 when neither is a positive
  // ratio.
  if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
  const float fps = (rate.num > 0 && rate.den > 0) ? float(av_q2d(rate)) : 0.0f;

  Json reply = Json::object();
  reply["durationSec"] = duration;
  // Negative dimensions in the codec parameters are reported as 0.
  reply["width"] = double(std::max(0, st->codecpar->width));
  reply["height"] = double(std::max(0, st->codecpar->height));
  reply["fps"] = fps;
  reply["hasAudio"] = in.firstStream(AVMEDIA_TYPE_AUDIO) >= 0;
  reply["nativeEngine"] = kKVNNativeEngine;
  return succeed(std::move(reply));
}

KVNMediaReply decodeFrameNative(const Json& payload) {
  const std::string path = nonEmptyText(payload, "filePath");
  if (path.empty()) return fail("invalid_path", "File path is empty");
  const double t = kvn::json::getNumber(payload, "timestampSec").value_or(0.0);

  Input in;
  std::string error;
  if (!in.openFile(path, error))
    return fail("reader_error", error.empty() ? "Failed to create AVAssetReader" : error);
  const int vi = in.firstStream(AVMEDIA_TYPE_VIDEO);
  if (vi < 0) return fail("no_video", "No video track found");
  AVStream* st = in.fmt()->streams[vi];
  CodecPtr dec = openDecoder(st);
  if (!dec) return fail("read_start_error", "Failed to start reading video frame");
  // A time before the start or beyond any media has no frame.
  if (!std::isfinite(t) || t < 0 || t > kKVNMediaMaxTimeSec)
    return fail("decode_error", "Frame decoding produced no output");

  // The frame shown somewhere in [t, t + 1/30 s), t taken at 1/600 s.
  const AVRational tb = st->time_base;
  // The time is rounded to 1/600 s. For example, t 2.0 gives 1200 ticks, and with a stream time
  // base of 1/90000, from is origin + 180000 and to is origin + 183000 (20 ticks, 1/30 s, later).
  const int64_t ticks = std::llround(t * 600);
  const int64_t origin = in.origin(tb, st);
  const int64_t from = origin + av_rescale_q(ticks, AVRational{1, 600}, tb);
  const int64_t to = origin + av_rescale_q(ticks + 20, AVRational{1, 600}, tb);
  // With max_ts at `from`, the seek lands at or before the target. A t that rounds to 0 ticks
  // reads from the start without seeking.
  if (ticks > 0) avformat_seek_file(in.fmt(), vi, INT64_MIN, from, from, 0);  // from the start when it fails

  AVRational fr = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
  // One nominal frame in stream units, at least 1; for example, 30 fps at 1/90000 gives 3000. It
  // stands in for frames that carry no duration.
  const int64_t nominal = (fr.num > 0 && fr.den > 0) ? std::max<int64_t>(1, av_rescale_q(1, av_inv_q(fr), tb)) : 1;
  FramePtr picked(av_frame_alloc());
  if (!picked) return fail("decode_error", "Frame decoding produced no output");
  bool found = false;
  decodeStream(
      in, vi, dec.get(),
      [&](AVFrame* f) {
        // Frames ending at or before `from` are skipped, and a frame starting at or after `to`
        // ends the search with nothing. The first frame in between is taken, as is any frame
        // without a timestamp.
        const int64_t pts = f->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE) {
          if (pts >= to) return false;
          const int64_t dur = f->pkt_duration > 0 ? f->pkt_duration : nominal;
          if (pts + dur <= from) return true;
        }
        // If av_frame_ref fails, found stays false and the call ends in decode_error.
        found = av_frame_ref(picked.get(), f) == 0;
        return false;
      },
      error);
  if (!found) return fail("decode_error", "Frame decoding produced no output");

  // Converted to 32-bit BGRA, as the frame would be shown.
  const int w = picked->width, h = picked->height;
  // av_image_check_size bounds w and h before they size the w * h * 4 byte buffer below.
  if (w <= 0 || h <= 0 || av_image_check_size(unsigned(w), unsigned(h), 0, nullptr) < 0)
    return fail("decode_error", "Frame decoding produced no output");
  // Source and target sizes are equal, so only the pixel format changes; point sampling adds no
  // filtering.
  SwsPtr sws(sws_getContext(w, h, AVPixelFormat(picked->format), w, h, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr,
                            nullptr));
  if (!sws) return fail("decode_error", "Frame decoding produced no output");
  const int64_t stride = int64_t(w) * 4;
  std::vector<uint8_t> bgra(size_t(stride * h));
  uint8_t* dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {int(stride), 0, 0, 0};
  // sws_scale returns the number of output rows written; anything but h counts as a failed decode.
  if (sws_scale(sws.get(), picked->data, picked->linesize, 0, h, dst, dstStride) != h)
    return fail("decode_error", "Frame decoding produced no output");

  Json reply = Json::object();
  reply["width"] = unsigned(w);
  reply["height"] = unsigned(h);
  reply["timestampSec"] = t;
  reply["format"] = "BGRA32";
  return succeed(std::move(reply));
}

KVNMediaReply extractAudioNative(const Json& payload, const KVNMediaSourceOpener& openSource) {
  const KVNAudioExtractRequest req = KVNAudioParseExtractRequest(payload);
  if (req.source.empty()) return fail("invalid_args", "path or url is required");
  const double start = req.startSec, end = req.endSec;
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || !(start < end))
    return fail("invalid_range", "invalid audio range");
  if (end - start > kKVNAudioMaxRangeSec) return fail("range_too_long", "audio range exceeds 30s");
  // Keeps the sample arithmetic below within 64 bits.
  if (end > kKVNMediaMaxTimeSec) return fail("invalid_range", "invalid audio range");

  // This test looks for the bare name only, so `word` adds the read-failure prefix to any source
  // that mentions it, even one that KVNMediaResolveSource did not route to the opener.
  const bool qarnVideo = req.source.find("__qarn_video__") != std::string::npos;
  auto word = [&](const std::string& m) { return qarnVideo ? KVNMediaQarnReadFailureText(m) : m; };

  // Open the source.
  const KVNMediaSourceRef ref = KVNMediaResolveSource(req.source);
  KVNMediaSourceAccess access;  // outlives the input that reads through it
  Input in;
  std::string error;
  bool opened = false;
  if (ref.kind == KVNMediaSourceRef::unsupported) return fail("source", word("unsupported audio source"));
  if (ref.kind == KVNMediaSourceRef::qarn) {
    bool have;
    if (openSource) {
      // The opener fills `access` with either a file path or a byte reader with its size; the path
      // is preferred below.
      have = openSource(req.source, access, error);
    } else {
      have = false;
      error = hasTokenAfter(req.source, kQarnVideoMarker) ? "virtual video not found" : "source file not found";
    }
    if (!have) return fail("source", word(error.empty() ? "missing audio source" : error));
    if (!access.filePath.empty()) opened = in.openFile(access.filePath, error);
    else if (access.read) opened = in.openBytes(access.size, access.read, error);
    else return fail("source", word("missing audio source"));
  } else {
    // With an opener, a file reference also goes through it: the store counts a
    // reader on a registered file until the job ends.
    if (openSource && !openSource(req.source, access, error))
      return fail("source", word(error.empty() ? "missing audio source" : error));
    // The opener may name a different path for the same reference; otherwise the resolved path is
    // opened.
    opened = in.openFile(access.filePath.empty() ? ref.path : access.filePath, error);
  }
  if (!opened) {
    // A failure of the byte source is reported as read_failed with its own text; any other open
    // failure gets a generic source message.
    if (!in.readError().empty()) return fail("read_failed", word(in.readError()));
    return fail("source", word("missing audio source"));
  }

  const int ai = in.firstStream(AVMEDIA_TYPE_AUDIO);
  if (ai < 0) {
    if (!in.readError().empty()) return fail("read_failed", word(in.readError()));
    return fail("no_audio_track", "no_audio_track");
  }
  AVStream* st = in.fmt()->streams[ai];

  // Output: the track's rate (48 kHz when it names none), mono stays mono,
  // every other layout is mixed to stereo.
  const int srcChannels = st->codecpar->ch_layout.nb_channels;
  const int rate = st->codecpar->sample_rate > 0 ? st->codecpar->sample_rate : 48000;
  const int channels = srcChannels == 1 ? 1 : 2;
  // Rates and channel counts above the limits are refused before decoding. A track with 0 channels
  // passes, and its frames then supply their own layout.
  if (rate > kKVNAudioMaxSampleRate || srcChannels < 0 || srcChannels > kKVNAudioMaxChannels)
    return fail("reader_error", "cannot add audio reader output");
  CodecPtr dec = openDecoder(st);
  if (!dec) return fail("read_start_error", word("Failed to start reading audio track"));

  // Wanted samples [first, last) at the output rate, from the timeline's start.
  const int64_t startTicks = std::llround(start * 600), endTicks = std::llround(end * 600);
  // Samples are counted from the timeline's start, rounded up. For example, start 1.5 s at 44100
  // Hz gives 900 ticks and first 66150, and end 2.0 s gives last 88200.
  const int64_t first = ceilDiv(startTicks * rate, 600);
  const int64_t last = ceilDiv(endTicks * rate, 600);
  const uint64_t frameBytes = uint64_t(channels) * 2;
  // last >= first, because end > start and ceilDiv never decreases. The example gives 22050
  // frames, or 88200 bytes in stereo 16-bit.
  const uint64_t wantedBytes = uint64_t(last - first) * frameBytes;

  const AVRational tb = st->time_base;
  const int64_t origin = in.origin(tb, st);
  // Decoding starts half a second before the range, so that codecs that build
  // on earlier packets (AAC, Opus, MP3) are settled by the first wanted sample.
  const int64_t preRollTicks = 300;
  // 300 ticks at 1/600 s is the half second of pre-roll.
  const int64_t seekTs = origin + av_rescale_q(startTicks - preRollTicks, AVRational{1, 600}, tb);
  // No seek is made when the start lies within the first half second; if the seek fails, seeked
  // stays false and reading starts from the beginning.
  bool seeked = startTicks > preRollTicks && avformat_seek_file(in.fmt(), ai, INT64_MIN, seekTs, seekTs, 0) >= 0;
  bool firstFrame = true, overshot = false;
  // One time-base unit in samples, rounded up, plus one; for example, a 1/1000 time base at 48000
  // Hz gives 49.
  const int64_t tolerance = av_rescale_q_rnd(1, tb, AVRational{1, rate}, AV_ROUND_UP) + 1;

  AVChannelLayout outLayout;
  // channels is 1 or 2, so the output layout is the default mono or stereo one.
  av_channel_layout_default(&outLayout, channels);
  SwrPtr swr;
  AVChannelLayout inLayout{};
  int inRate = 0, inFormat = -1;
  std::vector<int16_t> mixed;
  std::string pcm;
  // The reservation never exceeds kKVNAudioMaxPcmBytes, however long the wanted range is.
  pcm.reserve(size_t(std::min(wantedBytes, kKVNAudioMaxPcmBytes)));
  // Samples before written are already in pcm, so overlapping frames never add the same sample
  // twice.
  int64_t written = first;  // the next sample the PCM wants
  int64_t nextPos = 0;
  bool failed = false, tooLarge = false;

  bool readOk = false;
  // There are at most two passes; the second runs only after the first one overshot.
  for (int attempt = 0; attempt < 2; attempt++) {
    readOk = decodeStream(
        in, ai, dec.get(),
        [&](AVFrame* f) {
          // (Re)build the converter when the decoded format changes.
          AVChannelLayout layout{};
          // When the frame's layout is unspecified, the default layout for its channel count is
          // used, falling back to the track's count when the frame gives none.
          if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels <= 0) {
            av_channel_layout_default(&layout, f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : srcChannels);
          } else if (av_channel_layout_copy(&layout, &f->ch_layout) < 0) {
            failed = true;
            return false;
          }
          if (layout.nb_channels <= 0 || layout.nb_channels > kKVNAudioMaxChannels || f->sample_rate <= 0 ||
              f->sample_rate > kKVNAudioMaxSampleRate) {
            av_channel_layout_uninit(&layout);
            failed = true;
            return false;
          }
          // The converter is rebuilt only when rate, sample format or layout differ from the last
          // frame's. inLayout then takes over `layout`, which is why only the other branch uninits
          // it.
          if (!swr || f->sample_rate != inRate || f->format != inFormat ||
              av_channel_layout_compare(&layout, &inLayout) != 0) {
            SwrContext* s = nullptr;
            if (swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_S16, rate, &layout, AVSampleFormat(f->format),
                                    f->sample_rate, 0, nullptr) < 0 ||
                swr_init(s) < 0) {
              swr_free(&s);
              av_channel_layout_uninit(&layout);
              failed = true;
              return false;
            }
            swr.reset(s);
            av_channel_layout_uninit(&inLayout);
            inLayout = layout;
            inRate = f->sample_rate;
            inFormat = f->format;
          } else {
            av_channel_layout_uninit(&layout);
          }
          // swr_get_out_samples counts the samples the converter has buffered as well as this
          // frame's.
          const int capacity = swr_get_out_samples(swr.get(), f->nb_samples);
          if (capacity < 0) {
            failed = true;
            return false;
          }
          // The extra entries for one frame of channels are slack beyond the capacity swr_convert
          // is given.
          mixed.resize(size_t(capacity) * size_t(channels) + size_t(channels));
          uint8_t* out[1] = {reinterpret_cast<uint8_t*>(mixed.data())};
          const int n = swr_convert(swr.get(), out, capacity, const_cast<const uint8_t**>(f->extended_data),
                                    f->nb_samples);
          if (n < 0) {
            failed = true;
            return false;
          }
          // Where this frame's first sample lies on the timeline.
          // Frames follow each other without gaps unless their timestamp says
          // otherwise by more than the container's timestamp precision
          // (Matroska keeps milliseconds, about 48 samples at 48 kHz).
          int64_t pos = nextPos;
          if (f->best_effort_timestamp != AV_NOPTS_VALUE) {
            const int64_t stamped = av_rescale_q_rnd(f->best_effort_timestamp - origin, tb, AVRational{1, rate},
                                                     AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
            // The first frame always takes its timestamp. Later frames follow on from the previous
            // one unless their stamp differs by more than the tolerance.
            if (firstFrame || std::llabs(stamped - nextPos) > tolerance) pos = stamped;
          }
          nextPos = pos + n;
          if (firstFrame) {
            firstFrame = false;
            // A seek that landed inside the range (demuxers with coarse
            // indexes): read again from the start instead.
            if (seeked && pos > first) {
              overshot = true;
              return false;
            }
          }
          // The frame's span [pos, pos + n) is clipped to [written, last). For example, pos 66000,
          // n 1024 and written 66150 append samples 66150 to 67024, starting 150 frames into
          // mixed.
          const int64_t from = std::max(pos, written);
          const int64_t to = std::min<int64_t>(pos + n, last);
          if (from < to) {
            const uint64_t add = uint64_t(to - from) * frameBytes;
            // The limit is checked before appending, so pcm never grows past kKVNAudioMaxPcmBytes.
            if (uint64_t(pcm.size()) + add > kKVNAudioMaxPcmBytes) {
              tooLarge = true;
              return false;
            }
            pcm.append(reinterpret_cast<const char*>(mixed.data()) + uint64_t(from - pos) * frameBytes, size_t(add));
            written = to;
          }
          // Decoding stops once a frame reaches `last`.
          return pos + n < last;
        },
        error);
    if (!overshot || failed || tooLarge) break;
    // State is reset for a pass from the start: the converter is dropped so it is rebuilt,
    // timestamps are tracked anew, and the decoder is flushed. With seeked false, the overshoot
    // check cannot fire again.
    overshot = false;
    seeked = false;
    firstFrame = true;
    nextPos = 0;
    swr.reset();
    av_channel_layout_uninit(&inLayout);
    inFormat = -1;
    avcodec_flush_buffers(dec.get());
    // The seek to the origin has max_ts at the origin, so it cannot land after the start; if it
    // fails, the job ends as read_failed.
    if (avformat_seek_file(in.fmt(), ai, INT64_MIN, INT64_MIN, origin, 0) < 0) {
      failed = true;
      break;
    }
  }
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);

  if (tooLarge) return fail("pcm_too_large", "pcm exceeds 32MB");
  if (!readOk || failed) {
    if (!in.readError().empty()) return fail("read_failed", word(in.readError()));
    return fail("read_failed", word(error.empty() ? "Audio extraction failed" : error));
  }
  if (pcm.size() % frameBytes != 0) return fail("read_failed", "decoded pcm size is not a whole number of frames");

  Json reply = Json::object();
  // The text is empty when no samples fell in the range, for example when the range lies past the
  // end of the track.
  reply["pcmBase64"] = pcm.empty() ? std::string() : kvn::base64Encode(pcm);
  reply["byteLength"] = uint64_t(pcm.size());
  reply["sampleRate"] = double(rate);
  reply["channels"] = channels;
  // frames is the number of per-channel samples: bytes divided by frameBytes (2 bytes per
  // channel).
  reply["frames"] = uint64_t(pcm.size()) / frameBytes;
  reply["startSec"] = start;
  return succeed(std::move(reply));
}

}  // namespace kvn::media
