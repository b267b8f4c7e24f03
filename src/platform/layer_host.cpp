/*
 * Hands pictures from a player's thread to the host's drawing on the main thread. PlayerLayer
 * keeps one picture under a mutex, where the newest replaces the last, and a fresh flag tells the
 * drawer whether that picture is new. The default LayerHost calls keep a map of layers by player
 * id and make a layer on its first picture. They post attachment, rectangles and unbinding to the
 * main queue, where the host's virtual calls run.
 */
#include "platform/layer_host.h"

#include <cmath>
#include <limits>

#include "base/json_util.h"
#include "base/queue.h"

namespace kvn::platform {

bool LayerPicture::valid() const {
  // Each side is limited to 16384 pixels, and each row must hold 4 bytes per pixel; for example,
  // width 1920 needs a stride of at least 7680.
  if (!pixels || width <= 0 || height <= 0 || width > 16384 || height > 16384) return false;
  return stride >= width * 4;
}

void PlayerLayer::present(LayerPicture picture) {
  if (!picture.valid()) return;
  auto shared = std::make_shared<const LayerPicture>(std::move(picture));
  std::function<void()> wake;
  std::shared_ptr<const LayerPicture> old;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // `old` is destroyed when the function ends, after the lock is released, so a slow deleter
    // never holds up the drawing thread.
    old = std::move(picture_);  // released outside the lock (it may run a decoder's deleter)
    picture_ = std::move(shared);
    fresh_ = true;
    wake = wake_;
  }
  presented_.fetch_add(1);
  // Called outside the lock, so the wake may call currentPicture without deadlock.
  if (wake) wake();
}

std::shared_ptr<const LayerPicture> PlayerLayer::currentPicture(bool* fresh) {
  std::lock_guard<std::mutex> lk(lock_);
  if (fresh) *fresh = fresh_;
  // fresh_ is cleared on the first read, so each picture adds one to shown_ at most once.
  if (fresh_ && picture_) shown_.fetch_add(1);
  fresh_ = false;
  return picture_;
}

void PlayerLayer::dropPicture() {
  // `old` is declared before the lock guard, so it is destroyed after the lock is released.
  std::shared_ptr<const LayerPicture> old;
  std::lock_guard<std::mutex> lk(lock_);
  old = std::move(picture_);
  fresh_ = false;
}

void PlayerLayer::setWake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lk(lock_);
  wake_ = std::move(wake);
}

void PlayerLayer::setPeer(int32_t playerID, LayerPeer peer) {
  std::lock_guard<std::mutex> lk(lock_);
  playerID_ = playerID;
  peer_ = std::move(peer);
}

void PlayerLayer::sendTime(double time, float rate, bool paused) {
  std::function<void(const std::string&)> send;
  int32_t id = 0;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // The sender is copied under the lock and called outside it, so a slow send never blocks
    // setPeer.
    send = peer_.send;
    id = playerID_;
  }
  if (send) send(KVNPlayerTimeNotice(id, time, rate, paused));
}

std::string KVNPlayerTimeNotice(int32_t playerID, double time, float rate, bool paused) {
  // A rate that is not finite is sent as 0.
  const double r = std::isfinite(rate) ? static_cast<double>(rate) : 0.0;
  return kvn::json::dump(nlohmann::json{{"type", "player.time"},
                                        {"playerID", playerID},
                                        {"time", std::isfinite(time) ? time : 0.0},
                                        {"rate", r},
                                        {"paused", paused}});
}

// The host outlives its players' calls: it is made at start-up and kept until the process
// ends, and the main-queue tasks below run before the main loop stops.
std::shared_ptr<PlayerLayer> LayerHost::playerLayer(int64_t playerID, bool make) {
  std::lock_guard<std::mutex> lk(layersLock_);
  auto it = layers_.find(playerID);
  if (it != layers_.end()) return it->second;
  // An id outside the int32 range gets no new layer, because attachPlayer takes an int32; a layer
  // that already exists is still returned.
  if (!make || playerID < std::numeric_limits<int32_t>::min() || playerID > std::numeric_limits<int32_t>::max())
    return nullptr;
  auto layer = std::make_shared<PlayerLayer>();
  layers_.emplace(playerID, layer);
  // attachPlayer runs on the main thread; the captured pointer keeps the layer alive until the
  // attachment runs.
  kvn::mainQueue.async([this, playerID, layer] { attachPlayer(static_cast<int32_t>(playerID), layer); });
  return layer;
}

void LayerHost::showLayerPicture(int64_t playerID, const LayerPicture& picture) {
  if (auto layer = playerLayer(playerID, true)) layer->present(picture);
}

void LayerHost::setLayerTime(int64_t playerID, double time, double rate) {
  // Never makes a layer, so times that arrive before the first picture are dropped. A rate of 0 is
  // reported as paused.
  if (auto layer = playerLayer(playerID, false)) layer->sendTime(time, static_cast<float>(rate), rate == 0);
}

void LayerHost::applyLayerRect(int64_t playerID, const std::string& rectJson) {
  (void)playerID;  // the rectangle names its player
  // The JSON is parsed on the main thread; text that does not parse, or is not an object, is
  // dropped.
  kvn::mainQueue.async([this, rectJson] {
    auto rect = kvn::json::parse(rectJson);
    if (rect && rect->is_object()) setLayerRect(*rect);
  });
}

void LayerHost::removeLayer(int64_t playerID) {
  std::shared_ptr<PlayerLayer> layer;
  {
    std::lock_guard<std::mutex> lk(layersLock_);
    auto it = layers_.find(playerID);
    if (it == layers_.end()) return;
    layer = std::move(it->second);
    layers_.erase(it);
  }
  // The picture is dropped outside the map lock, and only ids in the int32 range are unbound on
  // the main thread.
  layer->dropPicture();
  if (playerID >= std::numeric_limits<int32_t>::min() && playerID <= std::numeric_limits<int32_t>::max())
    kvn::mainQueue.async([this, playerID] { unbindPlayer(static_cast<int32_t>(playerID)); });
}

}  // namespace kvn::platform
