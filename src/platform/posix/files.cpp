#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"

namespace pondix::platform {

const char PathSeparator = '/';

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

bool FileExists(const std::string& Path) {
  struct stat Info {};
  return stat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
}

int64_t FileModifiedUnix(const std::string& Path) {
  struct stat Info {};
  if (stat(Path.c_str(), &Info) != 0 || S_ISDIR(Info.st_mode)) return 0;
  return int64_t(Info.st_mtim.tv_sec);
}

bool SetFileModifiedUnix(const std::string& Path, int64_t UnixSeconds) {
  timespec Times[2];
  Times[0].tv_sec = 0;
  Times[0].tv_nsec = UTIME_OMIT;
  Times[1].tv_sec = time_t(UnixSeconds);
  Times[1].tv_nsec = 0;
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

struct TFileReader::TImpl {
  int Fd = -1;
  ~TImpl() {
    if (Fd >= 0) close(Fd);
  }
};

namespace {

// Regular files only: a FIFO or device would block the reader or never end.
std::unique_ptr<TFileReader> AdoptRegular(int Fd, std::unique_ptr<TFileReader> Reader,
                                          int& Slot) {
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
  int Dir = RetryOpen(Root.c_str(), O_RDONLY | O_DIRECTORY);
  if (Dir < 0) return nullptr;
  // One call where the kernel has it: no link is followed and nothing
  // outside Root is reached, on the whole path.
  open_how How{};
  How.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  How.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string Name(RelName);
  long Opened;
  do Opened = syscall(SYS_openat2, Dir, Name.c_str(), &How, sizeof(How));
  while (Opened < 0 && errno == EINTR);
  if (Opened >= 0 || (errno != ENOSYS && errno != EPERM)) {
    close(Dir);
    if (Opened < 0) return nullptr;
    std::unique_ptr<TFileReader> Reader(new TFileReader());
    Reader->Impl = std::make_unique<TImpl>();
    int& Slot = Reader->Impl->Fd;
    return AdoptRegular(int(Opened), std::move(Reader), Slot);
  }
  // Older kernels: walk one component at a time with O_NOFOLLOW.
  size_t Start = 0;
  for (;;) {
    size_t End = RelName.find('/', Start);
    bool Last = End == std::string_view::npos;
    std::string Part(RelName.substr(Start, Last ? std::string_view::npos : End - Start));
    if (Part.empty() || Part == "." || Part == "..") {
      close(Dir);
      return nullptr;
    }
    int Flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (Last ? O_NONBLOCK : O_DIRECTORY);
    int Next;
    do Next = openat(Dir, Part.c_str(), Flags);
    while (Next < 0 && errno == EINTR);
    close(Dir);
    if (Next < 0) return nullptr;
    if (Last) {
      std::unique_ptr<TFileReader> Reader(new TFileReader());
      Reader->Impl = std::make_unique<TImpl>();
      int& Slot = Reader->Impl->Fd;
      return AdoptRegular(Next, std::move(Reader), Slot);
    }
    Dir = Next;
    Start = End + 1;
  }
}

TFileReader::~TFileReader() = default;

int64_t TFileReader::Size() const {
  struct stat Info {};
  if (fstat(Impl->Fd, &Info) != 0) return -1;
  return int64_t(Info.st_size);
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
  if (Fd < 0) throw TError("Cannot create file: " + Path);
  std::unique_ptr<TFileWriter> Writer(new TFileWriter());
  Writer->Impl = std::make_unique<TImpl>();
  Writer->Impl->Fd = Fd;
  Writer->Impl->Path = Path;
  return Writer;
}

TFileWriter::~TFileWriter() = default;

void TFileWriter::Write(const void* Data, size_t Size) {
  const char* Bytes = static_cast<const char*>(Data);
  while (Size > 0) {
    ssize_t Count = write(Impl->Fd, Bytes, Size);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) throw TError("Cannot write file: " + Impl->Path);
    Bytes += Count;
    Size -= size_t(Count);
  }
}

void TFileWriter::Close() {
  if (Impl->Fd < 0) return;
  int Fd = Impl->Fd;
  Impl->Fd = -1;
  if (close(Fd) != 0) throw TError("Cannot write file: " + Impl->Path);
}

}  // namespace pondix::platform
