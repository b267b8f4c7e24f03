// Drawing cost of the video layer host: one 1920x1080 BGRA picture, replaced 60 times a
// second from a player thread, drawn with cairo under a full-window rectangle.
//
// Measured in one run:
//   window   a GTK window of 1920x1080 (run under Xvfb: xvfb-run -s "-screen 0 1920x1080x24")
//            with the host's drawing area; pictures presented, pictures shown, main-thread
//            CPU time per shown picture, for 5 s;
//   offscreen the same draw call onto a 1920x1080 cairo image surface, per picture;
//   memcpy   the named peer: copying the picture's bytes once (the least any drawing of
//            the whole picture costs), per picture.

#include <gtk/gtk.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/gtk/layer_draw.h"

namespace {

constexpr int kW = 1920, kH = 1080;
using Layers = std::vector<std::shared_ptr<kvn::platform::PlayerLayer>>;

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double wall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

kvn::platform::LayerPicture makePicture(uint8_t shade) {
  auto bytes = std::shared_ptr<uint8_t>(new uint8_t[size_t{kW} * kH * 4], std::default_delete<uint8_t[]>());
  for (size_t i = 0; i < size_t{kW} * kH; ++i) {
    bytes.get()[i * 4 + 0] = static_cast<uint8_t>(i % 251);
    bytes.get()[i * 4 + 1] = shade;
    bytes.get()[i * 4 + 2] = static_cast<uint8_t>(i / kW);
    bytes.get()[i * 4 + 3] = 255;
  }
  return {kW, kH, kW * 4, bytes};
}

void fullWindow(kvn::platform::PlayerLayer& layer) {
  auto& g = layer.geometry;
  g.hidden = false;
  g.x = g.clipX = 0;
  g.y = g.clipY = 0;
  g.width = g.clipWidth = kW;
  g.height = g.clipHeight = kH;
}

struct WindowRun {
  Layers layers;
  double drawWall = 0;
  int draws = 0;
  std::atomic<bool> stop{false};
  double cpuStart = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const auto a = makePicture(10), b = makePicture(200);
  constexpr int kIterations = 120;

  // Offscreen draw and the memcpy peer.
  auto layer = std::make_shared<kvn::platform::PlayerLayer>();
  fullWindow(*layer);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kW, kH);
  cairo_t* cr = cairo_create(target);
  double t0 = wall();
  for (int i = 0; i < kIterations; ++i) {
    layer->present(i % 2 ? a : b);
    KVNLayerDraw(cr, {layer});
  }
  cairo_surface_flush(target);
  const double offscreen = (wall() - t0) / kIterations;
  std::vector<uint8_t> copy(size_t{kW} * kH * 4);
  t0 = wall();
  for (int i = 0; i < kIterations; ++i) std::memcpy(copy.data(), (i % 2 ? a : b).pixels.get(), copy.size());
  const double peer = (wall() - t0) / kIterations;
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  std::printf("offscreen cairo draw: %.2f ms per picture; memcpy peer: %.2f ms; ratio %.2f\n", offscreen * 1e3,
              peer * 1e3, offscreen / peer);

  if (!gtk_init_check(&argc, &argv)) {
    std::printf("window run skipped: no display\n");
    return 0;
  }
  WindowRun run;
  auto shown = std::make_shared<kvn::platform::PlayerLayer>();
  fullWindow(*shown);
  run.layers = {shown};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kW, kH);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(overlay), area);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* c, gpointer r) -> gboolean {
                     auto* run = static_cast<WindowRun*>(r);
                     const double t = wall();
                     KVNLayerDraw(c, run->layers);
                     run->drawWall += wall() - t;
                     ++run->draws;
                     return FALSE;
                   }),
                   &run);
  // A new picture asks for a redraw from the player's thread, as the host does.
  shown->setWake([area] {
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer w) -> gboolean {
      gtk_widget_queue_draw(GTK_WIDGET(w));
      return G_SOURCE_REMOVE;
    }, area, nullptr);
  });
  gtk_widget_show_all(window);
  while (gtk_events_pending()) gtk_main_iteration();

  // Two passes of 5 s: the named peer redraws the same window 60 times a second with
  // nothing from the host (the display's own cost of showing a full window), then the
  // host draws the player's pictures.
  for (const bool withPicture : {false, true}) {
    run.layers = withPicture ? Layers{shown} : Layers{};
    run.draws = 0;
    run.drawWall = 0;
    run.stop = false;
    constexpr double kSeconds = 5;
    const uint64_t shown0 = shown->framesShown();
    const double cpu0 = threadCpu(), w0 = wall();
    std::thread player([&] {
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; !run.stop.load(); ++i) {
        shown->present(i % 2 ? a : b);
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
      }
    });
    g_timeout_add(static_cast<guint>(kSeconds * 1000), +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_main();
    run.stop = true;
    player.join();
    while (gtk_events_pending()) gtk_main_iteration();
    const double cpu = threadCpu() - cpu0, elapsed = wall() - w0;
    const uint64_t frames = withPicture ? shown->framesShown() - shown0 : static_cast<uint64_t>(run.draws);
    std::printf("%s, window 1920x1080, %.1f s: redraws asked 60/s, %s %llu (%.1f/s), main-thread CPU %.2f ms per frame "
                "(%.0f%% of one core), draw handler %.2f ms wall\n",
                withPicture ? "host drawing the picture" : "peer: empty redraw", elapsed,
                withPicture ? "pictures shown" : "frames drawn", static_cast<unsigned long long>(frames),
                frames / elapsed, frames ? cpu / frames * 1e3 : 0.0, cpu / elapsed * 100,
                run.draws ? run.drawWall / run.draws * 1e3 : 0.0);
  }
  return 0;
}
