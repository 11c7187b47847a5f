#include "sync/folder_state.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

#include "core/types.h"
#include "fs/scanner.h"
#include "platform/files.h"

namespace pondix {

namespace {

constexpr const char* DatabaseLeaf = "state.db";
// Another pondix (a second start on the same folder, refused a moment
// later) may hold the database briefly.
constexpr int BusyTimeoutMs = 5000;
// The connection is used by one thread at a time (opened beside the scan,
// then saved to under the application's lock): SQLite's own locks on every
// call would only cost time.
constexpr int OneThreadAtATime = SQLITE_OPEN_NOMUTEX;
// A large batch grows the write-ahead log; once copied into the database it
// is cut back to this.
constexpr const char* JournalLimit = "PRAGMA journal_size_limit = 4194304";

// The tables of SchemaVersion. Names compare byte for byte, as the list's do;
// generations and instances are unsigned 64-bit numbers kept in SQLite's
// signed integers bit for bit.
constexpr const char* SchemaSql = R"(
CREATE TABLE meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  instance INTEGER NOT NULL,
  generation INTEGER NOT NULL,
  forgotten_up_to INTEGER NOT NULL,
  folder_identity TEXT NOT NULL);
CREATE TABLE files (
  name TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  modified REAL NOT NULL,
  generation INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE removals (
  name TEXT PRIMARY KEY,
  generation INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE deletions (
  name TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  modified REAL NOT NULL,
  deleted_at_ms INTEGER NOT NULL,
  made_by TEXT NOT NULL,
  noted_at_ms INTEGER NOT NULL,
  held INTEGER NOT NULL,
  undone INTEGER NOT NULL,
  generation INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE peers (
  key TEXT PRIMARY KEY,
  instance INTEGER NOT NULL,
  generation INTEGER NOT NULL) WITHOUT ROWID;
)";

// Added in version 2: the block digests of one version of each of some
// large files (the file's identity, size and times), of the kind named,
// one after the other in a blob.
constexpr const char* DigestsSql = R"(
CREATE TABLE IF NOT EXISTS digests (
  name TEXT PRIMARY KEY,
  file_id INTEGER NOT NULL,
  size INTEGER NOT NULL,
  modified_ns INTEGER NOT NULL,
  changed_ns INTEGER NOT NULL,
  block_size INTEGER NOT NULL,
  kind TEXT NOT NULL,
  digests BLOB NOT NULL);
)";

// Added in version 3: each file's lineage, its base (the version last known
// alike with a peer's), its parent (the version it was made from; size -1:
// none known) and whether it was made here; and its execute bit.
constexpr const char* LineagesSql = R"(
ALTER TABLE files ADD COLUMN base_size INTEGER NOT NULL DEFAULT -1;
ALTER TABLE files ADD COLUMN base_modified REAL NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN parent_size INTEGER NOT NULL DEFAULT -1;
ALTER TABLE files ADD COLUMN parent_modified REAL NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN made_here INTEGER NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN executable INTEGER NOT NULL DEFAULT 0;
)";

// A prepared statement. Values are bound in the order of the statement's
// parameters; Run and Step's end start the order again.
class TStatement {
 public:
  TStatement() = default;
  TStatement(sqlite3* Db, const char* Sql)
      : Prepare(sqlite3_prepare_v3(Db, Sql, -1, SQLITE_PREPARE_PERSISTENT, &Handle, nullptr)) {}
  ~TStatement() { sqlite3_finalize(Handle); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;
  TStatement& operator=(TStatement&& Other) noexcept {
    std::swap(Handle, Other.Handle);
    std::swap(Prepare, Other.Prepare);
    return *this;
  }

  bool Prepared() const { return Handle != nullptr; }

  // The text stays the caller's: it must outlive the next Run or Step.
  TStatement& Bind(const std::string& Text) {
    sqlite3_bind_text(Handle, ++Bound, Text.data(), int(Text.size()), SQLITE_STATIC);
    return *this;
  }
  TStatement& Bind(int64_t Value) {
    sqlite3_bind_int64(Handle, ++Bound, Value);
    return *this;
  }
  TStatement& Bind(uint64_t Value) { return Bind(int64_t(Value)); }
  TStatement& Bind(bool Value) { return Bind(int64_t(Value ? 1 : 0)); }
  TStatement& Bind(double Value) {
    sqlite3_bind_double(Handle, ++Bound, Value);
    return *this;
  }
  // As a blob; the bytes stay the caller's, as a text's do.
  TStatement& BindBytes(const void* Bytes, size_t Size) {
    sqlite3_bind_blob64(Handle, ++Bound, Bytes, Size, SQLITE_STATIC);
    return *this;
  }

  // One step: SQLITE_ROW with a row to read, else the outcome, after which
  // the statement is ready to run again. A statement that could not be
  // prepared gives the preparation's error.
  int Step() {
    if (!Handle) return Prepare;
    const int Code = sqlite3_step(Handle);
    if (Code != SQLITE_ROW) {
      sqlite3_reset(Handle);
      Bound = 0;
    }
    return Code;
  }
  // Runs a statement that gives no rows; false on failure.
  bool Run() { return Step() == SQLITE_DONE; }

  std::string Text(int Column) const {
    const auto* Bytes = reinterpret_cast<const char*>(sqlite3_column_text(Handle, Column));
    return Bytes ? std::string(Bytes, size_t(sqlite3_column_bytes(Handle, Column))) : "";
  }
  int64_t Int(int Column) const { return sqlite3_column_int64(Handle, Column); }
  uint64_t Unsigned(int Column) const { return uint64_t(Int(Column)); }
  double Real(int Column) const { return sqlite3_column_double(Handle, Column); }
  std::string_view Bytes(int Column) const {
    const auto* Data = static_cast<const char*>(sqlite3_column_blob(Handle, Column));
    return Data ? std::string_view(Data, size_t(sqlite3_column_bytes(Handle, Column)))
                : std::string_view();
  }

 private:
  sqlite3_stmt* Handle = nullptr;
  int Prepare = SQLITE_MISUSE;
  int Bound = 0;
};

// Calls Read for each row that Sql gives; SQLITE_DONE when all were read,
// else the error.
template <typename TRead>
int ReadRows(sqlite3* Db, const char* Sql, TRead Read) {
  TStatement Statement(Db, Sql);
  int Code;
  while ((Code = Statement.Step()) == SQLITE_ROW) Read(Statement);
  return Code;
}

// Binds each of Items with Bind and runs Statement; false at the first failure.
template <typename TItem, typename TBind>
bool RunEach(TStatement& Statement, const std::vector<TItem>& Items, TBind Bind) {
  for (const TItem& Item : Items) {
    Bind(Statement, Item);
    if (!Statement.Run()) return false;
  }
  return true;
}

bool Execute(sqlite3* Db, const char* Sql) {
  return sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Errors that say the file holds no database of ours, or a damaged one;
// others (access, locks, I/O, memory) say nothing about its content.
bool ContentError(int Code) {
  switch (Code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_ERROR:  // a table or column of ours is missing
    case SQLITE_MISMATCH:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

// Settings of every connection: the write-ahead log keeps each batch whole
// through a crash, and with it NORMAL never corrupts (a power loss may lose
// the last batches).
int Configure(sqlite3* Db) {
  sqlite3_busy_timeout(Db, BusyTimeoutMs);
  sqlite3_extended_result_codes(Db, 1);
  for (const char* Sql :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", JournalLimit}) {
    const int Code = sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr);
    if (Code != SQLITE_OK) return Code;
  }
  return SQLITE_OK;
}

std::string UtcStamp() {
  using namespace std::chrono;
  return UtcStampOf(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// The write-ahead log and its index beside a database file.
const char* const Companions[] = {"-wal", "-shm"};

void RemoveCompanions(const std::string& Path) {
  for (const char* Suffix : Companions) {
    if (platform::FileExists(Path + Suffix)) platform::RemoveFile(Path + Suffix);
  }
}

// Renames the closed database at Path to Path + "." + Why + "-" + the UTC
// time, its companions with it (or removes those). The new name, or empty
// when the database could be neither renamed nor removed ("" also when it
// was removed: Removed tells).
std::string SetAside(const std::string& Path, const std::string& Why, bool& Removed) {
  Removed = false;
  const std::string Base = Path + "." + Why + "-" + UtcStamp();
  std::string Aside = Base;
  for (int Count = 2; platform::FileExists(Aside); ++Count)
    Aside = Base + "-" + std::to_string(Count);
  if (platform::ReplaceFile(Path, Aside)) {
    for (const char* Suffix : Companions) {
      if (platform::FileExists(Path + Suffix) &&
          !platform::ReplaceFile(Path + Suffix, Aside + Suffix))
        platform::RemoveFile(Path + Suffix);
    }
    return Aside;
  }
  Removed = platform::RemoveFile(Path);
  if (Removed) RemoveCompanions(Path);
  return std::string();
}

uint64_t NewInstance() {
  std::random_device Source;
  uint64_t Instance = 0;
  while (Instance == 0) Instance = (uint64_t(Source()) << 32) ^ Source();
  return Instance;
}

}  // namespace

struct TFolderState::TStatements {
  TStatement Begin, Commit, Rollback;
  TStatement ClearFiles, PutFile, DropFile;
  TStatement ClearRemovals, PutRemoval, ForgetRemovals;
  TStatement PutDeletion, DropDeletion;
  TStatement PutPeer, SetMeta;
  TStatement PutDigests, DropDigests;

  bool Prepare(sqlite3* Db) {
    struct TEntry {
      TStatement& Statement;
      const char* Sql;
    };
    for (const TEntry& Entry : std::initializer_list<TEntry>{
             {Begin, "BEGIN IMMEDIATE"},
             {Commit, "COMMIT"},
             {Rollback, "ROLLBACK"},
             {ClearFiles, "DELETE FROM files"},
             {PutFile, "INSERT OR REPLACE INTO files VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
             {DropFile, "DELETE FROM files WHERE name = ?"},
             {ClearRemovals, "DELETE FROM removals"},
             {PutRemoval, "INSERT OR REPLACE INTO removals VALUES (?, ?)"},
             // Unsigned order, with the stored values signed: those past
             // 2^63 are negative.
             {ForgetRemovals,
              "DELETE FROM removals WHERE (?1 >= 0 AND generation BETWEEN 0 AND ?1) OR "
              "(?1 < 0 AND (generation >= 0 OR generation <= ?1))"},
             {PutDeletion, "INSERT OR REPLACE INTO deletions VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"},
             {DropDeletion, "DELETE FROM deletions WHERE name = ?"},
             {PutPeer, "INSERT OR REPLACE INTO peers VALUES (?, ?, ?)"},
             {SetMeta, "UPDATE meta SET generation = ?, forgotten_up_to = ?"},
             {PutDigests, "INSERT OR REPLACE INTO digests VALUES (?, ?, ?, ?, ?, ?, ?, ?)"},
             {DropDigests, "DELETE FROM digests WHERE name = ?"}}) {
      Entry.Statement = TStatement(Db, Entry.Sql);
      if (!Entry.Statement.Prepared()) return false;
    }
    return true;
  }
};

TFolderState::TFolderState() = default;

TFolderState::~TFolderState() { Close(); }

void TFolderState::Close() {
  Statements.reset();
  sqlite3_close_v2(Db);
  Db = nullptr;
}

std::string TFolderState::Failure(const std::string& What) const {
  return What + " " + DatabasePath + ": " + (Db ? sqlite3_errmsg(Db) : "out of memory");
}

TFolderState::TLoad TFolderState::Load(const std::string& Identity, TFolderSnapshot& Snapshot,
                                       std::string& Problem) {
  int Code =
      sqlite3_open_v2(DatabasePath.c_str(), &Db, SQLITE_OPEN_READWRITE | OneThreadAtATime, nullptr);
  if (Code == SQLITE_OK) Code = Configure(Db);
  int Version = 0;
  if (Code == SQLITE_OK) {
    Code = ReadRows(Db, "PRAGMA user_version", [&](TStatement& Row) { Version = int(Row.Int(0)); });
    if (Code == SQLITE_DONE) Code = SQLITE_OK;
  }
  if (Code != SQLITE_OK) {
    Problem = Failure("cannot read");
    return ContentError(Code) ? ldBroken : ldFailed;
  }
  if (sqlite3_db_readonly(Db, "main") == 1) {
    Problem = "cannot write " + DatabasePath;
    return ldFailed;
  }
  if (Version > SchemaVersion) {
    Problem = DatabasePath + " was made by a newer Pondix (schema " + std::to_string(Version) + ")";
    return ldBroken;
  }
  if (Version == 0) {
    // Made, but cut short before its tables were: the first start again.
    // Anything else without our version is not ours.
    int Tables = 0;
    Code = ReadRows(Db, "SELECT count(*) FROM sqlite_schema",
                    [&](TStatement& Row) { Tables = int(Row.Int(0)); });
    if (Code == SQLITE_DONE && Tables == 0) return ldNeverMade;
    if (Code == SQLITE_DONE) {
      Problem = DatabasePath + " holds no state of Pondix";
      return ldBroken;
    }
    Problem = Failure("cannot read");
    return ContentError(Code) ? ldBroken : ldFailed;
  }

  if (Version < SchemaVersion) {
    // What later versions added, in one step: version 1 kept no digests,
    // version 2 no lineages.
    if (!Execute(Db, "BEGIN IMMEDIATE") || (Version < 2 && !Execute(Db, DigestsSql)) ||
        !Execute(Db, LineagesSql) ||
        !Execute(Db, ("PRAGMA user_version = " + std::to_string(SchemaVersion)).c_str()) ||
        !Execute(Db, "COMMIT")) {
      Problem = Failure("cannot bring up to date");
      if (!sqlite3_get_autocommit(Db)) Execute(Db, "ROLLBACK");
      return ldFailed;
    }
  }

  std::string Check;
  Code = ReadRows(Db, "PRAGMA quick_check(1)", [&](TStatement& Row) { Check = Row.Text(0); });
  if (Code == SQLITE_DONE && Check != "ok") {
    const std::string Heading = "*** in database main ***\n";
    if (Check.starts_with(Heading)) Check.erase(0, Heading.size());
    std::replace(Check.begin(), Check.end(), '\n', ' ');
    Problem = DatabasePath + " is damaged (" + Check + ")";
    return ldBroken;
  }

  int MetaRows = 0;
  std::string StoredIdentity;
  if (Code == SQLITE_DONE) {
    Code = ReadRows(Db, "SELECT instance, generation, forgotten_up_to, folder_identity FROM meta",
                    [&](TStatement& Row) {
                      ++MetaRows;
                      Snapshot.Instance = Row.Unsigned(0);
                      Snapshot.Generation = Row.Unsigned(1);
                      Snapshot.ForgottenUpTo = Row.Unsigned(2);
                      StoredIdentity = Row.Text(3);
                    });
  }
  if (Code == SQLITE_DONE && (MetaRows != 1 || Snapshot.Instance == 0)) {
    Problem = DatabasePath + " holds no instance";
    return ldBroken;
  }
  if (Code == SQLITE_DONE && !StoredIdentity.empty() && !Identity.empty() &&
      StoredIdentity != Identity) {
    Problem = DatabasePath + " was made for another folder (this one is a copy, or took its place)";
    return ldOtherFolder;
  }

  if (Code == SQLITE_DONE) {
    Code = ReadRows(Db, "SELECT count(*) FROM files", [&](TStatement& Row) {
      Snapshot.Files.reserve(size_t(Row.Int(0)));
      Snapshot.FileGenerations.reserve(size_t(Row.Int(0)));
      Snapshot.FileLineages.reserve(size_t(Row.Int(0)));
    });
  }
  if (Code == SQLITE_DONE) {
    Code = ReadRows(Db,
                    "SELECT name, size, modified, generation, base_size, base_modified, "
                    "parent_size, parent_modified, made_here, executable FROM files",
                    [&](TStatement& Row) {
                      Snapshot.Files.push_back(
                          {Row.Text(0), Row.Int(1), Row.Real(2), {}, Row.Int(9) != 0});
                      Snapshot.FileGenerations.push_back(Row.Unsigned(3));
                      Snapshot.FileLineages.push_back(
                          {{Row.Int(4), Row.Real(5)}, {Row.Int(6), Row.Real(7)}, Row.Int(8) != 0});
                    });
  }
  if (Code == SQLITE_DONE) {
    Code = ReadRows(Db, "SELECT name, generation FROM removals", [&](TStatement& Row) {
      Snapshot.Removals.push_back({Row.Text(0), Row.Unsigned(1)});
    });
  }
  if (Code == SQLITE_DONE) {
    Code = ReadRows(
        Db,
        "SELECT name, size, modified, deleted_at_ms, made_by, noted_at_ms, held, undone, "
        "generation FROM deletions",
        [&](TStatement& Row) {
          Snapshot.Deletions.push_back({Row.Text(0), Row.Int(1), Row.Real(2), Row.Int(3),
                                        Row.Text(4), Row.Int(5), Row.Int(6) != 0, Row.Int(7) != 0,
                                        Row.Unsigned(8)});
        });
  }
  if (Code == SQLITE_DONE) {
    Code = ReadRows(Db, "SELECT key, instance, generation FROM peers", [&](TStatement& Row) {
      Snapshot.Peers.push_back({Row.Text(0), Row.Unsigned(1), Row.Unsigned(2)});
    });
  }
  if (Code == SQLITE_DONE) {
    Code = ReadRows(
        Db,
        "SELECT name, file_id, size, modified_ns, changed_ns, block_size, kind, digests "
        "FROM digests",
        [&](TStatement& Row) {
          TKnownDigests Known;
          Known.Name = Row.Text(0);
          Known.Version = {Row.Unsigned(1), Row.Int(2), Row.Int(3), Row.Int(4)};
          const std::string_view Bytes = Row.Bytes(7);
          // Of another kind (made by another version), or not whole: of no use.
          if (Row.Text(6) != BlockDigestKind || Row.Int(5) != BlockSizeFor(Known.Version.Size) ||
              Bytes.size() != BlockCountFor(Known.Version.Size) * sizeof(TBlockDigest)) {
            return;
          }
          auto Digests = std::make_shared<TBlockDigests>();
          Digests->BlockSize = Row.Int(5);
          Digests->Digests.resize(Bytes.size() / sizeof(TBlockDigest));
          std::memcpy(Digests->Digests.data(), Bytes.data(), Bytes.size());
          Known.Digests = std::move(Digests);
          Snapshot.Digests.push_back(std::move(Known));
        });
  }
  // A database made where the folder's identity could not be read learns it now.
  if (Code == SQLITE_DONE && StoredIdentity.empty() && !Identity.empty()) {
    TStatement Learn(Db, "UPDATE meta SET folder_identity = ?");
    Code = Learn.Bind(Identity).Step();
  }
  if (Code != SQLITE_DONE) {
    Problem = Failure("cannot read");
    return ContentError(Code) ? ldBroken : ldFailed;
  }
  if (!Prepare(Problem)) return ldFailed;
  return ldLoaded;
}

bool TFolderState::Create(const std::string& Identity, uint64_t Instance, std::string& Problem) {
  // A log left without its database must not be replayed into the new one.
  RemoveCompanions(DatabasePath);
  bool Made = sqlite3_open_v2(DatabasePath.c_str(), &Db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | OneThreadAtATime,
                              nullptr) == SQLITE_OK &&
              Configure(Db) == SQLITE_OK && Execute(Db, "BEGIN IMMEDIATE") &&
              Execute(Db, SchemaSql) && Execute(Db, DigestsSql) && Execute(Db, LineagesSql);
  if (Made) {
    TStatement Meta(Db, "INSERT INTO meta VALUES (1, ?, 0, 0, ?)");
    const std::string SetVersion = "PRAGMA user_version = " + std::to_string(SchemaVersion);
    Made = Meta.Bind(Instance).Bind(Identity).Run() && Execute(Db, SetVersion.c_str()) &&
           Execute(Db, "COMMIT");
  }
  if (!Made) {
    Problem = Failure("cannot make");
    return false;
  }
  return Prepare(Problem);
}

bool TFolderState::Prepare(std::string& Problem) {
  Statements = std::make_unique<TStatements>();
  if (Statements->Prepare(Db)) return true;
  Problem = Failure("cannot prepare");
  return false;
}

std::unique_ptr<TFolderState> TFolderState::Open(const std::string& Folder,
                                                 TFolderSnapshot& Snapshot, TOpened& How,
                                                 std::string& Problem) {
  Snapshot = TFolderSnapshot();
  How = osFirstStart;
  Problem.clear();
  // Never made where the folder is missing (an unmounted drive's mount point).
  if (!platform::DirectoryExists(Folder)) {
    Problem = "the folder " + Folder + " is not there";
    return nullptr;
  }
  const std::string StateFolder = LocalPath(Folder, StateFolderName);
  platform::CreateDirectories(StateFolder);
  std::unique_ptr<TFolderState> State(new TFolderState());
  State->DatabasePath = LocalPath(StateFolder, DatabaseLeaf);
  const std::string Identity = platform::FolderIdentity(Folder);

  if (platform::FileExists(State->DatabasePath)) {
    const TLoad Loaded = State->Load(Identity, Snapshot, Problem);
    if (Loaded == ldLoaded) {
      How = osLoaded;
      return State;
    }
    State->Close();
    Snapshot = TFolderSnapshot();
    if (Loaded == ldFailed) return nullptr;
    if (Loaded == ldNeverMade) {
      Problem.clear();
      platform::RemoveFile(State->DatabasePath);
    } else {
      How = Loaded == ldOtherFolder ? osOtherFolder : osSetAside;
      bool Removed = false;
      const std::string Aside =
          SetAside(State->DatabasePath, Loaded == ldOtherFolder ? "other" : "broken", Removed);
      if (!Aside.empty()) {
        Problem += ": set aside as " + Aside;
      } else if (Removed) {
        Problem += ": removed, as it could not be renamed";
      } else {
        Problem += ", and it can be neither renamed nor removed";
        return nullptr;
      }
    }
  }

  Snapshot.Instance = NewInstance();
  std::string Made;
  if (!State->Create(Identity, Snapshot.Instance, Made)) {
    Problem = Problem.empty() ? Made : Problem + "; " + Made;
    return nullptr;
  }
  return State;
}

bool TFolderState::Save(const TStateChanges& Changes, std::string& Problem) {
  TStatements& S = *Statements;
  bool Saved = S.Begin.Run();
  if (Saved && Changes.WholeList) Saved = S.ClearFiles.Run() && S.ClearRemovals.Run();
  Saved = Saved &&
          RunEach(S.PutFile, Changes.Files,
                  [](TStatement& Put, const TStoredFile& File) {
                    Put.Bind(File.Name)
                        .Bind(File.Size)
                        .Bind(File.Modified)
                        .Bind(File.Generation)
                        .Bind(File.Lineage.Base.Size)
                        .Bind(File.Lineage.Base.Modified)
                        .Bind(File.Lineage.Parent.Size)
                        .Bind(File.Lineage.Parent.Modified)
                        .Bind(File.Lineage.MadeHere)
                        .Bind(File.Executable);
                  }) &&
          RunEach(S.DropFile, Changes.DroppedFiles,
                  [](TStatement& Drop, const std::string& Name) { Drop.Bind(Name); }) &&
          RunEach(S.PutRemoval, Changes.Removals,
                  [](TStatement& Put, const TStoredRemoval& Removal) {
                    Put.Bind(Removal.Name).Bind(Removal.Generation);
                  }) &&
          S.ForgetRemovals.Bind(Changes.ForgottenUpTo).Run() &&
          RunEach(S.PutDeletion, Changes.Deletions,
                  [](TStatement& Put, const TDeletionRecord& Record) {
                    Put.Bind(Record.Name)
                        .Bind(Record.Size)
                        .Bind(Record.Modified)
                        .Bind(Record.DeletedAtMs)
                        .Bind(Record.By)
                        .Bind(Record.NotedAtMs)
                        .Bind(Record.Held)
                        .Bind(Record.Undone)
                        .Bind(Record.Generation);
                  }) &&
          RunEach(S.DropDeletion, Changes.DroppedDeletions,
                  [](TStatement& Drop, const std::string& Name) { Drop.Bind(Name); }) &&
          RunEach(S.PutPeer, Changes.Peers,
                  [](TStatement& Put, const TStoredPeer& Peer) {
                    Put.Bind(Peer.Key).Bind(Peer.Instance).Bind(Peer.Generation);
                  }) &&
          RunEach(S.PutDigests, Changes.Digests,
                  [](TStatement& Put, const TKnownDigests& Known) {
                    static const std::string Kind = BlockDigestKind;
                    const std::vector<TBlockDigest>& Digests = Known.Digests->Digests;
                    Put.Bind(Known.Name)
                        .Bind(Known.Version.Id)
                        .Bind(Known.Version.Size)
                        .Bind(Known.Version.ModifiedNs)
                        .Bind(Known.Version.ChangedNs)
                        .Bind(Known.Digests->BlockSize)
                        .Bind(Kind)
                        .BindBytes(Digests.data(), Digests.size() * sizeof(TBlockDigest));
                  }) &&
          RunEach(S.DropDigests, Changes.DroppedDigests,
                  [](TStatement& Drop, const std::string& Name) { Drop.Bind(Name); }) &&
          S.SetMeta.Bind(Changes.Generation).Bind(Changes.ForgottenUpTo).Run() && S.Commit.Run();
  if (!Saved) {
    Problem = Failure("cannot save the folder's state in");
    if (!sqlite3_get_autocommit(Db)) S.Rollback.Run();
  }
  return Saved;
}

}  // namespace pondix
