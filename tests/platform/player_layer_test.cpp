// A player's layer: pictures handed over from players' threads while the host takes them
// on its own, the newest one winning, and the "player.time" notice.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/layer_host.h"

namespace {

using kvn::platform::LayerPicture;
using kvn::platform::PlayerLayer;

// Returns a well-formed 2×2 picture whose 16 bytes all equal `mark`, so a taken picture shows
// which thread presented it; each malformed case below alters one of these fields.
LayerPicture picture(uint8_t mark) {
  auto bytes = std::shared_ptr<uint8_t>(new uint8_t[16], std::default_delete<uint8_t[]>());
  std::fill(bytes.get(), bytes.get() + 16, mark);
  return {2, 2, 8, bytes};
}

// Four player threads present 500 pictures each while a host thread keeps taking the current one;
// a newer picture replaces one not yet taken, so the host may take fewer than were presented, but
// every present is counted and wakes the host once.
TEST(PlayerLayer, PicturesFromManyThreadsNewestWins) {
  PlayerLayer layer;
  std::atomic<int> wakes{0};
  layer.setWake([&] { wakes.fetch_add(1); });
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<bool> done{false};
  uint64_t taken = 0;
  std::thread host([&] {
    while (!done.load()) {
      bool fresh = false;
      auto p = layer.currentPicture(&fresh);
      if (fresh) {
        ++taken;
        ASSERT_TRUE(p && p->valid());
      }
    }
  });
  std::vector<std::thread> players;
  for (int t = 0; t < kThreads; ++t)
    players.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) layer.present(picture(static_cast<uint8_t>(t)));
    });
  for (auto& p : players) p.join();
  // Set only after every player has joined, so the host keeps polling until the last present has
  // happened.
  done = true;
  host.join();
  EXPECT_EQ(layer.framesPresented(), uint64_t{kThreads * kEach});
  EXPECT_EQ(wakes.load(), kThreads * kEach);
  EXPECT_EQ(layer.framesShown(), taken);
  EXPECT_LE(taken, layer.framesPresented());

  // After the last picture, the host sees it once as new.
  layer.present(picture(9));
  bool fresh = false;
  EXPECT_EQ(layer.currentPicture(&fresh)->pixels.get()[0], 9);
  EXPECT_TRUE(fresh);
  layer.currentPicture(&fresh);
  EXPECT_FALSE(fresh);
  // Malformed pictures are never kept.
  for (LayerPicture bad : {LayerPicture{0, 2, 8, picture(1).pixels}, LayerPicture{2, 2, 7, picture(1).pixels},
                           LayerPicture{2, 2, 8, nullptr}, LayerPicture{20000, 2, 80000, picture(1).pixels}})
    layer.present(bad);
  // A null fresh pointer is accepted when only the picture is wanted.
  EXPECT_EQ(layer.currentPicture(nullptr)->pixels.get()[0], 9);
}

// A notice sent before setPeer goes nowhere; once bound, notices sent from any thread reach the
// peer, and a non-finite time goes out as 0.0.
TEST(PlayerLayer, TimeNoticesGoToTheBindingConnection) {
  PlayerLayer layer;
  std::vector<nlohmann::json> sent;
  layer.sendTime(1, 1, false);  // unbound: nothing
  layer.setPeer(12, {&sent, [&](const std::string& text) { sent.push_back(nlohmann::json::parse(text)); }});
  std::thread([&] { layer.sendTime(std::numeric_limits<double>::infinity(), 0.5f, true); }).join();
  layer.sendTime(2.25, 1, false);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"type", "player.time"}, {"playerID", 12}, {"time", 0.0}, {"rate", 0.5}, {"paused", true}}));
  EXPECT_EQ(sent[1]["time"], 2.25);
}

}  // namespace
