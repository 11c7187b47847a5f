// Fetching what a run has decided on: one file with its retries and its
// progress line, small files in batches down one connection each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/transfer_client.h"
#include "sync/decide.h"
#include "sync/engine.h"

namespace pondix {

// Fetches one file with its retries. True when it is in place (and listed).
bool Fetch(TSyncEngine& Engine, const std::string& Address, uint16_t Port, const TFetchJob& Job,
           const std::shared_ptr<TFileWatcher>& Watcher, TPeerAbilities& Peer);

// Gives the file here, in the peer's version, the execute bit the peer
// told (Job.Executable) in place: no transfer for a chmod. Not when the file
// has changed here since it was listed (that change goes out as any does).
// False when the bit could not be set.
bool SetModeHere(TSyncEngine& Engine, const TFetchJob& Job,
                 const std::shared_ptr<TFileWatcher>& Watcher);

// Small files in batches bounded by count, bytes and name bytes.
std::vector<std::vector<TFetchJob>> MakeBatches(std::vector<TFetchJob> Jobs);

// Fetches one batch down one connection and again for what a broken
// connection left out, while each try brings something. Files the peer did
// not have are tried once more on their own; from a peer without batches
// every file goes on its own.
void FetchInBatches(TSyncEngine& Engine, const std::string& Address, uint16_t Port,
                    std::vector<TFetchJob> Pending, const std::shared_ptr<TFileWatcher>& Watcher,
                    TPeerAbilities& Peer, std::atomic<int32_t>& Received,
                    std::atomic<bool>& Unresolved,
                    const std::function<void(const TFetchJob&)>& FetchOne);

}  // namespace pondix
