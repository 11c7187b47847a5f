// The sync engine against a real transfer server on loopback that plays the
// peer: its list is whatever a test puts in it.
#include "sync/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/run_clock.h"
#include "core/types.h"
#include "fs/scanner.h"
#include "fs/trash.h"
#include "net/protocol.h"
#include "net/transfer_server.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/sha256.h"
#include "sync/decide.h"
#include "sync/fetch.h"
#include "sync/notices.h"
#include "fake_peer.h"
#include "name_case.h"
#include "temp_folder.h"

namespace pondix {
namespace {

namespace fs = std::filesystem;
using platform::TItemInfo;
using testing::TTempFolder;

const std::string Loopback = "127.0.0.1";
// 2026-12-01 12:00:00 UTC as a day count, whole seconds.
constexpr double BaseDays = 25569.0 + 1796126400.0 / 86400.0;
constexpr double Second = 1.0 / 86400.0;

int64_t UnixSeconds(double Days) { return RoundSeconds((Days - UnixEpochDays) * 86400.0); }

std::string HashOf(const std::string& Content) {
  platform::TSha256 Hash;
  Hash.Update(Content.data(), Content.size());
  return platform::DigestHex(Hash.Final());
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine = std::make_unique<TSyncEngine>(Local.Path(), LocalList, LocalLock);
  }
  void TearDown() override { Server.reset(); }

  // A file of the peer: on its disk and in its list.
  void PeerFile(const std::string& Name, const std::string& Content, double Modified,
                const std::string& Hash = "") {
    Remote.Write(Name, Content);
    PeerList.push_back({Name, int64_t(Content.size()), Modified, Hash});
  }
  // A local file with its time; Listed puts it in the local list too.
  void LocalFile(const std::string& Name, const std::string& Content, double Modified,
                 bool Listed = true) {
    Local.Write(Name, Content);
    const TUnixTime Time = ModifiedUnixTime(Modified);
    platform::SetFileModifiedUnix(Local / Name, Time.Seconds, Time.Nanoseconds);
    if (Listed) LocalList.Append({Name, int64_t(Content.size()), Modified, ""});
  }

  TSyncStats Run() {
    if (!Server) {
      Server = std::make_unique<TTcpServerThread>(0, Remote.Path(), PeerList, PeerLock,
                                                  TTcpServerThread::TCallbacks{});
      Port = Server->ListeningPort();
    }
    TSyncStats Stats;
    SyncWithPeer(*Engine, Loopback, Port, Stats);
    return Stats;
  }

  TTempFolder Remote, Local;
  TFileEntries PeerList;
  platform::TSpinLock PeerLock;
  std::unique_ptr<TTcpServerThread> Server;
  uint16_t Port = 0;
  TFileList LocalList;
  platform::TSpinLock LocalLock;
  std::unique_ptr<TSyncEngine> Engine;
};

// A disk that keeps times in steps of 10 ms (exFAT, network shares) rounds
// the time a download gives a file. That rounded time stands for the peer's
// once this disk made it; any other time is compared as it is.
TEST_F(EngineTest, ATimeTheDiskRoundedIsThePeersTime) {
  const double Peer = BaseDays + 0.123456 * Second;
  const double Rounded = BaseDays + 0.12 * Second;
  struct TCase {
    const char* Name;
    bool RoundedHere;  // this disk made Rounded of the peer's time
    bool Fetched;
  };
  for (const TCase& Case : {TCase{"rounded_here.txt", true, false},
                            TCase{"same_time_elsewhere.txt", false, true}}) {
    PeerFile(Case.Name, "theirs", Peer);
    Local.Write(Case.Name, "theirs");
    const TUnixTime Time = ModifiedUnixTime(Rounded);
    platform::SetFileModifiedUnix(Local / Case.Name, Time.Seconds, Time.Nanoseconds);
    LocalList.Append({Case.Name, 6, Rounded, ""});
    if (Case.RoundedHere) Engine->Rounded.Note(Case.Name, Peer, Rounded);
  }
  Run();
  for (const TCase& Case : {TCase{"rounded_here.txt", true, false},
                            TCase{"same_time_elsewhere.txt", false, true}}) {
    const TFileEntry* Entry = LocalList.Find(Case.Name);
    ASSERT_NE(Entry, nullptr);
    EXPECT_EQ(Entry->Modified != Rounded, Case.Fetched) << Case.Name;
  }
}

// The decisions, one file per case: what is here, what the peer lists, and
// whether the peer's copy must replace ours.
TEST_F(EngineTest, DecisionTable) {
  struct TCase {
    const char* Name;
    const char* LocalContent;  // nullptr: no local file
    double LocalModified;
    bool Listed;
    const char* RemoteContent;
    double RemoteModified;
    bool RemoteHashOfLocal;  // the peer lists our content's hash
    bool Expected;
  };
  const double T = BaseDays;
  // T and some nanoseconds, as a scan lists it.
  auto Past = [](int32_t Ns) { return ModifiedDays(UnixSeconds(BaseDays), Ns); };
  const std::vector<TCase> Cases = {
      {"missing.txt", nullptr, 0, false, "new", T, false, true},
      {"newer2s.txt", "aaaa", T, true, "bbbb", T + 2 * Second, false, true},
      {"newer1s.txt", "aaaa", T, true, "bbbb", T + 1 * Second, false, false},
      {"older.txt", "aaaa", T, true, "bbbb", T - 100 * Second, false, false},
      {"samesec_othersize.txt", "aaaa", T, true, "bbbbbb", T, false, true},
      {"samesec_samehash.txt", "aaaa", T, true, "bbbbbb", T, true, false},
      {"unlisted_newer_here.txt", "mine", T + 60 * Second, false, "theirs", T, false, false},
      {"unlisted_older_here.txt", "mine", T - 60 * Second, false, "theirs", T, false, true},
      // Saved twice within one second, the length unchanged.
      {"subsec_newer.txt", "aaaa", Past(100000000), true, "bbbb", Past(600000000), false, true},
      {"subsec_older.txt", "aaaa", Past(600000000), true, "bbbb", Past(100000000), false, false},
      {"subsec_1ms_newer.txt", "aaaa", Past(100000000), true, "bbbb", Past(101000000), false, true},
      {"subsec_under_1ms.txt", "aaaa", Past(100000000), true, "bbbb", Past(100400000), false,
       false},
      {"subsec_same_othersize.txt", "aaaa", Past(250000000), true, "bbbbbb", Past(250000000), false,
       true},
      {"subsec_local_whole.txt", "aaaa", T, true, "bbbb", Past(600000000), false, false},
      {"unlisted_subsec_older_here.txt", "mine", Past(100000000), false, "them", Past(600000000),
       false, true},
      {"unlisted_subsec_newer_here.txt", "mine", Past(600000000), false, "them", Past(100000000),
       false, false},
  };
  for (const TCase& Case : Cases) {
    if (Case.LocalContent) LocalFile(Case.Name, Case.LocalContent, Case.LocalModified, Case.Listed);
    PeerFile(Case.Name, Case.RemoteContent, Case.RemoteModified,
             Case.RemoteHashOfLocal ? HashOf(Case.LocalContent) : "");
  }
  // A file whose time reads as none is older than any peer time.
  LocalFile("zero_time.txt", "aaaa", UnixEpochDays, false);
  LocalList.Append({"zero_time.txt", 4, 0.0, ""});
  PeerFile("zero_time.txt", "bbbb", T);

  TSyncStats Stats = Run();
  int Expected = 1;  // zero_time.txt
  for (const TCase& Case : Cases) {
    const std::string Want = Case.Expected ? Case.RemoteContent : Case.LocalContent;
    EXPECT_EQ(Local.Read(Case.Name), Want) << Case.Name;
    Expected += Case.Expected ? 1 : 0;
  }
  EXPECT_EQ(Local.Read("zero_time.txt"), "bbbb");
  EXPECT_EQ(Stats.Received, Expected);
  EXPECT_EQ(Stats.Sent, 0);

  // What came over carries the peer's time, and the list knows it: nothing
  // moves a second time.
  EXPECT_EQ(platform::FileModifiedUnix(Local / "newer2s.txt"), UnixSeconds(T + 2 * Second));
  const TItemInfo Newer = platform::StatBelow(Local.Path(), "subsec_newer.txt");
  EXPECT_EQ(Newer.ModifiedUnix, UnixSeconds(T));
  EXPECT_EQ(Newer.ModifiedNs, 600000000);
  {
    // A scan lists it with the very time the list took for it: no change of
    // its own to announce.
    TFileEntries Scanned;
    ScanFolder(Local.Path(), Scanned);
    const TFileEntry* Found = FindEntry(Scanned, "subsec_newer.txt");
    const TFileEntry* Listed = LocalList.Find("subsec_newer.txt");
    ASSERT_TRUE(Found && Listed);
    EXPECT_EQ(Found->Modified, Listed->Modified);
    EXPECT_EQ(Listed->Modified, Past(600000000));
  }
  {
    const TFileEntry* Entry = LocalList.Find("missing.txt");
    ASSERT_NE(Entry, nullptr);
    EXPECT_EQ(Entry->Size, 3);
    EXPECT_EQ(Entry->Modified, T);
  }
  EXPECT_EQ(Run().Received, 0);
  // Nothing half-done is left behind.
  for (const auto& Item : fs::recursive_directory_iterator(Local.Path()))
    EXPECT_FALSE(EndsWithText(Item.path().filename().string(), ".pondixtmp")) << Item.path();
}

TEST_F(EngineTest, LetterCaseOnlyDifferenceKeepsTheLocalSpelling) {
  const TNameCaseFor Folded(true);
  LocalFile("Docs/Report.TXT", "old", BaseDays);
  PeerFile("docs/report.txt", "newer", BaseDays + 10 * Second);
  EXPECT_EQ(Run().Received, 1);
  EXPECT_EQ(Local.Read("Docs/Report.TXT"), "newer");
  // By exact name: a file system that ignores letter case finds "docs" too.
  std::vector<std::string> Names;
  for (const auto& Item : fs::recursive_directory_iterator(Local.Path())) {
    const std::string Name = fs::relative(Item.path(), Local.Path()).generic_string();
    if (!IsTrashName(Name)) Names.push_back(Name);
  }
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::string>{"Docs", "Docs/Report.TXT"}));
  EXPECT_EQ(LocalList.Size(), 1u);
}

// Where the disk tells letter case apart, names that differ only in case
// are two files: each is fetched, kept, deleted and remembered alone.
TEST_F(EngineTest, ACasePairIsTwoFilesWhereTheDiskTellsThemApart) {
  if (platform::FoldsLetterCase(Local.Path())) GTEST_SKIP() << "this disk folds letter case";
  const TNameCaseFor Exact(false);
  LocalFile("xt_CONNMARK.h", "upper, ours", BaseDays);
  PeerFile("xt_CONNMARK.h", "upper, ours", BaseDays);
  PeerFile("xt_connmark.h", "lower, newer", BaseDays + 10 * Second);
  EXPECT_EQ(Run().Received, 1);
  EXPECT_EQ(Local.Read("xt_CONNMARK.h"), "upper, ours");
  EXPECT_EQ(Local.Read("xt_connmark.h"), "lower, newer");
  EXPECT_EQ(LocalList.Size(), 2u);
  EXPECT_TRUE(ListTrash(Local.Path()).empty());  // nothing was overwritten

  // A notice for the one leaves the other, in the list and in the memory.
  ApplyRemoteDelete(*Engine, "xt_connmark.h");
  EXPECT_FALSE(fs::exists(Local / "xt_connmark.h"));
  EXPECT_EQ(Local.Read("xt_CONNMARK.h"), "upper, ours");
  EXPECT_EQ(LocalList.Find("xt_CONNMARK.h")->Size, 11);
  double When = 0;
  EXPECT_TRUE(Engine->Deleted.Find("xt_connmark.h", When));
  EXPECT_FALSE(Engine->Deleted.Find("xt_CONNMARK.h", When));
  ApplyRemoteDelete(*Engine, "XT_CONNMARK.H");  // no file of that name here
  EXPECT_EQ(Local.Read("xt_CONNMARK.h"), "upper, ours");
  // The peer still lists the deleted one: it is told again, not fetched back.
  EXPECT_EQ(Run().Received, 0);
  EXPECT_FALSE(fs::exists(Local / "xt_connmark.h"));
}

// Where the disk folds letter case, two of the peer's names that differ only
// in case would be one file here: the spelling the file has here is taken,
// the other passed over with one line naming both, said once.
TEST_F(EngineTest, APeersCasePairOnADiskThatFoldsCaseTakesOneOfThem) {
  const TNameCaseFor Folded(true);
  LocalFile("README.md", "ours", BaseDays);
  PeerFile("Readme.md", "second spelling", BaseDays + 20 * Second);
  PeerFile("README.md", "newer, same spelling", BaseDays + 10 * Second);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int32_t Received = Run().Received;
  Run();
  const std::string Said =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Received, 1);
  EXPECT_EQ(Local.Read("README.md"), "newer, same spelling");
  EXPECT_EQ(LocalList.Size(), 1u);
  // Where the console is no stream (Windows), its lines are not caught here.
  if (Said.empty()) return;
  const std::string Line = "Readme.md: one file here with README.md";
  ASSERT_NE(Said.find(Line), std::string::npos) << Said;
  EXPECT_EQ(Said.find(Line, Said.find(Line) + 1), std::string::npos) << Said;
}

// A name with ".." inside a component is never fetched (the wire's rule);
// it is said once, not passed over in silence. A ".." component of a
// hostile name is not worth a line.
TEST_F(EngineTest, ANameWithTwoDotsIsSaidOnceAndNotFetched) {
  PeerFile("notes..txt", "n", BaseDays);
  PeerList.push_back({"a/../b.txt", 1, BaseDays, ""});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Run().Received, 0);
  EXPECT_EQ(Run().Received, 0);
  const std::string Said = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(Local / "notes..txt"));
  if (Said.empty()) return;  // a console that is no stream
  const std::string Line = "notes..txt is not fetched";
  ASSERT_NE(Said.find(Line), std::string::npos) << Said;
  EXPECT_EQ(Said.find(Line, Said.find(Line) + 1), std::string::npos) << Said;
  EXPECT_EQ(Said.find("b.txt"), std::string::npos) << Said;
  EXPECT_FALSE(fs::exists(Local / "notes..txt"));
}

TEST_F(EngineTest, HostileNamesWriteNothingAnywhere) {
  TTempFolder Outside;
  const std::string Escape = Outside.Path().substr(Outside.Path().find_last_of("/\\") + 1);
  PeerFile("good.txt", "fine", BaseDays);
  for (const std::string& Name :
       {std::string("../") + Escape + "/x", std::string("/tmp/abs"), std::string("a/../../x"),
        std::string("a//b"), std::string("./c"), std::string(5000, 'n'),
        std::string("x.pondixtmp"), std::string("sub/y.PondixTmp"),
        std::string("cache.PONDIXTMP/z.txt")}) {
    PeerList.push_back({Name, 4, BaseDays, ""});
  }
  TSyncStats Stats = Run();
  EXPECT_EQ(Stats.Received, 1);
  EXPECT_EQ(Local.Read("good.txt"), "fine");
  EXPECT_TRUE(fs::is_empty(Outside.Path()));
  size_t Items = 0;
  for (const auto& Item : fs::recursive_directory_iterator(Local.Path())) {
    (void)Item;
    ++Items;
  }
  EXPECT_EQ(Items, 1u);
}

TEST_F(EngineTest, WhatCannotBeWrittenIsPassedOverAndTheRunGoesOn) {
  Local.MakeDir("folder_here");
  Local.Write("folder_here/keep.txt", "keep");
  PeerFile("folder_here", "a file in the way", BaseDays);
  PeerFile("after.txt", "still comes", BaseDays);
  // A link inside the folder must not carry a write outside it.
  TTempFolder Outside;
  std::error_code Failed;
  fs::create_directory_symlink(Outside.Path(), Local / "linked", Failed);
  if (!Failed) PeerFile("linked/x.txt", "must not land outside", BaseDays);

  EXPECT_EQ(Run().Received, 1);
  EXPECT_EQ(Local.Read("after.txt"), "still comes");
  EXPECT_EQ(Local.Read("folder_here/keep.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(Local / "folder_here"));
  EXPECT_TRUE(fs::is_empty(Outside.Path()));
}

TEST_F(EngineTest, NamesDeletedHereAreNotPulledBackUnlessNewer) {
  const double DeletedAt = BaseDays + 100 * Second;
  Engine->Deleted.RememberAt("old.txt", DeletedAt);
  Engine->Deleted.RememberAt("edited.txt", DeletedAt);
  PeerFile("old.txt", "stale copy", BaseDays);
  PeerFile("edited.txt", "edited after", DeletedAt + 10 * Second);
  EXPECT_EQ(Run().Received, 1);
  EXPECT_FALSE(fs::exists(Local / "old.txt"));
  EXPECT_EQ(Local.Read("edited.txt"), "edited after");
}

// A deletion here is stamped by the wall clock, and a peer's copy newer than
// the deletion is fetched while an older one gets the delete notice again.
// Someone sets the wall clock (before the deletion, or after it): a newer
// copy must never look older because of it. When in doubt the copy is
// fetched: that deletes nothing.
TEST_F(EngineTest, ADeletionJudgedByAClockThatWasSetSendsNoNoticeForANewerCopy) {
  constexpr int64_t MinuteMs = 60 * 1000, HourMs = 60 * MinuteMs, YearMs = 365 * 24 * HourMs;
  const int64_t TrueStart = UnixSeconds(BaseDays) * 1000;
  struct TCase {
    const char* Name;
    int64_t ErrorAtDeletion;  // the wall clock's error when the file was deleted here
    int64_t ErrorSince;       // its error when the run decides, ten minutes later
    int64_t PeerCopy;         // when the peer's copy was written, from the true deletion
    bool Fetched;
  };
  const TCase Cases[] = {
      {"right, newer copy", 0, 0, MinuteMs, true},
      {"right, older copy", 0, 0, -HourMs, false},
      {"a year ahead at the deletion, newer copy", YearMs, 0, MinuteMs, true},
      {"a year ahead at the deletion, older copy", YearMs, 0, -HourMs, false},
      {"set a year ahead since, newer copy", 0, YearMs, MinuteMs, true},
      {"set a year ahead since, older copy", 0, YearMs, -HourMs, false},
      {"an hour behind at the deletion, copy older by half an hour", -HourMs, 0, -HourMs / 2, true},
  };
  int Index = 0;
  for (const TCase& Case : Cases) {
    const std::string Name = "case" + std::to_string(Index++) + ".txt";
    int64_t Elapsed = 0, Error = Case.ErrorAtDeletion;
    Engine = std::make_unique<TSyncEngine>(
        Local.Path(), LocalList, LocalLock,
        std::make_unique<TRunClock>([&] { return TrueStart + Elapsed + Error; },
                                    [&] { return Elapsed; }));
    Engine->Deleted.Remember(Name);
    Elapsed = 10 * MinuteMs;
    Error = Case.ErrorSince;
    PeerList.clear();
    PeerFile(Name, "theirs", BaseDays + double(Case.PeerCopy) / 86400000.0);
    Run();
    EXPECT_EQ(fs::exists(Local / Name), Case.Fetched) << Case.Name;
  }
}

TEST_F(EngineTest, CancelledEngineFetchesNothing) {
  PeerFile("a.txt", "a", BaseDays);
  Engine->Cancel.Cancel();
  EXPECT_EQ(Run().Received, 0);
  EXPECT_FALSE(fs::exists(Local / "a.txt"));
}

// A run says whether it compared anything: an empty list is an answer, a
// peer that never answers one is not, and one that fails once is asked again.
TEST(EngineList, AnswersFailuresAndRetries) {
  TTempFolder Local;
  TFileList LocalList;
  platform::TSpinLock LocalLock;
  TSyncEngine Engine(Local.Path(), LocalList, LocalLock);
  TSyncStats Stats;

  testing::TFakePeer Empty({}, {});
  SyncWithPeer(Engine, Loopback, Empty.Port(), Stats);
  EXPECT_FALSE(Stats.ListFailed);

  const TFileEntries One = {{"a.txt", 1, BaseDays, ""}};
  testing::TFakePeer Flaky(One, {{"a.txt", "a"}});
  Flaky.RefuseNextLists(1);
  SyncWithPeer(Engine, Loopback, Flaky.Port(), Stats);
  EXPECT_FALSE(Stats.ListFailed);
  EXPECT_EQ(Stats.Received, 1);
  EXPECT_EQ(Flaky.Requests(cmdFileList), 2);

  testing::TFakePeer Silent(One, {{"a.txt", "a"}});
  Silent.RefuseNextLists(100);
  SyncWithPeer(Engine, Loopback, Silent.Port(), Stats);
  EXPECT_TRUE(Stats.ListFailed);
  EXPECT_EQ(Stats.Received, 0);
  EXPECT_EQ(Silent.Requests(cmdFileList), DownloadAttempts);
}

TEST_F(EngineTest, RemoteDeleteTakesFilesAndEmptyFoldersOnly) {
  const TNameCaseFor Folded(true);
  LocalFile("gone.txt", "x", BaseDays);
  LocalFile("Keep/inner.txt", "y", BaseDays);
  Local.MakeDir("Emptied");
  ApplyRemoteDelete(*Engine, "Emptied");
  EXPECT_FALSE(fs::exists(Local / "Emptied"));
  ApplyRemoteDelete(*Engine, "GONE.txt");
  EXPECT_FALSE(fs::exists(Local / "gone.txt"));
  EXPECT_EQ(LocalList.Find("gone.txt"), nullptr);
  double When = 0;
  EXPECT_TRUE(Engine->Deleted.Find("gone.txt", When));

  for (const char* Name : {"Keep", "missing.txt", "Keep/../gone.txt", "../x", ""})
    ApplyRemoteDelete(*Engine, Name);
  EXPECT_EQ(Local.Read("Keep/inner.txt"), "y");
  EXPECT_NE(LocalList.Find("Keep/inner.txt"), nullptr);
}

// Every file in the local trash: where it was, and its bytes.
std::multimap<std::string, std::string> KeptHere(const TTempFolder& Local) {
  std::multimap<std::string, std::string> Kept;
  for (const TKeptFile& File : ListTrash(Local.Path()))
    Kept.emplace(File.Original, Local.Read(File.Kept));
  return Kept;
}

TEST_F(EngineTest, DeletedAndReplacedFilesAreKeptOnceInTheTrash) {
  LocalFile("docs/gone.txt", "deleted bytes", BaseDays);
  LocalFile("b.txt", "old b", BaseDays);
  PeerFile("b.txt", "new b", BaseDays + 10 * Second);
  // The trash is no file of the peer's to take.
  PeerFile(std::string(TrashFolderName) + "/x~2026-12-01_120000.txt", "not ours", BaseDays);

  ApplyRemoteDelete(*Engine, "docs/gone.txt");
  EXPECT_FALSE(fs::exists(Local / "docs/gone.txt"));
  EXPECT_EQ(Run().Received, 1);
  EXPECT_EQ(Local.Read("b.txt"), "new b");
  const std::multimap<std::string, std::string> Expected = {{"docs/gone.txt", "deleted bytes"},
                                                            {"b.txt", "old b"}};
  EXPECT_EQ(KeptHere(Local), Expected);
  EXPECT_EQ(LocalList.Size(), 1u);
  EXPECT_NE(LocalList.Find("b.txt"), nullptr);
}

TEST_F(EngineTest, WhatCannotBeKeptIsNeitherDeletedNorReplaced) {
  Local.Write(std::string(TrashFolderName), "a file where the trash should be");
  LocalFile("gone.txt", "still here", BaseDays);
  LocalFile("b.txt", "old b", BaseDays);
  PeerFile("b.txt", "new b", BaseDays + 10 * Second);
  PeerFile("c.txt", "new c", BaseDays);

  ApplyRemoteDelete(*Engine, "gone.txt");
  EXPECT_EQ(Local.Read("gone.txt"), "still here");
  EXPECT_NE(LocalList.Find("gone.txt"), nullptr);
  // The run goes on with the other files.
  EXPECT_EQ(Run().Received, 1);
  EXPECT_EQ(Local.Read("b.txt"), "old b");
  EXPECT_EQ(Local.Read("c.txt"), "new c");
  EXPECT_EQ(LocalList.Find("b.txt")->Modified, BaseDays);
}

TEST_F(EngineTest, TrashDaysZeroDeletesAndReplacesAsBefore) {
  Engine->Trash.Days = 0;
  LocalFile("gone.txt", "x", BaseDays);
  LocalFile("b.txt", "old b", BaseDays);
  PeerFile("b.txt", "new b", BaseDays + 10 * Second);
  ApplyRemoteDelete(*Engine, "gone.txt");
  EXPECT_EQ(Run().Received, 1);
  EXPECT_FALSE(fs::exists(Local / "gone.txt"));
  EXPECT_EQ(Local.Read("b.txt"), "new b");
  EXPECT_FALSE(fs::exists(Local / std::string(TrashFolderName)));
}

// The engine against peers of the fake kind, which serve what they are given.
class EngineFakePeers : public ::testing::Test {
 protected:
  // Count files of two bytes at BaseDays, named by NameOf, into a peer's list and contents.
  template <class TNameOf>
  static void PeerFiles(int Count, TNameOf NameOf, TFileEntries& List,
                        std::map<std::string, std::string>& Contents) {
    for (int i = 0; i < Count; ++i) {
      const std::string Name = NameOf(i);
      List.push_back({Name, 2, BaseDays, ""});
      Contents[Name] = "x" + std::to_string(i);
    }
  }

  TTempFolder Local;
  TFileList List;
  platform::TSpinLock Lock;
  TSyncEngine Engine{Local.Path(), List, Lock};
};

// A peer joining a group syncs from every member at once, and the members
// list the same files. Each file must come over once: a second copy would
// replace the first and push it into the trash.
TEST_F(EngineTest, RunsAgainstTwoPeersFetchEachFileOnce) {
  TTempFolder OtherRemote;
  TFileEntries OtherList;
  platform::TSpinLock OtherLock;
  std::map<std::string, std::string> Expected;
  for (int i = 0; i < 600; ++i) {
    Expected["d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"] =
        "content of file " + std::to_string(i);
  }
  Expected["large1.bin"] = std::string(size_t(ProgressMinSize) + 1000, 'L');
  Expected["large2.bin"] = std::string(size_t(ProgressMinSize) * 2, 'M');
  for (const auto& [Name, Content] : Expected) {
    PeerFile(Name, Content, BaseDays);
    OtherRemote.Write(Name, Content);
    // The version the list tells of, or the peer does not send it.
    ASSERT_TRUE(
        platform::SetFileModifiedUnix(OtherRemote / Name, ModifiedUnixTime(BaseDays).Seconds));
    OtherList.push_back({Name, int64_t(Content.size()), BaseDays, ""});
  }
  Server = std::make_unique<TTcpServerThread>(0, Remote.Path(), PeerList, PeerLock,
                                              TTcpServerThread::TCallbacks{});
  TTcpServerThread OtherServer(0, OtherRemote.Path(), OtherList, OtherLock,
                               TTcpServerThread::TCallbacks{});
  TSyncStats First, Second;
  std::thread Other(
      [&] { SyncWithPeer(*Engine, Loopback, OtherServer.ListeningPort(), Second); });
  SyncWithPeer(*Engine, Loopback, Server->ListeningPort(), First);
  Other.join();

  EXPECT_EQ(First.Received + Second.Received, int32_t(Expected.size()));
  for (const auto& [Name, Content] : Expected) EXPECT_EQ(Local.Read(Name), Content) << Name;
  EXPECT_TRUE(KeptHere(Local).empty());
  EXPECT_EQ(LocalList.Size(), Expected.size());
}

// The same, with the overlap made certain: the second run decides while the
// first holds every shared name, so it must leave them to the first.
TEST_F(EngineFakePeers, NamesAnotherRunIsFetchingAreNotFetchedAgain) {
  TFileEntries Shared;
  std::map<std::string, std::string> Contents;
  PeerFiles(5, [](int i) { return "d/f" + std::to_string(i); }, Shared, Contents);
  TFileEntries OnlyOther = Shared;
  OnlyOther.push_back({"only-other.txt", 5, BaseDays, ""});
  std::map<std::string, std::string> OtherContents = Contents;
  OtherContents["only-other.txt"] = "other";
  testing::TFakePeer First(Shared, Contents), Other(OnlyOther, OtherContents);
  auto Fetches = [](testing::TFakePeer& Peer) {
    return Peer.Requests(cmdGetFiles) + Peer.Requests(cmdGetFile);
  };
  auto WaitFetching = [&](testing::TFakePeer& Peer) {
    for (int i = 0; i < 3000 && Fetches(Peer) == 0; ++i) platform::SleepMs(10);
    return Fetches(Peer) > 0;
  };
  First.HoldFiles();
  TSyncStats FirstStats, OtherStats;
  std::thread FirstRun([&] { SyncWithPeer(Engine, Loopback, First.Port(), FirstStats); });
  EXPECT_TRUE(WaitFetching(First));  // the shared names are the first run's now
  std::thread OtherRun([&] { SyncWithPeer(Engine, Loopback, Other.Port(), OtherStats); });
  // The other run fetches what only it lists first, so it has decided.
  EXPECT_TRUE(WaitFetching(Other));
  First.ReleaseFiles();
  FirstRun.join();
  OtherRun.join();
  EXPECT_EQ(FirstStats.Received, 5);
  EXPECT_EQ(OtherStats.Received, 1);
  for (const auto& [Name, Content] : OtherContents) EXPECT_EQ(Local.Read(Name), Content) << Name;
  EXPECT_TRUE(KeptHere(Local).empty());
}

// The folder is put away and an empty one made in its place (a drive
// unplugged, its empty mount point left) while a run waits for its files:
// nothing of the run goes into the new folder.
TEST_F(EngineFakePeers, AFolderReplacedDuringARunIsNotFilled) {
  TFileEntries PeerList;
  std::map<std::string, std::string> Contents;
  PeerFiles(
      6,
      [](int i) {
        return i % 3 == 0 ? "top" + std::to_string(i)
                          : "d" + std::to_string(i % 2) + "/f" + std::to_string(i);
      },
      PeerList, Contents);
  testing::TFakePeer Peer(PeerList, Contents);
  Peer.HoldFiles();
  TSyncStats Stats;
  bool Stopped = false;  // the run ends as the program's sync threads see it: by the folder's loss
  std::thread Run([&] {
    try {
      SyncWithPeer(Engine, Loopback, Peer.Port(), Stats);
    } catch (const platform::TVolumeError&) {
      Stopped = true;
    }
  });
  for (int i = 0; i < 3000 && Peer.Requests(cmdGetFiles) + Peer.Requests(cmdGetFile) == 0; ++i)
    platform::SleepMs(10);
  std::error_code Error;
  const fs::path Path = fs::u8path(Local.Path()), Away = fs::u8path(Local.Path() + ".away");
  fs::rename(Path, Away, Error);
  if (!Error) fs::create_directory(Path, Error);
  Peer.ReleaseFiles();
  Run.join();
  if (Error) GTEST_SKIP() << "the folder cannot be moved while held open here";
  EXPECT_TRUE(fs::is_empty(Path));
  EXPECT_TRUE(Stopped);
  EXPECT_EQ(Stats.Received, 0);
  fs::remove_all(Path);
  fs::rename(Away, Path);
}

// Small files travel in batches; a batch broken off keeps what arrived and
// the rest follows, and a peer without batches gets one request a file,
// found out once while it is known.
TEST_F(EngineFakePeers, BrokenBatchesAndPeersWithoutThem) {
  TFileEntries PeerList;
  std::map<std::string, std::string> Contents;
  PeerFiles(6, [](int i) { return "d" + std::to_string(i % 2) + "/f" + std::to_string(i); },
            PeerList, Contents);
  auto ExpectAllHere = [&] {
    for (const auto& [Name, Content] : Contents) EXPECT_EQ(Local.Read(Name), Content) << Name;
  };
  auto Forget = [&] {
    for (const auto& [Name, Content] : Contents) {
      fs::remove(fs::u8path(Local / Name));
      List.Remove(Name);
    }
  };
  TSyncStats Stats;
  {
    testing::TFakePeer Peer(PeerList, Contents);
    Peer.BreakNextBatchAfter(2);
    SyncWithPeer(Engine, Loopback, Peer.Port(), Stats);
    EXPECT_EQ(Stats.Received, 6);
    ExpectAllHere();
    EXPECT_EQ(Peer.Requests(cmdGetFiles), 2);
    EXPECT_EQ(Peer.Requests(cmdGetFile), 0);
  }
  testing::TFakePeer Old(PeerList, Contents, {1, 2, 3, 4, 5});
  for (int Run = 1; Run <= 2; ++Run) {
    Forget();
    SyncWithPeer(Engine, Loopback, Old.Port(), Stats);
    EXPECT_EQ(Stats.Received, 6);
    ExpectAllHere();
    EXPECT_EQ(Old.Requests(cmdGetFiles), 1) << Run;
    EXPECT_EQ(Old.Requests(cmdGetFile), 6 * Run);
  }
  // Once it has left, it is asked again: it may have been updated.
  Engine.ForgetPeer(Loopback);
  Forget();
  SyncWithPeer(Engine, Loopback, Old.Port(), Stats);
  EXPECT_EQ(Stats.Received, 6);
  EXPECT_EQ(Old.Requests(cmdGetFiles), 2);
}

}  // namespace
}  // namespace pondix

namespace pondix {
namespace {

// A peer that can say what changed in its list: a run takes only that, and
// remembers where it stands only once it has dealt with all of it.
TEST(EngineListSince, OnlyWhatChangedSinceTheLastRunThatFinished) {
  TTempFolder Remote, Local;
  TFileList PeerFiles;
  platform::TSpinLock PeerLock;
  std::atomic<int> Served{-1};
  std::atomic<bool> Backwards{false};
  auto PeerFile = [&](const std::string& Name, bool OnDisk = true) {
    if (OnDisk) Remote.Write(Name, "content of " + Name);
    std::lock_guard<platform::TSpinLock> Hold(PeerLock);
    PeerFiles.Put({Name, int64_t(Name.size() + 11), BaseDays, ""});
  };
  for (int i = 0; i < 50; ++i) PeerFile("f" + std::to_string(i) + ".txt");
  TTcpServerThread::TCallbacks Callbacks;
  Callbacks.ListChanges = [&](uint64_t Since, TListChanges& Changes) {
    std::lock_guard<platform::TSpinLock> Hold(PeerLock);
    Changes.Now.Generation = Backwards ? 1 : PeerFiles.Generation();
    if (Backwards) {
      Changes.Entries.clear();
    } else if (!PeerFiles.ChangesSince(Since, Changes.Entries, Changes.Removed)) {
      Changes.Full = true;
      Changes.Entries = PeerFiles.Entries();
    }
    Served = int(Changes.Entries.size());
  };
  auto Server = std::make_unique<TTcpServerThread>(0, Remote.Path(), PeerFiles.Entries(), PeerLock,
                                                   Callbacks);
  TFileList LocalList;
  platform::TSpinLock LocalLock;
  TSyncEngine Engine(Local.Path(), LocalList, LocalLock);
  const uint16_t Port = Server->ListeningPort();
  auto Run = [&] {
    TSyncStats Stats;
    SyncWithPeer(Engine, Loopback, Port, Stats);
    EXPECT_EQ(Stats.ListFailed, Server == nullptr);
    return Stats.Received;
  };
  auto Known = [&] { return Engine.PeerAbilities(Loopback, Port)->Known; };

  EXPECT_EQ(Run(), 50);
  EXPECT_EQ(Served, 50);
  EXPECT_NE(Known().Instance, 0u);
  PeerFile("new.txt");
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(Served, 1);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Served, 0);

  // A file the peer lists but cannot give: the run does not move on past it.
  PeerFile("ghost.txt", false);
  const uint64_t Before = Known().Generation;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Served, 1);
  EXPECT_EQ(Known().Generation, Before);
  Remote.Write("ghost.txt", "content of ghost.txt");
  EXPECT_EQ(Run(), 1);
  EXPECT_GT(Known().Generation, Before);

  // A generation going back is not believed: the whole list, and no position.
  Backwards = true;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Known().Instance, 0u);
  Backwards = false;

  // The peer started again: its generations start over, and all is sent.
  EXPECT_EQ(Run(), 0);
  const uint64_t OldInstance = Known().Instance;
  Server.reset();
  EXPECT_EQ(Run(), 0);  // nobody there: the list fails, nothing moves
  Server = std::make_unique<TTcpServerThread>(Port, Remote.Path(), PeerFiles.Entries(), PeerLock,
                                              Callbacks);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Served, 52);
  EXPECT_NE(Known().Instance, OldInstance);
}

// The memory of deletions by who made them: the user's own deletion is told
// again to a peer that still lists an older copy; one made on a peer's
// notice is that peer's to tell, never told again to the others; and the
// very peer whose notice it was, listing the name again, made it anew
// there (a folder renamed back keeps its files' times): it is fetched. A
// copy newer than the deletion is fetched whoever deleted.
TEST(DeletedNames, ToldAgainFetchedOrLeftByWhoDeleted) {
  TTempFolder Local;
  TFileList List;
  platform::TSpinLock Lock;
  TSyncEngine Engine(Local.Path(), List, Lock);
  const std::string Peer = "10.0.0.2", Other = "10.0.0.3";
  const double Hour = 1.0 / 24;
  struct TCase {
    const char* Name;
    std::string DeletedBy;  // empty: the user
    double PeerCopy;        // from the deletion, in days
    TDecision Expected;
  };
  const TCase Cases[] = {
      {"by the user, older copy", "", -Hour, dcResendDelete},
      {"by the user, newer copy", "", Hour, dcDownload},
      {"on another peer's notice, older copy", Other, -Hour, dcSkip},
      {"on another peer's notice, newer copy", Other, Hour, dcDownload},
      {"on this peer's notice, listed again", Peer, -Hour, dcDownload},
  };
  TDiskLook Disk(Engine.Folder);
  for (const TCase& Case : Cases) {
    const std::string Name = std::string(Case.Name) + ".txt";
    Engine.Deleted.Remember(Name, Case.DeletedBy);
    const TFileEntry Copy{Name, 4, NowUtc() + Case.PeerCopy, ""};
    std::string LocalName;
    EXPECT_EQ(Decide(Engine, Disk, Peer, Copy, {}, LocalName), Case.Expected) << Case.Name;
  }
}

// A peer whose list says what changed in it (cmdListSince), as the
// program's own list does, with files on its disk to serve.
class TListingPeer {
 public:
  TListingPeer() {
    // As the program's list begins: with the scan at its start.
    Files.Assign({});
    Engine.Deleted.OwnName = "peer";
    TTcpServerThread::TCallbacks Callbacks;
    Callbacks.ListChanges = [this](uint64_t Since, TListChanges& Changes) {
      // A generation beyond the list's: the whole list.
      ListChangesSince(Engine, Forgetful ? UINT64_MAX : Since, Changes);
      if (Changes.Full) Changes.Removed.clear();
    };
    Server = std::make_unique<TTcpServerThread>(0, Folder.Path(), Files.Entries(), Lock, Callbacks);
  }
  void List(const std::string& Name, const std::string& Content, double Modified) {
    Folder.Write(Name, Content);
    const TUnixTime Time = ModifiedUnixTime(Modified);
    platform::SetFileModifiedUnix(Folder / Name, Time.Seconds, Time.Nanoseconds);
    std::lock_guard<platform::TSpinLock> Hold(Lock);
    Files.Put({Name, int64_t(Content.size()), Modified, ""});
  }
  void Drop(const std::string& Name) {
    std::lock_guard<platform::TSpinLock> Hold(Lock);
    Files.Remove(Name);
  }
  // Its list shows Name alike with another computer's as it is now.
  void Alike(const std::string& Name) {
    std::lock_guard<platform::TSpinLock> Hold(Lock);
    Files.SetBase(Name, VersionOf(*Files.Find(Name)));
  }
  // Its user gives the file the execute bit or takes it: a chmod alone.
  void SetExecutable(const std::string& Name, bool Executable) {
    std::lock_guard<platform::TSpinLock> Hold(Lock);
    TFileEntry Entry = *Files.FindExact(Name);
    Entry.Executable = Executable;
    Files.Put(Entry);
  }
  // Its user deletes the file: no notice goes anywhere.
  void Delete(const std::string& Name) {
    TFileEntry Version;
    {
      std::lock_guard<platform::TSpinLock> Hold(Lock);
      Files.Remove(Name, nullptr, &Version);
    }
    fs::remove(Folder / Name);
    Engine.Deleted.Remember(Name, {}, &Version);
  }
  TPeerInfo Info() {
    TPeerInfo Peer;
    Peer.Name = "peer";
    Peer.Address = Loopback;
    Peer.Port = Server->ListeningPort();
    return Peer;
  }

  TTempFolder Folder;
  // Its memory of removals reaches back nowhere: every answer is the whole list.
  std::atomic<bool> Forgetful{false};

 private:
  TFileList Files;
  platform::TSpinLock Lock;

 public:
  TSyncEngine Engine{Folder.Path(), Files, Lock};

 private:
  std::unique_ptr<TTcpServerThread> Server;
};

// This side's engine and a peer that says what changed in its list.
class ListingPeerTest : public ::testing::Test {
 protected:
  // A local file with its time, in the list.
  void LocalFile(const std::string& Name, const std::string& Content, double Modified) {
    Local.Write(Name, Content);
    const TUnixTime Time = ModifiedUnixTime(Modified);
    platform::SetFileModifiedUnix(Local / Name, Time.Seconds, Time.Nanoseconds);
    std::lock_guard<platform::TSpinLock> Hold(Lock);
    List.Append({Name, int64_t(Content.size()), Modified, ""});
  }
  TSyncStats Run() {
    TSyncStats Stats;
    SyncWithPeer(Engine, Loopback, Peer.Info().Port, Stats);
    return Stats;
  }

  TTempFolder Local;
  TFileList List;
  platform::TSpinLock Lock;
  TSyncEngine Engine{Local.Path(), List, Lock};
  TListingPeer Peer;
};

// A version made here and the peer's, made apart from one they had in
// common: the peer's newer one takes the name and the one here stays beside
// it as a conflict copy. A save here while the copy is made is the newest
// version and stays: nothing is installed over it.
TEST_F(ListingPeerTest, AVersionMadeApartIsKeptBesideTheWinnerUnlessSavedMeanwhile) {
  Engine.ComputerName = "here";
  const struct {
    const char* Name;
    bool SavedDuringTheCopy;
    const char* AtName;
  } Cases[] = {
      {"kept.txt", false, "the peer's, newer"},
      {"saved.txt", true, "saved during the copy"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Peer.List(Case.Name, "as it was", BaseDays);
    Peer.Alike(Case.Name);
    Peer.List(Case.Name, "the peer's, newer", BaseDays + 20 * Second);
    LocalFile(Case.Name, "mine", BaseDays + 10 * Second);
    Engine.OnConflictCopied = [&](const std::string& Name) {
      if (Case.SavedDuringTheCopy) Local.Write(Name, Case.AtName);
    };
    Run();
    EXPECT_EQ(Local.Read(Case.Name), Case.AtName);
    const std::string CopyName =
        ConflictCopyName(Case.Name, "here", ModifiedUnixTime(BaseDays + 10 * Second).Seconds);
    EXPECT_EQ(Local.Read(CopyName), "mine");
  }
}

// A peer's deletions reach this side with a run, notice or no notice, in
// a list of changes or a whole list: the file goes where it is here in the
// version the peer deleted (or an older one); a version changed here after
// that one stays (it goes to the peers as a change).
TEST_F(ListingPeerTest, ARunTakesOnThePeersDeletionsOfTheVersionHere) {
  for (const bool Whole : {false, true}) {
    SCOPED_TRACE(Whole ? "whole list" : "changes since");
    const std::string Dir = Whole ? "whole/" : "since/";
    const struct {
      std::string Name;
      std::string Here;  // content here; the peer's is "same"
      double HereDays;
      bool Deleted;
    } Cases[] = {
        {Dir + "same.txt", "same", BaseDays, true},
        {Dir + "edited-here.txt", "edited here", BaseDays + 0.1, false},
        {Dir + "touched-here.txt", "same", BaseDays + 0.1, false},
        {Dir + "older-here.txt", "an older copy", BaseDays - 0.1, true},
    };
    for (const auto& Case : Cases) {
      Peer.List(Case.Name, "same", BaseDays);
      LocalFile(Case.Name, Case.Here, Case.HereDays);
    }
    Peer.List(Dir + "kept.txt", "kept", BaseDays);
    Run();  // where the peer's list stands
    Peer.Forgetful = Whole;
    for (const auto& Case : Cases) Peer.Delete(Case.Name);
    const TSyncStats Stats = Run();
    EXPECT_FALSE(Stats.Unfinished);
    for (const auto& Case : Cases) {
      EXPECT_EQ(!fs::exists(Local / Case.Name), Case.Deleted) << Case.Name;
      std::lock_guard<platform::TSpinLock> Hold(Lock);
      EXPECT_EQ(List.Find(Case.Name) == nullptr, Case.Deleted) << Case.Name;
    }
    EXPECT_TRUE(fs::exists(Local / (Dir + "kept.txt")));
    Peer.Forgetful = false;
  }
}

// The peer's execute bit comes with a download; a chmod alone there reaches
// the file here in place, without a transfer, from a list of changes; a
// whole list, where a bit unlike ours may be the older one, leaves it. A
// system without the bit neither tells nor takes one.
TEST_F(ListingPeerTest, TheExecuteBitComesWithTheFileAndAChmodAloneInPlace) {
  const bool Bits = platform::FilesHaveExecuteBit;
  auto Here = [&](const std::string& Name) {
    std::lock_guard<platform::TSpinLock> Hold(Lock);
    const TFileEntry* Entry = List.FindExact(Name);
    const bool Listed = Entry != nullptr && Entry->Executable;
    EXPECT_EQ(platform::StatBelow(Local.Path(), Name).Executable, Listed) << Name;
    return Listed;
  };
  Peer.List("run.sh", "#!/bin/sh", BaseDays);
  Peer.SetExecutable("run.sh", true);
  Peer.List("notes.txt", "plain", BaseDays);
  EXPECT_EQ(Run().Received, 2);
  EXPECT_EQ(Here("run.sh"), Bits);
  EXPECT_FALSE(Here("notes.txt"));

  const struct {
    const char* What;
    const char* Name;
    bool Executable;
    bool Whole;
    bool Expected;
  } Steps[] = {
      {"chmod -x there", "run.sh", false, false, false},
      {"chmod +x there", "notes.txt", true, false, Bits},
      {"chmod +x there, whole list", "run.sh", true, true, false},
      {"chmod -x there, whole list", "notes.txt", false, true, Bits},
  };
  for (const auto& Step : Steps) {
    SCOPED_TRACE(Step.What);
    Peer.Forgetful = Step.Whole;
    Peer.SetExecutable(Step.Name, Step.Executable);
    const TSyncStats Stats = Run();
    EXPECT_EQ(Stats.Received, 0);
    EXPECT_FALSE(Stats.Unfinished);
    EXPECT_EQ(Here(Step.Name), Step.Expected);
    EXPECT_EQ(Local.Read(Step.Name), Step.Name == std::string("run.sh") ? "#!/bin/sh" : "plain");
  }
  Peer.Forgetful = false;
}

// A file put back here right after a peer's deletion took it (a restore
// keeps the old time) stays: the peer's deletion, told again by a notice or
// a run, does not take it again, and the peer fetches it back instead of
// telling its deletion again.
TEST_F(ListingPeerTest, AFileMadeAgainAfterAPeersDeletionStaysOnBothSides) {
  Peer.List("r.txt", "restore me", BaseDays);
  LocalFile("r.txt", "restore me", BaseDays);
  Run();
  Peer.Delete("r.txt");
  const TPeerInfo From = Peer.Info();
  ApplyRemoteDelete(Engine, "r.txt", &From);
  ASSERT_FALSE(fs::exists(Local / "r.txt"));
  // Restored, as the watcher then reports it.
  LocalFile("r.txt", "restore me", BaseDays);
  Engine.Deleted.Forget("r.txt");
  ApplyRemoteDelete(Engine, "r.txt", &From);
  Run();
  EXPECT_TRUE(fs::exists(Local / "r.txt"));
  // The peer, in its turn, runs against this side.
  TTcpServerThread::TCallbacks Callbacks;
  Callbacks.ListChanges = [this](uint64_t Since, TListChanges& Changes) {
    ListChangesSince(Engine, Since, Changes);
  };
  TTcpServerThread Here(0, Local.Path(), List.Entries(), Lock, Callbacks);
  TSyncStats Stats;
  SyncWithPeer(Peer.Engine, Loopback, Here.ListeningPort(), Stats);
  EXPECT_TRUE(fs::exists(Peer.Folder / "r.txt"));
  EXPECT_TRUE(fs::exists(Local / "r.txt"));
}

// A delete notice takes a file here only where the sender's list held that
// name as a file and holds it no more. A folder, a link or a pipe of that
// name on the sender (where it passed our file over) is no file of ours; a
// peer that cannot be asked keeps the file here; a peer too old to be
// asked is taken at its word, as before.
TEST_F(ListingPeerTest, ADeleteNoticeTakesAFileOnlyWhereTheSendersListDroppedThatName) {
  Peer.List("dropped.txt", "d", BaseDays);
  Peer.List("Spelt.txt", "s", BaseDays);
  Peer.List("still-listed.txt", "l", BaseDays);
  Peer.List("folder-there/inner.txt", "i", BaseDays);
  Peer.Drop("dropped.txt");
  Peer.Drop("Spelt.txt");
  testing::TFakePeer Old({}, {});
  TPeerInfo OldPeer;
  OldPeer.Address = Loopback;
  OldPeer.Port = Old.Port();
  TPeerInfo Closed;
  Closed.Address = Loopback;
  Closed.Port = TTcpServerThread(0, Local.Path(), {}, Lock, {}).ListeningPort();
  TPeerInfo Left;  // no longer in the table: no port to ask at
  Left.Address = Loopback;
  struct TCase {
    const char* Name;  // the notice's and the file's here
    TPeerInfo From;
    bool Deleted;
  };
  const TCase Cases[] = {
      {"dropped.txt", Peer.Info(), true},
      {"folder-there", Peer.Info(), false},
      {"a-link-or-pipe-there", Peer.Info(), false},
      {"still-listed.txt", Peer.Info(), false},
      // Told again by the peer in the spelling of our list.
      {"SPELT.TXT", Peer.Info(), true},
      {"from-an-old-peer.txt", OldPeer, true},
      {"from-a-peer-not-answering.txt", Closed, false},
      {"from-a-peer-that-left.txt", Left, false},
  };
  for (const TCase& Case : Cases) LocalFile(Case.Name, "ours", BaseDays);
  for (const TCase& Case : Cases) {
    ApplyRemoteDelete(Engine, Case.Name, &Case.From);
    EXPECT_EQ(!fs::exists(Local / Case.Name), Case.Deleted) << Case.Name;
    EXPECT_EQ(List.Find(Case.Name) == nullptr, Case.Deleted) << Case.Name;
  }
}

// A sender whose memory of removals no longer reaches back (many thousand
// files deleted at once) answers with its whole list: a name it lists
// neither as a file nor as a folder goes here, so that a large deletion
// still reaches every peer; one it still lists stays.
TEST_F(ListingPeerTest, ASenderThatHasForgottenItsRemovalsIsJudgedByItsWholeList) {
  Peer.List("dropped.txt", "d", BaseDays);
  Peer.List("still-listed.txt", "l", BaseDays);
  Peer.List("folder-there/inner.txt", "i", BaseDays);
  Peer.Drop("dropped.txt");
  Peer.Forgetful = true;
  const struct {
    const char* Name;
    bool Deleted;
  } Cases[] = {{"dropped.txt", true}, {"still-listed.txt", false}, {"folder-there", false}};
  for (const auto& Case : Cases) LocalFile(Case.Name, "ours", BaseDays);
  const TPeerInfo From = Peer.Info();
  for (const auto& Case : Cases) {
    ApplyRemoteDelete(Engine, Case.Name, &From);
    EXPECT_EQ(!fs::exists(Local / Case.Name), Case.Deleted) << Case.Name;
  }
}

// The same under way: the sender's list keeps changing and runs take it in
// while the notices come, from several threads at once, for names it has
// just dropped and for names it never listed. Each dropped one goes, each
// other one stays.
TEST_F(ListingPeerTest, WhileTheSendersListChangesAndRunsTakeItInOnlyDroppedNamesGo) {
  constexpr int Count = 60;
  auto Dropped = [](int i) { return "dropped/f" + std::to_string(i) + ".txt"; };
  auto Shadowed = [](int i) { return "shadowed/f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < Count; ++i) {
    LocalFile(Dropped(i), "ours", BaseDays);
    LocalFile(Shadowed(i), "ours", BaseDays);
    Peer.List(Dropped(i), "ours", BaseDays);
  }
  std::atomic<int> DroppedSoFar{0};
  std::atomic<bool> Done{false};
  std::thread Sender([&] {
    for (int i = 0; i < Count; ++i) {
      // Other names come and go around each drop.
      Peer.List("churn/c" + std::to_string(i) + ".txt", "c", BaseDays);
      if (i % 3 == 0) Peer.Drop("churn/c" + std::to_string(i / 2) + ".txt");
      Peer.Drop(Dropped(i));
      DroppedSoFar = i + 1;
    }
  });
  std::thread Runs([&] {
    while (!Done) Run();
  });
  std::vector<std::thread> Receivers;
  for (int Part = 0; Part < 2; ++Part) {
    Receivers.emplace_back([&, Part] {
      const TPeerInfo From = Peer.Info();
      for (int i = Part; i < Count; i += 2) {
        // A notice goes out once the name has left the sender's list.
        while (DroppedSoFar <= i) std::this_thread::yield();
        ApplyRemoteDelete(Engine, Shadowed(i), &From);
        ApplyRemoteDelete(Engine, Dropped(i), &From);
      }
    });
  }
  for (std::thread& Receiver : Receivers) Receiver.join();
  Sender.join();
  Done = true;
  Runs.join();
  for (int i = 0; i < Count; ++i) {
    EXPECT_FALSE(fs::exists(Local / Dropped(i))) << Dropped(i);
    EXPECT_EQ(Local.Read(Shadowed(i)), "ours") << Shadowed(i);
  }
}

// A file passed over for a folder in its way is not among the changes of
// the peer's list since: once the folder has gone, it is fetched all the same.
TEST_F(ListingPeerTest, AFilePassedOverForAFolderInItsWayComesOnceTheFolderHasGone) {
  Peer.List("x", "the peer's file", BaseDays);
  Local.MakeDir("x");
  EXPECT_EQ(Run().Received, 0);
  Peer.List("other.txt", "a change since", BaseDays);
  EXPECT_EQ(Run().Received, 1);
  fs::remove(fs::u8path(Local / "x"));
  EXPECT_EQ(Run().Received, 1);
  EXPECT_EQ(Local.Read("x"), "the peer's file");
}

// The list can be a moment behind the disk: a file saved here just before
// a peer's deletion of the version listed arrives (by notice or by a run)
// is that save, not the version deleted. It stays, and is told as a change.
TEST_F(ListingPeerTest, ASaveTheListHasNotSeenYetIsNotTakenByAPeersDeletion) {
  std::vector<std::string> ToldChanged;
  Engine.OnChangedHere = [&](const std::string& Name) { ToldChanged.push_back(Name); };
  for (const bool ByNotice : {true, false}) {
    const std::string Name = ByNotice ? "notice.txt" : "run.txt";
    SCOPED_TRACE(Name);
    Peer.List(Name, "same", BaseDays);
    LocalFile(Name, "same", BaseDays);
    Run();
    // Saved here; the watcher has not told the list yet.
    Local.Write(Name, "saved here");
    const TUnixTime Time = ModifiedUnixTime(BaseDays + 0.1);
    platform::SetFileModifiedUnix(Local / Name, Time.Seconds, Time.Nanoseconds);
    Peer.Delete(Name);
    if (ByNotice) {
      const TPeerInfo From = Peer.Info();
      EXPECT_TRUE(ApplyRemoteDelete(Engine, Name, &From));
    } else {
      EXPECT_FALSE(Run().Unfinished);
    }
    EXPECT_EQ(Local.Read(Name), "saved here");
    EXPECT_TRUE(ListTrash(Local.Path()).empty());
  }
  // (Told again by any later look while the list still lags.)
  ToldChanged.erase(std::unique(ToldChanged.begin(), ToldChanged.end()), ToldChanged.end());
  EXPECT_EQ(ToldChanged, (std::vector<std::string>{"notice.txt", "run.txt"}));
}

// Where the disk folds letter case, a peer's list of changes may bring its
// second spelling of a file alone: it is passed over with its line as it is
// when the whole list shows both. A change of letter case alone on the
// peer is one file, and reaches ours.
TEST_F(ListingPeerTest, ASecondSpellingThatComesAloneIsPassedOverWhereTheDiskFoldsCase) {
  const TNameCaseFor Folded(true);
  struct TCase {
    const char* First;
    const char* Second;
    bool KeepsTheFirst;  // the peer still lists First
    const char* Expected;
  };
  const TCase Cases[] = {
      {"Readme.txt", "README.txt", true, "first"},
      {"Notes.txt", "NOTES.txt", false, "second, newer"},
  };
  for (const TCase& Case : Cases) {
    Peer.List(Case.First, "first", BaseDays);
    LocalFile(Case.First, "first", BaseDays);
  }
  EXPECT_EQ(Run().Received, 0);
  for (const TCase& Case : Cases) {
    if (!Case.KeepsTheFirst) Peer.Drop(Case.First);
    Peer.List(Case.Second, "second, newer", BaseDays + 10 * Second);
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Run();
  const std::string Said =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(List.Size(), 2u);
  for (const TCase& Case : Cases) {
    EXPECT_EQ(Local.Read(Case.First), Case.Expected) << Case.Second;
    // Where the console is no stream (Windows), its lines are not caught here.
    if (Said.empty()) continue;
    const std::string Line = std::string(Case.Second) + ": one file here with " + Case.First;
    EXPECT_EQ(Said.find(Line) != std::string::npos, Case.KeepsTheFirst) << Case.Second << "\n"
                                                                          << Said;
  }
}

// Sizes come from the peer's list as it sent them: none may overflow the
// sum a batch keeps (the sanitizer build shows it).
TEST(Batches, AnySizeAPeerListsIsTaken) {
  const int64_t Sizes[] = {INT64_MIN, INT64_MIN, -1, 5, INT64_MIN};
  TFileEntries Remote;
  for (int64_t Size : Sizes) Remote.push_back({"f" + std::to_string(Remote.size()), Size, 0, ""});
  std::vector<TFetchJob> Jobs;
  for (const TFileEntry& R : Remote) Jobs.push_back(TFetchJob{&R, R.Name, {}});
  const auto Batches = MakeBatches(std::move(Jobs));
  ASSERT_EQ(Batches.size(), 1u);
  EXPECT_EQ(Batches[0].size(), std::size(Sizes));
}

}  // namespace
}  // namespace pondix
