#pragma once
// The platform services a process runs with, chosen once at start-up: the application
// hands in the GTK implementations, the headless host none, tests their fakes. An
// absent service behaves as a desktop without windows.

#include <memory>

#include "platform/file_panels.h"
#include "platform/layer_host.h"
#include "platform/web_views.h"
#include "platform/window_commands.h"
#include "platform/workspace.h"

namespace kvn::platform {

struct Services {
  std::shared_ptr<WindowCommands> windows;
  std::shared_ptr<FilePanels> filePanels;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<LayerHost> layerHost;
  std::shared_ptr<WebViews> webViews;
};

}  // namespace kvn::platform
