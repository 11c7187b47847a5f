#include "sync/dropped_names.h"

#include "platform/names.h"

namespace pondix {

namespace {

// A list's first change is the scan at its start, put in place as one
// (TFileList::Assign): what its list dropped since then is all it ever did.
constexpr uint64_t FirstGeneration = 1;

// A whole list comes when the peer's memory of removals no longer reaches
// back that far (a folder of many thousand files deleted at once): what it
// lists now is all there is to go by. A name it holds neither as a file nor
// as a folder with files has gone from it; leaving every such file here
// would keep the folders apart for good.
TDropAnswer WholeListDrops(const TFileEntries& Entries, const std::string& Key) {
  for (const TFileEntry& Entry : Entries) {
    const std::string Listed = platform::FoldLetterCase(Entry.Name);
    if (Listed == Key || (Listed.size() > Key.size() && Listed.compare(0, Key.size(), Key) == 0 &&
                          Listed[Key.size()] == '/')) {
      return daNotDropped;
    }
  }
  return daDropped;
}

}  // namespace

TDropAnswer TDroppedNames::Find(const std::string& Name, const TAsk& Ask, TDeletionNote* Note) {
  // A notice names the file as the list of the peer that deleted it spells
  // it, or as the list of the peer it is told again to does.
  const std::string Key = platform::FoldLetterCase(Name);
  std::lock_guard<std::mutex> Hold(Lock);
  auto Answer = [&](TDropAnswer Found) {
    if (Note && Found == daDropped) {
      auto Told = Notes.find(Key);
      if (Told != Notes.end()) *Note = Told->second;
    }
    return Found;
  };
  if (Names.count(Key) != 0) return Answer(daDropped);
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
      Notes.clear();
      UpTo = TListPosition{Changes.Now.Instance, FirstGeneration};
      continue;
    }
    UpTo = Changes.Now;
    for (TDeletionNote& Told : Changes.Deletions) {
      std::string ToldKey = platform::FoldLetterCase(Told.Name);
      if (Told.Undone) {
        Notes.erase(ToldKey);
      } else {
        Notes[std::move(ToldKey)] = std::move(Told);
      }
    }
    if (Changes.Full) return Answer(WholeListDrops(Changes.Entries, Key));
    for (const std::string& Dropped : Changes.Removed) Names.insert(platform::FoldLetterCase(Dropped));
    return Answer(Names.count(Key) != 0 ? daDropped : daNotDropped);
  }
  return daUnknown;
}

}  // namespace pondix
