#include "app/app.h"

#include <gtest/gtest.h>

#include "platform/instance_guard.h"

namespace pondix {
namespace {

TEST(GuardName, FromExecutableDirectory) {
  EXPECT_EQ(GuardName("C:\\Tools\\Sync\\"), "Pondix_C_TOOLS_SYNC_");
  EXPECT_EQ(GuardName("c:\\tools\\sync\\"), "Pondix_C_TOOLS_SYNC_");
  EXPECT_EQ(GuardName("/usr/local/bin/"), "Pondix__USR_LOCAL_BIN_");
  // Only ASCII letters change case; other bytes stay as they are.
  EXPECT_EQ(GuardName("D:\\\xC3\xA9t\xC3\xA9\\"), "Pondix_D_\xC3\xA9T\xC3\xA9_");
}

TEST(FirewallHint, OnlyAPublicNetworkThatKeepsTheProgramOutIsNamed) {
  using platform::TFirewallState;
  const std::string NoRule =
      ". Windows Firewall: this network is Public and has no rule for pondix.exe; allow it, or "
      "mark the network Private";
  const std::string Blocked =
      ". Windows Firewall: this network is Public and a rule blocks pondix.exe; allow it, or "
      "mark the network Private";
  const struct {
    const char* Case;
    std::optional<TFirewallState> State;
    std::string Expected;
  } Cases[] = {
      {"no firewall to ask", std::nullopt, ""},
      {"public, no rule", TFirewallState{true, true, platform::frNone}, NoRule},
      {"public, a block rule", TFirewallState{true, true, platform::frBlocked}, Blocked},
      {"public, an allow rule", TFirewallState{true, true, platform::frAllowed}, ""},
      {"private network", TFirewallState{false, true, platform::frNone}, ""},
      {"firewall off on public", TFirewallState{true, false, platform::frNone}, ""},
      {"firewall off, a block rule", TFirewallState{true, false, platform::frBlocked}, ""},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(FirewallHint(Case.State, "pondix.exe"), Case.Expected) << Case.Case;
  }
}

TEST(InstanceGuard, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  using platform::TInstanceGuard;
  std::string Name = GuardName("Z:\\pondix-guard-test\\") + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  TInstanceGuard::TResult First, Second, Third;
  auto Held = TInstanceGuard::Acquire(Name, First);
  ASSERT_EQ(First, TInstanceGuard::igAcquired);
  auto Refused = TInstanceGuard::Acquire(Name, Second);
  EXPECT_EQ(Second, TInstanceGuard::igAlreadyHeld);
  EXPECT_EQ(Refused, nullptr);
  Held.reset();
  auto Again = TInstanceGuard::Acquire(Name, Third);
  EXPECT_EQ(Third, TInstanceGuard::igAcquired);
  // Names longer than the system's limit still guard.
  std::string Long = Name + std::string(300, 'X');
  auto LongHeld = TInstanceGuard::Acquire(Long, First);
  EXPECT_EQ(First, TInstanceGuard::igAcquired);
  TInstanceGuard::Acquire(Long, Second);
  EXPECT_EQ(Second, TInstanceGuard::igAlreadyHeld);
}

}  // namespace
}  // namespace pondix
