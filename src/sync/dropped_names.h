// What a peer's list has dropped: the names it held as files and holds no
// more. A delete notice from that peer takes a file here only for such a
// name; any other name (a folder, a link or a pipe there) says nothing
// about a file here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "net/protocol.h"

namespace pondix {

enum TDropAnswer { daDropped, daNotDropped, daUnknown };

// One per peer, kept by the engine until the peer leaves. Any thread.
class TDroppedNames {
 public:
  // Asks the peer what its list changed since a position (cmdListSince);
  // false when no answer came.
  using TAsk = std::function<bool(const TListPosition& Since, TListChanges& Changes)>;

  // The instance of the peer's list that a run has just seen: the first
  // question is then asked of it straight away.
  void NoteInstance(uint64_t Instance) { LatestInstance = Instance; }

  // Whether the peer's list held Name (letter case aside) as a file and
  // holds it no more. What is not known yet is asked through Ask: what the
  // list dropped since the last question, from its start the first time.
  // Unknown when the peer gives no answer. Where its memory of removals no
  // longer reaches back that far, a name it lists neither as a file nor as
  // a folder counts as dropped.
  // Note, when given, receives the deletion the peer tells of for Name,
  // when it told one (a peer that knows no such notes tells none).
  TDropAnswer Find(const std::string& Name, const TAsk& Ask, TDeletionNote* Note = nullptr);

 private:
  std::atomic<uint64_t> LatestInstance{0};
  // Held while the peer is asked: its notices come one after another anyway.
  std::mutex Lock;
  TListPosition UpTo;  // guarded by Lock: what was dropped up to here is in Names
  std::unordered_set<std::string> Names;  // guarded by Lock; letter case folded
  // The deletions it told of, by folded name; guarded by Lock.
  std::unordered_map<std::string, TDeletionNote> Notes;
};

}  // namespace pondix
