// Files and paths. Paths are UTF-8 text in the system's own form.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pondix::platform {

// The separator of path components on this system.
extern const char PathSeparator;

// Whether this system's files carry an execute bit (POSIX) or not (Windows).
extern const bool FilesHaveExecuteBit;

// Makes a command-line path absolute against the working directory. Does
// not check that it exists; returns Path unchanged when it cannot resolve it.
std::string MakeAbsolutePath(const std::string& Path);

// True when Path names an existing directory (a link to one counts).
bool DirectoryExists(const std::string& Path);

// True when the directory's items can be listed.
bool DirectoryListable(const std::string& Path);

// A directory held open for as long as this object lives, so that the
// system never gives its identity to another. Tells whether a path still
// names it: another directory put at the same path (a drive unmounted,
// leaving its empty mount point; a folder deleted and made again) does not.
class TDirectoryHold {
 public:
  // None when Path names no directory that can be opened.
  static std::unique_ptr<TDirectoryHold> Open(const std::string& Path);
  ~TDirectoryHold();
  TDirectoryHold(const TDirectoryHold&) = delete;
  TDirectoryHold& operator=(const TDirectoryHold&) = delete;
  // True when Path names the held directory and it has not been deleted.
  bool StillAt(const std::string& Path) const;

 private:
  TDirectoryHold() = default;
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// Who the directory at Path is, as text: the same for as long as it lives,
// also when it is renamed; another directory (a copy, or one made anew at
// the same path) has another. Empty when it cannot be read.
std::string FolderIdentity(const std::string& Path);

// True when Path names an existing regular file (following links).
bool FileExists(const std::string& Path);

// Last-write time of a file as Unix seconds (UTC); the target's time for a
// link; 0 when it does not exist, cannot be queried or is a directory.
int64_t FileModifiedUnix(const std::string& Path);

// Sets the last-write time of a file to UnixSeconds and Nanoseconds past it
// (0..999,999,999; a file system keeps what it can of them); false on failure.
bool SetFileModifiedUnix(const std::string& Path, int64_t UnixSeconds, int32_t Nanoseconds = 0);

// Deletes a file; false on failure.
bool RemoveFile(const std::string& Path);

// Puts From in the place of To in one step, replacing an existing To; a
// failed replace leaves To as it was. False on failure.
bool ReplaceFile(const std::string& From, const std::string& To);

// Creates Path and every missing parent; the outcome is not reported.
void CreateDirectories(const std::string& Path);

// A file opened for reading; others may go on reading and writing it.
class TFileWriter;

class TFileReader {
 public:
  // Opens an existing regular file; none when it cannot be opened.
  static std::unique_ptr<TFileReader> Open(const std::string& Path);

  // Opens RelName ('/'-separated) below Root without following a symbolic
  // link (or junction) anywhere on the way; regular files only. None when
  // there is no such file or it cannot be opened. RelName must already have
  // passed the wire-name rule (net/safe_name.h).
  static std::unique_ptr<TFileReader> OpenBelow(const std::string& Root, std::string_view RelName);

  ~TFileReader();
  TFileReader(const TFileReader&) = delete;
  TFileReader& operator=(const TFileReader&) = delete;

  // The size of the open file now, or -1.
  int64_t Size() const;
  // Its last-write time as Unix seconds; 0 when it cannot be queried.
  int64_t ModifiedUnix() const;
  // Moves the read position to Offset bytes from the start; false on failure.
  bool Seek(int64_t Offset);
  // Who the open file is and how it stands now: its identity on the volume,
  // size, last-write time and change time. Any write to it, a time set back
  // included, gives another version; none (all zero) when it cannot be told.
  struct TVersion {
    uint64_t Id = 0;
    int64_t Size = -1;
    int64_t ModifiedNs = 0;  // Unix nanoseconds
    int64_t ChangedNs = 0;   // when its content or attributes last changed
    bool operator==(const TVersion&) const = default;
  };
  TVersion Version() const;
  // Bytes read into Buffer; 0 at the end of the file, -1 on failure.
  int64_t Read(void* Buffer, size_t Size);

 private:
  friend class TDirectoryBelow;
  friend bool CopyBytes(TFileReader& From, TFileWriter& To, int64_t Length);
  TFileReader() = default;
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// Reads until Size bytes are in Buffer or the file ends: the count read, or
// -1 on failure.
inline int64_t ReadUpTo(TFileReader& File, void* Buffer, size_t Size) {
  char* Into = static_cast<char*>(Buffer);
  size_t Filled = 0;
  while (Filled < Size) {
    const int64_t Count = File.Read(Into + Filled, Size - Filled);
    if (Count < 0) return -1;
    if (Count == 0) break;
    Filled += size_t(Count);
  }
  return int64_t(Filled);
}

// What is at a name, as the file system tells it; links are not followed.
struct TItemInfo {
  enum TKind { ikNone, ikFile, ikDirectory, ikOther };  // ikOther: a link, device, ...
  TKind Kind = ikNone;
  int64_t Size = 0;
  int64_t ModifiedUnix = 0;  // last-write time, Unix seconds
  int32_t ModifiedNs = 0;    // and the nanoseconds past it, 0..999,999,999
  bool Executable = false;   // a file the owner may execute (POSIX u+x); never on Windows
};

// A new file opened for writing, not shared with other programs. Failures
// throw TError naming the path.
class TFileWriter {
 public:
  // Creates Path; fails when something of that name already exists.
  static std::unique_ptr<TFileWriter> CreateNew(const std::string& Path);

  // Creates a new file of a short unique name ending ".pondixtmp" in the
  // directory RelDir beneath Root (the rules of the writes below: no link
  // followed, TVolumeError or TError). TempRelName receives its relative name.
  static std::unique_ptr<TFileWriter> CreateTempBelow(const std::string& Root,
                                                      std::string_view RelDir,
                                                      std::string& TempRelName);

  // Opens the regular file RelName beneath Root for writing at its end,
  // creating it when it is missing; Length receives its length. The rules
  // of the writes below apply.
  static std::unique_ptr<TFileWriter> OpenEndBelow(const std::string& Root,
                                                   std::string_view RelName, int64_t& Length);

  ~TFileWriter();  // closes if still open; errors are lost there
  TFileWriter(const TFileWriter&) = delete;
  TFileWriter& operator=(const TFileWriter&) = delete;

  void Write(const void* Data, size_t Size);
  // Moves the write position to Offset bytes from the start; bytes skipped
  // past the end read as zeros until written. Throws TError on failure.
  void Seek(int64_t Offset);
  // Sets the file's last-write time (Unix seconds and the nanoseconds past
  // them, as SetFileModifiedUnix) before it is closed, so that it carries its
  // final time from the moment it is put in place. A failure is not
  // reported: the file keeps the time of writing.
  void SetModified(int64_t UnixSeconds, int32_t Nanoseconds = 0);
  // Gives the file the execute bit (for each of owner, group and others
  // that may read it) or takes it away, before it is put in place. Nothing
  // on a system without one (Windows). Throws TError on failure.
  void SetExecutable(bool Executable);
  void Close();

 private:
  friend class TDirectoryBelow;
  friend bool CopyBytes(TFileReader& From, TFileWriter& To, int64_t Length);
  TFileWriter() = default;
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// Copies Length bytes of From, from its read position on, to To at its
// write position; both positions move on. Inside the system where it can
// (the bytes never pass through this process; a file system that shares
// extents shares them). False when From ends first or cannot be read; a
// failed write throws as TFileWriter::Write does.
bool CopyBytes(TFileReader& From, TFileWriter& To, int64_t Length);

// CopyBytes through a buffer of this process.
inline bool CopyThroughBuffer(TFileReader& From, TFileWriter& To, int64_t Length) {
  std::vector<char> Piece(size_t(std::min<int64_t>(Length, 1 << 20)));
  while (Length > 0) {
    const int64_t Want = std::min<int64_t>(Length, int64_t(Piece.size()));
    const int64_t Got = From.Read(Piece.data(), size_t(Want));
    if (Got <= 0) return false;
    To.Write(Piece.data(), size_t(Got));
    Length -= Got;
  }
  return true;
}

}  // namespace pondix::platform

namespace pondix::platform {

// Writes beneath a folder. Every operation below takes the folder (Root) and
// a relative '/'-separated name that passed the wire-name rule, and works
// only beneath Root without following a symbolic link (or junction, or other
// reparse point) anywhere on the way, also when the tree changes meanwhile.
// Failures throw:
//   TVolumeError  the volume takes no more (disk full, quota, read-only):
//                 nothing more can be written there;
//   TError        this name only (a link or a non-directory on the way, a
//                 directory where a file should go, access denied, a name
//                 the system does not accept); the message names the path.

// What is at a name beneath Root, without following links: TItemInfo.
// ikNone also when the way there crosses a link or is not a directory.
TItemInfo StatBelow(const std::string& Root, std::string_view RelName);

// Creates the directory RelDir and every missing parent beneath Root. Each
// directory it created is appended to Created (relative names, parents
// first), so that the caller can keep its own creations apart from the
// user's.
void CreateDirectoriesBelow(const std::string& Root, std::string_view RelDir,
                            std::vector<std::string>* Created = nullptr);

// Moves the file FromRel over ToRel in one step (replacing a file there,
// never a directory). Both beneath Root. Between two file systems (a drive
// mounted inside Root) it throws TOtherDeviceError and moves nothing; so
// does MoveBelow.
void ReplaceBelow(const std::string& Root, std::string_view FromRel, std::string_view ToRel);

// Deletes the regular file RelName; false when there is no regular file of
// that name (a directory or link there, or a link on the way, is left
// alone). A file that is there but cannot be deleted throws.
bool RemoveFileBelow(const std::string& Root, std::string_view RelName);

// Removes the directory RelName if it is empty; false when it is not there,
// not a plain directory (a link is left alone) or not empty. Never throws.
bool RemoveEmptyDirectoryBelow(const std::string& Root, std::string_view RelName);

// Sets the last-write time of the regular file RelName, as
// SetFileModifiedUnix; false on failure.
bool SetModifiedBelow(const std::string& Root, std::string_view RelName, int64_t UnixSeconds,
                      int32_t Nanoseconds = 0);

// Gives the regular file RelName the execute bit or takes it away, as
// TFileWriter::SetExecutable; false when there is no such file or it
// cannot be changed. Nothing changes on a system without the bit (Windows).
bool SetExecutableBelow(const std::string& Root, std::string_view RelName, bool Executable);

// An existing directory beneath Root, held for a run of writes into it, so
// that each costs no walk from Root. The rules above apply; Leaf names are
// single components.
class TDirectoryBelow {
 public:
  static std::unique_ptr<TDirectoryBelow> Open(const std::string& Root, std::string_view RelDir);
  ~TDirectoryBelow();
  TDirectoryBelow(const TDirectoryBelow&) = delete;
  TDirectoryBelow& operator=(const TDirectoryBelow&) = delete;

  const std::string& RelDir() const;
  // What is at Leaf in this directory, as StatBelow.
  TItemInfo Stat(const std::string& Leaf) const;
  // As TFileWriter::CreateTempBelow in this directory; TempLeaf receives its name.
  std::unique_ptr<TFileWriter> CreateTemp(std::string& TempLeaf);
  // Moves the file FromLeaf over ToLeaf (a file, never a directory).
  void Replace(const std::string& FromLeaf, const std::string& ToLeaf);
  // Moves the file FromLeaf to ToLeaf when nothing is there; false, with
  // nothing moved, when something is.
  bool MoveIfAbsent(const std::string& FromLeaf, const std::string& ToLeaf);
  // As TFileReader::OpenBelow for the item Leaf; none when it is not a
  // regular file or cannot be opened.
  std::unique_ptr<TFileReader> OpenFile(const std::string& Leaf);
  // Deletes the file Leaf; false when it is not there. Never throws.
  bool RemoveFile(const std::string& Leaf) noexcept;

 private:
  TDirectoryBelow() = default;
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// Gives the regular file FromRel a second name ToRel (a hard link: no data
// is copied). ToRel's directory must exist; an existing ToRel is never
// replaced. A FromRel that is no regular file throws TError.
enum TLinkResult { lrLinked, lrNameTaken, lrNotSupported };
// lrNotSupported: the volume has no hard links (FAT), or this file can take
// no more of them; nothing was made.
TLinkResult LinkBelow(const std::string& Root, std::string_view FromRel, std::string_view ToRel);

// Moves the regular file FromRel to ToRel in one step, never replacing
// anything: false when ToRel is taken. ToRel's directory must exist. A
// FromRel that is no regular file throws TError.
bool MoveBelow(const std::string& Root, std::string_view FromRel, std::string_view ToRel);
// For tests: moves that must not replace take the way they take where the
// system has no such move of its own (nothing changes where it has none).
void PretendNoRenameat2(bool Pretend);

// One item found by ListTreeBelow.
struct TTreeItem {
  std::string Name;  // relative to Root, '/' separators
  TItemInfo Info;    // ikFile or ikDirectory
};
// Every regular file and directory beneath the directory RelDir, each
// directory before what it holds. Links and
// special files are neither listed nor entered. False, with Items empty,
// when RelDir cannot be reached or listed (not there, a link on the way);
// a directory below it that cannot be listed is listed without its content.
bool ListTreeBelow(const std::string& Root, std::string_view RelDir, std::vector<TTreeItem>& Items);

}  // namespace pondix::platform
