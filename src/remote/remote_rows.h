#pragma once
// The page's "remote." requests: rows of the page request dispatcher, each running inline
// on the bridge queue and answering with the remote module's JSON results.

class BridgeDispatcher;

namespace remote {

// Registers the rows of the requests remote access serves; false when one of them was
// registered already (the others are still added).
bool registerRemoteRows(BridgeDispatcher& dispatcher);

}  // namespace remote
