// The reader and decoder core on small files made with the ffmpeg CLI at test
// time, checked against what ffprobe and ffmpeg report for the same files.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/ffmpeg_cli.h"
#include "media/mp4_decoder.h"
#include "media/mp4_reader.h"

namespace fs = std::filesystem;

namespace {

// One fixture file: how ffmpeg makes it, and either the message its open must fail with or the
// codec its track must report (0 when it fails).
struct Mp4File {
  const char* name;
  const char* args;     // ffmpeg arguments after the inputs
  const char* inputs;   // ffmpeg inputs
  const char* message;  // expected open failure, or null
  int32_t codec;
};

// 160x90 is the size that kFrameBytes and every width, height and stride check below assume.
const char* kVideo = "-f lavfi -i testsrc2=s=160x90:r=25:d=2";

// "audio_first" maps the audio stream before the video, so the video track is not the first track.
// "fragmented" and "mpeg4" are expected to be refused with their messages.
const Mp4File kMp4Files[] = {
    {"x264_no_bframes", "-c:v libx264 -bf 0 -g 10", kVideo, nullptr, kvn_codec_h264},
    {"x264_bframes_edit_list", "-c:v libx264 -bf 3 -g 12", kVideo, nullptr, kvn_codec_h264},
    {"x264_negative_cts", "-c:v libx264 -bf 3 -g 12 -movflags negative_cts_offsets", kVideo, nullptr,
     kvn_codec_h264},
    {"x265_hvc1", "-c:v libx265 -tag:v hvc1 -x265-params keyint=12:log-level=error", kVideo, nullptr,
     kvn_codec_hevc},
    {"x265_hev1", "-c:v libx265 -tag:v hev1 -x265-params keyint=12:log-level=error", kVideo, nullptr,
     kvn_codec_hevc},
    {"x264_intra_refresh", "-c:v libx264 -x264-params intra-refresh=1:keyint=10", kVideo, nullptr,
     kvn_codec_h264},
    {"fragmented", "-c:v libx264 -movflags frag_keyframe+empty_moov", kVideo, "mp4: bad sample count", 0},
    {"mpeg4", "-c:v mpeg4", kVideo, "mp4: no avc1/hvc1 sample entry", 0},
    {"audio_first", "-map 0:a -map 1:v -c:a aac -c:v libx264 -g 12", "-f lavfi -i sine=d=2 -f lavfi -i testsrc2=s=160x90:r=25:d=2",
     nullptr, kvn_codec_h264},
};

// ffprobe's and ffmpeg's view of one file, parsed once in SetUpTestSuite and compared against the
// reader and decoder.
struct PacketProbe {
  std::vector<double> pts, dts;  // packets in decode order
  std::vector<bool> key;
  std::vector<double> framePts;  // pictures in presentation order
  std::vector<uint8_t> bgra;     // all pictures, 160x90 BGRA each
};

// The statics are shared by every parameter of both suites and are filled once per test process
// before any test runs.
class Mp4Fixtures : public ::testing::TestWithParam<Mp4File> {
 protected:
  static bool ready_;
  static std::map<std::string, fs::path> paths_;
  static std::map<std::string, PacketProbe> probes_;

  // Fixtures are made once per build folder and shared by the test
  // processes (ctest runs each test on its own, possibly in parallel): made
  // under a lock, each output written under a temporary name and renamed.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing file opens as a failed stream and gives an empty string, so a failed probe shows
    // up later as a size mismatch, not a crash.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void makeOnce(const fs::path& out, const std::string& cmd) {
    // An existing output is reused. Since outputs only appear through the rename, a half-written
    // file never counts as made.
    if (fs::exists(out)) return;
    fs::path tmp = out.string() + ".tmp";
    int st = 0;
    std::string cmdText = cmd;
    // Every command passed in contains @OUT@, which is replaced by the temporary path.
    size_t at = cmdText.find("@OUT@");
    cmdText.replace(at, 5, tmp.string());
    kvn::test::runCommand(cmdText + " 2>/dev/null", &st);
    // On failure the output stays missing. SetUp then fails with "fixture not made" for that file
    // instead of using partial data.
    if (st == 0) fs::rename(tmp, out);
  }
  static void SetUpTestSuite() {
    // Returning here leaves ready_ false, so SetUp skips every test.
    if (!kvn::test::haveFfmpegCli()) return;
    kvn::test::FixtureFolder folder("mp4");
    // If the folder lock is not obtained, SetUpTestSuite returns the same way and every test is
    // skipped.
    if (!folder.locked()) return;
    const fs::path& root = folder.path();
    for (const Mp4File& f : kMp4Files) {
      // The name carries a hash of the command so that a changed command makes a new file.
      uint64_t h = 1469598103934665603ull;
      for (const char* c : {f.inputs, f.args})
        for (const char* q = c; *q; q++) h = (h ^ uint8_t(*q)) * 1099511628211ull;
      std::string base = std::string(f.name) + "-" + std::to_string(h % 100000000);
      fs::path mp4 = root / (base + ".mp4");
      makeOnce(mp4, std::string("ffmpeg -v error -nostdin -y ") + f.inputs + " " + f.args + " -f mp4 @OUT@");
      paths_[f.name] = mp4;
      // Files expected to fail, or not made, get a path but no probes; their tests read only
      // paths_.
      if (f.message || !fs::exists(mp4)) continue;
      fs::path packets = root / (base + ".packets"), frames = root / (base + ".frames"), raw = root / (base + ".bgra");
      // One CSV line per video packet in decode order: pts_time, dts_time, flags.
      makeOnce(packets, "ffprobe -v error -select_streams v -show_entries packet=pts_time,dts_time,flags -of csv=p=0 " +
                            mp4.string() + " -o @OUT@");
      makeOnce(frames, "ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 " + mp4.string() +
                           " -o @OUT@");
      makeOnce(raw, "ffmpeg -v error -nostdin -y -i " + mp4.string() + " -map 0:v -f rawvideo -pix_fmt bgra @OUT@");
      PacketProbe p;
      std::istringstream pk(slurp(packets));
      std::string line;
      while (std::getline(pk, line)) {
        double a = 0, b = 0;
        char flags[16] = {0};
        // Only lines where all three fields parse are kept. A flags field starting with 'K' marks
        // a key packet.
        if (std::sscanf(line.c_str(), "%lf,%lf,%15s", &a, &b, flags) == 3) {
          p.pts.push_back(a);
          p.dts.push_back(b);
          p.key.push_back(flags[0] == 'K');
        }
      }
      std::istringstream fr(slurp(frames));
      // A picture with side data gets an extra, empty line.
      while (std::getline(fr, line))
        if (!line.empty()) p.framePts.push_back(std::atof(line.c_str()));
      std::string pixels = slurp(raw);
      p.bgra.assign(pixels.begin(), pixels.end());
      probes_[f.name] = std::move(p);
    }
    // ready_ only means the tools exist; each file's presence is checked again in SetUp.
    ready_ = true;
  }

  // Only the file is opened here. Parsing the track is left to open(), so a test can check the
  // parse result itself.
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "ffmpeg/ffprobe not available";
    path_ = paths_[GetParam().name];
    ASSERT_TRUE(fs::exists(path_)) << "fixture not made: " << GetParam().name;
    char msg[256] = {0};
    ASSERT_EQ(kvn_file_open(path_.c_str(), &file_, msg, sizeof msg), 0) << msg;
  }
  void TearDown() override {
    kvn_track_free(&track_);
    kvn_file_close(&file_);
  }

  int open(std::string* message) {
    char msg[256] = {0};
    // The message is copied whether or not the open succeeded, so callers can compare it against
    // Mp4File::message.
    int rc = kvn_mp4_open(kvn_file_read, &file_, file_.size, &track_, msg, sizeof msg);
    *message = msg;
    return rc;
  }

  fs::path path_;
  kvn_file file_;
  kvn_track track_;
};

bool Mp4Fixtures::ready_ = false;
std::map<std::string, fs::path> Mp4Fixtures::paths_;
std::map<std::string, PacketProbe> Mp4Fixtures::probes_;

// One BGRA picture: 160 * 90 * 4 = 57600 bytes, the stride of 640 times 90 rows.
constexpr size_t kFrameBytes = 160 * 90 * 4;

// Mean absolute difference per byte. The tests accept under 1.0, that is, less than one level per
// channel on average.
double meanDiff(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; i++) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(n);
}

}  // namespace

TEST_P(Mp4Fixtures, TableAgreesWithFfprobe) {
  const Mp4File& f = GetParam();
  std::string msg;
  int rc = open(&msg);
  if (f.message) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(msg, f.message);
    return;
  }
  ASSERT_EQ(rc, 0) << msg;
  const PacketProbe& p = probes_[f.name];
  EXPECT_EQ(track_.codec, f.codec);
  EXPECT_EQ(track_.width, 160);
  EXPECT_EQ(track_.height, 90);
  // Both sides are in decode order, so ffprobe's packet i is compared with sample i.
  ASSERT_EQ(size_t(track_.sample_count), p.pts.size());
  int syncs = 0, recoveries = 0;
  for (size_t i = 0; i < p.pts.size(); i++) {
    SCOPED_TRACE(i);
    const kvn_sample& s = track_.samples[i];
    EXPECT_NEAR(s.pts, p.pts[i], 1e-6);
    EXPECT_NEAR(s.dts, p.dts[i], 1e-6);
    // Every sample ffprobe calls a key frame is a random-access point.
    if (p.key[i]) {
      EXPECT_NE(s.sync_kind, kvn_sync_none);
    }
    if (s.sync_kind != kvn_sync_none) syncs++;
    if (s.sync_kind == kvn_sync_recovery) {
      recoveries++;
      EXPECT_GT(s.recovery_frames, 0);
    }
  }
  // The first sample must be a start point, and every file must have at least two. Only the
  // intra-refresh file may rely on recovery points, and only the file without B-frames is in
  // presentation order.
  EXPECT_NE(track_.samples[0].sync_kind, kvn_sync_none);
  EXPECT_GE(syncs, 2);
  if (std::string(f.name) == "x264_intra_refresh") EXPECT_GE(recoveries, 2);
  else EXPECT_EQ(recoveries, 0);
  bool reordered = std::string(f.name) != "x264_no_bframes";
  EXPECT_EQ(track_.presentation_ordered, !reordered);
}

// The files that open.
class Mp4Playable : public Mp4Fixtures {};

TEST_P(Mp4Playable, PictureAtTimeIsThePictureFfmpegShows) {
  const Mp4File& f = GetParam();
  std::string msg;
  ASSERT_EQ(open(&msg), 0) << msg;
  const PacketProbe& p = probes_[f.name];
  ASSERT_EQ(p.bgra.size(), p.framePts.size() * kFrameBytes);
  char m[256] = {0};
  kvn_vt* vt = kvn_vt_create(&track_, m, sizeof m);
  ASSERT_NE(vt, nullptr) << m;
  // Each picture's own time, 0.4 ms before it, a time between pictures, and
  // one past the end.
  std::vector<std::pair<double, size_t>> asks;
  // The reader selects a picture starting up to 0.5 ms after the asked time. So 0.4 ms before
  // picture k, and 20 ms before it (half the 40 ms spacing), must both give picture k.
  for (size_t k = 0; k < p.framePts.size(); k++) {
    asks.push_back({p.framePts[k], k});
    if (k % 5 == 1) asks.push_back({p.framePts[k] - 0.0004, k});
    if (k % 7 == 3) asks.push_back({p.framePts[k] - 0.02, k});
  }
  // A time 10 s past the end must give the last picture.
  asks.push_back({p.framePts.back() + 10, p.framePts.size() - 1});
  for (auto [time, expected] : asks) {
    SCOPED_TRACE(time);
    kvn_picture pic;
    int32_t next = -1;
    ASSERT_EQ(kvn_vt_picture_at(vt, &track_, kvn_file_read, &file_, time, &pic, &next, nullptr, m, sizeof m), 0) << m;
    ASSERT_TRUE(pic.image);
    EXPECT_NEAR(pic.pts, p.framePts[expected], 1e-6);
    // The returned next sample is where playback continues, so it must come after the picture's
    // own sample.
    EXPECT_GT(next, pic.sample);
    ASSERT_EQ(pic.image->width, 160);
    ASSERT_EQ(pic.image->height, 90);
    ASSERT_EQ(pic.image->stride, 640);
    double d = meanDiff(pic.image->data, p.bgra.data() + expected * kFrameBytes, kFrameBytes);
    EXPECT_LT(d, 1.0) << "picture differs from ffmpeg's picture " << expected;
  }
  kvn_vt_free(vt);
}

TEST_P(Mp4Playable, SeekLeavesOutUnreferencedPicturesAndPlaysOn) {
  const Mp4File& f = GetParam();
  std::string msg;
  ASSERT_EQ(open(&msg), 0) << msg;
  const PacketProbe& p = probes_[f.name];
  ASSERT_EQ(p.bgra.size(), p.framePts.size() * kFrameBytes);
  char m[256] = {0};
  kvn_vt* vt = kvn_vt_create(&track_, m, sizeof m);
  ASSERT_NE(vt, nullptr) << m;
  int64_t walked = 0, decoded = 0;
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k < p.framePts.size(); k += 3) {
    SCOPED_TRACE(k);
    kvn_picture pic;
    int32_t next = -1;
    std::vector<kvn_picture> shown;
    const int64_t keyBefore = vt->next_key;
    ASSERT_EQ(kvn_vt_picture_at(vt, &track_, kvn_file_read, &file_, p.framePts[k], &pic, &next, &shown, m, sizeof m),
              0)
        << m;
    // walked counts the samples from the start point up to next; decoded counts the rise in
    // vt->next_key over the same call.
    walked += next - kvn_track_sync_index(&track_, p.framePts[k]);
    decoded += vt->next_key - keyBefore;
    // Playing on from there gives every later picture once, in order, as ffmpeg shows it.
    shown.insert(shown.begin(), std::move(pic));
    for (int32_t i = next; i < track_.sample_count; i++) {
      ASSERT_EQ(kvn_read_sample(&track_, i, kvn_file_read, &file_, &bytes), 0);
      const kvn_sample& s = track_.samples[size_t(i)];
      kvn_vt_decode(vt, bytes.data(), uint32_t(bytes.size()), s.sync_kind != 0, s.pts, s.duration, i, nullptr,
                    &shown);
    }
    kvn_vt_drain(vt, nullptr, &shown);
    ASSERT_EQ(shown.size(), p.framePts.size() - k);
    for (size_t j = 0; j < shown.size(); j++) {
      SCOPED_TRACE(j);
      ASSERT_TRUE(shown[j].image);
      EXPECT_NEAR(shown[j].pts, p.framePts[k + j], 1e-6);
      EXPECT_LT(meanDiff(shown[j].image->data, p.bgra.data() + (k + j) * kFrameBytes, kFrameBytes), 1.0);
    }
  }
  // x264's B-pictures that nothing refers to are not decoded on the way to a later
  // picture; HEVC pre-rolls and pictures that are referred to are decoded whole.
  const std::string name = f.name;
  // Only the B-frame x264 files must decode fewer samples than they walk. The HEVC files and
  // x264_no_bframes must decode every one, and the remaining files are not checked.
  if (name == "x264_bframes_edit_list" || name == "x264_negative_cts") {
    EXPECT_LT(decoded, walked);
  } else if (f.codec == kvn_codec_hevc || name == "x264_no_bframes") {
    EXPECT_EQ(decoded, walked);
  }
  kvn_vt_free(vt);
}

TEST_P(Mp4Playable, DecodeOrderInPresentationOrderOut) {
  std::string msg;
  ASSERT_EQ(open(&msg), 0) << msg;
  char m[256] = {0};
  kvn_vt* vt = kvn_vt_create(&track_, m, sizeof m);
  ASSERT_NE(vt, nullptr) << m;
  vt->threads = 1;  // no frame-thread delay: pictures held back are those of reordering only
  ASSERT_EQ(kvn_vt_make_session(vt), 0);
  std::vector<kvn_picture> pics;
  std::vector<uint8_t> bytes;
  int emptyCalls = 0;
  for (int32_t i = 0; i < track_.sample_count; i++) {
    ASSERT_EQ(kvn_read_sample(&track_, i, kvn_file_read, &file_, &bytes), 0);
    const kvn_sample& s = track_.samples[size_t(i)];
    int32_t status = -1;
    int n = kvn_vt_decode(vt, bytes.data(), uint32_t(bytes.size()), s.sync_kind != 0, s.pts, s.duration, i, &status,
                          &pics);
    ASSERT_GE(n, 0) << "status " << status;
    EXPECT_EQ(status, 0);
    // A reordering decoder holds pictures back, so some calls return none and the final drain must
    // add pictures.
    if (n == 0) emptyCalls++;
  }
  size_t beforeDrain = pics.size();
  int32_t status = -1;
  ASSERT_GE(kvn_vt_drain(vt, &status, &pics), 0);
  // Each sample yields exactly one picture; the set rejects duplicates, and the loop checks
  // strictly rising times.
  ASSERT_EQ(pics.size(), size_t(track_.sample_count));
  std::set<int32_t> seen;
  for (size_t k = 0; k < pics.size(); k++) {
    seen.insert(pics[k].sample);
    EXPECT_DOUBLE_EQ(pics[k].pts, track_.samples[size_t(pics[k].sample)].pts);
    if (k > 0) {
      EXPECT_GT(pics[k].pts, pics[k - 1].pts);
    }
  }
  EXPECT_EQ(seen.size(), pics.size());
  bool reordered = !track_.presentation_ordered;
  if (reordered) {
    EXPECT_GT(emptyCalls, 0);
    EXPECT_LT(beforeDrain, pics.size());
  }
  // After the drain the decoder takes samples again.
  ASSERT_EQ(kvn_read_sample(&track_, 0, kvn_file_read, &file_, &bytes), 0);
  pics.clear();
  // After a full drain, sample 0 decoded as a start point must yield one picture, which is also
  // the decoder's current image.
  EXPECT_GE(kvn_vt_decode(vt, bytes.data(), uint32_t(bytes.size()), true, 0, 0, 0, &status, &pics), 0);
  EXPECT_GE(kvn_vt_drain(vt, &status, &pics), 0);
  EXPECT_EQ(pics.size(), 1u);
  EXPECT_EQ(vt->image, pics.back().image);
  kvn_vt_free(vt);
}

TEST_P(Mp4Playable, DrainGivesHeldPicturesAFewAtATime) {
  std::string msg;
  ASSERT_EQ(open(&msg), 0) << msg;
  const PacketProbe& p = probes_[GetParam().name];
  char m[256] = {0};
  kvn_vt* vt = kvn_vt_create(&track_, m, sizeof m);
  ASSERT_NE(vt, nullptr) << m;
  std::vector<kvn_picture> pics;
  std::vector<uint8_t> bytes;
  // Twice: a drain taken to its end readies the decoder for the same samples again.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    pics.clear();
    for (int32_t i = 0; i < track_.sample_count; i++) {
      ASSERT_EQ(kvn_read_sample(&track_, i, kvn_file_read, &file_, &bytes), 0);
      const kvn_sample& s = track_.samples[size_t(i)];
      ASSERT_GE(kvn_vt_decode(vt, bytes.data(), uint32_t(bytes.size()), s.sync_kind != 0, s.pts, s.duration, i,
                              nullptr, &pics),
                0);
    }
    const size_t beforeDrain = pics.size();
    int calls = 0, n = 0;
    int32_t status = -1;
    // At most two pictures per call until the drain returns 0.
    while ((n = kvn_vt_drain(vt, &status, &pics, 2)) > 0) {
      EXPECT_LE(n, 2);
      EXPECT_EQ(status, 0);
      ++calls;
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(status, 0);
    // Each call yields at most two, so 3 held pictures need at least (3 + 1) / 2 = 2 calls.
    EXPECT_GE(size_t(calls), (pics.size() - beforeDrain + 1) / 2);
    ASSERT_EQ(pics.size(), p.framePts.size());
    for (size_t k = 0; k < pics.size(); k++) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(pics[k].pts, p.framePts[k], 1e-6);
      EXPECT_LT(meanDiff(pics[k].image->data, p.bgra.data() + k * kFrameBytes, kFrameBytes), 1.0);
    }
  }
  // A sample decoded in the middle of a drain drops what the drain still held.
  for (int32_t i = 0; i < track_.sample_count; i++) {
    ASSERT_EQ(kvn_read_sample(&track_, i, kvn_file_read, &file_, &bytes), 0);
    const kvn_sample& s = track_.samples[size_t(i)];
    // A null output drops these pictures, and the drain of 1 below leaves the rest still held.
    kvn_vt_decode(vt, bytes.data(), uint32_t(bytes.size()), s.sync_kind != 0, s.pts, s.duration, i, nullptr, nullptr);
  }
  pics.clear();
  kvn_vt_drain(vt, nullptr, &pics, 1);
  ASSERT_EQ(kvn_read_sample(&track_, 0, kvn_file_read, &file_, &bytes), 0);
  pics.clear();
  int32_t status = -1;
  // If the held pictures were not dropped, they would appear here beside sample 0's picture.
  EXPECT_GE(kvn_vt_decode(vt, bytes.data(), uint32_t(bytes.size()), true, 0, 0, 0, &status, &pics), 0);
  EXPECT_GE(kvn_vt_drain(vt, &status, &pics), 0);
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(pics[0].sample, 0);
  kvn_vt_free(vt);
}

// The fixture name becomes the test name suffix, so names must stay unique identifiers.
std::string fixtureName(const ::testing::TestParamInfo<Mp4File>& i) { return i.param.name; }
std::vector<Mp4File> playable() {
  std::vector<Mp4File> v;
  for (const Mp4File& f : kMp4Files)
    if (!f.message) v.push_back(f);
  return v;
}
// Mp4Fixtures runs over every file; Mp4Playable runs only over those with no expected open
// failure.
INSTANTIATE_TEST_SUITE_P(Files, Mp4Fixtures, ::testing::ValuesIn(kMp4Files), fixtureName);
INSTANTIATE_TEST_SUITE_P(Files, Mp4Playable, ::testing::ValuesIn(playable()), fixtureName);
