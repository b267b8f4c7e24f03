#pragma once
// The export's connection to the pages: its three page requests ("startNativeExport",
// "finishNativeExport", "audioEnd") as rows of the dispatcher, and the bridge server's
// entries for export frames and for connections that end.
//
// The session is asked for at every use (it belongs to the native module instance,
// which may be made after these are registered); without one, a frame is dropped with
// reading going on, and a request is answered "sharedMediaBridge not initialized".

#include <functional>
#include <memory>

#include "bridge/dispatcher.h"
#include "bridge/server.h"
#include "media/export_session.h"

namespace kvn::media {

using ExportSessionSource = std::function<std::shared_ptr<KVNExportSession>()>;

// Adds the three rows, all on the bridge queue (each only hands its work to the
// session's encode queue): "startNativeExport" and "audioEnd" make the asking
// connection the one "export.error" goes to; "audioEnd" is never answered.
void registerExportRows(BridgeDispatcher& dispatcher, ExportSessionSource session);

// Fills the bridge server's exportFrame and connectionClosed entries: frames go to the
// session's ingress with the connection's resume; a connection that ends cancels the
// export it was feeding.
void connectExportPorts(kvn::bridge::BridgeServerPorts& ports, ExportSessionSource session);

}  // namespace kvn::media
