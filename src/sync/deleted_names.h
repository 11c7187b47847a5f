// The deletions this folder knows of: made here, or taken on from a peer.
// Each is kept with the version it took, so that a peer that missed the
// notice can tell whether its copy is the one deleted, and so that a run
// does not pull a deleted file back.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/run_clock.h"
#include "core/types.h"
#include "net/protocol.h"
#include "sync/folder_state.h"

namespace pondix {

// Names deleted here (by the user or on a peer's notice) and when: a run
// does not pull such a name back from a peer that missed the notice unless
// the peer's copy is newer than the deletion, or another version than the
// one deleted. A deletion of the user's is told again to such a peer; one
// made on a peer's notice is that peer's to tell, and when that very peer
// lists the name again, it was made anew there (a folder renamed back, a
// file restored) and is fetched.
//
// A name made again here undoes its deletion: the deletion is kept, marked
// undone, so that the peers learn that the new file wins over it. Each
// deletion noted or undone takes a generation of the folder's list
// (NewGeneration), so that a peer asking what changed since learns of it.
// Any thread.
class TDeletedNames {
 public:
  explicit TDeletedNames(TRunClock& Clock) : Clock(Clock) {}

  // Gives a new generation of the folder's list; set before any use.
  std::function<uint64_t()> NewGeneration;
  // This computer's name: who made the deletions of its user.
  std::string OwnName;

  // Deleted now; From: the address of the peer whose notice deleted it,
  // empty for the user's own deletion. Version: the listed entry deleted,
  // when known. Origin: the deletion as the peer that made it told it
  // (its time and computer); none for one made here.
  // Held: kept back by the guard against mass deletions (told to no peer,
  // and nothing fetched back for it) until Release or Drop.
  void Remember(const std::string& Name, const std::string& From = {},
                const TFileEntry* Version = nullptr, const TDeletionNote* Origin = nullptr,
                bool Held = false);
  // For tests: deleted now, with the wall clock at WhenDays (a UTC day count).
  void RememberAt(const std::string& Name, double WhenDays);
  // The name is here again: its deletion is undone.
  void Forget(const std::string& Name);
  // True and WhenDays (a UTC day count) set when Name was deleted here: the
  // earliest the deletion may have been. When the wall clock was set
  // between then and now, a newer copy of a peer must not look older than
  // the deletion because of it: the copy is then fetched, never deleted.
  // From, when given, receives the peer whose notice deleted it; Note the
  // deletion as it travels (Size -1 when its version is not known).
  // Held, when given, tells whether it is held back.
  bool Find(const std::string& Name, double& WhenDays, std::string* From = nullptr,
            TDeletionNote* Note = nullptr, bool* Held = nullptr);

  // The deletions held back: Release lets them go to the peers (each as a
  // new change), Drop forgets them (the files then come back from the
  // peers). Each returns their names.
  std::vector<std::string> ReleaseHeld();
  std::vector<std::string> DropHeld();
  size_t HeldCount();

  // Whether this very deletion (its name and time) is known here, whether
  // in force or undone.
  bool Knows(const TDeletionNote& Note);
  // A peer made the name again after this deletion: undone here too.
  void TakeUndo(const TDeletionNote& Note);
  // The deletions noted or undone after generation Since, as they travel;
  // those whose version is not known are left out.
  std::vector<TDeletionNote> NotesSince(uint64_t Since);

  // What the next start needs: the deletions noted or undone after
  // generation Since.
  std::vector<TDeletionRecord> RecordsSince(uint64_t Since);
  // Puts back the deletions of the last run.
  void Load(const std::vector<TDeletionRecord>& Records);
  // Forgets the deletions noted before NotedBeforeMs (Unix milliseconds);
  // returns their names.
  std::vector<std::string> Purge(int64_t NotedBeforeMs);
  size_t Count();

 private:
  // The deletion as it is kept (Size -1: its version is not known, as for
  // a folder; NotedAtMs: the wall clock when noted here), and what only
  // this run knows of it.
  struct TDeletion {
    TDeletionRecord Kept;
    int64_t SteadyMs = -1;  // the steady clock when noted; -1 when noted by an earlier run
    std::string From;       // the peer whose notice or list told of it, by address
  };
  static TDeletionNote NoteOf(const TDeletionRecord& Kept);
  // Marks the deletion undone, as a change of its own; Lock held.
  void Undo(TDeletionRecord& Kept);
  TRunClock& Clock;
  void Put(const std::string& Name, int64_t StampMs, const std::string& From,
           const TFileEntry* Version, const TDeletionNote* Origin, bool Held);
  uint64_t Generation() { return NewGeneration ? NewGeneration() : 0; }
  std::mutex Lock;
  std::unordered_map<std::string, TDeletion> Names;  // by NameKey; guarded by Lock
};

}  // namespace pondix
