// A file-list payload comes from any peer that answers a list request. The
// decoder must never trust its count for memory, must give back only entries
// it read in full, and what it gives back must survive a round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/types.h"
#include "net/protocol.h"

namespace {

void Fail(const char* What, size_t Index) {
  std::fprintf(stderr, "file_list_fuzz: %s (at entry %zu)\n", What, Index);
  std::abort();
}

void Require(bool Condition, const char* What, size_t Index = 0) {
  if (!Condition) Fail(What, Index);
}

bool SameBits(double A, double B) { return std::memcmp(&A, &B, sizeof(A)) == 0; }

bool IsPadding(char C) { return static_cast<unsigned char>(C) <= 0x20; }

// The entries the layout says a payload carries in full, walked a second
// time independently of the decoder.
pondix::TFileEntries CompleteEntries(std::string_view Payload) {
  pondix::TFileEntries Entries;
  if (Payload.size() < 4) return Entries;
  int32_t Count = int32_t(pondix::GetU32(Payload.data()));
  size_t At = 4;
  for (int32_t i = 0; i < Count; ++i) {
    if (Payload.size() - At < 2) break;
    size_t NameLength = pondix::GetU16(Payload.data() + At);
    At += 2;
    if (Payload.size() - At < NameLength + 80) break;
    pondix::TFileEntry Entry;
    Entry.Name = std::string(Payload.substr(At, NameLength));
    At += NameLength;
    Entry.Size = pondix::GetI64(Payload.data() + At);
    uint64_t Bits = uint64_t(pondix::GetI64(Payload.data() + At + 8));
    std::memcpy(&Entry.Modified, &Bits, sizeof(Bits));
    std::string_view Hash = Payload.substr(At + 16, 64);
    size_t First = 0, Last = Hash.size();
    while (First < Last && IsPadding(Hash[First])) ++First;
    while (Last > First && IsPadding(Hash[Last - 1])) --Last;
    Entry.Hash = std::string(Hash.substr(First, Last - First));
    At += 80;
    Entries.push_back(std::move(Entry));
  }
  return Entries;
}

void RequireSame(const pondix::TFileEntries& Got, const pondix::TFileEntries& Want,
                 const char* What) {
  Require(Got.size() == Want.size(), What, Got.size());
  for (size_t i = 0; i < Got.size(); ++i) {
    Require(Got[i].Name == Want[i].Name, "name differs", i);
    Require(Got[i].Size == Want[i].Size, "size differs", i);
    Require(SameBits(Got[i].Modified, Want[i].Modified), "time differs", i);
    Require(Got[i].Hash == Want[i].Hash, "hash differs", i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace pondix;
  std::string_view Payload(reinterpret_cast<const char*>(Data), Size);
  TFileEntries Decoded = DecodeFileList(Payload);

  // The same bytes as an answer to cmdListSince: all or nothing, and what is
  // taken comes back the same through the encoder (names a peer would
  // refuse aside).
  TListChanges Changes;
  if (DecodeListChanges(Payload, Changes)) {
    Require(Changes.Entries.size() <= Size / 19, "more entries than the payload holds");
    TListChanges Again;
    Require(DecodeListChanges(EncodeListChanges(Changes), Again), "own answer refused");
    size_t Kept = 0;
    for (const TFileEntry& Entry : Changes.Entries) {
      if (Entry.Name.empty() || Entry.Name.size() > MaxNameSize) continue;
      Require(Kept < Again.Entries.size() && Again.Entries[Kept].Name == Entry.Name &&
                  Again.Entries[Kept].Size == Entry.Size && Again.Entries[Kept].Hash == Entry.Hash,
              "answer round trip changed an entry", Kept);
      ++Kept;
    }
    Require(Kept == Again.Entries.size(), "answer round trip count");
  }
  // And as an answer to cmdListSinceDeletions.
  if (DecodeListChanges(Payload, Changes, lxDeletions)) {
    Require(Changes.Deletions.size() <= Size / 28, "more deletions than the payload holds");
    TListChanges Again;
    Require(DecodeListChanges(EncodeListChanges(Changes, lxDeletions), Again, lxDeletions),
            "own answer with deletions refused");
    size_t Kept = 0;
    for (const TDeletionNote& Note : Changes.Deletions) {
      if (Note.Name.empty() || Note.Name.size() > MaxNameSize) continue;
      Require(Kept < Again.Deletions.size() && Again.Deletions[Kept].Name == Note.Name &&
                  Again.Deletions[Kept].Size == Note.Size &&
                  Again.Deletions[Kept].DeletedAtMs == Note.DeletedAtMs &&
                  Again.Deletions[Kept].By == Note.By && Again.Deletions[Kept].Undone == Note.Undone,
              "deletion round trip changed a note", Kept);
      ++Kept;
    }
    Require(Kept == Again.Deletions.size(), "deletion round trip count");
  }
  // And as an answer to cmdListSinceParents: one parent per entry, each as
  // sent, and with it the entry's execute bit.
  if (DecodeListChanges(Payload, Changes, lxParents)) {
    Require(Changes.Parents.size() == Changes.Entries.size(), "a parent for each entry");
    TListChanges Again;
    Require(DecodeListChanges(EncodeListChanges(Changes, lxParents), Again, lxParents),
            "own answer with parents refused");
    size_t Kept = 0;
    for (size_t i = 0; i < Changes.Entries.size(); ++i) {
      if (Changes.Entries[i].Name.empty() || Changes.Entries[i].Name.size() > MaxNameSize) continue;
      Require(Kept < Again.Parents.size() && Again.Parents[Kept].Size == Changes.Parents[i].Size &&
                  (Again.Parents[Kept].Modified == Changes.Parents[i].Modified ||
                   Again.Parents[Kept].Modified != Again.Parents[Kept].Modified),
              "parent round trip changed a parent", Kept);
      Require(Again.Entries[Kept].Executable == Changes.Entries[i].Executable,
              "parent round trip changed the execute bit", Kept);
      ++Kept;
    }
    // Whether the bit is told holds for the whole answer, when none was left out.
    Require(Kept == 0 || Kept < Changes.Entries.size() || Again.ModesTold == Changes.ModesTold,
            "parent round trip changed whether the bit is told");
  }

  // However large the count, the list may hold no more room than the payload
  // has entries for (twice that allows for ordinary growth).
  Require(Decoded.capacity() <= 2 * (Size / MinFileListEntrySize) + 1, "list reserved too much");
  RequireSame(Decoded, CompleteEntries(Payload), "not exactly the entries read in full");
  for (size_t i = 0; i < Decoded.size(); ++i) {
    const std::string& Hash = Decoded[i].Hash;
    Require(Hash.size() <= 64, "hash longer than its field", i);
    Require(Hash.empty() || (!IsPadding(Hash.front()) && !IsPadding(Hash.back())),
            "hash keeps padding", i);
  }

  std::string Encoded = EncodeFileList(Decoded);
  size_t Expected = 4;
  for (const TFileEntry& Entry : Decoded) Expected += MinFileListEntrySize + Entry.Name.size();
  Require(Encoded.size() == Expected, "encoded size");
  Require(GetU32(Encoded.data()) == Decoded.size(), "encoded count");
  RequireSame(DecodeFileList(Encoded), Decoded, "round trip changed the list");

  // A payload that is exactly a whole list with zero-padded hashes is what
  // the encoder itself writes, so re-encoding must give back the same bytes.
  if (Encoded.size() == Size && std::memcmp(Encoded.data(), Data, Size) != 0) {
    bool Canonical = GetU32(Data) == Decoded.size();
    size_t At = 4;
    for (const TFileEntry& Entry : Decoded) {
      std::string_view Field = Payload.substr(At + 2 + Entry.Name.size() + 16, 64);
      Canonical = Canonical && Field.substr(0, Entry.Hash.size()) == Entry.Hash &&
                  Field.find_first_not_of('\0', Entry.Hash.size()) == std::string_view::npos;
      At += MinFileListEntrySize + Entry.Name.size();
    }
    Require(!Canonical, "a canonical payload re-encodes to other bytes");
  }
  return 0;
}
