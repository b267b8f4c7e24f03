#pragma once
// Probe, ranged audio extraction and single-frame decode of media files, on
// libavformat/libavcodec/libswresample/libswscale.
//
// Each request takes the page's payload and returns the reply to resolve with
// or the code and message to reject with. Every function blocks on file I/O
// and decoding: callers run them on a background queue, never on the bridge
// queue or the main thread. They share no state and may run in parallel.
//
// Opening: a path is opened read-only without blocking (O_NONBLOCK, so a FIFO
// cannot stall the open) and only a regular file, checked with fstat on the
// opened descriptor, is handed on. libavformat reads that descriptor through
// our own I/O context; its protocol whitelist is "file" and every nested open a
// demuxer might try (playlists, references to other files) is refused, so no
// other path, device or network address is ever touched.
//
// Audio times are taken at 1/600 s (rounded to nearest) and measured from the
// start of the file's timeline (its first timestamp). The PCM holds exactly the
// samples n, counted from that start at the track's rate, with
//   ceil(start600 * rate / 600) <= n < ceil(end600 * rate / 600)
// that the track has; a track that ends earlier gives fewer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kvn::media {

// The answer of one request: `reply` when ok, else `code` and `message`.
struct KVNMediaReply {
  bool ok = false;
  nlohmann::json reply;
  std::string code;
  std::string message;
};

inline constexpr double kKVNAudioMaxRangeSec = 30.0;
inline constexpr uint64_t kKVNAudioMaxPcmBytes = 33554432;  // 32 MiB
// Audio tracks outside these bounds are refused as unreadable.
inline constexpr int kKVNAudioMaxSampleRate = 768000;
inline constexpr int kKVNAudioMaxChannels = 64;
// Requested times beyond this (about 31 years) name no media position.
inline constexpr double kKVNMediaMaxTimeSec = 1e9;

// What a QARN reference ("__qarn_video__/<token>", "__qarn_source__/<token>")
// opens to: a registered file opened by path like any other, or the bytes of a
// virtual video read through `read`.
struct KVNMediaSourceAccess {
  std::string filePath;  // non-empty: open this file
  uint64_t size = 0;     // the virtual video's size in bytes
  // Reads up to `n` bytes at `offset` into `buf`: the count read (0 only at the
  // end), or -1 with `error` set. May wait for the bytes, but must give up with
  // an error once the source goes away, so every job ends.
  std::function<int64_t(uint64_t offset, uint8_t* buf, size_t n, std::string& error)> read;
  // Held until the job ends (keeps the store's access and reader count alive).
  std::shared_ptr<void> hold;
};

// Opens a source reference: true with `out` filled, or false with the store's
// message in `error`. Asked for QARN references and, when given, for file
// references too (which it may leave to be opened by their path). Left empty,
// QARN references are refused and files are opened by their path.
using KVNMediaSourceOpener =
    std::function<bool(const std::string& reference, KVNMediaSourceAccess& out, std::string& error)>;

// The parsed extraction request.
struct KVNAudioExtractRequest {
  std::string source;  // "url", else "path", else "filePath" (first non-empty text)
  double startSec = 0;
  double endSec = 0;
};
// Never throws; anything but an object reads as {}. "startSec"/"endSec" (else
// "startTimeSec"/"endTimeSec"): a number, or a text of at most 64 bytes read as
// a leading decimal number; anything else 0.
KVNAudioExtractRequest KVNAudioParseExtractRequest(const nlohmann::json& payload);

// How a source reference is opened.
struct KVNMediaSourceRef {
  enum Kind { unsupported, file, qarn } kind = unsupported;
  std::string path;  // for `file`: the filesystem path
};
// "__qarn_video__/" or "__qarn_source__/" followed by a non-empty token (up to
// "/", "?" or "#"): qarn. Else "file:" with a local file URL ("file:/p",
// "file:///p", "file://localhost/p"; percent-decoded, query and fragment
// dropped, non-empty path) or a text starting with "/": file. Else (and for any
// text holding a NUL byte) unsupported.
KVNMediaSourceRef KVNMediaResolveSource(const std::string& reference);

// The read-failure wording of QARN messages: unchanged when it already starts
// with the prefix, else the prefix and the message ("未知错误" when empty).
std::string KVNMediaQarnReadFailureText(const std::string& message);

// "probeVideoMetadata" ({"filePath"}): {"durationSec", "width", "height",
// "fps", "hasAudio", "nativeEngine"}.
KVNMediaReply probeVideoMetadata(const nlohmann::json& payload);

// "extractAudioNative" (the whole payload): {"pcmBase64", "byteLength",
// "sampleRate", "channels", "frames", "startSec"}.
KVNMediaReply extractAudioNative(const nlohmann::json& payload, const KVNMediaSourceOpener& openSource = {});

// "decodeFrameNative" ({"filePath", "timestampSec"}): the frame shown at the
// time, decoded and converted to BGRA; {"width", "height", "timestampSec",
// "format"}.
KVNMediaReply decodeFrameNative(const nlohmann::json& payload);

}  // namespace kvn::media
