#include "platform/gtk/layer_draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The picture as a surface cairo can draw from. On an X11 target the picture is copied
// into an image that the X server shares with us (MIT-SHM), when cairo offers one: the
// server then reads it in place instead of receiving every picture through its socket
// and converting it, which under a software X server costs far more than the copy.
cairo_surface_t* uploadable(cairo_t* cr, const kvn::platform::LayerPicture& picture) {
  auto* data = const_cast<unsigned char*>(picture.pixels.get());
  cairo_surface_t* target = cairo_get_target(cr);
  if (cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_XLIB) {
    cairo_surface_t* shared =
        cairo_surface_create_similar_image(target, CAIRO_FORMAT_ARGB32, picture.width, picture.height);
    if (cairo_surface_status(shared) == CAIRO_STATUS_SUCCESS &&
        cairo_surface_get_type(shared) != CAIRO_SURFACE_TYPE_IMAGE) {
      // Not an image after all: draw from the picture itself.
      cairo_surface_destroy(shared);
      shared = nullptr;
    }
    if (shared && cairo_surface_status(shared) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_flush(shared);
      unsigned char* out = cairo_image_surface_get_data(shared);
      const int outStride = cairo_image_surface_get_stride(shared);
      const size_t row = static_cast<size_t>(picture.width) * 4;
      for (int y = 0; out && y < picture.height; ++y)
        std::memcpy(out + static_cast<size_t>(y) * outStride, data + static_cast<size_t>(y) * picture.stride, row);
      cairo_surface_mark_dirty(shared);
      if (out) return shared;
    }
    if (shared) cairo_surface_destroy(shared);
  }
  return cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, picture.width, picture.height, picture.stride);
}

}  // namespace

int KVNLayerDraw(cairo_t* cr, const std::vector<std::shared_ptr<kvn::platform::PlayerLayer>>& layers) {
  int fresh = 0;
  for (const auto& layer : layers) {
    bool isNew = false;
    // Taken even for a hidden layer, so that its pictures count as handled.
    auto picture = layer->currentPicture(&isNew);
    const auto& g = layer->geometry;
    if (g.hidden || !picture || !picture->valid() || g.opacity <= 0) continue;
    cairo_surface_t* image = uploadable(cr, *picture);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(image);
      continue;
    }
    cairo_save(cr);
    cairo_rectangle(cr, g.clipX, g.clipY, g.clipWidth, g.clipHeight);
    cairo_clip(cr);
    // The video lies in the frame's bounds, turned about the frame's centre; a quarter
    // turn swaps the bounds' width and height, so the turned picture covers the frame.
    cairo_translate(cr, g.x + g.width * 0.5, g.y + g.height * 0.5);
    const double turn = std::fmod(g.rotation, 360.0);
    cairo_rotate(cr, turn * M_PI / 180.0);
    const bool quarter = std::fabs(std::fmod(std::fabs(turn), 180.0) - 90.0) < 1e-9;
    const double bw = quarter ? g.height : g.width;
    const double bh = quarter ? g.width : g.height;
    double sx = bw / picture->width, sy = bh / picture->height;
    if (!g.fill) sx = sy = std::min(sx, sy);
    if (sx > 0 && sy > 0) {
      cairo_scale(cr, sx, sy);
      cairo_translate(cr, -picture->width * 0.5, -picture->height * 0.5);
      // Only the picture's own area is painted; its edge pixels are padded outwards so
      // that scaling does not blend them with the transparent outside.
      cairo_rectangle(cr, 0, 0, picture->width, picture->height);
      cairo_clip(cr);
      cairo_set_source_surface(cr, image, 0, 0);
      const bool unscaled = std::fabs(sx - 1) < 1e-9 && std::fabs(sy - 1) < 1e-9;
      // (Unscaled, nothing outside the picture is sampled; the plain extend keeps the
      // copy on the renderer's fast path.)
      if (!unscaled) cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
      cairo_pattern_set_filter(cairo_get_source(cr), unscaled ? CAIRO_FILTER_FAST : CAIRO_FILTER_GOOD);
      if (g.opacity >= 1) cairo_paint(cr);
      else cairo_paint_with_alpha(cr, g.opacity);
    }
    cairo_restore(cr);
    cairo_surface_destroy(image);
    if (isNew) ++fresh;
  }
  return fresh;
}
