// Notices between peers: a peer's delete notice applied here, and the
// notices that local changes send to every peer.
#pragma once

#include <string>

#include "core/types.h"

namespace pondix {

class TSyncEngine;

// Deletes the local file Name on a peer's notice. Server thread.
void ApplyRemoteDelete(TSyncEngine& Engine, const std::string& Name);

// A sync request to every peer, one after the other.
void NotifyPeersChanged(const TPeerInfoDynArray& Peers);
// A delete notice for Name to every peer, one after the other.
void NotifyPeersDeleted(const std::string& Name, const TPeerInfoDynArray& Peers);

}  // namespace pondix
