#include "core/group_key.h"

#include <gtest/gtest.h>

#include <string>

namespace pondix {
namespace {

std::string Hex(const TKeyBytes& Bytes) {
  static const char Digits[] = "0123456789abcdef";
  std::string Out;
  for (uint8_t Byte : Bytes) {
    Out += Digits[Byte >> 4];
    Out += Digits[Byte & 15];
  }
  return Out;
}

// Fixed vectors (they hold the salt too): every peer, on every build and in every later version of
// this format, must derive the same keys from the same passphrase. The HKDF
// steps were computed apart from OpenSSL (RFC 5869 written out in Python).
TEST(GroupKey, DerivationMatchesFixedVectors) {
  struct TCase {
    const char* Passphrase;
    const char* Master;
    const char* Datagram;
    const char* Tls;
    const char* Fingerprint;
  };
  const TCase Cases[] = {
      {"correct horse battery staple",
       "08cb93b50642216ab7b14d3cc24d38a358eacbcaecddb4a9c982d231b5a6a1df",
       "5df1de10d0ff752e9096ffd325975c22df65490d4c452f11220e25287ccd9ecd",
       "9364700b07fb46cc534a1103c3738fc3af1309e3fc3a48fbcb3baddef7a4e477", "8af9c897"},
      {"p\xC3\xA4ssw\xC3\xB6rt",  // UTF-8 bytes as they stand
       "441d0825085374a5745fd26ac03c0b375b0e621e410ec9c8fb9596882d526a9c",
       "ccf466803fcedb57021861b612c8c40f4c03a1f1864936bba421b769c800e4e6",
       "87b3b3fee741109eab4f11aba95db3207a286f2bced7d0c72e83cd0bfbcd259c", "e1f06131"},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(Hex(DeriveMasterKey(Case.Passphrase)), Case.Master) << Case.Passphrase;
    auto Key = DeriveGroupKey(Case.Passphrase);
    EXPECT_EQ(Hex(Key->DatagramKey), Case.Datagram) << Case.Passphrase;
    EXPECT_EQ(Hex(Key->TlsKey), Case.Tls) << Case.Passphrase;
    EXPECT_EQ(Key->Fingerprint, Case.Fingerprint) << Case.Passphrase;
  }
}

}  // namespace
}  // namespace pondix
