// Fuzz target for the "kvnLayer" channel: the envelope of a post and the message inside
// it, handled by the layer host's state with two fake web views and bound players.
// Nothing may crash, throw or trip a sanitizer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/video_host.h"

namespace {

struct View : kvn::platform::VideoHostView {
  const void* window;
  bool surface = false;
  explicit View(const void* w) : window(w) {}
  bool alive() const override { return true; }
  const void* currentWindow() const override { return window; }
  bool canHoldSurface() const override { return true; }
  bool buildSurface() override { return surface = true; }
  bool surfaceInPlace() const override { return surface; }
  void removeSurface() override { surface = false; }
  void redraw() override {}
  void postToPage(const std::string&) override {}
  const void* webAddress() const override { return this; }
};

int gA, gB;
const std::string kToken = "00112233445566778899aabbccddeeff";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kvn::platform::VideoHostEnvironment env;
  int ids = 0;
  env.now = [] { return 0.0; };
  env.newHostId = [&] { return "H" + std::to_string(++ids); };
  env.findMainWebView = []() -> const void* { return &gA; };
  env.makeView = [](const void* key) { return std::make_shared<View>(key); };
  env.logLine = [](const std::string&) {};
  kvn::platform::VideoHostState state(env);
  kvn::platform::LayerPlayerHooks hooks;
  hooks.rectHandler = [](const nlohmann::json&) {};
  state.setHooks(hooks);
  state.ensureMainHost();
  const std::string pop = state.registerWebView(&gB, false)["hostId"];
  state.bindPlayer(1, std::nullopt, 0, {});
  state.bindPlayer(2, pop, 1, {});
  state.attachPlayer(1, std::make_shared<kvn::platform::PlayerLayer>());
  // The first byte picks the sending view; the rest is the post's JSON text, whose token
  // is put in when it asks for "@".
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + kToken.size()))
    text.replace(at, 1, kToken);
  if (auto body = kvn::platform::KVNVideoHostOpenEnvelope(text, kToken))
    state.handleMessage((data[0] & 1) ? static_cast<const void*>(&gB) : &gA, *body);
  state.movePlayer(1, pop, 2);
  state.closeHost(pop);
  return 0;
}
