#include "sync/conflicts.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/captions.h"
#include "platform/files.h"

namespace pondix {

namespace {

constexpr std::string_view Marker = ".conflict-";
// Longer leaves no file system here takes.
constexpr size_t MaxLeafBytes = 255;
// An extension longer than this goes with the stem when a name is cut.
constexpr size_t MaxKeptExtension = 32;
// A computer's name is cut to this many bytes in a copy's name.
constexpr size_t MaxComputerBytes = 64;
// "yyyymmdd-hhmmss"
constexpr size_t StampSize = 15;

// Where the extension of a leaf begins: its last dot, unless that is the
// first character; the end when there is none.
size_t ExtensionStart(std::string_view Leaf) {
  const size_t Dot = Leaf.rfind('.');
  return Dot == std::string_view::npos || Dot == 0 ? Leaf.size() : Dot;
}

// Back to the start of the UTF-8 character that Cut may be inside of.
size_t CharacterStart(std::string_view Text, size_t Cut) {
  while (Cut > 0 && Cut < Text.size() && (static_cast<unsigned char>(Text[Cut]) & 0xC0) == 0x80)
    --Cut;
  return Cut;
}

// A computer's name as a copy's name carries it: nothing a file name here
// may not hold, and no dot (the next dot starts the extension).
std::string NameSafe(std::string_view Computer) {
  std::string Safe(Computer.substr(0, CharacterStart(Computer, MaxComputerBytes)));
  for (char& C : Safe) {
    const unsigned char Byte = static_cast<unsigned char>(C);
    if (Byte < 0x20 || Byte == 0x7F ||
        std::string_view("./\\:*?\"<>|").find(C) != std::string_view::npos)
      C = '_';
  }
  return Safe.empty() ? "unknown" : Safe;
}

bool AllDigits(std::string_view Text) {
  return !Text.empty() &&
         std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; });
}

// "<computer>-yyyymmdd-hhmmss[-copy]": Computer receives the computer.
bool ParseOwner(std::string_view Owner, std::string* Computer) {
  for (int Pass = 0; Pass < 2; ++Pass) {
    if (Owner.size() > StampSize + 1 && Owner[Owner.size() - StampSize - 1] == '-') {
      const std::string_view Stamp = Owner.substr(Owner.size() - StampSize);
      if (AllDigits(Stamp.substr(0, 8)) && Stamp[8] == '-' && AllDigits(Stamp.substr(9))) {
        if (Computer) *Computer = std::string(Owner.substr(0, Owner.size() - StampSize - 1));
        return true;
      }
    }
    // Once: a copy number after the stamp.
    const size_t Dash = Owner.rfind('-');
    if (Dash == std::string_view::npos || !AllDigits(Owner.substr(Dash + 1))) return false;
    Owner = Owner.substr(0, Dash);
  }
  return false;
}

// Whether the files Root/A and Root/B hold the same bytes.
bool SameBytes(const std::string& Root, const std::string& A, const std::string& B) {
  std::unique_ptr<platform::TFileReader> First = platform::TFileReader::OpenBelow(Root, A);
  std::unique_ptr<platform::TFileReader> Second = platform::TFileReader::OpenBelow(Root, B);
  if (!First || !Second) return false;
  std::vector<char> One(1 << 16), Two(1 << 16);
  for (;;) {
    const int64_t Got = platform::ReadUpTo(*First, One.data(), One.size());
    if (Got < 0 || platform::ReadUpTo(*Second, Two.data(), Two.size()) != Got) return false;
    if (Got == 0) return true;
    if (!std::equal(One.begin(), One.begin() + Got, Two.begin())) return false;
  }
}

}  // namespace

TFileVersion VersionOf(const TFileEntry& Entry) { return {Entry.Size, Entry.Modified}; }

bool SameVersion(const TFileVersion& A, const TFileVersion& B) {
  return A.Known() && B.Known() && A.Size == B.Size && CompareModified(A.Modified, B.Modified) == 0;
}

bool MadeApart(const TFileVersion& Local, const TFileLineage& Lineage, const TFileVersion& Remote,
               const TFileVersion& RemoteParent) {
  // A version downloaded here is its maker's to keep; nothing is known of
  // where the peer's version came from (a peer of an older version).
  if (!Lineage.MadeHere || !RemoteParent.Known()) return false;
  // The peer's version was made from this one, is this one, or is one this
  // one was made from.
  if (SameVersion(RemoteParent, Local) || SameVersion(Remote, Local) ||
      SameVersion(Remote, Lineage.Base) || SameVersion(Remote, Lineage.Parent)) {
    return false;
  }
  // Not yet seen alike on any peer: the peer's was made without it. Seen
  // alike already, the peer's was made from one older than this one (from
  // a newer one, it was made on a computer that had this one, one or more
  // hands on: a line of parents only tells the last).
  return !SameVersion(Local, Lineage.Base) ||
         CompareModified(RemoteParent.Modified, Local.Modified) < 0;
}

std::string ConflictCopyName(std::string_view RelName, std::string_view Computer,
                             int64_t ModifiedUnix, int Copy) {
  const size_t Slash = RelName.rfind('/');
  const size_t LeafStart = Slash == std::string_view::npos ? 0 : Slash + 1;
  const std::string_view Leaf = RelName.substr(LeafStart);
  std::string_view Ext = Leaf.substr(ExtensionStart(Leaf));
  std::string Suffix = std::string(Marker) + NameSafe(Computer) + "-" + UtcStampOf(ModifiedUnix);
  if (Copy > 1) Suffix += "-" + std::to_string(Copy);
  std::string Stem(Leaf.substr(0, Leaf.size() - Ext.size()));
  if (Stem.size() + Suffix.size() + Ext.size() > MaxLeafBytes) {
    // Too long for the disk: the stem is cut, and a long extension with it.
    if (Ext.size() > MaxKeptExtension) {
      Stem = std::string(Leaf);
      Ext = {};
      // Without its extension, a dot of the stem would read as one.
      std::replace(Stem.begin(), Stem.end(), '.', '_');
    }
    Stem.resize(CharacterStart(Stem, MaxLeafBytes - Suffix.size() - Ext.size()));
  }
  return std::string(RelName.substr(0, LeafStart)) + Stem + Suffix + std::string(Ext);
}

bool ParseConflictCopyName(std::string_view RelName, std::string* Original, std::string* Computer) {
  const size_t Slash = RelName.rfind('/');
  const size_t LeafStart = Slash == std::string_view::npos ? 0 : Slash + 1;
  const std::string_view Leaf = RelName.substr(LeafStart);
  const size_t At = Leaf.rfind(Marker);
  if (At == std::string_view::npos || At == 0) return false;
  const std::string_view Rest = Leaf.substr(At + Marker.size());
  const size_t Dot = Rest.find('.');
  const std::string_view Owner = Rest.substr(0, Dot);
  const std::string_view Ext =
      Dot == std::string_view::npos ? std::string_view() : Rest.substr(Dot);
  if (!ParseOwner(Owner, Computer)) return false;
  if (Original) {
    *Original = std::string(RelName.substr(0, LeafStart)) + std::string(Leaf.substr(0, At)) +
                std::string(Ext);
  }
  return true;
}

void TConflictsPending::Add(const std::string& LocalName, TConflict Conflict) {
  std::lock_guard<std::mutex> Hold(Lock);
  std::vector<TConflict>& Known = Pending[LocalName];
  std::erase_if(Known, [&](const TConflict& Item) { return Item.Remote == Conflict.Remote; });
  Known.push_back(std::move(Conflict));
}

bool TConflictsPending::Take(const std::string& LocalName, int64_t Size, TConflict& Conflict) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Pending.find(LocalName);
  if (Found == Pending.end()) return false;
  for (TConflict& Item : Found->second) {
    if (Item.Remote.Size != Size) continue;
    Conflict = std::move(Item);
    Pending.erase(Found);
    return true;
  }
  return false;
}

void TConflictsPending::Foresee(const std::string& CopyName, const std::string& Name,
                                const std::string& Loser) {
  std::lock_guard<std::mutex> Hold(Lock);
  Foreseen[CopyName] = {Name, Loser};
}

bool TConflictsPending::TakeForeseen(const std::string& CopyName, std::string& Name,
                                     std::string& Loser) {
  std::lock_guard<std::mutex> Hold(Lock);
  auto Found = Foreseen.find(CopyName);
  if (Found == Foreseen.end()) return false;
  Name = std::move(Found->second.first);
  Loser = std::move(Found->second.second);
  Foreseen.erase(Found);
  return true;
}

bool KeepConflictCopy(const std::string& Root, const std::string& Computer,
                      const std::string& LocalName, const std::string& TempRel,
                      std::string& CopyName) {
  if (SameBytes(Root, LocalName, TempRel)) return false;
  std::unique_ptr<platform::TFileReader> From = platform::TFileReader::OpenBelow(Root, LocalName);
  if (!From) return false;
  const platform::TItemInfo Here = platform::StatBelow(Root, LocalName);
  const size_t Slash = LocalName.rfind('/');
  const std::string Dir = Slash == std::string::npos ? std::string() : LocalName.substr(0, Slash);
  std::string CopyTemp;
  std::unique_ptr<platform::TFileWriter> To =
      platform::TFileWriter::CreateTempBelow(Root, Dir, CopyTemp);
  // A real copy, never a second name: the copy and the file go separate ways.
  bool Copied = false;
  try {
    Copied = platform::CopyBytes(*From, *To, Here.Size);
    To->SetModified(Here.ModifiedUnix, Here.ModifiedNs);
    if (Here.Executable) To->SetExecutable(true);
    To->Close();
  } catch (...) {
    To.reset();
    platform::RemoveFileBelow(Root, CopyTemp);
    throw;
  }
  To.reset();
  for (int Copy = 1; Copied && Copy <= 100; ++Copy) {
    CopyName = ConflictCopyName(LocalName, Computer, Here.ModifiedUnix, Copy);
    if (platform::MoveBelow(Root, CopyTemp, CopyName)) return true;
  }
  platform::RemoveFileBelow(Root, CopyTemp);
  return false;
}

void ReportConflict(const std::string& Name, const std::string& Loser, const std::string& Winner,
                    const std::string& CopyName) {
  WriteLine(TimedCaption(CaptionConflict, {Name, Loser, Winner, Winner, Loser, CopyName}),
            clYellow, lkWarning);
}

void ReportConflictCopyArrived(TConflictsPending& Conflicts, const std::string& CopyName,
                               const std::string& Winner) {
  std::string Name, Loser;
  if (Conflicts.TakeForeseen(CopyName, Name, Loser)) {
    ReportConflict(Name, Loser, Winner, CopyName);
    return;
  }
  if (!ParseConflictCopyName(CopyName, &Name, &Loser)) return;
  WriteLine(TimedCaption(CaptionConflictCopy, {Name, Loser, CopyName}), clYellow, lkWarning);
}

}  // namespace pondix
