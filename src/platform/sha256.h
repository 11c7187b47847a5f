// SHA-256 (FIPS 180-4), from the system's crypto library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pondix::platform {

class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;

  void Update(const void* Data, size_t Size);
  std::array<uint8_t, 32> Final();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// 64 lower-case hex digits of the digest, in digest order.
std::string DigestHex(const std::array<uint8_t, 32>& Digest);

}  // namespace pondix::platform
