#pragma once
// Draws the players of one layer host with cairo, in the page's coordinates of the host
// (y grows downwards), lowest z first: each player's newest picture inside its visible
// part, rotated about the frame's centre, scaled to fill or fit the frame, with its
// opacity. Main thread.

#include <cairo.h>

#include <memory>
#include <vector>

#include "platform/layer_host.h"

// Returns how many layers showed a picture they had not shown before.
int KVNLayerDraw(cairo_t* cr, const std::vector<std::shared_ptr<kvn::platform::PlayerLayer>>& layers);
