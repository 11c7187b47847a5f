#include "platform/sha256.h"

#include <openssl/evp.h>

#include "platform/error.h"

namespace pondix::platform {

// OpenSSL's EVP digest uses the CPU's SHA instructions where they exist.
struct TSha256::TImpl {
  EVP_MD_CTX* Context = nullptr;
  ~TImpl() { EVP_MD_CTX_free(Context); }
};

TSha256::TSha256() : Impl(std::make_unique<TImpl>()) {
  Impl->Context = EVP_MD_CTX_new();
  if (Impl->Context == nullptr || EVP_DigestInit_ex(Impl->Context, EVP_sha256(), nullptr) != 1)
    throw TError("SHA-256 is not available");
}

TSha256::~TSha256() = default;

void TSha256::Update(const void* Data, size_t Size) {
  EVP_DigestUpdate(Impl->Context, Data, Size);
}

std::array<uint8_t, 32> TSha256::Final() {
  std::array<uint8_t, 32> Digest{};
  unsigned int Length = 0;
  EVP_DigestFinal_ex(Impl->Context, Digest.data(), &Length);
  return Digest;
}

}  // namespace pondix::platform
