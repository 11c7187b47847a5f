// What a folder's copy of Pondix remembers from one start to the next: the
// list as last seen, the names removed from it, the deletions made or taken
// on, where it stands with each peer's list. Kept in an SQLite database in
// StateFolderName at the folder's root; this is the only place that knows
// the database and its schema. Written in batches, one transaction each, so
// that a crash at any moment leaves the last batch or the one before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"
#include "net/blocks.h"

struct sqlite3;

namespace pondix {

// A listed file as last seen: its size and time (a UTC day count), the
// generation of the list at which it last changed, and its lineage.
struct TStoredFile {
  std::string Name;
  int64_t Size = 0;
  double Modified = 0;
  uint64_t Generation = 0;
  TFileLineage Lineage;
  bool Executable = false;  // the owner's execute bit, as the list had it
  bool operator==(const TStoredFile&) const = default;
};

// A name that left the list (a deletion, an ignore rule) at a generation.
struct TStoredRemoval {
  std::string Name;
  uint64_t Generation = 0;
  bool operator==(const TStoredRemoval&) const = default;
};

// A deletion: the version it took (size and time), when it was made on the
// computer that made it (Unix milliseconds; with the name, it tells one
// deletion from another), who made it (a computer's name), when it was
// noted here (Unix milliseconds, for how long it is kept), whether it is
// held back by the guard against mass deletions or undone, and the list's generation
// at which it was last noted.
struct TDeletionRecord {
  std::string Name;
  int64_t Size = 0;
  double Modified = 0;
  int64_t DeletedAtMs = 0;
  std::string By;
  int64_t NotedAtMs = 0;
  bool Held = false;
  bool Undone = false;  // the name was made again since: the new file wins
  uint64_t Generation = 0;
  bool operator==(const TDeletionRecord&) const = default;
};

// Where this folder stands with a peer's list (the peer by "address:port").
struct TStoredPeer {
  std::string Key;
  uint64_t Instance = 0;
  uint64_t Generation = 0;
  bool operator==(const TStoredPeer&) const = default;
};

// Everything the database held at the start.
struct TFolderSnapshot {
  uint64_t Instance = 0;       // the list's instance: the same from start to start
  uint64_t Generation = 0;     // the list's generation when last saved
  uint64_t ForgottenUpTo = 0;  // removals up to here were not kept
  // The files as the list holds them (no digests), with the generation of
  // each: read straight into the list's own form, as a large folder's
  // start waits for it.
  TFileEntries Files;
  std::vector<uint64_t> FileGenerations;
  std::vector<TFileLineage> FileLineages;
  std::vector<TStoredRemoval> Removals;
  std::vector<TDeletionRecord> Deletions;
  std::vector<TStoredPeer> Peers;
  std::vector<TKnownDigests> Digests;  // block digests of large files, of the kind in use
};

// One batch of changes, saved in one transaction.
struct TStateChanges {
  uint64_t Generation = 0;
  uint64_t ForgottenUpTo = 0;  // stored removals up to here are dropped
  bool WholeList = false;  // Files replaces every stored file (and Removals every removal)
  std::vector<TStoredFile> Files;          // put (insert or replace by name)
  std::vector<std::string> DroppedFiles;   // no longer listed
  std::vector<TStoredRemoval> Removals;    // put
  std::vector<TDeletionRecord> Deletions;  // put (by name: one record per name)
  std::vector<std::string> DroppedDeletions;
  std::vector<TStoredPeer> Peers;  // put
  std::vector<TKnownDigests> Digests;  // put (by name)
  std::vector<std::string> DroppedDigests;
  bool Empty() const {
    return !WholeList && Files.empty() && DroppedFiles.empty() && Removals.empty() &&
           Deletions.empty() && DroppedDeletions.empty() && Peers.empty() && Digests.empty() &&
           DroppedDigests.empty();
  }
};

// Owned by one object of the application, which alone calls it (from one
// thread at a time).
class TFolderState {
 public:
  enum TOpened {
    osLoaded,     // the state of the last run: Snapshot holds it
    osFirstStart, // no database: a new folder (or one whose database was never made)
    osSetAside,   // the database could not be read: it was renamed aside (Problem says where and why)
    osOtherFolder // the database was made for another folder (a copy of it): renamed aside too
  };
  // Opens (or makes) the database of Folder. Snapshot is filled for
  // osLoaded only; otherwise the new database holds a new instance
  // (Snapshot.Instance) and nothing else. None when no database can be made
  // at all (a read-only folder, a missing one) or the one there cannot be
  // read for a reason outside it (access, locks, I/O): Problem says why,
  // and the run goes on without memory. A database set aside is renamed
  // state.db.broken-<UTC yyyymmdd-hhmmss>, or state.db.other-<...> when it
  // was made for another folder.
  static std::unique_ptr<TFolderState> Open(const std::string& Folder, TFolderSnapshot& Snapshot,
                                            TOpened& How, std::string& Problem);
  ~TFolderState();
  TFolderState(const TFolderState&) = delete;
  TFolderState& operator=(const TFolderState&) = delete;

  // Saves a batch in one transaction; false (Problem says why) when it
  // could not, and then nothing of it was saved.
  bool Save(const TStateChanges& Changes, std::string& Problem);

  // The database's file, for messages.
  const std::string& Path() const { return DatabasePath; }

  // The schema's version; a database of a newer one is set aside.
  static constexpr int SchemaVersion = 3;

 private:
  // How reading an existing database went.
  enum TLoad {
    ldLoaded,
    ldNeverMade,    // made, but cut short before its tables were
    ldBroken,       // not a database of ours, damaged, or of a newer schema
    ldOtherFolder,  // made for another folder
    ldFailed        // could not be read for a reason outside it (access, locks, I/O)
  };
  struct TStatements;

  TFolderState();
  TLoad Load(const std::string& Identity, TFolderSnapshot& Snapshot, std::string& Problem);
  bool Create(const std::string& Identity, uint64_t Instance, std::string& Problem);
  bool Prepare(std::string& Problem);
  void Close();
  // "What DatabasePath: SQLite's last error".
  std::string Failure(const std::string& What) const;

  sqlite3* Db = nullptr;
  std::string DatabasePath;
  std::unique_ptr<TStatements> Statements;  // Save's, prepared once
};

}  // namespace pondix
