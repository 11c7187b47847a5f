#include "net/blocks.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "net/protocol.h"
#include "platform/clock.h"
#include "platform/sha256.h"
#include "platform/thread.h"

namespace pondix {

int64_t BlockSizeFor(int64_t FileSize) {
  int64_t Size = MinBlockSize;
  while (FileSize > 0 && (FileSize - 1) / Size + 1 > int64_t(MaxBlockCount)) Size *= 2;
  return Size;
}

uint32_t BlockCountFor(int64_t FileSize) {
  if (FileSize <= 0) return 0;
  return uint32_t((FileSize - 1) / BlockSizeFor(FileSize) + 1);
}

int64_t BlockLength(int64_t FileSize, uint32_t Index) {
  const int64_t Size = BlockSizeFor(FileSize);
  return std::clamp<int64_t>(FileSize - int64_t(Index) * Size, 0, Size);
}

TBlockDigest DigestOf(const char* Data, size_t Length) {
  platform::TSha256 Hash;
  Hash.Update(Data, Length);
  return Hash.Final();
}

bool DigestOfBytes(platform::TFileReader& File, int64_t Offset, int64_t Length,
                   TBlockDigest& Digest) {
  if (!File.Seek(Offset)) return false;
  platform::TSha256 Hash;
  std::vector<char> Piece(size_t(std::clamp<int64_t>(Length, 0, 1 << 20)));
  for (int64_t Left = Length; Left > 0;) {
    const size_t Want = size_t(std::min<int64_t>(Left, int64_t(Piece.size())));
    if (platform::ReadUpTo(File, Piece.data(), Want) != int64_t(Want)) return false;
    Hash.Update(Piece.data(), Want);
    Left -= int64_t(Want);
  }
  Digest = Hash.Final();
  return true;
}

std::vector<TByteRange> RangesOfBlocks(const std::vector<uint32_t>& Blocks, int64_t FileSize) {
  const int64_t Size = BlockSizeFor(FileSize);
  std::vector<TByteRange> Ranges;
  for (uint32_t Block : Blocks) {
    const int64_t Offset = int64_t(Block) * Size;
    const int64_t Length = BlockLength(FileSize, Block);
    if (!Ranges.empty() && Ranges.back().Offset + Ranges.back().Length == Offset) {
      Ranges.back().Length += Length;
    } else {
      Ranges.push_back({Offset, Length});
    }
  }
  return Ranges;
}

bool RangesFit(const std::vector<TByteRange>& Ranges, int64_t FileSize) {
  if (Ranges.empty() || Ranges.size() > MaxRangeCount) return false;
  int64_t End = 0;
  for (const TByteRange& Range : Ranges) {
    if (Range.Offset < End || Range.Length <= 0 || Range.Offset > FileSize ||
        Range.Length > FileSize - Range.Offset) {
      return false;
    }
    End = Range.Offset + Range.Length;
  }
  return true;
}

std::string EncodeBlockDigestsRequest(std::string_view Name, int64_t Size, int64_t ModifiedUnix) {
  std::string Request = EncodeNameRequest(cmdBlockDigests, Name);
  PutI64(Request, Size);
  PutI64(Request, ModifiedUnix);
  return Request;
}

std::string EncodeRangesRequest(std::string_view Name, int64_t Size, int64_t ModifiedUnix,
                                const std::vector<TByteRange>& Ranges) {
  std::string Request = EncodeNameRequest(cmdGetRanges, Name);
  PutI64(Request, Size);
  PutI64(Request, ModifiedUnix);
  PutU32(Request, uint32_t(Ranges.size()));
  for (const TByteRange& Range : Ranges) {
    PutI64(Request, Range.Offset);
    PutI64(Request, Range.Length);
  }
  return Request;
}

namespace {

unsigned HashingThreads() {
  return std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 4);
}

// Runs Work(0) to Work(Count - 1) side by side, the first on this thread;
// without threads to be had, this one runs them all.
void SideBySide(int64_t Count, const std::function<void(int64_t Run)>& Work) {
  std::vector<std::unique_ptr<platform::TWorkerThread>> Helpers;
  int64_t Run = 1;
  try {
    Helpers.reserve(size_t(Count));
    for (; Run < Count; ++Run)
      Helpers.push_back(std::make_unique<platform::TWorkerThread>([&Work, Run] { Work(Run); }));
  } catch (const std::exception&) {
    // No thread to be had: this one does the rest.
  }
  Work(0);
  for (int64_t Left = Run; Left < Count; ++Left) Work(Left);
  Helpers.clear();  // joins
}

}  // namespace

bool DigestBlocks(platform::TFileReader& File, int64_t Size, int64_t BlockSize,
                  std::vector<TBlockDigest>& Digests,
                  const std::function<bool(const TBlockDigest&)>& OnBlock,
                  const std::function<void(int64_t Offset, std::string_view Bytes)>& OnRead,
                  const std::function<bool()>& GoOn) {
  const int64_t Count = Size <= 0 ? 0 : (Size - 1) / BlockSize + 1;
  Digests.assign(size_t(Count), TBlockDigest{});
  if (!File.Seek(0)) return false;
  const int64_t Threads = std::min<int64_t>(HashingThreads(), std::max<int64_t>(Count, 1));
  auto LengthOf = [&](int64_t Block) { return std::min(BlockSize, Size - Block * BlockSize); };
  auto TellBlocks = [&](int64_t First, int64_t Last) {
    if (OnBlock) {
      for (int64_t i = First; i < Last; ++i)
        if (!OnBlock(Digests[size_t(i)])) return false;
    }
    return true;
  };
  if (BlockSize * Threads <= DigestReadBytes) {
    // Small blocks: read many at a time, in order; each thread hashes a run of them.
    const int64_t Group = DigestReadBytes / BlockSize;
    std::vector<char> Bytes(size_t(std::min(Size, Group * BlockSize)));
    for (int64_t First = 0; First < Count; First += Group) {
      if (GoOn && !GoOn()) return false;
      const int64_t Last = std::min(Count, First + Group);  // one past
      const int64_t Start = First * BlockSize;
      const int64_t Length = std::min(Size, Last * BlockSize) - Start;
      if (platform::ReadUpTo(File, Bytes.data(), size_t(Length)) != Length) return false;
      const int64_t Blocks = Last - First;
      const int64_t Runs = std::min(Threads, Blocks);
      SideBySide(Runs, [&](int64_t Run) {
        for (int64_t i = First + Run * Blocks / Runs; i < First + (Run + 1) * Blocks / Runs; ++i) {
          const int64_t Offset = i * BlockSize - Start;
          Digests[size_t(i)] = DigestOf(Bytes.data() + Offset, size_t(LengthOf(i)));
        }
      });
      if (OnRead) OnRead(Start, std::string_view(Bytes.data(), size_t(Length)));
      if (!TellBlocks(First, Last)) return false;
    }
    return true;
  }
  // Large blocks: one per thread, each hashed a slice at a time, the slices
  // at one place in each block read one after the other.
  const int64_t Slice = DigestReadBytes / Threads;
  std::vector<char> Bytes(size_t(Slice * Threads));
  for (int64_t First = 0; First < Count; First += Threads) {
    const int64_t Blocks = std::min(Count - First, Threads);
    std::vector<std::unique_ptr<platform::TSha256>> Hashes;
    for (int64_t j = 0; j < Blocks; ++j) Hashes.push_back(std::make_unique<platform::TSha256>());
    std::vector<int64_t> Taken(size_t(Blocks), 0);  // of each block's slice
    for (int64_t At = 0; At < BlockSize; At += Slice) {
      if (GoOn && !GoOn()) return false;
      for (int64_t j = 0; j < Blocks; ++j) {
        Taken[size_t(j)] = std::clamp<int64_t>(LengthOf(First + j) - At, 0, Slice);
        if (Taken[size_t(j)] == 0) continue;
        if (!File.Seek((First + j) * BlockSize + At) ||
            platform::ReadUpTo(File, Bytes.data() + j * Slice, size_t(Taken[size_t(j)])) !=
                Taken[size_t(j)]) {
          return false;
        }
      }
      SideBySide(Blocks, [&](int64_t j) {
        Hashes[size_t(j)]->Update(Bytes.data() + j * Slice, size_t(Taken[size_t(j)]));
      });
      if (OnRead) {
        for (int64_t j = 0; j < Blocks; ++j) {
          if (Taken[size_t(j)] == 0) continue;
          OnRead((First + j) * BlockSize + At,
                 std::string_view(Bytes.data() + j * Slice, size_t(Taken[size_t(j)])));
        }
      }
    }
    for (int64_t j = 0; j < Blocks; ++j) Digests[size_t(First + j)] = Hashes[size_t(j)]->Final();
    if (!TellBlocks(First, First + Blocks)) return false;
  }
  return true;
}

TDigestTurns::TTurn::TTurn(TDigestTurns& Turns, int WaitMs, const std::function<bool()>& GoOn)
    : Turns(Turns) {
  constexpr int RecheckMs = 20;
  const int64_t Deadline = platform::TickMs() + WaitMs;
  std::unique_lock<std::mutex> Hold(Turns.Lock);
  while (Turns.Free == 0) {
    if (GoOn && !GoOn()) return;
    const int64_t Left = WaitMs < 0 ? RecheckMs : Deadline - platform::TickMs();
    if (Left <= 0) return;
    Turns.Freed.wait_for(Hold, std::chrono::milliseconds(std::min<int64_t>(Left, RecheckMs)));
  }
  --Turns.Free;
  Holds = true;
}

TDigestTurns::TTurn::~TTurn() {
  if (!Holds) return;
  {
    std::lock_guard<std::mutex> Hold(Turns.Lock);
    ++Turns.Free;
  }
  Turns.Freed.notify_one();
}

std::shared_ptr<const TBlockDigests> TDigestCache::Find(
    const std::string& Name, const platform::TFileReader::TVersion& Version) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = ByName.find(Name);
  if (Found == ByName.end() || !(Found->second->Version == Version)) return nullptr;
  Items.splice(Items.begin(), Items, Found->second);
  return Found->second->Digests;
}

void TDigestCache::Add(const std::string& Name, const platform::TFileReader::TVersion& Version,
                       std::shared_ptr<const TBlockDigests> Digests) {
  std::lock_guard<std::mutex> Hold(Lock);
  Changed.insert(Name);
  Put({Name, Version, std::move(Digests)});
}

void TDigestCache::Put(TItem Item) {
  const size_t Size = Item.Digests->Digests.size() * sizeof(TBlockDigest);
  if (auto Found = ByName.find(Item.Name); Found != ByName.end()) {
    Bytes -= Found->second->Digests->Digests.size() * sizeof(TBlockDigest);
    Items.erase(Found->second);
    ByName.erase(Found);
  }
  if (Size > MaxBytes) return;
  Items.push_front(std::move(Item));
  ByName[Items.front().Name] = Items.begin();
  Bytes += Size;
  while (Bytes > MaxBytes) {
    Bytes -= Items.back().Digests->Digests.size() * sizeof(TBlockDigest);
    Changed.insert(Items.back().Name);
    ByName.erase(Items.back().Name);
    Items.pop_back();
  }
}

void TDigestCache::Load(std::vector<TKnownDigests> Kept) {
  std::lock_guard<std::mutex> Hold(Lock);
  // The least recently used first, so that the most recent end up in front.
  for (auto It = Kept.rbegin(); It != Kept.rend(); ++It) {
    if (It->Digests) Put(std::move(*It));
  }
}

bool TDigestCache::TakeChanges(std::vector<TKnownDigests>& Added,
                               std::vector<std::string>& Dropped) {
  std::lock_guard<std::mutex> Hold(Lock);
  for (const std::string& Name : Changed) {
    auto Found = ByName.find(Name);
    if (Found == ByName.end()) {
      Dropped.push_back(Name);
    } else {
      Added.push_back(*Found->second);
    }
  }
  const bool Any = !Changed.empty();
  Changed.clear();
  return Any;
}

}  // namespace pondix
