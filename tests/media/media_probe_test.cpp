// Probe, audio extraction and frame grab on small files made with the ffmpeg
// CLI at test time, checked against what ffprobe and ffmpeg report for the
// same files; the request parsing and every refusal as tables.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "media/ffmpeg_cli.h"
#include "media/media_probe.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kvn::media;

namespace {

// One fixture file to make: ffmpeg gets `args` as its inputs and options and writes to a file
// named after `name`.
struct Fixture {
  const char* name;  // file name; its extension picks the container
  const char* args;  // ffmpeg inputs and options
};

// Every entry is made once per build folder by SetUpTestSuite; tests look files up by `name`
// through path(). The stereo and mono MP4s last 4 s, and the two 384 kHz FLACs differ only in
// length, so ThirtySecondCap can compare them.
const Fixture kFixtures[] = {
    {"stereo48.mp4",
     "-f lavfi -i testsrc2=s=160x90:r=25:d=4 -f lavfi -i 'aevalsrc=sin(440*2*PI*t)|0.5*sin(660*2*PI*t):s=48000:d=4' "
     "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
    {"mono441.mp4",
     "-f lavfi -i testsrc2=s=160x90:r=25:d=4 -f lavfi -i sine=f=300:r=44100:d=4 -c:v libx264 -g 25 -pix_fmt yuv420p "
     "-c:a aac"},
    {"silent.mp4", "-f lavfi -i testsrc2=s=96x64:r=30:d=2 -c:v libx264 -pix_fmt yuv420p"},
    // A timeline that starts at 2 s.
    {"offset.mkv",
     "-f lavfi -i testsrc2=s=128x72:r=25:d=3 -f lavfi -i 'aevalsrc=sin(500*2*PI*t)|sin(700*2*PI*t):s=48000:d=3' "
     "-c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le -output_ts_offset 2"},
    {"six.wav",
     "-f lavfi -i 'aevalsrc=0.1*sin(200*2*PI*t)|0.2*sin(300*2*PI*t)|0.1|0.3*sin(500*2*PI*t)|0|-0.2:s=48000:d=2'"},
    {"long48.flac", "-f lavfi -i anullsrc=r=48000:cl=stereo -t 41"},
    {"hi384.flac", "-f lavfi -i anullsrc=r=384000:cl=stereo -t 31"},
    {"hi384short.flac", "-f lavfi -i anullsrc=r=384000:cl=stereo -t 2"},
};

// Every TEST_F in this suite shares the files made in SetUpTestSuite through the static members,
// and each test is skipped when they could not be made.
class MediaProbe : public ::testing::Test {
 protected:
  // Maps each fixture name to its on-disk path, which carries an args hash.
  static std::map<std::string, std::string> paths_;
  static fs::path root_;
  // Set true only at the end of a successful setup; SetUp skips every test while it is false.
  static bool ready_;

  static void SetUpTestSuite() {
    // Without both CLI tools, ready_ stays false and each test skips.
    if (!kvn::test::haveFfmpegCli()) return;
    // Made once under the folder's lock, each file renamed into place when complete.
    kvn::test::FixtureFolder folder("media-probe");
    // If the lock file could not be opened, nothing is made and every test skips.
    if (!folder.locked()) return;
    root_ = folder.path();
    for (const Fixture& f : kFixtures) {
      // FNV-1a over the ffmpeg args, so changing a fixture's args gives a new file name instead of
      // reusing a stale file made from the old args.
      uint64_t h = 1469598103934665603ull;
      for (const char* q = f.args; *q; q++) h = (h ^ uint8_t(*q)) * 1099511628211ull;
      const std::string name = f.name;
      const size_t dot = name.rfind('.');
      // The hash modulo 100000000 goes between stem and extension: "stereo48.mp4" becomes
      // "stereo48-<hash>.mp4", keeping the extension that picks the container.
      fs::path out = root_ / (name.substr(0, dot) + "-" + std::to_string(h % 100000000) + name.substr(dot));
      if (!fs::exists(out)) {
        // ffmpeg writes to a temporary name, and the rename runs only when it exits with status 0,
        // so a half-written file never appears under the final name; -y overwrites a tmp file left
        // by an earlier failed run.
        fs::path tmp = root_ / ("tmp-" + out.filename().string());
        int st = 0;
        kvn::test::runCommand("ffmpeg -v error -nostdin -y " + std::string(f.args) + " '" + tmp.string() + "' 2>&1",
                              &st);
        if (st == 0) fs::rename(tmp, out);
      }
      // The path is recorded even when ffmpeg failed, so a test using that fixture then finds no
      // file.
      paths_[f.name] = out.string();
    }
    {
      // The unnamed stream is closed at the end of the statement, while the folder lock is still
      // held.
      std::ofstream(root_ / "notmedia.txt") << "hello, this is not a media file\n";
    }
    ready_ = true;
  }

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running.
    if (!ready_) GTEST_SKIP() << "ffmpeg/ffprobe not available";
  }

  // An unknown name gives an empty string, which the code under test treats as an empty path.
  static std::string path(const char* name) {
    auto it = paths_.find(name);
    return it == paths_.end() ? std::string() : it->second;
  }

  // The exit status of ffprobe is not checked; with exceptions off, unparsable output gives a
  // discarded value, which callers catch with is_object.
  static json ffprobe(const std::string& file) {
    std::string out = kvn::test::runCommand(
        "ffprobe -v error -show_entries format=duration:stream=codec_type,width,height,avg_frame_rate,sample_rate,"
        "channels -of json '" + file + "'");
    return json::parse(out, nullptr, false);
  }

  // Parses ffprobe's "num/den" rates: "25/1" gives 25, while "0/0" or text that is not a fraction
  // gives 0.
  static double rational(const std::string& s) {
    double a = 0, b = 1;
    if (std::sscanf(s.c_str(), "%lf/%lf", &a, &b) != 2 || b == 0) return 0;
    return a / b;
  }

  // ffmpeg's own decode of the whole track as interleaved s16, cut to the
  // samples [first, last) counted from the track's first sample.
  static std::vector<int16_t> ffmpegPcm(const std::string& file, int64_t first, int64_t last, int rate, int ch) {
    // -ac and -ar make ffmpeg downmix and resample to the channel count and rate the extractor
    // reports, and raw s16le goes to stdout.
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "ffmpeg -v error -nostdin -i '%s' -map 0:a:0 -ac %d -ar %d -f s16le - 2>/dev/null",
                  file.c_str(), ch, rate);
    std::string bytes = kvn::test::runCommand(cmd);
    // `total` counts int16 samples over all channels, so frame indices are multiplied by `ch`:
    // first = 24000 with ch = 2 starts at sample 48000, byte 96000.
    const size_t total = bytes.size() / 2;
    // Both ends are clamped to what ffmpeg produced, so a range past the end yields a shorter
    // vector, never a read past the buffer.
    const size_t from = std::min<size_t>(total, size_t(first) * ch), to = std::min<size_t>(total, size_t(last) * ch);
    std::vector<int16_t> out(to - from);
    std::memcpy(out.data(), bytes.data() + from * 2, out.size() * 2);
    return out;
  }

  // Turns the reply's base64 PCM into samples; a decode failure gives an empty vector and an odd
  // trailing byte is dropped.
  static std::vector<int16_t> pcmOf(const json& reply) {
    std::optional<kvn::Bytes> b = kvn::base64Decode(reply["pcmBase64"].get<std::string>());
    if (!b) return {};
    std::vector<int16_t> out(b->size() / 2);
    std::memcpy(out.data(), b->data(), out.size() * 2);
    return out;
  }

  // The number of frames the sample rule gives for [start, end) at `rate`.
  static int64_t ruleFrames(double start, double end, int rate) {
    // Times are rounded to 1/600 s ticks, then the first sample index is the ceiling of ticks *
    // rate / 600. For 0.001 s at 44100 Hz: 1 tick, (44100 + 599) / 600 = 74.
    auto first = [&](double t) {
      const int64_t ticks = std::llround(t * 600);
      return (ticks * rate + 599) / 600;
    };
    // Example: 0..1.5 s at 48000 Hz is 72000 - 0 = 72000 frames.
    return first(end) - first(start);
  }
};

// Static storage shared by all tests of the suite.
std::map<std::string, std::string> MediaProbe::paths_;
fs::path MediaProbe::root_;
bool MediaProbe::ready_ = false;

// Compares duration, size, frame rate and the audio flag against ffprobe for each fixture that has
// video.
TEST_F(MediaProbe, ProbeMatchesFfprobe) {
  for (const char* name : {"stereo48.mp4", "mono441.mp4", "silent.mp4", "offset.mkv"}) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    ASSERT_TRUE(fs::exists(file));
    const json ref = ffprobe(file);
    ASSERT_TRUE(ref.is_object());
    KVNMediaReply r = probeVideoMetadata(json{{"filePath", file}});
    ASSERT_TRUE(r.ok) << r.code << " " << r.message;
    // Duration must agree with ffprobe's format duration to within 1 ms.
    EXPECT_NEAR(r.reply["durationSec"].get<double>(), std::atof(ref["format"]["duration"].get<std::string>().c_str()),
                1e-3);
    bool audio = false, seenVideo = false;
    // hasAudio is set by any audio stream, but only the first video stream is compared.
    for (const json& s : ref["streams"]) {
      if (s["codec_type"] == "audio") audio = true;
      if (s["codec_type"] != "video" || seenVideo) continue;
      seenVideo = true;
      EXPECT_EQ(r.reply["width"].get<double>(), s["width"].get<double>());
      EXPECT_EQ(r.reply["height"].get<double>(), s["height"].get<double>());
      EXPECT_NEAR(r.reply["fps"].get<double>(), rational(s["avg_frame_rate"].get<std::string>()), 1e-3);
    }
    EXPECT_TRUE(seenVideo);
    EXPECT_EQ(r.reply["hasAudio"].get<bool>(), audio);
    EXPECT_EQ(r.reply["nativeEngine"], "libavcodec");
  }
}

// For each range, checks the reported format and length against the sample rule, then compares the
// samples with ffmpeg's own decode of the same span.
TEST_F(MediaProbe, ExtractedPcmMatchesFfmpegDecode) {
  struct Case {
    const char* name;
    double start, end;
  };
  const Case cases[] = {
      {"stereo48.mp4", 0, 1.5},   {"stereo48.mp4", 1.25, 3.5}, {"mono441.mp4", 0.5, 2},
      {"mono441.mp4", 2, 3.75},   {"offset.mkv", 0.5, 2.5},    {"six.wav", 0.25, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.start) + ".." + std::to_string(c.end));
    const std::string file = path(c.name);
    const json ref = ffprobe(file);
    int rate = 0, srcChannels = 0;
    // Only the first audio stream's rate and channel count are used.
    for (const json& s : ref["streams"])
      if (s["codec_type"] == "audio" && !rate) {
        rate = std::atoi(s["sample_rate"].get<std::string>().c_str());
        srcChannels = s["channels"].get<int>();
      }
    ASSERT_GT(rate, 0);
    // Mono stays mono and any other count comes out as stereo; six.wav's six channels give 2.
    const int channels = srcChannels == 1 ? 1 : 2;

    KVNMediaReply r = extractAudioNative(json{{"path", file}, {"startSec", c.start}, {"endSec", c.end}});
    ASSERT_TRUE(r.ok) << r.code << " " << r.message;
    EXPECT_EQ(r.reply["sampleRate"].get<double>(), double(rate));
    EXPECT_EQ(r.reply["channels"].get<int>(), channels);
    // startSec is echoed exactly as requested.
    EXPECT_EQ(r.reply["startSec"].get<double>(), c.start);
    const int64_t frames = ruleFrames(c.start, c.end, rate);
    EXPECT_EQ(r.reply["frames"].get<int64_t>(), frames);
    EXPECT_EQ(r.reply["byteLength"].get<int64_t>(), frames * channels * 2);
    const std::vector<int16_t> ours = pcmOf(r.reply);
    ASSERT_EQ(int64_t(ours.size()), frames * channels);

    // Same rounding as ruleFrames, here giving sample indices counted from the track's first
    // sample, so offset.mkv's 2 s timeline offset is not added.
    auto first = [&](double t) { return (std::llround(t * 600) * rate + 599) / 600; };
    const std::vector<int16_t> theirs = ffmpegPcm(file, first(c.start), first(c.end), rate, channels);
    ASSERT_EQ(theirs.size(), ours.size());
    const size_t n = ours.size();
    int worst = 0;
    double energy = 0;
    for (size_t i = 0; i < n; i++) {
      worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
      energy += std::abs(int(ours[i]));
    }
    // Samples may differ by at most 2 from ffmpeg's decode.
    EXPECT_LE(worst, 2) << "largest sample difference";
    // A mean absolute sample above 100 shows the span is not silence, so two matching silent
    // buffers cannot pass.
    EXPECT_GT(energy / double(n), 100.0) << "the range holds sound";
  }
}

// 10..40 s is exactly 30 s: 30 * 48000 = 1440000 stereo frames, at 4 bytes each.
TEST_F(MediaProbe, ThirtySecondCap) {
  const std::string file = path("long48.flac");
  KVNMediaReply ok = extractAudioNative(json{{"path", file}, {"startSec", 10}, {"endSec", 40}});
  ASSERT_TRUE(ok.ok) << ok.code << " " << ok.message;
  EXPECT_EQ(ok.reply["frames"].get<int64_t>(), 30 * 48000);
  EXPECT_EQ(ok.reply["byteLength"].get<int64_t>(), 30 * 48000 * 4);

  // Half a second over the cap is refused by code and message.
  KVNMediaReply tooLong = extractAudioNative(json{{"path", file}, {"startSec", 10}, {"endSec", 40.5}});
  EXPECT_EQ(tooLong.code, "range_too_long");
  EXPECT_EQ(tooLong.message, "audio range exceeds 30s");

  // 30 s of 384 kHz stereo is more PCM than one reply may carry.
  KVNMediaReply big = extractAudioNative(json{{"path", path("hi384.flac")}, {"startSec", 0}, {"endSec", 30}});
  EXPECT_EQ(big.code, "pcm_too_large");
  EXPECT_EQ(big.message, "pcm exceeds 32MB");
  // The limit is on the PCM made, not on the range asked for: a short track fits.
  KVNMediaReply shortTrack =
      extractAudioNative(json{{"path", path("hi384short.flac")}, {"startSec", 0}, {"endSec", 30}});
  // The track holds only 2 s, so 768000 frames are made despite the 30 s request.
  ASSERT_TRUE(shortTrack.ok) << shortTrack.code;
  EXPECT_EQ(shortTrack.reply["frames"].get<int64_t>(), 2 * 384000);
}

// The stereo fixture lasts 4 s, so 3..10 s yields about one second of audio instead of an error.
TEST_F(MediaProbe, RangeRunningPastTheTrackGivesWhatThereIs) {
  KVNMediaReply r = extractAudioNative(json{{"path", path("stereo48.mp4")}, {"startSec", 3}, {"endSec", 10}});
  ASSERT_TRUE(r.ok) << r.code;
  const int64_t frames = r.reply["frames"].get<int64_t>();
  // Bounds: more than 43200 frames and at most 49024.
  EXPECT_GT(frames, 48000 * 9 / 10);
  EXPECT_LE(frames, 48000 + 1024);
  // A range wholly past the end succeeds with zero bytes and an empty base64 string.
  KVNMediaReply none = extractAudioNative(json{{"path", path("stereo48.mp4")}, {"startSec", 20}, {"endSec", 25}});
  ASSERT_TRUE(none.ok) << none.code;
  EXPECT_EQ(none.reply["byteLength"].get<int64_t>(), 0);
  EXPECT_EQ(none.reply["pcmBase64"], "");
}

// Frame grabs keep the source size; times past the end or negative give decode_error.
TEST_F(MediaProbe, FrameGrabSizes) {
  struct Case {
    const char* name;
    double t;
    const char* code;  // null: a frame
    unsigned w, h;
  };
  const Case cases[] = {
      {"stereo48.mp4", 0, nullptr, 160, 90},    {"stereo48.mp4", 1.5, nullptr, 160, 90},
      {"stereo48.mp4", 3.97, nullptr, 160, 90}, {"silent.mp4", 0.5, nullptr, 96, 64},
      {"offset.mkv", 1, nullptr, 128, 72},      {"stereo48.mp4", 4.5, "decode_error", 0, 0},
      {"stereo48.mp4", -1, "decode_error", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " @" + std::to_string(c.t));
    KVNMediaReply r = decodeFrameNative(json{{"filePath", path(c.name)}, {"timestampSec", c.t}});
    if (c.code) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.message, "Frame decoding produced no output");
      continue;
    }
    ASSERT_TRUE(r.ok) << r.code << " " << r.message;
    EXPECT_EQ(r.reply["width"].get<unsigned>(), c.w);
    EXPECT_EQ(r.reply["height"].get<unsigned>(), c.h);
    // timestampSec is the requested time echoed back.
    EXPECT_EQ(r.reply["timestampSec"].get<double>(), c.t);
    EXPECT_EQ(r.reply["format"], "BGRA32");
  }
}

TEST_F(MediaProbe, RefusalsCarryTheirCodes) {
  // The pid in the name keeps test processes sharing this folder apart; the unlink first removes
  // one left by an earlier run with the same pid.
  const fs::path fifo = root_ / ("fifo-" + std::to_string(::getpid()));
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (root_ / "no-such-file.mp4").string();
  const std::string text = (root_ / "notmedia.txt").string();
  const std::string folder = root_.string();

  // Each operation has its own set of codes and wordings for the same bad inputs, as the cases
  // show.
  enum Op { probe, frame, extract };
  struct Case {
    Op op;
    std::string source;
    const char* code;
    const char* message;  // null: any text
  };
  const std::vector<Case> cases = {
      {probe, "", "invalid_path", "File path is empty"},
      {probe, missing, "asset_error", "Failed to create AVURLAsset"},
      {probe, text, "asset_error", "Failed to create AVURLAsset"},
      {probe, fifo.string(), "asset_error", "Failed to create AVURLAsset"},
      {probe, folder, "asset_error", "Failed to create AVURLAsset"},
      {probe, "/dev/zero", "asset_error", "Failed to create AVURLAsset"},
      {probe, path("six.wav"), "no_video", "No video track found in file"},
      {frame, "", "invalid_path", "File path is empty"},
      {frame, missing, "reader_error", "No such file or directory"},
      {frame, text, "reader_error", nullptr},
      {frame, fifo.string(), "reader_error", "not a regular file"},
      {frame, folder, "reader_error", "not a regular file"},
      {frame, path("six.wav"), "no_video", "No video track found"},
      {extract, "", "invalid_args", "path or url is required"},
      {extract, missing, "source", "missing audio source"},
      {extract, "file://" + text, "source", "missing audio source"},
      {extract, fifo.string(), "source", "missing audio source"},
      {extract, folder, "source", "missing audio source"},
      {extract, "/dev/zero", "source", "missing audio source"},
      {extract, "relative/clip.mp4", "source", "unsupported audio source"},
      {extract, "http://127.0.0.1/clip.mp4", "source", "unsupported audio source"},
      {extract, path("silent.mp4"), "no_audio_track", "no_audio_track"},
      {extract, "/__qarn_video__/tok", "source", "qarn 视频读取失败：virtual video not found"},
      {extract, "/__qarn_source__/tok", "source", "source file not found"},
  };
  for (const Case& c : cases) {
    // The op prints as its enum number: 0, 1 or 2.
    SCOPED_TRACE(std::to_string(c.op) + " " + c.source);
    KVNMediaReply r;
    if (c.op == probe) r = probeVideoMetadata(json{{"filePath", c.source}});
    if (c.op == frame) r = decodeFrameNative(json{{"filePath", c.source}, {"timestampSec", 0.5}});
    if (c.op == extract) r = extractAudioNative(json{{"path", c.source}, {"startSec", 0}, {"endSec", 1}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    // A null message in a case only requires some non-empty text.
    if (c.message) EXPECT_EQ(r.message, c.message);
    else EXPECT_FALSE(r.message.empty());
  }
  // Payloads that are not objects read as empty ones.
  EXPECT_EQ(probeVideoMetadata(json::array()).code, "invalid_path");
  EXPECT_EQ(decodeFrameNative(json(42)).code, "invalid_path");
  EXPECT_EQ(extractAudioNative(json("x")).code, "invalid_args");
  ::unlink(fifo.c_str());
}

// Times may be numbers, numeric strings, null or true; values that are not finite, start below 0,
// or end at or before start are invalid_range.
TEST_F(MediaProbe, BadRanges) {
  struct Case {
    json start, end;
    const char* code;  // null: accepted
  };
  const Case cases[] = {
      {-1, 2, "invalid_range"},          {2, 2, "invalid_range"},        {3, 2, "invalid_range"},
      {"abc", "def", "invalid_range"},   {"nan", 5, "invalid_range"},    {0, "inf", "invalid_range"},
      {"-inf", 1, "invalid_range"},      {0, 1e300, "range_too_long"},   {2e9, 2e9 + 10, "invalid_range"},
      {json(), 1, nullptr},              {true, 1, nullptr},             {" 0.5", "1.5e0", nullptr},
      {0, 30.0004, "range_too_long"},    {0.5, 30.5, nullptr},
  };
  const std::string file = path("stereo48.mp4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.dump() + ".." + c.end.dump());
    KVNMediaReply r = extractAudioNative(json{{"path", file}, {"startSec", c.start}, {"endSec", c.end}});
    if (!c.code) {
      EXPECT_TRUE(r.ok) << r.code << " " << r.message;
      continue;
    }
    EXPECT_EQ(r.code, c.code);
    // The message follows from the code: one wording per refusal kind.
    EXPECT_EQ(r.message, std::string(c.code) == "invalid_range" ? "invalid audio range" : "audio range exceeds 30s");
  }
}

// url is taken over path, and path over filePath; empty and non-string values are skipped.
// startSec and endSec win over their *TimeSec forms even when they are "3x" (read as 3) or null
// (read as 0). A 65-character number string reads as 0, and a non-object reads as empty.
TEST(MediaProbeRequest, ParsesSourceAndTimes) {
  struct Case {
    json payload;
    std::string source;
    double start, end;
  };
  const Case cases[] = {
      {{{"url", "/u"}, {"path", "/p"}, {"filePath", "/f"}}, "/u", 0, 0},
      {{{"url", ""}, {"path", ""}, {"filePath", "/f"}}, "/f", 0, 0},
      {{{"url", 7}, {"path", "/p"}}, "/p", 0, 0},
      {{{"startTimeSec", 1.5}, {"endTimeSec", "2.25"}}, "", 1.5, 2.25},
      {{{"startSec", "3x"}, {"startTimeSec", 9}, {"endSec", json()}, {"endTimeSec", 9}}, "", 3, 0},
      {{{"startSec", std::string(65, '1')}}, "", 0, 0},
      {json::array({1, 2}), "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    KVNAudioExtractRequest r = KVNAudioParseExtractRequest(c.payload);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.startSec, c.start);
    EXPECT_EQ(r.endSec, c.end);
  }
}

TEST(MediaProbeRequest, ResolvesSources) {
  using K = KVNMediaSourceRef;
  struct Case {
    std::string ref;
    K::Kind kind;
    const char* path;
  };
  // Plain absolute paths and file URLs with an empty or localhost host give a file path,
  // percent-decoded and without query or fragment. Other hosts, relative paths, bad escapes and
  // NUL bytes are unsupported. A __qarn_video__ or __qarn_source__ segment marks a qarn source,
  // except when it sits in a plain absolute path that has nothing after it.
  const Case cases[] = {
      {"/a/b.mp4", K::file, "/a/b.mp4"},
      {"file:///a/b%20c.mp4", K::file, "/a/b c.mp4"},
      {"file:/a/b.mp4?x=1#y", K::file, "/a/b.mp4"},
      {"file://localhost/a.mp4", K::file, "/a.mp4"},
      {"file://elsewhere/a.mp4", K::unsupported, ""},
      {"file:", K::unsupported, ""},
      {"file:a.mp4", K::unsupported, ""},
      {"file:///a%00b", K::unsupported, ""},
      {"file:///a%zz", K::unsupported, ""},
      {"file:///a%2", K::unsupported, ""},
      {"a.mp4", K::unsupported, ""},
      {std::string("/a\0b", 4), K::unsupported, ""},
      {"http://127.0.0.1:9/__qarn_video__/tok?x", K::qarn, ""},
      {"__qarn_source__/tok", K::qarn, ""},
      {"/folder/__qarn_video__/", K::file, "/folder/__qarn_video__/"},
      {"/folder/__qarn_video__/?x", K::file, "/folder/__qarn_video__/?x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    K r = KVNMediaResolveSource(c.ref);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.path, c.path);
  }
}

TEST(MediaProbeRequest, ReadFailureWording) {
  // The prefix is added once, a fixed fallback stands in for empty detail, and text that already
  // carries the prefix is returned unchanged.
  EXPECT_EQ(KVNMediaQarnReadFailureText("boom"), "qarn 视频读取失败：boom");
  EXPECT_EQ(KVNMediaQarnReadFailureText(""), "qarn 视频读取失败：未知错误");
  EXPECT_EQ(KVNMediaQarnReadFailureText("qarn 视频读取失败：x"), "qarn 视频读取失败：x");
}

TEST_F(MediaProbe, QarnSourcesGoThroughTheOpener) {
  const std::string file = path("stereo48.mp4");
  std::ifstream in(file, std::ios::binary);
  // The whole fixture is read into memory so the opener can serve it as a virtual video.
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(bytes.empty());
  const json range = {{"startSec", 1}, {"endSec", 2}};
  auto request = [&](const std::string& url) {
    json p = range;
    p["url"] = url;
    return p;
  };
  // Reference reply from the plain file, which both qarn forms must equal exactly.
  KVNMediaReply plain = extractAudioNative(request(file));
  ASSERT_TRUE(plain.ok);

  // Watches the opener's hold object, to check the extractor releases it when the job ends.
  std::weak_ptr<void> held;
  std::string asked;
  // SIZE_MAX means reads never fail, until a later step lowers it.
  size_t failAfter = SIZE_MAX;
  // Refs containing "missing" fail with an error text. __qarn_source__ refs are answered with the
  // real file path, and all other refs with the size and a read callback over the in-memory bytes.
  KVNMediaSourceOpener opener = [&](const std::string& ref, KVNMediaSourceAccess& out, std::string& error) {
    asked = ref;
    if (ref.find("missing") != std::string::npos) {
      error = "virtual video not found";
      return false;
    }
    auto hold = std::make_shared<int>(1);
    held = hold;
    out.hold = hold;
    if (ref.find("__qarn_source__/") != std::string::npos) {
      out.filePath = file;
      return true;
    }
    out.size = bytes.size();
    // Returns -1 with an error at or after failAfter, 0 at or past the end, and otherwise copies
    // up to n bytes.
    out.read = [&](uint64_t off, uint8_t* buf, size_t n, std::string& err) -> int64_t {
      if (off >= failAfter) {
        err = "virtual video index failed";
        return -1;
      }
      if (off >= bytes.size()) return 0;
      const size_t k = std::min<size_t>(n, bytes.size() - off);
      std::memcpy(buf, bytes.data() + off, k);
      return int64_t(k);
    };
    return true;
  };

  // A registered source file and a virtual video's bytes give the same PCM as the file.
  for (const char* url : {"http://127.0.0.1:1/__qarn_source__/src1", "http://127.0.0.1:1/__qarn_video__/vid1?x=1"}) {
    SCOPED_TRACE(url);
    KVNMediaReply r = extractAudioNative(request(url), opener);
    ASSERT_TRUE(r.ok) << r.code << " " << r.message;
    EXPECT_EQ(asked, url);
    EXPECT_EQ(r.reply, plain.reply);
    EXPECT_TRUE(held.expired()) << "the access is given back when the job ends";
  }

  // The opener's error comes back under the qarn read-failure wording with code "source".
  KVNMediaReply missing = extractAudioNative(request("/__qarn_video__/missing"), opener);
  EXPECT_EQ(missing.code, "source");
  EXPECT_EQ(missing.message, "qarn 视频读取失败：virtual video not found");

  // A read that fails part way ends the job with the worded read failure.
  failAfter = bytes.size() / 2;
  KVNMediaReply broken = extractAudioNative(request("/__qarn_video__/vid2"), opener);
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.code, "read_failed");
  EXPECT_EQ(broken.message, "qarn 视频读取失败：virtual video index failed");
  EXPECT_TRUE(held.expired());
}

}  // namespace
