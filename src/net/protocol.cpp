#include "net/protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace pondix {

uint64_t GetU64(const void* Data) {
  const unsigned char* P = static_cast<const unsigned char*>(Data);
  uint64_t Value = 0;
  for (int i = 7; i >= 0; --i) Value = (Value << 8) | P[i];
  return Value;
}

void PutU64(std::string& Out, uint64_t Value) {
  for (int i = 0; i < 8; ++i) Out.push_back(char((Value >> (8 * i)) & 0xFF));
}

namespace {

void PutDouble(std::string& Out, double Value) {
  uint64_t Bits;
  std::memcpy(&Bits, &Value, sizeof(Bits));
  PutU64(Out, Bits);
}

double GetDouble(const unsigned char* P) {
  uint64_t Bits = GetU64(P);
  double Value;
  std::memcpy(&Value, &Bits, sizeof(Value));
  return Value;
}

bool IsPadding(char C) { return static_cast<unsigned char>(C) <= 0x20; }

}  // namespace

void PutU16(std::string& Out, uint16_t Value) {
  Out.push_back(char(Value & 0xFF));
  Out.push_back(char(Value >> 8));
}

void PutU32(std::string& Out, uint32_t Value) {
  for (int i = 0; i < 4; ++i) Out.push_back(char((Value >> (8 * i)) & 0xFF));
}

void PutI64(std::string& Out, int64_t Value) { PutU64(Out, uint64_t(Value)); }

uint16_t GetU16(const void* Data) {
  const unsigned char* P = static_cast<const unsigned char*>(Data);
  return uint16_t(P[0] | (P[1] << 8));
}

uint32_t GetU32(const void* Data) {
  const unsigned char* P = static_cast<const unsigned char*>(Data);
  return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

int64_t GetI64(const void* Data) { return int64_t(GetU64(static_cast<const unsigned char*>(Data))); }

bool ReceivePayload(platform::TConnection& Connection, uint32_t Length, std::string* Into) {
  std::vector<char> Piece(std::min<size_t>(Length, TransferChunkSize));
  for (uint32_t Remaining = Length; Remaining > 0;) {
    size_t Count = std::min<size_t>(Remaining, Piece.size());
    if (!Connection.ReceiveExact(Piece.data(), Count)) return false;
    if (Into) Into->append(Piece.data(), Count);
    Remaining -= uint32_t(Count);
  }
  return true;
}

namespace {

std::string DatagramWith(uint32_t Magic, uint8_t Type, uint16_t TcpPort, std::string_view Name,
                         double ClockTime, uint64_t Instance) {
  Name = Name.substr(0, MaxDatagramNameSize);
  std::string Out;
  Out.reserve(DatagramHeaderSize + Name.size() + DatagramInstanceSize + DatagramTagSize);
  PutU32(Out, Magic);
  Out.push_back(char(Type));
  PutDouble(Out, ClockTime);
  PutU16(Out, TcpPort);
  Out.push_back(char(Name.size()));
  Out.append(Name);
  if (Instance != 0) PutU64(Out, Instance);
  return Out;
}

bool FieldsWith(uint32_t Magic, const unsigned char* P, size_t Count, uint8_t& Type,
                double& ClockTime, uint16_t& TcpPort, std::string& Name, uint64_t* Instance) {
  Name.clear();
  if (Count < DatagramHeaderSize) return false;
  if (GetU32(P) != Magic) return false;
  if (P[4] < dgHello || P[4] > dgBye) return false;
  size_t NameLength = P[15];
  if (Count < DatagramHeaderSize + NameLength) return false;
  Type = P[4];
  ClockTime = GetDouble(P + 5);
  TcpPort = GetU16(P + 13);
  Name.assign(reinterpret_cast<const char*>(P + DatagramHeaderSize), NameLength);
  if (Instance) {
    const size_t After = DatagramHeaderSize + NameLength;
    *Instance = Count - After >= DatagramInstanceSize ? GetU64(P + After) : 0;
  }
  return true;
}

void DatagramTag(const TKeyBytes& Key, const void* Data, size_t Count,
                 unsigned char (&Tag)[EVP_MAX_MD_SIZE]) {
  unsigned int Size = 0;
  if (!HMAC(EVP_sha256(), Key.data(), int(Key.size()), static_cast<const unsigned char*>(Data),
            Count, Tag, &Size)) {
    // Never a tag anyone could match by chance: the datagram is dropped.
    RAND_bytes(Tag, EVP_MAX_MD_SIZE);
  }
}

}  // namespace

uint64_t NewRunInstance() {
  uint64_t Instance = 0;
  while (Instance == 0) {
    unsigned char Bytes[8];
    // Without the system's randomness the clock still sets runs apart.
    if (RAND_bytes(Bytes, sizeof(Bytes)) == 1)
      Instance = GetU64(Bytes);
    else
      Instance = uint64_t(NowUtc() * 86400000.0) ^ uint64_t(reinterpret_cast<uintptr_t>(&Instance));
  }
  return Instance;
}

std::string EncodeDatagram(uint8_t Type, uint16_t TcpPort, std::string_view Name,
                           uint64_t Instance) {
  return EncodeDatagramAt(Type, TcpPort, Name, NowUtc(), Instance);
}

std::string EncodeDatagramAt(uint8_t Type, uint16_t TcpPort, std::string_view Name,
                             double ClockTime, uint64_t Instance) {
  return DatagramWith(DiscoveryMagic, Type, TcpPort, Name, ClockTime, Instance);
}

bool DecodeDatagram(const void* Data, size_t Count, uint8_t& Type, double& ClockTime,
                    uint16_t& TcpPort, std::string& Name, uint64_t* Instance) {
  return FieldsWith(DiscoveryMagic, static_cast<const unsigned char*>(Data), Count, Type, ClockTime,
                    TcpPort, Name, Instance);
}

std::string EncodePrivateDatagram(uint8_t Type, uint16_t TcpPort, std::string_view Name,
                                  const TKeyBytes& Key, uint64_t Instance) {
  return EncodePrivateDatagramAt(Type, TcpPort, Name, NowUtc(), Key, Instance);
}

std::string EncodePrivateDatagramAt(uint8_t Type, uint16_t TcpPort, std::string_view Name,
                                    double ClockTime, const TKeyBytes& Key, uint64_t Instance) {
  // The run rides under the tag: a datagram of one run cannot be passed off
  // as another's.
  std::string Out = DatagramWith(PrivateDiscoveryMagic, Type, TcpPort, Name, ClockTime, Instance);
  unsigned char Tag[EVP_MAX_MD_SIZE];
  DatagramTag(Key, Out.data(), Out.size(), Tag);
  Out.append(reinterpret_cast<const char*>(Tag), DatagramTagSize);
  return Out;
}

TDatagramCheck DecodePrivateDatagram(const void* Data, size_t Count, const TKeyBytes& Key,
                                     double Now, uint8_t& Type, double& ClockTime,
                                     uint16_t& TcpPort, std::string& Name, uint64_t* Instance) {
  Name.clear();
  const unsigned char* P = static_cast<const unsigned char*>(Data);
  if (Count < DatagramHeaderSize + DatagramTagSize || GetU32(P) != PrivateDiscoveryMagic)
    return dcForeign;
  const size_t Body = Count - DatagramTagSize;
  unsigned char Tag[EVP_MAX_MD_SIZE];
  DatagramTag(Key, P, Body, Tag);
  if (CRYPTO_memcmp(Tag, P + Body, DatagramTagSize) != 0) return dcBadTag;
  if (!FieldsWith(PrivateDiscoveryMagic, P, Body, Type, ClockTime, TcpPort, Name, Instance))
    return dcForeign;
  // Also false for a clock that is not a number.
  const double ApartSec = (ClockTime - Now) * 86400.0;
  if (!(ApartSec <= MaxDatagramClockSkewSec && ApartSec >= -MaxDatagramClockSkewSec)) {
    Name.clear();
    return dcOffClock;
  }
  return dcValid;
}

std::string EncodeFileList(const TFileEntries& Files) {
  // A name longer than its 16-bit length field can say would break every
  // entry after it; such a file is left out (no peer could fetch it anyway).
  auto Fits = [](const TFileEntry& Entry) { return Entry.Name.size() <= 0xFFFF; };
  size_t Total = 4;
  uint32_t Count = 0;
  for (const TFileEntry& Entry : Files) {
    if (!Fits(Entry)) continue;
    Total += MinFileListEntrySize + Entry.Name.size();
    ++Count;
  }
  std::string Out;
  Out.reserve(Total);
  PutU32(Out, Count);
  for (const TFileEntry& Entry : Files) {
    if (!Fits(Entry)) continue;
    PutU16(Out, uint16_t(Entry.Name.size()));
    Out.append(Entry.Name);
    PutI64(Out, Entry.Size);
    PutDouble(Out, Entry.Modified);
    size_t HashBytes = std::min<size_t>(64, Entry.Hash.size());
    Out.append(Entry.Hash, 0, HashBytes);
    Out.append(64 - HashBytes, '\0');
  }
  return Out;
}

TFileEntries DecodeFileList(std::string_view Payload) {
  TFileEntries Files;
  if (Payload.size() < 4) return Files;
  int32_t Count = int32_t(GetU32(Payload.data()));
  if (Count <= 0) return Files;
  const unsigned char* P = reinterpret_cast<const unsigned char*>(Payload.data()) + 4;
  size_t Remaining = Payload.size() - 4;
  // Never reserve more than the payload can hold, whatever the count claims.
  Files.reserve(std::min<size_t>(size_t(Count), Remaining / MinFileListEntrySize));
  for (int32_t i = 0; i < Count; ++i) {
    if (Remaining < 2) break;
    size_t NameLength = GetU16(P);
    P += 2;
    Remaining -= 2;
    if (Remaining < NameLength + 80) break;  // only entries decoded in full are kept
    TFileEntry Entry;
    Entry.Name.assign(reinterpret_cast<const char*>(P), NameLength);
    P += NameLength;
    Entry.Size = GetI64(P);
    Entry.Modified = GetDouble(P + 8);
    std::string_view Hash(reinterpret_cast<const char*>(P + 16), 64);
    while (!Hash.empty() && IsPadding(Hash.front())) Hash.remove_prefix(1);
    while (!Hash.empty() && IsPadding(Hash.back())) Hash.remove_suffix(1);
    Entry.Hash = Hash;
    P += 80;
    Remaining -= NameLength + 80;
    Files.push_back(std::move(Entry));
  }
  return Files;
}

std::string EncodeNameRequest(uint8_t Command, std::string_view Name) {
  std::string Request(1, char(Command));
  PutU16(Request, uint16_t(Name.size()));
  Request.append(Name);
  return Request;
}

std::string EncodeGetFilesRequest(const std::vector<std::string>& Names) {
  std::string Request(1, char(cmdGetFiles));
  PutU16(Request, uint16_t(Names.size()));
  for (const std::string& Name : Names) {
    PutU16(Request, uint16_t(Name.size()));
    Request.append(Name);
  }
  return Request;
}

std::string EncodeGetFileFromRequest(std::string_view Name, int64_t Offset, int64_t Size,
                                     int64_t ModifiedUnix) {
  std::string Request = EncodeNameRequest(cmdGetFileFrom, Name);
  PutI64(Request, Offset);
  PutI64(Request, Size);
  PutI64(Request, ModifiedUnix);
  return Request;
}

std::string EncodeGetFileRestRequest(std::string_view Name, int64_t Offset, int64_t Size,
                                     int64_t ModifiedUnix,
                                     const std::array<uint8_t, PrefixDigestSize>& PrefixDigest) {
  std::string Request = EncodeNameRequest(cmdGetFileRest, Name);
  PutI64(Request, Offset);
  PutI64(Request, Size);
  PutI64(Request, ModifiedUnix);
  Request.append(reinterpret_cast<const char*>(PrefixDigest.data()), PrefixDigest.size());
  return Request;
}

bool WithinASecond(int64_t A, int64_t B) {
  if (A > B) std::swap(A, B);
  // B - A could overflow; B - 1 cannot once B is above the least value.
  return A == B || A >= B - 1;
}

}  // namespace pondix

namespace pondix {

namespace {

// Reads the fields of a payload front to back; once a read runs past the
// end, every later one fails too.
class TPayloadReader {
 public:
  explicit TPayloadReader(std::string_view Payload) : Rest(Payload) {}
  bool Take(size_t Count, std::string_view& Bytes) {
    if (Failed || Rest.size() < Count) {
      Failed = true;
      return false;
    }
    Bytes = Rest.substr(0, Count);
    Rest.remove_prefix(Count);
    return true;
  }
  template <typename TValue, typename TGet>
  bool Field(size_t Count, TGet Get, TValue& Value) {
    std::string_view Bytes;
    if (!Take(Count, Bytes)) return false;
    Value = TValue(Get(reinterpret_cast<const unsigned char*>(Bytes.data())));
    return true;
  }
  bool Name(std::string& Out) {
    uint16_t Length = 0;
    std::string_view Bytes;
    if (!Field(2, [](const unsigned char* P) { return GetU16(P); }, Length) ||
        !Take(Length, Bytes)) {
      return false;
    }
    Out.assign(Bytes);
    return true;
  }
  size_t Left() const { return Rest.size(); }
  bool Done() const { return !Failed && Rest.empty(); }

 private:
  std::string_view Rest;
  bool Failed = false;
};

// The least bytes of an entry and of a removed name: a count beyond what
// the payload can hold is refused before anything is reserved.
constexpr size_t MinChangedEntrySize = 2 + 8 + 8 + 1;
constexpr size_t MinRemovedNameSize = 2;
constexpr size_t MinDeletionNoteSize = 2 + 8 + 8 + 8 + 1 + 1;
// A parent: its size and time, then the entry's flags.
constexpr size_t ParentSize = 8 + 8 + 1;
// The entry's flags: its execute bit, and whether the sender's files have
// one at all (a Windows peer's have none: its 0 is no news). The other bits
// are sent as 0 and not read.
constexpr uint8_t EntryExecutable = 0x01;
constexpr uint8_t EntryModeKnown = 0x02;

}  // namespace

std::string EncodeListSinceRequest(const TListPosition& Known, uint8_t Command) {
  std::string Out(1, char(Command));
  PutU64(Out, Known.Instance);
  PutU64(Out, Known.Generation);
  return Out;
}

TListExtras ListExtrasOf(uint8_t Command) {
  return Command == cmdListSinceParents     ? lxParents
         : Command == cmdListSinceDeletions ? lxDeletions
                                            : lxNone;
}

std::string EncodeListChanges(const TListChanges& Changes, TListExtras Extras) {
  std::string Out;
  PutU64(Out, Changes.Now.Instance);
  PutU64(Out, Changes.Now.Generation);
  Out.push_back(char(Changes.Full ? 1 : 0));
  auto PutName = [&Out](const std::string& Name) {
    PutU16(Out, uint16_t(Name.size()));
    Out.append(Name);
  };
  // Names a peer would refuse are left out, as the plain list does.
  auto Fits = [](const std::string& Name) { return !Name.empty() && Name.size() <= MaxNameSize; };
  uint32_t Count = 0;
  for (const TFileEntry& Entry : Changes.Entries) Count += Fits(Entry.Name) ? 1 : 0;
  PutU32(Out, Count);
  for (const TFileEntry& Entry : Changes.Entries) {
    if (!Fits(Entry.Name)) continue;
    PutName(Entry.Name);
    PutI64(Out, Entry.Size);
    PutDouble(Out, Entry.Modified);
    const bool Hash = Entry.Hash.size() == 64;
    Out.push_back(char(Hash ? 64 : 0));
    if (Hash) Out.append(Entry.Hash);
  }
  Count = 0;
  for (const std::string& Name : Changes.Removed) Count += Fits(Name) ? 1 : 0;
  PutU32(Out, Count);
  for (const std::string& Name : Changes.Removed) {
    if (Fits(Name)) PutName(Name);
  }
  if (Extras == lxNone) return Out;
  Count = 0;
  for (const TDeletionNote& Note : Changes.Deletions) Count += Fits(Note.Name) ? 1 : 0;
  PutU32(Out, Count);
  for (const TDeletionNote& Note : Changes.Deletions) {
    if (!Fits(Note.Name)) continue;
    PutName(Note.Name);
    PutI64(Out, Note.Size);
    PutDouble(Out, Note.Modified);
    PutI64(Out, Note.DeletedAtMs);
    const std::string_view By = std::string_view(Note.By).substr(0, MaxDatagramNameSize);
    Out.push_back(char(By.size()));
    Out.append(By);
    Out.push_back(char(Note.Undone ? 1 : 0));
  }
  if (Extras != lxParents) return Out;
  Count = 0;
  for (const TFileEntry& Entry : Changes.Entries) Count += Fits(Entry.Name) ? 1 : 0;
  PutU32(Out, Count);
  for (size_t i = 0; i < Changes.Entries.size(); ++i) {
    if (!Fits(Changes.Entries[i].Name)) continue;
    const TFileVersion Parent = i < Changes.Parents.size() ? Changes.Parents[i] : TFileVersion{};
    PutI64(Out, Parent.Known() ? Parent.Size : -1);
    PutDouble(Out, Parent.Modified);
    Out.push_back(char((Changes.ModesTold ? EntryModeKnown : 0) |
                       (Changes.Entries[i].Executable ? EntryExecutable : 0)));
  }
  return Out;
}

bool DecodeListChanges(std::string_view Payload, TListChanges& Changes, TListExtras Extras) {
  Changes = TListChanges{};
  TPayloadReader In(Payload);
  auto U64 = [](const unsigned char* P) { return GetU64(P); };
  auto U32 = [](const unsigned char* P) { return GetU32(P); };
  uint8_t Flags = 0;
  uint32_t Count = 0;
  if (!In.Field(8, U64, Changes.Now.Instance) || !In.Field(8, U64, Changes.Now.Generation) ||
      !In.Field(1, [](const unsigned char* P) { return *P; }, Flags) || Flags > 1 ||
      !In.Field(4, U32, Count) || Count > In.Left() / MinChangedEntrySize) {
    return false;
  }
  Changes.Full = Flags == 1;
  Changes.Entries.reserve(Count);
  for (uint32_t i = 0; i < Count; ++i) {
    TFileEntry Entry;
    uint8_t HashLength = 0;
    std::string_view Hash;
    if (!In.Name(Entry.Name) ||
        !In.Field(8, [](const unsigned char* P) { return GetI64(P); }, Entry.Size) ||
        !In.Field(8, GetDouble, Entry.Modified) ||
        !In.Field(1, [](const unsigned char* P) { return *P; }, HashLength) ||
        (HashLength != 0 && HashLength != 64) || !In.Take(HashLength, Hash)) {
      return false;
    }
    Entry.Hash = Hash;
    Changes.Entries.push_back(std::move(Entry));
  }
  if (!In.Field(4, U32, Count) || Count > In.Left() / MinRemovedNameSize) return false;
  Changes.Removed.reserve(Count);
  for (uint32_t i = 0; i < Count; ++i) {
    std::string Name;
    if (!In.Name(Name)) return false;
    Changes.Removed.push_back(std::move(Name));
  }
  if (Extras == lxNone) return In.Done();
  if (!In.Field(4, U32, Count) || Count > In.Left() / MinDeletionNoteSize) return false;
  Changes.Deletions.reserve(Count);
  auto Byte = [](const unsigned char* P) { return *P; };
  for (uint32_t i = 0; i < Count; ++i) {
    TDeletionNote Note;
    uint8_t ByLength = 0;
    uint8_t Undone = 0;
    std::string_view By;
    if (!In.Name(Note.Name) ||
        !In.Field(8, [](const unsigned char* P) { return GetI64(P); }, Note.Size) ||
        !In.Field(8, GetDouble, Note.Modified) ||
        !In.Field(8, [](const unsigned char* P) { return GetI64(P); }, Note.DeletedAtMs) ||
        !In.Field(1, Byte, ByLength) || !In.Take(ByLength, By) || !In.Field(1, Byte, Undone) ||
        Undone > 1) {
      return false;
    }
    Note.By = By;
    Note.Undone = Undone == 1;
    Changes.Deletions.push_back(std::move(Note));
  }
  if (Extras != lxParents) return In.Done();
  // One parent per entry, no more and no fewer.
  if (!In.Field(4, U32, Count) || Count != Changes.Entries.size() ||
      Count > In.Left() / ParentSize) {
    return false;
  }
  Changes.Parents.resize(Count);
  Changes.ModesTold = Count > 0;
  for (uint32_t i = 0; i < Count; ++i) {
    TFileVersion& Parent = Changes.Parents[i];
    uint8_t EntryFlags = 0;
    if (!In.Field(
            8, [](const unsigned char* P) { return GetI64(P); }, Parent.Size) ||
        !In.Field(8, GetDouble, Parent.Modified) || !In.Field(1, Byte, EntryFlags)) {
      return false;
    }
    if (Parent.Size < 0) Parent = TFileVersion{};
    Changes.Entries[i].Executable = (EntryFlags & EntryExecutable) != 0;
    Changes.ModesTold = Changes.ModesTold && (EntryFlags & EntryModeKnown) != 0;
  }
  return In.Done();
}

}  // namespace pondix
