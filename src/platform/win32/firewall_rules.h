// Which of the Windows Firewall's rules speak for this program. Private to
// src/platform/win32.
#pragma once

#include <string>
#include <vector>

#include "platform/firewall.h"

namespace pondix::platform::win32 {

// What the firewall says of one rule, as far as the hint needs it.
struct TFirewallRuleFacts {
  bool Enabled = false;
  bool Inbound = false;
  long Profiles = 0;         // NET_FW_PROFILE2_* bits
  std::wstring Application;  // as the rule names it; may hold %VARIABLES%
  bool Blocks = false;       // a block rule, else an allow rule
};

// Program's (a full path) standing on the Public profile: blocked when any
// enabled inbound rule for it blocks (a block rule wins), else allowed when
// one allows, else frNone. A rule names Program through environment
// variables or in any letter case as well.
TFirewallRule ProgramStanding(const std::vector<TFirewallRuleFacts>& Rules,
                              const std::wstring& Program);

}  // namespace pondix::platform::win32
