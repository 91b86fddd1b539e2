"""Abuse of a running bridge from outside, with the real relay, host, connect
and App Server: thousands of QUIC handshakes that never finish, garbage
datagrams at the host's UDP port, a relay client that misbehaves towards
the host and the relay, and a ten-megabyte pairing code.

Each test prints its figures; `pytest -s` shows them. QUORVELS_ABUSE_LONG=1
makes the floods ten times longer."""
import os
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from helpers import (REMOTE, SANITIZED, clean_env, code_for_address, fd_count, hello, metric, relay_only, rss_kib,
                     udp_ports)

LONG = os.environ.get("QUORVELS_ABUSE_LONG") == "1"
SCALE = 10 if LONG else 1


class Requests:
    """A paired client's requests, one after another on a thread of their
    own, while an attack runs."""

    def __init__(self, port):
        self.port = port
        self.ok = 0
        self.failed = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            if hello(self.port, timeout=30):
                self.ok += 1
            else:
                self.failed += 1
            time.sleep(0.05)

    def finish(self):
        self.stop.set()
        self.thread.join(60)
        return self.ok, self.failed


def host_port(host):
    ports = udp_ports(host.ready["pairing"])
    assert len(ports) == 1, ports
    return ports.pop()


# --- QUIC version 1 Initial packets (RFC 9000 17.2.2, RFC 9001 5). ---

INITIAL_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def hkdf_extract(salt, ikm):
    h = hmac.HMAC(salt, hashes.SHA256())
    h.update(ikm)
    return h.finalize()


def hkdf_expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack("!HB", length, len(full)) + full + b"\x00"
    out, block, i = b"", b"", 1
    while len(out) < length:
        h = hmac.HMAC(secret, hashes.SHA256())
        h.update(block + info + bytes([i]))
        block = h.finalize()
        out += block
        i += 1
    return out[:length]


def client_initial_keys(dcid):
    secret = hkdf_expand_label(hkdf_extract(INITIAL_SALT, dcid), b"client in", 32)
    return (hkdf_expand_label(secret, b"quic key", 16), hkdf_expand_label(secret, b"quic iv", 12),
            hkdf_expand_label(secret, b"quic hp", 16))


def hp_mask(hp, sample):
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    return enc.update(sample) + enc.finalize()


def quic_varint(n):
    if n < 0x40:
        return bytes([n])
    if n < 0x4000:
        return struct.pack("!H", 0x4000 | n)
    return struct.pack("!I", 0x80000000 | n)


def read_quic_varint(b, pos):
    first = b[pos]
    size = 1 << (first >> 6)
    n = first & 0x3F
    for k in range(1, size):
        n = (n << 8) | b[pos + k]
    return n, pos + size


def open_initial(datagram):
    """The source connection id and the plaintext frames of the client
    Initial at the start of `datagram`."""
    assert datagram[0] & 0xF0 == 0xC0, "not an Initial"
    pos = 5
    dcid = datagram[pos + 1:pos + 1 + datagram[pos]]
    pos += 1 + len(dcid)
    scid = datagram[pos + 1:pos + 1 + datagram[pos]]
    pos += 1 + len(scid)
    token_len, pos = read_quic_varint(datagram, pos)
    pos += token_len
    length, pos = read_quic_varint(datagram, pos)
    key, iv, hp = client_initial_keys(dcid)
    mask = hp_mask(hp, datagram[pos + 4:pos + 20])
    first = datagram[0] ^ (mask[0] & 0x0F)
    pn_len = (first & 0x03) + 1
    pn_bytes = bytes(datagram[pos + k] ^ mask[1 + k] for k in range(pn_len))
    header = bytes([first]) + datagram[1:pos] + pn_bytes
    pn = int.from_bytes(pn_bytes, "big")
    nonce = (int.from_bytes(iv, "big") ^ pn).to_bytes(12, "big")
    payload = AESGCM(key).decrypt(nonce, datagram[pos + pn_len:pos + length], header)
    return scid, payload


def seal_initial(dcid, scid, payload, pn=0):
    """A client Initial carrying `payload` (frames) to the connection id
    `dcid`, protected as RFC 9001 says."""
    key, iv, hp = client_initial_keys(dcid)
    pn_len = 2
    # A client's Initial datagram is at least 1200 bytes: PADDING frames.
    fixed = 7 + len(dcid) + len(scid) + 1 + 2 + pn_len + 16
    payload = payload + b"\x00" * max(0, 1200 - fixed - len(payload))
    length = pn_len + len(payload) + 16
    header = (bytes([0xC0 | (pn_len - 1)]) + struct.pack("!I", 1) + bytes([len(dcid)]) + dcid +
              bytes([len(scid)]) + scid + quic_varint(0) + quic_varint(length))
    pn_offset = len(header)
    header += pn.to_bytes(pn_len, "big")
    nonce = (int.from_bytes(iv, "big") ^ pn).to_bytes(12, "big")
    sealed = AESGCM(key).encrypt(nonce, payload, header)
    packet = bytearray(header + sealed)
    mask = hp_mask(hp, bytes(packet[pn_offset + 4:pn_offset + 20]))
    packet[0] ^= mask[0] & 0x0F
    for k in range(pn_len):
        packet[pn_offset + k] ^= mask[1 + k]
    return bytes(packet)


def capture_client_hello(bridge, host):
    """The first Initial of a real `connect` dialling the host (its
    ClientHello), caught on a socket of the test's own."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as trap:
        trap.bind(("127.0.0.1", 0))
        trap.settimeout(30)
        code = code_for_address(host.ready["pairing"], trap.getsockname()[1])
        dialler = bridge.start([str(REMOTE), "connect", "--listen", "127.0.0.1:0",
                                "--state", str(bridge.tmp / "dialler.json"), code], env=bridge.env())
        try:
            datagram, _ = trap.recvfrom(65536)
        finally:
            dialler.kill()
    return open_initial(datagram)


def source_sockets(n):
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.setblocking(False)
        socks.append(s)
    return socks


def send_all(socks, datagrams, dest):
    """Sends the datagrams round-robin from `socks`; gives how many the
    kernel took."""
    sent = 0
    for i, d in enumerate(datagrams):
        try:
            socks[i % len(socks)].sendto(d, dest)
            sent += 1
        except BlockingIOError:
            time.sleep(0.001)
    return sent


def settle(pid, fds0, tolerance, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and fd_count(pid) > fds0 + tolerance:
        time.sleep(0.5)
    return fd_count(pid)


def half_handshake_flood(bridge, host, conn, total):
    """Sends `total` real ClientHellos (a real client's, sealed again under
    fresh connection ids) from 256 source ports, never followed by the
    client's Finished, while the paired client makes requests. Gives the
    figures."""
    scid, frames = capture_client_hello(bridge, host)
    dest = ("127.0.0.1", host_port(host))
    f = {"rss0": rss_kib(host.p.pid), "fds0": fd_count(host.p.pid)}
    load = Requests(conn.port)
    socks = source_sockets(256)
    peak = f["rss0"]
    sent = answers = 0
    began = time.monotonic()
    try:
        for batch in range(total // 100):
            datagrams = [seal_initial(os.urandom(8 + batch % 13), scid, frames) for _ in range(100)]
            sent += send_all(socks, datagrams, dest)
            peak = max(peak, rss_kib(host.p.pid))
            time.sleep(0.01)
        f["took"] = time.monotonic() - began
        # The host's handshake time limit (10 s) gives every one of them up.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            peak = max(peak, rss_kib(host.p.pid))
            for s in socks:
                try:
                    while s.recv(2048):
                        answers += 1
                except BlockingIOError:
                    pass
            time.sleep(0.5)
        f["hello_after"] = hello(conn.port)
    finally:
        f["ok"], f["failed"] = load.finish()
        for s in socks:
            s.close()
    f.update(sent=sent, answers=answers, peak=peak, rss1=rss_kib(host.p.pid), fds1=fd_count(host.p.pid))
    print(f"\nhalf handshakes sent: {sent} in {f['took']:.1f} s from 256 ports, host datagrams back: {answers}; "
          f"host VmRSS {f['rss0']} KiB, peak {peak}, {f['rss1']} after; fds {f['fds0']} -> {f['fds1']}; "
          f"paired client's requests meanwhile: {f['ok']} ok, {f['failed']} failed")
    return f


def test_thousands_of_half_handshakes_from_many_ports(paired):
    """The host answers each half handshake and gives it up after its time
    limit; the paired client is served throughout and afterwards."""
    bridge, host, conn = paired
    f = half_handshake_flood(bridge, host, conn, 3000 * SCALE)
    assert host.p.poll() is None and conn.p.poll() is None
    assert f["answers"] > 0, "the host answered the ClientHellos"
    assert f["failed"] == 0 and f["ok"] > 0
    assert f["hello_after"]
    assert f["fds1"] <= f["fds0"] + 2


def test_half_handshakes_cost_bounded_memory(paired):
    """3,000 half handshakes must not cost the host more than 64 MiB: the
    endpoint holds a bounded number of handshakes at a time."""
    bridge, host, conn = paired
    f = half_handshake_flood(bridge, host, conn, 3000)
    if not SANITIZED:
        assert f["peak"] - f["rss0"] < 64 * 1024


def test_garbage_datagrams_at_the_host_port(paired):
    """Random datagrams of every size, and datagrams with a valid-looking
    Initial header and random contents, at a high rate from many ports."""
    bridge, host, conn = paired
    dest = ("127.0.0.1", host_port(host))
    fds0, rss0 = fd_count(host.p.pid), rss_kib(host.p.pid)
    load = Requests(conn.port)
    socks = source_sockets(64)
    rounds = 200 * SCALE
    sent = 0
    volume = 0
    began = time.monotonic()
    try:
        for r in range(rounds):
            datagrams = []
            for _ in range(50):
                size = int.from_bytes(os.urandom(2), "big") % 1500 + 1
                datagrams.append(os.urandom(size))
            for _ in range(50):
                dcid = os.urandom(8 + r % 13)
                head = (bytes([0xC0 | r % 4]) + struct.pack("!I", 1) + bytes([len(dcid)]) + dcid + b"\x08" +
                        os.urandom(8) + b"\x00" + quic_varint(1200))
                datagrams.append(head + os.urandom(1250 - len(head)))
            # Short headers for connections that do not exist, and other
            # versions (version negotiation).
            for _ in range(20):
                datagrams.append(bytes([0x40 | r % 64]) + os.urandom(100))
                datagrams.append(bytes([0xC0]) + struct.pack("!I", 0x1A2A3A4A) + b"\x08" + os.urandom(8) +
                                 b"\x08" + os.urandom(1200))
            sent += send_all(socks, datagrams, dest)
            volume += sum(len(d) for d in datagrams)
        took = time.monotonic() - began
        assert hello(conn.port)
    finally:
        ok, failed = load.finish()
        for s in socks:
            s.close()
    fds1 = settle(host.p.pid, fds0, 2, 30)
    rss1 = rss_kib(host.p.pid)
    assert host.p.poll() is None and conn.p.poll() is None
    assert failed == 0 and ok > 0
    print(f"\ngarbage datagrams sent: {sent} ({volume} bytes) in {took:.1f} s; host VmRSS {rss0} -> {rss1} KiB; "
          f"fds {fds0} -> {fds1}; paired client's requests meanwhile: {ok} ok, {failed} failed")
    assert fds1 <= fds0 + 2


# --- A relay client that misbehaves. ---

LOGIN_CONTEXT = b"quorvels-relay/1 login challenge"


class RogueLink:
    """A relay link of the test's own: logs in with a key of its own, then
    sends whatever the test asks for."""

    def __init__(self, relay_url):
        m = re.fullmatch(r"http://([^/]+)/", relay_url)
        self.authority = m.group(1)
        host, port = self.authority.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        self.key = Ed25519PrivateKey.generate()
        self.id = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.sock.sendall(f"GET /relay HTTP/1.1\r\nHost: {self.authority}\r\nConnection: Upgrade\r\n"
                          f"Upgrade: quorvels-relay/1\r\n\r\n".encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(4096)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head
        kind, challenge = self.frame()
        assert kind == 1
        auth = self.authority.lower().encode()
        message = LOGIN_CONTEXT + b"\x00" + struct.pack("!H", len(auth)) + auth + challenge
        self.send(2, self.id + self.key.sign(message))
        kind, _ = self.frame()
        assert kind == 3, "server info"

    def frame(self):
        while len(self.buf) < 5 or len(self.buf) < 5 + struct.unpack("!I", self.buf[1:5])[0]:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None, None
            self.buf += chunk
        n = struct.unpack("!I", self.buf[1:5])[0]
        kind, payload, self.buf = self.buf[0], self.buf[5:5 + n], self.buf[5 + n:]
        return kind, payload

    def send(self, kind, payload):
        self.sock.sendall(bytes([kind]) + struct.pack("!I", len(payload)) + payload)

    def goodbye(self):
        """The Goodbye reason that ends the link (frames before it are
        skipped), or None when the relay just hangs up."""
        while True:
            try:
                kind, payload = self.frame()
            except ConnectionResetError:
                return None
            if kind is None:
                return None
            if kind == 9:
                return payload.decode()

    def close(self):
        self.sock.close()


def test_a_rogue_relay_client_reaches_nothing_but_its_own_link(paired):
    """A client of the same relay, logged in under its own id, sends the host
    garbage and Initial-looking packets, forges frames and breaks the frame
    stream. The relay closes the rogue's link each time and nothing else; the
    bridge through the relay keeps working."""
    bridge, host, conn = paired
    host_id = bytes.fromhex(host.ready["endpointId"])
    client_id = bytes.fromhex(conn.ready["endpointId"])
    # The same client, knowing only the relay (one process per identity: a
    # relay keeps one link per id).
    assert conn.stop() == 0
    via_relay = bridge.start_connect(relay_only(host.ready["pairing"], bridge.relay_url),
                                     state=bridge.tmp / "client.json")
    assert hello(via_relay.port)
    flood = 2000 * SCALE
    rogue = RogueLink(bridge.relay_url)
    payload_bytes = 0
    for i in range(flood):
        if i % 2:
            packet = os.urandom(1 + i % 1400)
        else:
            dcid = os.urandom(8)
            packet = (bytes([0xC0]) + struct.pack("!I", 1) + b"\x08" + dcid + b"\x08" + os.urandom(8) + b"\x00" +
                      quic_varint(1200) + os.urandom(1200))
        rogue.send(4, host_id + packet)
        payload_bytes += len(packet)
    assert hello(via_relay.port)
    rogue.close()

    cases = [
        ("a receive-packet frame forging the paired client's id", 5, client_id + b"forged",
         "protocol error: unexpected receive packet frame from a client"),
        ("a length of four gigabytes", None, b"\x04\xff\xff\xff\xff",
         "protocol error: send packet frame too large: 4294967295 bytes, at most 65536"),
        ("a frame cut short, then hang-up", None, b"\x04\x00\x00\x01\x00" + host_id[:10], None),
        ("random bytes", None, os.urandom(4096), "*"),
    ]
    closed = 0
    for name, kind, data, want in cases:
        rogue = RogueLink(bridge.relay_url)
        if kind is not None:
            rogue.send(kind, data)
        else:
            rogue.sock.sendall(data)
        if want is None:
            rogue.sock.shutdown(socket.SHUT_WR)
        got = rogue.goodbye()
        if want != "*":
            assert got == want, name
        closed += 1
        rogue.close()
        assert hello(via_relay.port), name
    assert host.p.poll() is None and via_relay.p.poll() is None
    relayed = metric(bridge.relay_url, "quorvels_relay_bytes_relayed_total")
    print(f"\nrogue packets sent to the host through the relay: {flood} ({payload_bytes} bytes); "
          f"rogue links closed by the relay: {closed}; relay's relayed bytes: {int(relayed)}; bridge unharmed")


# --- A ten-megabyte pairing code. ---

TEN_MB = 10 * 1024 * 1024


@pytest.mark.parametrize("name, flags, data", [
    ("10 MB of letters, no line feed", ["--pairing-stdin"], b"a" * TEN_MB),
    ("10 MB of letters as one line, stdin left open", ["--pairing-stdin", "--parent-stdio"], b"a" * TEN_MB + b"\n"),
    ("a real prefix and 10 MB of base32", ["--pairing-stdin"],
     b"quorvels://connect/endpoint/" + b"a" * TEN_MB + b"?invite=" + b"0" * 64),
    ("a valid code followed by 10 MB of white space", ["--pairing-stdin"], None),
    ("10 MB that is not UTF-8", ["--pairing-stdin"], b"\xff" * TEN_MB),
], ids=["letters", "one-line", "base32", "white-space", "not-utf8"])
def test_ten_megabyte_pairing_code_on_stdin(bridge, tmp_path, name, flags, data):
    """A clear error, memory bounded by a small multiple of the input, and no
    hang, for each kind of huge input."""
    if data is None:
        host, _ = bridge.start_host()
        # White space around a real code is trimmed; the host is then dialled.
        data = host.ready["pairing"].encode() + b" " * TEN_MB
    # GNU time reports the command's own peak (a child of Python would
    # count Python's memory from before its exec).
    peak_file = tmp_path / "peak"
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", str(peak_file), str(REMOTE), "connect", "--listen", "127.0.0.1:0",
                          "--state", str(tmp_path / "k.json"), *flags],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=bridge.env() if b"quorvels://" in data[:40] else clean_env(HOME=str(tmp_path)))
    began = time.monotonic()

    def feed():
        try:
            p.stdin.write(data)
            if "--parent-stdio" not in flags:
                p.stdin.close()
        except BrokenPipeError:
            pass

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    out, err = b"", b""
    try:
        # Standard output ends when the command fails, or shows the ready
        # lines when the input held a real code.
        readable, _, _ = select.select([p.stdout], [], [], 60)
        assert readable, "no answer within 60 seconds"
        out = p.stdout.readline()
        if out:
            assert out.startswith(b"Connected to remote machine"), out
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                os.kill(int(f.read().split()[0]), signal.SIGINT)
        p.wait(30)
        out, err = out + p.stdout.read(), p.stderr.read()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        if "--parent-stdio" in flags:
            try:
                p.stdin.close()
            except BrokenPipeError:
                pass
        writer.join(10)
    took = time.monotonic() - began
    peak_mib = int(peak_file.read_text().split()[-1]) / 1024
    print(f"\n{name}: exit {p.returncode} after {took:.2f} s, peak RSS {peak_mib:.1f} MiB, "
          f"stderr {err[:100]!r}")
    if out.startswith(b"Connected to remote machine"):
        assert p.returncode == 0
    else:
        assert p.returncode == 1, err
        assert out == b""
        assert err.startswith(b"Error: ")
        assert len(err) < 1000, "the error names the problem, not the input"
    # The text is read whole, and the URL parser works on code points: about
    # ten copies of the input at the peak (99 MiB here), never more than 16.
    if not SANITIZED:
        assert peak_mib < 16 * TEN_MB / (1 << 20)
