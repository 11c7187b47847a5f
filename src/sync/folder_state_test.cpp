#include "sync/folder_state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/types.h"
#include "net/blocks.h"
#include "temp_folder.h"

namespace pondix {

// For failure messages.
void PrintTo(const TStoredFile& File, std::ostream* Out) {
  *Out << "{" << File.Name << ", " << File.Size << ", " << File.Modified << ", " << File.Generation
       << "}";
}
void PrintTo(const TStoredRemoval& Removal, std::ostream* Out) {
  *Out << "{" << Removal.Name << ", " << Removal.Generation << "}";
}
void PrintTo(const TDeletionRecord& Record, std::ostream* Out) {
  *Out << "{" << Record.Name << ", " << Record.Size << ", " << Record.Modified << ", "
       << Record.DeletedAtMs << ", " << Record.By << ", " << Record.NotedAtMs << ", " << Record.Held
       << ", " << Record.Undone << ", " << Record.Generation << "}";
}
void PrintTo(const TStoredPeer& Peer, std::ostream* Out) {
  *Out << "{" << Peer.Key << ", " << Peer.Instance << ", " << Peer.Generation << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::TTempFolder;

constexpr uint64_t Huge = std::numeric_limits<uint64_t>::max();

fs::path PathOf(const std::string& Utf8) {
  return fs::path(std::u8string(Utf8.begin(), Utf8.end()));
}

std::string DatabaseName() { return std::string(StateFolderName) + "/state.db"; }

// What Open gave, with the snapshot's lists in name order.
struct TOpenResult {
  std::unique_ptr<TFolderState> State;
  TFolderSnapshot Snapshot;
  std::vector<TStoredFile> Files;  // the snapshot's files with their generations
  TFolderState::TOpened How = TFolderState::osLoaded;
  std::string Problem;
};

template <typename TItem>
void SortByName(std::vector<TItem>& Items) {
  std::sort(Items.begin(), Items.end(),
            [](const TItem& A, const TItem& B) { return A.Name < B.Name; });
}

TOpenResult OpenFolder(const std::string& Folder) {
  TOpenResult Result;
  Result.State = TFolderState::Open(Folder, Result.Snapshot, Result.How, Result.Problem);
  const TFolderSnapshot& Snapshot = Result.Snapshot;
  EXPECT_EQ(Snapshot.Files.size(), Snapshot.FileGenerations.size());
  EXPECT_EQ(Snapshot.Files.size(), Snapshot.FileLineages.size());
  for (size_t i = 0; i < Snapshot.Files.size() && i < Snapshot.FileGenerations.size() &&
                     i < Snapshot.FileLineages.size();
       ++i) {
    const TFileEntry& File = Snapshot.Files[i];
    Result.Files.push_back({File.Name, File.Size, File.Modified, Snapshot.FileGenerations[i],
                            Snapshot.FileLineages[i], File.Executable});
  }
  SortByName(Result.Files);
  SortByName(Result.Snapshot.Removals);
  SortByName(Result.Snapshot.Deletions);
  std::sort(Result.Snapshot.Peers.begin(), Result.Snapshot.Peers.end(),
            [](const TStoredPeer& A, const TStoredPeer& B) { return A.Key < B.Key; });
  return Result;
}

void SaveOrFail(TFolderState& State, const TStateChanges& Changes) {
  std::string Problem;
  ASSERT_TRUE(State.Save(Changes, Problem)) << Problem;
}

std::vector<std::string> NamesOf(const auto& Items) {
  std::vector<std::string> Names;
  for (const auto& Item : Items) Names.push_back(Item.Name);
  return Names;
}

TEST(FolderState, EveryFieldComesBack) {
  TTempFolder Folder;
  TStateChanges Changes;
  Changes.Generation = Huge - 1;
  Changes.ForgottenUpTo = 7;
  Changes.Files = {{"a.txt", 0, 45000.25, 1, {{7, 44999.5}, {6, 44999.25}, true}},
                   {"docs/Überblick 2024.odt",
                    std::numeric_limits<int64_t>::max(),
                    45123.123456789012,
                    Huge,
                    {{}, {std::numeric_limits<int64_t>::max(), 45123.123456789012}}},
                   {"z/ß/日本.bin", 12345, -1.5, uint64_t(1) << 63, {}}};
  Changes.Removals = {{"gone", 8}, {"dir/also gone", Huge}};
  Changes.Deletions = {
      {"old.doc", 100, 44000.5, 1700000000123, "Büro-PC", 1700000001456, true, false, 9},
      {"x", -1, 0, -5, "", 0, false, true, Huge}};
  Changes.Peers = {{"10.0.0.2:4000", Huge, 3}, {"[fe80::1]:4000", 1, Huge}};
  uint64_t Instance = 0;
  {
    TOpenResult First = OpenFolder(Folder.Path());
    ASSERT_TRUE(First.State) << First.Problem;
    EXPECT_EQ(First.How, TFolderState::osFirstStart);
    EXPECT_NE(First.Snapshot.Instance, 0u);
    EXPECT_EQ(First.Snapshot.Generation, 0u);
    EXPECT_TRUE(First.Snapshot.Files.empty());
    Instance = First.Snapshot.Instance;
    EXPECT_EQ(First.State->Path(), Folder / DatabaseName());
    SaveOrFail(*First.State, Changes);
  }
  TOpenResult Again = OpenFolder(Folder.Path());
  ASSERT_TRUE(Again.State) << Again.Problem;
  EXPECT_EQ(Again.How, TFolderState::osLoaded);
  EXPECT_EQ(Again.Problem, "");
  EXPECT_EQ(Again.Snapshot.Instance, Instance);
  EXPECT_EQ(Again.Snapshot.Generation, Changes.Generation);
  EXPECT_EQ(Again.Snapshot.ForgottenUpTo, Changes.ForgottenUpTo);
  SortByName(Changes.Files);
  SortByName(Changes.Removals);
  SortByName(Changes.Deletions);
  EXPECT_EQ(Again.Files, Changes.Files);
  EXPECT_EQ(Again.Snapshot.Removals, Changes.Removals);
  EXPECT_EQ(Again.Snapshot.Deletions, Changes.Deletions);
  EXPECT_EQ(Again.Snapshot.Peers, Changes.Peers);
}

// Block digests of N blocks for a file of Size bytes, each block's digest
// filled with the byte Seed + its number.
TKnownDigests DigestsOf(const std::string& Name, int64_t Size, size_t N, uint8_t Seed) {
  auto Digests = std::make_shared<TBlockDigests>();
  Digests->BlockSize = BlockSizeFor(Size);
  for (size_t i = 0; i < N; ++i)
    Digests->Digests.push_back({}), Digests->Digests.back().fill(uint8_t(Seed + i));
  return {Name, {uint64_t(1) << 63 | 7, Size, -1234567890123, Seed}, std::move(Digests)};
}

// The digests of some large files come back for the version they were of,
// whole or not at all; a database of an older version opens with
// everything it held, and keeps what it lacked from then on.
TEST(FolderState, DigestsComeBackAndOlderDatabasesAreBroughtUpToDate) {
  TTempFolder Folder;
  const int64_t Size = 3 * MinBlockSize + 5;  // four blocks
  const TKnownDigests Whole = DigestsOf("big.iso", Size, 4, 1);
  const TKnownDigests Replaced = DigestsOf("video.mp4", Size, 4, 2);
  const TKnownDigests Again = DigestsOf("video.mp4", Size * 2, BlockCountFor(Size * 2), 3);
  const TKnownDigests Short = DigestsOf("cut.bin", Size, 3, 4);
  {
    TOpenResult First = OpenFolder(Folder.Path());
    ASSERT_TRUE(First.State) << First.Problem;
    TStateChanges Changes;
    Changes.Generation = 1;
    Changes.Files = {{"big.iso", Size, 45000.5, 1, {}, true}};
    Changes.Digests = {Whole, Replaced, Short, DigestsOf("gone.bin", Size, 4, 5)};
    SaveOrFail(*First.State, Changes);
    TStateChanges Later;
    Later.Generation = 2;
    Later.Digests = {Again};
    Later.DroppedDigests = {"gone.bin"};
    SaveOrFail(*First.State, Later);
  }
  const auto Check = [&](const TFolderSnapshot& Snapshot) {
    ASSERT_EQ(Snapshot.Digests.size(), 2u);
    std::map<std::string, const TKnownDigests*> Found;
    for (const TKnownDigests& Known : Snapshot.Digests) Found[Known.Name] = &Known;
    for (const TKnownDigests* Expected : {&Whole, &Again}) {
      SCOPED_TRACE(Expected->Name);
      ASSERT_EQ(Found.count(Expected->Name), 1u);
      const TKnownDigests& Known = *Found[Expected->Name];
      EXPECT_EQ(Known.Version, Expected->Version);
      EXPECT_EQ(Known.Digests->BlockSize, Expected->Digests->BlockSize);
      EXPECT_EQ(Known.Digests->Digests, Expected->Digests->Digests);
    }
  };
  Check(OpenFolder(Folder.Path()).Snapshot);
  EXPECT_TRUE(OpenFolder(Folder.Path()).Files.at(0).Executable);

  // As older versions kept it: version 1 without digests or lineages,
  // version 2 without lineages (nor execute bits).
  for (const int Version : {1, 2}) {
    SCOPED_TRACE("version " + std::to_string(Version));
    {
      sqlite3* Db = nullptr;
      ASSERT_EQ(sqlite3_open((Folder / DatabaseName()).c_str(), &Db), SQLITE_OK);
      const std::string Downgrade =
          std::string(Version == 1 ? "DROP TABLE digests; " : "") +
          "ALTER TABLE files DROP COLUMN base_size; ALTER TABLE files DROP COLUMN base_modified; "
          "ALTER TABLE files DROP COLUMN parent_size; "
          "ALTER TABLE files DROP COLUMN parent_modified; ALTER TABLE files DROP COLUMN made_here; "
          "ALTER TABLE files DROP COLUMN executable; "
          "PRAGMA user_version = " +
          std::to_string(Version);
      EXPECT_EQ(sqlite3_exec(Db, Downgrade.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(Db);
      sqlite3_close(Db);
    }
    {
      TOpenResult Older = OpenFolder(Folder.Path());
      ASSERT_EQ(Older.How, TFolderState::osLoaded) << Older.Problem;
      ASSERT_EQ(NamesOf(Older.Files), std::vector<std::string>{"big.iso"});
      EXPECT_EQ(Older.Files[0].Lineage, TFileLineage{});
      EXPECT_FALSE(Older.Files[0].Executable);
      if (Version == 1) {
        EXPECT_TRUE(Older.Snapshot.Digests.empty());
      } else {
        Check(Older.Snapshot);
      }
      TStateChanges Changes;
      Changes.Generation = 3;
      Changes.Files = {{"big.iso", Size, 45000.5, 3, {{Size, 45000.25}, {7, 45000.125}}, true}};
      Changes.Digests = {Whole, Again};
      SaveOrFail(*Older.State, Changes);
    }
    TOpenResult Now = OpenFolder(Folder.Path());
    Check(Now.Snapshot);
    EXPECT_EQ(Now.Files,
              (std::vector<TStoredFile>{
                  {"big.iso", Size, 45000.5, 3, {{Size, 45000.25}, {7, 45000.125}}, true}}));
  }
}

// A batch written call by call: Batch().Put(File).Drop(Name)...
struct TBatch : TStateChanges {
  TBatch& At(uint64_t Value) { return Generation = Value, *this; }
  TBatch& Whole() { return WholeList = true, *this; }
  TBatch& Forget(uint64_t UpTo) { return ForgottenUpTo = UpTo, *this; }
  TBatch& Put(const TStoredFile& File) { return Files.push_back(File), *this; }
  TBatch& Put(const TStoredRemoval& Removal) { return Removals.push_back(Removal), *this; }
  TBatch& Put(const TDeletionRecord& Record) { return Deletions.push_back(Record), *this; }
  TBatch& DropFile(const std::string& Name) { return DroppedFiles.push_back(Name), *this; }
  TBatch& DropDeletion(const std::string& Name) { return DroppedDeletions.push_back(Name), *this; }
};

// The name and size of each item.
std::vector<std::pair<std::string, int64_t>> SizesOf(const auto& Items) {
  std::vector<std::pair<std::string, int64_t>> Sizes;
  for (const auto& Item : Items) Sizes.emplace_back(Item.Name, Item.Size);
  return Sizes;
}

// Batches saved one after the other, and what each table holds then.
TEST(FolderState, BatchesPutReplaceAndDrop) {
  auto File = [](const char* Name, int64_t Size) { return TStoredFile{Name, Size, 45000, 1, {}}; };
  auto Removal = [](const char* Name, uint64_t Generation) {
    return TStoredRemoval{Name, Generation};
  };
  auto Deletion = [](const char* Name, int64_t Size) {
    return TDeletionRecord{Name, Size, 45000, 1, "pc", 2, false, false, 1};
  };
  using TSizes = std::vector<std::pair<std::string, int64_t>>;
  struct TCase {
    const char* Name;
    std::vector<TStateChanges> Batches;
    TSizes Files;
    std::vector<std::string> Removals;
    TSizes Deletions;
  };
  const std::vector<TCase> Cases = {
      {"a put replaces the item of its name",
       {TBatch().Put(File("a", 1)).Put(File("b", 1)).Put(Deletion("d", 1)),
        TBatch().Put(File("a", 2)).Put(Deletion("d", 2))},
       {{"a", 2}, {"b", 1}},
       {},
       {{"d", 2}}},
      {"dropped files and deletions leave, others stay",
       {TBatch()
            .Put(File("a", 1))
            .Put(File("b", 1))
            .Put(File("c", 1))
            .Put(Deletion("d", 1))
            .Put(Deletion("e", 1)),
        TBatch().DropFile("b").DropFile("not there").DropDeletion("e")},
       {{"a", 1}, {"c", 1}},
       {},
       {{"d", 1}}},
      {"a whole list replaces files and removals, not deletions",
       {TBatch().Put(File("a", 1)).Put(File("b", 1)).Put(Removal("r", 5)).Put(Deletion("d", 1)),
        TBatch().Whole().Put(File("c", 1)).Put(Removal("s", 6))},
       {{"c", 1}},
       {"s"},
       {{"d", 1}}},
      {"an empty whole list empties the list",
       {TBatch().Put(File("a", 1)).Put(Removal("r", 5)), TBatch().Whole()},
       {},
       {},
       {}},
      {"removals up to the forgotten generation are dropped",
       {TBatch().Put(Removal("r3", 3)).Put(Removal("r5", 5)).Put(Removal("r7", 7)),
        TBatch().Forget(5)},
       {},
       {"r7"},
       {}},
      {"forgotten generations past 2^63 count as the largest",
       {TBatch().Put(Removal("r", 5)).Put(Removal("r-1", Huge - 1)).Put(Removal("r0", Huge)),
        TBatch().Forget(Huge - 1)},
       {},
       {"r0"},
       {}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTempFolder Folder;
    {
      TOpenResult First = OpenFolder(Folder.Path());
      ASSERT_TRUE(First.State) << First.Problem;
      for (const TStateChanges& Batch : Case.Batches) SaveOrFail(*First.State, Batch);
    }
    TOpenResult Again = OpenFolder(Folder.Path());
    ASSERT_EQ(Again.How, TFolderState::osLoaded) << Again.Problem;
    EXPECT_EQ(SizesOf(Again.Files), Case.Files);
    EXPECT_EQ(NamesOf(Again.Snapshot.Removals), Case.Removals);
    EXPECT_EQ(SizesOf(Again.Snapshot.Deletions), Case.Deletions);
  }
}

std::string ReadBytes(const std::string& Path) {
  std::ifstream In(PathOf(Path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(PathOf(Path), std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), std::streamsize(Bytes.size()));
}

// A database of a few thousand files, half of them dropped (their pages are
// free), closed.
uint64_t MakeDatabase(const std::string& Folder) {
  TOpenResult Made = OpenFolder(Folder);
  EXPECT_TRUE(Made.State) << Made.Problem;
  if (!Made.State) return 0;
  TStateChanges Changes;
  Changes.Generation = 3000;
  for (int i = 0; i < 3000; ++i) {
    Changes.Files.push_back(
        {"folder/file number " + std::to_string(i), i, 45000.0 + i, uint64_t(i), {}});
  }
  SaveOrFail(*Made.State, Changes);
  TBatch Drops;
  for (size_t i = 0; i < Changes.Files.size(); i += 2) Drops.DropFile(Changes.Files[i].Name);
  SaveOrFail(*Made.State, Drops.At(3001));
  return Made.Snapshot.Instance;
}

// The name Problem gives after "set aside as ".
std::string AsideName(const std::string& Problem) {
  const std::string Marker = "set aside as ";
  const size_t At = Problem.find(Marker);
  return At == std::string::npos ? std::string() : Problem.substr(At + Marker.size());
}

TEST(FolderState, UnreadableDatabaseIsSetAsideAndANewOneMade) {
  std::mt19937 Random(std::random_device{}());
  struct TCase {
    const char* Name;
    void (*Damage)(std::string& Bytes, std::mt19937& Random);
  };
  const TCase Cases[] = {
      {"random bytes",
       [](std::string& Bytes, std::mt19937& Random) {
         for (char& Byte : Bytes) Byte = char(Random());
       }},
      {"cut in half", [](std::string& Bytes, std::mt19937&) { Bytes.resize(Bytes.size() / 2); }},
      {"a damaged page in the middle",
       [](std::string& Bytes, std::mt19937& Random) {
         const size_t Page = 4096, Middle = Bytes.size() / Page / 2 * Page;
         for (size_t i = Middle; i < Middle + Page; ++i) Bytes[i] = char(Random());
       }},
      {"a wrong count of free pages",  // four bytes at 36, high byte first; read, they do no harm
       [](std::string& Bytes, std::mt19937&) { Bytes[39] = char(Bytes[39] + 3); }},
      {"a newer schema",  // the user version: four bytes at 60, high byte first
       [](std::string& Bytes, std::mt19937&) {
         Bytes[63] = char(TFolderState::SchemaVersion + 1);
       }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTempFolder Folder;
    const uint64_t OldInstance = MakeDatabase(Folder.Path());
    const std::string Database = Folder / DatabaseName();
    std::string Bytes = ReadBytes(Database);
    ASSERT_GT(Bytes.size(), 8192u);
    Case.Damage(Bytes, Random);
    WriteBytes(Database, Bytes);

    uint64_t NewInstance = 0;
    std::string Aside;
    {
      TOpenResult Opened = OpenFolder(Folder.Path());
      ASSERT_TRUE(Opened.State) << Opened.Problem;
      EXPECT_EQ(Opened.How, TFolderState::osSetAside);
      Aside = AsideName(Opened.Problem);
      ASSERT_NE(Aside, "") << Opened.Problem;
      EXPECT_EQ(Aside.rfind(Database + ".broken-", 0), 0u) << Aside;
      EXPECT_EQ(ReadBytes(Aside), Bytes);
      EXPECT_NE(Opened.Snapshot.Instance, 0u);
      EXPECT_NE(Opened.Snapshot.Instance, OldInstance);
      EXPECT_EQ(Opened.Snapshot.Generation, 0u);
      EXPECT_TRUE(Opened.Snapshot.Files.empty());
      NewInstance = Opened.Snapshot.Instance;
      SaveOrFail(*Opened.State, TBatch().At(1).Put(TStoredFile{"new", 1, 45000, 1, {}}));
    }
    TOpenResult Next = OpenFolder(Folder.Path());
    EXPECT_EQ(Next.How, TFolderState::osLoaded) << Next.Problem;
    EXPECT_EQ(Next.Snapshot.Instance, NewInstance);
    EXPECT_EQ(NamesOf(Next.Snapshot.Files), std::vector<std::string>{"new"});
    EXPECT_EQ(ReadBytes(Aside), Bytes);
  }
}

TEST(FolderState, MissingOrNeverFinishedDatabaseIsAFirstStart) {
  // Removed whole, or made empty by a start that ended before its tables
  // were: nothing to set aside.
  for (const bool LeaveEmptyFile : {false, true}) {
    SCOPED_TRACE(LeaveEmptyFile ? "an empty file" : "no file");
    TTempFolder Folder;
    const uint64_t OldInstance = MakeDatabase(Folder.Path());
    const std::string Database = Folder / DatabaseName();
    ASSERT_TRUE(fs::remove(PathOf(Database)));
    if (LeaveEmptyFile) WriteBytes(Database, "");
    TOpenResult Opened = OpenFolder(Folder.Path());
    ASSERT_TRUE(Opened.State) << Opened.Problem;
    EXPECT_EQ(Opened.How, TFolderState::osFirstStart);
    EXPECT_EQ(Opened.Problem, "");
    EXPECT_NE(Opened.Snapshot.Instance, OldInstance);
    EXPECT_TRUE(Opened.Snapshot.Files.empty());
    size_t Items = 0;
    for ([[maybe_unused]] const auto& Item :
         fs::directory_iterator(PathOf(Folder / StateFolderName)))
      ++Items;
    EXPECT_LE(Items, 3u) << "nothing set aside: the database and its log and index at most";
  }
}

TEST(FolderState, CopiedFolderIsAnotherFolderAndAMovedOneIsNot) {
  TTempFolder Place;
  const std::string Original = Place / "original";
  Place.MakeDir("original");
  const uint64_t Instance = MakeDatabase(Original);
  const std::string Copy = Place / "copy";
  fs::copy(PathOf(Original), PathOf(Copy), fs::copy_options::recursive);

  uint64_t CopyInstance = 0;
  {
    TOpenResult Opened = OpenFolder(Copy);
    ASSERT_TRUE(Opened.State) << Opened.Problem;
    EXPECT_EQ(Opened.How, TFolderState::osOtherFolder);
    const std::string Aside = AsideName(Opened.Problem);
    EXPECT_EQ(Aside.rfind(Opened.State->Path() + ".other-", 0), 0u) << Opened.Problem;
    EXPECT_TRUE(fs::exists(PathOf(Aside))) << Aside;
    EXPECT_NE(Opened.Snapshot.Instance, Instance);
    EXPECT_TRUE(Opened.Snapshot.Files.empty());
    CopyInstance = Opened.Snapshot.Instance;
  }
  TOpenResult CopyAgain = OpenFolder(Copy);
  EXPECT_EQ(CopyAgain.How, TFolderState::osLoaded) << CopyAgain.Problem;
  EXPECT_EQ(CopyAgain.Snapshot.Instance, CopyInstance);
  CopyAgain.State.reset();

  // Renamed, the folder is itself still.
  const std::string Moved = Place / "moved";
  fs::rename(PathOf(Original), PathOf(Moved));
  TOpenResult OriginalAgain = OpenFolder(Moved);
  EXPECT_EQ(OriginalAgain.How, TFolderState::osLoaded) << OriginalAgain.Problem;
  EXPECT_EQ(OriginalAgain.Snapshot.Instance, Instance);
  EXPECT_EQ(OriginalAgain.Snapshot.Files.size(), 1500u);
}

TEST(FolderState, NoStateWhereNoDatabaseCanBeMade) {
  // A file where the state folder would go: nothing can be made there, not
  // even by a user the access rights do not stop. A folder that is not
  // there is not made.
  TTempFolder Place;
  Place.Write("folder/" + std::string(StateFolderName), "in the way");
  for (const char* Folder : {"folder", "missing"}) {
    SCOPED_TRACE(Folder);
    TOpenResult Opened = OpenFolder(Place / Folder);
    EXPECT_FALSE(Opened.State);
    EXPECT_NE(Opened.Problem.find(Place / Folder), std::string::npos) << Opened.Problem;
  }
  EXPECT_EQ(Place.Read("folder/" + std::string(StateFolderName)), "in the way");
  EXPECT_FALSE(fs::exists(PathOf(Place / "missing")));
}

TEST(FolderState, DatabaseThatCannotBeWrittenIsLeftAsItIs) {
  // Access taken away is no damage: the database stays for a later start
  // that may write it again.
  for (const bool FolderToo : {false, true}) {
    SCOPED_TRACE(FolderToo ? "the state folder and the database read-only"
                           : "the database read-only");
    TTempFolder Folder;
    MakeDatabase(Folder.Path());
    const std::string StateFolder = Folder / StateFolderName;
    const std::string Database = Folder / DatabaseName();
    const std::string Bytes = ReadBytes(Database);
    fs::permissions(PathOf(Database), fs::perms::owner_read);
    if (FolderToo)
      fs::permissions(PathOf(StateFolder), fs::perms::owner_read | fs::perms::owner_exec);
    if (std::ofstream(PathOf(Database), std::ios::app)) {
      fs::permissions(PathOf(StateFolder), fs::perms::owner_all);
      GTEST_SKIP() << "this user writes where access rights say no";
    }
    TOpenResult Opened = OpenFolder(Folder.Path());
    fs::permissions(PathOf(StateFolder), fs::perms::owner_all);
    EXPECT_FALSE(Opened.State);
    EXPECT_NE(Opened.Problem.find(Database), std::string::npos) << Opened.Problem;
    EXPECT_EQ(ReadBytes(Database), Bytes);
    for (const auto& Item : fs::directory_iterator(PathOf(StateFolder))) {
      // Its log and index may be there; nothing set aside.
      EXPECT_EQ(Item.path().filename().string().find("state.db."), std::string::npos)
          << Item.path();
    }
  }
}

#ifndef _WIN32
// Batch number Generation of a run that saves one batch after the other:
// puts, drops, a whole list now and then, removals forgotten.
TStateChanges CrashBatch(uint64_t Generation) {
  TStateChanges Batch;
  Batch.Generation = Generation;
  Batch.ForgottenUpTo = Generation > 20 ? Generation - 20 : 0;
  Batch.WholeList = Generation % 10 == 0;
  for (uint64_t i = 0; i < 300; ++i) {
    Batch.Files.push_back({"file " + std::to_string((Generation * 7 + i) % 800),
                           int64_t(Generation),
                           double(Generation) + 0.5,
                           Generation,
                           {{int64_t(Generation) - 1, double(Generation)}, {}}});
  }
  for (uint64_t i = 300; i < 350; ++i) {
    Batch.DroppedFiles.push_back("file " + std::to_string((Generation * 7 + i) % 800));
  }
  Batch.Removals.push_back({"gone " + std::to_string(Generation), Generation});
  Batch.Deletions.push_back({"deleted " + std::to_string(Generation % 30), 1, 2.5,
                             int64_t(Generation), "pc", 3, Generation % 2 == 0,
                             Generation % 3 == 0, Generation});
  Batch.DroppedDeletions.push_back("deleted " + std::to_string((Generation + 15) % 30));
  Batch.Peers.push_back(
      {"10.0.0." + std::to_string(Generation % 3) + ":4000", Generation, Generation});
  return Batch;
}

// What the store holds after the batches 1..Generation of such a run, its
// files in name order in StoredFiles.
TFolderSnapshot AfterCrashBatches(uint64_t Instance, uint64_t Generation,
                                  std::vector<TStoredFile>& StoredFiles) {
  std::map<std::string, TStoredFile> Files;
  std::map<std::string, TStoredRemoval> Removals;
  std::map<std::string, TDeletionRecord> Deletions;
  std::map<std::string, TStoredPeer> Peers;
  TFolderSnapshot State;
  State.Instance = Instance;
  for (uint64_t K = 1; K <= Generation; ++K) {
    const TStateChanges Batch = CrashBatch(K);
    if (Batch.WholeList) Files.clear(), Removals.clear();
    for (const auto& Item : Batch.Files) Files[Item.Name] = Item;
    for (const auto& Name : Batch.DroppedFiles) Files.erase(Name);
    for (const auto& Item : Batch.Removals) Removals[Item.Name] = Item;
    std::erase_if(Removals,
                  [&](const auto& Item) { return Item.second.Generation <= Batch.ForgottenUpTo; });
    for (const auto& Item : Batch.Deletions) Deletions[Item.Name] = Item;
    for (const auto& Name : Batch.DroppedDeletions) Deletions.erase(Name);
    for (const auto& Item : Batch.Peers) Peers[Item.Key] = Item;
    State.Generation = Batch.Generation;
    State.ForgottenUpTo = Batch.ForgottenUpTo;
  }
  for (const auto& Item : Files) StoredFiles.push_back(Item.second);
  for (const auto& Item : Removals) State.Removals.push_back(Item.second);
  for (const auto& Item : Deletions) State.Deletions.push_back(Item.second);
  for (const auto& Item : Peers) State.Peers.push_back(Item.second);
  return State;
}
#endif

TEST(FolderState, KilledWhileSavingKeepsWholeBatches) {
#ifdef _WIN32
  GTEST_SKIP() << "no fork on Windows";
#else
  TTempFolder Folder;
  std::mt19937 Random(std::random_device{}());
  uint64_t Instance = 0;
  uint64_t Reached = 0;
  for (int Round = 0; Round < 8; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    int Started[2];
    ASSERT_EQ(pipe(Started), 0);
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      // Saves batches until killed; tells the parent once the first is in.
      close(Started[0]);
      TFolderSnapshot Snapshot;
      TFolderState::TOpened How;
      std::string Problem;
      std::unique_ptr<TFolderState> State =
          TFolderState::Open(Folder.Path(), Snapshot, How, Problem);
      if (!State) _exit(2);
      for (uint64_t Generation = Snapshot.Generation + 1;; ++Generation) {
        if (!State->Save(CrashBatch(Generation), Problem)) _exit(3);
        if (Generation == Snapshot.Generation + 1 && write(Started[1], "s", 1) != 1) _exit(4);
      }
    }
    close(Started[1]);
    char Signal = 0;
    const bool Saved = read(Started[0], &Signal, 1) == 1;
    close(Started[0]);
    if (Saved) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(Random)));
    }
    kill(Child, SIGKILL);
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(Saved) << "the child ended before its first save, status " << Status;
    ASSERT_TRUE(WIFSIGNALED(Status)) << "the child ended by itself, status " << Status;

    TOpenResult Opened = OpenFolder(Folder.Path());
    ASSERT_EQ(Opened.How, TFolderState::osLoaded) << Opened.Problem;
    if (Round == 0) Instance = Opened.Snapshot.Instance;
    EXPECT_GT(Opened.Snapshot.Generation, Reached);
    Reached = Opened.Snapshot.Generation;
    // Compared whole: a difference is a batch kept in part.
    std::vector<TStoredFile> ExpectedFiles;
    const TFolderSnapshot Expected = AfterCrashBatches(Instance, Reached, ExpectedFiles);
    const TFolderSnapshot& Found = Opened.Snapshot;
    EXPECT_EQ(Found.Instance, Expected.Instance);
    EXPECT_EQ(Found.ForgottenUpTo, Expected.ForgottenUpTo);
    EXPECT_TRUE(Opened.Files == ExpectedFiles) << "files, after batch " << Reached;
    EXPECT_TRUE(Found.Removals == Expected.Removals) << "removals, after batch " << Reached;
    EXPECT_TRUE(Found.Deletions == Expected.Deletions) << "deletions, after batch " << Reached;
    EXPECT_TRUE(Found.Peers == Expected.Peers) << "peers, after batch " << Reached;
  }
#endif
}

}  // namespace
}  // namespace pondix
