#pragma once
// The dispatcher rows of the QARN store: preparing a virtual video (on a background
// queue: it opens and reads the container), probing and disposing one (inline on the
// bridge queue: they only look at the store's published state).

class BridgeDispatcher;
class KVNQarnVirtualMediaStore;

// Adds "prepareQarnVirtualVideo", "probeQarnVirtualVideo" and "disposeQarnVirtualVideo",
// answered from `store` (which must outlive the dispatcher). False when a row could not
// be added (already registered); the rows added before stay.
bool registerQarnRows(BridgeDispatcher& dispatcher, KVNQarnVirtualMediaStore& store);
