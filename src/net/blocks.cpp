#include "net/blocks.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "net/protocol.h"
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

// Blocks read at a time, so that several processors can hash them.
constexpr int64_t DigestReadBytes = 4 * 1024 * 1024;

unsigned HashingThreads() {
  return std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 4);
}

}  // namespace

bool DigestBlocks(platform::TFileReader& File, int64_t Size, int64_t BlockSize,
                  std::vector<TBlockDigest>& Digests,
                  const std::function<bool(const TBlockDigest&)>& OnBlock,
                  const std::function<void(std::string_view Bytes)>& OnRead) {
  const int64_t Count = Size <= 0 ? 0 : (Size - 1) / BlockSize + 1;
  Digests.assign(size_t(Count), TBlockDigest{});
  const int64_t Group = std::max<int64_t>(DigestReadBytes / BlockSize, HashingThreads());
  std::vector<char> Bytes(size_t(std::min(Size, Group * BlockSize)));
  for (int64_t First = 0; First < Count; First += Group) {
    const int64_t Last = std::min(Count, First + Group);  // one past
    const int64_t Start = First * BlockSize;
    const int64_t Length = std::min(Size, Last * BlockSize) - Start;
    if (platform::ReadUpTo(File, Bytes.data(), size_t(Length)) != Length) return false;
    // Each thread hashes a run of the blocks read; this one the first.
    const int64_t Blocks = Last - First;
    const int64_t Threads = std::min<int64_t>(HashingThreads(), Blocks);
    auto HashRun = [&](int64_t Run) {
      for (int64_t i = First + Run * Blocks / Threads; i < First + (Run + 1) * Blocks / Threads; ++i) {
        const int64_t Offset = i * BlockSize - Start;
        Digests[size_t(i)] = DigestOf(Bytes.data() + Offset,
                                      size_t(std::min(BlockSize, Length - Offset)));
      }
    };
    std::vector<std::unique_ptr<platform::TWorkerThread>> Helpers;
    int64_t Run = 1;
    try {
      for (; Run < Threads; ++Run)
        Helpers.push_back(std::make_unique<platform::TWorkerThread>([&HashRun, Run] { HashRun(Run); }));
    } catch (const std::exception&) {
      // No thread to be had: this one hashes the rest.
    }
    HashRun(0);
    for (int64_t Left = Run; Left < Threads; ++Left) HashRun(Left);
    Helpers.clear();  // joins
    if (OnRead) OnRead(std::string_view(Bytes.data(), size_t(Length)));
    if (OnBlock) {
      for (int64_t i = First; i < Last; ++i)
        if (!OnBlock(Digests[size_t(i)])) return false;
    }
  }
  return true;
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
  const size_t Size = Digests->Digests.size() * sizeof(TBlockDigest);
  if (Size > MaxBytes) return;
  std::lock_guard<std::mutex> Hold(Lock);
  if (auto Found = ByName.find(Name); Found != ByName.end()) {
    Bytes -= Found->second->Digests->Digests.size() * sizeof(TBlockDigest);
    Items.erase(Found->second);
    ByName.erase(Found);
  }
  Items.push_front({Name, Version, std::move(Digests)});
  ByName[Name] = Items.begin();
  Bytes += Size;
  while (Bytes > MaxBytes) {
    Bytes -= Items.back().Digests->Digests.size() * sizeof(TBlockDigest);
    ByName.erase(Items.back().Name);
    Items.pop_back();
  }
}

}  // namespace pondix
