/*
 * Turns the export session's operations into bridge dispatcher rows and bridge server port
 * handlers. Each handler calls the ExportSessionSource when it runs instead of holding a session,
 * so these can be registered before any session exists. A request that needs a session and gets
 * none is answered at once with an error. A frame that finds no session has its resume called so
 * reading goes on. Start and finish pass the page's resolve, and a two-argument reject built from
 * the bridge's three-argument one, to the session, which answers later from its encode queue.
 */
#include "media/export_rows.h"

#include "base/log.h"

namespace kvn::media {

namespace {
constexpr const char* kNoModule = "sharedMediaBridge not initialized";

// The bridge reject is captured by value, so the adapter can be called after the request handler
// has returned. The third argument is always nullptr.
KVNExportSession::Reject rejectWith(const BridgeRejectCallback& reject) {
  return [reject](const std::string& code, const std::string& message) { reject(code, message, nullptr); };
}

// A row whose handler needs the session; without one the request is answered at once.
BridgeRow sessionRow(const char* type, ExportSessionSource source,
                     std::function<void(KVNExportSession&, const BridgeRequest&)> body) {
  return BridgeRow{type, BridgeRowQueue::bridge, [source = std::move(source), body = std::move(body)](
                                                     const BridgeRequest& req) {
                     auto session = source ? source() : nullptr;
                     if (session) body(*session, req);
                     else req.reply(std::nullopt, kNoModule);
                   }};
}
}  // namespace

void registerExportRows(BridgeDispatcher& dispatcher, ExportSessionSource session) {
  const BridgeRow rows[] = {
      sessionRow("startNativeExport", session,
                 [](KVNExportSession& s, const BridgeRequest& req) {
                   s.setExportSocket(req.connection);
                   s.startNativeExport(req.payload, req.resolve, rejectWith(req.reject));
                 }),
      sessionRow("finishNativeExport", session,
                 [](KVNExportSession& s, const BridgeRequest& req) {
                   s.finishNativeExport(req.resolve, rejectWith(req.reject));
                 }),
      // Never answered: the dispatcher sends nothing for this type, and neither does the row.
      BridgeRow{"audioEnd", BridgeRowQueue::bridge,
                [session](const BridgeRequest& req) {
                  if (auto s = session ? session() : nullptr) {
                    s->setExportSocket(req.connection);
                    s->noteExportAudioEnded();
                  }
                }},
  };
  // A false return from addRow is only logged, and the loop goes on to add the remaining rows.
  for (const auto& row : rows)
    if (!dispatcher.addRow(row)) KVNLog("[KVN] export row %s was already registered", row.type.c_str());
}

void connectExportPorts(kvn::bridge::BridgeServerPorts& ports, ExportSessionSource session) {
  ports.exportFrame = [session](kvn::bridge::MessageBytes message, const BridgeConnectionPtr& connection,
                                std::function<void()> resume) {
    auto s = session ? session() : nullptr;
    if (!s || !s->enqueueExportMessage(std::move(message), connection, resume)) resume();
  };
  ports.connectionClosed = [session](const BridgeConnectionPtr& connection) {
    if (auto s = session ? session() : nullptr) s->connectionClosed(connection);
  };
}

}  // namespace kvn::media
