#pragma once
// The GTK layer host: every web view of every window becomes a host. Its drawing
// surface is a GtkDrawingArea placed directly below the web view in the window's
// GtkOverlay; the web view is transparent, so the players drawn there show through the
// page's holes. Pages talk to it on the "kvnLayer" script-message channel
// and hear back through window.__KVN_NATIVE_LAYER_HOST_RECEIVE__. A window.open child
// shares its opener's user content manager, and the script-message signal does not say
// which web view spoke: every web view's page gets a token of its own, which its posts
// carry, so every message names the view that really sent it. Main thread only,
// except where a comment says otherwise.

#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/layer_host.h"
#include "platform/video_host.h"

namespace kvn::gtkshell {

class GtkLayerHost final : public kvn::platform::LayerHost {
 public:
  GtkLayerHost();
  ~GtkLayerHost() override;

  // A web view was made (the main window's, or a window.open child right after the
  // component created it): its user content manager gets the "kvnLayer" channel, open
  // to the top frame of `allowPattern`'s origin. A child is registered at once (it has no
  // window yet, so it becomes ready at its first handshake).
  void adoptWebView(WebKitWebView* view, const std::string& allowPattern, bool isChild);
  // Test-only: a second channel ("kvnLayerTest") whose messages go to `handler`.
  using TestHandler = std::function<void(WebKitWebView* view, const nlohmann::json& message)>;
  void setTestChannel(TestHandler handler) { testHandler_ = std::move(handler); }

  void installPlayerHooks() override;
  bool ensureMainHost() override;
  std::optional<kvn::platform::LayerBinding> bindingInfo(int64_t playerID) override;
  void setPlayerHooks(kvn::platform::LayerPlayerHooks hooks) override { pendingHooks_ = std::move(hooks); }
  nlohmann::json bindPlayer(int32_t playerID, const std::optional<std::string>& hostId, int32_t generation,
                            kvn::platform::LayerPeer peer) override;
  nlohmann::json movePlayer(int32_t playerID, const std::optional<std::string>& hostId, int32_t generation) override;
  void unbindPlayer(int32_t playerID) override;
  void unbindPlayersOf(const void* peerIdentity) override;
  bool isPlayerHostReady(int32_t playerID) override;
  void attachPlayer(int32_t playerID, std::shared_ptr<kvn::platform::PlayerLayer> layer) override;
  bool setLayerRect(const nlohmann::json& rect) override;
  void releaseAllPlayers() override;

  // The window of a usable host (nullptr otherwise); no id: the main host.
  GtkWindow* windowForHostId(const std::optional<std::string>& hostId);

  // Glue for the GTK callbacks.
  void onMessage(const std::string& text);
  // Test-only messages come from the main window's page; replies go there.
  void onTestMessage(const std::string& text);
  void forgetToken(WebKitWebView* view);
  void onWebViewDestroyed(WebKitWebView* view);
  void onWindowDestroyed(GtkWindow* window);
  gboolean drawHost(const void* web, cairo_t* cr);
  std::string hostIdOf(const void* web) const;

 private:
  void startOnce();
  std::shared_ptr<kvn::platform::VideoHostView> makeView(WebKitWebView* view);

  kvn::platform::VideoHostState state_;
  kvn::platform::LayerPlayerHooks pendingHooks_;
  TestHandler testHandler_;
  std::map<std::string, WebKitWebView*> viewsByToken_;
  int refusals_ = 0;
  bool started_ = false;
};

}  // namespace kvn::gtkshell
