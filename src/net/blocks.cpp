#include "net/blocks.h"

#include <algorithm>

#include "net/protocol.h"
#include "platform/sha256.h"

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

bool DigestBlocks(platform::TFileReader& File, int64_t Size, std::vector<TBlockDigest>& Digests,
                  const std::function<bool(const TBlockDigest&)>& OnBlock) {
  const uint32_t Count = BlockCountFor(Size);
  Digests.clear();
  Digests.reserve(Count);
  std::vector<char> Block(size_t(std::min<int64_t>(BlockSizeFor(Size), Size)));
  for (uint32_t i = 0; i < Count; ++i) {
    const size_t Length = size_t(BlockLength(Size, i));
    if (platform::ReadUpTo(File, Block.data(), Length) != int64_t(Length)) return false;
    platform::TSha256 Hash;
    Hash.Update(Block.data(), Length);
    Digests.push_back(Hash.Final());
    if (OnBlock && !OnBlock(Digests.back())) return false;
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
