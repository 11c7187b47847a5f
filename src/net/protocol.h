// Every byte that travels between peers: the discovery datagram, the
// file-list payload, and the constants of the TCP commands. All integers
// little-endian, all fields packed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/group_key.h"
#include "core/types.h"

namespace pondix {

namespace platform {
class TConnection;
}

constexpr uint32_t DiscoveryMagic = 0x4B345A51;  // bytes "QZ4K"
constexpr size_t DatagramHeaderSize = 16;
constexpr size_t MaxDatagramNameSize = 255;

// A private group's datagrams: the same layout under a magic of their own,
// so that open peers ignore them and they ignore open peers, followed by the
// first DatagramTagSize bytes of HMAC-SHA256 (the group's datagram key) over
// everything before the tag.
constexpr uint32_t PrivateDiscoveryMagic = 0x50345A51;  // bytes "QZ4P"
constexpr size_t DatagramTagSize = 16;
// A private datagram whose clock is further from ours is dropped, so that an
// old hello or bye cannot be played again later.
constexpr double MaxDatagramClockSkewSec = 60;

enum TDatagramType : uint8_t { dgHello = 1, dgReply = 2, dgBye = 3 };

enum TCommand : uint8_t {
  cmdFileList = 1,
  cmdGetFile = 2,
  cmdDeleted = 3,
  cmdSyncRequest = 4,
  cmdClipboard = 5,
  // Newer than the five above; a peer that lacks them closes the connection
  // without an answer, and the client then falls back to cmdGetFile.
  cmdGetFiles = 6,       // several files down one connection
  cmdGetFileFrom = 7,    // the rest of a file from an offset (answered -1 now: see the server)
  cmdListSince = 8,      // what changed in the list since a generation
  cmdGetFileRest = 9,    // the rest of a file, when the bytes before the offset are its own
  cmdBlockDigests = 10,  // the digest of each block of a file (net/blocks.h)
  cmdGetRanges = 11,     // byte ranges of a file
  // cmdListSince whose answer also carries the deletions since (TDeletionNote).
  cmdListSinceDeletions = 12,
  // cmdListSinceDeletions whose answer also carries each entry's parent.
  cmdListSinceParents = 13,
};

constexpr uint32_t MaxPayloadSize = 104857600;  // 100 MiB
constexpr uint32_t MaxNameSize = 4096;
constexpr size_t TransferChunkSize = 65536;
// A cmdGetFiles request names at most this many files, in at most this many
// name bytes all told; a larger one is refused.
constexpr uint32_t MaxBatchFiles = 1024;
constexpr uint32_t MaxBatchNameBytes = 262144;
// Each file-list entry takes at least this many bytes (an empty name).
constexpr size_t MinFileListEntrySize = 82;

// A datagram's run: a random number drawn at each start, never 0, so that a
// peer tells our own datagrams (and a restart) from another computer that
// goes by the same name. It follows the name as DatagramInstanceSize bytes
// (u64); older decoders take only the name's bytes and ignore what follows
// (a sealed datagram keeps it under its tag). An Instance of 0 sends none:
// the older layout, byte for byte.
constexpr size_t DatagramInstanceSize = 8;
uint64_t NewRunInstance();

// A datagram time-stamped now. A name longer than 255 bytes is cut.
std::string EncodeDatagram(uint8_t Type, uint16_t TcpPort, std::string_view Name,
                           uint64_t Instance = 0);
// The same with a given clock, for exact bytes.
std::string EncodeDatagramAt(uint8_t Type, uint16_t TcpPort, std::string_view Name,
                             double ClockTime, uint64_t Instance = 0);

// True for a valid datagram, whose fields are then filled. Name is emptied
// for an invalid one. Instance, when given, is 0 for a datagram that carries
// none (an older peer).
bool DecodeDatagram(const void* Data, size_t Count, uint8_t& Type, double& ClockTime,
                    uint16_t& TcpPort, std::string& Name, uint64_t* Instance = nullptr);

std::string EncodePrivateDatagram(uint8_t Type, uint16_t TcpPort, std::string_view Name,
                                  const TKeyBytes& Key, uint64_t Instance = 0);
std::string EncodePrivateDatagramAt(uint8_t Type, uint16_t TcpPort, std::string_view Name,
                                    double ClockTime, const TKeyBytes& Key,
                                    uint64_t Instance = 0);

enum TDatagramCheck {
  dcValid,     // the fields are filled
  dcForeign,   // not a private datagram, or malformed under a good tag: ignored
  dcBadTag,    // sealed with another key, or changed on the way
  dcOffClock,  // sealed by the group, but its clock (given) is too far from Now
};
// Checks a private datagram against Key and the clock Now (a day count, as
// NowUtc gives). The tag is compared in constant time. Name is filled for
// dcValid only; ClockTime also for dcOffClock.
TDatagramCheck DecodePrivateDatagram(const void* Data, size_t Count, const TKeyBytes& Key,
                                     double Now, uint8_t& Type, double& ClockTime,
                                     uint16_t& TcpPort, std::string& Name,
                                     uint64_t* Instance = nullptr);

// The file-list payload of a list. The caller holds the list's lock.
std::string EncodeFileList(const TFileEntries& Files);
// The entries a payload carries in full; never fails.
TFileEntries DecodeFileList(std::string_view Payload);

// Receives the Length bytes of a length-prefixed payload in TransferChunkSize
// pieces, appending them to Into, or dropping them when Into is null: memory
// follows the bytes that arrive, never the length a peer claims. False when
// the connection fails first.
bool ReceivePayload(platform::TConnection& Connection, uint32_t Length, std::string* Into);

// The request bytes of the TCP commands that name files. Names longer than
// MaxNameSize are the caller's to refuse.
std::string EncodeNameRequest(uint8_t Command, std::string_view Name);
// cmdGetFiles: the count (u16), then each name as cmdGetFile sends it.
std::string EncodeGetFilesRequest(const std::vector<std::string>& Names);
// cmdGetFileFrom: the name as cmdGetFile sends it, then the offset, and the
// size and last-write time (Unix seconds) the client expects (three i64).
std::string EncodeGetFileFromRequest(std::string_view Name, int64_t Offset, int64_t Size,
                                     int64_t ModifiedUnix);

// cmdGetFileRest: as cmdGetFileFrom, then the SHA-256 digest of the
// Offset bytes the client holds. The server answers the size and the bytes
// from Offset only when its file has that size, that time (within a
// second) and those first Offset bytes; otherwise -1, and the client
// fetches the file whole. An offset of 0 with the digest of nothing asks
// for the whole file as long as it is the version expected.
constexpr size_t PrefixDigestSize = 32;
std::string EncodeGetFileRestRequest(std::string_view Name, int64_t Offset, int64_t Size,
                                     int64_t ModifiedUnix,
                                     const std::array<uint8_t, PrefixDigestSize>& PrefixDigest);

// True when two last-write times (Unix seconds, as a peer sent them) are at
// most a second apart; any value, INT64_MIN and INT64_MAX included.
bool WithinASecond(int64_t A, int64_t B);

// Where a client stands with a server's list: the server's instance (new at
// each start) and the last generation of its list the client has taken in.
struct TListPosition {
  uint64_t Instance = 0;
  uint64_t Generation = 0;
};

// A deletion as it travels: the version it took (size and time), when it
// was made (Unix milliseconds of the computer that made it) and by which
// computer; with the name, the time tells one deletion from another.
// Undone: the name has been made again since (a restore, a new file), and
// that wins over the deletion.
struct TDeletionNote {
  std::string Name;
  int64_t Size = 0;
  double Modified = 0;
  int64_t DeletedAtMs = 0;
  std::string By;
  bool Undone = false;
};

// The answer to cmdListSince: the server's position now, and either the
// whole list (Full) or the entries changed since the position asked about,
// with the names removed since. The answer to cmdListSinceDeletions adds
// the deletions noted since (all it keeps, for a whole list).
struct TListChanges {
  TListPosition Now;
  bool Full = false;
  TFileEntries Entries;
  std::vector<std::string> Removed;
  std::vector<TDeletionNote> Deletions;
  // With cmdListSinceParents, the parent of each entry of Entries: the
  // version it was made from, as last known alike between two computers
  // (none known: size -1). Whether the peer's change was made on ours or
  // beside it.
  std::vector<TFileVersion> Parents;
  // With the parents: the sender's files have an execute bit (not on
  // Windows), and each entry's Executable is as the sender has it. Without,
  // Executable is false and says nothing.
  bool ModesTold = false;
};

// What an answer carries beyond the changes: the deletions
// (cmdListSinceDeletions), and the parents with them (cmdListSinceParents).
enum TListExtras { lxNone, lxDeletions, lxParents };
TListExtras ListExtrasOf(uint8_t Command);

// cmdListSince (or cmdListSinceDeletions): the command byte, then the
// instance and generation (u64).
std::string EncodeListSinceRequest(const TListPosition& Known, uint8_t Command = cmdListSince);
constexpr size_t ListSinceRequestSize = 17;
// Its answer's payload (sent after a u32 length, as the file list is):
// instance and generation (u64), a flag byte (1: full), the entry count
// (u32) and each entry as name (u16 length, bytes), size (i64), time
// (double) and hash (u8 length, 0 or 64, then the digits); then the count of
// removed names (u32) and each name as the entries give theirs. With
// deletions (cmdListSinceDeletions), then their count (u32) and each as
// name (u16 length, bytes), size (i64), time (double), the time of the
// deletion (i64), the computer (u8 length, bytes) and a flag byte (1:
// undone). With parents (cmdListSinceParents), then their count (u32, that of
// the entries) and each as size (i64, -1: none known) and time (double),
// followed by its entry's flags (u8; bit 0: executable, bit 1: the sender
// tells the bit, the others 0 and ignored), in the order of the entries.
// The bit is told (ModesTold) only when every entry says so.
std::string EncodeListChanges(const TListChanges& Changes, TListExtras Extras = lxNone);
// False when the payload is malformed (a count beyond what it holds, a
// field cut short, bytes left over, a hash of another length).
bool DecodeListChanges(std::string_view Payload, TListChanges& Changes,
                       TListExtras Extras = lxNone);

// Little-endian fields, for the TCP layouts.
void PutU16(std::string& Out, uint16_t Value);
void PutU32(std::string& Out, uint32_t Value);
void PutI64(std::string& Out, int64_t Value);
void PutU64(std::string& Out, uint64_t Value);
uint16_t GetU16(const void* Data);
uint32_t GetU32(const void* Data);
int64_t GetI64(const void* Data);
uint64_t GetU64(const void* Data);

}  // namespace pondix
