// Which Windows Firewall rules speak for the program on a Public network.
#include "platform/win32/firewall_rules.h"

#include <windows.h>
#include <netfw.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pondix::platform {
namespace {

TEST(ProgramStanding, Table) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"PONDIX_FW_TEST", L"C:\\Tools"));
  const std::wstring Program = L"C:\\Tools\\pondix.exe";
  constexpr long Public = NET_FW_PROFILE2_PUBLIC;
  constexpr long Private = NET_FW_PROFILE2_PRIVATE | NET_FW_PROFILE2_DOMAIN;
  using TFacts = win32::TFirewallRuleFacts;
  const TFacts Allow{true, true, Public, Program, false};
  const TFacts Block{true, true, Public, Program, true};
  const struct {
    const char* Case;
    std::vector<TFacts> Rules;
    TFirewallRule Expected;
  } Cases[] = {
      {"no rules", {}, frNone},
      {"an allow rule", {Allow}, frAllowed},
      {"a block rule", {Block}, frBlocked},
      {"block wins after allow", {Allow, Block}, frBlocked},
      {"block wins before allow", {Block, Allow}, frBlocked},
      {"every profile", {{true, true, NET_FW_PROFILE2_ALL, Program, false}}, frAllowed},
      {"disabled", {{false, true, Public, Program, false}}, frNone},
      {"disabled block beside allow", {{false, true, Public, Program, true}, Allow}, frAllowed},
      {"outbound", {{true, false, Public, Program, false}}, frNone},
      {"private and domain only", {{true, true, Private, Program, false}}, frNone},
      {"another program", {{true, true, Public, L"C:\\Tools\\other.exe", false}}, frNone},
      {"a longer name", {{true, true, Public, Program + L"x", false}}, frNone},
      {"any program (ports only)", {{true, true, Public, L"", false}}, frNone},
      {"letter case", {{true, true, Public, L"c:\\TOOLS\\Pondix.EXE", false}}, frAllowed},
      {"environment variable", {{true, true, Public, L"%PONDIX_FW_TEST%\\pondix.exe", false}},
       frAllowed},
      {"dot in the path", {{true, true, Public, L"C:\\Tools\\.\\pondix.exe", true}}, frBlocked},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(win32::ProgramStanding(Case.Rules, Program), Case.Expected) << Case.Case;
  }
  SetEnvironmentVariableW(L"PONDIX_FW_TEST", nullptr);
}

}  // namespace
}  // namespace pondix::platform
