// The transfer server and client against each other on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "net/protocol.h"
#include "net/transfer_client.h"
#include "net/transfer_server.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/socket.h"
#include "fake_peer.h"
#include "links.h"
#include "temp_folder.h"

namespace pondix {
namespace {

namespace fs = std::filesystem;
using platform::TItemInfo;
using testing::Exchange;
using testing::TFakePeer;
using testing::TTempFolder;

const std::string Loopback = "127.0.0.1";

std::string Pattern(size_t Size) {
  std::string Data(Size, '\0');
  for (size_t i = 0; i < Size; ++i) Data[i] = char((i * 131 + i / 65536) & 0xFF);
  return Data;
}

// True when a download left a temporary file anywhere below Root.
bool HasTempFile(const std::string& Root) {
  for (const auto& Item : fs::recursive_directory_iterator(fs::u8path(Root))) {
    if (Item.path().filename().u8string().ends_with(u8".pondixtmp")) return true;
  }
  return false;
}

TDownloadOptions WithProgress(TProgressCallback OnProgress, int64_t Expected = -1) {
  TDownloadOptions Options;
  Options.OnProgress = std::move(OnProgress);
  Options.ExpectedSize = Expected;
  return Options;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Shared.Write("a.txt", "hello");
    Shared.Write("empty", "");
    Shared.Write("sub/dir/file.txt", "nested");
    Shared.MakeDir("folder");
    Files = {{"a.txt", 5, 25569.0, ""}, {"sub/dir/file.txt", 6, 25570.0, "abc"}};
    TTcpServerThread::TCallbacks Callbacks;
    Callbacks.OnDeleteNotice = [this](const std::string& Name, const std::string&) {
      Record("delete " + Name);
    };
    Callbacks.OnSyncRequest = [this](const std::string& Address) { Record("sync [" + Address + "]"); };
    Callbacks.OnClipboard = [this](const std::string& Text) { Record("clip " + Text); };
    Callbacks.IsKnownPeer = [this](const std::string&) {
      ++KnownPeerAsks;
      return KnownPeer.load();
    };
    Server = std::make_unique<TTcpServerThread>(0, Shared.Path(), Files, FilesLock, Callbacks);
    Port = Server->ListeningPort();
    ASSERT_NE(Port, 0);
  }
  void TearDown() override { Server.reset(); }

  void Record(const std::string& Event) {
    std::lock_guard<std::mutex> Hold(EventsLock);
    Events.push_back(Event);
  }
  std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> Hold(EventsLock);
    return std::move(Events);
  }
  // Installs the peer's Name as LocalName in the Local folder.
  bool Download(const std::string& Name, const std::string& LocalName, int64_t Expected = -1,
                TDownloadOptions Options = {}) {
    Options.ExpectedSize = Expected;
    return DownloadFile(Loopback, Port, Name, Local.Path(), LocalName, Options);
  }

  TTempFolder Shared, Local;
  TFileEntries Files;
  platform::TSpinLock FilesLock;
  std::atomic<bool> KnownPeer{true};
  std::atomic<int> KnownPeerAsks{0};
  std::unique_ptr<TTcpServerThread> Server;
  uint16_t Port = 0;
  std::mutex EventsLock;
  std::vector<std::string> Events;
};

TEST_F(TransferTest, FileListTravelsWhole) {
  TFileEntries Remote;
  ASSERT_TRUE(RequestFileList(Loopback, Port, Remote));
  ASSERT_EQ(Remote.size(), 2u);
  EXPECT_EQ(Remote[1].Name, "sub/dir/file.txt");
  EXPECT_EQ(Remote[1].Size, 6);
  EXPECT_EQ(Remote[1].Modified, 25570.0);
  EXPECT_EQ(Remote[1].Hash, "abc");
  {
    std::lock_guard<platform::TSpinLock> Hold(FilesLock);
    Files.clear();
  }
  EXPECT_EQ(Exchange(Port, "\x01"), std::string("\x04\0\0\0\0\0\0\0", 8));
}

TEST_F(TransferTest, DownloadsFilesIntoNewFolders) {
  Local.MakeDir("x");
  std::vector<std::string> Created;
  TDownloadOptions Options;
  Options.OnDirectoryCreated = [&](const std::string& Directory) { Created.push_back(Directory); };
  Options.ModifiedUnix = 1234567890;
  ASSERT_TRUE(Download("sub/dir/file.txt", "x/y/z/file.txt", -1, Options));
  EXPECT_EQ(Local.Read("x/y/z/file.txt"), "nested");
  EXPECT_FALSE(HasTempFile(Local.Path()));
  // Only the folders this download made, parents first; "x" was there.
  EXPECT_EQ(Created, (std::vector<std::string>{"x/y", "x/y/z"}));
  EXPECT_EQ(platform::StatBelow(Local.Path(), "x/y/z/file.txt").ModifiedUnix, 1234567890);

  std::vector<int64_t> Calls;
  ASSERT_TRUE(Download("empty", "empty", -1,
                       WithProgress([&](int64_t Done, int64_t) { Calls.push_back(Done); })));
  EXPECT_TRUE(platform::FileExists(Local / "empty"));
  EXPECT_TRUE(Calls.empty());  // nothing to report for an empty file
}

TEST_F(TransferTest, LargeFileIsStreamedInPieces) {
  const std::string Data = Pattern(3 * 65536 + 17);
  Shared.Write("big.bin", Data);
  std::vector<std::pair<int64_t, int64_t>> Calls;
  ASSERT_TRUE(Download("big.bin", "big.bin", int64_t(Data.size()),
                       WithProgress([&](int64_t Done, int64_t Total) {
                         Calls.push_back({Done, Total});
                       })));
  EXPECT_EQ(Local.Read("big.bin"), Data);
  ASSERT_EQ(Calls.size(), 4u);
  EXPECT_EQ(Calls[0].first, 65536);
  EXPECT_EQ(Calls[2].first, 3 * 65536);
  EXPECT_EQ(Calls[3].first, int64_t(Data.size()));
  for (const auto& Call : Calls) EXPECT_EQ(Call.second, int64_t(Data.size()));
}

TEST_F(TransferTest, MissingFilesAndOtherThingsAnswerMinusOne) {
  const std::string MinusOne(8, '\xFF');
  // The trash at the root is never served; a folder of that name deeper is the user's.
  Shared.Write(".pondix-trash/a~2026-12-16_101502.txt", "kept");
  Shared.Write("docs/.pondix-trash/b.txt", "mine");
  const struct {
    const char* Name;
    std::string Answer;
  } Cases[] = {
      {"missing.txt", MinusOne},
      {"folder", MinusOne},
      {"a.txt/deeper", MinusOne},
      {"a.txt", std::string("\x05\0\0\0\0\0\0\0hello", 13)},
      {"empty", std::string(8, '\0')},
      {".pondix-trash/a~2026-12-16_101502.txt", MinusOne},
      {".PONDIX-TRASH/a~2026-12-16_101502.txt", MinusOne},
      {"docs/.pondix-trash/b.txt", std::string("\x04\0\0\0\0\0\0\0mine", 12)},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(Exchange(Port, EncodeNameRequest(cmdGetFile, Case.Name)), Case.Answer) << Case.Name;

  // A refused download creates neither folder nor file.
  EXPECT_FALSE(Download("missing.txt", "new/missing.txt"));
  EXPECT_FALSE(fs::exists(fs::u8path(Local / "new")));
}

TEST_F(TransferTest, RefusedRequestsGetNoAnswerAndNoCallback) {
  const std::string Refused[] = {
      EncodeNameRequest(cmdGetFile, "../outside"),
      EncodeNameRequest(cmdGetFile, "a..b"),
      EncodeNameRequest(cmdGetFile, ""),
      EncodeNameRequest(cmdGetFile, "/etc/passwd"),
      EncodeNameRequest(cmdGetFile, std::string(4097, 'a')),
      EncodeNameRequest(cmdDeleted, "../a.txt"),
      EncodeNameRequest(cmdDeleted, ""),
      std::string("\x02\x05\x00" "a.t", 6),  // shorter than announced
      std::string("\x00", 1),
      "\x06",
      std::string("\x05\0\0\0\0", 5),  // empty clipboard text
      std::string("\x05\x01\x00\x40\x06", 5) + "x",  // over the largest payload
  };
  for (const std::string& Request : Refused)
    EXPECT_EQ(Exchange(Port, Request), "") << "request of " << Request.size() << " bytes";
  EXPECT_TRUE(TakeEvents().empty());
  // The server serves on.
  EXPECT_TRUE(Download("a.txt", "a.txt"));
}

TEST_F(TransferTest, LongestNameIsAccepted) {
  std::string Longest(4096, 'n');
  EXPECT_EQ(Exchange(Port, EncodeNameRequest(cmdDeleted, Longest)), "");
  std::vector<std::string> Events = TakeEvents();
  ASSERT_EQ(Events.size(), 1u);
  EXPECT_EQ(Events[0].size(), 7u + 4096);
}

TEST_F(TransferTest, NoticesFromKnownPeersOnly) {
  SendDeleteNotice(Loopback, Port, "a.txt");
  SendClipboard(Loopback, Port, "abc");
  SendSyncRequest(Loopback, Port);
  // A 100 MiB clipboard text is the largest accepted.
  std::string Largest(MaxPayloadSize, 'c');
  SendClipboard(Loopback, Port, Largest);
  auto Wait = [&](size_t Count) {
    for (int i = 0; i < 6000; ++i) {  // a 100 MiB push takes a while under emulation
      {
        std::lock_guard<std::mutex> Hold(EventsLock);
        if (Events.size() >= Count) break;
      }
      platform::SleepMs(10);
    }
  };
  Wait(4);
  std::vector<std::string> Events = TakeEvents();
  ASSERT_EQ(Events.size(), 4u);
  std::sort(Events.begin(), Events.end());
  EXPECT_EQ(Events[0], "clip abc");
  EXPECT_EQ(Events[1].size(), 5u + MaxPayloadSize);
  EXPECT_TRUE(Events[1] == "clip " + Largest);  // not EXPECT_EQ: no 100 MiB failure text
  EXPECT_EQ(Events[2], "delete a.txt");
  EXPECT_EQ(Events[3], "sync []");  // loopback gives the empty address

  // From an address that is no known peer, deletes and clipboard are
  // dropped; a notice once the sender has had its time to become known.
  // The server is done with each request when it closes the connection.
  KnownPeer = false;
  std::string Clipboard(1, char(cmdClipboard));
  PutU32(Clipboard, 3);
  for (const std::string& Request : {EncodeNameRequest(cmdDeleted, "a.txt"), Clipboard + "abc",
                                     std::string(1, char(cmdSyncRequest))})
    EXPECT_EQ(Exchange(Port, Request), "");
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"sync []"});

  // A peer that has just arrived: its notice may come before this side has
  // taken in its hello. Known once the server has asked, its notice counts.
  const int AsksBefore = KnownPeerAsks;
  auto Noticed = std::async(std::launch::async, [&] {
    return Exchange(Port, EncodeNameRequest(cmdDeleted, "b.txt"));
  });
  for (int i = 0; i < 2000 && KnownPeerAsks == AsksBefore; ++i) platform::SleepMs(10);
  ASSERT_GT(KnownPeerAsks, AsksBefore) << "the server never asked after the sender";
  KnownPeer = true;
  EXPECT_EQ(Noticed.get(), "");
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"delete b.txt"});
}

TEST_F(TransferTest, SilentClientDoesNotBlockOthers) {
  auto Silent = platform::ConnectTcp(Loopback, Port, 5000);
  ASSERT_TRUE(Silent);
  auto HalfRequest = platform::ConnectTcp(Loopback, Port, 5000);
  ASSERT_TRUE(HalfRequest);
  HalfRequest->SendAll("\x02\x10", 2);
  int64_t Start = platform::TickMs();
  EXPECT_TRUE(Download("a.txt", "a.txt"));
  EXPECT_LT(platform::TickMs() - Start, 5000);  // not the 30 s a serial server would take
  // Stopping does not wait for requests that never complete.
  Start = platform::TickMs();
  Server.reset();
  EXPECT_LT(platform::TickMs() - Start, 5000);
}

TEST_F(TransferTest, FileGrowingWhileSentGivesTheSizeAtOpening) {
  const std::string Data = Pattern(16 << 20);
  Shared.Write("growing.bin", Data);
  bool Appended = false;
  ASSERT_TRUE(
      Download("growing.bin", "growing.bin", -1, WithProgress([&](int64_t, int64_t) {
                 if (Appended) return;
                 Appended = true;
                 std::ofstream(fs::u8path(Shared / "growing.bin"), std::ios::binary | std::ios::app)
                     << std::string(100000, 'x');
               })));
  EXPECT_EQ(Local.Read("growing.bin"), Data);
}

TEST_F(TransferTest, FileShrinkingWhileSentFailsCleanly) {
  Shared.Write("shrinking.bin", Pattern(64 << 20));
  Local.Write("shrinking.bin", "old content");
  bool Cut = false;
  EXPECT_FALSE(Download("shrinking.bin", "shrinking.bin", -1, WithProgress([&](int64_t, int64_t) {
                          if (Cut) return;
                          Cut = true;
                          fs::resize_file(fs::u8path(Shared / "shrinking.bin"), 1000);
                        })));
  EXPECT_EQ(Local.Read("shrinking.bin"), "old content");
  EXPECT_FALSE(HasTempFile(Local.Path()));
}

TEST_F(TransferTest, ReplacesExistingFilesOnlyOnSuccess) {
  Local.Write("a.txt", "old");
  ASSERT_TRUE(Download("a.txt", "a.txt"));
  EXPECT_EQ(Local.Read("a.txt"), "hello");
  Local.Write("missing.txt", "keep");
  EXPECT_FALSE(Download("missing.txt", "missing.txt"));
  EXPECT_EQ(Local.Read("missing.txt"), "keep");
  // A size other than the list announced is refused before anything is written.
  EXPECT_FALSE(Download("a.txt", "other.txt", 4));
  EXPECT_FALSE(platform::FileExists(Local / "other.txt"));
  EXPECT_FALSE(HasTempFile(Local.Path()));
}

// The caller may put the received file in place itself (the trash keeps the
// old one first); when it fails, nothing of the download stays.
TEST_F(TransferTest, InstallTakesThePlaceOfTheReplace) {
  Local.Write("a.txt", "old");
  TDownloadOptions Options;
  std::vector<std::string> Installs;
  Options.Install = [&](const std::string& TempRel, const std::string& LocalName) {
    Installs.push_back(LocalName);
    EXPECT_EQ(Local.Read(TempRel), "hello");
    EXPECT_EQ(Local.Read(LocalName), "old");
    platform::ReplaceBelow(Local.Path(), TempRel, LocalName);
  };
  ASSERT_TRUE(Download("a.txt", "a.txt", -1, Options));
  EXPECT_EQ(Installs, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Local.Read("a.txt"), "hello");

  Local.Write("b.txt", "old");
  Options.Install = [](const std::string&, const std::string& LocalName) {
    throw platform::TError("cannot keep " + LocalName);
  };
  EXPECT_THROW(Download("a.txt", "b.txt", -1, Options), platform::TError);
  EXPECT_EQ(Local.Read("b.txt"), "old");
  EXPECT_FALSE(HasTempFile(Local.Path()));
}

TEST_F(TransferTest, LinksInsideTheFolderAreNotFollowed) {
  TTempFolder Outside;
  Outside.Write("secret.txt", "secret");
  if (!testing::MakeLink(Outside.Path(), Shared / "out", true)) {
    GTEST_SKIP() << "cannot make links to folders here";
  }
  const std::string MinusOne(8, '\xFF');
  EXPECT_EQ(Exchange(Port, EncodeNameRequest(cmdGetFile, "out/secret.txt")), MinusOne);
  // A junction and a link to a file, where they can be made.
  if (testing::MakeJunction(Outside.Path(), Shared / "junction")) {
    EXPECT_EQ(Exchange(Port, EncodeNameRequest(cmdGetFile, "junction/secret.txt")), MinusOne);
  }
  if (testing::MakeLink(Outside / "secret.txt", Shared / "link.txt", false)) {
    EXPECT_EQ(Exchange(Port, EncodeNameRequest(cmdGetFile, "link.txt")), MinusOne);
  }
}

TEST_F(TransferTest, UnreachablePeersFailQuietly) {
  uint16_t Closed = Port;
  Server.reset();  // nothing listens there now
  TFileEntries Remote = {{"stale", 1, 0, ""}};
  EXPECT_FALSE(RequestFileList(Loopback, Closed, Remote));
  EXPECT_TRUE(Remote.empty());
  EXPECT_FALSE(Download("a.txt", "a.txt"));
  SendDeleteNotice(Loopback, Closed, "a.txt");
  SendSyncRequest(Loopback, Closed);
  SendClipboard(Loopback, Closed, "x");
  EXPECT_FALSE(DownloadFile("not-an-address", Closed, "a.txt", Local.Path(), "a.txt"));
}

TEST_F(TransferTest, StopDoesNotWaitForASlowReader) {
  Shared.Write("large.bin", Pattern(32 << 20));
  auto Reader = platform::ConnectTcp(Loopback, Port, 5000);
  ASSERT_TRUE(Reader);
  std::string Request = EncodeNameRequest(cmdGetFile, "large.bin");
  Reader->SendAll(Request.data(), Request.size());
  char Size[8];
  ASSERT_TRUE(Reader->ReceiveExact(Size, 8));  // being served now; then it stops reading
  int64_t Start = platform::TickMs();
  Server.reset();
  EXPECT_LT(platform::TickMs() - Start, 5000);
}

TEST_F(TransferTest, TwoDownloadsOfOneFileNeverMix) {
  TTempFolder Other;
  const std::string First(4 << 20, 'A'), Second(2 << 20, 'B');
  Shared.Write("f.bin", First);
  Other.Write("f.bin", Second);
  TFileEntries OtherFiles;
  platform::TSpinLock OtherLock;
  TTcpServerThread OtherServer(0, Other.Path(), OtherFiles, OtherLock, {});
  uint16_t OtherPort = OtherServer.ListeningPort();
  for (int Round = 0; Round < 3; ++Round) {
    Local.Write("f.bin", "old");  // each round replaces a file of its own
    bool FromFirst = false, FromSecond = false;
    // A replace the other one keeps failing throws for this name only, as
    // the sync engine expects: that download then simply did not happen.
    auto Quietly = [](auto Fetch) {
      try {
        return Fetch();
      } catch (const platform::TError&) {
        return false;
      }
    };
    std::thread Racer([&] {
      FromSecond = Quietly([&] {
        return DownloadFile(Loopback, OtherPort, "f.bin", Local.Path(), "f.bin");
      });
    });
    FromFirst = Quietly([&] { return Download("f.bin", "f.bin"); });
    Racer.join();
    // The file is whole, from a download that said it installed it.
    const std::string Result = Local.Read("f.bin");
    EXPECT_TRUE((Result == First && FromFirst) || (Result == Second && FromSecond))
        << "a file of " << Result.size() << " bytes; first " << FromFirst << ", second "
        << FromSecond;
    EXPECT_FALSE(HasTempFile(Local.Path()));
  }
}

TEST(TransferClient, BadListLengthsAreFailures) {
  for (uint32_t Length : {0u, MaxPayloadSize + 1}) {
    std::string Answer;
    PutU32(Answer, Length);
    TFakePeer Peer({{"a.txt", 1, 1.0, ""}}, {});
    Peer.AnswerNextListWith(Answer + std::string(100, '\0'));
    TFileEntries Remote = {{"stale", 1, 0, ""}};
    EXPECT_FALSE(RequestFileList(Loopback, Peer.Port(), Remote)) << Length;
    EXPECT_TRUE(Remote.empty()) << Length;
  }
}

TEST(TransferClient, ConnectionBreakingMidFileKeepsTheOldFile) {
  TTempFolder Local;
  Local.Write("t.bin", "old");
  TFakePeer Peer({}, {{"t.bin", std::string(1000, 'x')}});
  Peer.BreakNextFileAfter(500);
  EXPECT_FALSE(DownloadFile(Loopback, Peer.Port(), "t.bin", Local.Path(), "t.bin"));
  EXPECT_EQ(Local.Read("t.bin"), "old");
  EXPECT_FALSE(HasTempFile(Local.Path()));
}

TEST(TransferClient, CancelEndsADownloadMidFile) {
  TTempFolder Local;
  Local.Write("t.bin", "old");
  TFakePeer Peer({}, {{"t.bin", std::string(1 << 20, 'x')}});
  Peer.StallNextFileAfter(100000);
  TTransferCancel Cancel;
  std::atomic<int64_t> Received{0};
  TDownloadOptions Options;
  Options.Cancel = &Cancel;
  Options.OnProgress = [&](int64_t Done, int64_t) { Received = Done; };
  std::atomic<bool> Result{true};
  std::thread Downloader([&] {
    Result = DownloadFile(Loopback, Peer.Port(), "t.bin", Local.Path(), "t.bin", Options);
  });
  for (int i = 0; i < 1000 && Received == 0; ++i) platform::SleepMs(10);
  ASSERT_GT(Received, 0);  // the first piece is in: now it waits for more
  const int64_t Start = platform::TickMs();
  Cancel.Cancel();
  Downloader.join();
  EXPECT_LT(platform::TickMs() - Start, 30000);  // not the 300 s idle limit
  EXPECT_FALSE(Result);
  EXPECT_EQ(Local.Read("t.bin"), "old");
  EXPECT_FALSE(HasTempFile(Local.Path()));
  // Once cancelled, later downloads do not start.
  EXPECT_FALSE(DownloadFile(Loopback, Peer.Port(), "t.bin", Local.Path(), "new/t.bin", Options));
  EXPECT_FALSE(fs::exists(fs::u8path(Local / "new")));
}

// Every way a file comes in gives it the time asked for, to the part of a
// second.
TEST_F(TransferTest, InstalledFilesGetTheirTimeWithItsPartOfASecond) {
  const int64_t BigSize = ResumeMinSize + 1000;
  Shared.Write("big.bin", Pattern(size_t(BigSize)));
  // The version asked for: a peer's file of another time is not taken.
  ASSERT_TRUE(platform::SetFileModifiedUnix(Shared / "big.bin", 1700000000));
  TPeerAbilities Peer;
  const std::function<bool(const TDownloadOptions&)> Ways[] = {
      [&](const TDownloadOptions& Options) {
        return DownloadFile(Loopback, Port, "a.txt", Local.Path(), "got", Options);
      },
      [&](const TDownloadOptions& Options) {
        std::vector<TBatchResult> Results;
        TDownloadOptions Batch;
        Batch.Peer = &Peer;
        return DownloadFiles(Loopback, Port, Local.Path(),
                             {{"a.txt", "got", Options.ModifiedUnix, Options.ModifiedNs}}, Batch,
                             Results, {}) &&
               Results[0].Outcome == TBatchResult::brInstalled;
      },
      [&](TDownloadOptions Options) {  // through a part, as a large file goes
        Options.Peer = &Peer;
        Options.ExpectedSize = BigSize;
        return DownloadFile(Loopback, Port, "big.bin", Local.Path(), "got", Options);
      },
  };
  const char* const WayNames[] = {"single", "batch", "through a part"};
  for (size_t Way = 0; Way < std::size(Ways); ++Way) {
    for (const int32_t Ns : {250000000, 999999900, 0}) {
      TDownloadOptions Options;
      Options.ModifiedUnix = 1700000000;
      Options.ModifiedNs = Ns;
      ASSERT_TRUE(Ways[Way](Options)) << WayNames[Way] << ", " << Ns << " ns";
      const TItemInfo Got = platform::StatBelow(Local.Path(), "got");
      EXPECT_EQ(Got.ModifiedUnix, 1700000000) << WayNames[Way] << ", " << Ns << " ns";
      EXPECT_EQ(Got.ModifiedNs, Ns) << WayNames[Way] << ", " << Ns << " ns";
    }
  }
  EXPECT_FALSE(Peer.LacksGetFiles);
  EXPECT_FALSE(HasTempFile(Local.Path()));
}

// Several files down one connection, each installed as a single download
// would be; what the peer lacks or this side cannot write leaves the rest be.
TEST_F(TransferTest, BatchAnswersEveryNameInItsOrder) {
  Local.Write("afile", "in the way of a folder");
  Local.MakeDir("adir");
  std::vector<TBatchFile> Batch = {
      {"a.txt", "a.txt", 1000},       {"missing", "missing", 0},
      {"folder", "folder", 0},        {"a.txt", "afile/a.txt", 0},
      {"sub/dir/file.txt", "x/y.txt", 0}, {"a.txt", "adir", 0},
      {"empty", "empty", 0}};
  using R = TBatchResult;
  std::vector<R::TOutcome> Expected = {R::brInstalled, R::brMissing,   R::brMissing, R::brFailed,
                                       R::brInstalled, R::brFailed, R::brInstalled};
  try {
    fs::create_symlink("a.txt", fs::u8path(Shared / "link.txt"));
    Batch.push_back({"link.txt", "link.txt", 0});
    Expected.push_back(R::brMissing);
  } catch (const fs::filesystem_error&) {
    // no links here: the rest still holds
  }
  TPeerAbilities Peer;
  TDownloadOptions Options;
  Options.Peer = &Peer;
  std::vector<TBatchResult> Results;
  std::vector<size_t> Installed;
  ASSERT_TRUE(DownloadFiles(Loopback, Port, Local.Path(), Batch, Options, Results,
                            [&](size_t Index) { Installed.push_back(Index); }));
  ASSERT_EQ(Results.size(), Batch.size());
  for (size_t i = 0; i < Batch.size(); ++i) {
    EXPECT_EQ(Results[i].Outcome, Expected[i]) << Batch[i].LocalName;
    EXPECT_EQ(Results[i].Error.empty(), Expected[i] != R::brFailed) << Batch[i].LocalName;
  }
  EXPECT_EQ(Installed, (std::vector<size_t>{0, 4, 6}));
  EXPECT_EQ(Local.Read("a.txt"), "hello");
  EXPECT_EQ(platform::FileModifiedUnix(Local / "a.txt"), 1000);
  EXPECT_EQ(Local.Read("x/y.txt"), "nested");
  EXPECT_EQ(Local.Read("empty"), "");
  EXPECT_EQ(Local.Read("afile"), "in the way of a folder");
  EXPECT_TRUE(fs::is_directory(fs::u8path(Local / "adir")));
  for (const char* Absent : {"missing", "folder", "link.txt"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::u8path(Local / Absent)))) << Absent;
  EXPECT_FALSE(HasTempFile(Local.Path()));
  EXPECT_FALSE(Peer.LacksGetFiles);
}

// The newer requests byte for byte: each batch answer is what cmdGetFile
// answers for that name, and what is refused gets no answer at all.
TEST_F(TransferTest, BatchAndOffsetRequestsOnTheWire) {
  const int64_t Time = 1700000000;
  ASSERT_TRUE(platform::SetFileModifiedUnix(Shared / "a.txt", Time));
  auto Size = [](int64_t Value) {
    std::string Bytes;
    PutI64(Bytes, Value);
    return Bytes;
  };
  const std::string MinusOne = Size(-1);
  auto Rest = [](const char* Name, int64_t Offset, int64_t Length, int64_t Modified,
                 const std::string& Held) {
    platform::TSha256 Hash;
    Hash.Update(Held.data(), Held.size());
    return EncodeGetFileRestRequest(Name, Offset, Length, Modified, Hash.Final());
  };
  std::string Count0(1, char(cmdGetFiles)), Count1025(1, char(cmdGetFiles));
  PutU16(Count0, 0);
  PutU16(Count1025, uint16_t(MaxBatchFiles + 1));
  const std::vector<std::string> TooManyNameBytes(MaxBatchNameBytes / MaxNameSize + 1,
                                                   std::string(MaxNameSize, 'n'));
  struct TCase {
    const char* What;
    std::string Request;
    std::string Answer;
  } Cases[] = {
      {"batch", EncodeGetFilesRequest({"a.txt", "missing", "sub/dir/file.txt", "a.txt"}),
       Size(5) + "hello" + MinusOne + Size(6) + "nested" + Size(5) + "hello"},
      {"batch with a name outside", EncodeGetFilesRequest({"a.txt", "../a.txt"}), ""},
      {"batch of none", Count0, ""},
      {"batch of too many", Count1025, ""},
      {"batch of too many name bytes", EncodeGetFilesRequest(TooManyNameBytes), ""},
      // The rest of a file only where the bytes before the offset are its
      // own; a peer's time is taken at any value, none overflows.
      {"rest from 2", Rest("a.txt", 2, 5, Time, "he"), Size(5) + "llo"},
      {"rest from the start", Rest("a.txt", 0, 5, Time, ""), Size(5) + "hello"},
      {"rest from the end", Rest("a.txt", 5, 5, Time, "hello"), Size(5)},
      {"beginning rewritten", Rest("a.txt", 2, 5, Time, "HE"), MinusOne},
      {"time a second off", Rest("a.txt", 2, 5, Time + 1, "he"), Size(5) + "llo"},
      {"time a second back", Rest("a.txt", 2, 5, Time - 1, "he"), Size(5) + "llo"},
      {"another time", Rest("a.txt", 2, 5, Time + 60, "he"), MinusOne},
      {"least time", Rest("a.txt", 2, 5, INT64_MIN, "he"), MinusOne},
      {"greatest time", Rest("a.txt", 2, 5, INT64_MAX, "he"), MinusOne},
      {"another size", Rest("a.txt", 2, 6, Time, "he"), MinusOne},
      {"missing file", Rest("missing", 0, 5, Time, ""), MinusOne},
      {"offset past the end", Rest("a.txt", 6, 5, Time, "hello!"), ""},
      {"negative offset", Rest("a.txt", -1, 5, Time, ""), ""},
      {"name outside", Rest("../a.txt", 0, 5, Time, ""), ""},
      // Size and time alone prove nothing: an older peer fetches whole.
      {"from 2 unproven", EncodeGetFileFromRequest("a.txt", 2, 5, Time), MinusOne},
      {"from 2 at the least time", EncodeGetFileFromRequest("a.txt", 2, 5, INT64_MIN), MinusOne},
      {"from 2 at the greatest time", EncodeGetFileFromRequest("a.txt", 2, 5, INT64_MAX), MinusOne},
      {"from a negative offset", EncodeGetFileFromRequest("a.txt", -1, 5, Time), ""},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Exchange(Port, Case.Request), Case.Answer) << Case.What;
}

// A download of a large file of Size bytes at time 5000 from Peer;
// FirstDone receives the bytes held at its first progress report.
TDownloadOptions LargeDownload(TPeerAbilities& Peer, int64_t Size, int64_t& FirstDone) {
  TDownloadOptions Options;
  Options.Peer = &Peer;
  Options.ExpectedSize = Size;
  Options.ModifiedUnix = 5000;
  Options.OnProgress = [&FirstDone](int64_t Done, int64_t) {
    if (FirstDone < 0) FirstDone = Done;
  };
  return Options;
}

// A large download that breaks keeps what it has, and the next one asks
// only for the rest, unless the peer's file is no longer the same.
TEST_F(TransferTest, BrokenLargeDownloadGoesOnFromWhereItStopped) {
  const int64_t Size = ResumeMinSize + 1000000;
  const std::string Content = Pattern(size_t(Size));
  Shared.Write("big.bin", Content);
  ASSERT_TRUE(platform::SetFileModifiedUnix(Shared / "big.bin", 5000));
  TPeerAbilities Abilities;
  int64_t FirstDone = -1;
  TDownloadOptions Options = LargeDownload(Abilities, Size, FirstDone);
  const int64_t Half = Size / 2;
  auto BreakAtHalf = [&] {
    TFakePeer Breaking({}, {{"big.bin", Content}});
    Breaking.BreakNextFileAfter(Half);
    EXPECT_FALSE(DownloadFile(Loopback, Breaking.Port(), "big.bin", Local.Path(), "big.bin",
                              Options));
    EXPECT_TRUE(HasTempFile(Local.Path()));  // the part waits
    EXPECT_FALSE(fs::exists(fs::u8path(Local / "big.bin")));
    FirstDone = -1;
  };

  BreakAtHalf();
  ASSERT_TRUE(DownloadFile(Loopback, Port, "big.bin", Local.Path(), "big.bin", Options));
  EXPECT_GT(FirstDone, Half);  // only the rest travelled
  EXPECT_EQ(Local.Read("big.bin"), Content);
  EXPECT_EQ(platform::FileModifiedUnix(Local / "big.bin"), 5000);
  EXPECT_FALSE(HasTempFile(Local.Path()));

  // Changed on the peer since the part was made: fetched whole.
  fs::remove(fs::u8path(Local / "big.bin"));
  BreakAtHalf();
  std::string Changed = Content;
  std::reverse(Changed.begin(), Changed.end());
  Shared.Write("big.bin", Changed);
  ASSERT_TRUE(platform::SetFileModifiedUnix(Shared / "big.bin", 6000));
  Options.ModifiedUnix = 6000;  // as the peer's list now says
  ASSERT_TRUE(DownloadFile(Loopback, Port, "big.bin", Local.Path(), "big.bin", Options));
  EXPECT_LE(FirstDone, int64_t(TransferChunkSize));
  EXPECT_EQ(Local.Read("big.bin"), Changed);
  EXPECT_FALSE(HasTempFile(Local.Path()));
  EXPECT_FALSE(Abilities.LacksGetFileRest);
}

// A part is continued only with the bytes of the peer's file as it is now.
// Each case breaks a download at half, changes the peer's file, and fetches
// again: the result is the peer's file, never old bytes with new ones.
TEST_F(TransferTest, ResumeContinuesOnlyThePeersCurrentFile) {
  const int64_t Size = ResumeMinSize + 1000000;
  const int64_t Half = Size / 2;
  const std::string Old = Pattern(size_t(Size));
  std::string Rewritten = Old;
  std::reverse(Rewritten.begin(), Rewritten.end());
  std::string TailChanged = Old;
  for (size_t i = size_t(Half) + 10; i < TailChanged.size(); i += 4096) TailChanged[i] ^= 0x55;
  struct TCase {
    const char* What;
    const std::string& Now;  // the peer's file when the download goes on
    bool Resumes;            // only the rest travels
  } Cases[] = {
      {"unchanged", Old, true},
      {"rewritten in place, same size and time", Rewritten, false},
      {"changed after the part only", TailChanged, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TPeerAbilities Abilities;
    int64_t FirstDone = -1;
    TDownloadOptions Options = LargeDownload(Abilities, Size, FirstDone);
    {
      TFakePeer Breaking({}, {{"big.bin", Old}});
      Breaking.BreakNextFileAfter(Half);
      ASSERT_FALSE(
          DownloadFile(Loopback, Breaking.Port(), "big.bin", Local.Path(), "big.bin", Options));
    }
    Shared.Write("big.bin", Case.Now);
    ASSERT_TRUE(platform::SetFileModifiedUnix(Shared / "big.bin", 5000));
    FirstDone = -1;
    ASSERT_TRUE(DownloadFile(Loopback, Port, "big.bin", Local.Path(), "big.bin", Options));
    EXPECT_TRUE(Local.Read("big.bin") == Case.Now) << "a mixed file";
    if (Case.Resumes) {
      EXPECT_GT(FirstDone, Half);
    } else {
      EXPECT_LE(FirstDone, int64_t(TransferChunkSize));
    }
    EXPECT_FALSE(HasTempFile(Local.Path()));
    fs::remove(fs::u8path(Local / "big.bin"));
  }
}

// A file that is another version than the list said (another size, or
// another time where the peer can tell) is not installed under the list's
// time: alone, in a batch, and with the answers after it still in step.
TEST_F(TransferTest, AnotherVersionThanListedIsNotInstalled) {
  const int64_t Time = 1700000000;
  ASSERT_TRUE(platform::SetFileModifiedUnix(Shared / "a.txt", Time));
  struct TCase {
    const char* What;
    int64_t Size;
    int64_t Modified;
    bool Installed;
  } Cases[] = {
      {"as listed", 5, Time, true},
      {"listed a second apart", 5, Time + 1, true},
      {"another size", 4, Time, false},
      {"another time", 5, Time + 3600, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TPeerAbilities Abilities;
    TDownloadOptions Options;
    Options.Peer = &Abilities;
    Options.ModifiedUnix = Case.Modified;
    EXPECT_EQ(Download("a.txt", "a.txt", Case.Size, Options), Case.Installed);
    EXPECT_EQ(fs::exists(fs::u8path(Local / "a.txt")), Case.Installed);
    EXPECT_FALSE(Abilities.LacksGetFileRest);
    fs::remove(fs::u8path(Local / "a.txt"));

    // A batch answer carries the size only.
    std::vector<TBatchResult> Results;
    const bool SizeAsListed = Case.Size == 5;
    ASSERT_TRUE(DownloadFiles(Loopback, Port, Local.Path(),
                              {{"a.txt", "a.txt", Case.Modified, 0, Case.Size},
                               {"sub/dir/file.txt", "b.txt", Time, 0, 6}},
                              Options, Results, {}));
    EXPECT_EQ(Results[0].Outcome,
              SizeAsListed ? TBatchResult::brInstalled : TBatchResult::brOtherVersion);
    EXPECT_EQ(fs::exists(fs::u8path(Local / "a.txt")), SizeAsListed);
    EXPECT_EQ(Results[1].Outcome, TBatchResult::brInstalled);
    EXPECT_EQ(Local.Read("b.txt"), "nested");
    fs::remove(fs::u8path(Local / "a.txt"));
    fs::remove(fs::u8path(Local / "b.txt"));
  }
}

// A peer that knows only the first five commands closes at 6 and 9 without
// an answer: each is tried once, and everything still arrives by cmdGetFile.
TEST(TransferClient, PeerWithoutTheNewerCommandsIsAskedOnce) {
  TTempFolder Local;
  const int64_t Size = ResumeMinSize + 4096;
  const std::string Big = Pattern(size_t(Size));
  TFakePeer Peer({}, {{"a.txt", "hello"}, {"big.bin", Big}}, {1, 2, 3, 4, 5});
  TPeerAbilities Abilities;
  TDownloadOptions Options;
  Options.Peer = &Abilities;
  std::vector<TBatchResult> Results;
  const std::vector<TBatchFile> Batch = {{"a.txt", "a.txt", 0}};
  for (int Try = 0; Try < 2; ++Try) {
    EXPECT_FALSE(DownloadFiles(Loopback, Peer.Port(), Local.Path(), Batch, Options, Results, {}));
  }
  EXPECT_TRUE(Abilities.LacksGetFiles);
  EXPECT_EQ(Peer.Requests(cmdGetFiles), 1);
  EXPECT_TRUE(DownloadFile(Loopback, Peer.Port(), "a.txt", Local.Path(), "a.txt", Options));
  EXPECT_EQ(Local.Read("a.txt"), "hello");

  Options.ExpectedSize = Size;
  Options.ModifiedUnix = 5000;
  for (int Try = 0; Try < 2; ++Try) {
    Peer.BreakNextFileAfter(Size / 2);
    EXPECT_FALSE(DownloadFile(Loopback, Peer.Port(), "big.bin", Local.Path(), "big.bin", Options));
    ASSERT_TRUE(DownloadFile(Loopback, Peer.Port(), "big.bin", Local.Path(), "big.bin", Options));
    EXPECT_EQ(Local.Read("big.bin"), Big);
  }
  // Without a way to prove the part is of the peer's file, it starts over.
  EXPECT_TRUE(Abilities.LacksGetFileRest);
  EXPECT_EQ(Peer.Requests(cmdGetFileRest), 1);
  EXPECT_EQ(Peer.Requests(cmdGetFileFrom), 0);
  EXPECT_FALSE(HasTempFile(Local.Path()));
}

TEST(TransferClient, BatchBrokenOffKeepsWhatArrived) {
  TTempFolder Local;
  TFakePeer Peer({}, {{"a", "1"}, {"b", "22"}, {"c", "333"}});
  Peer.BreakNextBatchAfter(1);
  TPeerAbilities Abilities;
  TDownloadOptions Options;
  Options.Peer = &Abilities;
  std::vector<TBatchResult> Results;
  ASSERT_TRUE(DownloadFiles(Loopback, Peer.Port(), Local.Path(),
                            {{"a", "a", 0}, {"b", "b", 0}, {"c", "c", 0}}, Options, Results, {}));
  ASSERT_EQ(Results.size(), 3u);
  EXPECT_EQ(Results[0].Outcome, TBatchResult::brInstalled);
  EXPECT_EQ(Results[1].Outcome, TBatchResult::brNotDone);
  EXPECT_EQ(Results[2].Outcome, TBatchResult::brNotDone);
  EXPECT_EQ(Local.Read("a"), "1");
  EXPECT_FALSE(fs::exists(fs::u8path(Local / "b")));
  EXPECT_FALSE(Abilities.LacksGetFiles);  // it did answer
  EXPECT_FALSE(HasTempFile(Local.Path()));
}

TEST(TransferClient, StalePartsAreRemovedAtStart) {
  TTempFolder Local;
  Local.Write(std::string(PartialDirName) + "/old-1-2.pondixtmp", "old");
  Local.Write(std::string(PartialDirName) + "/new-1-2.pondixtmp", "new");
  const int64_t Now = platform::UnixTimeMs() / 1000;
  platform::SetFileModifiedUnix(Local / (std::string(PartialDirName) + "/old-1-2.pondixtmp"),
                                Now - PartialMaxAgeSeconds - 60);
  RemoveStalePartials(Local.Path());
  EXPECT_FALSE(fs::exists(fs::u8path(Local / (std::string(PartialDirName) + "/old-1-2.pondixtmp"))));
  EXPECT_TRUE(fs::exists(fs::u8path(Local / (std::string(PartialDirName) + "/new-1-2.pondixtmp"))));
  fs::remove(fs::u8path(Local / (std::string(PartialDirName) + "/new-1-2.pondixtmp")));
  RemoveStalePartials(Local.Path());
  EXPECT_FALSE(fs::exists(fs::u8path(Local / PartialDirName)));  // empty: gone
}

}  // namespace
}  // namespace pondix
