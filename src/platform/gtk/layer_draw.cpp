#include "platform/gtk/layer_draw.h"

#include <algorithm>
#include <cmath>

int KVNLayerDraw(cairo_t* cr, const std::vector<std::shared_ptr<kvn::platform::PlayerLayer>>& layers) {
  int fresh = 0;
  for (const auto& layer : layers) {
    bool isNew = false;
    // Taken even for a hidden layer, so that its pictures count as handled.
    auto picture = layer->currentPicture(&isNew);
    const auto& g = layer->geometry;
    if (g.hidden || !picture || !picture->valid() || g.opacity <= 0) continue;
    cairo_surface_t* image = cairo_image_surface_create_for_data(const_cast<unsigned char*>(picture->pixels.get()),
                                                                 CAIRO_FORMAT_ARGB32, picture->width, picture->height,
                                                                 picture->stride);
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
      cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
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
