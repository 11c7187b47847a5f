// The Windows Firewall asked through COM. Only Windows has a firewall to
// ask: elsewhere the answer is nothing by definition, and two nothings
// compared would prove nothing.
#include "platform/firewall.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/clock.h"

namespace pondix::platform {
namespace {

// Asked twice on one thread, the firewall gives the same answer: each call
// leaves COM as it found it. The time taken is printed: the hint waits for it.
TEST(FirewallState, SameAnswerTwice) {
  const int64_t Start = TickMs();
  const std::optional<TFirewallState> First = FirewallState();
  const int64_t Took = TickMs() - Start;
  std::printf("firewall asked in %lld ms: %s\n", static_cast<long long>(Took),
              First ? "answered" : "no firewall to ask");
  // Wine, or the firewall service not running: no state to compare.
  if (!First) GTEST_SKIP() << "no firewall answers here";
  const std::optional<TFirewallState> Second = FirewallState();
  ASSERT_TRUE(Second.has_value());
  EXPECT_EQ(First->PublicNetwork, Second->PublicNetwork);
  EXPECT_EQ(First->PublicFirewallOn, Second->PublicFirewallOn);
  EXPECT_EQ(First->Rule, Second->Rule);
}

}  // namespace
}  // namespace pondix::platform
