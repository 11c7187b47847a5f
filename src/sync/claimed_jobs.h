// A run's hold on the names it fetches, and the jobs it leaves for its end
// because another run holds their names.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "sync/decide.h"
#include "sync/engine.h"

namespace pondix {

// Jobs left for the end of a run because another run was fetching their
// names. Several threads of one run add to it.
class TLaterJobs {
 public:
  void Add(const TFetchJob& Job) {
    std::lock_guard<std::mutex> Hold(Lock);
    Jobs.push_back(Job);
  }
  std::vector<TFetchJob> Take() {
    std::lock_guard<std::mutex> Hold(Lock);
    return std::exchange(Jobs, {});
  }

 private:
  std::mutex Lock;
  std::vector<TFetchJob> Jobs;  // guarded by Lock
};

// The jobs this run may fetch now, their names claimed until it ends. A name
// another run is fetching goes to Later; a file another run has put in place
// meanwhile is dropped.
class TClaimedJobs {
 public:
  TClaimedJobs(TSyncEngine& Engine, const std::vector<TFetchJob>& Wanted, TLaterJobs& Later);
  ~TClaimedJobs();
  TClaimedJobs(const TClaimedJobs&) = delete;
  TClaimedJobs& operator=(const TClaimedJobs&) = delete;

  std::vector<TFetchJob> Jobs;

 private:
  TSyncEngine& Engine;
};

}  // namespace pondix
