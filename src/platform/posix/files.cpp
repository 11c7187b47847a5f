#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/posix/utf8.h"
#include "platform/system.h"
#include "platform/temp_name.h"

namespace pondix::platform {

const char PathSeparator = '/';
const bool FilesHaveExecuteBit = true;

namespace {

// Lexically resolves "." and ".." so that the folder reads as the user means it.
std::string Normalise(const std::string& Absolute) {
  std::vector<std::string> Parts;
  size_t Start = 1;
  while (Start <= Absolute.size()) {
    size_t End = Absolute.find('/', Start);
    if (End == std::string::npos) End = Absolute.size();
    std::string Part = Absolute.substr(Start, End - Start);
    if (Part == "..") {
      if (!Parts.empty()) Parts.pop_back();
    } else if (!Part.empty() && Part != ".") {
      Parts.push_back(Part);
    }
    Start = End + 1;
  }
  std::string Result;
  for (const std::string& Part : Parts) Result += "/" + Part;
  return Result.empty() ? "/" : Result;
}

// Times for utimensat/futimens that set the last-write time only.
void ModifiedOnly(int64_t UnixSeconds, int32_t Nanoseconds, timespec (&Times)[2]) {
  Times[0].tv_sec = 0;
  Times[0].tv_nsec = UTIME_OMIT;
  Times[1].tv_sec = time_t(UnixSeconds);
  Times[1].tv_nsec = long(Nanoseconds);
}

// A file's permissions with the execute bit given to each class that may
// read it, or taken from all: the read bits already carry the umask the
// file was made under, so an executable file gets what a new one would.
mode_t WithExecutable(mode_t Mode, bool Executable) {
  const mode_t Permissions = Mode & 07777;
  const mode_t Readable = Permissions & (S_IRUSR | S_IRGRP | S_IROTH);
  return Executable ? Permissions | (Readable >> 2)
                    : Permissions & ~mode_t(S_IXUSR | S_IXGRP | S_IXOTH);
}

int RetryOpen(const char* Path, int Flags) {
  int Fd;
  do Fd = open(Path, Flags | O_CLOEXEC);
  while (Fd < 0 && errno == EINTR);
  return Fd;
}

}  // namespace

std::string MakeAbsolutePath(const std::string& Path) {
  if (Path.empty()) return Path;
  if (Path[0] == '/' && Path.find("..") == std::string::npos) return Path;
  std::string Base = Path[0] == '/' ? std::string() : CurrentDirectory();
  if (Path[0] != '/' && Base.empty()) return Path;
  std::string Resolved = Normalise(Base + "/" + Path);
  // Keep a trailing separator the user typed, as the folder is shown as given.
  if (Path.back() == '/' && Resolved != "/") Resolved += '/';
  return Resolved;
}

bool DirectoryExists(const std::string& Path) {
  if (Path.empty()) return false;
  struct stat Info {};
  return stat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
}

bool DirectoryListable(const std::string& Path) {
  int Fd = RetryOpen(Path.c_str(), O_RDONLY | O_DIRECTORY);
  if (Fd < 0) return false;
  close(Fd);
  return access(Path.c_str(), R_OK | X_OK) == 0;
}

struct TDirectoryHold::TImpl {
  int Fd = -1;
};

std::unique_ptr<TDirectoryHold> TDirectoryHold::Open(const std::string& Path) {
  const int Fd = RetryOpen(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return nullptr;
  std::unique_ptr<TDirectoryHold> Hold(new TDirectoryHold());
  Hold->Impl = std::make_unique<TImpl>();
  Hold->Impl->Fd = Fd;
  return Hold;
}

TDirectoryHold::~TDirectoryHold() {
  if (Impl && Impl->Fd >= 0) close(Impl->Fd);
}

bool TDirectoryHold::StillAt(const std::string& Path) const {
  struct stat Held {}, Now {};
  // Held open, its inode number is not given to another directory meanwhile.
  if (fstat(Impl->Fd, &Held) != 0 || Held.st_nlink == 0) return false;
  return stat(Path.c_str(), &Now) == 0 && S_ISDIR(Now.st_mode) && Now.st_dev == Held.st_dev &&
         Now.st_ino == Held.st_ino;
}

std::string FolderIdentity(const std::string& Path) {
  struct stat Info {};
  if (stat(Path.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode)) return std::string();
  return std::to_string(uint64_t(Info.st_dev)) + ":" + std::to_string(uint64_t(Info.st_ino));
}

bool FileExists(const std::string& Path) {
  struct stat Info {};
  return stat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
}

int64_t FileModifiedUnix(const std::string& Path) {
  struct stat Info {};
  if (stat(Path.c_str(), &Info) != 0 || S_ISDIR(Info.st_mode)) return 0;
  return int64_t(Info.st_mtim.tv_sec);
}

bool SetFileModifiedUnix(const std::string& Path, int64_t UnixSeconds, int32_t Nanoseconds) {
  timespec Times[2];
  ModifiedOnly(UnixSeconds, Nanoseconds, Times);
  return utimensat(AT_FDCWD, Path.c_str(), Times, 0) == 0;
}

bool RemoveFile(const std::string& Path) { return unlink(Path.c_str()) == 0; }

bool ReplaceFile(const std::string& From, const std::string& To) {
  return rename(From.c_str(), To.c_str()) == 0;
}

void CreateDirectories(const std::string& Path) {
  for (size_t Pos = 1; Pos <= Path.size(); ++Pos) {
    if (Pos == Path.size() || Path[Pos] == '/') mkdir(Path.substr(0, Pos).c_str(), 0777);
  }
}

namespace {

// A descriptor closed when it goes out of scope.
class TFd {
 public:
  explicit TFd(int Fd = -1) : Fd(Fd) {}
  ~TFd() {
    if (Fd >= 0) close(Fd);
  }
  TFd(TFd&& Other) noexcept : Fd(Other.Release()) {}
  TFd& operator=(TFd&& Other) noexcept {
    if (this != &Other) {
      if (Fd >= 0) close(Fd);
      Fd = Other.Release();
    }
    return *this;
  }
  bool Valid() const { return Fd >= 0; }
  int Get() const { return Fd; }
  int Release() {
    int Kept = Fd;
    Fd = -1;
    return Kept;
  }

 private:
  int Fd;
};

std::string JoinBelow(const std::string& Root, std::string_view Rel) {
  std::string Path = Root;
  if (!Rel.empty()) {
    if (Path.empty() || Path.back() != '/') Path += '/';
    Path.append(Rel);
  }
  return Path;
}

// Every component names an item of its own directory.
bool ValidRelName(std::string_view Rel) {
  size_t Start = 0;
  for (;;) {
    size_t End = Rel.find('/', Start);
    std::string_view Part = Rel.substr(Start, End == std::string_view::npos ? End : End - Start);
    if (Part.empty() || Part == "." || Part == "..") return false;
    if (End == std::string_view::npos) return true;
    Start = End + 1;
  }
}

// "a/b/c" gives "a/b" and "c"; "c" gives "" and "c".
void SplitParent(std::string_view Rel, std::string_view& Parent, std::string& Leaf) {
  size_t Slash = Rel.rfind('/');
  Parent = Slash == std::string_view::npos ? std::string_view() : Rel.substr(0, Slash);
  Leaf = std::string(Slash == std::string_view::npos ? Rel : Rel.substr(Slash + 1));
}

// Callers pass errno directly: no other argument allocates, so nothing
// can change it first.
[[noreturn]] void ThrowFileError(const char* What, const std::string& Root, std::string_view Rel,
                                 int Error) {
  const std::string Path = JoinBelow(Root, Rel);
  if (Error == ELOOP) throw TError("Link in the way: " + Path);
  if (Error == ENOTDIR) throw TError("Not a directory on the way: " + Path);
  std::string Message =
      std::string(What) + ": " + Path + ": " + std::generic_category().message(Error);
  if (Error == ENOSPC || Error == EDQUOT || Error == EROFS)
    throw TVolumeError(Message, Error == ENOSPC);
  if (Error == EXDEV) throw TOtherDeviceError(Message);
  throw TError(Message);
}

// One step down to the directory Part of Dir, never through a link. A link
// there fails with ELOOP, anything else that is no directory with ENOTDIR.
// Set once renameat2 is found missing: moves that must not replace then look first.
std::atomic<bool> KernelLacksRenameat2{false};
// Tests take the way of a kernel without renameat2.
std::atomic<bool> PretendingNoRenameat2{false};

TFd OpenStep(int Dir, const std::string& Part) {
  int Next;
  do Next = openat(Dir, Part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (Next < 0 && errno == EINTR);
  if (Next < 0) {
    const int Error = errno;
    struct stat Info {};
    const bool Link =
        fstatat(Dir, Part.c_str(), &Info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(Info.st_mode);
    errno = Link ? ELOOP : Error;
  }
  return TFd(Next);
}

std::atomic<bool> KernelLacksOpenat2{false};

// The directory RelDir ("" for Root itself) beneath Root, reached without
// following a link below Root and without leaving it. Path-only descriptor:
// it serves the *at calls and needs no read access. Invalid with errno set
// on failure (ELOOP: a link on the way; ENOTDIR: a non-directory).
TFd OpenDirectoryBelow(const std::string& Root, std::string_view RelDir) {
  TFd Dir(RetryOpen(Root.c_str(), O_PATH | O_DIRECTORY));
  if (!Dir.Valid() || RelDir.empty()) return Dir;
  if (!ValidRelName(RelDir)) {
    errno = EINVAL;
    return TFd();
  }
  std::string Rel(RelDir);
  if (!KernelLacksOpenat2.load(std::memory_order_relaxed)) {
    // One call where the kernel has it: no link is followed and nothing
    // outside Root is reached, on the whole way.
    open_how How{};
    How.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    How.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long Opened;
    do Opened = syscall(SYS_openat2, Dir.Get(), Rel.c_str(), &How, sizeof(How));
    while (Opened < 0 && errno == EINTR);
    if (Opened >= 0) return TFd(int(Opened));
    // EPERM: a seccomp filter that does not know the call.
    if (errno != ENOSYS && errno != EPERM) return TFd();
    if (errno == ENOSYS) KernelLacksOpenat2 = true;
  }
  // Older kernels: one component at a time, each held while the next opens.
  size_t Start = 0;
  for (;;) {
    size_t End = Rel.find('/', Start);
    TFd Next = OpenStep(Dir.Get(), Rel.substr(Start, End == std::string::npos ? End : End - Start));
    if (!Next.Valid()) return Next;
    Dir = std::move(Next);
    if (End == std::string::npos) return Dir;
    Start = End + 1;
  }
}

// The parent directory of RelName, held, and its last component.
struct TParentBelow {
  TFd Dir;
  std::string Leaf;
  std::string_view ParentRel;
};

// False with errno set when RelName is not a valid name or its directory
// cannot be reached.
bool OpenParentBelow(const std::string& Root, std::string_view RelName, TParentBelow& Parent) {
  if (RelName.empty() || !ValidRelName(RelName)) {
    errno = EINVAL;
    return false;
  }
  SplitParent(RelName, Parent.ParentRel, Parent.Leaf);
  Parent.Dir = OpenDirectoryBelow(Root, Parent.ParentRel);
  return Parent.Dir.Valid();
}

// As OpenParentBelow, but a failure throws, naming the directory.
TParentBelow RequireParentBelow(const std::string& Root, std::string_view RelName) {
  TParentBelow Parent;
  if (!OpenParentBelow(Root, RelName, Parent)) {
    const int Error = errno;
    if (Error == EINVAL) throw TError("Not a valid name: " + JoinBelow(Root, RelName));
    ThrowFileError("Cannot open directory", Root, Parent.ParentRel, Error);
  }
  return Parent;
}

TItemInfo ItemOf(const struct stat& Info) {
  TItemInfo Item;
  if (S_ISREG(Info.st_mode)) {
    Item.Kind = TItemInfo::ikFile;
    Item.Size = int64_t(Info.st_size);
    Item.ModifiedUnix = int64_t(Info.st_mtim.tv_sec);
    Item.ModifiedNs = int32_t(Info.st_mtim.tv_nsec);
    Item.Executable = (Info.st_mode & S_IXUSR) != 0;
  } else {
    Item.Kind = S_ISDIR(Info.st_mode) ? TItemInfo::ikDirectory : TItemInfo::ikOther;
  }
  return Item;
}

bool StatLeaf(const TParentBelow& Parent, struct stat& Info) {
  return fstatat(Parent.Dir.Get(), Parent.Leaf.c_str(), &Info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

struct TFileReader::TImpl {
  int Fd = -1;
  ~TImpl() {
    if (Fd >= 0) close(Fd);
  }
};

namespace {

// Regular files only: a FIFO or device would block the reader or never end.
std::unique_ptr<TFileReader> AdoptRegular(int Fd, std::unique_ptr<TFileReader> Reader, int& Slot) {
  struct stat Info {};
  if (fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    close(Fd);
    return nullptr;
  }
  Slot = Fd;
  return Reader;
}

}  // namespace

std::unique_ptr<TFileReader> TFileReader::Open(const std::string& Path) {
  // O_NONBLOCK keeps a FIFO from stalling the open; regular files ignore it.
  int Fd = RetryOpen(Path.c_str(), O_RDONLY | O_NONBLOCK);
  if (Fd < 0) return nullptr;
  std::unique_ptr<TFileReader> Reader(new TFileReader());
  Reader->Impl = std::make_unique<TImpl>();
  int& Slot = Reader->Impl->Fd;
  return AdoptRegular(Fd, std::move(Reader), Slot);
}

std::unique_ptr<TFileReader> TFileReader::OpenBelow(const std::string& Root,
                                                    std::string_view RelName) {
  TParentBelow Parent;
  if (!OpenParentBelow(Root, RelName, Parent)) return nullptr;
  int Fd;
  do
    Fd = openat(Parent.Dir.Get(), Parent.Leaf.c_str(),
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0) return nullptr;
  std::unique_ptr<TFileReader> Reader(new TFileReader());
  Reader->Impl = std::make_unique<TImpl>();
  int& Slot = Reader->Impl->Fd;
  return AdoptRegular(Fd, std::move(Reader), Slot);
}

TFileReader::~TFileReader() = default;

int64_t TFileReader::Size() const {
  struct stat Info {};
  if (fstat(Impl->Fd, &Info) != 0) return -1;
  return int64_t(Info.st_size);
}

int64_t TFileReader::ModifiedUnix() const {
  struct stat Info {};
  if (fstat(Impl->Fd, &Info) != 0) return 0;
  return int64_t(Info.st_mtim.tv_sec);
}

TFileReader::TVersion TFileReader::Version() const {
  struct stat Info {};
  if (fstat(Impl->Fd, &Info) != 0) return {};
  auto Ns = [](const timespec& Time) { return int64_t(Time.tv_sec) * 1000000000 + Time.tv_nsec; };
  return {uint64_t(Info.st_ino) ^ (uint64_t(Info.st_dev) << 40), int64_t(Info.st_size),
          Ns(Info.st_mtim), Ns(Info.st_ctim)};
}

bool TFileReader::Seek(int64_t Offset) {
  return Offset >= 0 && lseek(Impl->Fd, off_t(Offset), SEEK_SET) == off_t(Offset);
}

int64_t TFileReader::Read(void* Buffer, size_t Size) {
  for (;;) {
    ssize_t Count = read(Impl->Fd, Buffer, Size);
    if (Count < 0 && errno == EINTR) continue;
    return Count < 0 ? -1 : int64_t(Count);
  }
}

struct TFileWriter::TImpl {
  int Fd = -1;
  std::string Path;
  ~TImpl() {
    if (Fd >= 0) close(Fd);
  }
};

std::unique_ptr<TFileWriter> TFileWriter::CreateNew(const std::string& Path) {
  int Fd;
  do Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0) ThrowFileError("Cannot create file", Path, "", errno);
  std::unique_ptr<TFileWriter> Writer(new TFileWriter());
  Writer->Impl = std::make_unique<TImpl>();
  Writer->Impl->Fd = Fd;
  Writer->Impl->Path = Path;
  return Writer;
}

std::unique_ptr<TFileWriter> TFileWriter::CreateTempBelow(const std::string& Root,
                                                          std::string_view RelDir,
                                                          std::string& TempRelName) {
  TFd Dir = OpenDirectoryBelow(Root, RelDir);
  if (!Dir.Valid()) ThrowFileError("Cannot open directory", Root, RelDir, errno);
  for (int Attempt = 1;; ++Attempt) {
    const std::string Name = NextTempFileName();
    std::string Rel = RelDir.empty() ? Name : std::string(RelDir) + "/" + Name;
    int Fd;
    do
      Fd = openat(Dir.Get(), Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    while (Fd < 0 && errno == EINTR);
    if (Fd >= 0) {
      std::unique_ptr<TFileWriter> Writer(new TFileWriter());
      Writer->Impl = std::make_unique<TImpl>();
      Writer->Impl->Fd = Fd;
      Writer->Impl->Path = JoinBelow(Root, Rel);
      TempRelName = std::move(Rel);
      return Writer;
    }
    const int Error = errno;
    if (Error != EEXIST || Attempt == 100) ThrowFileError("Cannot create file", Root, Rel, Error);
  }
}

std::unique_ptr<TFileWriter> TFileWriter::OpenEndBelow(const std::string& Root,
                                                       std::string_view RelName, int64_t& Length) {
  const TParentBelow Parent = RequireParentBelow(Root, RelName);
  int Fd;
  do
    Fd = openat(Parent.Dir.Get(), Parent.Leaf.c_str(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0) ThrowFileError("Cannot open file", Root, RelName, errno);
  std::unique_ptr<TFileWriter> Writer(new TFileWriter());
  Writer->Impl = std::make_unique<TImpl>();
  Writer->Impl->Fd = Fd;
  Writer->Impl->Path = JoinBelow(Root, RelName);
  struct stat Info {};
  if (fstat(Fd, &Info) != 0) ThrowFileError("Cannot open file", Root, RelName, errno);
  if (!S_ISREG(Info.st_mode)) ThrowFileError("Cannot open file", Root, RelName, EISDIR);
  const off_t End = lseek(Fd, 0, SEEK_END);
  if (End < 0) ThrowFileError("Cannot open file", Root, RelName, errno);
  Length = int64_t(End);
  return Writer;
}

TFileWriter::~TFileWriter() = default;

void TFileWriter::Write(const void* Data, size_t Size) {
  const char* Bytes = static_cast<const char*>(Data);
  while (Size > 0) {
    ssize_t Count = write(Impl->Fd, Bytes, Size);
    if (Count < 0 && errno == EINTR) continue;
    if (Count < 0) ThrowFileError("Cannot write file", Impl->Path, "", errno);
    if (Count == 0) ThrowFileError("Cannot write file", Impl->Path, "", ENOSPC);
    Bytes += Count;
    Size -= size_t(Count);
  }
}

void TFileWriter::Seek(int64_t Offset) {
  if (Offset < 0 || lseek(Impl->Fd, off_t(Offset), SEEK_SET) != off_t(Offset))
    ThrowFileError("Cannot write file", Impl->Path, "", Offset < 0 ? EINVAL : errno);
}

bool CopyBytes(TFileReader& From, TFileWriter& To, int64_t Length) {
  while (Length > 0) {
    const ssize_t Done = copy_file_range(From.Impl->Fd, nullptr, To.Impl->Fd, nullptr,
                                         size_t(std::min<int64_t>(Length, 1 << 30)), 0);
    if (Done > 0) {
      Length -= Done;
      continue;
    }
    if (Done == 0) return false;  // From ends here
    if (errno == EINTR) continue;
    if (errno == ENOSPC || errno == EDQUOT) ThrowFileError("Cannot write file", To.Impl->Path, "", errno);
    break;  // not between these two (another file system, an old kernel): through a buffer
  }
  return CopyThroughBuffer(From, To, Length);
}

void TFileWriter::SetModified(int64_t UnixSeconds, int32_t Nanoseconds) {
  timespec Times[2];
  ModifiedOnly(UnixSeconds, Nanoseconds, Times);
  futimens(Impl->Fd, Times);  // a failure leaves the time of writing
}

void TFileWriter::SetExecutable(bool Executable) {
  struct stat Info {};
  if (fstat(Impl->Fd, &Info) != 0 ||
      fchmod(Impl->Fd, WithExecutable(Info.st_mode, Executable)) != 0) {
    ThrowFileError("Cannot set the permissions of", Impl->Path, "", errno);
  }
}

void TFileWriter::Close() {
  if (Impl->Fd < 0) return;
  int Fd = Impl->Fd;
  Impl->Fd = -1;
  // A network file system may report a failed write only here.
  if (close(Fd) != 0) {
    const int Error = errno;
    if (Error != EINTR) ThrowFileError("Cannot write file", Impl->Path, "", Error);
  }
}

TItemInfo StatBelow(const std::string& Root, std::string_view RelName) {
  TParentBelow Parent;
  struct stat Info {};
  if (!OpenParentBelow(Root, RelName, Parent) || !StatLeaf(Parent, Info)) return {};
  return ItemOf(Info);
}

void CreateDirectoriesBelow(const std::string& Root, std::string_view RelDir,
                            std::vector<std::string>* Created) {
  if (RelDir.empty()) return;
  if (!ValidRelName(RelDir)) throw TError("Not a valid name: " + JoinBelow(Root, RelDir));
  if (OpenDirectoryBelow(Root, RelDir).Valid()) return;  // the usual case: all there
  TFd Dir = OpenDirectoryBelow(Root, "");
  if (!Dir.Valid()) ThrowFileError("Cannot open directory", Root, "", errno);
  size_t Start = 0;
  for (;;) {
    const size_t End = RelDir.find('/', Start);
    const std::string_view SoFar = RelDir.substr(0, End);
    const std::string Part(RelDir.substr(Start, End == std::string_view::npos ? End : End - Start));
    if (mkdirat(Dir.Get(), Part.c_str(), 0777) == 0) {
      if (Created) Created->emplace_back(SoFar);
    } else if (const int Error = errno; Error != EEXIST) {
      ThrowFileError("Cannot create directory", Root, SoFar, Error);
    }
    // Opened without following, so a link put in its place meanwhile is refused.
    TFd Next = OpenStep(Dir.Get(), Part);
    if (!Next.Valid()) ThrowFileError("Cannot open directory", Root, SoFar, errno);
    if (End == std::string_view::npos) return;
    Dir = std::move(Next);
    Start = End + 1;
  }
}

void ReplaceBelow(const std::string& Root, std::string_view FromRel, std::string_view ToRel) {
  const TParentBelow From = RequireParentBelow(Root, FromRel);
  const TParentBelow To = RequireParentBelow(Root, ToRel);
  struct stat Info {};
  if (!StatLeaf(From, Info) || !S_ISREG(Info.st_mode)) {
    throw TError("Not a file: " + JoinBelow(Root, FromRel));
  }
  // rename() would also refuse; this says why. A link there is replaced
  // itself, its target is not touched.
  if (StatLeaf(To, Info) && S_ISDIR(Info.st_mode)) {
    throw TError("Directory in the way: " + JoinBelow(Root, ToRel));
  }
  if (renameat(From.Dir.Get(), From.Leaf.c_str(), To.Dir.Get(), To.Leaf.c_str()) != 0) {
    const int Error = errno;
    if (Error == EISDIR || Error == ENOTEMPTY || Error == EEXIST) {
      throw TError("Directory in the way: " + JoinBelow(Root, ToRel));
    }
    ThrowFileError("Cannot replace file", Root, ToRel, Error);
  }
}

bool RemoveFileBelow(const std::string& Root, std::string_view RelName) {
  TParentBelow Parent;
  if (!OpenParentBelow(Root, RelName, Parent)) {
    const int Error = errno;
    if (Error == ENOENT || Error == ENOTDIR || Error == ELOOP || Error == EINVAL) return false;
    ThrowFileError("Cannot open directory", Root, Parent.ParentRel, Error);
  }
  struct stat Info {};
  if (!StatLeaf(Parent, Info)) {
    const int Error = errno;
    if (Error == ENOENT) return false;
    ThrowFileError("Cannot delete file", Root, RelName, Error);
  }
  if (!S_ISREG(Info.st_mode)) return false;
  if (unlinkat(Parent.Dir.Get(), Parent.Leaf.c_str(), 0) == 0) return true;
  const int Error = errno;
  if (Error == ENOENT || Error == EISDIR) return false;
  ThrowFileError("Cannot delete file", Root, RelName, Error);
}

bool RemoveEmptyDirectoryBelow(const std::string& Root, std::string_view RelName) {
  TParentBelow Parent;
  struct stat Info {};
  if (!OpenParentBelow(Root, RelName, Parent) || !StatLeaf(Parent, Info) ||
      !S_ISDIR(Info.st_mode)) {
    return false;
  }
  // The kernel refuses a directory that is not empty, and never follows a link here.
  return unlinkat(Parent.Dir.Get(), Parent.Leaf.c_str(), AT_REMOVEDIR) == 0;
}

bool SetModifiedBelow(const std::string& Root, std::string_view RelName, int64_t UnixSeconds,
                      int32_t Nanoseconds) {
  TParentBelow Parent;
  struct stat Info {};
  if (!OpenParentBelow(Root, RelName, Parent) || !StatLeaf(Parent, Info) ||
      !S_ISREG(Info.st_mode)) {
    return false;
  }
  timespec Times[2];
  ModifiedOnly(UnixSeconds, Nanoseconds, Times);
  return utimensat(Parent.Dir.Get(), Parent.Leaf.c_str(), Times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetExecutableBelow(const std::string& Root, std::string_view RelName, bool Executable) {
  TParentBelow Parent;
  struct stat Info {};
  if (!OpenParentBelow(Root, RelName, Parent) || !StatLeaf(Parent, Info) ||
      !S_ISREG(Info.st_mode)) {
    return false;
  }
  const mode_t Mode = WithExecutable(Info.st_mode, Executable);
  // fchmodat refuses AT_SYMLINK_NOFOLLOW; the look above found a regular file.
  return Mode == (Info.st_mode & 07777) ||
         fchmodat(Parent.Dir.Get(), Parent.Leaf.c_str(), Mode, 0) == 0;
}

namespace {

bool SameInode(int DirA, const std::string& LeafA, int DirB, const std::string& LeafB) {
  struct stat A {};
  struct stat B {};
  return fstatat(DirA, LeafA.c_str(), &A, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstatat(DirB, LeafB.c_str(), &B, AT_SYMLINK_NOFOLLOW) == 0 && A.st_dev == B.st_dev &&
         A.st_ino == B.st_ino;
}

// Moves FromLeaf of FromDir to ToLeaf of ToDir, never replacing anything:
// false when ToLeaf is taken. Without renameat2 (an old kernel, or a file
// system that does not take the flag): a second name first, which fails
// when the name is taken, so a writer that takes it in the same moment is
// never replaced; then the old name goes by a rename to a name of our own,
// so that a file someone put at FromLeaf meanwhile is never the one
// removed. Only a volume without hard links is left with a look first.
bool MoveNoReplace(int FromDir, const std::string& FromLeaf, int ToDir, const std::string& ToLeaf,
                   const std::string& Root, std::string_view ToRel) {
  if (!KernelLacksRenameat2.load(std::memory_order_relaxed) && !PretendingNoRenameat2) {
    if (syscall(SYS_renameat2, FromDir, FromLeaf.c_str(), ToDir, ToLeaf.c_str(),
                RENAME_NOREPLACE) == 0) {
      return true;
    }
    const int Error = errno;
    if (Error == EEXIST) return false;
    if (Error == ENOSYS) KernelLacksRenameat2 = true;
    if (Error != ENOSYS && Error != EINVAL) ThrowFileError("Cannot move file", Root, ToRel, Error);
  }
  if (linkat(FromDir, FromLeaf.c_str(), ToDir, ToLeaf.c_str(), 0) != 0) {
    const int Error = errno;
    if (Error == EEXIST) return false;
    if (Error != EPERM && Error != EOPNOTSUPP && Error != EMLINK && Error != EXDEV) {
      ThrowFileError("Cannot move file", Root, ToRel, Error);
    }
    struct stat Info {};
    if (fstatat(ToDir, ToLeaf.c_str(), &Info, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (renameat(FromDir, FromLeaf.c_str(), ToDir, ToLeaf.c_str()) != 0) {
      ThrowFileError("Cannot move file", Root, ToRel, errno);
    }
    return true;
  }
  const std::string Aside = NextTempFileName();
  if (renameat(FromDir, FromLeaf.c_str(), FromDir, Aside.c_str()) != 0) {
    const int Error = errno;
    unlinkat(ToDir, ToLeaf.c_str(), 0);  // not moved: the file keeps its old name alone
    ThrowFileError("Cannot move file", Root, ToRel, Error);
  }
  if (SameInode(FromDir, Aside, ToDir, ToLeaf)) {
    unlinkat(FromDir, Aside.c_str(), 0);
    return true;
  }
  // Another file took the old name between the link and the rename: the one
  // moved has ToLeaf alone already, and the newcomer goes back.
  if (linkat(FromDir, Aside.c_str(), FromDir, FromLeaf.c_str(), 0) == 0) {
    unlinkat(FromDir, Aside.c_str(), 0);
    return true;
  }
  throw TError("Cannot move file: " + JoinBelow(Root, ToRel) +
               ": the file put in its old place meanwhile is kept as " + Aside);
}

}  // namespace

// TDirectoryBelow

struct TDirectoryBelow::TImpl {
  TFd Dir;
  std::string Root;
  std::string RelDir;
  std::string RelName(std::string_view Leaf) const {
    return RelDir.empty() ? std::string(Leaf) : RelDir + "/" + std::string(Leaf);
  }
};

std::unique_ptr<TDirectoryBelow> TDirectoryBelow::Open(const std::string& Root,
                                                       std::string_view RelDir) {
  TFd Dir = OpenDirectoryBelow(Root, RelDir);
  if (!Dir.Valid()) ThrowFileError("Cannot open directory", Root, RelDir, errno);
  std::unique_ptr<TDirectoryBelow> Directory(new TDirectoryBelow());
  Directory->Impl = std::make_unique<TImpl>(TImpl{std::move(Dir), Root, std::string(RelDir)});
  return Directory;
}

TDirectoryBelow::~TDirectoryBelow() = default;

const std::string& TDirectoryBelow::RelDir() const { return Impl->RelDir; }

TItemInfo TDirectoryBelow::Stat(const std::string& Leaf) const {
  struct stat Info {};
  if (fstatat(Impl->Dir.Get(), Leaf.c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return ItemOf(Info);
}

std::unique_ptr<TFileWriter> TDirectoryBelow::CreateTemp(std::string& TempLeaf) {
  for (int Attempt = 1;; ++Attempt) {
    std::string Name = NextTempFileName();
    int Fd;
    do
      Fd = openat(Impl->Dir.Get(), Name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (Fd < 0 && errno == EINTR);
    if (Fd >= 0) {
      std::unique_ptr<TFileWriter> Writer(new TFileWriter());
      Writer->Impl = std::make_unique<TFileWriter::TImpl>();
      Writer->Impl->Fd = Fd;
      Writer->Impl->Path = JoinBelow(Impl->Root, Impl->RelName(Name));
      TempLeaf = std::move(Name);
      return Writer;
    }
    const int Error = errno;
    if (Error != EEXIST || Attempt == 100) {
      ThrowFileError("Cannot create file", Impl->Root, Impl->RelName(Name), Error);
    }
  }
}

void TDirectoryBelow::Replace(const std::string& FromLeaf, const std::string& ToLeaf) {
  // A file over a directory is refused by the system; a link there is
  // replaced itself, its target is not touched.
  if (renameat(Impl->Dir.Get(), FromLeaf.c_str(), Impl->Dir.Get(), ToLeaf.c_str()) == 0) return;
  const int Error = errno;
  if (Error == EISDIR || Error == ENOTEMPTY || Error == EEXIST) {
    throw TError("Directory in the way: " + JoinBelow(Impl->Root, Impl->RelName(ToLeaf)));
  }
  ThrowFileError("Cannot replace file", Impl->Root, Impl->RelName(ToLeaf), Error);
}

bool TDirectoryBelow::MoveIfAbsent(const std::string& FromLeaf, const std::string& ToLeaf) {
  const int Dir = Impl->Dir.Get();
  return MoveNoReplace(Dir, FromLeaf, Dir, ToLeaf, Impl->Root, Impl->RelName(ToLeaf));
}

std::unique_ptr<TFileReader> TDirectoryBelow::OpenFile(const std::string& Leaf) {
  if (Leaf.empty() || Leaf.find('/') != std::string::npos) return nullptr;
  int Fd;
  do
    Fd = openat(Impl->Dir.Get(), Leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0) return nullptr;
  std::unique_ptr<TFileReader> Reader(new TFileReader());
  Reader->Impl = std::make_unique<TFileReader::TImpl>();
  int& Slot = Reader->Impl->Fd;
  return AdoptRegular(Fd, std::move(Reader), Slot);
}

bool TDirectoryBelow::RemoveFile(const std::string& Leaf) noexcept {
  return unlinkat(Impl->Dir.Get(), Leaf.c_str(), 0) == 0;
}

namespace {

// The regular file FromRel and the directory of ToRel, both held; throws
// when either cannot be reached or FromRel is no regular file.
void RequireFileAndTarget(const std::string& Root, std::string_view FromRel, std::string_view ToRel,
                          TParentBelow& From, TParentBelow& To) {
  From = RequireParentBelow(Root, FromRel);
  To = RequireParentBelow(Root, ToRel);
  struct stat Info {};
  if (!StatLeaf(From, Info)) ThrowFileError("Cannot open file", Root, FromRel, errno);
  if (!S_ISREG(Info.st_mode)) throw TError("Not a file: " + JoinBelow(Root, FromRel));
}

}  // namespace

TLinkResult LinkBelow(const std::string& Root, std::string_view FromRel, std::string_view ToRel) {
  TParentBelow From, To;
  RequireFileAndTarget(Root, FromRel, ToRel, From, To);
  // Without AT_SYMLINK_FOLLOW a link put in its place meanwhile would be
  // linked itself, never its target.
  if (linkat(From.Dir.Get(), From.Leaf.c_str(), To.Dir.Get(), To.Leaf.c_str(), 0) == 0) {
    return lrLinked;
  }
  const int Error = errno;
  if (Error == EEXIST) return lrNameTaken;
  // FAT answers EPERM; EMLINK: the file has as many names as it may.
  if (Error == EPERM || Error == EOPNOTSUPP || Error == EMLINK || Error == EXDEV) {
    return lrNotSupported;
  }
  ThrowFileError("Cannot link file", Root, ToRel, Error);
}

bool MoveBelow(const std::string& Root, std::string_view FromRel, std::string_view ToRel) {
  TParentBelow From, To;
  RequireFileAndTarget(Root, FromRel, ToRel, From, To);
  return MoveNoReplace(From.Dir.Get(), From.Leaf, To.Dir.Get(), To.Leaf, Root, ToRel);
}

void PretendNoRenameat2(bool Pretend) { PretendingNoRenameat2 = Pretend; }

bool ListTreeBelow(const std::string& Root, std::string_view RelDir,
                   std::vector<TTreeItem>& Items) {
  Items.clear();
  TFd Top = OpenDirectoryBelow(Root, RelDir);
  if (!Top.Valid()) return false;
  // Each directory is opened from its held parent, never through a link.
  struct TPending {
    TFd Dir;
    std::string Rel;
  };
  std::vector<TPending> Pending;
  Pending.push_back({std::move(Top), std::string(RelDir)});
  bool First = true;
  while (!Pending.empty()) {
    TPending Current = std::move(Pending.back());
    Pending.pop_back();
    int Fd;
    do Fd = openat(Current.Dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (Fd < 0 && errno == EINTR);
    DIR* Listing = Fd < 0 ? nullptr : fdopendir(Fd);
    if (Listing == nullptr) {
      if (Fd >= 0) close(Fd);
      if (First) return false;
      continue;
    }
    First = false;
    // Entries of one directory, then its subdirectories in reverse so that
    // the stack hands them out in listing order.
    std::vector<TPending> Below;
    while (dirent* Entry = readdir(Listing)) {
      const char* Name = Entry->d_name;
      if (strcmp(Name, ".") == 0 || strcmp(Name, "..") == 0 || !posix::IsValidUtf8(Name)) continue;
      struct stat Info {};
      if (fstatat(Fd, Name, &Info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      TTreeItem Item;
      Item.Name = Current.Rel.empty() ? std::string(Name) : Current.Rel + "/" + Name;
      if (S_ISREG(Info.st_mode)) {
        Item.Info.Kind = TItemInfo::ikFile;
        Item.Info.Size = int64_t(Info.st_size);
        Item.Info.ModifiedUnix = int64_t(Info.st_mtim.tv_sec);
        Item.Info.ModifiedNs = int32_t(Info.st_mtim.tv_nsec);
        Item.Info.Executable = (Info.st_mode & S_IXUSR) != 0;
        Items.push_back(std::move(Item));
      } else if (S_ISDIR(Info.st_mode)) {
        Item.Info.Kind = TItemInfo::ikDirectory;
        TFd Sub = OpenStep(Fd, Name);
        Items.push_back(Item);
        if (Sub.Valid()) Below.push_back({std::move(Sub), std::move(Item.Name)});
      }
    }
    closedir(Listing);
    for (auto It = Below.rbegin(); It != Below.rend(); ++It) Pending.push_back(std::move(*It));
  }
  return true;
}

}  // namespace pondix::platform
