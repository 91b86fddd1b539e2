"""A pasted pairing code names the places where connect looks for its host:
connect must use only the first few of them, however many the code holds,
and a host's own code never names more than that.

In the first test connect gets a forged code with thousands of direct
addresses and dozens of relay URLs, all on loopback; the test's own sockets
stand at some of those places and count who is contacted. No host exists, so
connect keeps dialling while the test listens: until a path answers, every
packet of a dial goes to every address it uses, and after 3 seconds the
relays' directories are asked as well. The second test gives a host more
interface addresses than a code may carry.
"""
import base64
import json
import re
import selectors
import socket
import subprocess
import sys
import time

import pytest

from helpers import HERE, RELAY, RELAY_READY, REMOTE, Proc, clean_env, curl, read_varint, split_code, url_port, varint
from netns import Namespaces, available

# What connect uses of one code at most.
MAX_DIRECT = 24
MAX_RELAYS = 4

# The RFC 8032 test key: a valid endpoint id that nobody here holds.
PUBLIC = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
INVITE = "00" * 32

# How long the test listens: past the directory look-up (3 s after the dial
# starts), within the dial's 10-second handshake time-out.
LISTEN_SECONDS = 8


def ip_entry(ip, port):
    return varint(1) + varint(0) + socket.inet_aton(ip) + varint(port)


def relay_entry(url):
    data = url.encode()
    return varint(0) + varint(len(data)) + data


def forged_code(entries):
    ticket = b"\x00" + PUBLIC + varint(len(entries)) + b"".join(entries)
    body = base64.b32encode(ticket).decode().rstrip("=").lower()
    return f"quorvels://connect/endpoint/{body}?invite={INVITE}"


def udp_sockets(ip, n):
    out = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((ip, 0))
        s.setblocking(False)
        out.append(s)
    return out


def tcp_listeners(n):
    out = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(64)
        s.setblocking(False)
        out.append(s)
    return out


def count_contacts(udp, tcp, seconds, proc):
    """Listens on every socket for `seconds` (less if `proc` ends): the
    addresses of the UDP sockets that received a datagram and of the TCP
    listeners that accepted a connection."""
    sel = selectors.DefaultSelector()
    for s in udp:
        sel.register(s, selectors.EVENT_READ, "udp")
    for s in tcp:
        sel.register(s, selectors.EVENT_READ, "tcp")
    hit_udp, hit_tcp, accepted = set(), set(), []
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end and proc.alive():
            for key, _ in sel.select(timeout=0.1):
                s = key.fileobj
                try:
                    if key.data == "udp":
                        while True:
                            s.recvfrom(65536)
                            hit_udp.add(s.getsockname())
                    else:
                        while True:
                            conn, _ = s.accept()
                            hit_tcp.add(s.getsockname())
                            # Held open without an answer: a relay that says
                            # nothing, so connect does not hurry back.
                            accepted.append(conn)
                except (BlockingIOError, InterruptedError):
                    pass
    finally:
        sel.close()
        for c in accepted:
            c.close()
    return hit_udp, hit_tcp


def test_a_code_with_thousands_of_addresses_reaches_only_the_first_few(tmp_path, relays):
    own_relay = relays()
    # Direct addresses in the code's order (IPv4 by address bytes, then
    # port): 16 counted sockets on 127.0.0.1 come first, then 5,000 places
    # where nobody listens, then 16 more counted sockets at the very end.
    first = udp_sockets("127.0.0.1", 16)
    last = udp_sockets("127.255.0.1", 16)
    first_places = {s.getsockname() for s in first}
    fillers = [ip_entry(f"127.1.{i // 250}.{i % 250 + 1}", 9) for i in range(5000)]
    relay_socks = tcp_listeners(40)
    relay_urls = sorted(f"http://127.0.0.1:{s.getsockname()[1]}/" for s in relay_socks)
    entries = [ip_entry(*s.getsockname()) for s in first + last] + fillers
    entries += [relay_entry(u) for u in relay_urls]
    # The same relays again, spelled differently: still one relay each.
    entries += [relay_entry(u + "again") for u in relay_urls[:MAX_RELAYS]]
    entries += [relay_entry(u.replace("http:", "HTTP:")) for u in relay_urls[:MAX_RELAYS]]
    code = forged_code(entries)

    env = clean_env(HOME=str(tmp_path / "home"), QUORVELS_RELAYS=own_relay.url,
                    SPDLOG_LEVEL="quorvels_remote=debug")
    conn = Proc([REMOTE, "connect", "--pairing-stdin", "--listen", "127.0.0.1:0", "--state",
                 tmp_path / "client.json"], env=env, stdin=subprocess.PIPE, log=tmp_path / "connect")
    try:
        conn.p.stdin.write(code.encode() + b"\n")
        conn.p.stdin.close()
        hit_udp, hit_tcp = count_contacts(first + last, relay_socks, LISTEN_SECONDS, conn)
        log = conn.output()
    finally:
        conn.stop()
        for s in first + last + relay_socks:
            s.close()

    assert len(hit_udp) <= MAX_DIRECT, f"{len(hit_udp)} direct addresses contacted"
    assert len(hit_tcp) <= MAX_RELAYS, f"{len(hit_tcp)} relays contacted"
    # The first addresses of the code are the ones used.
    assert hit_udp == first_places, conn.tail()
    assert hit_tcp, conn.tail()
    assert {f"http://127.0.0.1:{port}/" for _, port in hit_tcp} <= set(relay_urls[:MAX_RELAYS])
    # One debug line says how much of the code was left out.
    total_direct = len(first) + len(last) + len(fillers)
    total_relays = len(relay_urls) + MAX_RELAYS  # "HTTP:" reads back as "http:"
    assert (f"using {MAX_DIRECT} of {total_direct} direct addresses and {MAX_RELAYS} of {total_relays} "
            "relay URLs") in log, log[-2000:]


def code_addresses(code):
    """The relay URLs and the direct addresses ("ip:port") of a pairing code."""
    raw, _ = split_code(code)
    count, pos = read_varint(raw, 33)
    relays, direct = [], []
    for _ in range(count):
        kind, pos = read_varint(raw, pos)
        if kind == 0:
            n, pos = read_varint(raw, pos)
            relays.append(raw[pos:pos + n].decode())
            pos += n
        elif kind == 1:
            family, pos = read_varint(raw, pos)
            size = 4 if family == 0 else 16
            ip = socket.inet_ntop(socket.AF_INET if family == 0 else socket.AF_INET6, raw[pos:pos + size])
            port, pos = read_varint(raw, pos + size)
            direct.append(f"{ip}:{port}" if family == 0 else f"[{ip}]:{port}")
        else:
            raise AssertionError(f"address kind {kind}")
    return relays, direct


@pytest.mark.skipif(available() is not None, reason=available() or "")
def test_a_host_with_many_interface_addresses_prints_a_code_within_the_bounds(tmp_path):
    """40 more addresses on the loopback interface of a namespace of its own:
    the host's code carries 24 direct addresses, and a client that pastes it
    is served."""
    with Namespaces("fanout") as ns:
        name = ns.add("host")
        for i in range(1, 41):
            ns.exec(name, "ip", "addr", "add", f"10.77.0.{i}/32", "dev", "lo")
        procs = []
        try:
            relay = Proc([RELAY, "--listen", "127.0.0.1:0"], netns=name)
            procs.append(relay)
            m = RELAY_READY.match(relay.line(30) or b"")
            assert m, "relay did not start"
            relay_url = m.group(1).decode()
            app = Proc([sys.executable, HERE / "app_server.py", "--port", "0"], netns=name)
            procs.append(app)
            line = app.line(10) or b""
            assert line.startswith(b"ready "), line
            app_port = int(line.split()[1])

            env = clean_env(HOME=str(tmp_path / "home"), QUORVELS_RELAYS=relay_url,
                            SPDLOG_LEVEL="quorvels_remote=debug")
            host = Proc([REMOTE, "host", "--target", f"127.0.0.1:{app_port}", "--state", tmp_path / "host.json",
                         "--json"], env=env, netns=name, log=tmp_path / "host")
            procs.append(host)
            ready = host.wait_line(r"^\{.*\}$", 40)
            assert ready, host.tail()
            code = json.loads(ready.group(0))["pairing"]
            relays, direct = code_addresses(code)
            assert relays == [relay_url]
            assert len(direct) == 24, direct
            m = re.search(r"pairing code carries 24 of (\d+) direct addresses and 1 of 1 relay URLs", host.output())
            assert m and int(m.group(1)) > 40, host.output()[-2000:]

            conn = Proc([REMOTE, "connect", "--listen", "127.0.0.1:0", "--json", "--state",
                         tmp_path / "client.json", "--", code], env=env, netns=name, log=tmp_path / "connect")
            procs.append(conn)
            ready = conn.wait_line(r"^\{.*\}$", 40)
            assert ready, conn.tail()
            port = url_port(json.loads(ready.group(0))["url"])
            assert "pairing code: using" not in conn.output()
            r = curl(f"http://127.0.0.1:{port}/", timeout=30, prefix=("ip", "netns", "exec", name))
            assert r.stdout == b"hello from the App Server\n", r
        finally:
            for p in reversed(procs):
                p.stop(timeout=5)
