#include "platform/firewall.h"

namespace pondix::platform {

// Linux firewalls (nftables, firewalld, ufw) keep no per-program rules the
// program could look up without root; the hint's general words cover them.
std::optional<TFirewallState> FirewallState() { return std::nullopt; }

}  // namespace pondix::platform
