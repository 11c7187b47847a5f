#include "core/group_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "platform/error.h"
#include "platform/sha256.h"

namespace pondix {

// Names the program and the format: a new derivation gets a new salt.
const std::string_view GroupKeySalt = "pondix group key v1";

namespace {

constexpr uint64_t ScryptN = uint64_t(1) << 15;
constexpr uint32_t ScryptR = 8;
constexpr uint32_t ScryptP = 1;

// Runs the KDF Name with Params into Out; throws on any failure.
void RunKdf(const char* Name, OSSL_PARAM* Params, uint8_t* Out, size_t Size) {
  EVP_KDF* Kdf = EVP_KDF_fetch(nullptr, Name, nullptr);
  EVP_KDF_CTX* Context = Kdf ? EVP_KDF_CTX_new(Kdf) : nullptr;
  const bool Done = Context && EVP_KDF_derive(Context, Out, Size, Params) == 1;
  EVP_KDF_CTX_free(Context);
  EVP_KDF_free(Kdf);
  if (!Done) throw platform::TError(std::string("Group key: ") + Name + " failed");
}

void DeriveSubKey(const TKeyBytes& Master, std::string_view Purpose, TKeyBytes& Out) {
  char Digest[] = "SHA256";
  OSSL_PARAM Params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, Digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(Master.data()),
                                        Master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(Purpose.data()),
                                        Purpose.size()),
      OSSL_PARAM_construct_end()};
  RunKdf("HKDF", Params, Out.data(), Out.size());
}

}  // namespace

TGroupKey::~TGroupKey() {
  OPENSSL_cleanse(DatagramKey.data(), DatagramKey.size());
  OPENSSL_cleanse(TlsKey.data(), TlsKey.size());
}

TKeyBytes DeriveMasterKey(std::string_view Passphrase) {
  uint64_t N = ScryptN;
  uint32_t R = ScryptR, P = ScryptP;
  OSSL_PARAM Params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<char*>(Passphrase.data()), Passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(GroupKeySalt.data()),
                                        GroupKeySalt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &N),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &R),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &P),
      OSSL_PARAM_construct_end()};
  TKeyBytes Master;
  RunKdf("SCRYPT", Params, Master.data(), Master.size());
  return Master;
}

std::shared_ptr<const TGroupKey> DeriveGroupKey(std::string_view Passphrase) {
  auto Key = std::make_shared<TGroupKey>();
  TKeyBytes Master = DeriveMasterKey(Passphrase);
  try {
    DeriveSubKey(Master, "pondix datagrams", Key->DatagramKey);
    DeriveSubKey(Master, "pondix tls psk", Key->TlsKey);
    platform::TSha256 Hash;
    Hash.Update(Master.data(), Master.size());
    Key->Fingerprint = platform::DigestHex(Hash.Final()).substr(0, 8);
  } catch (...) {
    OPENSSL_cleanse(Master.data(), Master.size());
    throw;
  }
  OPENSSL_cleanse(Master.data(), Master.size());
  return Key;
}

}  // namespace pondix
