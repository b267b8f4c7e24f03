#pragma once
// The main menu on GTK: a GMenu menubar rendered from the toolkit-free menu tree after
// each build, with application actions for its items and their accelerators (the
// Command modifier of the tree becomes Control). Main thread only.

#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "app/menus.h"
#include "platform/web_views.h"

class MenuBar {
 public:
  // `webViews` receive the page events of menu items (nullptr: none).
  MenuBar(GtkApplication* app, std::shared_ptr<kvn::platform::WebViews> webViews);
  // Sets the application's menubar (the standard items, not yet built); call before
  // the first window is made.
  void install();
  // setupCustomMenus: queues a build on the main queue.
  void setupCustomMenus();
  // applyMenuLanguage: keeps a non-empty language as the chosen one, then rebuilds.
  void applyMenuLanguage(const std::string& language);
  // The About panel (handleMenuAbout).
  void showAbout();
  const MenuItem& model() const { return model_; }

 private:
  void build();
  void render();
  void ensureAction(const std::string& name);
  void perform(const std::string& action);

  GtkApplication* app_;
  std::shared_ptr<kvn::platform::WebViews> webViews_;
  MenuItem model_;
  GtkWidget* about_ = nullptr;
  GMenu* bar_ = nullptr;
};

// The user's first preferred language ("" when only the C locale is set).
std::string KVNPreferredLanguage();
