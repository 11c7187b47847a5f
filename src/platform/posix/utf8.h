// UTF-8 validity of names the system hands us. Private to src/platform/posix.
#pragma once

#include <cstdint>
#include <string_view>

namespace pondix::platform::posix {

// Names travel as UTF-8; a name in another encoding cannot be sent or
// compared faithfully, so it is left alone. Overlong forms, surrogates and
// code points beyond U+10FFFF are not valid.
inline bool IsValidUtf8(std::string_view Text) {
  size_t i = 0;
  while (i < Text.size()) {
    unsigned char C = static_cast<unsigned char>(Text[i]);
    int More;
    uint32_t Code;
    if (C < 0x80) {
      ++i;
      continue;
    } else if ((C & 0xE0) == 0xC0) {
      More = 1, Code = C & 0x1F;
    } else if ((C & 0xF0) == 0xE0) {
      More = 2, Code = C & 0x0F;
    } else if ((C & 0xF8) == 0xF0) {
      More = 3, Code = C & 0x07;
    } else {
      return false;
    }
    ++i;
    for (int k = 0; k < More; ++k, ++i) {
      if (i >= Text.size() || (static_cast<unsigned char>(Text[i]) & 0xC0) != 0x80) return false;
      Code = (Code << 6) | (static_cast<unsigned char>(Text[i]) & 0x3F);
    }
    static const uint32_t Least[] = {0, 0x80, 0x800, 0x10000};
    if (Code < Least[More] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace pondix::platform::posix
