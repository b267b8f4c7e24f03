// The media request rows and their background work. See probe_rows.h.

#include "media/probe_rows.h"

#include <algorithm>
#include <cstring>

#include "base/queue.h"
#include "bridge/dispatcher.h"
#include "qarn/qarn_range.h"
#include "qarn/qarn_store.h"

namespace kvn::media {

namespace {

using Json = nlohmann::json;

// The three request names. KVNMediaSubmit compares the incoming type against them, and
// registerProbeRows adds one row for each.
constexpr const char* kProbe = "probeVideoMetadata";
constexpr const char* kExtract = "extractAudioNative";
constexpr const char* kFrame = "decodeFrameNative";

// Every extraction is submitted to this one lane, so extractions wait behind each other instead of
// running side by side. The function-local static is built on first use, and C++ makes that first
// use thread-safe.
kvn::GlobalLane& extractionLane() {
  static auto* lane = new kvn::GlobalLane(kvn::QoS::userInitiated);  // never destroyed: a drain may still run at exit
  return *lane;
}

}  // namespace

KVNMediaSourceOpener KVNMediaStoreOpener(KVNQarnVirtualMediaStore& store, std::function<bool()> stop) {
  // The opener and every read function it hands out capture `store` by reference, so the store
  // must outlive all of them.
  return [&store, stop = std::move(stop)](const std::string& reference, KVNMediaSourceAccess& out,
                                          std::string& error) {
    KVNQarnAudioAccessPtr access = KVNQarnBeginAudioAccess(store, reference, &error);
    if (!access) return false;
    // `out.hold` shares ownership of the access, so the access stays open for as long as the
    // caller keeps `out`.
    out.hold = access;
    // An empty virtual token means the source is a real file, so only its path is returned and no
    // read function is set.
    if (access->virtualToken.empty()) {
      out.filePath = access->fileURL.string();
      return true;
    }
    out.size = access->virtualSize;
    // Fills `buf` with up to `n` bytes starting at `offset`. The chunk callback copies min(length,
    // n - got) and returns false once the buffer is full, which ends the stream. For n=100 with
    // chunks of 60 and 60: the first copies 60 and returns true; the second copies 40, got becomes
    // 100, and it returns false.
    out.read = [&store, token = access->virtualToken, stop](uint64_t offset, uint8_t* buf, size_t n,
                                                            std::string& err) -> int64_t {
      size_t got = 0;
      const bool ok = KVNQarnStreamVirtualVideoToken(
          store, token, offset, offset + n, n, stop,
          [&](const uint8_t* data, size_t length) {
            const size_t take = std::min(length, n - got);
            std::memcpy(buf + got, data, take);
            got += take;
            return got < n;
          },
          &err);
      // A store failure returns -1, and `err` holds the text the store wrote.
      if (!ok) return -1;
      // A stop ends the read without bytes; that is no end of the video.
      if (got == 0 && stop && stop()) {
        err = kKVNMediaReadCancelled;
        return -1;
      }
      // Zero bytes with no stop requested reads as the end of the video.
      return int64_t(got);
    };
    return true;
  };
}

bool KVNMediaSubmit(const std::string& type, Json payload, KVNMediaDone done) {
  if (type == kExtract) {
    extractionLane().submit([payload = std::move(payload), done = std::move(done)] {
      // Built once, on the first extraction to run, and shared by every later one. Reads give up
      // once the global queues report that they are stopping.
      static const KVNMediaSourceOpener opener =
          KVNMediaStoreOpener(KVNQarnVirtualMediaStore::shared(), [] { return kvn::globalQueuesStopping(); });
      done(extractAudioNative(payload, opener));
    });
    return true;
  }
  // Probe and frame grab share one signature, so the function is picked by pointer. An unknown
  // type yields nullptr, and the call returns false without calling `done`.
  KVNMediaReply (*run)(const Json&) = type == kProbe ? &probeVideoMetadata : type == kFrame ? &decodeFrameNative
                                                                                          : nullptr;
  if (!run) return false;
  // Each probe or frame request is its own global async task, so none waits for another.
  kvn::globalAsync(kvn::QoS::userInitiated,
                   [run, payload = std::move(payload), done = std::move(done)] { done(run(payload)); });
  return true;
}

bool registerProbeRows(BridgeDispatcher& dispatcher) {
  bool all = true;
  // `&& all` comes after the call, so every row is still attempted after one fails. `all` ends
  // false if any addRow returns false.
  for (const char* type : {kProbe, kExtract, kFrame}) {
    // The row only hands the request on; the work never runs on the bridge queue.
    all = dispatcher.addRow({type, BridgeRowQueue::bridge,
                             [type](const BridgeRequest& r) {
                               // The return value is not checked because `type` comes from the
                               // same three names KVNMediaSubmit accepts.
                               KVNMediaSubmit(type, r.payload,
                                              [resolve = r.resolve, reject = r.reject](const KVNMediaReply& a) {
                                                if (a.ok) resolve(a.reply);
                                                else reject(a.code, a.message, nullptr);
                                              });
                             }}) &&
          all;
  }
  return all;
}

}  // namespace kvn::media
