#include "platform/system.h"

#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pondix::platform {

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void ReturnLargeBlocks() {
#ifdef __GLIBC__
  // A fixed threshold: glibc otherwise raises it to the largest block freed,
  // and a served list of 100,000 files then stays in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // One heap for every thread: a run's threads would each keep a heap of
  // their own, and what a thread frees there stays mapped among what lives on.
  mallopt(M_ARENA_MAX, 1);
#endif
}

std::string CurrentDirectory() {
  std::vector<char> Buffer(4096);
  while (getcwd(Buffer.data(), Buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    Buffer.resize(Buffer.size() * 2);
  }
  return std::string(Buffer.data());
}

std::string ExecutableDirectory() {
  std::vector<char> Buffer(4096);
  for (;;) {
    ssize_t Length = readlink("/proc/self/exe", Buffer.data(), Buffer.size());
    if (Length < 0) return std::string();
    if (size_t(Length) < Buffer.size()) {
      std::string Path(Buffer.data(), size_t(Length));
      return Path.substr(0, Path.rfind('/') + 1);
    }
    Buffer.resize(Buffer.size() * 2);
  }
}

std::string GetEnv(const char* Name) {
  const char* Value = getenv(Name);
  return Value ? std::string(Value) : std::string();
}

std::string FallbackComputerName() {
  char Buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(Buffer, sizeof(Buffer) - 1) != 0) return std::string();
  return std::string(Buffer);
}

const char* ExecutableName() { return "pondix"; }

const char* SystemName() { return "Linux"; }

}  // namespace pondix::platform
