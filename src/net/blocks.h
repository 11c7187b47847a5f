// Files compared block by block: a file is cut into blocks of one size (a
// power of two, so that a file has at most MaxBlockCount of them), each
// known by its SHA-256. A peer that holds an older version of a large file,
// or the same content under another name, fetches only the blocks its own
// copy lacks (cmdBlockDigests, cmdGetRanges).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/files.h"

namespace pondix {

constexpr int64_t MinBlockSize = 128 * 1024;
constexpr uint32_t MaxBlockCount = 2000;

using TBlockDigest = std::array<uint8_t, 32>;
// What a block digest is, as kept from one run to the next: digests of
// another kind are of no use.
constexpr const char* BlockDigestKind = "sha256";

// The block size for a file of FileSize bytes: MinBlockSize, doubled until
// the file has at most MaxBlockCount blocks.
int64_t BlockSizeFor(int64_t FileSize);
// How many blocks a file of FileSize bytes has (the last may be short).
uint32_t BlockCountFor(int64_t FileSize);
// The length of block Index of a file of FileSize bytes.
int64_t BlockLength(int64_t FileSize, uint32_t Index);

// The digest of one block's bytes.
TBlockDigest DigestOf(const char* Data, size_t Length);
// The digest of Length bytes of File from Offset on, read a piece at a
// time; false when they could not be read.
bool DigestOfBytes(platform::TFileReader& File, int64_t Offset, int64_t Length,
                   TBlockDigest& Digest);

// A file's blocks as its server computed them.
struct TBlockDigests {
  int64_t BlockSize = 0;
  std::vector<TBlockDigest> Digests;
};

// A run of bytes of a file.
struct TByteRange {
  int64_t Offset = 0;
  int64_t Length = 0;
};

// The ranges that cover the given blocks (ascending block numbers), each
// run of neighbouring blocks as one range.
std::vector<TByteRange> RangesOfBlocks(const std::vector<uint32_t>& Blocks, int64_t FileSize);

// True when Ranges may be asked of a file of FileSize bytes: at least one
// and at most MaxRangeCount, each non-empty, inside the file, ascending and
// apart from each other.
constexpr uint32_t MaxRangeCount = MaxBlockCount;
bool RangesFit(const std::vector<TByteRange>& Ranges, int64_t FileSize);

// cmdBlockDigests: the name as cmdGetFile sends it, then the size and the
// last-write time (Unix seconds) of the version the client wants (two i64).
// The answer: the size (i64, -1 when the server has no such file or
// another version), and when there is the file: its time (i64), the block
// size (u32), the digest of each block (32 bytes each, BlockCountFor(size)
// of them), and a byte that is 1 when the file stayed the same while it was
// read (0: the digests are of no use). The client keeps its side of the
// connection open until the answer ends: a server stops reading the file
// for one that has closed it. A server busy with other digests may answer
// -1 for the size: the client then fetches the file whole.
std::string EncodeBlockDigestsRequest(std::string_view Name, int64_t Size, int64_t ModifiedUnix);
// cmdGetRanges: as cmdBlockDigests, then the count of ranges (u32) and each
// as offset and length (two i64). The answer: the size and time (two i64;
// -1 for the size when there is no such file), and only when they are the
// ones asked for, the bytes of the ranges in order, then the byte that says
// the file stayed the same while it was read. Ranges that do not fit the
// version asked for close the connection without an answer.
std::string EncodeRangesRequest(std::string_view Name, int64_t Size, int64_t ModifiedUnix,
                                const std::vector<TByteRange>& Ranges);

// The most that one computation of block digests holds in memory, whatever
// the block size: a large block is hashed a slice at a time.
constexpr int64_t DigestReadBytes = 4 * 1024 * 1024;

// The digest of each block of an open file of Size bytes in blocks of
// BlockSize (the last may be short), read from its start; false when it
// could not be read whole (shorter than Size, or a read failed), OnBlock
// said to stop, or GoOn (asked before each read) turned false. OnBlock,
// when given, gets each digest, in order, as soon as it is known; OnRead
// each run of bytes read and hashed, with its offset in the file, at most
// DigestReadBytes at a time, not always in order. Blocks are hashed side by
// side on up to four processors.
bool DigestBlocks(platform::TFileReader& File, int64_t Size, int64_t BlockSize,
                  std::vector<TBlockDigest>& Digests,
                  const std::function<bool(const TBlockDigest&)>& OnBlock = {},
                  const std::function<void(int64_t Offset, std::string_view Bytes)>& OnRead = {},
                  const std::function<bool()>& GoOn = {});

// Computations of digests that run at once on each side: the server's for
// its clients, and those of this peer's own downloads.
constexpr int MaxDigestsAtOnce = 2;

// Turns to compute digests, at most Count at once; the others wait. Any thread.
class TDigestTurns {
 public:
  explicit TDigestTurns(int Count) : Free(Count) {}

  // A turn, held for as long as it lives: waits for one for up to WaitMs
  // (without end when negative) while GoOn, asked every few milliseconds,
  // holds.
  class TTurn {
   public:
    TTurn(TDigestTurns& Turns, int WaitMs, const std::function<bool()>& GoOn);
    ~TTurn();
    TTurn(const TTurn&) = delete;
    TTurn& operator=(const TTurn&) = delete;
    bool Held() const { return Holds; }

   private:
    TDigestTurns& Turns;
    bool Holds = false;
  };

 private:
  std::mutex Lock;
  std::condition_variable Freed;
  int Free;  // guarded by Lock
};

// What the digests are of: a name and a version of the file there.
struct TKnownDigests {
  std::string Name;
  platform::TFileReader::TVersion Version;
  std::shared_ptr<const TBlockDigests> Digests;
};

// The digests of files served lately, by name and version: a file is read
// for them once per version (and, as the folder's state keeps them, once
// across restarts). Bounded by the digest bytes it holds; the least
// recently used go first. Any thread.
class TDigestCache {
 public:
  static constexpr size_t MaxBytes = 16 * 1024 * 1024;

  std::shared_ptr<const TBlockDigests> Find(const std::string& Name,
                                            const platform::TFileReader::TVersion& Version);
  void Add(const std::string& Name, const platform::TFileReader::TVersion& Version,
           std::shared_ptr<const TBlockDigests> Digests);

  // Puts back digests kept from an earlier run (the most recently used
  // first), as no change to keep.
  void Load(std::vector<TKnownDigests> Kept);
  // What changed since the last call: the digests added and still held,
  // and the names whose digests went (pushed out). False when nothing did.
  bool TakeChanges(std::vector<TKnownDigests>& Added, std::vector<std::string>& Dropped);

 private:
  using TItem = TKnownDigests;
  void Put(TItem Item);  // Lock held
  std::mutex Lock;
  std::list<TItem> Items;  // most recently used first; guarded by Lock
  std::unordered_map<std::string, std::list<TItem>::iterator> ByName;
  size_t Bytes = 0;
  std::unordered_set<std::string> Changed;  // added or gone since TakeChanges
};

}  // namespace pondix
