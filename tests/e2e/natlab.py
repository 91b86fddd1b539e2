"""A NAT lab in network namespaces for the bridge's processes (helpers.LabBridge).

Topology (addresses are fixed; namespace names are unique per run):

    host_a 10.1.0.2 --lan-- router_a 10.1.0.1 | wan 203.0.113.11 --+
    host_b 10.2.0.2 --lan-- router_b 10.2.0.1 | wan 203.0.113.12 --+-- public segment
                            router_c 10.3.0.1 | wan 203.0.113.13 --+   (a bridge, or the
                                                relay 203.0.113.10 --+   impairment wire)

Each router masquerades its LAN behind its wan address and drops new
connections coming in from the wan side, to itself (INPUT) and through it
(FORWARD), like a home router. Without the INPUT rule, a peer's early packet
would leave a conntrack entry that forces the router to change the port of
the later outbound packet and hole punching would fail. Router C has no
host until `move_host_a()` moves host A behind it (a new local and a new
public address).

Variants (`LabConfig`): a random-port ("symmetric") NAT with MASQUERADE
--random-fully; no NAT at all ("none": the router forwards, its LAN is
routed on the public segment and its host's own address is public, open to
anyone); UDP blocked entirely at a router; delay, jitter and loss on the
public segment through the impairment wire (bench/wire when built, else
tests/tools/impair_wire.py).

Routers count the UDP they forward between the two NATs' public addresses:
that is direct-path traffic, since relayed traffic goes to the relay's
address over TCP. They also count the TCP connections their LAN opens to
the relay.
"""
import contextlib
import time
from dataclasses import dataclass

from helpers import BUILD, RELAY, REMOTE, metric
from impair_wire import Port, Wire
from netns import Namespaces, available, sh

RELAY_ADDR = "203.0.113.10"
RELAY_PORT = 3340
WAN = {"a": "203.0.113.11", "b": "203.0.113.12", "c": "203.0.113.13"}
LAN = {"a": "10.1.0", "b": "10.2.0", "c": "10.3.0"}
COUNT_CHAIN = "qv-direct"
# The compiled impairment wire when it is built (much faster than the Python one).
FAST_WIRE = BUILD / "impair-wire" if (BUILD / "impair-wire").exists() else None


@dataclass
class LabConfig:
    """One variant of the lab. A NAT is "eim" (endpoint-independent mapping:
    the source port is kept), "symmetric" (a random port per destination)
    or "none" (a plain router in front of a public address).
    Any delay, jitter or loss puts the impairment wire on the public segment."""
    nat_a: str = "eim"
    nat_b: str = "eim"
    udp_blocked_a: bool = False
    udp_blocked_b: bool = False
    delay_ms: float = 0.0
    jitter_ms: float = 0.0
    loss: float = 0.0

    @property
    def impaired(self):
        return bool(self.delay_ms or self.jitter_ms or self.loss)


class NatLab:
    """The namespaces, links and firewall rules of one lab; a context
    manager that removes everything, also when the test failed."""

    def __init__(self, config=None):
        self.config = config or LabConfig()
        self.ns = Namespaces("lab")
        self.wire = None
        self.host_side = {"a": "a"}  # which router host A sits behind
        self.cut_rules = []  # the rules cut_direct() inserted

    # Set-up.

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self.wire:
            self.wire.stop()
            self.wire = None
        self.ns.close()

    def _build(self):
        c = self.config
        self.relay = self.ns.add("relay")
        self.router = {s: self.ns.add(f"rtr{s}") for s in "abc"}
        self.host = {s: self.ns.add(f"host{s}") for s in "ab"}
        members = [(self.relay, RELAY_ADDR)] + [(self.router[s], WAN[s]) for s in "abc"]
        if c.impaired:
            self.wire = Wire([Port(ns, "wan", [f"{addr}/24"]) for ns, addr in members],
                             delay_ms=c.delay_ms, jitter_ms=c.jitter_ms, loss=c.loss, program=FAST_WIRE).start()
        else:
            self.switch = self.ns.add("sw")
            sh("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
            sh("ip", "-n", self.switch, "link", "set", "br0", "up")
            for i, (ns, addr) in enumerate(members):
                port = f"p{i}"
                self.ns.veth(ns, "wan", self.switch, port, addr_a=f"{addr}/24")
                sh("ip", "-n", self.switch, "link", "set", port, "master", "br0")
        for s in "abc":
            self._router(s, nat=getattr(c, f"nat_{s}", "eim"), udp_blocked=getattr(c, f"udp_blocked_{s}", False))
            if getattr(c, f"nat_{s}", "eim") == "none":
                # The LAN is public: everyone on the segment routes it through its router.
                for ns in [self.relay] + [self.router[o] for o in "abc" if o != s]:
                    sh("ip", "-n", ns, "route", "add", f"{LAN[s]}.0/24", "via", WAN[s])
        for s in "ab":
            self._attach(self.host[s], s)

    def _router(self, side, nat, udp_blocked):
        r = self.router[side]
        ipt = ["ip", "netns", "exec", r, "iptables"]
        sh("ip", "netns", "exec", r, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
        if nat != "none":
            masq = [*ipt, "-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MASQUERADE"]
            sh(*masq, *(["--random-fully"] if nat == "symmetric" else []))
            sh(*ipt, "-A", "INPUT", "-i", "wan", "-m", "conntrack", "--ctstate", "NEW", "-j", "DROP")
        sh(*ipt, "-N", COUNT_CHAIN)
        sh(*ipt, "-A", "FORWARD", "-j", COUNT_CHAIN)
        if nat != "none":
            sh(*ipt, "-A", "FORWARD", "-i", "wan", "-m", "conntrack", "--ctstate", "NEW", "-j", "DROP")
        if udp_blocked:
            sh(*ipt, "-A", "FORWARD", "-p", "udp", "-j", "DROP")
        sh(*ipt, "-A", COUNT_CHAIN, "-p", "tcp", "--syn", "-d", RELAY_ADDR, "-j", "RETURN")
        for other in "abc":
            if other != side:
                sh(*ipt, "-A", COUNT_CHAIN, "-p", "udp", "-d", WAN[other], "-j", "RETURN")
                sh(*ipt, "-A", COUNT_CHAIN, "-p", "udp", "-s", WAN[other], "-j", "RETURN")

    def _attach(self, host_ns, side):
        """Links `host_ns` to router `side`'s LAN as its .2 address with a
        default route through the router."""
        net = LAN[side]
        self.ns.veth(host_ns, "lan", self.router[side], "lan", f"{net}.2/24", f"{net}.1/24")
        sh("ip", "-n", host_ns, "route", "add", "default", "via", f"{net}.1")

    # Changes during a test.

    def move_host_a(self, outage=0.0):
        """Moves host A from its router's LAN to router C's: a new local and
        a new public address; processes in host A keep running. With
        `outage`, host A has no network at all for that many seconds first."""
        old = self.host_side["a"]
        new = "c" if old == "a" else "a"
        sh("ip", "-n", self.host["a"], "link", "del", "lan")
        if outage:
            time.sleep(outage)
        self._attach(self.host["a"], new)
        self.host_side["a"] = new
        return WAN[new]

    def _iptables(self, side, *args):
        return sh("ip", "netns", "exec", self.router[side], "iptables", *args)

    def cut_direct(self, outbound=True, inbound=True):
        """Drops UDP between host A's router and host B's public address,
        silently, as a firewall on host A's side would: with `outbound`
        what host A sends there, with `inbound` what comes from there
        (relay links run over TCP and stay up). Before the counting, so
        `direct_bytes` counts only what got through."""
        side = self.host_side["a"]
        rules = ([["FORWARD", "-p", "udp", "-d", WAN["b"], "-j", "DROP"]] if outbound else []) + \
                ([["FORWARD", "-p", "udp", "-s", WAN["b"], "-j", "DROP"]] if inbound else [])
        for rule in rules:
            self._iptables(side, "-I", rule[0], "1", *rule[1:])
            self.cut_rules.append((side, rule))

    def restore_direct(self):
        while self.cut_rules:
            side, rule = self.cut_rules.pop()
            self._iptables(side, "-D", *rule)

    @contextlib.contextmanager
    def direct_cut(self, outbound=True, inbound=True):
        self.cut_direct(outbound, inbound)
        try:
            yield
        finally:
            self.restore_direct()

    def dropped_udp(self):
        """Datagrams the rules of `cut_direct` dropped so far: proof that a
        cut had something to cut."""
        side = self.host_side["a"]
        out = self._iptables(side, "-L", "FORWARD", "-v", "-x", "-n")
        total = 0
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 9 and f[0].isdigit() and f[2] == "DROP" and f[3] in ("udp", "17") and WAN["b"] in (f[7], f[8]):
                total += int(f[0])
        return total

    def direct_bytes(self):
        """UDP bytes that host A's current router forwarded to or from host
        B's public address so far: the direct path's traffic."""
        out = self._iptables(self.host_side["a"], "-L", COUNT_CHAIN, "-v", "-x", "-n")
        total = 0
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 9 and f[0].isdigit() and WAN["b"] in (f[7], f[8]):
                total += int(f[1])
        return total

    def relay_dials(self):
        """TCP connections to the relay that host A's current router has
        forwarded (each SYN counts)."""
        out = self._iptables(self.host_side["a"], "-L", COUNT_CHAIN, "-v", "-x", "-n")
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 9 and f[0].isdigit() and f[3] in ("tcp", "6") and f[8] == RELAY_ADDR:
                return int(f[0])
        return 0

    # Reading the relay.

    @property
    def relay_url(self):
        return f"http://{RELAY_ADDR}:{RELAY_PORT}/"

    def relay_metric(self, name):
        value = metric(self.relay_url, name, netns=self.relay)
        assert value is not None, f"no {name} in the relay's metrics"
        return value

    def relayed_bytes(self):
        return self.relay_metric("quorvels_relay_bytes_relayed_total")


def skip_reason(binaries=True):
    """Why this machine cannot run the lab (with the bridge's binaries), or None."""
    why = available()
    if why:
        return why
    if binaries and not (REMOTE.exists() and RELAY.exists()):
        return f"binaries not built in {REMOTE.parent}"
    return None
