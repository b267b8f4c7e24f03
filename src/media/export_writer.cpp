// Export writer on libavformat/libavcodec/libswscale/libswresample.
// See export_writer.h.

#include "media/export_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "media/export_frames.h"

namespace kvn::media {

namespace {

// The encoders' own threads; libx264/libx265 pools are invisible to
// ThreadSanitizer, so a TSan build keeps them to one thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSingleThreaded = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSingleThreaded = true;
#else
constexpr bool kSingleThreaded = false;
#endif
#else
constexpr bool kSingleThreaded = false;
#endif

constexpr int64_t kMicros = 1000000;
// Pictures may run this far ahead of the audio written while audio is still coming.
constexpr double kVideoLeadSec = 1.0;
constexpr uint32_t kMaxAudioTrackChannels = 8;
// One remixed or resampled chunk may not need more memory than this.
constexpr uint64_t kMaxAudioChunkBytes = 64ull << 20;
constexpr int kAacBitRate = 160000;

std::string averrText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

}  // namespace

KVNExportCodec KVNExportCodecFromText(const std::string& text) {
  if (startsWithIgnoringASCIICase(text, "hevc") || startsWithIgnoringASCIICase(text, "hvc") ||
      startsWithIgnoringASCIICase(text, "hev"))
    return KVNExportCodec::hevc;
  if (startsWithIgnoringASCIICase(text, "prores")) return KVNExportCodec::prores422;
  return KVNExportCodec::h264;
}

const char* KVNExportCodecName(KVNExportCodec codec) {
  switch (codec) {
    case KVNExportCodec::hevc:
      return "hevc";
    case KVNExportCodec::prores422:
      return "prores";
    default:
      return "h264";
  }
}

kvn::Error KVNExportError(int code, const KVNExportWriter* writer, const std::string& text) {
  kvn::Error e{kKVNMediaErrorDomain, code, text.empty() ? std::string("export failed") : text};
  if (!writer) return e;
  const kvn::Error& we = writer->writerError();
  const bool hasError = !we.domain.empty() || we.code != 0;
  if (!hasError && writer->status() == KVNWriterStatus::writing) return e;
  e.message += KVNFormat(" (writer status %ld", long(writer->status()));
  if (hasError) {
    e.message += KVNFormat(", %s %ld", we.domain.empty() ? "?" : we.domain.c_str(), long(we.code));
    if (!we.message.empty()) e.message += ": " + we.message;
  }
  e.message += ")";
  return e;
}

void KVNExportRemix(const float* in, uint32_t inChannels, float* out, uint32_t outChannels, uint64_t frames) {
  if (!in || !out || inChannels == 0 || outChannels == 0) return;
  for (uint64_t f = 0; f < frames; f++) {
    const float* src = in + f * inChannels;
    float* dst = out + f * outChannels;
    if (inChannels == outChannels || inChannels == 1) {
      for (uint32_t j = 0; j < outChannels; j++) dst[j] = src[std::min(j, inChannels - 1)];
    } else if (outChannels == 1) {
      const uint32_t n = std::min<uint32_t>(inChannels, 8);
      double sum = 0;
      for (uint32_t c = 0; c < n; c++) sum += src[c];
      dst[0] = float(sum / n);
    } else {
      dst[0] = src[0];
      for (uint32_t j = 1; j < outChannels; j++) dst[j] = src[1];
    }
  }
}

struct KVNExportWriter::Impl {
  AVFormatContext* fmt = nullptr;
  AVStream* vst = nullptr;
  AVStream* ast = nullptr;
  AVCodecContext* venc = nullptr;
  AVCodecContext* aenc = nullptr;
  SwsContext* sws = nullptr;
  SwrContext* swr = nullptr;
  uint32_t swrInRate = 0;
  AVAudioFifo* fifo = nullptr;
  AVFrame* vframe = nullptr;
  AVFrame* srcFrame = nullptr;  // wraps the page's pixels for the scaler
  AVFrame* aframe = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<uint8_t> padded;  // an odd-sized picture grown to the even coded size
  std::vector<float> mix;    // remixed chunk, interleaved
  std::vector<float> planar; // deinterleaved or resampled chunk, one run per channel

  ~Impl() {
    if (fmt) {
      if (fmt->pb) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
    avcodec_free_context(&venc);
    avcodec_free_context(&aenc);
    sws_freeContext(sws);
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
    av_frame_free(&vframe);
    av_frame_free(&srcFrame);
    av_frame_free(&aframe);
    av_packet_free(&pkt);
  }
};

KVNExportWriter::KVNExportWriter() : impl_(std::make_unique<Impl>()) {}

KVNExportWriter::~KVNExportWriter() {
  if (status_ != KVNWriterStatus::completed) cancel();
}

const char* KVNExportWriter::container() const { return codec_ == KVNExportCodec::prores422 ? "mov" : "mp4"; }

void KVNExportWriter::removeTemp() {
  if (impl_ && impl_->fmt && impl_->fmt->pb) avio_closep(&impl_->fmt->pb);
  output_.reset();
}

void KVNExportWriter::cancel() {
  if (status_ == KVNWriterStatus::completed) return;
  if (status_ == KVNWriterStatus::writing || status_ == KVNWriterStatus::unknown) status_ = KVNWriterStatus::cancelled;
  removeTemp();
  impl_ = std::make_unique<Impl>();  // encoders, scaler, resampler and buffers go now
}

bool KVNExportWriter::fail(const std::string& text, int averr) {
  if (status_ == KVNWriterStatus::writing) {
    status_ = KVNWriterStatus::failed;
    writerError_ = {"libav", averr, text + (averr ? ": " + averrText(averr) : std::string())};
  }
  return false;
}

namespace {

// The codec context for the video encoder, or nullptr.
AVCodecContext* makeVideoEncoder(const KVNExportSettings& s, int codedW, int codedH, bool globalHeader) {
  const char* name = s.codec == KVNExportCodec::hevc        ? "libx265"
                     : s.codec == KVNExportCodec::prores422 ? "prores_ks"
                                                            : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  c->width = codedW;
  c->height = codedH;
  c->time_base = AVRational{1, int(kMicros)};
  c->framerate = AVRational{30, 1};
  c->sample_aspect_ratio = AVRational{1, 1};
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  c->thread_count = kSingleThreaded ? 1 : 0;
  if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (s.codec == KVNExportCodec::prores422) {
    c->pix_fmt = AV_PIX_FMT_YUV422P10LE;
    av_opt_set(c->priv_data, "profile", "standard", 0);
    av_opt_set(c->priv_data, "vendor", "apl0", 0);
  } else {
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->bit_rate = s.bitrate;
    c->gop_size = 60;
    if (!s.preset.empty()) av_opt_set(c->priv_data, "preset", s.preset.c_str(), 0);
    if (s.codec == KVNExportCodec::hevc) {
      av_opt_set(c->priv_data, "x265-params",
                 kSingleThreaded ? "log-level=error:pools=none:frame-threads=1" : "log-level=error", 0);
    }
  }
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  return c;
}

AVCodecContext* makeAudioEncoder(uint32_t channels, uint32_t rate, bool globalHeader) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec || channels == 0 || channels > kMaxAudioTrackChannels || rate == 0 || rate > 96000) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = int(rate);
  av_channel_layout_default(&c->ch_layout, int(channels));
  c->bit_rate = kAacBitRate;
  c->time_base = AVRational{1, int(rate)};
  if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  return c;
}

// Checks the output path: absolute, in an existing folder, not itself a folder.
bool outputPathUsable(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty() || path.find('\0') != std::string::npos || path.front() != '/' || path.back() == '/') return false;
  std::error_code ec;
  const fs::path p(path);
  if (!fs::is_directory(p.parent_path(), ec)) return false;
  if (fs::is_directory(p, ec)) return false;
  return true;
}

constexpr const char* kTemporaryMarker = ".kvnexport-";
constexpr size_t kTemporarySuffixChars = 6;
constexpr size_t kTemporaryNameChars = 200;  // of the target's name, in a temporary's name
constexpr const char* kRecordSuffix = ".export";
constexpr size_t kRecordHexChars = 16;
constexpr size_t kMaxRecordBytes = 8192;  // a record holds one path and a line break
constexpr int kNameAttempts = 32;

// The folder of the records of named export files.
std::filesystem::path recordFolder() {
  return kvn::paths::applicationSupport() / "Korvane" / "exports-in-progress";
}

// A name of the writer's own temporaries: "." <name> ".kvnexport-" and six letters or digits.
bool isTemporaryName(const std::string& name) {
  const size_t marker = std::strlen(kTemporaryMarker);
  if (name.size() < 2 + marker + kTemporarySuffixChars || name[0] != '.') return false;
  const size_t at = name.size() - kTemporarySuffixChars - marker;
  if (name.compare(at, marker, kTemporaryMarker) != 0) return false;
  return std::all_of(name.end() - kTemporarySuffixChars, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// A name of a record: sixteen lower-case hex digits and ".export".
bool isRecordName(const std::string& name) {
  return name.size() == kRecordHexChars + std::strlen(kRecordSuffix) && endsWith(name, kRecordSuffix) &&
         std::all_of(name.begin(), name.begin() + kRecordHexChars,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A fresh temporary's path beside `target`, "" when the random source fails.
std::string temporaryBeside(const std::string& target) {
  const std::filesystem::path p(target);
  std::string name = p.filename().string();
  if (name.size() > kTemporaryNameChars) name.resize(kTemporaryNameChars);
  const std::string suffix = kvn::randomHex(kTemporarySuffixChars / 2);
  if (suffix.size() != kTemporarySuffixChars) return {};
  return (p.parent_path() / ("." + name + kTemporaryMarker + suffix)).string();
}

bool writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + off, bytes.size() - off, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// The record of one named export file, for as long as the file has its name. The
// writing process holds an exclusive lock on it, which ends with the process however
// the process ends: a record whose lock can be taken belongs to an export that will
// never finish. Destroying the record removes it (after its file is gone).
class TemporaryRecord {
 public:
  // A record naming `path`; null when none can be made (the export goes on without one).
  static std::unique_ptr<TemporaryRecord> make(const std::string& path) {
    const std::filesystem::path folder = recordFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (int attempt = 0; attempt < kNameAttempts; attempt++) {
      std::string file = kvn::randomHex(kRecordHexChars / 2);
      if (file.size() != kRecordHexChars) return nullptr;
      file += kRecordSuffix;
      const std::string name = (folder / file).string();
      UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd && errno == EEXIST) continue;
      if (!fd) break;
      std::unique_ptr<TemporaryRecord> record(new TemporaryRecord(name, std::move(fd)));
      if (::flock(record->fd_.get(), LOCK_EX | LOCK_NB) != 0 || !record->name(path)) return nullptr;
      return record;
    }
    KVNLog("[KVN] export: no record of the file beside the target can be kept in %s",
           KVNLogEscape(folder.string()).c_str());
    return nullptr;
  }
  ~TemporaryRecord() { ::unlink(path_.c_str()); }
  TemporaryRecord(const TemporaryRecord&) = delete;
  TemporaryRecord& operator=(const TemporaryRecord&) = delete;

  // Names `path` (before the file exists, so that no file is ever unrecorded).
  bool name(const std::string& path) {
    return ::ftruncate(fd_.get(), 0) == 0 && writeAll(fd_.get(), path + "\n");
  }

 private:
  TemporaryRecord(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// Unnamed files are tried unless the environment asks for the named file that file
// systems without O_TMPFILE get (so that tests can take that way too).
bool unnamedFilesWanted() { return std::getenv("KVN_EXPORT_NAMED_TEMPORARY") == nullptr; }

}  // namespace

// The file being written. Unnamed: `fd` holds it and libav opens it again through
// /proc/self/fd; it disappears with the last descriptor. Named: `named` is its path,
// removed with the Output unless finish() moved it, and `record` lists it meanwhile.
struct KVNExportWriter::Output {
  UniqueFd fd;
  std::string named;
  std::unique_ptr<TemporaryRecord> record;

  ~Output() {
    if (!named.empty()) ::unlink(named.c_str());
    // The record goes after its file (members are destroyed after this body).
  }

  std::string procPath() const { return "/proc/self/fd/" + std::to_string(fd.get()); }
  // What libav opens and writes.
  std::string url() const { return named.empty() ? procPath() : named; }

  // Makes the file in the target's folder with `mode`; null on failure.
  static std::unique_ptr<Output> make(const std::string& target, unsigned mode) {
    auto out = std::make_unique<Output>();
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    if (unnamedFilesWanted()) {
      out->fd.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
      // Linking it in later needs /proc; without it the file is named after all.
      if (out->fd && ::access(out->procPath().c_str(), F_OK) == 0) {
        ::fchmod(out->fd.get(), mode);
        return out;
      }
      out->fd.reset();
    }
    for (int attempt = 0; attempt < kNameAttempts; attempt++) {
      const std::string path = temporaryBeside(target);
      if (path.empty()) return nullptr;
      // Recorded before it exists: a kill between the two leaves a record of nothing.
      if (!out->record) out->record = TemporaryRecord::make(path);
      else if (!out->record->name(path)) out->record.reset();
      out->fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (out->fd) {
        out->named = path;
        ::fchmod(out->fd.get(), mode);
        return out;
      }
      if (errno != EEXIST) return nullptr;
    }
    return nullptr;
  }

  // Puts the finished file at `target` in one rename; false with errno on failure.
  bool moveInto(const std::string& target) {
    if (named.empty()) {
      // Linked in under a fresh temporary name (a link cannot replace a file), listed
      // while it has that name, then renamed over the target.
      for (int attempt = 0; attempt < kNameAttempts && named.empty(); attempt++) {
        const std::string path = temporaryBeside(target);
        if (path.empty()) return false;
        if (!record) record = TemporaryRecord::make(path);
        else if (!record->name(path)) record.reset();
        if (::linkat(AT_FDCWD, procPath().c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) named = path;
        else if (errno != EEXIST) return false;
      }
      if (named.empty()) return false;
    }
    if (::rename(named.c_str(), target.c_str()) != 0) return false;
    named.clear();
    record.reset();
    kvn::syncFolder(std::filesystem::path(target).parent_path());
    return true;
  }
};

std::string KVNExportWriter::temporaryPath() const { return output_ ? output_->named : std::string(); }

void KVNExportClearAbandoned() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(recordFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string recordName = it->path().filename().string();
    if (!isRecordName(recordName)) continue;
    const UniqueFd fd(::open(it->path().c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held: the export is still running in another process.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::string text(size_t(std::min<off_t>(st.st_size, off_t(kMaxRecordBytes))), '\0');
    const ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
    text.resize(got > 0 ? size_t(got) : 0);
    // A whole record: one absolute path and a line break, naming a file of the writer's shape.
    if (!text.empty() && text.back() == '\n' && text.front() == '/' && text.find('\0') == std::string::npos) {
      text.pop_back();
      const fs::path temporary(text);
      struct stat tst {};
      if (text.find('\n') == std::string::npos && isTemporaryName(temporary.filename().string()) &&
          ::lstat(temporary.c_str(), &tst) == 0 && S_ISREG(tst.st_mode) && tst.st_uid == ::geteuid()) {
        if (::unlink(temporary.c_str()) == 0)
          KVNLog("[KVN] export: removed %s left by an ended export", KVNLogEscape(temporary.string()).c_str());
      }
    }
    ::unlink(it->path().c_str());
  }
}

std::unique_ptr<KVNExportWriter> KVNExportWriter::open(const KVNExportSettings& s, KVNExportStartError* error) {
  auto refuse = [&](const char* code, std::string message) -> std::unique_ptr<KVNExportWriter> {
    if (error) *error = {code, std::move(message)};
    return nullptr;
  };
  if (s.outputPath.empty()) return refuse("invalid_output", "Output path is required");
  if (!outputPathUsable(s.outputPath))
    return refuse("invalid_output", "Output path must be an absolute file path in an existing folder");
  if (s.width <= 0 || s.height <= 0 || s.bitrate <= 0)
    return refuse("invalid_args", "Export dimensions and bitrate must be positive");
  if (s.width > kExportMaxSide || s.height > kExportMaxSide)
    return refuse("invalid_args", "Export dimensions must be at most 8192x8192");

  std::unique_ptr<KVNExportWriter> w(new KVNExportWriter());
  Impl& m = *w->impl_;
  w->codec_ = s.codec;
  w->width_ = s.width;
  w->height_ = s.height;
  w->codedWidth_ = s.width + (s.width & 1);
  w->codedHeight_ = s.height + (s.height & 1);
  w->outputPath_ = s.outputPath;
  // The permissions of the file it will replace, else 0644, so a private target is
  // never readable through the export.
  w->output_ = Output::make(s.outputPath, kvn::replacementMode(s.outputPath, 0644));
  if (!w->output_) return refuse("writer_error", "Cannot create the export file beside " + s.outputPath);
  const std::string url = w->output_->url();

  if (avformat_alloc_output_context2(&m.fmt, nullptr, w->container(), url.c_str()) < 0 || !m.fmt)
    return refuse("writer_error", "Failed to create AVAssetWriter");
  const bool globalHeader = (m.fmt->oformat->flags & AVFMT_GLOBALHEADER) != 0;

  // The audio track comes first.
  if (s.audioChannels > 0) {
    const uint32_t rate = s.audioSampleRate > 0 ? s.audioSampleRate : 48000;
    m.aenc = makeAudioEncoder(s.audioChannels, rate, globalHeader);
    if (!m.aenc) return refuse("audio_input", "cannot apply audio output settings");
    m.ast = avformat_new_stream(m.fmt, nullptr);
    if (!m.ast || avcodec_parameters_from_context(m.ast->codecpar, m.aenc) < 0) {
      KVNLog("[KVN] cannot add audio input");
      return refuse("audio_input", "cannot add audio input");
    }
    m.ast->time_base = m.aenc->time_base;
    m.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, int(s.audioChannels), m.aenc->frame_size > 0 ? m.aenc->frame_size : 1024);
    m.aframe = av_frame_alloc();
    if (!m.fifo || !m.aframe) return refuse("audio_input", "cannot add audio input");
    w->audioChannels_ = s.audioChannels;
    w->audioSampleRate_ = rate;
  }

  m.venc = makeVideoEncoder(s, w->codedWidth_, w->codedHeight_, globalHeader);
  if (!m.venc) return refuse("input_error", "Cannot add video writer input");
  m.vst = avformat_new_stream(m.fmt, nullptr);
  if (!m.vst || avcodec_parameters_from_context(m.vst->codecpar, m.venc) < 0)
    return refuse("input_error", "Cannot add video writer input");
  m.vst->time_base = m.venc->time_base;
  if (s.codec == KVNExportCodec::hevc) m.vst->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');

  // The conversion runs in slices on libswscale's own threads.
  m.sws = sws_alloc_context();
  m.vframe = av_frame_alloc();
  m.srcFrame = av_frame_alloc();
  m.pkt = av_packet_alloc();
  if (!m.sws || !m.vframe || !m.srcFrame || !m.pkt) return refuse("writer_error", "Failed to create AVAssetWriter");
  av_opt_set_int(m.sws, "srcw", w->codedWidth_, 0);
  av_opt_set_int(m.sws, "srch", w->codedHeight_, 0);
  av_opt_set_int(m.sws, "src_format", AV_PIX_FMT_RGBA, 0);
  av_opt_set_int(m.sws, "dstw", w->codedWidth_, 0);
  av_opt_set_int(m.sws, "dsth", w->codedHeight_, 0);
  av_opt_set_int(m.sws, "dst_format", m.venc->pix_fmt, 0);
  av_opt_set_int(m.sws, "sws_flags", SWS_BICUBIC, 0);
  av_opt_set_int(m.sws, "threads", kSingleThreaded ? 1 : 0, 0);
  if (sws_init_context(m.sws, nullptr, nullptr) < 0) return refuse("writer_error", "Failed to create AVAssetWriter");
  const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(m.sws, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
  m.vframe->format = m.venc->pix_fmt;
  m.vframe->width = w->codedWidth_;
  m.vframe->height = w->codedHeight_;
  // Some encoders (prores_ks) take the colour description from the pictures.
  m.vframe->color_primaries = AVCOL_PRI_BT709;
  m.vframe->color_trc = AVCOL_TRC_BT709;
  m.vframe->colorspace = AVCOL_SPC_BT709;
  m.vframe->color_range = AVCOL_RANGE_MPEG;
  if (av_frame_get_buffer(m.vframe, 0) < 0) return refuse("writer_error", "Failed to create AVAssetWriter");

  int rc = avio_open(&m.fmt->pb, url.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) return refuse("writer_error", "startWriting failed: " + averrText(rc));
  rc = avformat_write_header(m.fmt, nullptr);
  if (rc < 0) return refuse("writer_error", "startWriting failed: " + averrText(rc));
  w->status_ = KVNWriterStatus::writing;
  return w;
}

double KVNExportWriter::audioTimeSec() const {
  if (!sessionStarted_) return 0;
  if (!hasAudio() || audioSampleRate_ == 0) return double(firstVideoMicros_) / kMicros;
  int64_t held = 0;
  if (impl_ && impl_->swr) held = swr_get_delay(impl_->swr, audioSampleRate_);
  return double(firstVideoMicros_) / kMicros + double(audioSamplesQueued_ + held) / audioSampleRate_;
}

bool KVNExportWriter::videoReady() const {
  if (status_ != KVNWriterStatus::writing || videoFinished_ || !impl_->venc) return false;
  if (hasAudio() && sessionStarted_ && !audioFinished_) return lastVideoPtsSec_ <= audioTimeSec() + kVideoLeadSec;
  return true;
}

bool KVNExportWriter::audioReady() const {
  return status_ == KVNWriterStatus::writing && hasAudio() && !audioFinished_ && sessionStarted_;
}

// Sends one frame (or, with `flush`, the end of input) to an encoder and
// moves every packet it has ready into the file. Video packets carry the last
// picture interval as their duration: libavcodec here sets none, and the
// muxer takes the last picture's duration from it.
bool KVNExportWriter::encodeInto(bool video, bool flush) {
  Impl& m = *impl_;
  AVCodecContext* enc = video ? m.venc : m.aenc;
  AVStream* st = video ? m.vst : m.ast;
  int rc = avcodec_send_frame(enc, flush ? nullptr : (video ? m.vframe : m.aframe));
  if (rc < 0 && !(flush && rc == AVERROR_EOF))
    return fail(video ? "video encoder refused its input" : "audio encoder refused its input", rc);
  for (;;) {
    rc = avcodec_receive_packet(enc, m.pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) return fail(video ? "video encoder failed" : "audio encoder failed", rc);
    if (video) m.pkt->duration = lastIntervalMicros_;
    m.pkt->stream_index = st->index;
    av_packet_rescale_ts(m.pkt, enc->time_base, st->time_base);
    rc = av_interleaved_write_frame(m.fmt, m.pkt);
    if (rc < 0) return fail("writing a packet failed", rc);
  }
}

// Hands whole encoder frames from the FIFO to the AAC encoder; with `flush`
// also the rest as a shorter last frame. Timestamps are the cumulative sample
// count, so the file's audio is exactly contiguous.
bool KVNExportWriter::pushAudioToEncoder(bool flush) {
  Impl& m = *impl_;
  const int frameSize = m.aenc->frame_size > 0 ? m.aenc->frame_size : 1024;
  for (;;) {
    const int have = av_audio_fifo_size(m.fifo);
    if (have <= 0 || (have < frameSize && !flush)) return true;
    const int n = std::min(have, frameSize);
    av_frame_unref(m.aframe);
    m.aframe->format = AV_SAMPLE_FMT_FLTP;
    m.aframe->sample_rate = int(audioSampleRate_);
    m.aframe->nb_samples = n;
    if (av_channel_layout_copy(&m.aframe->ch_layout, &m.aenc->ch_layout) < 0 || av_frame_get_buffer(m.aframe, 0) < 0)
      return fail("OOM audio copy", AVERROR(ENOMEM));
    if (av_audio_fifo_read(m.fifo, reinterpret_cast<void**>(m.aframe->data), n) != n)
      return fail("audio FIFO read failed", 0);
    m.aframe->pts = audioSamplesSent_;
    audioSamplesSent_ += n;
    if (!encodeInto(false, false)) return false;
  }
}

bool KVNExportWriter::appendVideo(const uint8_t* rgba, uint64_t bytes, double t, int32_t width, int32_t height,
                                  kvn::Error* error) {
  auto refuse = [&](int code, const std::string& text) {
    if (error) *error = KVNExportError(code, this, text);
    return false;
  };
  if (!impl_ || !impl_->venc || !impl_->sws) {
    KVNLog("[KVN] Video write failed: not initialized");
    if (error) *error = {kKVNMediaErrorDomain, 1, "Writer not initialized"};
    return false;
  }
  const bool haveLast = videoFramesAppended_ > 0;
  const double L = haveLast ? double(lastVideoMicros_) : 0;
  if (std::isfinite(t) && haveLast && L >= t) {
    KVNLog("[KVN] video PTS not increasing (%.0f us <= last %.0f us); using %.0f us", t, L, L + 1);
    t = L + 1;
  }
  const char* reason = nullptr;
  if (width < 1 || height <= 0 || width != width_ || height != height_)
    reason = "Frame dimensions do not match export dimensions";
  else if (!rgba || bytes != uint64_t(width) * uint64_t(height) * 4u)
    reason = "Invalid tightly packed RGBA frame size";
  else if (!std::isfinite(t) || t < 0 || t >= 9223372036854775807.0)
    reason = "Invalid video presentation timestamp (microseconds)";
  else if (haveLast && !(t > L))
    reason = "Video presentation timestamps must increase";
  else if (status_ != KVNWriterStatus::writing)
    reason = "Writer is not writing";
  if (reason)
    return refuse(5, KVNFormat("%s (t=%.0f us, last=%.0f us, %dx%d, bytes=%lu)", reason, t, L, width, height,
                               (unsigned long)bytes));
  if (!videoReady()) {
    if (error) *error = {kKVNMediaErrorDomain, 2, "Video input not ready"};
    return false;
  }
  int64_t micros = std::llround(t);
  if (haveLast && micros <= lastVideoMicros_) micros = lastVideoMicros_ + 1;
  if (!sessionStarted_) {
    KVNLog("[KVN] Starting session at %f", double(micros) / kMicros);
    sessionStarted_ = true;
    firstVideoMicros_ = micros;
  }

  Impl& m = *impl_;
  if (av_frame_make_writable(m.vframe) < 0) return refuse(6, "Cannot lock export pixel buffer (CVReturn -1)");
  // Odd sides: the picture is first copied into an even-sized one with its
  // last column/row repeated, so every chroma sample covers real pixels.
  const uint8_t* source = rgba;
  if (codedWidth_ != width || codedHeight_ != height) {
    const size_t rowBytes = size_t(width) * 4, codedRow = size_t(codedWidth_) * 4;
    try {
      m.padded.resize(codedRow * size_t(codedHeight_));
    } catch (const std::bad_alloc&) {
      return refuse(6, "Cannot lock export pixel buffer (CVReturn -1)");
    }
    for (int y = 0; y < codedHeight_; y++) {
      const uint8_t* in = rgba + size_t(std::min(y, height - 1)) * rowBytes;
      uint8_t* outRow = m.padded.data() + size_t(y) * codedRow;
      std::memcpy(outRow, in, rowBytes);
      if (codedWidth_ != width) std::memcpy(outRow + rowBytes, in + rowBytes - 4, 4);
    }
    source = m.padded.data();
  }
  // The page's pixels are lent to the scaler as a buffer it does not own.
  AVFrame* in = m.srcFrame;
  in->format = AV_PIX_FMT_RGBA;
  in->width = codedWidth_;
  in->height = codedHeight_;
  in->linesize[0] = codedWidth_ * 4;
  in->data[0] = const_cast<uint8_t*>(source);
  in->buf[0] = av_buffer_create(in->data[0], size_t(in->linesize[0]) * size_t(codedHeight_),
                                [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  if (!in->buf[0]) return refuse(6, "Cannot lock export pixel buffer (CVReturn -1)");
  const int scaled = sws_scale_frame(m.sws, m.vframe, in);
  av_frame_unref(in);
  if (scaled < 0) return refuse(6, "Cannot lock export pixel buffer (CVReturn -1)");
  m.vframe->pts = micros - firstVideoMicros_;
  if (haveLast) lastIntervalMicros_ = micros - lastVideoMicros_;
  if (!encodeInto(true, false)) {
    KVNLog("[KVN] Video appendPixelBuffer FAILED t=%.0f us frame=%ld input=%dx%d buffer=%dx%d stride=%d status=%ld "
           "err=%s",
           t, long(videoFramesAppended_), width_, height_, codedWidth_, codedHeight_, m.vframe->linesize[0],
           long(status_), writerError_.message.c_str());
    return refuse(3, KVNFormat("Failed to append pixel buffer (t=%.0f us, %dx%d, buffer=%dx%d stride=%d)", t, width,
                               height, codedWidth_, codedHeight_, m.vframe->linesize[0]));
  }
  videoFramesAppended_++;
  lastVideoMicros_ = micros;
  lastVideoPtsSec_ = t / kMicros;
  return true;
}

bool KVNExportWriter::appendAudio(const uint8_t* samples, uint64_t bytes, uint32_t rate, uint32_t channels,
                                  kvn::Error* error) {
  auto refuse = [&](int code, const char* text) {
    if (error) *error = KVNExportError(code, this, text);
    return false;
  };
  if (!impl_ || !impl_->aenc) {
    if (error) *error = {kKVNMediaErrorDomain, 1, "Audio writer not initialized"};
    return false;
  }
  if (!sessionStarted_) {
    if (error) *error = {kKVNMediaErrorDomain, 8, "Session not started"};
    return false;
  }
  if (!audioReady()) {
    if (error) *error = {kKVNMediaErrorDomain, 2, "Audio input not ready"};
    return false;
  }
  if (!samples || bytes == 0 || channels == 0 || rate == 0 || channels > kExportMaxChannels ||
      rate > kExportMaxSampleRate)
    return refuse(5, "Invalid audio payload");
  const uint64_t frames = bytes / (uint64_t(channels) * 4u);
  if (frames == 0) return true;
  const uint32_t outCh = audioChannels_;
  Impl& m = *impl_;

  // Interleaved input at the export's channel count (aligned, remixed when needed).
  if (frames * uint64_t(std::max(channels, outCh)) * 4u > kMaxAudioChunkBytes) return refuse(5, "Audio resample failed");
  const float* mixed = nullptr;
  try {
    if (channels == outCh && reinterpret_cast<uintptr_t>(samples) % alignof(float) == 0) {
      mixed = reinterpret_cast<const float*>(samples);
    } else {
      std::vector<float> in;
      const float* src = reinterpret_cast<const float*>(samples);
      if (reinterpret_cast<uintptr_t>(samples) % alignof(float) != 0) {
        in.resize(size_t(frames * channels));
        std::memcpy(in.data(), samples, in.size() * sizeof(float));
        src = in.data();
      }
      m.mix.resize(size_t(frames * outCh));
      if (channels == outCh)
        std::memcpy(m.mix.data(), src, m.mix.size() * sizeof(float));
      else
        KVNExportRemix(src, channels, m.mix.data(), outCh, frames);
      mixed = m.mix.data();
    }
  } catch (const std::bad_alloc&) {
    return refuse(6, "OOM audio copy");
  }

  std::vector<uint8_t*> planes(outCh);
  int produced = 0;
  if (rate == audioSampleRate_) {
    if (!flushResampler()) return refuse(5, "Audio resample failed");
    try {
      m.planar.resize(size_t(frames) * outCh);
    } catch (const std::bad_alloc&) {
      return refuse(6, "OOM audio copy");
    }
    for (uint32_t c = 0; c < outCh; c++) {
      float* dst = m.planar.data() + size_t(c) * frames;
      for (uint64_t f = 0; f < frames; f++) dst[f] = mixed[f * outCh + c];
      planes[c] = reinterpret_cast<uint8_t*>(dst);
    }
    produced = int(frames);
  } else {
    if (m.swr && m.swrInRate != rate && !flushResampler()) return refuse(5, "Audio resample failed");
    if (!m.swr) {
      AVChannelLayout layout;
      av_channel_layout_default(&layout, int(outCh));
      if (swr_alloc_set_opts2(&m.swr, &layout, AV_SAMPLE_FMT_FLTP, int(audioSampleRate_), &layout, AV_SAMPLE_FMT_FLT,
                              int(rate), 0, nullptr) < 0 ||
          swr_init(m.swr) < 0) {
        av_channel_layout_uninit(&layout);
        swr_free(&m.swr);
        return refuse(5, "Audio resample failed");
      }
      av_channel_layout_uninit(&layout);
      m.swrInRate = rate;
    }
    const int outMax = swr_get_out_samples(m.swr, int(frames));
    if (outMax < 0 || uint64_t(outMax) * outCh * 4u > kMaxAudioChunkBytes) return refuse(5, "Audio resample failed");
    try {
      m.planar.resize(size_t(outMax) * outCh + 1);
    } catch (const std::bad_alloc&) {
      return refuse(6, "OOM audio copy");
    }
    for (uint32_t c = 0; c < outCh; c++) planes[c] = reinterpret_cast<uint8_t*>(m.planar.data() + size_t(c) * outMax);
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(mixed)};
    produced = swr_convert(m.swr, planes.data(), outMax, in, int(frames));
    if (produced < 0) return refuse(5, "Audio resample failed");
  }
  if (produced > 0 && av_audio_fifo_write(m.fifo, reinterpret_cast<void**>(planes.data()), produced) != produced)
    return refuse(6, "OOM audio copy");
  audioSamplesQueued_ += produced;
  if (!pushAudioToEncoder(false)) {
    KVNLog("[KVN] Audio append FAILED status=%ld err=%s", long(status_), writerError_.message.c_str());
    return refuse(7, KVNFormat("appendSampleBuffer failed (frames=%u rate=%u ch=%u)", unsigned(frames), rate, channels)
                         .c_str());
  }
  audioChunksAppended_++;
  if (audioChunksAppended_ <= 3 || audioChunksAppended_ % 100 == 0)
    KVNLog("[KVN] Audio ok · chunk=%ld · %u frames · t=%.3f", long(audioChunksAppended_), unsigned(frames),
           audioTimeSec());
  return true;
}

// Drains the resampler's held-back samples into the FIFO and drops it (a
// chunk at another rate, or the end of audio). False when that failed.
bool KVNExportWriter::flushResampler() {
  Impl& m = *impl_;
  if (!m.swr) return true;
  const int64_t room = swr_get_delay(m.swr, audioSampleRate_) + 16;
  std::vector<uint8_t*> planes(audioChannels_);
  try {
    m.planar.assign(size_t(room) * audioChannels_, 0.f);
  } catch (const std::bad_alloc&) {
    swr_free(&m.swr);
    return false;
  }
  for (uint32_t c = 0; c < audioChannels_; c++)
    planes[c] = reinterpret_cast<uint8_t*>(m.planar.data() + size_t(c) * room);
  const int got = swr_convert(m.swr, planes.data(), int(room), nullptr, 0);
  swr_free(&m.swr);
  m.swrInRate = 0;
  if (got < 0) return false;
  if (got > 0 && av_audio_fifo_write(m.fifo, reinterpret_cast<void**>(planes.data()), got) != got) return false;
  audioSamplesQueued_ += got;
  return true;
}

bool KVNExportWriter::markVideoFinished() {
  if (videoFinished_) return true;
  videoFinished_ = true;
  if (status_ != KVNWriterStatus::writing || !impl_->venc) return false;
  return encodeInto(true, true);
}

bool KVNExportWriter::markAudioFinished() {
  if (audioFinished_ || !hasAudio()) {
    audioFinished_ = true;
    return true;
  }
  audioFinished_ = true;
  if (status_ != KVNWriterStatus::writing || !impl_->aenc) return false;
  flushResampler();  // its held-back tail belongs to the audio too
  if (!sessionStarted_) return true;  // nothing was ever written to this encoder
  return pushAudioToEncoder(true) && encodeInto(false, true);
}

bool KVNExportWriter::finish(uint64_t* fileSize, kvn::Error* error) {
  auto failed = [&](const std::string& text) {
    if (error) *error = KVNExportError(3, this, text);
    removeTemp();
    impl_ = std::make_unique<Impl>();
    return false;
  };
  if (status_ != KVNWriterStatus::writing) return failed("Writer is not writing");
  // A file without pictures would replace the target with nothing to show.
  if (videoFramesAppended_ == 0) {
    failed("No pictures were written");
    status_ = KVNWriterStatus::failed;
    return false;
  }
  if (!markAudioFinished() || !markVideoFinished()) return failed("finishing the encoders failed");
  Impl& m = *impl_;
  int rc = av_write_trailer(m.fmt);
  if (rc < 0) {
    fail("writing the index failed", rc);
    return failed("Video encoding failed");
  }
  rc = avio_closep(&m.fmt->pb);
  if (rc < 0) {
    fail("closing the file failed", rc);
    return failed("Video encoding failed");
  }
  // The data reaches the disk before the name does. A file replaced keeps its
  // permissions as they are now (they may have changed since the start).
  ::fchmod(output_->fd.get(), kvn::replacementMode(outputPath_, 0644));
  if (::fsync(output_->fd.get()) != 0) {
    fail("writing the file failed", AVERROR(errno));
    return failed("Video encoding failed");
  }
  if (!output_->moveInto(outputPath_)) {
    fail("moving the file into place failed", AVERROR(errno));
    return failed("Video encoding failed");
  }
  output_.reset();
  status_ = KVNWriterStatus::completed;
  struct stat st {};
  const uint64_t size = ::stat(outputPath_.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  if (fileSize) *fileSize = size;
  impl_ = std::make_unique<Impl>();
  return true;
}

}  // namespace kvn::media
