// Export: frame headers, the ingress queue and its flow control, and whole
// exports (H.264, HEVC, ProRes) of generated pictures and a sine tone, checked
// with ffprobe and by decoding the files with the ffmpeg CLI.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "bridge/connection.h"
#include "media/export_frames.h"
#include "media/ffmpeg_cli.h"
#include "media/export_session.h"
#include "media/export_writer.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kvn::media;

namespace {

// Thin forwarders to the shared test support, so the cases below can call ffprobe and ffmpeg by
// short names. When `status` is given it receives the command's status, which the decode checks
// compare with 0.
std::string run(const std::string& cmd, int* status = nullptr) { return kvn::test::runCommand(cmd, status); }
bool haveFfmpeg() { return kvn::test::haveFfmpegCli(); }

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string, so a
// comparison with the old contents then fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder for one test.
struct TempDir {
  fs::path path;
  // mkdtemp rewrites the X's in place, so the template must be a writable local array. It also
  // creates the folder, under a name no other test run shares.
  TempDir() {
    char tmpl[] = "/tmp/kvn-export-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Names in the folder other than `keep`.
  std::vector<std::string> others(const std::string& keep) const {
    // Called with the target's name, this lists any temporary or leftover file beside it. Called
    // with "", it lists everything, the target included.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path))
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    return out;
  }
};

// A page connection that records the text frames sent to it.
class RecordingConnection : public BridgeConnection {
 public:
  // Guarded because the session may answer from its own queue's thread while the test reads
  // `sent()` from the main thread.
  void sendText(std::string text) override {
    std::lock_guard<std::mutex> lk(lock);
    texts.push_back(std::move(text));
  }
  // Binary frames, close frames and cancels are dropped; the tests only look at the text notices a
  // page is sent.
  void sendBinary(std::string) override {}
  void sendClose(uint16_t, std::string) override {}
  void cancel() override {}
  // Returns a copy taken under the lock, so the caller can read it after the lock is released.
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lk(lock);
    return texts;
  }

 private:
  std::mutex lock;
  std::vector<std::string> texts;
};

// --- message builders -------------------------------------------------------
void putU32(std::vector<uint8_t>& v, uint32_t x) {
  // Writes the value least significant byte first, whatever the host order, as the frame headers
  // expect.
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}

// Layout: tag, width and height as little-endian 32-bit values, the timestamp's 8-byte double bit
// pattern, then the pixels. The header is 20 bytes, so a 2x2 picture with 16 RGBA bytes gives a
// 36-byte message.
std::vector<uint8_t> videoMessage(uint32_t w, uint32_t h, double micros, const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> m;
  putU32(m, kExportVideoTag);
  putU32(m, w);
  putU32(m, h);
  // memcpy takes the double's bit pattern without breaking aliasing rules; the loop below then
  // stores it least significant byte first.
  uint64_t bits;
  std::memcpy(&bits, &micros, 8);
  for (int i = 0; i < 8; i++) m.push_back(uint8_t(bits >> (8 * i)));
  m.insert(m.end(), rgba.begin(), rgba.end());
  return m;
}

// Layout: tag, sample rate, channel count and declared byte length (16 header bytes), then the
// samples. `byteLength` is passed apart from `samples` so a case can declare a length that
// disagrees with the bytes actually sent.
std::vector<uint8_t> audioMessage(uint32_t rate, uint32_t channels, uint32_t byteLength,
                                  const std::vector<float>& samples) {
  std::vector<uint8_t> m;
  putU32(m, kExportAudioTag);
  putU32(m, rate);
  putU32(m, channels);
  putU32(m, byteLength);
  // The samples are copied in the host's own float layout, four bytes each, interleaved as `tone`
  // produced them.
  const auto* p = reinterpret_cast<const uint8_t*>(samples.data());
  m.insert(m.end(), p, p + samples.size() * 4);
  return m;
}

// --- generated material -------------------------------------------------------
struct Rgb {
  int r, g, b;
};
// One colour for each run of kSegment pictures: pictures 0–7 take the first, 8–15 the second, and
// so on up to 31.
constexpr Rgb kSolid[] = {{220, 40, 40}, {40, 200, 70}, {50, 70, 220}, {235, 235, 235}};
constexpr Rgb kBackground = {20, 20, 20};
constexpr Rgb kSquare = {240, 220, 40};
constexpr int kSegment = 8;  // pictures per solid colour; then the moving square
constexpr int kSquareSide = 16;

// The square moves 3 pixels per picture and wraps so it always fits inside the width; width must
// exceed kSquareSide. Example: picture 43 at width 64 gives 129 % 48 = 33, so the square spans
// columns 33–48.
int squareX(int index, int width) { return (index * 3) % (width - kSquareSide); }

// Pictures 0–31 are solid colours; from picture 32 on, a kSquareSide square moves over
// kBackground. Alpha is always 255. Example: picture 10 is in segment 1 and is filled with
// kSolid[1].
std::vector<uint8_t> picture(int index, int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  const int seg = index / kSegment;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      Rgb c;
      if (seg < 4) {
        c = kSolid[seg];
      } else {
        // The square is centred vertically: at height 48, sy is 16, so it covers rows 16–31 and
        // the row h/2 = 24 sampled later falls inside it.
        const int sx = squareX(index, w), sy = (h - kSquareSide) / 2;
        const bool in = x >= sx && x < sx + kSquareSide && y >= sy && y < sy + kSquareSide;
        c = in ? kSquare : kBackground;
      }
      // Row-major, 4 bytes a pixel. The size_t cast keeps y * w from overflowing int for large
      // pictures.
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(c.r);
      p[1] = uint8_t(c.g);
      p[2] = uint8_t(c.b);
      p[3] = 255;
    }
  return px;
}

// The tone's samples for source frames [from, to), interleaved, every channel alike.
std::vector<float> tone(int64_t from, int64_t to, uint32_t rate, uint32_t channels, double hz) {
  std::vector<float> out;
  for (int64_t i = from; i < to; i++) {
    // The phase comes from the absolute frame index i, so chunks cut at any boundary join without
    // a jump. At 1 kHz and 48 kHz one cycle is 48 samples; the amplitude is 0.5.
    const float v = float(0.5 * std::sin(2 * M_PI * hz * double(i) / rate));
    for (uint32_t c = 0; c < channels; c++) out.push_back(v);
  }
  return out;
}

// --- driving a session like the bridge does -----------------------------------
struct Answer {
  // `ok` tells which callback answered: `result` is set on success, `code` and `message` on
  // failure.
  bool ok = false;
  json result;
  std::string code, message;
};

Answer startExport(KVNExportSession& s, const json& options) {
  // The promise lives in a shared_ptr so callbacks run later on the session's thread still have
  // it. A promise can be set only once, so this relies on exactly one callback being called; if
  // neither is, get() blocks.
  auto done = std::make_shared<std::promise<Answer>>();
  s.startNativeExport(
      options, [done](const json& r) { done->set_value({true, r, "", ""}); },
      [done](const std::string& c, const std::string& m) { done->set_value({false, {}, c, m}); });
  return done->get_future().get();
}

Answer finishExport(KVNExportSession& s) {
  // Same pattern as startExport, for the finish request and its two callbacks.
  auto done = std::make_shared<std::promise<Answer>>();
  s.finishNativeExport([done](const json& r) { done->set_value({true, r, "", ""}); },
                       [done](const std::string& c, const std::string& m) { done->set_value({false, {}, c, m}); });
  return done->get_future().get();
}

// A page on one connection: the next message goes only after the previous
// one's resume was called, exactly as the bridge reads.
class Page {
 public:
  explicit Page(std::shared_ptr<KVNExportSession> s) : session(std::move(s)) {}
  // Each Page has its own connection object, so the session can tell two pages apart, as the
  // closed-page test needs.
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>();

  // Sends and waits (up to `wait`) until the message's resume has been called.
  bool send(const std::vector<uint8_t>& msg, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    // The resume callback fulfils this promise. Holding it in a shared_ptr keeps it valid if
    // resume comes after send already returned on a timeout.
    auto resumed = std::make_shared<std::promise<void>>();
    auto f = resumed->get_future();
    const bool handled = session->enqueueExportMessage(msg.data(), msg.size(), connection, [resumed] {
      resumed->set_value();
    });
    // A false return from enqueueExportMessage means the session did not take the message, so no
    // resume will come and there is nothing to wait for.
    if (!handled) return false;
    // A page held back for longer than `wait` counts as a failed send. This is how the
    // flow-control tests see whether a paused page was ever resumed.
    return f.wait_for(wait) == std::future_status::ready;
  }

  std::shared_ptr<KVNExportSession> session;
};

// Keeps the last video and audio stream entries, the stream count, and the first stream's type,
// which is used to check that the audio track comes first.
struct Probe {
  json video, audio;
  int streams = 0;
  std::string firstStreamType;
};

Probe probe(const fs::path& file) {
  // The path is single-quoted for the shell, and ffprobe prints one JSON object with a `streams`
  // array.
  const std::string out = run("ffprobe -v error -show_entries stream=index,codec_type,codec_name,codec_tag_string,"
                              "width,height,nb_frames,r_frame_rate,avg_frame_rate,duration,sample_rate,channels,"
                              "color_space -of json '" +
                              file.string() + "'");
  Probe p;
  // Parsing with exceptions off gives a discarded value on bad output. The function then returns
  // an empty Probe, and the caller's non-null check on `video` fails.
  json j = json::parse(out, nullptr, false);
  if (!j.is_object() || !j.contains("streams")) return p;
  for (auto& s : j["streams"]) {
    p.streams++;
    const std::string type = s.value("codec_type", "");
    if (p.firstStreamType.empty()) p.firstStreamType = type;
    if (type == "video") p.video = s;
    if (type == "audio") p.audio = s;
  }
  return p;
}

// Parses ffprobe's "num/den" rates: "30000/1001" gives about 29.97. Malformed text or a zero
// denominator gives 0, so the EXPECT_NEAR fails instead of dividing by zero.
double rate(const std::string& r) {
  int a = 0, b = 1;
  if (std::sscanf(r.c_str(), "%d/%d", &a, &b) != 2 || b == 0) return 0;
  return double(a) / b;
}

// ffprobe prints some fields, such as nb_frames, duration and sample_rate, as strings and others
// as numbers. Both are read as double; a missing key or another type gives -1.
double number(const json& j, const char* key) {
  if (!j.contains(key)) return -1;
  if (j[key].is_string()) return std::atof(j[key].get<std::string>().c_str());
  return j[key].is_number() ? j[key].get<double>() : -1;
}

// --- cases ---------------------------------------------------------------------
struct ExportCase {
  const char* name;
  const char* codec;
  int width, height;
  int fps;
  int pictures;
  uint32_t audioChannels;  // of the export; 0 = none
  uint32_t exportRate;     // of the export
  uint32_t sourceRate;     // of the page's audio
  uint32_t sourceChannels;
  const char* probeCodec;
  const char* container;
};

// The codec texts vary (avc1, hvc1, HEVC-main, ProRes4444) to exercise the text-to-codec mapping.
// The odd sizes check even coded dimensions. hevc_resampled_mono_source feeds 44.1 kHz mono into a
// 48 kHz stereo export, and h264_odd_size feeds 48 kHz stereo into a 44.1 kHz mono one.
const ExportCase kExports[] = {
    {"h264_stereo", "h264", 64, 48, 30, 45, 2, 48000, 48000, 2, "h264", "mp4"},
    {"hevc_resampled_mono_source", "HEVC-main", 64, 48, 25, 40, 2, 48000, 44100, 1, "hevc", "mp4"},
    {"prores_mov", "ProRes4444", 64, 48, 30, 40, 2, 48000, 48000, 2, "prores", "mov"},
    {"h264_odd_size", "avc1", 65, 49, 30, 36, 1, 44100, 48000, 2, "h264", "mp4"},
    {"hevc_odd_size_no_audio", "hvc1", 67, 45, 30, 36, 0, 48000, 48000, 2, "hevc", "mp4"},
    // Large enough for the scaler to convert in slices on several threads.
    {"h264_640x360", "h264", 640, 360, 60, 36, 2, 48000, 48000, 2, "h264", "mp4"},
};

class Exports : public ::testing::TestWithParam<ExportCase> {};

TEST_P(Exports, FileHasTheCodecSizeFramesRateColoursAndTone) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not available";
  const ExportCase& c = GetParam();
  TempDir dir;
  const fs::path out = dir.path / "lap.mp4";
  // Default limits, unlike the bridge and flow-control tests that set their own.
  auto session = KVNExportSession::create();
  json options = {{"outputPath", out.string()}, {"width", c.width},   {"height", c.height},
                  {"bitrate", 4000000},         {"codec", c.codec}};
  // Without audioChannels no audio option is sent at all; the probe below then expects no audio
  // stream.
  if (c.audioChannels) {
    options["audioChannels"] = c.audioChannels;
    options["audioSampleRate"] = c.exportRate;
  }
  Answer started = startExport(*session, options);
  ASSERT_TRUE(started.ok) << started.code << ": " << started.message;
  EXPECT_EQ(started.result["container"], c.container);

  Page page(session);
  const double hz = 1000;
  for (int i = 0; i < c.pictures; i++) {
    // Timestamps are in microseconds: at 25 fps, picture 3 is at 120000.
    const double micros = double(i) * 1e6 / c.fps;
    ASSERT_TRUE(page.send(videoMessage(c.width, c.height, micros, picture(i, c.width, c.height)))) << i;
    // The audio of this picture's interval, cut by cumulative sample counts.
    const int64_t a = int64_t(i) * c.sourceRate / c.fps, b = int64_t(i + 1) * c.sourceRate / c.fps;
    // Each picture's audio runs from floor(i*rate/fps) to floor((i+1)*rate/fps), so the chunks add
    // up to the exact total with no rounding carried over. At 44.1 kHz and 25 fps, picture 3
    // covers frames 5292 to 7056.
    if (c.audioChannels) {
      auto pcm = tone(a, b, c.sourceRate, c.sourceChannels, hz);
      // The byte length is 4 bytes per float across all interleaved channels: 1764 mono frames are
      // 7056 bytes, and a stereo source is twice that.
      ASSERT_TRUE(page.send(audioMessage(c.sourceRate, c.sourceChannels, uint32_t(pcm.size() * 4), pcm)));
    }
  }
  Answer finished = finishExport(*session);
  ASSERT_TRUE(finished.ok) << finished.code << ": " << finished.message;
  EXPECT_EQ(finished.result["frames"], c.pictures);
  EXPECT_EQ(finished.result["outputPath"], out.string());
  EXPECT_EQ(finished.result["fileSize"].get<uint64_t>(), fs::file_size(out));
  // Only the target may remain in the folder: no temporary file survives a finished export.
  EXPECT_TRUE(dir.others("lap.mp4").empty()) << "temporary file left behind";
  // A successful export sends the page no text at all, so any export.error notice fails here.
  EXPECT_TRUE(page.connection->sent().empty()) << page.connection->sent()[0];

  // The probe expects odd sizes rounded up to the next even number (65x49 becomes 66x50); even
  // sizes stay as they are.
  const int codedW = c.width + (c.width & 1), codedH = c.height + (c.height & 1);
  Probe p = probe(out);
  ASSERT_FALSE(p.video.is_null());
  EXPECT_EQ(p.video["codec_name"], c.probeCodec);
  EXPECT_EQ(p.video["width"], codedW);
  EXPECT_EQ(p.video["height"], codedH);
  EXPECT_EQ(number(p.video, "nb_frames"), c.pictures);
  // The average frame rate must match within 0.2%, and the duration below within half a picture's
  // interval.
  EXPECT_NEAR(rate(p.video.value("avg_frame_rate", "")), c.fps, c.fps * 0.002);
  const double videoDuration = number(p.video, "duration");
  EXPECT_NEAR(videoDuration, double(c.pictures) / c.fps, 0.5 / c.fps);
  EXPECT_EQ(p.video["color_space"], "bt709");
  if (std::string(c.probeCodec) == "hevc") {
    EXPECT_EQ(p.video["codec_tag_string"], "hvc1");
  }
  if (c.audioChannels) {
    ASSERT_FALSE(p.audio.is_null());
    // The audio track must be the file's first stream.
    EXPECT_EQ(p.firstStreamType, "audio") << "the audio track comes first";
    EXPECT_EQ(p.audio["codec_name"], "aac");
    EXPECT_EQ(number(p.audio, "sample_rate"), c.exportRate);
    EXPECT_EQ(p.audio["channels"], c.audioChannels);
    // The audio may differ from the video's length by at most one picture interval.
    EXPECT_NEAR(number(p.audio, "duration"), videoDuration, 1.0 / c.fps) << "audio and video lengths";
  } else {
    EXPECT_TRUE(p.audio.is_null());
  }

  // Every picture decodes; chosen pictures have their colours.
  int st = 0;
  // Decodes the video to packed RGB on stdout, 3 bytes a pixel at the coded size. The total must
  // be exactly pictures × frameBytes, so every picture decodes and no extra frame appears.
  const std::string raw = run("ffmpeg -v error -nostdin -i '" + out.string() +
                                  "' -map 0:v -f rawvideo -pix_fmt rgb24 -",
                              &st);
  ASSERT_EQ(st, 0);
  const size_t frameBytes = size_t(codedW) * codedH * 3;
  ASSERT_EQ(raw.size(), frameBytes * c.pictures);
  auto pixel = [&](int frame, int x, int y) {
    // Frames lie back to back in `raw`, so a pixel's offset is the frame's start plus its
    // row-major offset.
    const auto* p = reinterpret_cast<const uint8_t*>(raw.data()) + frame * frameBytes + (size_t(y) * codedW + x) * 3;
    return Rgb{p[0], p[1], p[2]};
  };
  auto near = [](Rgb a, Rgb b) {
    // Allows 16 per channel for the lossy codecs and the colour conversion on both sides.
    return std::abs(a.r - b.r) <= 16 && std::abs(a.g - b.g) <= 16 && std::abs(a.b - b.b) <= 16;
  };
  for (int seg = 0; seg < 4; seg++) {
    // Checks the middle picture of each solid segment (frames 4, 12, 20, 28) at the centre, at the
    // last visible pixel and at the coded corner. For odd sizes the corner is the padding, which
    // must also carry the picture's colour.
    const int f = seg * kSegment + kSegment / 2;
    for (auto [x, y] : {std::pair{c.width / 2, c.height / 2}, std::pair{c.width - 1, c.height - 1},
                        std::pair{codedW - 1, codedH - 1}}) {
      Rgb got = pixel(f, x, y);
      EXPECT_TRUE(near(got, kSolid[seg])) << "frame " << f << " (" << x << "," << y << ") got " << got.r << ","
                                          << got.g << "," << got.b;
    }
  }
  // Every case has at least 36 pictures, so pictures − 2 is at least 34, inside the moving
  // segment. Example: 45 pictures at 64x48 gives picture 43, square at column 33, sampled at (41,
  // 24).
  const int moving = c.pictures - 2;
  const int sx = squareX(moving, c.width) + kSquareSide / 2, sy = c.height / 2;
  Rgb inSquare = pixel(moving, sx, sy);
  EXPECT_TRUE(near(inSquare, kSquare)) << inSquare.r << "," << inSquare.g << "," << inSquare.b;
  // Samples background on the side away from the square: with the square's centre at 41 > 32,
  // column 3 is used.
  const int bx = sx > c.width / 2 ? 3 : c.width - 4;
  EXPECT_TRUE(near(pixel(moving, bx, sy), kBackground));

  if (c.audioChannels) {
    // The tone's frequency from its rising zero crossings over the middle half.
    const std::string pcm = run("ffmpeg -v error -nostdin -i '" + out.string() + "' -map 0:a -f f32le -ac 1 -", &st);
    ASSERT_EQ(st, 0);
    std::vector<float> s(pcm.size() / 4);
    std::memcpy(s.data(), pcm.data(), s.size() * 4);
    // Only the middle half is used, keeping the measurement away from the start and end of the
    // stream.
    const size_t from = s.size() / 4, to = s.size() * 3 / 4;
    int crossings = 0;
    size_t first = 0, last = 0;
    // A rising crossing is a step from negative to zero or above; one occurs per cycle of the
    // tone.
    for (size_t i = from + 1; i < to; i++)
      if (s[i - 1] < 0 && s[i] >= 0) {
        if (!crossings) first = i;
        last = i;
        crossings++;
      }
    ASSERT_GT(crossings, 10);
    // (crossings − 1) whole cycles lie between the first and last crossing. At 48 kHz and 1 kHz:
    // 200 crossings spanning 9552 samples give 199 × 48000 / 9552 = 1000 Hz.
    const double measured = double(crossings - 1) * c.exportRate / double(last - first);
    EXPECT_NEAR(measured, hz, hz * 0.01);
  }
}

// Each case is named after its `name` field, so a failure reports, for example,
// Codecs/Exports.…/h264_odd_size.
INSTANTIATE_TEST_SUITE_P(Codecs, Exports, ::testing::ValuesIn(kExports),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// --- frame headers ---------------------------------------------------------------
struct HeaderCase {
  const char* name;
  std::vector<uint8_t> message;
  ExportFrameKind kind;
  // For video, `accepted` is checked with the payload test after parsing; for audio, the parse
  // itself must succeed.
  bool accepted;  // video: the payload matches its header; audio: the frame may be queued
};

std::vector<HeaderCase> headerCases() {
  std::vector<float> four(4, 0.25f);
  // Drops n bytes from the end, leaving the header's declared sizes unchanged.
  auto shortBy = [](std::vector<uint8_t> m, size_t n) {
    m.resize(m.size() - n);
    return m;
  };
  // Cases: exact and cut pictures; a width with its top bit set; 8193 wide, above 8192; a 19-byte
  // message too short for the video header; audio declaring 4096 bytes with 4095 present, or 16
  // with 17; 2^30 channels; rate 0; zero bytes; and a full-length message with an unknown tag.
  return {
      {"video_exact", videoMessage(2, 2, 0, std::vector<uint8_t>(16, 1)), ExportFrameKind::video, true},
      {"video_one_byte_short", shortBy(videoMessage(2, 2, 0, std::vector<uint8_t>(16, 1)), 1), ExportFrameKind::video,
       false},
      // 65536 x 65536 x 4 is 2^34: a 32-bit product would wrap to 0 and match an empty payload.
      {"video_product_wraps_32_bits", videoMessage(65536, 65536, 0, {}), ExportFrameKind::video, false},
      {"video_negative_width", videoMessage(0x80000000u, 1, 0, std::vector<uint8_t>(4, 0)), ExportFrameKind::video,
       false},
      {"video_oversize", videoMessage(8193, 1, 0, std::vector<uint8_t>(8193 * 4, 0)), ExportFrameKind::video, false},
      {"video_header_cut", shortBy(videoMessage(1, 1, 0, {}), 1), ExportFrameKind::none, false},
      {"audio_exact", audioMessage(48000, 2, 16, four), ExportFrameKind::audio, true},
      {"audio_4095_of_4096", shortBy(audioMessage(48000, 1, 4096, std::vector<float>(1024, 0.f)), 1),
       ExportFrameKind::audio, false},
      {"audio_one_byte_long", [&] {
         // One byte more than the 16 declared, so the real length disagrees with the header.
         auto m = audioMessage(48000, 1, 16, four);
         m.push_back(0);
         return m;
       }(), ExportFrameKind::audio, false},
      {"audio_2_30_channels", audioMessage(48000, 1u << 30, 16, four), ExportFrameKind::audio, false},
      {"audio_rate_0", audioMessage(0, 2, 16, four), ExportFrameKind::audio, false},
      {"audio_empty", audioMessage(48000, 2, 0, {}), ExportFrameKind::audio, false},
      {"other_tag", {'K', 'V', 'N', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ExportFrameKind::none, false},
  };
}

TEST(ExportFrames, HeadersAreCheckedAgainstTheRealLength) {
  for (const HeaderCase& c : headerCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exportFrameKind(c.message.data(), c.message.size()), c.kind);
    // Video parsing returns 0 even for a payload that disagrees with its header.
    // exportVideoPayloadMatches makes the decision, and pixelBytes records the length actually
    // present rather than width × height × 4.
    if (c.kind == ExportFrameKind::video) {
      ExportVideoFrame f;
      ASSERT_EQ(parseExportVideoFrame(c.message.data(), c.message.size(), &f, nullptr), 0);
      EXPECT_EQ(exportVideoPayloadMatches(f), c.accepted);
      EXPECT_EQ(f.pixelBytes, c.message.size() - kExportVideoHeaderBytes);
    } else if (c.kind == ExportFrameKind::audio) {
      ExportAudioFrame f;
      std::string why;
      // Audio is refused by the parse itself; `why` carries its reason into the failure message.
      EXPECT_EQ(parseExportAudioFrame(c.message.data(), c.message.size(), &f, &why) == 0, c.accepted) << why;
      if (c.accepted) {
        // Frames are bytes over channels × 4: audio_exact's 16 bytes in 2 channels make 2 frames.
        EXPECT_EQ(f.frames, uint64_t(f.byteLength) / (f.channels * 4u));
      }
    } else {
      ExportVideoFrame v;
      ExportAudioFrame a;
      // A message of no known kind must be refused by both parsers.
      EXPECT_EQ(parseExportVideoFrame(c.message.data(), c.message.size(), &v, nullptr), -1);
      EXPECT_EQ(parseExportAudioFrame(c.message.data(), c.message.size(), &a, nullptr), -1);
    }
  }
}

TEST(ExportFrames, CodecTextsAndRemix) {
  // The test expects every HEVC spelling to map to hevc, ProRes4444 to prores422, and unknown or
  // empty text to fall back to h264.
  const std::pair<const char*, KVNExportCodec> codecs[] = {
      {"HEVC-main", KVNExportCodec::hevc}, {"hvc1", KVNExportCodec::hevc},   {"Hev", KVNExportCodec::hevc},
      {"ProRes4444", KVNExportCodec::prores422}, {"vp9", KVNExportCodec::h264}, {"", KVNExportCodec::h264}};
  for (auto [text, codec] : codecs) EXPECT_EQ(KVNExportCodecFromText(text), codec) << text;
  EXPECT_STREQ(kKVNNativeEngine, "libavcodec");

  struct RemixCase {
    uint32_t in, out;
    std::vector<float> frame, expected;
  };
  // Expected results: mono to stereo copies the sample to both channels; for 6 to 1 the expected 4
  // equals the mean of the six inputs (24/6); 6 to 2 keeps {1, 2}; 3 to 4 gives {1, 2, 2, 2}; 2 to
  // 2 passes the samples through.
  const RemixCase remixes[] = {
      {1, 2, {0.5f}, {0.5f, 0.5f}},
      {6, 1, {1, 2, 3, 4, 5, 9}, {4}},
      {6, 2, {1, 2, 3, 4, 5, 6}, {1, 2}},
      {3, 4, {1, 2, 3}, {1, 2, 2, 2}},
      {2, 2, {7, 8}, {7, 8}},
  };
  for (const auto& r : remixes) {
    // Pre-filled with -1, so any output channel the remix leaves unwritten fails the comparison.
    std::vector<float> out(r.out, -1);
    KVNExportRemix(r.frame.data(), r.in, out.data(), r.out, 1);
    EXPECT_EQ(out, r.expected) << r.in << " -> " << r.out;
  }
}

// Audio time comes from the cumulative sample count: 10 s sent in chunks of
// 100 frames at 44.1 kHz into a 48 kHz export is 10 s, not 10 s plus the
// rounding of 4,410 chunks.
TEST(ExportWriter, ResampledAudioDoesNotDrift) {
  TempDir dir;
  KVNExportSettings s;
  s.outputPath = (dir.path / "drift.mp4").string();
  s.width = 16;
  s.height = 16;
  s.audioChannels = 2;
  s.preset = "ultrafast";
  KVNExportStartError startError;
  auto w = KVNExportWriter::open(s, &startError);
  ASSERT_TRUE(w) << startError.message;
  kvn::Error err;
  const std::vector<uint8_t> px(16 * 16 * 4, 128);
  // The one picture is at 5 s and starts the file; the expected audio time adds that 5 s to the 10
  // s of audio.
  ASSERT_TRUE(w->appendVideo(px.data(), px.size(), 5e6, 16, 16, &err)) << err.message;
  int64_t sent = 0;
  // 441000 frames at 44.1 kHz are 10 s, sent as 4410 chunks of 100.
  while (sent < 441000) {
    auto pcm = tone(sent, sent + 100, 44100, 1, 440);
    ASSERT_TRUE(w->appendAudio(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 4, 44100, 1, &err))
        << err.message;
    sent += 100;
  }
  // 0.5 ms tolerance, far less than the rounding that converting each 100-frame chunk on its own
  // would pile up.
  EXPECT_NEAR(w->audioTimeSec(), 5.0 + 10.0, 0.0005);
  uint64_t size = 0;
  ASSERT_TRUE(w->finish(&size, &err)) << err.message;
  EXPECT_EQ(size, fs::file_size(dir.path / "drift.mp4"));
}

// Both ways of writing replace the target only at finish, keep its mode, and leave
// nothing behind: the unnamed file has no name until then; the named one is listed in
// a record for exactly as long as it exists.
TEST(ExportWriter, UnnamedAndNamedFilesReplaceTheTargetOnlyAtFinish) {
  kvn::test::TempHome home;
  const fs::path records = home.path() / ".local/share/Korvane/exports-in-progress";
  // The error_code overload gives an end iterator when the folder does not exist, so a missing
  // folder counts as 0 records.
  auto recordCount = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(records, ec), fs::directory_iterator());
  };
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    // Chosen through the environment, and unset right after open so the next round and later tests
    // start without it.
    if (named) ::setenv("KVN_EXPORT_NAMED_TEMPORARY", "1", 1);
    TempDir dir;
    const fs::path target = dir.path / "lap.mp4";
    const std::string old = "the user's lap";
    { std::ofstream(target) << old; }
    // An owner read-write, group-read mode, which finish must keep on the replaced file.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    KVNExportSettings s;
    s.outputPath = target.string();
    s.width = 16;
    s.height = 16;
    s.preset = "ultrafast";
    KVNExportStartError startError;
    auto w = KVNExportWriter::open(s, &startError);
    ::unsetenv("KVN_EXPORT_NAMED_TEMPORARY");
    ASSERT_TRUE(w) << startError.message;
    const std::vector<uint8_t> px(16 * 16 * 4, 128);
    kvn::Error err;
    ASSERT_TRUE(w->appendVideo(px.data(), px.size(), 0, 16, 16, &err)) << err.message;
    // Before finish, the named way shows exactly one file beside the target and one record; the
    // unnamed way shows neither. The target still holds the old text.
    const std::vector<std::string> beside = dir.others("lap.mp4");
    EXPECT_EQ(beside.size(), named ? 1u : 0u);
    EXPECT_EQ(w->temporaryPath().empty(), !named);
    EXPECT_EQ(recordCount(), named ? 1 : 0);
    EXPECT_EQ(slurp(target), old);
    uint64_t size = 0;
    ASSERT_TRUE(w->finish(&size, &err)) << err.message;
    EXPECT_EQ(size, fs::file_size(target));
    // Bytes 4–7 of an MP4 are the type of its first box, "ftyp", so this shows the target now
    // holds the export.
    EXPECT_EQ(slurp(target).substr(4, 4), "ftyp");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(dir.others("lap.mp4").empty());
    EXPECT_EQ(recordCount(), 0);
  }
}

// The start-up sweep removes the named files that records of ended exports list, and
// only those: a record still locked by its writer, or naming anything but a regular file
// of the writer's own shape, leaves that file alone.
TEST(ExportWriter, ClearingAbandonedExportsRemovesOnlyRecordedTemporaries) {
  kvn::test::TempHome home;
  TempDir dir;
  const fs::path records = home.path() / ".local/share/Korvane/exports-in-progress";
  fs::create_directories(records);
  struct Case {
    const char* what;
    // Each case makes one file and one record. The locked case keeps its record locked for the
    // sweep.
    std::string named;   // the file the record names (made as a regular file unless a folder)
    std::string record;  // its text, "" = exactly the path and a line break
    bool removed;
    bool locked = false;
  } cases[] = {
      {"abandoned export", ".lap.mp4.kvnexport-a1B2c3", "", true},
      {"export still running elsewhere", ".run.mp4.kvnexport-000000", "", false, true},
      {"not the writer's shape", "lap.mp4", "", false},
      {"suffix too short", ".lap.mp4.kvnexport-abc", "", false},
      {"record cut short", ".cut.mp4.kvnexport-abcdef", "cut", false},
      {"a folder of that shape", ".dir.mp4.kvnexport-abcdef", "", false},
  };
  // Keeps the locked records' descriptors open, so their flock locks last until the test ends.
  std::vector<kvn::UniqueFd> held;
  int n = 0;
  for (const auto& c : cases) {
    const fs::path named = dir.path / c.named;
    if (std::string(c.what) == "a folder of that shape") fs::create_directory(named);
    else std::ofstream(named) << "partial export";
    // A non-empty `record` field only marks that case: its record then holds the path with no line
    // break.
    std::string text = c.record.empty() ? named.string() + "\n" : named.string();
    // Record names are 15 zeros, the case index and ".export". The locked case is index 1, which
    // is the record expected to remain.
    const fs::path record = records / (std::string(15, '0') + std::to_string(n++) + ".export");
    std::ofstream(record) << text;
    if (c.locked) {
      // A separate descriptor takes an exclusive non-blocking lock, so the record appears to
      // belong to a writer still running.
      held.emplace_back(::open(record.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(held.back().get(), LOCK_EX | LOCK_NB), 0);
    }
  }
  // A file without the .export suffix. Both it and the path it lists must be left alone.
  std::ofstream(records / "notes.txt") << (dir.path / ".x.mp4.kvnexport-abcdef").string() << "\n";
  std::ofstream(dir.path / ".x.mp4.kvnexport-abcdef") << "not recorded by a record";

  // Runs the sweep once over the records folder set up above.
  KVNExportClearAbandoned();
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(records)) left.insert(e.path().filename().string());
  // Only the abandoned export's file may be gone; every other named file must still exist.
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path / c.named), !c.removed) << c.what;
  EXPECT_TRUE(fs::exists(dir.path / ".x.mp4.kvnexport-abcdef"));
  // Every record of an ended process goes; the running one's and other names stay.
  EXPECT_EQ(left, (std::set<std::string>{std::string(15, '0') + "1.export", "notes.txt"}));
}

// --- start refusals, cancel, wrong frames ---------------------------------------------
constexpr const char* kPrecious = "the user's earlier export";

struct RefusalCase {
  const char* name;
  json options;  // "outputPath" is added unless present
  const char* code;
  const char* message;
};

TEST(ExportSession, RefusedStartsLeaveTheTargetAlone) {
  TempDir dir;
  const fs::path target = dir.path / "lap.mp4";
  { std::ofstream(target) << kPrecious; }
  // Each refusal is checked for its code and exact message. "huge" passes 1e12 as a JSON number
  // and "text_height" passes the height as a string.
  const RefusalCase cases[] = {
      {"no_path", {{"outputPath", ""}}, "invalid_output", "Output path is required"},
      {"relative_path", {{"outputPath", "lap.mp4"}}, "invalid_output",
       "Output path must be an absolute file path in an existing folder"},
      {"missing_folder", {{"outputPath", (dir.path / "nope" / "x.mp4").string()}}, "invalid_output",
       "Output path must be an absolute file path in an existing folder"},
      {"zero_width", {{"width", 0}}, "invalid_args", "Export dimensions and bitrate must be positive"},
      {"text_height", {{"height", "480"}}, "invalid_args", "Export dimensions and bitrate must be positive"},
      {"negative_bitrate", {{"bitrate", -5}}, "invalid_args", "Export dimensions and bitrate must be positive"},
      {"oversize", {{"width", 8193}, {"height", 64}}, "invalid_args", "Export dimensions must be at most 8192x8192"},
      {"huge", {{"width", 1e12}, {"height", 1e12}}, "invalid_args", "Export dimensions must be at most 8192x8192"},
      {"nine_channels", {{"audioChannels", 9}}, "audio_input", "cannot apply audio output settings"},
      {"odd_rate", {{"audioChannels", 2}, {"audioSampleRate", 12345}}, "audio_input",
       "cannot apply audio output settings"},
  };
  // One session serves all ten refusals, and it can still start afterwards, which shows a refusal
  // leaves no export behind.
  auto session = KVNExportSession::create();
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    json options = c.options;
    // Missing fields are filled with a valid path and a 64x48 size, so each case differs only in
    // the field it names.
    if (!options.contains("outputPath")) options["outputPath"] = target.string();
    if (!options.contains("width")) options["width"] = 64;
    if (!options.contains("height")) options["height"] = 48;
    Answer a = startExport(*session, options);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
    // After every refusal the target still holds its earlier contents and nothing lies beside it.
    EXPECT_EQ(slurp(target), kPrecious);
    EXPECT_TRUE(dir.others("lap.mp4").empty());
  }
  // A second start while one runs is refused and the first goes on.
  json ok = {{"outputPath", target.string()}, {"width", 64}, {"height", 48}};
  // The first valid start succeeds; the second must fail without disturbing it.
  ASSERT_TRUE(startExport(*session, ok).ok);
  Answer again = startExport(*session, ok);
  EXPECT_EQ(again.code, "export_active");
  EXPECT_EQ(again.message, "An export is already active");
  EXPECT_EQ(slurp(target), kPrecious) << "the target is replaced only by a finished export";
}

// A cancelled export (by the owner, or because its page connection closed)
// removes its temporary file, keeps the target, tells the page once, and its
// finish reports the failure.
TEST(ExportSession, CancelAndClosedConnectionKeepTheTarget) {
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "connection closed" : "cancel");
    TempDir dir;
    const fs::path target = dir.path / "lap.mov";
    { std::ofstream(target) << kPrecious; }
    auto session = KVNExportSession::create();
    // A ProRes export to .mov with two audio channels configured, of which none is ever sent.
    ASSERT_TRUE(startExport(*session, {{"outputPath", target.string()}, {"width", 32}, {"height", 32},
                                       {"codec", "prores"}, {"audioChannels", 2}})
                    .ok);
    Page page(session);
    // Five pictures about 33 ms apart; each send waits for its resume.
    for (int i = 0; i < 5; i++) ASSERT_TRUE(page.send(videoMessage(32, 32, i * 33333.0, picture(i, 32, 32))));
    EXPECT_TRUE(dir.others("lap.mov").empty()) << "the file being written has no name beside the target";
    // The two ways to end an export early; the answers below differ only in the message.
    if (byClose)
      session->connectionClosed(page.connection);
    else
      session->cancelNativeExport("user");
    // Finish after a cancel answers with a failure, and the target must keep its old contents.
    Answer f = finishExport(*session);
    EXPECT_EQ(f.code, "encode_failed");
    EXPECT_EQ(f.message, byClose ? "Export cancelled (page connection closed)" : "Export cancelled (user)");
    EXPECT_EQ(slurp(target), kPrecious);
    EXPECT_TRUE(dir.others("lap.mov").empty());
    // Later frames are dropped and the page reads on.
    EXPECT_TRUE(page.send(videoMessage(32, 32, 1e6, picture(0, 32, 32)), std::chrono::seconds(5)));
    // A closed connection is not written to; otherwise the page hears once.
    auto sent = page.connection->sent();
    ASSERT_EQ(sent.size(), byClose ? 0u : 1u);
    if (!byClose) {
      EXPECT_EQ(json::parse(sent[0]), (json{{"type", "export.error"}, {"error", f.message}}));
    }
  }
}

// The cancel of a closed page's export runs later on the encode queue; a page that
// has meanwhile become the export's connection (its start request names it at once)
// must not hear of the old export's end.
TEST(ExportSession, ClosedPagesCancelIsNotSentToTheNextPage) {
  TempDir dir;
  auto session = KVNExportSession::create();
  ASSERT_TRUE(startExport(*session, {{"outputPath", (dir.path / "a.mp4").string()}, {"width", 32}, {"height", 32}}).ok);
  Page first(session), next(session);
  ASSERT_TRUE(first.send(videoMessage(32, 32, 0.0, picture(0, 32, 32))));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks the encode queue until `release` is set, so the close's cancel queues behind it and
  // runs only after the next page has become the export's connection.
  session->encodeQueue().async([released] { released.wait(); });  // holds the queue
  session->connectionClosed(first.connection);
  // Done before the queue is released, so the old export's cancel runs while `next` is already the
  // export's connection.
  session->setExportSocket(next.connection);
  release.set_value();
  Answer f = finishExport(*session);
  EXPECT_EQ(f.message, "Export cancelled (page connection closed)");
  EXPECT_TRUE(next.connection->sent().empty());
  // The closed page gets no notice either.
  EXPECT_TRUE(first.connection->sent().empty());
}

struct WrongFrameCase {
  const char* name;
  std::vector<uint8_t> message;
  const char* failure;  // substring of the export's failure, or null: dropped and the export goes on
};

TEST(ExportSession, WrongFramesAreRefused) {
  // 1024 mono frames are 4096 bytes, matching the length these audio cases declare.
  std::vector<float> tone4096 = tone(0, 1024, 48000, 1, 440);
  auto cut = [](std::vector<uint8_t> m) {
    m.pop_back();
    return m;
  };
  // Broken pictures end the export with the given failure. Broken audio (cut, 2^30 channels, rate
  // 0) is dropped and the export goes on.
  const WrongFrameCase cases[] = {
      {"picture_one_byte_short", cut(videoMessage(64, 48, 40000, picture(1, 64, 48))),
       "Invalid tightly packed RGBA frame size"},
      {"picture_other_size", videoMessage(32, 24, 40000, picture(1, 32, 24)),
       "Frame dimensions do not match export dimensions"},
      {"picture_time_not_a_number", videoMessage(64, 48, std::nan(""), picture(1, 64, 48)),
       "Invalid video presentation timestamp (microseconds)"},
      {"audio_4095_of_4096", cut(audioMessage(48000, 1, 4096, tone4096)), nullptr},
      {"audio_2_30_channels", audioMessage(48000, 1u << 30, 4096, tone4096), nullptr},
      {"audio_rate_0", audioMessage(0, 1, 4096, tone4096), nullptr},
  };
  for (const WrongFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto session = KVNExportSession::create();
    ASSERT_TRUE(startExport(*session, {{"outputPath", (dir.path / "x.mp4").string()}, {"width", 64},
                                       {"height", 48}, {"audioChannels", 1}})
                    .ok);
    Page page(session);
    // A good picture at 0, the case's message, then a good picture at 80 ms. The broken pictures
    // carry 40 ms, between the two.
    ASSERT_TRUE(page.send(videoMessage(64, 48, 0, picture(0, 64, 48))));
    ASSERT_TRUE(page.send(c.message, std::chrono::seconds(5))) << "the page must be able to read on";
    ASSERT_TRUE(page.send(videoMessage(64, 48, 80000, picture(2, 64, 48))));
    Answer f = finishExport(*session);
    if (c.failure) {
      EXPECT_EQ(f.code, "encode_failed");
      EXPECT_NE(f.message.find(c.failure), std::string::npos) << f.message;
      auto sent = page.connection->sent();
      ASSERT_EQ(sent.size(), 1u) << "export.error is sent once";
      EXPECT_EQ(json::parse(sent[0])["error"], f.message);
      // With "" nothing may be in the folder at all: neither a temporary file nor an output was
      // left.
      EXPECT_TRUE(dir.others("").empty());
    } else {
      ASSERT_TRUE(f.ok) << f.message;
      // Only the two good pictures count; the dropped audio leaves the frame count at 2.
      EXPECT_EQ(f.result["frames"], 2);
      EXPECT_TRUE(page.connection->sent().empty());
    }
  }
}

TEST(ExportSession, FramesWithoutAnExportAreDroppedAndFinishCleansUpBeforeItAnswers) {
  TempDir dir;
  auto session = KVNExportSession::create();
  Page page(session);
  // With no export running the frame is dropped and counted, but its resume is still called.
  EXPECT_TRUE(page.send(videoMessage(64, 48, 0, picture(0, 64, 48)), std::chrono::seconds(5)));
  EXPECT_EQ(session->stats().droppedFrames, 1);
  // Finish with nothing started answers no_writer.
  EXPECT_EQ(finishExport(*session).code, "no_writer");

  const fs::path target = dir.path / "replace.mp4";
  { std::ofstream(target) << kPrecious; }
  ASSERT_TRUE(startExport(*session, {{"outputPath", target.string()}, {"width", 64}, {"height", 48}}).ok);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(page.send(videoMessage(64, 48, i * 1e6 / 30, picture(i, 64, 48))));
  auto answered = std::make_shared<std::promise<std::pair<bool, bool>>>();
  // The stats are read inside the success callback, to show the export has ended before the answer
  // is given.
  session->finishNativeExport(
      [answered, session](const json&) {
        // Still inside the answer: the export must already be gone.
        const KVNExportStats s = session->stats();
        answered->set_value({true, s.active});
      },
      [answered](const std::string&, const std::string&) { answered->set_value({false, true}); });
  auto [ok, stillActive] = answered->get_future().get();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(stillActive);
  EXPECT_NE(slurp(target), kPrecious) << "a finished export replaces the target";
  EXPECT_TRUE(dir.others("replace.mp4").empty());
  // A fresh start on the same target, finished without a single picture.
  ASSERT_TRUE(startExport(*session, {{"outputPath", target.string()}, {"width", 64}, {"height", 48}}).ok);

  // An export without a single picture does not replace the file.
  const std::string before = slurp(target);
  Answer empty = finishExport(*session);
  EXPECT_EQ(empty.code, "encode_failed");
  // The message must begin with this text; rfind at position 0 is a prefix check.
  EXPECT_EQ(empty.message.rfind("No pictures were written", 0), 0u) << empty.message;
  EXPECT_EQ(slurp(target), before);
  EXPECT_TRUE(dir.others("replace.mp4").empty());
  EXPECT_FALSE(session->stats().active);
}

// The owner of a session may let go of it inside an answer, on the session's own
// queue, which cannot join itself: the session still ends, and its queue is stopped
// and joined elsewhere.
TEST(ExportSession, ALastOwnerLettingGoInsideAnAnswerEndsTheSession) {
  // The session is held through a shared_ptr to a shared_ptr, so the failure callback can reset
  // the only strong reference from inside the answer.
  auto owner = std::make_shared<std::shared_ptr<KVNExportSession>>(KVNExportSession::create());
  // Watches for the session's end without keeping it alive.
  const std::weak_ptr<KVNExportSession> weak = *owner;
  auto answered = std::make_shared<std::promise<std::string>>();
  auto code = answered->get_future();
  (*owner)->finishNativeExport([answered](const json&) { answered->set_value("resolved"); },
                               [owner, answered](const std::string& c, const std::string&) {
                                 owner->reset();
                                 answered->set_value(c);
                               });
  ASSERT_EQ(code.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(code.get(), "no_writer");
  // Polls for up to 20 s, since the session may end on another thread after the callback returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired());
}

// --- flow control --------------------------------------------------------------------
struct BurstCase {
  const char* name;
  uint32_t audioChannels;
  // maxBytes 0 keeps the session's default byte bound.
  uint64_t maxBytes;  // 0 = default
  // pauses is the expected ingressPauses count after all 60 pictures.
  int64_t pauses;     // resumes held while the queue was full
  const char* failure;
};

// A page that sends faster than the encoder (frames from several connections
// at once while the encoder is busy): the queue stops at its bound, the
// excess resumes are held, and every one of them is called in the end.
TEST(ExportSession, IngressBoundHoldsAndReleasesEveryResume) {
  constexpr int kFrames = 60;
  // One 64x48 RGBA picture is 12288 bytes.
  constexpr uint64_t kPicture = 64 * 48 * 4;
  // The test expects 13 held resumes with the default 48-picture bound and 51 with a ten-picture
  // byte bound. In the audio case, videoPts 1.567 is picture 47 at 30 fps (47/30), the 48th
  // pending picture.
  const BurstCase cases[] = {
      {"video_only_48_pictures", 0, 0, kFrames - 47, nullptr},
      {"video_only_byte_bound", 0, 10 * kPicture, kFrames - 9, nullptr},
      {"audio_configured_page_far_ahead", 2, 0, 1,
       "Video queue exceeded 48 frames while audio was still behind (audioPts=0.000 videoPts=1.567 pendingV=48 "
       "pendingA=0)"},
  };
  for (const BurstCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    KVNExportLimits limits;
    if (c.maxBytes) limits.maxPendingBytes = c.maxBytes;
    auto session = KVNExportSession::create(limits);
    json options = {{"outputPath", (dir.path / "b.mp4").string()}, {"width", 64}, {"height", 48}};
    if (c.audioChannels) options["audioChannels"] = c.audioChannels;
    ASSERT_TRUE(startExport(*session, options).ok);

    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // Holds the encode queue until the gate opens, so all 60 pictures arrive while nothing can be
    // written.
    session->encodeQueue().async([open] { open.wait(); });
    auto connection = std::make_shared<RecordingConnection>();
    auto resumed = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kFrames; i++) {
      auto m = videoMessage(64, 48, i * 1e6 / 30, picture(i, 64, 48));
      // All 60 go in at once from one connection without waiting for resumes, unlike Page.
      ASSERT_TRUE(session->enqueueExportMessage(m.data(), m.size(), connection, [resumed] { (*resumed)++; }));
    }
    gate.set_value();
    KVNExportStats s;
    // Waits up to 15 s for every resume, the held ones included, once the queue runs again.
    for (int tries = 0; tries < 3000 && resumed->load() < kFrames; tries++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(resumed->load(), kFrames) << "no connection stays paused";
    s = session->stats();
    EXPECT_EQ(s.ingressPauses, c.pauses);
    // No resume may still be held at the end.
    EXPECT_EQ(s.heldResumes, 0u);
    Answer f = finishExport(*session);
    if (c.failure) {
      EXPECT_EQ(f.message, c.failure);
      // In the failure case the page is told once.
      EXPECT_EQ(connection->sent().size(), 1u);
    } else {
      ASSERT_TRUE(f.ok) << f.message;
      EXPECT_EQ(f.result["frames"], kFrames);
    }
  }
}

// A picture handed over with the memory it arrived in (as the bridge hands its export
// frames) is encoded from that memory and gives it back to the pool once written, so the
// next picture can be read into it; the export's end frees what the pool still keeps.
TEST(ExportSession, PicturesHandedOverWithTheirMemoryGiveItBackOnceWritten) {
  TempDir dir;
  auto& pool = kvn::bridge::MessagePool::shared();
  // Starts from a pool with no idle blocks, so the counts below come only from this test.
  pool.trim();
  auto session = KVNExportSession::create();
  ASSERT_TRUE(startExport(*session, {{"outputPath", (dir.path / "m.mp4").string()}, {"width", 256}, {"height", 256}})
                  .ok);
  auto connection = std::make_shared<RecordingConnection>();
  std::set<const uint8_t*> memory;
  for (int i = 0; i < 4; i++) {
    const auto m = videoMessage(256, 256, i * 1e6 / 30, picture(i, 256, 256));
    kvn::bridge::MessageBlock block = pool.take(m.size());
    // Records each block's address, to show later that every picture reused the same memory.
    memory.insert(block.bytes.get());
    std::memcpy(block.bytes.get(), m.data(), m.size());
    auto resumed = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(session->enqueueExportMessage(kvn::bridge::MessageBytes(std::move(block), m.size()), connection,
                                              [resumed] { resumed->set_value(); }));
    // The resume comes before the picture is written, so the loop below also waits until the
    // picture is appended.
    resumed->get_future().wait();
    for (int tries = 0; tries < 2000 && session->stats().videoFramesAppended < i + 1; tries++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Once written, the picture's block is back in the pool, as its only idle block.
    EXPECT_EQ(pool.idleBlocks(), 1u) << "picture " << i;
  }
  EXPECT_EQ(memory.size(), 1u) << "every picture was read into the first one's memory";
  Answer f = finishExport(*session);
  ASSERT_TRUE(f.ok) << f.message;
  EXPECT_EQ(f.result["frames"], 4);
  // The export's end freed the block the pool still kept.
  EXPECT_EQ(pool.idleBlocks(), 0u);
  EXPECT_EQ(number(probe(dir.path / "m.mp4").video, "nb_frames"), 4);
}

// Audio can only be written once the first picture has started the file, so
// audio that comes first is never held back, however much of it there is.
TEST(ExportSession, AudioBeforeTheFirstPictureIsNeverHeld) {
  TempDir dir;
  KVNExportLimits limits;
  // 16384 bytes, the size of four 4096-byte audio chunks. Ten chunks exceed it, yet each must be
  // resumed within 5 s.
  limits.maxPendingBytes = 4 * 4096;
  auto session = KVNExportSession::create(limits);
  ASSERT_TRUE(startExport(*session, {{"outputPath", (dir.path / "a.mp4").string()}, {"width", 64}, {"height", 48},
                                     {"audioChannels", 1}})
                  .ok);
  Page page(session);
  for (int i = 0; i < 10; i++) {
    auto pcm = tone(i * 1024, (i + 1) * 1024, 48000, 1, 440);
    ASSERT_TRUE(page.send(audioMessage(48000, 1, 4096, pcm), std::chrono::seconds(5))) << "chunk " << i;
  }
  // The pictures come only after all the audio.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(page.send(videoMessage(64, 48, i * 1e6 / 30, picture(i, 64, 48))));
  Answer f = finishExport(*session);
  ASSERT_TRUE(f.ok) << f.message;
  // All ten early chunks were written, none dropped.
  EXPECT_EQ(session->stats().audioChunksAppended, 10);
}

// With audio configured and a page that never sends any, pictures run at most
// about a second ahead of the (empty) audio, the queue fills and the page is
// paused; 2 s after the first picture the audio track is closed and the
// pictures flow again.
TEST(ExportSession, NoAudioForTwoSecondsFromTheFirstPictureUnblocksVideo) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not available";
  TempDir dir;
  const fs::path out = dir.path / "silent.mp4";
  auto session = KVNExportSession::create();
  ASSERT_TRUE(startExport(*session, {{"outputPath", out.string()}, {"width", 64}, {"height", 48},
                                     {"audioChannels", 2}})
                  .ok);
  // 100 pictures at 30 fps are about 3.3 s, well past the 2 s after which the empty audio is
  // closed.
  constexpr int kFrames = 100;
  Page page(session);
  std::atomic<bool> allSent{false};
  // Sending runs on its own thread because a held send blocks; each picture may wait up to 10 s.
  std::thread sender([&] {
    bool ok = true;
    for (int i = 0; i < kFrames && ok; i++)
      ok = page.send(videoMessage(64, 48, i * 1e6 / 30, picture(i, 64, 48)), std::chrono::seconds(10));
    allSent = ok;
  });
  KVNExportStats paused;
  // Polls for about 2 s until the page's resume is first held.
  for (int tries = 0; tries < 2000; tries++) {
    paused = session->stats();
    if (paused.heldResumes > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(paused.heldResumes, 1u);
  // The queue holds 48 pictures when the page is paused, and the audio is not yet finished.
  EXPECT_EQ(paused.pendingVideo, 48u);
  EXPECT_FALSE(paused.audioMarkedFinished);
  // The sender can end only after the audio track is closed and the held resume is released.
  sender.join();
  ASSERT_TRUE(allSent.load()) << "the page was never resumed";
  Answer f = finishExport(*session);
  ASSERT_TRUE(f.ok) << f.message;
  EXPECT_EQ(f.result["frames"], kFrames);
  // The reason the session records when it closed the audio track itself.
  EXPECT_EQ(session->stats().audioFinishReason, "no audio for 2s");
  Probe p = probe(out);
  EXPECT_EQ(number(p.video, "nb_frames"), kFrames);
}

}  // namespace
