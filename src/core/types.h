// The records every subsystem exchanges, and small shared helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace pondix {

// One file of a folder listing.
struct TFileEntry {
  std::string Name;    // relative, '/'-separated, UTF-8, no leading '/'
  int64_t Size = 0;    // bytes
  double Modified = 0; // last write, UTC day count (to about a microsecond); 0 when unknown
  std::string Hash;    // 64 lower-case hex digits of SHA-256, or empty
  bool Executable = false;  // the owner's execute bit (POSIX); never set on Windows
};

using TFileEntries = std::vector<TFileEntry>;

// One version of a file: its size and last-write time. Size -1: none known.
struct TFileVersion {
  int64_t Size = -1;
  double Modified = 0;
  bool Known() const { return Size >= 0; }
  bool operator==(const TFileVersion&) const = default;
};

// Where a file's version stands against its peers'.
struct TFileLineage {
  // The version last known alike here and on a peer: the one a download put
  // in place, or one a peer's list showed as it is here.
  TFileVersion Base;
  // The version this one was made from: for a change made here, the base at
  // that moment; for one downloaded, the sender's parent.
  TFileVersion Parent;
  // The version was made here, not downloaded.
  bool MadeHere = false;
  bool operator==(const TFileLineage&) const = default;
};

// One peer known from discovery.
struct TPeerInfo {
  std::string Name;
  std::string Address;  // dotted decimal
  uint16_t Port = 0;    // TCP transfer port
  int64_t LastSeen = 0; // local tick when last heard
  double ClockTime = 0; // the peer's UTC clock as a day count
  uint64_t Instance = 0; // the peer's run; 0 for an older peer, known by name alone
};

using TPeerInfoDynArray = std::vector<TPeerInfo>;

// A peer named on the command line (--peer HOST[:PORT]), greeted by unicast
// as well as by broadcast; Host is a name or a dotted IPv4 address.
struct TStaticPeer {
  std::string Host;
  uint16_t UdpPort = 0;
};

// Day count of 1970-01-01 00:00 in date-time numbers (days since 1899-12-30).
constexpr double UnixEpochDays = 25569.0;

// The folder at the root of the synced folder that keeps what Pondix removes
// or overwrites (fs/trash.h). It is never listed, served, watched or synced.
constexpr std::string_view TrashFolderName = ".pondix-trash";
// Where the parts of large downloads wait to go on, beneath the folder;
// excluded like every name ending ".pondixtmp".
constexpr const char* PartialDirName = ".pondix-partial.pondixtmp";

// The folder at the root of the synced folder that keeps what Pondix
// remembers between starts (sync/folder_state.h). Like the trash, it is
// never listed, served, watched or synced.
constexpr std::string_view StateFolderName = ".pondix-state";

// True for the trash folder and every name below it: relative names, ASCII
// letters in either case. Only at the root: docs/.pondix-trash is a user's.
bool IsTrashName(std::string_view RelName);
// True for the trash folder, the state folder and every name below either;
// a state folder counts at any depth (a folder synced on its own inside
// this one keeps its state there).
bool IsOwnFolderName(std::string_view RelName);

// How long the trash keeps a file unless --trash-days says otherwise.
constexpr int DefaultTrashDays = 30;

// "512 B", "1.5 KB", "12.0 MB", "3.2 GB".
std::string FormatSize(int64_t Size);

// The local time of day as "hh:nn:ss".
std::string TimeText();
// A time of day as "hh:nn:ss", 24-hour.
std::string TimeText(const platform::TTimeOfDay& Time);

// The current UTC time as a day count with millisecond resolution.
double NowUtc();

// Seconds rounded to the nearest whole number, halves to the even one;
// values beyond the 64-bit range (and not-a-number) saturate.
int64_t RoundSeconds(double Seconds);

// "yyyymmdd-hhmmss" of a Unix time, in UTC.
std::string UtcStampOf(int64_t UnixSeconds);

// Unix milliseconds as a day count.
inline double UnixMsToDays(int64_t Ms) { return double(Ms) / 86400000.0 + UnixEpochDays; }

// How two last-write times (day counts) stand: more than 0 when Remote is
// the newer, less than 0 when it is the older, 0 when they are the same
// time. Two times with a part of a second are the same under 1 ms apart
// (what the wire rounds away); where either is whole seconds (FAT, older
// peers, systems without parts of a second), times a second apart are the
// same. 0, no time known, is older than any real time.
int CompareModified(double Remote, double Local);

}  // namespace pondix
