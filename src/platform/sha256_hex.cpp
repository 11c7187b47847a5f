#include "platform/sha256.h"

namespace pondix::platform {

std::string DigestHex(const std::array<uint8_t, 32>& Digest) {
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  Text.reserve(64);
  for (uint8_t Byte : Digest) {
    Text.push_back(Digits[Byte >> 4]);
    Text.push_back(Digits[Byte & 15]);
  }
  return Text;
}

}  // namespace pondix::platform
