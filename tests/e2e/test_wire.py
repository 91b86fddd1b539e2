"""The compiled impairment wire (bench/wire) between two namespaces: it
delays, reorders, loses (at random and in bursts) and queues what it is told
to, counts what it did, keeps TCP intact when it cuts offload batches into
packets, and with nothing to do carries bulk TCP and UDP at full speed
(printed, not asserted)."""
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from helpers import BUILD
from natlab import Port, Wire
from netns import Namespaces, available

PROGRAM = BUILD / "impair-wire"
pytestmark = pytest.mark.skipif(available() is not None or not PROGRAM.exists(),
                                reason=available() or f"impair-wire not built in {BUILD}")

A4, B4 = "10.98.0.1", "10.98.0.2"
A6, B6 = "fd98::1", "fd98::2"

# Receives numbered datagrams on port 9000 and prints, as JSON, their
# numbers in arrival order, once it has as many as the line on its standard
# input says (the test learns that number from the wire's counters).
RECEIVER = r"""
import json, select, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
s.bind((sys.argv[1], 9000))
print("ready", flush=True)
got, want = [], None
while want is None or len(got) < want:
    # Once the count is known stdin is at its end (communicate closes it)
    # while the last datagrams may still be on their way: watch the socket only.
    r, _, _ = select.select([s] if want is not None else [s, sys.stdin], [], [])
    if sys.stdin in r:
        want = int(sys.stdin.readline())
    if s in r:
        d = s.recv(2048)
        got.append(int.from_bytes(d[:4], "big") if d[4:] == bytes(len(d) - 4) else -1)
print(json.dumps(got), flush=True)
"""

# Sends COUNT numbered datagrams of SIZE bytes, GAP seconds apart (0: as fast as it can).
SENDER = r"""
import socket, sys, time
addr, count, size, gap = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((addr, 9000))
for i in range(count):
    s.send(i.to_bytes(4, "big") + bytes(size - 4))
    if gap:
        time.sleep(gap)
"""

# Echoes datagrams on port 9001; with it the sender below measures round trips.
ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 9001))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d, a)
"""

PING = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((sys.argv[1], 9001))
rtts = []
for i in range(int(sys.argv[2])):
    t = time.monotonic()
    s.send(i.to_bytes(4, "big"))
    assert s.recv(64) == i.to_bytes(4, "big")
    rtts.append(time.monotonic() - t)
print(min(rtts))
"""

# TCP: the sink prints the byte count and SHA-256 of everything it received;
# the source sends N pseudo-random bytes and its own digest.
SINK = r"""
import hashlib, socket, sys, time
fam = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(fam)
s.bind((sys.argv[1], 9002))
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
h, n, buf, t0 = hashlib.sha256(), 0, bytearray(1 << 20), time.monotonic()
while True:
    k = c.recv_into(buf)
    if not k:
        break
    h.update(memoryview(buf)[:k])
    n += k
print(n, h.hexdigest(), time.monotonic() - t0, flush=True)
"""

SOURCE = r"""
import hashlib, random, socket, sys
n = int(sys.argv[2])
block = random.Random(5).randbytes(1 << 20)
c = socket.create_connection((sys.argv[1], 9002))
h, sent = hashlib.sha256(), 0
while sent < n:
    b = block[: min(len(block), n - sent)]
    c.sendall(b)
    h.update(b)
    sent += len(b)
c.close()
print(h.hexdigest())
"""

# UDP with segmentation offload (the way the bridge's QUIC sends): 40
# datagrams of 1,400 bytes per call; the receiver counts bytes with GRO.
UDP_SINK = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 25)
s.setsockopt(socket.SOL_UDP, 104, 1)
s.bind((sys.argv[1], 9003))
print("ready", flush=True)
buf, n, t0 = bytearray(1 << 16), 0, None
while True:
    k = s.recv_into(buf)
    if k == 1:
        break
    t0 = t0 or time.monotonic()
    n += k
print(n, time.monotonic() - t0, flush=True)
"""

UDP_SOURCE = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_UDP, 103, 1400)
s.connect((sys.argv[1], 9003))
b, sent, n = bytes(1400 * 40), 0, int(sys.argv[2])
while sent < n:
    try:
        s.send(b)
        sent += len(b)
    except OSError:
        time.sleep(0.0005)
s.setsockopt(socket.SOL_UDP, 103, 0)
for _ in range(50):
    try:
        s.send(b"x")
    except ConnectionRefusedError:
        break  # the receiver has seen the end and closed
    time.sleep(0.01)
"""


class Lab:
    """Namespaces a and b joined by the compiled wire with the given options."""

    def __init__(self, tmp_path, opts):
        self.ns = Namespaces("cw")
        self.stats = tmp_path / "wire-stats.json"
        self.procs = []
        try:
            self.a, self.b = self.ns.add("a"), self.ns.add("b")
            # IPv6 only where a test uses it: otherwise its link-local chatter
            # would mix with the datagrams the tests count.
            v6 = "ipv6" in opts
            opts = [o for o in opts if o != "ipv6"]
            for n in (self.a, self.b):
                for conf in ("all", "default"):
                    self.ns.exec(n, "sysctl", "-q", "-w", f"net.ipv6.conf.{conf}.disable_ipv6={0 if v6 else 1}")
            self.wire = Wire([Port(self.a, "wire0", [f"{A4}/24"] + ([f"{A6}/64"] if v6 else [])),
                              Port(self.b, "wire0", [f"{B4}/24"] + ([f"{B6}/64"] if v6 else []))],
                             seed=11, program=PROGRAM, extra=[*opts, "--stats", str(self.stats)]).start()
        except BaseException:
            self.close()
            raise

    def py(self, ns, script, *args, stdin=subprocess.DEVNULL):
        p = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", script, *map(str, args)],
                             stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def ready(self, p):
        line = p.stdout.readline()
        assert line == "ready\n", line + p.stderr.read()
        return p

    def counters(self):
        """The wire's counters, from a report asked for now."""
        last = json.loads(self.stats.read_text())["reports"] if self.stats.exists() else 0
        os.kill(self.wire.pid, signal.SIGUSR1)
        while True:
            try:
                report = json.loads(self.stats.read_text())
                if report["reports"] > last:
                    return report["directions"]
            except (OSError, ValueError):
                pass
            time.sleep(0.01)

    def settled(self):
        """The a-to-b counters once every packet the wire read has left it (carried or dropped)."""
        while True:
            d = self.counters()[0]
            gone = sum(d[k] for k in ("carried", "lost_random", "lost_burst", "queue_full", "unroutable",
                                      "write_failed"))
            if gone == d["pieces"] + d["read"] - d["offload_packets"]:
                return d

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        if getattr(self, "wire", None):
            self.wire.stop()
        self.ns.close()


@pytest.fixture
def lab(request, tmp_path):
    lab = Lab(tmp_path, request.param)
    yield lab
    lab.close()
    print(lab.wire.stats_line)


def one_way(lab, count, size=200, gap=0.0002):
    """Sends `count` numbered datagrams from a to b; returns (numbers in arrival order, wire counters a to b)."""
    rx = lab.ready(lab.py(lab.b, RECEIVER, B4, stdin=subprocess.PIPE))
    before = lab.settled()
    tx = lab.py(lab.a, SENDER, B4, count, size, gap)
    assert tx.wait(120) == 0, tx.stderr.read()
    after = lab.settled()
    d = {k: after[k] - before[k] for k in after if isinstance(after[k], int) and k != "max_queue_bytes"}
    d["max_queue_bytes"] = after["max_queue_bytes"]
    rx.stdin.write(f"{d['carried']}\n")
    rx.stdin.flush()
    out, err = rx.communicate(timeout=60)
    assert rx.returncode == 0, err
    got = json.loads(out)
    assert -1 not in got, "a datagram arrived changed"
    assert len(set(got)) == len(got), "a datagram arrived twice"
    return got, d


def loss_runs(got, count):
    """Lengths of the runs of consecutive datagram numbers that did not arrive."""
    arrived = set(got)
    runs, run = [], 0
    for i in range(count):
        if i in arrived:
            if run:
                runs.append(run)
            run = 0
        else:
            run += 1
    return runs + ([run] if run else [])


@pytest.mark.parametrize("lab", [["--delay", "30"]], indirect=True)
def test_every_packet_is_held_for_the_one_way_delay(lab):
    lab.ready(lab.py(lab.b, ECHO, B4))
    ping = lab.py(lab.a, PING, B4, 20)
    out, err = ping.communicate(timeout=60)
    assert ping.returncode == 0, err
    assert float(out) >= 0.060
    got, d = one_way(lab, 500)
    assert got == list(range(500)), "without jitter the order is kept"
    assert d["delayed"] == d["read"] and d["lost_random"] == d["lost_burst"] == 0


@pytest.mark.parametrize("lab", [["--delay", "20", "--jitter", "10"]], indirect=True)
def test_jitter_lets_later_packets_overtake_and_loses_nothing(lab):
    got, d = one_way(lab, 2000)
    assert sorted(got) == list(range(2000))
    assert got != sorted(got)


# (wire options, what must be true of the runs of lost datagrams, counters the losses show in)
LOSS_CASES = [
    (["--loss", "0.03"], lambda runs: max(runs) < 8, ("lost_random",)),
    (["--loss", "0.01", "--burst", "8"], lambda runs: all(r >= 8 for r in runs[:-1]), ("lost_random", "lost_burst")),
    (["--ge", "0.01,0.2"], lambda runs: sum(runs) / len(runs) >= 2.5, ("lost_burst",)),
]


@pytest.mark.parametrize("lab,runs_ok,counters", [pytest.param(o, r, c, id=" ".join(o)) for o, r, c in LOSS_CASES],
                         indirect=["lab"])
def test_losses_come_as_told_and_are_counted(lab, runs_ok, counters):
    count = 5000
    got, d = one_way(lab, count)
    lost = count - len(got)
    assert count * 0.01 <= lost <= count * 0.15, lost
    assert lost == sum(d[k] for k in counters) == d["read"] - d["carried"]
    runs = loss_runs(got, count)
    assert runs_ok(runs), runs


@pytest.mark.parametrize("lab", [["--rate", "8", "--queue", "20000"]], indirect=True)
def test_a_rate_limit_queues_up_to_its_limit_and_drops_the_rest(lab):
    got, d = one_way(lab, 3000, size=1000, gap=0)
    assert d["queue_full"] > 0
    assert d["max_queue_bytes"] <= 20000
    assert len(got) == d["carried"] == d["read"] - d["queue_full"]
    assert got == sorted(got), "a FIFO bottleneck keeps the order"


# The TCP stack hands the wire 64 KiB offload batches; with loss (which is
# judged per packet) the wire cuts them into MSS-sized packets itself.
@pytest.mark.parametrize("lab", [["ipv6", "--delay", "2", "--loss", "0.01"]], indirect=True)
@pytest.mark.parametrize("family", ["ipv4", "ipv6"])
def test_tcp_arrives_intact_through_batches_cut_into_packets(lab, family):
    dst = B4 if family == "ipv4" else B6
    n = 32 * 1024 * 1024
    sink = lab.ready(lab.py(lab.b, SINK, dst))
    src = lab.py(lab.a, SOURCE, dst, n)
    digest, err = src.communicate(timeout=300)
    assert src.returncode == 0, err
    got_n, got_digest, _ = sink.communicate(timeout=60)[0].split()
    assert (int(got_n), got_digest) == (n, digest.strip())
    d = lab.counters()[0]
    assert d["offload_packets"] > 0 and d["pieces"] > d["offload_packets"]
    assert d["lost_random"] > 0


@pytest.mark.parametrize("lab", [[]], indirect=True)
def test_with_nothing_to_do_offload_batches_pass_whole(lab, capsys):
    n = 1024 * 1024 * 1024
    sink = lab.ready(lab.py(lab.b, SINK, B4))
    src = lab.py(lab.a, SOURCE, B4, n)
    digest, err = src.communicate(timeout=300)
    assert src.returncode == 0, err
    got_n, got_digest, secs = sink.communicate(timeout=60)[0].split()
    assert (int(got_n), got_digest) == (n, digest.strip())
    d = lab.counters()[0]
    assert d["read_bytes"] / d["read"] > 8000, "TCP crossed in batches, not packet by packet"
    udp_sink = lab.ready(lab.py(lab.b, UDP_SINK, B4))
    udp = lab.py(lab.a, UDP_SOURCE, B4, 512 * 1024 * 1024)
    assert udp.wait(300) == 0, udp.stderr.read()
    udp_n, udp_secs = udp_sink.communicate(timeout=60)[0].split()
    with capsys.disabled():
        print(f"\nwire, nothing to do: TCP {n / float(secs) / 1e6:.0f} MB/s, "
              f"UDP (GSO) {int(udp_n) / float(udp_secs) / 1e6:.0f} MB/s received "
              f"(includes the senders' and receivers' own CPU; load {os.getloadavg()[0]:.1f})")
