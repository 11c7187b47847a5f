// The name of a download's temporary file. Private to src/platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace pondix::platform {

// ".pdx" + 8 hex digits + ".pondixtmp": 22 bytes whatever the target's name,
// so a target of the longest name a directory holds can still be received.
// Unlikely to repeat within or across processes; the caller creates it
// exclusively and asks again on a clash.
inline std::string NextTempFileName() {
  static const uint64_t Salt = (uint64_t(std::random_device{}()) << 32) | std::random_device{}();
  static std::atomic<uint64_t> Counter{0};
  // splitmix64: consecutive counts give unrelated names.
  uint64_t Mixed = Salt + ++Counter * 0x9E3779B97F4A7C15ull;
  Mixed = (Mixed ^ (Mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
  Mixed = (Mixed ^ (Mixed >> 27)) * 0x94D049BB133111EBull;
  Mixed ^= Mixed >> 31;
  char Name[32];
  std::snprintf(Name, sizeof(Name), ".pdx%08x.pondixtmp", unsigned(Mixed & 0xFFFFFFFFu));
  return Name;
}

}  // namespace pondix::platform
