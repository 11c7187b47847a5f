#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "platform/error.h"

namespace pondix::platform {

namespace {

// One provider for the process: an algorithm handle may be shared by threads,
// a hash object may not (each TSha256 has its own).
BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE Provider = [] {
    BCRYPT_ALG_HANDLE Handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&Handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      return BCRYPT_ALG_HANDLE(nullptr);
    return Handle;
  }();
  return Provider;
}

}  // namespace

struct TSha256::TImpl {
  BCRYPT_HASH_HANDLE Hash = nullptr;
  ~TImpl() {
    if (Hash) BCryptDestroyHash(Hash);
  }
};

TSha256::TSha256() : Impl(std::make_unique<TImpl>()) {
  BCRYPT_ALG_HANDLE Provider = Sha256Provider();
  // The system allocates the hash object itself when given none.
  if (!Provider ||
      !BCRYPT_SUCCESS(BCryptCreateHash(Provider, &Impl->Hash, nullptr, 0, nullptr, 0, 0))) {
    Impl->Hash = nullptr;
    throw TError("Cannot start SHA-256");
  }
}

TSha256::~TSha256() = default;

void TSha256::Update(const void* Data, size_t Size) {
  // BCryptHashData takes a non-const pointer but only reads through it.
  auto* Bytes = static_cast<UCHAR*>(const_cast<void*>(Data));
  while (Size > 0) {
    const ULONG Chunk = Size > ULONG_MAX ? ULONG_MAX : ULONG(Size);
    if (!BCRYPT_SUCCESS(BCryptHashData(Impl->Hash, Bytes, Chunk, 0))) {
      throw TError("SHA-256 failed");
    }
    Bytes += Chunk;
    Size -= Chunk;
  }
}

std::array<uint8_t, 32> TSha256::Final() {
  std::array<uint8_t, 32> Digest{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(Impl->Hash, Digest.data(), ULONG(Digest.size()), 0))) {
    throw TError("SHA-256 failed");
  }
  return Digest;
}

}  // namespace pondix::platform
