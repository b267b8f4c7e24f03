#pragma once
// The toolkit-free state of the video layer host: registered web views (hosts) and their
// ids, player bindings, rectangle checks and placement, host closes with the players'
// 2 s lease, the release of every player when the main host closes, the "kvnLayer"
// messages of the pages and throttled rejection logging. The GTK host (platform/gtk)
// supplies one VideoHostView per web view; tests supply fakes. Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/layer_host.h"

namespace kvn::platform {

// One web view as the host state sees it.
class VideoHostView {
 public:
  virtual ~VideoHostView() = default;
  // The web view still exists.
  [[nodiscard]] virtual bool alive() const = 0;
  // The window the web view is in now (nullptr: none); only compared for identity.
  [[nodiscard]] virtual const void* currentWindow() const = 0;
  // The web view is in a window and has a parent that can hold a surface below it.
  [[nodiscard]] virtual bool canHoldSurface() const = 0;
  // Builds the drawing surface directly below the web view and makes the web view
  // transparent; true when it is usable (transparent, both with a non-empty size).
  virtual bool buildSurface() = 0;
  // The surface exists and is still directly below the web view in the same parent.
  [[nodiscard]] virtual bool surfaceInPlace() const = 0;
  virtual void removeSurface() = 0;
  // Asks for the surface to be drawn again (at the display's next frame).
  virtual void redraw() = 0;
  // Evaluates "window.__KVN_NATIVE_LAYER_HOST_RECEIVE__(<json>)" in the page.
  virtual void postToPage(const std::string& json) = 0;
  // Addresses for log lines ("web=%p window=%p").
  [[nodiscard]] virtual const void* webAddress() const = 0;
};

struct VideoHostContext {
  std::shared_ptr<VideoHostView> view;
  const void* window = nullptr;  // the window when the surface was built
  std::string hostId;
  bool ready = false;
  bool closed = false;
  bool hadWindow = false;
  bool loggedFirstRect = false;
};

struct VideoHostBinding {
  std::string hostId;
  int32_t generation = 0;
  std::shared_ptr<PlayerLayer> layer;
  std::optional<nlohmann::json> lastRect;
  int32_t loggedRectGeneration = -1;
  bool loggedVisibleRect = false;
  LayerPeer peer;
};

// What the state needs from its surroundings (the GLib main loop in the application).
struct VideoHostEnvironment {
  // Runs `fn` on the main thread after `delay`.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> after;
  // Monotonic seconds (rejection throttling).
  std::function<double()> now;
  // A fresh host id (upper-case UUID).
  std::function<std::string()> newHostId;
  // The main window's web view for ensureMainHost (nullptr: none).
  std::function<const void*()> findMainWebView;
  // The view of web view `key`, made when the web view is registered the first time.
  std::function<std::shared_ptr<VideoHostView>(const void* key)> makeView;
  // Any thread: a player of host `hostId` has a new picture (the host redraws soon).
  std::function<void(const std::string& hostId)> wake;
  // Where the host's log lines go (without the "[KVN-HOST] " tag); unset: standard error.
  std::function<void(const std::string& line)> logLine;
};

class VideoHostState {
 public:
  static constexpr auto kLease = std::chrono::milliseconds(2000);
  static constexpr size_t kRejectLogKeys = 1024;
  // Largest coordinate or size a rectangle may carry (points); beyond is not a place on
  // any screen.
  static constexpr double kMaxCoordinate = 1.0e6;
  // Most rectangles one "rects" message may carry; the rest are dropped.
  static constexpr size_t kMaxRectsPerMessage = 256;

  explicit VideoHostState(VideoHostEnvironment env);

  // --- hosts --------------------------------------------------------------------------
  // Registers the web view `key` and returns its host info.
  nlohmann::json registerWebView(const void* key, bool isMain);
  bool ensureMainHost();
  std::optional<nlohmann::json> infoForHostId(const std::optional<std::string>& hostId);
  // The host's window when the host is usable (nullptr otherwise).
  const void* windowForHostId(const std::optional<std::string>& hostId);
  void closeHost(const std::string& hostId);
  // The 0.25 s check: closes hosts whose web view or window is gone or whose web view is
  // now in another window.
  void windowCheck();
  // A window is about to close: its hosts close.
  void windowWillClose(const void* window);
  // The web view `key` is being destroyed: its host closes and its key is forgotten (a
  // new web view may be made at the same address).
  void webViewDestroyed(const void* key);
  [[nodiscard]] const std::string& mainHostId() const { return mainHostId_; }
  // The open host of web view `key` (nullptr for none).
  const VideoHostContext* contextOf(const void* key) const;

  // --- messages from the pages ----------------------------------------------------------
  // One "kvnLayer" message body (JSON text) sent by web view `key`'s main frame.
  void handleMessage(const void* key, const nlohmann::json& body);

  // --- players ---------------------------------------------------------------------------
  void setHooks(LayerPlayerHooks hooks) { hooks_ = std::move(hooks); }
  nlohmann::json bindPlayer(int32_t playerID, const std::optional<std::string>& hostId, int32_t generation,
                            LayerPeer peer);
  nlohmann::json movePlayer(int32_t playerID, const std::optional<std::string>& hostId, int32_t generation);
  void unbindPlayer(int32_t playerID);
  void unbindPlayersOf(const void* peerIdentity);
  std::optional<LayerBinding> bindingInfo(int32_t playerID) const;
  bool isPlayerHostReady(int32_t playerID);
  void attachPlayer(int32_t playerID, std::shared_ptr<PlayerLayer> layer);
  // Validates a rectangle and, when accepted, places the player's layer and hands the
  // rectangle to the rect handler; true when accepted.
  bool acceptRect(const nlohmann::json& rect);
  bool validateRect(const nlohmann::json& rect);
  void releaseAllPlayers();
  // The layers drawn by host `hostId`, lowest z first (ties by player id).
  std::vector<std::shared_ptr<PlayerLayer>> layersOf(const std::string& hostId) const;
  // Draws host `hostId` again when it is usable.
  void redrawHost(const std::string& hostId);

  // Rejection log keys held now (tests).
  [[nodiscard]] size_t rejectLogKeys() const { return rejectLogTimes_.size(); }
  void logReject(const nlohmann::json& rect, const std::string& reason, const std::string& detail = "");

 private:
  std::shared_ptr<VideoHostContext> contextForHost(const std::optional<std::string>& hostId) const;
  bool usable(const VideoHostContext& c) const;
  nlohmann::json hostInfo(const VideoHostContext& c) const;
  void placeLayer(VideoHostBinding& b, const nlohmann::json& rect);
  // Hides the layer and takes it out of its host; its picture goes too unless kept for
  // a move (a host that closes with the player still bound).
  void detachLayer(VideoHostBinding& b, bool keepPicture = false);
  void leaseCheck(int32_t playerID, const std::shared_ptr<VideoHostBinding>& binding, int32_t generation,
                  const std::string& hostId);
  void attachToHost(VideoHostBinding& b);
  void hostLog(const std::string& line) const;

  VideoHostEnvironment env_;
  std::map<const void*, std::shared_ptr<VideoHostContext>> contextsByWebView_;
  std::map<std::string, std::shared_ptr<VideoHostContext>> hostsById_;
  std::map<int32_t, std::shared_ptr<VideoHostBinding>> bindingsByPlayer_;
  std::string mainHostId_;
  LayerPlayerHooks hooks_;
  std::map<std::string, double> rejectLogTimes_;
};

// The rectangle's coordinates are finite numbers within the sane ranges (x, y, width,
// height present; clip, z, rotation and opacity when present). Exposed for tests.
bool KVNVideoHostRectIsSane(const nlohmann::json& rect);
// The message inside one "kvnLayer" post ({"t": token, "m": message}); nullopt when
// the text is too large or malformed, the token is not `token` or the message is not an
// object.
std::optional<nlohmann::json> KVNVideoHostOpenEnvelope(const std::string& text, const std::string& token);
// Where an accepted rectangle places a layer.
LayerGeometry KVNVideoHostGeometry(const nlohmann::json& rect);

}  // namespace kvn::platform
