// A private group's datagrams come from anyone on the subnet, of any group.
// Fuzzed twice over: as received (nearly all fail the tag, and must fail it
// without reading past the bytes), and sealed with the group's key first,
// so that the fields behind a good tag are fuzzed too.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/protocol.h"

namespace {

void Require(bool Condition, const char* What) {
  if (Condition) return;
  std::fprintf(stderr, "private_datagram_fuzz: %s\n", What);
  std::abort();
}

const pondix::TKeyBytes& GroupKey() {
  static const pondix::TKeyBytes Key = [] {
    pondix::TKeyBytes Made;
    for (size_t i = 0; i < Made.size(); ++i) Made[i] = uint8_t(0xA5 ^ i);
    return Made;
  }();
  return Key;
}

// A fixed "now" in the middle of the clock range the datagrams may carry.
constexpr double Now = 46000.5;

// The tag written out once more, apart from the decoder.
std::string TagOf(const std::string& Body) {
  unsigned char Tag[EVP_MAX_MD_SIZE];
  unsigned int TagSize = 0;
  HMAC(EVP_sha256(), GroupKey().data(), int(GroupKey().size()),
       reinterpret_cast<const uint8_t*>(Body.data()), Body.size(), Tag, &TagSize);
  return std::string(reinterpret_cast<const char*>(Tag), pondix::DatagramTagSize);
}

void Check(const std::string& Bytes) {
  using namespace pondix;
  uint8_t Type = 0;
  double ClockTime = 0;
  uint16_t TcpPort = 0;
  std::string Name = "left over from before";
  uint64_t Instance = 99;
  const TDatagramCheck Got = DecodePrivateDatagram(Bytes.data(), Bytes.size(), GroupKey(), Now,
                                                   Type, ClockTime, TcpPort, Name, &Instance);
  const auto* P = reinterpret_cast<const uint8_t*>(Bytes.data());
  const bool PrivateMagic = Bytes.size() >= DatagramHeaderSize + DatagramTagSize && P[0] == 0x51 &&
                            P[1] == 0x5A && P[2] == 0x34 && P[3] == 0x50;
  const bool Sealed =
      PrivateMagic && Bytes.compare(Bytes.size() - DatagramTagSize, DatagramTagSize,
                                    TagOf(Bytes.substr(0, Bytes.size() - DatagramTagSize))) == 0;
  if (!PrivateMagic) Require(Got == dcForeign, "a datagram without the magic was taken");
  if (PrivateMagic) Require((Got == dcBadTag) == !Sealed, "the tag judged wrongly");
  if (Got != dcValid) {
    Require(Name.empty(), "a dropped datagram left a name behind");
    return;
  }
  Require(Sealed, "valid without the key");
  const size_t Body = Bytes.size() - DatagramTagSize;
  Require(Type >= dgHello && Type <= dgBye, "type outside 1..3");
  Require(Name.size() == P[15] && DatagramHeaderSize + Name.size() <= Body, "name beyond the body");
  Require(std::fabs(ClockTime - Now) * 86400.0 <= MaxDatagramClockSkewSec, "clock off");
  const size_t After = DatagramHeaderSize + Name.size();
  Require(Instance == (Body - After >= DatagramInstanceSize ? GetU64(P + After) : 0),
          "run read from the wrong bytes");
  // Re-sealing the fields gives back the same header, name, run and tag
  // when nothing else lies between the name and the tag.
  if (After == Body || (Instance != 0 && After + DatagramInstanceSize == Body)) {
    Require(EncodePrivateDatagramAt(Type, TcpPort, Name, ClockTime, GroupKey(), Instance) == Bytes,
            "re-sealing differs from input");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Received(reinterpret_cast<const char*>(Data), Size);
  Check(Received);
  // The same bytes as a peer of the group would send them: magic and tag.
  std::string Body = Received;
  if (Body.size() >= 4) Body.replace(0, 4, "QZ4P");
  Check(Body + TagOf(Body));
  return 0;
}
