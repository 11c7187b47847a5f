#include "sync/claimed_jobs.h"

namespace pondix {

TClaimedJobs::TClaimedJobs(TSyncEngine& Engine, const std::vector<TFetchJob>& Wanted,
                           TLaterJobs& Later)
    : Engine(Engine) {
  TDiskLook Disk(Engine.Folder);
  for (TFetchJob Job : Wanted) {
    if (!Engine.Claims.TryClaim(Job.LocalName)) {
      Later.Add(Job);
    } else if (!StillWanted(Engine, Disk, Job)) {
      Engine.Claims.Release(Job.LocalName);
    } else {
      Jobs.push_back(std::move(Job));
    }
  }
}

TClaimedJobs::~TClaimedJobs() {
  for (const TFetchJob& Job : Jobs) Engine.Claims.Release(Job.LocalName);
}

}  // namespace pondix
