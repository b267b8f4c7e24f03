/*
 * Binds the three QARN request types to dispatcher rows. answerWith turns a plain handler into a
 * row handler that resolves the request with the reply on success, or replies with the error text
 * otherwise.
 */
#include "qarn/qarn_rows.h"

#include "bridge/dispatcher.h"
#include "qarn/qarn_store.h"

namespace {

using Handler = KVNQarnRequestResult (*)(KVNQarnVirtualMediaStore&, const nlohmann::json&);

BridgeRequestHandler answerWith(KVNQarnVirtualMediaStore& store, Handler handler) {
  return [&store, handler](const BridgeRequest& r) {
    KVNQarnRequestResult result = handler(store, r.payload);
    if (result.ok) r.resolve(result.reply);
    else r.reply(std::nullopt, result.error);
  };
}

}  // namespace

bool registerQarnRows(BridgeDispatcher& dispatcher, KVNQarnVirtualMediaStore& store) {
  const struct {
    const char* type;
    BridgeRowQueue queue;
    Handler handler;
  } rows[] = {
      {"prepareQarnVirtualVideo", BridgeRowQueue::utility, KVNQarnHandlePrepare},
      {"probeQarnVirtualVideo", BridgeRowQueue::bridge, KVNQarnHandleProbe},
      {"disposeQarnVirtualVideo", BridgeRowQueue::bridge, KVNQarnHandleDispose},
  };
  bool all = true;
  // The call comes before `&& all`, so a row that fails to register never stops the later rows
  // from being added.
  for (const auto& row : rows) all = dispatcher.addRow({row.type, row.queue, answerWith(store, row.handler)}) && all;
  return all;
}
