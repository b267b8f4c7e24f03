/*
 * Keeps the supervisor port in one shared slot that setPeers replaces and peers() snapshots.
 */
#include "realtime/peers.h"

#include "base/shared_port.h"

namespace realtime {

void setPeers(Peers peers) { kvn::sharedPort<Peers>().set(std::move(peers)); }

std::shared_ptr<const Peers> peers() { return kvn::sharedPort<Peers>().get(); }

}  // namespace realtime
