#pragma once
// The page's media requests "probeVideoMetadata", "extractAudioNative" and
// "decodeFrameNative", served off the bridge queue and the main thread.
//
// Probe and frame grab run on a background queue, each request by itself, so a
// slow or blocking file stalls only its own request. Extractions run one at a
// time in the order they were asked (each may hold up to 32 MiB of PCM and its
// Base64), on a background queue too.
//
// Sources inside QARN containers are opened through the store's audio access: a
// virtual video's bytes come from the store's waiting range reads, a registered
// source file, a "file:" URL or a path is opened by its path. The access (and
// the reader count of a registered file) is held until the extraction ends.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "media/media_probe.h"

class BridgeDispatcher;
class KVNQarnVirtualMediaStore;

namespace kvn::media {

// The text of a failed virtual-video read once the process is shutting down.
inline constexpr const char* kKVNMediaReadCancelled = "read cancelled";

// Opens sources through `store`'s audio access. A virtual video is read through
// waiting range reads: a read waits while the video's index is being built, and
// gives up with the store's error when the video is disposed or fails, or with
// kKVNMediaReadCancelled once `stop` says so (asked while it waits).
KVNMediaSourceOpener KVNMediaStoreOpener(KVNQarnVirtualMediaStore& store, std::function<bool()> stop = {});

using KVNMediaDone = std::function<void(const KVNMediaReply& answer)>;

// Runs the request `type` ("probeVideoMetadata", "extractAudioNative",
// "decodeFrameNative") with `payload` off the calling thread and hands its answer
// to `done` (on a background thread). Extractions read QARN sources through the
// process's store. False (and `done` is not called) for any other type.
bool KVNMediaSubmit(const std::string& type, nlohmann::json payload, KVNMediaDone done);

// Adds the rows of the three requests. False when one of them already had a row.
bool registerProbeRows(BridgeDispatcher& dispatcher);

}  // namespace kvn::media
