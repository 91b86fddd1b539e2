"""Address lookup through real DNS: relays started with --dns-zone publish
the address records they accept into a zone served by Knot DNS (dnszone.py)
with TSIG-signed dynamic updates, and endpoints given QUORVELS_DNS_ZONE and
QUORVELS_DNS_SERVERS resolve them when a dial stalls. Answers are judged by
the record's own signature, like a relay's."""
import base64
import json
import re
import secrets
import socket
import struct
import sys

import pytest

from dnszone import KEY_NAME, ZONE, Knot, bind_key, record_name
from helpers import (HERE, RELAY, RELAY_READY, REMOTE, HeldPort, Key, Proc, clean_env, hello, id_only, now_ms,
                     record, relay_metrics, request, split_code, udp_ports, url_port, wait_for)

SENT = 'quorvels_relay_dns_updates_total{result="sent"}'
FAILED = 'quorvels_relay_dns_updates_total{result="failed"}'
PENDING = "quorvels_relay_dns_updates_pending"
NOT_FOUND = 'quorvels_relay_directory_lookups_total{result="not_found"}'


class DnsLab:
    """Knot DNS, relays, an App Server, hosts and clients on loopback, each
    ended by its pid; their output goes to files in the test's directory."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.procs = []
        self.held = []
        self.knot = Knot(tmp_path / "knot")
        self.count = 0
        app = self.start([sys.executable, HERE / "app_server.py", "--port", "0"], "app", env=clean_env())
        line = wait_for(lambda: app.wait_line(r"^ready (\d+)", 0), 10)
        assert line, app.tail()
        self.app_port = int(line.group(1))

    def start(self, args, name, env):
        self.count += 1
        p = Proc(args, env=env, log=self.tmp / f"{self.count:02d}-{name}")
        self.procs.append(p)
        return p

    def relay(self, dns=True, knot=None, key_file=None):
        """A relay; with `dns` it publishes into the zone on `knot` (the
        lab's Knot by default) with the zone's key or `key_file`."""
        args = [RELAY, "--listen", "127.0.0.1:0"]
        if dns:
            k = knot or self.knot
            args += ["--dns-zone", ZONE, "--dns-primary", k.address, "--dns-tsig-key", key_file or k.key_file]
        p = self.start(args, "relay", env=clean_env(SPDLOG_LEVEL="info"))
        m = wait_for(lambda: RELAY_READY.match((p.output().splitlines(keepends=True) or [""])[0].encode()), 30)
        assert m, p.tail()
        p.url = m.group(1).decode()
        return p

    def env(self, relays, dns_servers=None):
        return clean_env(HOME=str(self.tmp / "home"), QUORVELS_RELAYS=",".join(r.url for r in relays),
                         QUORVELS_DNS_ZONE=ZONE, QUORVELS_DNS_SERVERS=dns_servers or self.knot.address,
                         SPDLOG_LEVEL="overlay::directory=debug")

    def ready(self, p):
        m = p.wait_line(r"^\{.*\}$", 40)
        assert m, p.tail()
        return json.loads(m.group(0))

    def host(self, relays):
        p = self.start([REMOTE, "host", "--target", f"127.0.0.1:{self.app_port}", "--state", self.tmp / "host.json",
                        "--json"], "host", self.env(relays))
        p.ready = self.ready(p)
        return p

    def connect(self, code, relays, dns_servers=None, state="client.json", ready=True):
        """connect with `code`; it checks that it reaches the host before
        its ready line (`ready`: the port it listens on is then `port`), or
        fails."""
        p = self.start([REMOTE, "connect", "--listen", "127.0.0.1:0", "--json", "--state", self.tmp / state,
                        "--", code], "connect", self.env(relays, dns_servers))
        if ready:
            p.ready = self.ready(p)
            p.port = url_port(p.ready["url"])
        return p

    def host_key(self):
        """The host's key, from its state file."""
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        key = Key.__new__(Key)
        seed = bytes.fromhex(json.loads((self.tmp / "host.json").read_text())["secretKey"])
        key.sk = Ed25519PrivateKey.from_private_bytes(seed)
        key.id = key.sk.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        return key

    def close(self):
        for p in reversed(self.procs):
            p.stop(timeout=5)
        self.knot.stop()
        for h in self.held:
            h.close()


@pytest.fixture
def lab(tmp_path):
    lab = DnsLab(tmp_path)
    yield lab
    lab.close()


def logged(p, pattern):
    """The first match of `pattern` in what `p` wrote so far, either stream
    (log lines are written by a thread of their own: a line may come a
    little after the counter or answer it tells of)."""
    return re.search(pattern, p.output() + p.err_path.read_text(errors="replace"), re.M)


def code_id(code):
    return split_code(code)[0][1:33]


def fields(rec):
    """The home relay URL and direct addresses of a record in wire form."""
    n = rec[41]
    url = rec[42:42 + n].decode()
    pos = 42 + n
    count = rec[pos]
    pos += 1
    addrs = []
    for _ in range(count):
        size = 4 if rec[pos] == 4 else 16
        addrs.append((rec[pos + 1:pos + 1 + size], struct.unpack("!H", rec[pos + 1 + size:pos + 3 + size])[0]))
        pos += 3 + size
    return url, addrs


def test_moved_host_is_found_through_dns_alone(lab):
    """The host moved to another relay and new ports after its pairing code
    was made; the code's relay is gone and the client's own relay knows
    nothing of the host: only DNS says where it is now."""
    old, new, knows_nothing = lab.relay(), lab.relay(), lab.relay(dns=False)
    host = lab.host([old])
    code = host.ready["pairing"]
    host_id = code_id(code)
    # Paired while the host was where the code says.
    first = lab.connect(code, [old])
    assert hello(first.port), first.tail()
    assert first.stop() == 0
    assert wait_for(lambda: any(old.url.encode() in r for r in lab.knot.records(host_id)), 30), old.tail()
    assert host.stop() == 0
    old.stop()
    # The old ports stay taken, so that the moved host cannot be given one
    # of them again (the kernel may hand a freed port out anew).
    held = []
    for port in udp_ports(code):
        for family, any_addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
            s = socket.socket(family, socket.SOCK_DGRAM)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((any_addr, port))
            held.append(s)

    moved = lab.host([new])
    assert udp_ports(moved.ready["pairing"]).isdisjoint(udp_ports(code))
    assert wait_for(lambda: any(new.url.encode() in r for r in lab.knot.records(host_id)), 30), new.tail()
    assert relay_metrics(new.url)[1][SENT] >= 1

    conn = lab.connect(code, [knows_nothing])
    assert hello(conn.port), conn.tail()
    assert relay_metrics(knows_nothing.url)[1][NOT_FOUND] >= 1
    assert logged(conn, r"dialling the address from the directory .*relay=" + re.escape(new.url)), conn.tail()
    for s in held:
        s.close()


def forged(lab, key, genuine, dead):
    """Right name, newer, but signed by another key."""
    return [genuine, record(key, ts=now_ms() + 1000, relay=dead[0], addrs=[dead[1]], signer=Key())]


def another_id(lab, key, genuine, dead):
    """A valid record of another endpoint under the host's name."""
    return [genuine, record(Key(), ts=now_ms() + 1000, relay=dead[0], addrs=[dead[1]])]


def malformed(lab, key, genuine, dead):
    """Newer, genuinely signed, but with a byte after the signature; cut
    short; and not a record at all."""
    newer = record(key, ts=now_ms() + 1000, relay=dead[0], addrs=[dead[1]])
    return [genuine, newer + b"\0", newer[:-1], b"\x01" + bytes(200)]


def replayed(lab, key, genuine, dead):
    """An older genuine record over the newer one the relay holds."""
    return [record(key, ts=now_ms() - 60_000, relay=dead[0], addrs=[dead[1]])]


def too_large_for_udp(lab, key, genuine, dead):
    """The freshest record, with enough addresses that a UDP answer
    without EDNS (512 bytes) cannot hold it."""
    url, addrs = fields(genuine)
    padding = [(bytes([0xfd] + [0] * 14 + [i]), 9) for i in range(30 - len(addrs))]
    return [record(key, ts=now_ms() + 1000, relay=url, addrs=addrs + padding)]


def nothing(lab, key, genuine, dead):
    return []


# name, what DNS holds, whether the client's relay knows the host, whether
# the DNS server is up, whether the client gets through
CASES = [
    ("forged signature", forged, False, True, True),
    ("another endpoint's record", another_id, False, True, True),
    ("malformed bodies", malformed, False, True, True),
    ("old record replayed over a newer one", replayed, True, True, True),
    ("answer too large for UDP", too_large_for_udp, False, True, True),
    ("DNS server down", nothing, True, False, True),
    ("no record in the zone", nothing, False, True, False),
]


def test_dns_answers_are_judged_like_the_directory(lab):
    """Each case puts its TXT records at the host's name and dials the host
    by its id alone, so the lookup starts at once."""
    home, knows_nothing = lab.relay(dns=False), lab.relay(dns=False)
    host = lab.host([home])
    code = host.ready["pairing"]
    key = lab.host_key()
    assert key.id == code_id(code)
    status, genuine = wait_for(lambda: request(home, "GET", "/v1/directory/" + key.hex)[0] == 200 and
                               request(home, "GET", "/v1/directory/" + key.hex), 30)
    assert status == 200
    # Closed ports, held so that no other process opens them meanwhile: a
    # relay and a direct address that the bad records point at, and a DNS
    # server that is down.
    dead_relay, dead_direct, dns_down = HeldPort(), HeldPort(udp=True), HeldPort(udp=True)
    lab.held += [dead_relay, dead_direct, dns_down]
    dead = (f"http://127.0.0.1:{dead_relay.port}/", (b"\x7f\x00\x00\x01", dead_direct.port))
    down = f"127.0.0.1:{dns_down.port}"
    for name, make, relay_knows, dns_up, reaches in CASES:
        records = make(lab, key, genuine, dead)
        lab.knot.update(key.id, records)
        assert sorted(lab.knot.records(key.id)) == sorted(records), name
        if make is too_large_for_udp:
            answer = lab.knot.kdig(record_name(key.id), "TXT", "+noedns", "+notcp", "+ignore")
            assert "Flags: qr aa tc" in answer, answer
        conn = lab.connect(id_only(code), [home if relay_knows else knows_nothing],
                           dns_servers=None if dns_up else down, ready=reaches)
        if reaches:
            assert hello(conn.port, timeout=30), (name, conn.tail())
            assert conn.stop() == 0
        else:
            assert conn.p.wait(timeout=60) != 0, name
            assert logged(conn, r"no address record found"), (name, conn.tail())
            assert logged(conn, r"failed to connect to remote machine"), (name, conn.tail())
    assert host.alive()


def test_relay_publishes_once_the_dns_server_is_up(lab):
    """A primary that is down holds up neither the relay's directory nor its
    links: the records wait, counted, the newest of each endpoint only, and
    go into the zone once the server answers, many to a message but none too
    large for one; a refused update (a wrong key) is counted as failed."""
    later = Knot(lab.tmp / "later", start=False)
    try:
        relay = lab.relay(knot=later)
        a = Key()
        rec = record(a)
        assert request(relay, "PUT", "/v1/directory/" + a.hex, rec) == (200, b"stored\n")
        assert wait_for(lambda: relay_metrics(relay.url)[1][FAILED] >= 1, 30), relay.tail()
        values = relay_metrics(relay.url)[1]
        assert values[PENDING] == 1 and values[SENT] == 0
        assert request(relay, "GET", "/v1/directory/" + a.hex) == (200, rec)
        # Newer records of the same endpoint replace the one waiting.
        for step in (1, 2, 3):
            rec = record(a, ts=now_ms() + step)
            assert request(relay, "PUT", "/v1/directory/" + a.hex, rec) == (200, b"stored\n")
        assert relay_metrics(relay.url)[1][PENDING] == 1
        assert wait_for(lambda: logged(relay, r"DNS update failed .*cannot connect"), 10), relay.tail()

        # Records of the largest kind wait too: more than one DNS message
        # (64 KiB) can hold.
        big = [Key() for _ in range(100)]
        url = "http://" + "r" * 190 + ".example/"
        addrs = [(bytes([0xfd] + [0] * 14 + [i]), 9) for i in range(32)]
        big_recs = [record(k, relay=url, addrs=addrs) for k in big]
        assert len(big_recs[0]) > 900
        for k, r in zip(big, big_recs):
            assert request(relay, "PUT", "/v1/directory/" + k.hex, r)[0] == 200

        later.start()
        assert wait_for(lambda: later.records(a.id) == [rec], 60), relay.tail()
        assert wait_for(lambda: relay_metrics(relay.url)[1][PENDING] == 0, 60), relay.tail()
        values = relay_metrics(relay.url)[1]
        assert values[SENT] == 101
        assert all(later.records(k.id) == [r] for k, r in zip(big[::10], big_recs[::10]))

        # A primary that does not know the relay's key refuses its updates.
        wrong_key = lab.tmp / "wrong.key"
        wrong_key.write_text(bind_key(KEY_NAME, base64.b64encode(secrets.token_bytes(32)).decode()))
        refused = lab.relay(key_file=wrong_key)
        b = Key()
        assert request(refused, "PUT", "/v1/directory/" + b.hex, record(b)) == (200, b"stored\n")
        assert wait_for(lambda: relay_metrics(refused.url)[1][FAILED] >= 1, 30), refused.tail()
        assert wait_for(lambda: logged(refused, r"DNS update failed .*NOTAUTH"), 10), refused.tail()
        assert lab.knot.records(b.id) == []
    finally:
        later.stop()
