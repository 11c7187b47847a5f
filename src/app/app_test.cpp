#include "app/app.h"

#include <gtest/gtest.h>

#include "platform/instance_guard.h"
#include "temp_folder.h"

namespace pondix {
namespace {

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

TEST(InstanceGuard, OnePerFolderNamedByItsIdentity) {
  using platform::TInstanceGuard;
  testing::TTempFolder Root;
  Root.MakeDir("one");
  Root.MakeDir("two");
  const std::string One = Root / "one";
  const std::string Two = Root / "two";
  TInstanceGuard::TResult Result;
  int64_t Holder = -1;
  auto Held = TInstanceGuard::Acquire(One, Result, Holder);
  ASSERT_EQ(Result, TInstanceGuard::igAcquired);
  // Another spelling of the same folder meets the same guard, and learns who holds it.
  auto Refused = TInstanceGuard::Acquire(One + "/../one/.", Result, Holder);
  EXPECT_EQ(Result, TInstanceGuard::igAlreadyHeld);
  EXPECT_EQ(Refused, nullptr);
  EXPECT_GT(Holder, 0);
  // Another folder is another guard.
  auto Other = TInstanceGuard::Acquire(Two, Result, Holder);
  EXPECT_EQ(Result, TInstanceGuard::igAcquired);
  Held.reset();
  auto Again = TInstanceGuard::Acquire(One, Result, Holder);
  EXPECT_EQ(Result, TInstanceGuard::igAcquired);
  // A folder that is not there cannot be guarded; the start says why later.
  TInstanceGuard::Acquire(Root.Path() + "/missing", Result, Holder);
  EXPECT_EQ(Result, TInstanceGuard::igUnavailable);
}

}  // namespace
}  // namespace pondix
