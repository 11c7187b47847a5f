// What the system's own firewall does to connections coming in to this
// program, as far as the program can tell without administrator rights.
#pragma once

#include <optional>

namespace pondix::platform {

// How the firewall's rules treat this executable on the Public profile.
enum TFirewallRule {
  frNone,     // no enabled inbound rule names it
  frAllowed,  // an enabled inbound rule allows it, and none blocks it
  frBlocked,  // an enabled inbound rule blocks it (a block rule wins over an allow rule)
};

struct TFirewallState {
  bool PublicNetwork = false;     // a network now connected counts as Public
  bool PublicFirewallOn = false;  // the firewall filters the Public profile
  // Looked up only when the two above hold (frNone otherwise): the rules
  // matter to no other case.
  TFirewallRule Rule = frNone;
};

// The firewall's state for this program, or nothing where there is no such
// firewall to ask (POSIX systems, wine, the firewall service not running) or
// it does not answer. Never throws. Any thread; asks nothing over the
// network, so it answers within a moment.
std::optional<TFirewallState> FirewallState();

}  // namespace pondix::platform
