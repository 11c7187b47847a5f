#include "platform/firewall.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/clock.h"

namespace pondix::platform {
namespace {

// Asked twice on one thread, the firewall gives the same answer: each call
// leaves COM as it found it. Where nothing answers (POSIX, wine) that answer
// is nothing, quietly. The time taken is printed: the hint waits for it.
TEST(FirewallState, SameAnswerTwice) {
  const int64_t Start = TickMs();
  const std::optional<TFirewallState> First = FirewallState();
  const int64_t Took = TickMs() - Start;
  const std::optional<TFirewallState> Second = FirewallState();
  ASSERT_EQ(First.has_value(), Second.has_value());
  if (First) {
    EXPECT_EQ(First->PublicNetwork, Second->PublicNetwork);
    EXPECT_EQ(First->PublicFirewallOn, Second->PublicFirewallOn);
    EXPECT_EQ(First->Rule, Second->Rule);
  }
  std::printf("firewall asked in %lld ms: %s\n", static_cast<long long>(Took),
              First ? "answered" : "no firewall to ask");
}

}  // namespace
}  // namespace pondix::platform
