#include "platform/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pondix::platform {
namespace {

bool IsDottedIpv4(const std::string& Text) {
  int Parts = 0;
  size_t Pos = 0;
  while (Pos <= Text.size()) {
    const size_t End = std::min(Text.find('.', Pos), Text.size());
    const std::string Part = Text.substr(Pos, End - Pos);
    if (Part.empty() || Part.size() > 3 || Part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(Part) > 255)
      return false;
    ++Parts;
    Pos = End + 1;
  }
  return Parts == 4;
}

TEST(Addresses, ResolveIpv4) {
  const struct {
    const char* Host;
    const char* Address;
  } Cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"10.77.0.254", "10.77.0.254"},
      {"", ""},
      {"300.1.1.1", ""},
      {"a b", ""},
  };
  for (const auto& Case : Cases) EXPECT_EQ(ResolveIpv4(Case.Host), Case.Address) << Case.Host;
}

// The machine's own interfaces, whatever they are: each broadcast address
// is dotted IPv4, listed once, and none is a loopback's.
TEST(Addresses, InterfaceBroadcastsAreIpv4AndNoLoopback) {
  const std::vector<std::string> Found = InterfaceBroadcastAddresses();
  for (size_t i = 0; i < Found.size(); ++i) {
    EXPECT_TRUE(IsDottedIpv4(Found[i])) << Found[i];
    EXPECT_NE(Found[i].rfind("127.", 0), 0u) << Found[i];
    for (size_t j = 0; j < i; ++j) EXPECT_NE(Found[i], Found[j]);
  }
}

}  // namespace
}  // namespace pondix::platform
