#include "sync/dropped_names.h"

#include "platform/names.h"

namespace pondix {

namespace {

// A list's first change is the scan at its start, put in place as one
// (TFileList::Assign): what its list dropped since then is all it ever did.
constexpr uint64_t FirstGeneration = 1;

}  // namespace

TDropAnswer TDroppedNames::Find(const std::string& Name, const TAsk& Ask) {
  // A notice names the file as the list of the peer that deleted it spells
  // it, or as the list of the peer it is told again to does.
  const std::string Key = platform::FoldLetterCase(Name);
  std::lock_guard<std::mutex> Hold(Lock);
  if (Names.count(Key) != 0) return daDropped;
  if (UpTo.Instance == 0) UpTo = TListPosition{LatestInstance.load(), FirstGeneration};
  // Twice at most: a question to an instance not known here is answered
  // with the whole list, which tells its instance and nothing dropped.
  for (int Question = 0; Question < 2; ++Question) {
    TListChanges Changes;
    if (!Ask(UpTo, Changes)) return daUnknown;
    if (Changes.Now.Instance != UpTo.Instance) {
      // The peer has started again: what it dropped before is no concern
      // of this start's notices.
      Names.clear();
      UpTo = TListPosition{Changes.Now.Instance, FirstGeneration};
      continue;
    }
    const bool Whole = Changes.Full;
    if (!Whole) {
      for (const std::string& Dropped : Changes.Removed) Names.insert(platform::FoldLetterCase(Dropped));
    }
    // A whole list: what was dropped before it is lost to the peer's
    // memory, and Name may be among it; from here on nothing is missed.
    UpTo = Changes.Now;
    if (Whole) return daUnknown;
    return Names.count(Key) != 0 ? daDropped : daNotDropped;
  }
  return daUnknown;
}

}  // namespace pondix
