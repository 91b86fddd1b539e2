"""The bridge across NATs: host (with its App Server) behind NAT A, connect
and curl behind NAT B, the relay on the public segment (tests/e2e/natlab.py)."""
import subprocess
import sys
import time

import pytest

import app_server
from helpers import LabBridge, wait_for
from natlab import RELAY_ADDR, WAN, LabConfig, NatLab, skip_reason

pytestmark = pytest.mark.skipif(skip_reason(binaries=False) is not None,
                                reason=skip_reason(binaries=False) or "")
needs_binaries = pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")

MIB = 1024 * 1024


VARIANTS = {
    "endpoint-independent NATs": LabConfig(),
    "host on a public address": LabConfig(nat_a="none"),
    "UDP blocked at the host's router": LabConfig(udp_blocked_a=True),
    "UDP blocked at the client's router": LabConfig(udp_blocked_b=True),
    "random-port NAT at the host": LabConfig(nat_a="symmetric"),
    "random-port NATs on both sides": LabConfig(nat_a="symmetric", nat_b="symmetric"),
    "delay, jitter and loss on the public segment": LabConfig(delay_ms=20, jitter_ms=2, loss=0.01),
}
# Variants where no direct path can exist, so every byte must cross the relay.
RELAY_ONLY = {"UDP blocked at the host's router", "UDP blocked at the client's router",
              "random-port NATs on both sides"}

# Both sides send from UDP port 4000 to the other's public address and port
# 4000 for three seconds (what hole punching does); prints how many
# datagrams arrived.
PUNCH = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 4000))
s.setblocking(False)
got = 0
end = time.monotonic() + 3
while time.monotonic() < end:
    s.sendto(b"punch", (sys.argv[1], 4000))
    time.sleep(0.05)
    try:
        while True:
            s.recv(100)
            got += 1
    except BlockingIOError:
        pass
print(got)
"""


@pytest.fixture
def lab(request):
    with NatLab(VARIANTS[request.param]) as lab:
        lab.variant = request.param
        yield lab


@pytest.fixture
def bridge(lab, tmp_path):
    """Relay on the public segment, App Server and host behind NAT A."""
    b = LabBridge(tmp_path, lab.relay_url)
    try:
        b.start_relay(lab.relay, RELAY_ADDR)
        b.start_app_server(lab.host["a"])
        b.host = b.start_host(lab.host["a"])
        yield b
    finally:
        b.close()


def connect(lab, bridge, *extra, name="client"):
    return bridge.start_connect(lab.host["b"], bridge.host.ready["pairing"], *extra, name=name)


def fetch_checked(bridge, conn, n, *curl_extra, timeout=600):
    """Downloads `n` pattern bytes through `conn` and checks every byte."""
    check_download(bridge.download(conn, n, *curl_extra, timeout=timeout), n, timeout)


def check_download(dl, n, timeout):
    """Waits for the download `dl` (of `n` pattern bytes, with curl's
    `timeout`) to end and checks every byte."""
    out, err = dl.communicate(timeout=timeout + 30)
    assert dl.returncode == 0, err
    assert out.split()[0].decode() == app_server.pattern_sha256(n)


def wait_direct(lab, bridge, conn, within=30):
    """Fetches 2 MiB at a time until one fetch crossed the direct path and
    not the relay; False if that did not happen within `within` seconds."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        d0, r0 = lab.direct_bytes(), lab.relayed_bytes()
        r = bridge.get(conn, f"/bytes?n={2 * MIB}")
        assert r.returncode == 0, r.stderr
        if lab.direct_bytes() - d0 >= 2 * MIB and lab.relayed_bytes() - r0 < 64 * 1024:
            return True
        time.sleep(0.5)
    return False


@pytest.mark.parametrize("lab, punches", [
    ("endpoint-independent NATs", True),
    ("random-port NAT at the host", False),
    ("UDP blocked at the client's router", False),
], indirect=["lab"])
def test_lab_nats_behave_as_named(lab, punches):
    """Plain UDP hole punching through the lab's routers succeeds exactly
    where the NATs allow it, so the bridge tests below mean what they say."""
    procs = [subprocess.Popen(["ip", "netns", "exec", lab.host[me], sys.executable, "-c", PUNCH, WAN[peer]],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for me, peer in (("a", "b"), ("b", "a"))]
    got = [int(p.communicate(timeout=30)[0]) for p in procs]
    if punches:
        assert min(got) > 0, got
    else:
        assert got == [0, 0]


@needs_binaries
@pytest.mark.parametrize("lab", list(VARIANTS), indirect=True)
def test_bridge_works_across_the_nats(lab, bridge):
    conn = connect(lab, bridge)
    assert conn.ready["remoteEndpointId"] == bridge.host.ready["endpointId"]
    r = bridge.get(conn, "/")
    assert r.stdout == b"hello from the App Server\n", r.stderr
    n = 20 * MIB
    relayed = lab.relayed_bytes()
    fetch_checked(bridge, conn, n)
    if lab.variant in RELAY_ONLY:
        assert lab.relayed_bytes() - relayed >= n


@needs_binaries
@pytest.mark.parametrize("lab", ["endpoint-independent NATs"], indirect=True)
def test_direct_path_takes_over_from_the_relay_within_5_seconds(lab, bridge):
    """A rate-limited 100 MiB download starts with the connection; from 5
    seconds after connect is ready, nothing more crosses the relay and the
    rest of the bytes cross the direct path."""
    conn = connect(lab, bridge)
    ready_at = time.monotonic()
    n = 100 * MIB
    # Slow enough that most of it is still to come after 5 s, even with the
    # bridge's windows read ahead of curl (they grow to 48 MiB) and with the
    # sample taken late on a loaded machine: at 5 MB/s a sample a second
    # late left just under 30 MiB.
    dl = bridge.download(conn, n, "--limit-rate", "3M")
    time.sleep(max(0.0, ready_at + 5 - time.monotonic()))
    r0, d0 = lab.relayed_bytes(), lab.direct_bytes()
    out, err = dl.communicate(timeout=630)
    assert dl.returncode == 0, err
    assert out.split()[0].decode() == app_server.pattern_sha256(n)
    # A few path discovery messages may still go through the relay.
    assert lab.relayed_bytes() - r0 < 256 * 1024
    assert lab.direct_bytes() - d0 >= 30 * MIB


@needs_binaries
@pytest.mark.parametrize("lab", ["endpoint-independent NATs"], indirect=True)
def test_cut_direct_path_falls_back_to_the_relay_and_returns(lab, bridge):
    conn = connect(lab, bridge)
    assert wait_direct(lab, bridge, conn), "the connection never went direct"
    n = 100 * MIB
    dl = bridge.download(conn, n, "--limit-rate", "10M")
    time.sleep(3)
    with lab.direct_cut():
        r0 = lab.relayed_bytes()
        # Long enough for a path that stopped answering to lose its trust.
        time.sleep(12)
        during_cut = lab.relayed_bytes() - r0
    out, err = dl.communicate(timeout=630)
    assert dl.returncode == 0, err
    assert out.split()[0].decode() == app_server.pattern_sha256(n)
    assert during_cut >= 4 * MIB, "the download did not continue through the relay"
    assert wait_direct(lab, bridge, conn), "the connection did not go direct again"


@needs_binaries
@pytest.mark.parametrize("lab", ["endpoint-independent NATs"], indirect=True)
def test_moved_host_is_reached_with_the_old_pairing_code(lab, bridge):
    first = connect(lab, bridge)
    assert bridge.get(first, "/").stdout == b"hello from the App Server\n"
    first.stop()
    lab.move_host_a()
    # The host notices that its relay link died with its old address and
    # dials the relay again from the new network.
    deadline = time.monotonic() + 60
    while lab.relay_dials() == 0 and time.monotonic() < deadline:
        time.sleep(0.5)
    assert lab.relay_dials() > 0, "the host never dialled its relay from its new network"
    again = connect(lab, bridge)
    assert again.ready["remoteEndpointId"] == bridge.host.ready["endpointId"]
    r = bridge.get(again, "/")
    assert r.stdout == b"hello from the App Server\n", r.stderr
    fetch_checked(bridge, again, 10 * MIB)


@needs_binaries
@pytest.mark.parametrize("lab", ["endpoint-independent NATs"], indirect=True)
def test_idle_session_survives_the_hosts_move_and_a_30_second_outage(lab, bridge):
    """The same connect process, idle meanwhile, serves requests again once
    the host is back on another network."""
    conn = connect(lab, bridge)
    assert bridge.get(conn, "/").stdout == b"hello from the App Server\n"
    lab.move_host_a(outage=30)
    r = bridge.get(conn, "/", timeout=90)
    assert r.stdout == b"hello from the App Server\n", r.stderr
    fetch_checked(bridge, conn, 10 * MIB)
    assert conn.p.poll() is None


# --- UDP blocked one way by a firewall on the host's side (host A's router),
# the rest of the network sound: the relay is the only way through. ---

ONE_WAY = {
    "host to client dropped": {"outbound": True, "inbound": False},
    "client to host dropped": {"outbound": False, "inbound": True},
}


@needs_binaries
@pytest.mark.parametrize("lab", ["host on a public address"], indirect=True)
@pytest.mark.parametrize("way", list(ONE_WAY))
def test_udp_blocked_one_way_at_start_connects_through_the_relay(lab, bridge, way):
    """The host's address is public, so the client's direct Initial goes out
    beside the one through the relay, and one of the two directions of the
    direct path works. With the host's answers dropped, they must also go
    the way the client came through the relay; with the client's packets
    dropped, only the relay's Initial arrives."""
    lab.cut_direct(**ONE_WAY[way])
    conn = connect(lab, bridge)
    assert conn.ready["remoteEndpointId"] == bridge.host.ready["endpointId"]
    # Paced over the first seconds, while path discovery probes the direct
    # path, which must never be taken.
    n = 6 * MIB
    relayed = lab.relayed_bytes()
    check_download(bridge.download(conn, n, timeout=60, rate=2 * MIB), n, 60)
    assert lab.relayed_bytes() - relayed >= n
    # The direct path was tried and the rule cut it.
    assert lab.dropped_udp() > 0


@needs_binaries
@pytest.mark.parametrize("lab", ["host on a public address"], indirect=True)
@pytest.mark.parametrize("way", list(ONE_WAY))
def test_udp_blocked_one_way_mid_transfer_moves_to_the_relay(lab, bridge, way):
    """A download paced by the App Server is under way on the direct path
    when one direction of it is cut: the transfer moves to the relay and
    every byte arrives."""
    conn = connect(lab, bridge)
    assert wait_direct(lab, bridge, conn), "the connection never went direct"
    n = 9 * MIB
    d0 = lab.direct_bytes()
    dl = bridge.download(conn, n, timeout=60, rate=3 * MIB // 2)
    assert wait_for(lambda: lab.direct_bytes() - d0 >= MIB, 30), "the download did not start on the direct path"
    lab.cut_direct(**ONE_WAY[way])
    cut_at, direct_before, r0 = time.monotonic(), lab.direct_bytes() - d0, lab.relayed_bytes()
    # Paced at 1.5 MiB a second, the cut comes after 1 MiB or a little more.
    assert direct_before <= n // 2, "the cut came too late to cut the download"
    check_download(dl, n, 60)
    relayed = lab.relayed_bytes() - r0
    print(f"\n{way}: {direct_before / MIB:.1f} MiB direct before the cut, {relayed / MIB:.1f} MiB relayed after it, "
          f"done {time.monotonic() - cut_at:.1f} s after it; {lab.dropped_udp()} datagrams dropped")
    # The App Server paces it, so most of it was still to come at the cut;
    # most of that went through the relay.
    assert relayed >= (n - direct_before) // 2, "the download did not move to the relay"
