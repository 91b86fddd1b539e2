#!/usr/bin/env python3
"""A bad network in user space: tun devices in network namespaces joined by
one forwarding process, for kernels without tc netem.

Each port is a tun device (layer 3, no packet information header) created
inside a namespace, where it is that namespace's link to the wire. The wire
reads every IP packet a namespace sends into its tun, decides whether to
lose it, holds it for the one-way delay (plus a random jitter, which lets
later packets overtake earlier ones) and then writes it into the tun of the
port that owns the destination address, where the kernel receives it. Both
directions are impaired independently with the same settings.

    wire = Wire([Port(ns_a, "wire0", ["10.99.0.1/24"]),
                 Port(ns_b, "wire0", ["10.99.0.2/24"])],
                delay_ms=50, jitter_ms=5, loss=0.02)
    with wire: ...

As a program (what `Wire` runs):

    impair_wire.py [--delay MS] [--jitter MS] [--loss P] [--seed N]
                   --port NS,IFNAME,ADDR/PREFIX[,ADDR/PREFIX...] --port ...

It creates the tun devices, gives them their addresses, brings them up and
prints "ready" on standard output. It runs until SIGINT, SIGTERM or the end
of its standard input (so it never outlives a test that forgot it), then
prints one statistics line on standard error; its tun devices vanish with
it. A packet goes to the port that owns its destination address; with two
ports, everything one port sends goes to the other.
"""
import argparse
import errno
import fcntl
import heapq
import ipaddress
import os
import random
import select
import signal
import struct
import subprocess
import sys
import time
from dataclasses import dataclass, field

from netns import setns

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
READ_BURST = 64


@dataclass
class Port:
    """One namespace's link to the wire: a tun named `ifname` in `ns` with
    `addrs` (address/prefix strings)."""
    ns: str
    ifname: str
    addrs: list = field(default_factory=list)

    def arg(self):
        return ",".join([self.ns, self.ifname, *self.addrs])


def open_tun(ns, ifname):
    """A non-blocking fd for a new tun device `ifname` made inside namespace
    `ns`; the device lives as long as the fd."""
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
    try:
        setns(target)
        try:
            fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
            fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", ifname.encode(), IFF_TUN | IFF_NO_PI))
        finally:
            setns(home)
    finally:
        os.close(target)
        os.close(home)
    return fd


def destination(packet):
    """The destination address of an IPv4 or IPv6 packet, or None."""
    if not packet:
        return None
    version = packet[0] >> 4
    if version == 4 and len(packet) >= 20:
        return ipaddress.IPv4Address(packet[16:20])
    if version == 6 and len(packet) >= 40:
        return ipaddress.IPv6Address(packet[24:40])
    return None


class Forwarder:
    """The wire itself: reads, impairs, delays and delivers packets."""

    def __init__(self, ports, delay_ms, jitter_ms, loss, seed):
        self.ports = ports  # list of (fd, [ip_network...])
        self.delay = delay_ms / 1000.0
        self.jitter = jitter_ms / 1000.0
        self.loss = loss
        self.rng = random.Random(seed)
        self.heap = []
        self.seq = 0
        self.stats = {"forwarded": 0, "lost": 0, "unroutable": 0, "write_failed": 0}
        self.route_cache = {}

    def route(self, from_index, packet):
        """The fd of the port a packet from port `from_index` goes to."""
        if len(self.ports) == 2:
            return self.ports[1 - from_index][0]
        dst = destination(packet)
        if dst is None:
            return None
        fd = self.route_cache.get(dst, -1)
        if fd == -1:
            fd = None
            for i, (pfd, nets) in enumerate(self.ports):
                if i != from_index and any(dst in n for n in nets):
                    fd = pfd
                    break
            self.route_cache[dst] = fd
        return fd

    def take(self, from_index, packet, now):
        out = self.route(from_index, packet)
        if out is None:
            self.stats["unroutable"] += 1
            return
        if self.loss and self.rng.random() < self.loss:
            self.stats["lost"] += 1
            return
        due = now + self.delay
        if self.jitter:
            due += self.rng.uniform(-self.jitter, self.jitter)
        if due <= now:
            self.deliver(out, packet)
            return
        self.seq += 1
        heapq.heappush(self.heap, (due, self.seq, out, packet))

    def deliver(self, fd, packet):
        try:
            os.write(fd, packet)
            self.stats["forwarded"] += 1
        except OSError:
            self.stats["write_failed"] += 1

    def run(self, stop_fd):
        ep = select.epoll()
        index_of = {}
        for i, (fd, _) in enumerate(self.ports):
            ep.register(fd, select.EPOLLIN)
            index_of[fd] = i
        if stop_fd is not None:
            ep.register(stop_fd, select.EPOLLIN | select.EPOLLHUP)
        while True:
            now = time.monotonic()
            while self.heap and self.heap[0][0] <= now:
                _, _, fd, packet = heapq.heappop(self.heap)
                self.deliver(fd, packet)
            timeout = max(0.0, self.heap[0][0] - now) if self.heap else 1.0
            try:
                events = ep.poll(timeout)
            except InterruptedError:
                continue
            now = time.monotonic()
            for fd, _ in events:
                if fd == stop_fd:
                    if not os.read(stop_fd, 4096):
                        return
                    continue
                i = index_of[fd]
                for _ in range(READ_BURST):
                    try:
                        packet = os.read(fd, 65536)
                    except BlockingIOError:
                        break
                    except OSError as e:
                        if e.errno == errno.EINTR:
                            continue
                        raise
                    self.take(i, packet, now)


class _Stop(Exception):
    pass


def _stop(_sig, _frame):
    raise _Stop()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--delay", type=float, default=0.0, help="one-way delay in ms")
    ap.add_argument("--jitter", type=float, default=0.0, help="delay varies by up to this many ms either way")
    ap.add_argument("--loss", type=float, default=0.0, help="chance that a packet is lost (0 to 1)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--port", action="append", required=True, help="NS,IFNAME,ADDR/PREFIX[,...]")
    args = ap.parse_args(argv)
    if args.jitter > args.delay:
        ap.error("--jitter must not exceed --delay")
    if len(args.port) < 2:
        ap.error("a wire needs at least two ports")
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    ports = []
    for spec in args.port:
        ns, ifname, *addrs = spec.split(",")
        fd = open_tun(ns, ifname)
        for a in addrs:
            subprocess.run(["ip", "-n", ns, "addr", "add", a, "dev", ifname], check=True)
        subprocess.run(["ip", "-n", ns, "link", "set", ifname, "up"], check=True)
        ports.append((fd, [ipaddress.ip_network(a, strict=False) if len(args.port) == 2
                           else ipaddress.ip_network(a.split("/")[0]) for a in addrs]))
    fwd = Forwarder(ports, args.delay, args.jitter, args.loss, args.seed)
    print("ready", flush=True)
    try:
        fwd.run(sys.stdin.fileno())
    except _Stop:
        pass
    print("impair_wire " + " ".join(f"{k}={v}" for k, v in fwd.stats.items()), file=sys.stderr, flush=True)
    return 0


class Wire:
    """Runs the wire as a child process; a context manager. The namespaces
    belong to the caller; the tun devices end with the wire."""

    def __init__(self, ports, delay_ms=0.0, jitter_ms=0.0, loss=0.0, seed=None, program=None, extra=()):
        """`program` is the compiled wire (bench/wire, same options and
        more, given in `extra`); without it this script runs."""
        head = [str(program)] if program else [sys.executable, os.path.abspath(__file__)]
        self.args = head + ["--delay", str(delay_ms), "--jitter", str(jitter_ms), "--loss", str(loss), *extra]
        if seed is not None:
            self.args += ["--seed", str(seed)]
        for p in ports:
            self.args += ["--port", p.arg()]
        self.proc = None
        self.stats_line = ""

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line != b"ready\n":
            self.stop()
            raise RuntimeError(f"impair_wire did not start: {line!r} {self.stats_line}")
        return self

    def stop(self):
        """Ends the wire (by closing its input, then by pid) and keeps its
        statistics line."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stats_line = self.proc.stderr.read().decode(errors="replace").strip()
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


if __name__ == "__main__":
    sys.exit(main())
