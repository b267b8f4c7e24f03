#pragma once
// A quick reading of the commonest session message, an "rt.publish" of one frame, that
// avoids building a JSON value. It succeeds only for texts whose outcome it knows to be
// the one the general path (a full parse, then the hub's checks) would give for an
// accepted frame: the whole text is JSON the general parser accepts (valid UTF-8, no
// escape sequences, nesting within the general bound, every number finite), the
// envelope and payload have no repeated member, "type" is "rt.publish", the payload
// has an integer "seq" of at least 1 and a "frame" object and no "declare" or "timing"
// object, every channel is an object with a non-empty text "id", and the frame's text
// is already what serialising it compactly (members by name) gives. Numbers are taken
// as the serialiser writes them, and plain decimals of at most 15 significant digits
// as they stand: they name the same double as the serialiser's text, which in rare
// cases has more digits. Anything else reads as nullopt and goes the general way.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace realtime {

struct FramePublishScan {
  int64_t seq = 0;
  std::string_view frame;                    // the frame object's text, in output form
  std::vector<std::string_view> channelIds;  // in order
};

std::optional<FramePublishScan> scanFramePublish(std::string_view text);

}  // namespace realtime
