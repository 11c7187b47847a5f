#include "fs/trash.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "core/types.h"
#include "fs/scanner.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/sha256.h"

namespace pondix {

namespace {

// "2026-12-16_091502Z", UTC; "2026-12-16_101502", local time, in the names
// of older versions.
constexpr size_t StampSize = 18;
constexpr size_t LocalStampSize = 17;
constexpr int MaxCopies = 10000;

const std::string TrashRoot(TrashFolderName);

// The stamp of a removal: the run's clock never stamps one earlier than
// the one before.
int64_t NowOr(int64_t NowUnix, TRunClock* Clock) {
  if (NowUnix != 0) return NowUnix;
  return (Clock ? Clock->StampMs() : platform::UnixTimeMs()) / 1000;
}

// Longer names no file system here takes (255 bytes on Linux, 255 UTF-16
// units on Windows: never fewer than the UTF-8 bytes).
constexpr size_t MaxLeafBytes = 255;
// A kept name that would be longer is shortened: its stem is cut and gets
// "~" and this many hex digits of the digest of the whole leaf, so that
// two long names never meet; the whole leaf waits in the name file
// "~<digest>.name" beside it.
constexpr size_t DigestDigits = 12;
constexpr std::string_view NameFileSuffix = ".name";
// An extension longer than this goes with the stem when a name is shortened.
constexpr size_t MaxKeptExtension = 32;
// A name file that no kept file needs goes once it is this old: a keep
// writes it a moment before the kept file arrives.
constexpr int64_t NameFileGraceSeconds = 3600;


// Where the extension of a leaf begins: its last dot, unless that is the
// first character (".profile" has none); the end when there is none.
size_t ExtensionStart(std::string_view Leaf) {
  const size_t Dot = Leaf.rfind('.');
  return Dot == std::string_view::npos || Dot == 0 ? Leaf.size() : Dot;
}

bool Digits(std::string_view Text) {
  if (Text.empty()) return false;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
  }
  return true;
}

// "2026-12-16_091502Z", or the local "2026-12-16_101502" of older versions.
bool IsStamp(std::string_view Text) {
  if (Text.size() == StampSize && Text.back() == 'Z') Text.remove_suffix(1);
  return Text.size() == LocalStampSize && Digits(Text.substr(0, 4)) && Text[4] == '-' &&
         Digits(Text.substr(5, 2)) && Text[7] == '-' && Digits(Text.substr(8, 2)) &&
         Text[10] == '_' && Digits(Text.substr(11, 6));
}

// The size of the stamp that ends Stem after a '~'; 0 when none does.
size_t StampEnding(std::string_view Stem) {
  for (const size_t Size : {StampSize, LocalStampSize}) {
    if (Stem.size() >= Size + 2 && Stem[Stem.size() - Size - 1] == '~' &&
        IsStamp(Stem.substr(Stem.size() - Size)) && (Size == StampSize) == (Stem.back() == 'Z')) {
      return Size;
    }
  }
  return 0;
}

std::string FormatStamp(const platform::TLocalDateTime& Time) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%04d-%02d-%02d_%02d%02d%02d", Time.Year, Time.Month, Time.Day,
                Time.Hour, Time.Minute, Time.Second);
  return Text;
}

platform::TLocalDateTime StampFields(std::string_view Stamp) {
  const auto Number = [&](size_t At, size_t Size) {
    return std::stoi(std::string(Stamp.substr(At, Size)));
  };
  return {Number(0, 4), Number(5, 2), Number(8, 2), Number(11, 2), Number(13, 2), Number(15, 2)};
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t Year, int Month, int Day) {
  Year -= Month <= 2;
  const int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
  const int64_t YearOfEra = Year - Era * 400;
  const int64_t DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
  const int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + DayOfEra - 719468;
}

// The calendar date and time (UTC) of Unix seconds.
platform::TLocalDateTime UtcFields(int64_t UnixSeconds) {
  int64_t Days = UnixSeconds / 86400;
  int64_t Rest = UnixSeconds % 86400;
  if (Rest < 0) {
    Rest += 86400;
    --Days;
  }
  Days += 719468;
  const int64_t Era = (Days >= 0 ? Days : Days - 146096) / 146097;
  const int64_t DayOfEra = Days - Era * 146097;
  const int64_t YearOfEra =
      (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  const int64_t DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  const int64_t MonthIndex = (5 * DayOfYear + 2) / 153;
  const int Day = int(DayOfYear - (153 * MonthIndex + 2) / 5 + 1);
  const int Month = int(MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9);
  const int64_t Year = YearOfEra + Era * 400 + (Month <= 2);
  return {int(Year), Month, Day, int(Rest / 3600), int(Rest / 60 % 60), int(Rest % 60)};
}

std::string_view ParentOf(std::string_view RelName) {
  const size_t Slash = RelName.rfind('/');
  return Slash == std::string_view::npos ? std::string_view() : RelName.substr(0, Slash);
}

std::string InTrash(std::string_view Rel) { return TrashRoot + "/" + std::string(Rel); }

// The name of an item listed below the trash, relative to the trash.
std::string_view InsideTrash(const platform::TTreeItem& Item) {
  return std::string_view(Item.Name).substr(TrashRoot.size() + 1);
}

// Runs Keep; a failure becomes one error that says the file was not kept.
template <typename TKeep>
auto Kept(const std::string& RelName, TKeep Keep) {
  try {
    return Keep();
  } catch (const platform::TError& E) {
    // Never TVolumeError: this file stays, and the run goes on with others.
    throw platform::TError("Cannot keep " + RelName + " in the trash: " + E.what());
  }
}

// The trash folder that holds RelName's kept versions.
std::string TrashDirectoryOf(std::string_view RelName) {
  const std::string_view Parent = ParentOf(RelName);
  return Parent.empty() ? TrashRoot : InTrash(Parent);
}

// Makes the trash folder for RelName, then runs Keep (which puts the file
// there). The sweep, or a --restore beside this process, removes trash
// folders it finds empty, and may take this one between the two: it is
// then made again. On Windows a folder being removed still stands, refusing
// every opening, until the remover lets go of it: so any failure is tried
// again, a moment later.
template <typename TKeep>
auto KeepInTrashDirectory(const std::string& Folder, std::string_view RelName, TKeep Keep) {
  constexpr int Attempts = 5;
  const std::string Directory = TrashDirectoryOf(RelName);
  for (int Attempt = 1;; ++Attempt) {
    try {
      platform::CreateDirectoriesBelow(Folder, Directory);
      return Keep();
    } catch (const platform::TVolumeError&) {
      throw;  // the disk takes nothing more: no second try helps
    } catch (const platform::TError&) {
      if (Attempt == Attempts) throw;
      platform::SleepMs(uint32_t(Attempt));
    }
  }
}

// Removes every empty folder of the trash, the deepest first.
void RemoveEmptyTrashFolders(const std::string& Folder,
                             const std::vector<platform::TTreeItem>& Items) {
  for (auto It = Items.rbegin(); It != Items.rend(); ++It) {
    if (It->Info.Kind == platform::TItemInfo::ikDirectory) {
      platform::RemoveEmptyDirectoryBelow(Folder, It->Name);
    }
  }
  platform::RemoveEmptyDirectoryBelow(Folder, TrashRoot);
}

// A version is newer when removed later, or later in the same second.
bool Newer(const TKeptFile& A, const TKeptFile& B) {
  return A.Stamp != B.Stamp ? A.Stamp > B.Stamp : A.Copy > B.Copy;
}

std::string LeafDigest(std::string_view Leaf) {
  platform::TSha256 Hash;
  Hash.Update(Leaf.data(), Leaf.size());
  return platform::DigestHex(Hash.Final()).substr(0, DigestDigits);
}

bool IsDigest(std::string_view Text) {
  if (Text.size() != DigestDigits) return false;
  for (char C : Text) {
    if (!((C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'))) return false;
  }
  return true;
}

// "~<digest>.name": the digest, or empty for any other leaf.
std::string NameFileDigest(std::string_view Leaf) {
  if (Leaf.size() != 1 + DigestDigits + NameFileSuffix.size() || Leaf[0] != '~' ||
      !Leaf.ends_with(NameFileSuffix) || !IsDigest(Leaf.substr(1, DigestDigits))) {
    return {};
  }
  return std::string(Leaf.substr(1, DigestDigits));
}

std::string LeafOf(std::string_view RelName) {
  const size_t Slash = RelName.rfind('/');
  return std::string(Slash == std::string_view::npos ? RelName : RelName.substr(Slash + 1));
}

std::string Beside(std::string_view RelName, std::string_view Leaf) {
  const std::string_view Parent = ParentOf(RelName);
  return Parent.empty() ? std::string(Leaf) : std::string(Parent) + "/" + std::string(Leaf);
}

// The digest of a shortened kept name's original ("<cut>~<digest><ext>"
// as ParseKeptName reads it back), or empty for a name kept whole.
std::string ShortenedDigest(std::string_view OriginalLeaf) {
  const std::string_view Stem = OriginalLeaf.substr(0, ExtensionStart(OriginalLeaf));
  if (Stem.size() < DigestDigits + 1 || Stem[Stem.size() - DigestDigits - 1] != '~') return {};
  const std::string_view Digest = Stem.substr(Stem.size() - DigestDigits);
  return IsDigest(Digest) ? std::string(Digest) : std::string();
}

// Writes the name file that tells a shortened kept name's whole leaf,
// beside where it is kept (KeptRel, relative to the folder). Written
// again at every keep, so that its time says it is in use.
void WriteNameFile(const std::string& Folder, const std::string& KeptRel,
                   std::string_view OriginalLeaf) {
  std::string Temp;
  const std::string Dir(ParentOf(KeptRel));
  auto Writer = platform::TFileWriter::CreateTempBelow(Folder, Dir, Temp);
  Writer->Write(OriginalLeaf.data(), OriginalLeaf.size());
  Writer->Close();
  try {
    platform::ReplaceBelow(Folder, Temp, Beside(KeptRel, "~" + LeafDigest(OriginalLeaf) +
                                                           std::string(NameFileSuffix)));
  } catch (...) {
    platform::RemoveFileBelow(Folder, Temp);
    throw;
  }
}

// The whole leaf a shortened kept file stood for, from its name file;
// empty when there is none that fits.
std::string ReadNameFile(const std::string& Folder, const std::string& KeptRel,
                         std::string_view Digest) {
  auto File = platform::TFileReader::OpenBelow(
      Folder, Beside(KeptRel, "~" + std::string(Digest) + std::string(NameFileSuffix)));
  if (!File) return "";
  std::string Leaf(4096, '\0');
  const int64_t Count = platform::ReadUpTo(*File, Leaf.data(), Leaf.size());
  if (Count <= 0 || size_t(Count) == Leaf.size()) return "";
  Leaf.resize(size_t(Count));
  if (LeafDigest(Leaf) != Digest || !platform::IsAllowedNameComponent(Leaf)) return "";
  return Leaf;
}

// A copy of the regular file FromRel in the directory ToDir, under a
// temporary name (returned), with the file's time: for a move between two
// file systems, which no rename makes.
std::string CopyInto(const std::string& Folder, const std::string& FromRel,
                     const std::string& ToDir) {
  const platform::TItemInfo Info = platform::StatBelow(Folder, FromRel);
  auto From = platform::TFileReader::OpenBelow(Folder, FromRel);
  if (!From || Info.Kind != platform::TItemInfo::ikFile) {
    throw platform::TError("Cannot read " + FromRel);
  }
  std::string TempRel;
  auto To = platform::TFileWriter::CreateTempBelow(Folder, ToDir, TempRel);
  try {
    std::vector<char> Buffer(1 << 20);
    for (;;) {
      const int64_t Count = From->Read(Buffer.data(), Buffer.size());
      if (Count < 0) throw platform::TError("Cannot read " + FromRel);
      if (Count == 0) break;
      To->Write(Buffer.data(), size_t(Count));
    }
    To->SetModified(Info.ModifiedUnix, Info.ModifiedNs);
    To->Close();
  } catch (...) {
    To.reset();
    platform::RemoveFileBelow(Folder, TempRel);
    throw;
  }
  return TempRel;
}

// ReplaceBelow, also when TempRel lies on another file system than RelName
// (a drive mounted inside the folder, the part of a large download at the
// root): then a copy beside RelName takes its place, and TempRel goes.
void ReplaceAcross(const std::string& Folder, const std::string& TempRel,
                   const std::string& RelName) {
  try {
    platform::ReplaceBelow(Folder, TempRel, RelName);
    return;
  } catch (const platform::TOtherDeviceError&) {
  }
  const std::string Beside = CopyInto(Folder, TempRel, std::string(ParentOf(RelName)));
  try {
    platform::ReplaceBelow(Folder, Beside, RelName);
  } catch (...) {
    platform::RemoveFileBelow(Folder, Beside);
    throw;
  }
  platform::RemoveFileBelow(Folder, TempRel);
}

// Puts a copy of RelName at the free place Kept in the trash, for a file on
// another file system than the trash; false when Kept is taken.
bool CopyToTrash(const std::string& Folder, const std::string& RelName, const std::string& Kept) {
  const std::string TempRel = CopyInto(Folder, RelName, std::string(ParentOf(Kept)));
  if (platform::MoveBelow(Folder, TempRel, Kept)) return true;
  platform::RemoveFileBelow(Folder, TempRel);
  return false;
}

// The size of the kept leaf for Leaf's Copy, were it kept whole.
size_t WholeKeptLeafSize(std::string_view Leaf, int Copy) {
  return Leaf.size() + 1 + StampSize + (Copy > 1 ? 1 + std::to_string(Copy).size() : 0);
}

// The place in the trash for RelName's Copy. A shortened name gets its
// name file first, once per keep (NameWritten).
std::string KeepPlace(const std::string& Folder, const std::string& RelName,
                      std::string_view Stamp, int Copy, bool& NameWritten) {
  const std::string Name = InTrash(KeptName(RelName, Stamp, Copy));
  if (!NameWritten && WholeKeptLeafSize(LeafOf(RelName), Copy) > MaxLeafBytes) {
    WriteNameFile(Folder, Name, LeafOf(RelName));
    NameWritten = true;
  }
  return Name;
}

}  // namespace

std::string TrashStamp(int64_t UnixSeconds) { return FormatStamp(UtcFields(UnixSeconds)) + "Z"; }

int64_t StampUnixSeconds(std::string_view Stamp) {
  const platform::TLocalDateTime Time = StampFields(Stamp);
  if (Stamp.size() == LocalStampSize) return platform::UnixSecondsOfLocal(Time);
  return DaysFromCivil(Time.Year, Time.Month, Time.Day) * 86400 + Time.Hour * 3600 +
         Time.Minute * 60 + Time.Second;
}

std::string KeptName(std::string_view RelName, std::string_view Stamp, int Copy) {
  const size_t Slash = RelName.rfind('/');
  const size_t LeafStart = Slash == std::string_view::npos ? 0 : Slash + 1;
  const size_t Extension = LeafStart + ExtensionStart(RelName.substr(LeafStart));
  std::string Name(RelName.substr(0, Extension));
  Name += '~';
  Name += Stamp;
  if (Copy > 1) Name += "-" + std::to_string(Copy);
  Name += RelName.substr(Extension);
  if (WholeKeptLeafSize(RelName.substr(LeafStart), Copy) <= MaxLeafBytes) return Name;
  // Too long for the disk: "<cut stem>~<digest>~<stamp>[-copy]<ext>".
  const std::string_view Leaf = RelName.substr(LeafStart);
  std::string_view Ext = Leaf.substr(Extension - LeafStart);
  if (Ext.size() > MaxKeptExtension) Ext = {};
  std::string Suffix = "~" + LeafDigest(Leaf) + "~" + std::string(Stamp);
  if (Copy > 1) Suffix += "-" + std::to_string(Copy);
  Suffix += Ext;
  std::string Stem(Leaf.substr(0, Leaf.size() - Ext.size()));
  size_t Cut = std::min(Stem.size(), MaxLeafBytes - Suffix.size());
  // Not inside a character: the name stays UTF-8.
  while (Cut > 0 && (static_cast<unsigned char>(Stem[Cut]) & 0xC0) == 0x80) --Cut;
  Stem.resize(Cut);
  // Without its extension, a dot of the stem would read as one.
  if (Ext.empty()) std::replace(Stem.begin(), Stem.end(), '.', '_');
  return std::string(RelName.substr(0, LeafStart)) + Stem + Suffix;
}

bool ParseKeptName(std::string_view InTrash, TKeptFile& Kept) {
  const size_t Slash = InTrash.rfind('/');
  const size_t LeafStart = Slash == std::string_view::npos ? 0 : Slash + 1;
  const std::string_view Leaf = InTrash.substr(LeafStart);
  // The stamp holds no dot, so the leaf's extension is the original's.
  const size_t Extension = ExtensionStart(Leaf);
  std::string_view Stem = Leaf.substr(0, Extension);
  Kept.Copy = 1;
  const size_t Dash = Stem.rfind('-');
  if (Dash != std::string_view::npos && StampEnding(Stem.substr(0, Dash)) != 0 &&
      Digits(Stem.substr(Dash + 1)) && Stem.size() - Dash - 1 <= 6) {
    Kept.Copy = std::stoi(std::string(Stem.substr(Dash + 1)));
    if (Kept.Copy < 2) return false;
    Stem = Stem.substr(0, Dash);
  }
  const size_t Size = StampEnding(Stem);
  if (Size == 0) return false;
  const std::string_view Stamp = Stem.substr(Stem.size() - Size);
  // An older version's local stamp as the UTC one it stands for, so that
  // all stamps compare alike.
  Kept.Stamp = Size == StampSize ? std::string(Stamp) : TrashStamp(StampUnixSeconds(Stamp));
  Kept.Original = std::string(InTrash.substr(0, LeafStart)) +
                  std::string(Stem.substr(0, Stem.size() - Size - 1)) +
                  std::string(Leaf.substr(Extension));
  return true;
}

void TRecentKeeps::Add(std::string Kept, std::string Original, const platform::TItemInfo& Info) {
  std::lock_guard<std::mutex> Hold(Lock);
  Items.push_back({std::move(Kept), std::move(Original), Info});
  if (Items.size() > MaxKept) Items.pop_front();
}

bool TTrash::RemoveFile(const std::string& RelName, int64_t NowUnix) const {
  return RemoveVersion(RelName, nullptr, NowUnix) == rmRemoved;
}

TTrash::TRemoved TTrash::RemoveVersion(const std::string& RelName, const TStill& Still,
                                       int64_t NowUnix) const {
  const platform::TItemInfo Info = platform::StatBelow(Folder, RelName);
  if (Info.Kind != platform::TItemInfo::ikFile) return rmNoFile;
  if (Still && !Still(Info)) return rmChanged;
  if (Days <= 0) return platform::RemoveFileBelow(Folder, RelName) ? rmRemoved : rmNoFile;
  const std::string Stamp = TrashStamp(NowOr(NowUnix, Clock));
  std::string KeptAs;
  const bool Removed = Kept(RelName, [&] {
    return KeepInTrashDirectory(Folder, RelName, [&] {
      bool NameWritten = false;
      bool Across = false;
      for (int Copy = 1; Copy <= MaxCopies; ++Copy) {
        const std::string Name = KeepPlace(Folder, RelName, Stamp, Copy, NameWritten);
        KeptAs = Name;
        if (!Across) {
          try {
            if (platform::MoveBelow(Folder, RelName, Name)) return true;
            continue;
          } catch (const platform::TOtherDeviceError&) {
            Across = true;  // on a drive mounted inside the folder
          }
        }
        if (CopyToTrash(Folder, RelName, Name)) {
          // The copy is of the version asked about only while the original
          // still is: a write since leaves it in place.
          if (Still && !Still(platform::StatBelow(Folder, RelName))) {
            platform::RemoveFileBelow(Folder, Name);
            return false;
          }
          platform::RemoveFileBelow(Folder, RelName);
          return true;
        }
      }
      throw platform::TError("No free name in the trash for " + RelName);
    });
  });
  if (!Removed) return rmChanged;
  if (Still && !Still(platform::StatBelow(Folder, KeptAs))) {
    // Written in the moment between the look and the move: back it goes,
    // unless a new file has taken its place (then the trash keeps it).
    try {
      platform::MoveBelow(Folder, KeptAs, RelName);
    } catch (const platform::TError&) {
    }
    return rmChanged;
  }
  if (Recent) Recent->Add(KeptAs, RelName, Info);
  return rmRemoved;
}

void TTrash::Replace(const std::string& TempRel, const std::string& RelName,
                     int64_t NowUnix) const {
  const platform::TItemInfo Info =
      Days <= 0 ? platform::TItemInfo{} : platform::StatBelow(Folder, RelName);
  if (Info.Kind != platform::TItemInfo::ikFile) {
    // Nothing to keep; a folder or link in the way is for ReplaceBelow to refuse.
    ReplaceAcross(Folder, TempRel, RelName);
    return;
  }
  const std::string Stamp = TrashStamp(NowOr(NowUnix, Clock));
  bool Moved = false;
  const std::string KeptAs = Kept(RelName, [&] {
    return KeepInTrashDirectory(Folder, RelName, [&] {
      bool Links = UseLinks;
      bool NameWritten = false;
      for (int Copy = 1; Copy <= MaxCopies; ++Copy) {
        const std::string Name = KeepPlace(Folder, RelName, Stamp, Copy, NameWritten);
        if (Links) {
          const platform::TLinkResult Result = platform::LinkBelow(Folder, RelName, Name);
          if (Result == platform::lrLinked) return Name;
          if (Result == platform::lrNameTaken) continue;
          Links = false;
        }
        // The old file leaves its place a moment before the new one takes it.
        try {
          if (platform::MoveBelow(Folder, RelName, Name)) {
            Moved = true;
            return Name;
          }
        } catch (const platform::TOtherDeviceError&) {
          // On a drive mounted inside the folder: a copy is kept, as a link would be.
          if (CopyToTrash(Folder, RelName, Name)) return Name;
        }
      }
      throw platform::TError("No free name in the trash for " + RelName);
    });
  });
  try {
    ReplaceAcross(Folder, TempRel, RelName);
  } catch (...) {
    // Not replaced: the old file belongs where it was, not in the trash.
    try {
      if (Moved) {
        platform::MoveBelow(Folder, KeptAs, RelName);
      } else {
        platform::RemoveFileBelow(Folder, KeptAs);
      }
    } catch (const platform::TError&) {
    }
    throw;
  }
  if (Recent) Recent->Add(KeptAs, RelName, Info);
}

std::vector<TKeptFile> ListTrash(const std::string& Folder, int64_t* Others) {
  std::vector<TKeptFile> Files;
  if (Others) *Others = 0;
  std::vector<platform::TTreeItem> Items;
  if (!platform::ListTreeBelow(Folder, TrashRoot, Items)) return Files;
  for (const platform::TTreeItem& Item : Items) {
    if (Item.Info.Kind != platform::TItemInfo::ikFile) continue;
    if (!NameFileDigest(LeafOf(Item.Name)).empty()) continue;
    TKeptFile File;
    if (!ParseKeptName(InsideTrash(Item), File)) {
      if (Others) ++*Others;
      continue;
    }
    // A shortened name stands for the whole one its name file keeps.
    if (const std::string Digest = ShortenedDigest(LeafOf(File.Original)); !Digest.empty()) {
      const std::string Whole = ReadNameFile(Folder, Item.Name, Digest);
      if (!Whole.empty()) File.Original = Beside(File.Original, Whole);
    }
    File.Kept = Item.Name;
    File.Size = Item.Info.Size;
    Files.push_back(std::move(File));
  }
  return Files;
}

TTrashPurge PurgeTrash(const std::string& Folder, int Days, int64_t NowUnix) {
  TTrashPurge Purge;
  std::vector<platform::TTreeItem> Items;
  if (!platform::ListTreeBelow(Folder, TrashRoot, Items)) return Purge;
  const std::string Oldest = TrashStamp(NowUnix - int64_t(Days) * 86400);
  // Name files still needed: "<directory>/<digest>" of every kept file left.
  std::set<std::string> Needed;
  for (const platform::TTreeItem& Item : Items) {
    if (Item.Info.Kind != platform::TItemInfo::ikFile ||
        !NameFileDigest(LeafOf(Item.Name)).empty()) {
      continue;
    }
    TKeptFile File;
    // Files the trash did not make are the user's: never deleted here.
    if (!ParseKeptName(InsideTrash(Item), File) || File.Stamp >= Oldest) {
      ++Purge.Left;
      if (const std::string Digest = ShortenedDigest(LeafOf(File.Original)); !Digest.empty())
        Needed.insert(Beside(Item.Name, Digest));
      continue;
    }
    try {
      if (platform::RemoveFileBelow(Folder, Item.Name)) {
        ++Purge.Removed;
        continue;
      }
    } catch (const platform::TError&) {
    }
    ++Purge.Failed;
    ++Purge.Left;
    if (const std::string Digest = ShortenedDigest(LeafOf(File.Original)); !Digest.empty())
      Needed.insert(Beside(Item.Name, Digest));
  }
  for (const platform::TTreeItem& Item : Items) {
    const std::string Digest = NameFileDigest(LeafOf(Item.Name));
    if (Item.Info.Kind != platform::TItemInfo::ikFile || Digest.empty() ||
        Needed.count(Beside(Item.Name, Digest)) != 0 ||
        Item.Info.ModifiedUnix > NowUnix - NameFileGraceSeconds) {
      continue;
    }
    try {
      platform::RemoveFileBelow(Folder, Item.Name);
    } catch (const platform::TError&) {
    }
  }
  RemoveEmptyTrashFolders(Folder, Items);
  return Purge;
}

bool ParseLocalDateTime(std::string_view Text, int64_t NowUnix, std::string& Stamp) {
  while (!Text.empty() && Text.front() == ' ') Text.remove_prefix(1);
  while (!Text.empty() && Text.back() == ' ') Text.remove_suffix(1);
  platform::TLocalDateTime Time = platform::LocalDateTimeOf(NowUnix);
  Time.Hour = Time.Minute = Time.Second = 0;
  std::string_view Clock = Text;
  if (Text.size() >= 10 && Text[4] == '-' && Text[7] == '-') {
    if (!Digits(Text.substr(0, 4)) || !Digits(Text.substr(5, 2)) || !Digits(Text.substr(8, 2)))
      return false;
    Time.Year = std::stoi(std::string(Text.substr(0, 4)));
    Time.Month = std::stoi(std::string(Text.substr(5, 2)));
    Time.Day = std::stoi(std::string(Text.substr(8, 2)));
    if (Time.Month < 1 || Time.Month > 12 || Time.Day < 1 || Time.Day > 31) return false;
    Clock = Text.substr(10);
    if (Clock.empty()) {
      Stamp = TrashStamp(platform::UnixSecondsOfLocal(Time));
      return true;
    }
    if (Clock[0] != ' ' && Clock[0] != 'T' && Clock[0] != '_') return false;
    Clock.remove_prefix(1);
  }
  // "10:15", "10:15:02", "1015", "101502"
  std::string Compact;
  for (size_t i = 0; i < Clock.size(); ++i) {
    if (Clock[i] == ':' && (i == 2 || i == 5)) continue;
    Compact += Clock[i];
  }
  const bool Colons = Clock.find(':') != std::string_view::npos;
  if (!Digits(Compact) || (Compact.size() != 4 && Compact.size() != 6) ||
      (Colons && Clock.size() != Compact.size() + Compact.size() / 2 - 1)) {
    return false;
  }
  Time.Hour = std::stoi(Compact.substr(0, 2));
  Time.Minute = std::stoi(Compact.substr(2, 2));
  Time.Second = Compact.size() == 6 ? std::stoi(Compact.substr(4, 2)) : 0;
  if (Time.Hour > 23 || Time.Minute > 59 || Time.Second > 59) return false;
  Stamp = TrashStamp(platform::UnixSecondsOfLocal(Time));
  return true;
}

TRestoreReport RestoreFromTrash(const std::string& Folder, std::string_view SinceStamp,
                                int64_t NowUnix) {
  TRestoreReport Report;
  // The newest version of every name removed since then.
  std::map<std::string, TKeptFile> Newest;  // by the original name's NameKey, so the report is sorted
  for (TKeptFile& File : ListTrash(Folder)) {
    if (File.Stamp < SinceStamp || IsOwnFolderName(File.Original)) continue;
    auto [It, New] = Newest.try_emplace(NameKey(File.Original), File);
    if (!New && Newer(File, It->second)) It->second = std::move(File);
  }
  for (auto& [Key, File] : Newest) {
    std::string Why;
    try {
      const platform::TItemInfo There = platform::StatBelow(Folder, File.Original);
      if (There.Kind == platform::TItemInfo::ikFile) {
        Why = "a file of that name exists";
      } else if (There.Kind != platform::TItemInfo::ikNone) {
        Why = "something of that name is in the way";
      } else {
        const std::string_view Parent = ParentOf(File.Original);
        if (!Parent.empty()) platform::CreateDirectoriesBelow(Folder, Parent);
        bool Moved = false;
        try {
          Moved = platform::MoveBelow(Folder, File.Kept, File.Original);
        } catch (const platform::TOtherDeviceError&) {
          // Back to a drive mounted inside the folder: a copy, then the kept file goes.
          const std::string TempRel = CopyInto(Folder, File.Kept, std::string(Parent));
          Moved = platform::MoveBelow(Folder, TempRel, File.Original);
          platform::RemoveFileBelow(Folder, Moved ? File.Kept : TempRel);
        }
        if (Moved) {
          platform::SetModifiedBelow(Folder, File.Original, NowUnix);
        } else {
          Why = "a file of that name exists";
        }
      }
    } catch (const platform::TError& E) {
      Why = E.what();
    }
    if (Why.empty()) {
      Report.Restored.push_back(std::move(File));
    } else {
      Report.Left.emplace_back(std::move(File), std::move(Why));
    }
  }
  std::vector<platform::TTreeItem> Items;
  if (platform::ListTreeBelow(Folder, TrashRoot, Items)) RemoveEmptyTrashFolders(Folder, Items);
  return Report;
}

}  // namespace pondix
