// Files updated by their blocks: the block layout, the server's answers to
// the block commands, and the client building a file from its own blocks
// and the peer's, against honest and hostile peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/blocks.h"
#include "net/protocol.h"
#include "net/transfer_client.h"
#include "net/transfer_server.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/socket.h"
#include "fake_peer.h"
#include "temp_folder.h"

namespace pondix {
namespace {

namespace fs = std::filesystem;
using testing::TFakePeer;
using testing::TTempFolder;

const std::string Loopback = "127.0.0.1";

std::string Pattern(size_t Size, unsigned Seed = 1) {
  std::string Data(Size, '\0');
  uint32_t State = Seed * 2654435761u + 1;
  for (char& Byte : Data) {
    State = State * 1664525u + 1013904223u;
    Byte = char(State >> 24);
  }
  return Data;
}

TBlockDigest Digest(std::string_view Bytes) {
  platform::TSha256 Hash;
  Hash.Update(Bytes.data(), Bytes.size());
  return Hash.Final();
}

bool HasTempFile(const std::string& Root) {
  for (const auto& Item : fs::recursive_directory_iterator(fs::u8path(Root))) {
    if (Item.path().filename().u8string().ends_with(u8".pondixtmp")) return true;
  }
  return false;
}

TEST(Blocks, SizesKeepTheCountWithinBounds) {
  struct TCase {
    int64_t FileSize, BlockSize;
    uint32_t Count;
  };
  const TCase Cases[] = {
      {0, MinBlockSize, 0},
      {1, MinBlockSize, 1},
      {MinBlockSize, MinBlockSize, 1},
      {MinBlockSize + 1, MinBlockSize, 2},
      {MinBlockSize * 2000, MinBlockSize, 2000},
      {MinBlockSize * 2000 + 1, MinBlockSize * 2, 1001},
      {int64_t(1) << 30, 1 << 20, 1024},             // 1 GiB in 1 MiB blocks
      {int64_t(256) << 20, 256 << 10, 1024},          // 256 MiB
      {(int64_t(1) << 40) + 7, int64_t(1) << 30, 1025},  // 1 TiB and a little
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.FileSize);
    EXPECT_EQ(BlockSizeFor(Case.FileSize), Case.BlockSize);
    EXPECT_EQ(BlockCountFor(Case.FileSize), Case.Count);
    if (Case.Count > 0) {
      const int64_t Last = BlockLength(Case.FileSize, Case.Count - 1);
      EXPECT_EQ((Case.Count - 1) * Case.BlockSize + Last, Case.FileSize);
      EXPECT_GT(Last, 0);
      EXPECT_EQ(BlockLength(Case.FileSize, Case.Count), 0);
    }
  }
}

TEST(Blocks, DigestsAreSha256OfEachBlock) {
  TTempFolder Folder;
  // Two zero blocks and a short one: known SHA-256 values.
  Folder.Write("f", std::string(MinBlockSize * 2, '\0') + "abc");
  auto File = platform::TFileReader::OpenBelow(Folder.Path(), "f");
  ASSERT_TRUE(File);
  std::vector<TBlockDigest> Digests;
  ASSERT_TRUE(DigestBlocks(*File, MinBlockSize * 2 + 3, MinBlockSize, Digests));
  ASSERT_EQ(Digests.size(), 3u);
  EXPECT_EQ(platform::DigestHex(Digests[0]),
            "fa43239bcee7b97ca62f007cc68487560a39e19f74f3dde7486db3f98df8e471");
  EXPECT_EQ(Digests[1], Digests[0]);
  EXPECT_EQ(platform::DigestHex(Digests[2]),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Past one read's worth (the blocks are read and hashed in groups), each
  // block's digest is still its own.
  const std::string Many = Pattern(size_t(MinBlockSize * 41 + 7));
  Folder.Write("many", Many);
  auto ManyFile = platform::TFileReader::OpenBelow(Folder.Path(), "many");
  ASSERT_TRUE(DigestBlocks(*ManyFile, int64_t(Many.size()), MinBlockSize, Digests));
  ASSERT_EQ(Digests.size(), 42u);
  for (size_t i = 0; i < Digests.size(); ++i) {
    EXPECT_EQ(Digests[i], Digest(std::string_view(Many).substr(i * MinBlockSize, MinBlockSize)))
        << i;
  }
  // A file shorter than it is said to be is not read whole.
  auto Again = platform::TFileReader::OpenBelow(Folder.Path(), "f");
  EXPECT_FALSE(DigestBlocks(*Again, MinBlockSize * 3, MinBlockSize, Digests));
}

// Whatever the block size, each digest is of its block's bytes, and the
// bytes read come in pieces of at most DigestReadBytes, each once, at its
// offset: a block of a GiB never sits in memory whole.
TEST(Blocks, BlocksOfAnySizeAreHashedWithinTheirMemory) {
  TTempFolder Folder;
  const std::string Content = Pattern(size_t(DigestReadBytes * 5 + 12345));
  Folder.Write("f.bin", Content);
  const int64_t Size = int64_t(Content.size());
  for (const int64_t BlockSize :
       {MinBlockSize, DigestReadBytes / 2, DigestReadBytes, DigestReadBytes * 2 + MinBlockSize}) {
    SCOPED_TRACE(BlockSize);
    auto File = platform::TFileReader::OpenBelow(Folder.Path(), "f.bin");
    std::string Read(Content.size(), '\0');
    int64_t Bytes = 0, Largest = 0;
    std::vector<TBlockDigest> Digests;
    ASSERT_TRUE(DigestBlocks(*File, Size, BlockSize, Digests, {},
                             [&](int64_t Offset, std::string_view Piece) {
                               ASSERT_LE(Offset + int64_t(Piece.size()), Size);
                               Read.replace(size_t(Offset), Piece.size(), Piece);
                               Bytes += int64_t(Piece.size());
                               Largest = std::max(Largest, int64_t(Piece.size()));
                             }));
    ASSERT_EQ(int64_t(Digests.size()), (Size - 1) / BlockSize + 1);
    for (size_t i = 0; i < Digests.size(); ++i) {
      EXPECT_EQ(Digests[i], Digest(std::string_view(Content).substr(i * size_t(BlockSize),
                                                                    size_t(BlockSize))))
          << i;
    }
    EXPECT_EQ(Bytes, Size);
    EXPECT_TRUE(Read == Content);
    EXPECT_LE(Largest, DigestReadBytes);
    // Asked before each read: once it says no, nothing more is read.
    int Asked = 0;
    Bytes = 0;
    EXPECT_FALSE(DigestBlocks(
        *File, Size, BlockSize, Digests, {},
        [&](int64_t, std::string_view Piece) { Bytes += int64_t(Piece.size()); },
        [&] { return ++Asked == 1; }));
    EXPECT_EQ(Asked, 2);
    EXPECT_LE(Bytes, DigestReadBytes);
  }
}

// At most Count turns are held at once; a wait ends at its time or when it
// is no longer wanted, and a turn given back goes to the next.
TEST(Blocks, DigestTurnsAreHeldByCountAtOnce) {
  TDigestTurns Turns(2);
  auto First = std::make_unique<TDigestTurns::TTurn>(Turns, 0, nullptr);
  const TDigestTurns::TTurn Second(Turns, 0, nullptr);
  EXPECT_TRUE(First->Held());
  EXPECT_TRUE(Second.Held());
  EXPECT_FALSE(TDigestTurns::TTurn(Turns, 0, nullptr).Held());
  EXPECT_FALSE(TDigestTurns::TTurn(Turns, -1, [] { return false; }).Held());
  std::thread Giver([&] { First.reset(); });
  const TDigestTurns::TTurn Third(Turns, -1, nullptr);
  Giver.join();
  EXPECT_TRUE(Third.Held());
}

TEST(Blocks, RangesJoinNeighboursAndMustFitTheFile) {
  const int64_t Size = MinBlockSize * 5 + 10;
  const std::vector<TByteRange> Ranges = RangesOfBlocks({0, 1, 3, 5}, Size);
  ASSERT_EQ(Ranges.size(), 3u);
  EXPECT_EQ(Ranges[0].Offset, 0);
  EXPECT_EQ(Ranges[0].Length, MinBlockSize * 2);
  EXPECT_EQ(Ranges[1].Offset, MinBlockSize * 3);
  EXPECT_EQ(Ranges[2].Offset, MinBlockSize * 5);
  EXPECT_EQ(Ranges[2].Length, 10);
  EXPECT_TRUE(RangesFit(Ranges, Size));

  struct TCase {
    const char* What;
    std::vector<TByteRange> Ranges;
    bool Fits;
  };
  const std::vector<TCase> Cases = {
      {"none", {}, false},
      {"whole file", {{0, 100}}, true},
      {"touching", {{0, 50}, {50, 50}}, true},
      {"overlapping", {{0, 51}, {50, 50}}, false},
      {"descending", {{50, 10}, {0, 10}}, false},
      {"past the end", {{90, 11}}, false},
      {"starting past the end", {{101, 1}}, false},
      {"empty", {{10, 0}}, false},
      {"negative offset", {{-1, 5}}, false},
      {"negative length", {{5, -1}}, false},
      {"overflowing", {{1, INT64_MAX}}, false},
      {"too many", std::vector<TByteRange>(MaxRangeCount + 1, TByteRange{0, 1}), false},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(RangesFit(Case.Ranges, 100), Case.Fits) << Case.What;
}

// Count digests (all zero), as a cache holds them.
std::shared_ptr<TBlockDigests> Make(size_t Count) {
  auto Digests = std::make_shared<TBlockDigests>();
  Digests->Digests.resize(Count);
  return Digests;
}

TEST(Blocks, CacheHoldsOneVersionPerNameWithinItsBytes) {
  TDigestCache Cache;
  const platform::TFileReader::TVersion V1{1, 10, 100, 100}, V2{1, 10, 100, 200};
  Cache.Add("a", V1, Make(3));
  EXPECT_TRUE(Cache.Find("a", V1));
  EXPECT_FALSE(Cache.Find("a", V2));  // changed since, even with the same size and time
  EXPECT_FALSE(Cache.Find("b", V1));
  Cache.Add("a", V2, Make(3));
  EXPECT_FALSE(Cache.Find("a", V1));
  EXPECT_TRUE(Cache.Find("a", V2));
  // Beyond its bytes, the least recently used go first.
  const size_t PerEntry = 2000;
  const size_t Fit = TDigestCache::MaxBytes / (PerEntry * sizeof(TBlockDigest));
  for (size_t i = 0; i <= Fit; ++i) {
    Cache.Add("f" + std::to_string(i), V1, Make(PerEntry));
    EXPECT_TRUE(Cache.Find("f0", V1));  // kept in use
  }
  EXPECT_TRUE(Cache.Find("f0", V1));
  EXPECT_FALSE(Cache.Find("a", V2));
  EXPECT_FALSE(Cache.Find("f1", V1));
  EXPECT_TRUE(Cache.Find("f2", V1));
  EXPECT_TRUE(Cache.Find("f" + std::to_string(Fit), V1));
}

// What the cache tells to keep: the digests added and still held, the
// names pushed out; none of what was put back from the last run.
TEST(Blocks, CacheTellsWhatToKeepAndWhatWent) {
  TDigestCache Cache;
  const platform::TFileReader::TVersion V1{1, 10, 100, 100}, V2{1, 10, 100, 200};
  const auto Take = [&Cache](std::vector<std::string>& Dropped) {
    std::vector<TKnownDigests> Added;
    Dropped.clear();
    Cache.TakeChanges(Added, Dropped);
    std::vector<std::string> Names;
    for (const TKnownDigests& Known : Added) Names.push_back(Known.Name);
    std::sort(Names.begin(), Names.end());
    std::sort(Dropped.begin(), Dropped.end());
    return Names;
  };
  std::vector<std::string> Dropped;
  Cache.Load({{"kept", V1, Make(3)}, {"old", V1, Make(3)}});
  EXPECT_TRUE(Cache.Find("kept", V1));
  EXPECT_TRUE(Take(Dropped).empty());
  EXPECT_TRUE(Dropped.empty());

  Cache.Add("a", V1, Make(3));
  Cache.Add("a", V2, Make(3));
  Cache.Add("b", V1, Make(3));
  EXPECT_EQ(Take(Dropped), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Take(Dropped).empty());
  // Too many for the cache: the least recently used go first ("kept" is
  // in use), "f0" among them, though added since the last take.
  const size_t PerEntry = 2000;
  const size_t Fit = TDigestCache::MaxBytes / (PerEntry * sizeof(TBlockDigest));
  for (size_t i = 0; i <= Fit; ++i) {
    EXPECT_TRUE(Cache.Find("kept", V1));
    Cache.Add("f" + std::to_string(i), V1, Make(PerEntry));
  }
  EXPECT_EQ(Take(Dropped).size(), Fit);
  EXPECT_EQ(Dropped, (std::vector<std::string>{"a", "b", "f0", "old"}));
  EXPECT_TRUE(Cache.Find("kept", V1));
}

// Versions of a name that differ in any one of identity, size, write time
// or change time never share cached digests.
TEST(Blocks, CacheTellsVersionsApartByEachField) {
  const platform::TFileReader::TVersion Cached{1, 10, 100, 100};
  struct TCase {
    const char* What;
    platform::TFileReader::TVersion Other;
  };
  const TCase Cases[] = {
      {"another file put in its place with the same times", {2, 10, 100, 100}},
      {"another size", {1, 11, 100, 100}},
      {"another write time", {1, 10, 101, 100}},
      {"written with its write time put back", {1, 10, 100, 101}},
  };
  for (const TCase& Case : Cases) {
    TDigestCache Cache;
    Cache.Add("a", Cached, std::make_shared<TBlockDigests>());
    EXPECT_TRUE(Cache.Find("a", Cached)) << Case.What;
    EXPECT_FALSE(Cache.Find("a", Case.Other)) << Case.What;
  }
}

// A server over Shared; the client builds into Local.
class BlockTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TTcpServerThread::TCallbacks Callbacks;
    Callbacks.IsWithheld = [](const std::string& Name) { return Name == "withheld.bin"; };
    Server = std::make_unique<TTcpServerThread>(0, Shared.Path(), Files, FilesLock, Callbacks);
    Port = Server->ListeningPort();
    ASSERT_NE(Port, 0);
  }

  // The peer's file Name (Content, at time Unix) as the list would give it.
  void Serve(const std::string& Name, const std::string& Content, int64_t Unix) {
    Shared.Write(Name, Content);
    ASSERT_TRUE(platform::SetFileModifiedUnix(Shared / Name, Unix));
  }
  TDownloadOptions Options(const std::string& Base, int64_t Size, int64_t Unix) {
    TDownloadOptions Options;
    Options.BaseName = Base;
    Options.ExpectedSize = Size;
    Options.ModifiedUnix = Unix;
    Options.Peer = &Abilities;
    Options.Received = &Received;
    return Options;
  }

  TTempFolder Shared, Local;
  TFileEntries Files;
  platform::TSpinLock FilesLock;
  std::unique_ptr<TTcpServerThread> Server;
  uint16_t Port = 0;
  TPeerAbilities Abilities;
  int64_t Received = 0;
};

// Each case: the file here, the peer's newer version, and how many bytes
// of it may travel at most.
TEST_F(BlockTransferTest, OnlyTheBlocksThatDifferTravel) {
  const int64_t Block = MinBlockSize;  // files of this size have blocks of 128 KiB
  const std::string Old = Pattern(size_t(Block * 24 + 1000));
  auto Edited = [&](size_t At, size_t Length) {
    std::string New = Old;
    for (size_t i = At; i < At + Length; ++i) New[i] ^= 0x5A;
    return New;
  };
  struct TCase {
    const char* What;
    std::string New;
    int64_t AtMost;
  };
  const std::vector<TCase> Cases = {
      {"edit at the start", Edited(0, 1000), Block},
      {"edit in the middle across two blocks", Edited(size_t(Block * 12 - 10), 20), Block * 2},
      {"edit of the last byte", Edited(Old.size() - 1, 1), 1000},
      {"appended", Old + Pattern(size_t(Block * 3), 2), Block * 4},
      {"cut short inside a block", Old.substr(0, size_t(Block * 20 + 77)), 0},
      {"cut at a block's end", Old.substr(0, size_t(Block * 20)), 0},
      {"the same bytes, a new time", Old, 0},
      {"mostly new: whole", Old.substr(0, size_t(Block * 5)) + Pattern(size_t(Block * 19), 3),
       Block * 24},
  };
  int64_t Unix = 10000;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Local.Write("f.bin", Old);
    Serve("f.bin", Case.New, ++Unix);
    Received = 0;
    ASSERT_TRUE(DownloadFile(Loopback, Port, "f.bin", Local.Path(), "f.bin",
                             Options("f.bin", int64_t(Case.New.size()), Unix)));
    EXPECT_TRUE(Local.Read("f.bin") == Case.New);
    EXPECT_EQ(platform::FileModifiedUnix(Local / "f.bin"), Unix);
    EXPECT_LE(Received, Case.AtMost);
    EXPECT_FALSE(HasTempFile(Local.Path()));
  }
  EXPECT_FALSE(Abilities.LacksBlocks);
}

// The content of a file found here under another name, or kept in the
// trash, costs no transfer at all.
TEST_F(BlockTransferTest, ACopyHereIsBuiltOnWithoutATransfer) {
  const std::string Content = Pattern(300000);
  Serve("new/place.bin", Content, 7000);
  Local.Write(".pondix-trash/old/place~2026-12-16_091502Z.bin", Content);
  for (const std::string Base : {".pondix-trash/old/place~2026-12-16_091502Z.bin", "elsewhere.bin"}) {
    SCOPED_TRACE(Base);
    if (Base == "elsewhere.bin") Local.Write(Base, Content);
    fs::remove(fs::u8path(Local / "new/place.bin"));
    Received = 0;
    ASSERT_TRUE(DownloadFile(Loopback, Port, "new/place.bin", Local.Path(), "new/place.bin",
                             Options(Base, int64_t(Content.size()), 7000)));
    EXPECT_TRUE(Local.Read("new/place.bin") == Content);
    EXPECT_EQ(Received, 0);
    EXPECT_TRUE(Local.Read(Base) == Content);  // the source stays as it was
  }
  // Another content of the same size: whole.
  Local.Write("elsewhere.bin", Pattern(300000, 9));
  fs::remove(fs::u8path(Local / "new/place.bin"));
  Received = 0;
  ASSERT_TRUE(DownloadFile(Loopback, Port, "new/place.bin", Local.Path(), "new/place.bin",
                           Options("elsewhere.bin", int64_t(Content.size()), 7000)));
  EXPECT_TRUE(Local.Read("new/place.bin") == Content);
  EXPECT_EQ(Received, int64_t(Content.size()));
}

// What a download built is kept by its version, and the next one built on
// that file takes its digests from there instead of reading them again:
// they are right only for that very version.
TEST_F(BlockTransferTest, DigestsOfABuiltFileAreKeptForItsVersion) {
  TDigestCache Cache;
  const std::string Old = Pattern(size_t(MinBlockSize * 10));
  std::string New = Old;
  New[MinBlockSize * 4] ^= 1;
  Local.Write("f.bin", Old);
  Serve("f.bin", New, 8000);
  TDownloadOptions Download = Options("f.bin", int64_t(New.size()), 8000);
  Download.Digests = &Cache;
  ASSERT_TRUE(DownloadFile(Loopback, Port, "f.bin", Local.Path(), "f.bin", Download));
  auto Installed = platform::TFileReader::OpenBelow(Local.Path(), "f.bin");
  const platform::TFileReader::TVersion Version = Installed->Version();
  Installed.reset();
  const auto Kept = Cache.Find("f.bin", Version);
  ASSERT_TRUE(Kept);
  ASSERT_EQ(Kept->Digests.size(), 10u);
  EXPECT_EQ(Kept->Digests[4], Digest(std::string_view(New).substr(MinBlockSize * 4, MinBlockSize)));

  // The next update copies this version by its kept digests: one block travels.
  std::string Next = New;
  Next[MinBlockSize * 7] ^= 1;
  Serve("f.bin", Next, 8002);
  Received = 0;
  Download = Options("f.bin", int64_t(Next.size()), 8002);
  Download.Digests = &Cache;
  ASSERT_TRUE(DownloadFile(Loopback, Port, "f.bin", Local.Path(), "f.bin", Download));
  EXPECT_TRUE(Local.Read("f.bin") == Next);
  EXPECT_EQ(Received, MinBlockSize);

  // Digests kept for a version that are wrong cost a transfer, never a
  // wrong file.
  Installed = platform::TFileReader::OpenBelow(Local.Path(), "f.bin");
  const platform::TFileReader::TVersion NextVersion = Installed->Version();
  Installed.reset();
  std::string Newer = Next;
  Newer[0] ^= 1;
  Serve("f.bin", Newer, 8001);
  auto Wrong = std::make_shared<TBlockDigests>(*Cache.Find("f.bin", NextVersion));
  for (TBlockDigest& D : Wrong->Digests) D[0] ^= 1;
  Cache.Add("f.bin", NextVersion, Wrong);
  Received = 0;
  Download = Options("f.bin", int64_t(Newer.size()), 8001);
  Download.Digests = &Cache;
  ASSERT_TRUE(DownloadFile(Loopback, Port, "f.bin", Local.Path(), "f.bin", Download));
  EXPECT_TRUE(Local.Read("f.bin") == Newer);
  EXPECT_EQ(Received, int64_t(Newer.size()));
}

// A base whose digests are known from the cache may be written to while it
// is copied, with its write time put back after (backup tools, touch -r,
// rsync -t do this): the build then never installs bytes other than the
// peer's.
TEST_F(BlockTransferTest, ABaseRewrittenWithItsTimePutBackDuringTheCopyIsNeverInstalled) {
  // The copy tells its progress every 64 blocks: the rewrite comes between two.
  const std::string Old = Pattern(size_t(MinBlockSize * 100));
  std::string New = Old;
  New[5] ^= 1;
  const std::string Users = Pattern(Old.size(), 5);
  Local.Write("copy.bin", Old);
  ASSERT_TRUE(platform::SetFileModifiedUnix(Local / "copy.bin", 7000, 123));
  TDigestCache Cache;
  {
    auto File = platform::TFileReader::OpenBelow(Local.Path(), "copy.bin");
    auto Known = std::make_shared<TBlockDigests>();
    Known->BlockSize = MinBlockSize;
    ASSERT_TRUE(DigestBlocks(*File, int64_t(Old.size()), MinBlockSize, Known->Digests));
    Cache.Add("copy.bin", File->Version(), Known);
  }
  Serve("f.bin", New, 8000);
  TDownloadOptions Download = Options("copy.bin", int64_t(New.size()), 8000);
  Download.Digests = &Cache;
  bool Rewritten = false;
  Download.OnProgress = [&](int64_t, int64_t) {
    if (Rewritten) return;
    Rewritten = true;
    Local.Write("copy.bin", Users);  // in place
    ASSERT_TRUE(platform::SetFileModifiedUnix(Local / "copy.bin", 7000, 123));
  };
  const bool Done = DownloadFile(Loopback, Port, "f.bin", Local.Path(), "f.bin", Download);
  ASSERT_TRUE(Rewritten);
  if (Done) {
    EXPECT_TRUE(Local.Read("f.bin") == New);
  } else {
    EXPECT_FALSE(fs::exists(fs::u8path(Local / "f.bin")));
  }
  EXPECT_FALSE(HasTempFile(Local.Path()));
}

// The peer's file changes after its digests were sent: the blocks fetched
// then are of another version, which is not installed.
TEST_F(BlockTransferTest, AFileChangedOnThePeerDuringTheTransferIsDropped) {
  const std::string Old = Pattern(size_t(MinBlockSize * 10));
  std::string New = Old;
  New[5] ^= 1;
  Local.Write("f.bin", Old);
  Serve("f.bin", New, 8000);
  TDownloadOptions Download = Options("f.bin", int64_t(New.size()), 8000);
  bool Changed = false;
  Download.OnProgress = [&](int64_t, int64_t) {
    if (Changed) return;
    Changed = true;
    std::string Newer = New;
    Newer[6] ^= 1;
    Serve("f.bin", Newer, 8001);
  };
  EXPECT_FALSE(DownloadFile(Loopback, Port, "f.bin", Local.Path(), "f.bin", Download));
  EXPECT_TRUE(Changed);
  EXPECT_TRUE(Local.Read("f.bin") == Old);
  EXPECT_FALSE(HasTempFile(Local.Path()));
}

// The user's edit of the file a download builds on, or a file the user
// makes at the download's name meanwhile, is never replaced by the build.
TEST_F(BlockTransferTest, AFileChangedHereDuringTheBuildIsLeftAsTheUserMadeIt) {
  const std::string Old = Pattern(size_t(MinBlockSize * 10));
  std::string New = Old;
  New[3] ^= 1;
  const std::string Users = Pattern(size_t(MinBlockSize * 10), 4);
  struct TCase {
    const char* What;
    std::string Base, Target;
  };
  const TCase Cases[] = {
      {"the file built on, edited", "f.bin", "f.bin"},
      {"a file made at the name being built", "copy.bin", "f.bin"},
  };
  int64_t Unix = 9100;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    fs::remove(fs::u8path(Local / "f.bin"));
    Local.Write(Case.Base, Old);
    Serve("f.bin", New, ++Unix);
    const platform::TItemInfo Before = platform::StatBelow(Local.Path(), Case.Target);
    TDownloadOptions Download = Options(Case.Base, int64_t(New.size()), Unix);
    Download.StillAsDecided = [&](const std::string&, const platform::TItemInfo& Now) {
      return Now.Kind == Before.Kind && Now.Size == Before.Size &&
             Now.ModifiedUnix == Before.ModifiedUnix && Now.ModifiedNs == Before.ModifiedNs;
    };
    bool Edited = false;
    Download.OnProgress = [&](int64_t, int64_t) {
      if (Edited) return;
      Edited = true;
      Local.Write(Case.Target, Users);
      ASSERT_TRUE(platform::SetFileModifiedUnix(Local / Case.Target, 12345));
    };
    bool Done = true;
    try {
      Done = DownloadFile(Loopback, Port, "f.bin", Local.Path(), "f.bin", Download);
    } catch (const TChangedHere&) {
      Done = false;
    }
    EXPECT_TRUE(Edited);
    EXPECT_FALSE(Done);
    EXPECT_TRUE(Local.Read(Case.Target) == Users);
    EXPECT_FALSE(HasTempFile(Local.Path()));
  }
}

// A folder put in the place of another (a backup restored) may hold a file
// of the same size, write time and change time as the one whose digests
// were served last: it is another file, and gets digests of its own.
TEST_F(BlockTransferTest, AFileInThePlaceOfAnotherWithItsTimesGetsItsOwnDigests) {
  const std::string First = Pattern(1000, 1), Second = Pattern(1000, 2);
  auto VersionOf = [&](const std::string& Name) {
    return platform::TFileReader::OpenBelow(Shared.Path(), Name)->Version();
  };
  // Twins but for their identity: times set one right after the other fall
  // into one tick of the file system's clock, mostly at the first try.
  bool Twins = false;
  for (int Try = 0; Try < 20 && !Twins; ++Try) {
    Shared.Write("d/f.bin", First);
    Shared.Write("twin/f.bin", Second);
    ASSERT_TRUE(platform::SetFileModifiedUnix(Shared / "d/f.bin", 9000));
    ASSERT_TRUE(platform::SetFileModifiedUnix(Shared / "twin/f.bin", 9000));
    const platform::TFileReader::TVersion A = VersionOf("d/f.bin"), B = VersionOf("twin/f.bin");
    Twins = A.Size == B.Size && A.ModifiedNs == B.ModifiedNs && A.ChangedNs == B.ChangedNs;
  }
  if (!Twins) GTEST_SKIP() << "no two files here get one change time";
  auto DigestAnswer = [](const std::string& Content) {
    std::string Out;
    PutI64(Out, int64_t(Content.size()));
    PutI64(Out, 9000);
    PutU32(Out, uint32_t(MinBlockSize));
    const TBlockDigest D = Digest(Content);
    return Out + std::string(D.begin(), D.end()) + "\x01";
  };
  const std::string Request = EncodeBlockDigestsRequest("d/f.bin", 1000, 9000);
  ASSERT_EQ(testing::Exchange(Port, Request, false), DigestAnswer(First));
  fs::rename(fs::u8path(Shared / "d"), fs::u8path(Shared / "old"));
  fs::rename(fs::u8path(Shared / "twin"), fs::u8path(Shared / "d"));
  // Moved with its folder, the file keeps its times: only its identity differs.
  const platform::TFileReader::TVersion Served = VersionOf("old/f.bin"), Now = VersionOf("d/f.bin");
  ASSERT_EQ(Now.ChangedNs, Served.ChangedNs);
  ASSERT_NE(Now.Id, Served.Id);
  EXPECT_EQ(testing::Exchange(Port, Request, false), DigestAnswer(Second));
}

// Requests the server closes without a word, and files it does not give.
TEST_F(BlockTransferTest, ServerRefusesRangesThatDoNotFitAndNamesItDoesNotServe) {
  const std::string Content = Pattern(1000);
  Serve("f.bin", Content, 9000);
  Serve("withheld.bin", Content, 9000);
  Serve(".pondix-trash/f.bin", Content, 9000);
  auto Ask = [&](const std::string& Request) { return testing::Exchange(Port, Request); };
  auto Ranges = [&](std::vector<TByteRange> List) {
    return Ask(EncodeRangesRequest("f.bin", 1000, 9000, List));
  };
  EXPECT_EQ(Ranges({{0, 1000}}).size(), 16u + 1000 + 1);
  EXPECT_EQ(Ranges({{0, 10}, {5, 10}}), "");   // overlapping
  EXPECT_EQ(Ranges({{990, 11}}), "");          // past the end
  EXPECT_EQ(Ranges({{10, 0}}), "");            // empty
  EXPECT_EQ(Ranges({}), "");                   // none
  std::string TooMany = EncodeRangesRequest("f.bin", 1000, 9000, {{0, 1}});
  TooMany.replace(TooMany.size() - 20, 4, "\xff\xff\x00\x00", 4);
  EXPECT_EQ(Ask(TooMany), "");
  // Another version than asked for: its size and time, and no bytes; also
  // when the ranges asked for lie past its end (it shrank meanwhile).
  EXPECT_EQ(Ask(EncodeRangesRequest("f.bin", 1000, 9500, {{0, 10}})).size(), 16u);
  EXPECT_EQ(Ask(EncodeRangesRequest("f.bin", 2000, 9000, {{1500, 100}})).size(), 16u);

  std::string None;
  PutI64(None, -1);
  for (const char* Name : {"withheld.bin", ".pondix-trash/f.bin", "missing.bin"}) {
    EXPECT_EQ(Ask(EncodeBlockDigestsRequest(Name, 1000, 9000)), None) << Name;
  }
  EXPECT_EQ(Ask(EncodeBlockDigestsRequest("f.bin", 1001, 9000)), None);
  // Computed only for a client that waits with its side open.
  const std::string Answer =
      testing::Exchange(Port, EncodeBlockDigestsRequest("f.bin", 1000, 9000), false);
  ASSERT_EQ(Answer.size(), 8u + 8 + 4 + 32 + 1);
  EXPECT_EQ(GetU32(Answer.data() + 16), uint32_t(MinBlockSize));
  EXPECT_EQ(platform::DigestHex(*reinterpret_cast<const TBlockDigest*>(Answer.data() + 20)),
            platform::DigestHex(Digest(Content)));
  EXPECT_EQ(Answer.back(), 1);
}

// A peer that answers the block commands as the test scripts it, and
// cmdGetFileRest with the real content. Each request of a command takes the
// next of its answers; the last one answers the rest.
class TScriptedPeer {
 public:
  TScriptedPeer(std::string Content, std::string Digests, std::string Ranges)
      : TScriptedPeer(std::move(Content), std::vector<std::string>{std::move(Digests)},
                      std::vector<std::string>{std::move(Ranges)}) {}
  TScriptedPeer(std::string Content, std::vector<std::string> Digests,
                std::vector<std::string> Ranges)
      : Content(std::move(Content)), Answers{{cmdBlockDigests, std::move(Digests)},
                                             {cmdGetRanges, std::move(Ranges)}} {
    Listener = platform::TTcpListener::Listen(0);
    Thread = std::thread([this] {
      while (auto Connection = Listener->Accept()) Answer(*Connection);
    });
  }
  ~TScriptedPeer() {
    Listener->Close();
    Thread.join();
  }
  uint16_t Port() const { return Listener->LocalPort(); }

 private:
  void Answer(platform::TTcpConnection& Connection) {
    uint8_t Command = 0;
    unsigned char Length[2];
    std::string Name;
    if (!Connection.ReceiveExact(&Command, 1) || !Connection.ReceiveExact(Length, 2)) return;
    Name.resize(GetU16(Length));
    if (!Connection.ReceiveExact(Name.data(), Name.size())) return;
    std::vector<char> Rest(Command == cmdGetFileRest ? 56 : 16);
    if (!Connection.ReceiveExact(Rest.data(), Rest.size())) return;
    if (Command == cmdGetRanges) {
      unsigned char Count[4];
      if (!Connection.ReceiveExact(Count, 4)) return;
      std::vector<char> Ranges(GetU32(Count) * 16);
      if (!Connection.ReceiveExact(Ranges.data(), Ranges.size())) return;
    }
    std::string Out;
    if (Command == cmdGetFileRest) {
      PutI64(Out, int64_t(Content.size()));
      Out += Content;
    } else if (auto Found = Answers.find(Command); Found != Answers.end() && !Found->second.empty()) {
      std::vector<std::string>& Left = Found->second;
      Out = Left.front();
      if (Left.size() > 1) Left.erase(Left.begin());
    }
    Connection.SendAll(Out.data(), Out.size());
  }

  const std::string Content;
  std::map<uint8_t, std::vector<std::string>> Answers;  // the accepting thread's
  std::unique_ptr<platform::TTcpListener> Listener;
  std::thread Thread;
};

// A file here of eight blocks, and the peer's version (time 5000), whose
// block 3 differs; the answers an honest peer gives for it.
struct TBlockScript {
  static constexpr int64_t Block = MinBlockSize;
  const std::string Old = Pattern(size_t(Block * 8));
  const std::string New = [this] {
    std::string Changed = Old;
    Changed[Block * 3 + 7] ^= 1;
    return Changed;
  }();
  const int64_t Size = int64_t(New.size());
  const std::string Block3 = New.substr(size_t(Block * 3), size_t(Block));

  std::string Header(int64_t AnswerSize, uint32_t BlockSize) const {
    std::string Out;
    PutI64(Out, AnswerSize);
    PutI64(Out, 5000);
    PutU32(Out, BlockSize);
    return Out;
  }
  std::string AllDigests() const {
    std::string Out;
    for (int i = 0; i < 8; ++i) {
      const TBlockDigest D = Digest(std::string_view(New).substr(size_t(Block * i), size_t(Block)));
      Out.append(D.begin(), D.end());
    }
    return Out;
  }
  std::string GoodDigests() const { return Header(Size, uint32_t(Block)) + AllDigests() + "\x01"; }
  static std::string RangesAnswer(int64_t AnswerSize, int64_t Time, const std::string& Bytes) {
    std::string Out;
    PutI64(Out, AnswerSize);
    PutI64(Out, Time);
    return Out + Bytes;
  }
  std::string GoodRanges() const { return RangesAnswer(Size, 5000, Block3 + "\x01"); }
  TDownloadOptions Options(TPeerAbilities& Abilities) const {
    TDownloadOptions Options;
    Options.BaseName = "f.bin";
    Options.ExpectedSize = Size;
    Options.ModifiedUnix = 5000;
    Options.Peer = &Abilities;
    return Options;
  }
};

// Whatever a peer answers, the file here becomes the peer's true content
// or stays as it was: never bytes that the digests did not promise.
TEST(BlockTransferClient, HostileAnswersNeverInstallOtherBytes) {
  const TBlockScript Script;
  const int64_t Block = Script.Block;
  const std::string& Old = Script.Old;
  const std::string& New = Script.New;
  const int64_t Size = Script.Size;
  auto Header = [&](int64_t AnswerSize, uint32_t BlockSize) {
    return Script.Header(AnswerSize, BlockSize);
  };
  const std::string AllDigests = Script.AllDigests();
  const std::string GoodDigests = Script.GoodDigests();
  const auto RangesAnswer = TBlockScript::RangesAnswer;
  const std::string& Block3 = Script.Block3;
  std::string WrongBlock3 = Block3;
  WrongBlock3[0] ^= 1;
  enum TEnd { Installed, Kept };
  struct TCase {
    const char* What;
    std::string Digests, Ranges;
    TEnd End;
  };
  const std::vector<TCase> Cases = {
      {"honest", GoodDigests, RangesAnswer(Size, 5000, Block3 + "\x01"), Installed},
      {"another block size: whole", Header(Size, uint32_t(Block * 2)) + AllDigests + "\x01", "",
       Installed},
      {"another size: whole", Header(Size + 1, uint32_t(Block)) + AllDigests + "\x01", "",
       Installed},
      {"digests cut short", Header(Size, uint32_t(Block)) + AllDigests.substr(0, 100), "", Kept},
      {"changed while read", Header(Size, uint32_t(Block)) + AllDigests + std::string(1, '\0'),
       "", Kept},
      {"wrong bytes for a block", GoodDigests, RangesAnswer(Size, 5000, WrongBlock3 + "\x01"),
       Kept},
      {"ranges of another version", GoodDigests, RangesAnswer(Size, 5100, Block3 + "\x01"), Kept},
      {"ranges cut short", GoodDigests, RangesAnswer(Size, 5000, Block3.substr(0, 1000)), Kept},
      {"more bytes than asked for", GoodDigests, RangesAnswer(Size, 5000, Block3 + WrongBlock3),
       Kept},
      {"ranges refused", GoodDigests, "", Kept},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TTempFolder Local;
    Local.Write("f.bin", Old);
    TScriptedPeer Peer(New, Case.Digests, Case.Ranges);
    TPeerAbilities Abilities;
    const bool Done =
        DownloadFile(Loopback, Peer.Port(), "f.bin", Local.Path(), "f.bin", Script.Options(Abilities));
    EXPECT_EQ(Done, Case.End == Installed);
    EXPECT_TRUE(Local.Read("f.bin") == (Case.End == Installed ? New : Old));
    EXPECT_FALSE(HasTempFile(Local.Path()));
  }
}

// A peer is taken for one without the block commands only when it closes
// its first block request without a word, as one of an older version does.
// One that has answered a block request and then closes another (its file
// changed meanwhile, it is stopping) fails that download only.
TEST(BlockTransferClient, OnlyAPeerThatNeverAnsweredLacksTheBlockCommands) {
  const TBlockScript Script;
  struct TCase {
    const char* What;
    std::vector<std::string> Digests, Ranges;
    int Downloads;  // each on a fresh copy of the old file
    bool Lacks;
  };
  const std::vector<TCase> Cases = {
      {"ranges closed after the digests", {Script.GoodDigests()}, {""}, 1, false},
      {"digests closed after an answered request",
       {Script.GoodDigests(), ""}, {Script.GoodRanges()}, 2, false},
      {"ranges closed after an answered request",
       {Script.GoodDigests()}, {Script.GoodRanges(), ""}, 2, false},
      {"the first digests request closed", {""}, {""}, 1, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TTempFolder Local;
    TScriptedPeer Peer(Script.New, Case.Digests, Case.Ranges);
    TPeerAbilities Abilities;
    for (int i = 0; i < Case.Downloads; ++i) {
      Local.Write("f.bin", Script.Old);
      DownloadFile(Loopback, Peer.Port(), "f.bin", Local.Path(), "f.bin", Script.Options(Abilities));
    }
    EXPECT_EQ(Abilities.LacksBlocks, Case.Lacks);
  }
}

// A peer of the five commands (or without the block commands) gets asked
// once; every file then comes whole from it.
TEST(BlockTransferClient, PeerWithoutTheBlockCommandsSendsWholeFiles) {
  TTempFolder Local;
  const std::string Old = Pattern(size_t(MinBlockSize * 10));
  std::string New = Old;
  New[0] ^= 1;
  for (const std::set<uint8_t>& Speaks :
       {std::set<uint8_t>{1, 2, 3, 4, 5}, std::set<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
    TFakePeer Peer({}, {{"f.bin", New}}, Speaks);
    TPeerAbilities Abilities;
    TDownloadOptions Options;
    Options.BaseName = "f.bin";
    Options.ExpectedSize = int64_t(New.size());
    Options.ModifiedUnix = 5000;
    Options.Peer = &Abilities;
    for (int Try = 0; Try < 2; ++Try) {
      Local.Write("f.bin", Old);
      ASSERT_TRUE(DownloadFile(Loopback, Peer.Port(), "f.bin", Local.Path(), "f.bin", Options));
      EXPECT_TRUE(Local.Read("f.bin") == New);
    }
    EXPECT_TRUE(Abilities.LacksBlocks);
    EXPECT_EQ(Peer.Requests(cmdBlockDigests), 1);
  }
}

}  // namespace
}  // namespace pondix
