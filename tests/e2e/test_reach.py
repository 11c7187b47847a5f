"""Peers that broadcasts alone do not bring together.

Two subnets joined by a router namespace (broadcasts stop at the router):
a peer named with --peer is greeted by unicast and the two sync; without
it they never meet, and each says, once, where its hellos went and what to
check. Peers whose default route leads away from their LAN (a VPN) still
meet through the broadcast address of the LAN's own interface.
"""

import os
import re
import time

from netns import LabTestCase, scaled
from test_network import NetworkTestCase, online

STAMP = r"^\[\d\d:\d\d:\d\d\] "
HINT = STAMP + "\u25CB No peer yet\\. Hellos went to (.*)\\. Check that"
# The hint comes 15 s after Ready; the main loop adds up to a report slot.
HINT_WAIT = 20.0


def wait_for_file(path, content, seconds):
    deadline = time.monotonic() + scaled(seconds)
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as handle:
                if handle.read() == content:
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


class ReachTest(NetworkTestCase):

    def routed_pair(self):
        """Peers a (10.77.0.1/24) and b (10.78.0.1/24), each behind its own
        port of a router namespace that forwards between them."""
        router = self.lab.namespace("pdxrt")
        router.ip("link", "set", "lo", "up")
        peers = []
        for index, subnet in enumerate(("10.77.0", "10.78.0")):
            ns = self.lab.namespace()
            ns.address = subnet + ".1"
            ns.prefix_len = 24
            port = "r%d" % index
            router.ip("link", "add", port, "type", "veth", "peer", "name", "eth0",
                      "netns", ns.name)
            router.ip("addr", "add", subnet + ".254/24", "dev", port)
            router.ip("link", "set", port, "up")
            ns.ip("addr", "add", ns.address + "/24", "dev", "eth0")
            ns.ip("link", "set", "eth0", "up")
            ns.ip("route", "add", "default", "via", subnet + ".254")
            peers.append(ns)
        self.lab.run(router, ["sysctl", "-qw", "net.ipv4.ip_forward=1"]).wait_exit()
        return peers

    def test_across_a_router(self):
        self.run_side_by_side([
            ("a peer named with --peer is met and synced", self.scenario_static_peer),
            ("without --peer they never meet, and the hint says why", self.scenario_alone),
        ])

    def scenario_static_peer(self):
        a, b = self.routed_pair()
        content = b"across the router\n"
        folder_b = self.lab.folder()
        peer_a = self.start_peer(a, "alpha", "--peer", b.address,
                                 folder=self.lab.folder({"note.txt": content}))
        peer_b = self.start_peer(b, "beta", folder=folder_b)
        peer_a.expect(online("beta"), scaled(12))
        peer_b.expect(online("alpha"), scaled(12))
        self.assertTrue(wait_for_file(os.path.join(folder_b, "note.txt"), content, 15),
                        peer_b.describe())
        for peer in (peer_a, peer_b):
            self.assertNotRegex("\n".join(peer.lines), "No peer yet", peer.describe())
            self.stop_cleanly(peer)

    def scenario_alone(self):
        a, b = self.routed_pair()
        peer_a = self.start_peer(a, "alpha")
        peer_b = self.start_peer(b, "beta")
        for peer, ns in ((peer_a, a), (peer_b, b)):
            hint = peer.wait_for_line(HINT, scaled(HINT_WAIT))
            self.assertEqual(hint.group(1), "255.255.255.255, %s.255" % ns.address.rsplit(".", 1)[0],
                             peer.describe())
            self.assertRegex(peer.lines[peer.last_index],
                             "UDP 7731 and TCP 7732.*--peer HOST$")
        for peer in (peer_a, peer_b):
            self.assertFalse(any(re.search("online: ", line) for line in peer.lines),
                             peer.describe())
            self.assertEqual(sum(1 for line in peer.lines if "No peer yet" in line), 1)
            self.stop_cleanly(peer)

    def test_default_route_away_from_the_lan(self):
        # Each peer's default route leads into a dead end (as a VPN would take
        # it), so a limited broadcast never reaches the LAN.
        a, b = self.lab.lan(2)
        for index, ns in enumerate((a, b)):
            dead_end = self.lab.namespace("pdxvpn")
            dead_end.ip("link", "set", "lo", "up")
            ns.ip("link", "add", "vpn0", "type", "veth", "peer", "name", "tun0",
                  "netns", dead_end.name)
            ns.ip("addr", "add", "10.99.%d.1/24" % index, "dev", "vpn0")
            ns.ip("link", "set", "vpn0", "up")
            dead_end.ip("link", "set", "tun0", "up")
            ns.ip("route", "replace", "default", "dev", "vpn0")
        peer_a = self.start_peer(a, "alpha")
        peer_b = self.start_peer(b, "beta")
        peer_a.expect(online("beta"), scaled(12))
        peer_b.expect(online("alpha"), scaled(12))
        for peer in (peer_a, peer_b):
            self.stop_cleanly(peer)
