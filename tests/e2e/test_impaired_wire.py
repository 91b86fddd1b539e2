"""The bridge over a bad network: two namespaces joined by the user-space
impairment wire (the compiled one from bench/wire where it is built, else
tests/tools/impair_wire.py) with one-way delay, jitter that reorders
packets, and random loss in both directions."""
import json
import subprocess
import sys
import time

import pytest

import app_server
from helpers import LabBridge
from natlab import FAST_WIRE, Port, Wire, skip_reason
from netns import Namespaces

pytestmark = pytest.mark.skipif(skip_reason(binaries=False) is not None, reason=skip_reason(binaries=False) or "")

ADDR_A = "10.99.0.1"
ADDR_B = "10.99.0.2"

# Sends COUNT numbered datagrams from one namespace to an echo in the other
# and reports, as JSON, what came back in which order and the smallest
# round trip.
PROBE = r"""
import json, socket, sys, threading, time
count = int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((sys.argv[1], 9000))
s.settimeout(1.0)
sent = {}


def send():
    for i in range(count):
        sent[i] = time.monotonic()
        s.send(i.to_bytes(4, "big") + bytes(1000))
        time.sleep(0.0002)


t = threading.Thread(target=send)
t.start()
got, rtts = [], []
try:
    while len(got) < count:
        d = s.recv(2048)
        i = int.from_bytes(d[:4], "big")
        rtts.append(time.monotonic() - sent[i])
        got.append(i if d[4:] == bytes(1000) else -1)
except socket.timeout:
    pass
t.join()
print(json.dumps({"got": got, "min_rtt": min(rtts)}))
"""

ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 9000))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d, a)
"""


@pytest.fixture
def wired(request):
    """Two namespaces, "a" and "b", each with a tun link to one impaired
    wire; the wire's settings come from the test's parameter."""
    delay_ms, jitter_ms, loss = request.param
    with Namespaces("wire") as ns:
        a, b = ns.add("a"), ns.add("b")
        with Wire([Port(a, "wire0", [f"{ADDR_A}/24"]), Port(b, "wire0", [f"{ADDR_B}/24"])],
                  delay_ms=delay_ms, jitter_ms=jitter_ms, loss=loss, seed=7, program=FAST_WIRE) as wire:
            yield a, b, wire


@pytest.mark.parametrize("wired", [(50, 5, 0.02)], indirect=True)
def test_wire_delays_reorders_and_loses_packets_both_ways(wired):
    a, b, wire = wired
    echo = subprocess.Popen(["ip", "netns", "exec", b, sys.executable, "-c", ECHO, ADDR_B],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert echo.stdout.readline() == b"ready\n"
        count = 2000
        out = subprocess.run(["ip", "netns", "exec", a, sys.executable, "-c", PROBE, ADDR_B, str(count)],
                             capture_output=True, timeout=60, check=True).stdout
    finally:
        echo.kill()
        echo.wait()
    r = json.loads(out)
    got = r["got"]
    assert -1 not in got, "a datagram arrived changed"
    assert len(set(got)) == len(got)
    # Each round trip crosses the wire twice at 50 +- 5 ms.
    assert r["min_rtt"] >= 0.090
    # Two passes at 2% loss: about 4% of the datagrams do not come back.
    assert count * 0.01 <= count - len(got) <= count * 0.10, count - len(got)
    # Datagrams sent within the jitter of each other overtake each other.
    assert got != sorted(got)


@pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")
@pytest.mark.parametrize("wired", [(50, 5, 0.02)], indirect=True)
def test_100_mib_through_the_bridge_over_a_lossy_reordering_wire(wired, tmp_path):
    """App Server, relay and host on one side; connect and curl on the other.
    The bridge's direct path and its relay link both cross the wire."""
    a, b, wire = wired
    lab = LabBridge(tmp_path, f"http://{ADDR_A}:3340/")
    try:
        lab.start_relay(a, ADDR_A)
        lab.start_app_server(a)
        host = lab.start_host(a)
        conn = lab.start_connect(b, host.ready["pairing"])
        assert conn.ready["remoteEndpointId"] == host.ready["endpointId"]
        r = lab.get(conn, "/")
        assert r.stdout == b"hello from the App Server\n", r.stderr
        n = 100 * 1024 * 1024
        began = time.monotonic()
        dl = lab.download(conn, n)
        out, err = dl.communicate(timeout=660)
        took = time.monotonic() - began
        print(f"100 MiB over 50 ms, 5 ms jitter, 2% loss each way: {took:.1f} s")
        assert dl.returncode == 0, err
        assert out.split()[0].decode() == app_server.pattern_sha256(n)
    finally:
        lab.close()
        wire.stop()
    print(wire.stats_line)
