/*
 * Installs, only when KVN_TEST_LAYER_PLAYER is set, layer-player hooks that log their calls and
 * track players, plus a test channel through which a page binds, moves and unbinds players. A
 * successful bind attaches a new PlayerLayer, keeps it in gPlayers and presents one solid picture
 * from a separate thread. Each known operation's result is returned to the page by evaluating a
 * script that calls window.__KVN_TEST_LAYER__ when the page defines it.
 */
#include "app/gtk/test_layer_player.h"

#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "base/json_util.h"
#include "base/log.h"

namespace {

using nlohmann::json;

// Layers of players bound through the channel, by player ID; the release hooks remove them.
std::map<int32_t, std::shared_ptr<kvn::platform::PlayerLayer>> gPlayers;
// Only its address is used, as the identity of every peer bound here.
int gPeerIdentity = 0;

// A 64 by 64 picture, four bytes per pixel in B, G, R, A order from an [r, g, b] array; any other
// shape or a non-integer entry gives 0 for that channel. Example: [255, 0, 0] makes every pixel 0,
// 0, 255, 255.
kvn::platform::LayerPicture solidPicture(const json& rgb) {
  constexpr int kSide = 64;
  auto bytes = std::shared_ptr<uint8_t>(new uint8_t[kSide * kSide * 4], std::default_delete<uint8_t[]>());
  const auto channel = [&](size_t i) -> uint8_t {
    return rgb.is_array() && rgb.size() == 3 && rgb[i].is_number_integer() ? static_cast<uint8_t>(rgb[i].get<int>())
                                                                           : 0;
  };
  for (int i = 0; i < kSide * kSide; ++i) {
    bytes.get()[i * 4 + 0] = channel(2);
    bytes.get()[i * 4 + 1] = channel(1);
    bytes.get()[i * 4 + 2] = channel(0);
    bytes.get()[i * 4 + 3] = 255;
  }
  // Row stride is 64 * 4 = 256 bytes.
  return {kSide, kSide, kSide * 4, bytes};
}

void reply(WebKitWebView* view, const json& message) {
  const std::string text = kvn::json::dump(message);
  KVNLog("[KVN-TEST] %s", text.c_str());
  const std::string script = "window.__KVN_TEST_LAYER__&&window.__KVN_TEST_LAYER__(" + text + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::optional<std::string> hostIdOf(const json& m) {
  if (auto h = kvn::json::getString(m, "hostId")) return *h;
  return std::nullopt;
}

}  // namespace

bool KVNInstallTestLayerPlayer(const std::shared_ptr<kvn::gtkshell::GtkLayerHost>& host) {
  if (!std::getenv("KVN_TEST_LAYER_PLAYER")) return false;
  KVNLog("[KVN-TEST] layer test player on");
  kvn::platform::LayerPlayerHooks hooks;
  hooks.pausePlayer = [](int32_t id) {
    KVNLog("[KVN-TEST] pause player=%d", id);
    return true;
  };
  hooks.releasePlayer = [](int32_t id) {
    KVNLog("[KVN-TEST] release player=%d", id);
    gPlayers.erase(id);
  };
  hooks.releaseAllPlayers = [] {
    KVNLog("[KVN-TEST] release all players=%zu", gPlayers.size());
    gPlayers.clear();
  };
  hooks.rectHandler = [](const json& rect) {
    KVNLog("[KVN-TEST] rect %s", kvn::json::dump(rect).c_str());
  };
  host->setPlayerHooks(hooks);
  host->installPlayerHooks();
  std::weak_ptr<kvn::gtkshell::GtkLayerHost> weak = host;
  host->setTestChannel([weak](WebKitWebView* view, const json& m) {
    auto h = weak.lock();
    if (!h) return;
    const std::string op = kvn::json::getString(m, "op").value_or("");
    // A missing or out-of-range playerID or generation becomes 0.
    const auto id = static_cast<int32_t>(kvn::json::getInt(m, "playerID", INT32_MIN, INT32_MAX).value_or(0));
    const auto gen = static_cast<int32_t>(kvn::json::getInt(m, "generation", INT32_MIN, INT32_MAX).value_or(0));
    json out;
    if (op == "bind") {
      kvn::platform::LayerPeer peer{&gPeerIdentity, [](const std::string& text) {
                                      KVNLog("[KVN-TEST] notice %s", text.c_str());
                                    }};
      out = h->bindPlayer(id, hostIdOf(m), gen, peer);
      if (out.value("success", false)) {
        auto layer = std::make_shared<kvn::platform::PlayerLayer>();
        gPlayers[id] = layer;
        h->attachPlayer(id, layer);
        // Pictures come from the player's own thread.
        std::thread([layer, picture = solidPicture(m.value("color", json()))] { layer->present(picture); }).join();
      }
    } else if (op == "move") {
      out = h->movePlayer(id, hostIdOf(m), gen);
    } else if (op == "unbind") {
      h->unbindPlayer(id);
      out = json{{"success", true}};
    } else {
      // Unknown operations get no reply at all.
      return;
    }
    reply(view, json{{"op", op}, {"playerID", id}, {"result", out}});
  });
  return true;
}
