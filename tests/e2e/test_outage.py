"""After an outage of the host's network, or a host killed and started
again, the first request through a connect that kept running completes at
once, well within the client's 10-second wait for the host's answer.

After an outage the path in use is watched through it, and the first sign
of it working again is answered at once (host behind NAT A, connect behind
NAT B, the relay on the public segment: tests/e2e/natlab.py). After a
restart, the client's packets to the dead process go unacknowledged, and
its direct paths are checked at once instead of when their trust runs out.
"""
import time

import pytest

from helpers import LabBridge, curl
from natlab import RELAY_ADDR, LAN, LabConfig, NatLab, skip_reason

needs_lab = pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")

OUTAGE_S = 20
# The path's heartbeat (3 s) and a round trip or two; the fault this guards
# left the first request at the client's 10-second limit, or past it.
FIRST_REQUEST_S = 5


def host_dropped(lab, drop):
    """Drops (or stops dropping) everything host A sends or receives at its
    router: the host's network is gone, without its link going down, as
    when a cable is pulled further up or a Wi-Fi network fades."""
    host = f"{LAN['a']}.2"
    for direction in ("-s", "-d"):
        if drop:
            lab._iptables("a", "-I", "FORWARD", "1", direction, host, "-j", "DROP")
        else:
            lab._iptables("a", "-D", "FORWARD", direction, host, "-j", "DROP")


@needs_lab
@pytest.mark.parametrize("config", [LabConfig(), LabConfig(udp_blocked_a=True)], ids=["direct path", "relay only"])
def test_first_request_after_an_outage_of_the_hosts_network(tmp_path, config):
    with NatLab(config) as lab:
        b = LabBridge(tmp_path, lab.relay_url)
        try:
            b.start_relay(lab.relay, RELAY_ADDR)
            b.start_app_server(lab.host["a"])
            b.host = b.start_host(lab.host["a"])
            conn = b.start_connect(lab.host["b"], b.host.ready["pairing"])
            assert b.get(conn, "/").stdout == b"hello from the App Server\n"
            host_dropped(lab, True)
            time.sleep(OUTAGE_S)
            host_dropped(lab, False)
            began = time.monotonic()
            r = b.get(conn, "/", timeout=30)
            took = time.monotonic() - began
            print(f"first request after the outage: {took:.2f} s")
            assert r.returncode == 0, r.stderr
            assert r.stdout == b"hello from the App Server\n"
            assert took < FIRST_REQUEST_S, f"the first request took {took:.1f} s"
            assert conn.alive() and b.host.alive()
        finally:
            b.close()


# The trust of the dead process's direct addresses ran out first: 6.2 s.
FIRST_REQUEST_AFTER_RESTART_S = 3


def test_first_request_after_the_host_was_killed_and_started_again(bridge):
    """The client's pooled connection is to the killed process (no close
    reached it); the request finds that out and dials the new one."""
    host, _ = bridge.start_host()
    conn = bridge.start_connect(host.ready["pairing"])
    assert curl(f"http://127.0.0.1:{conn.port}/", timeout=20).returncode == 0
    for i in range(3):
        time.sleep(1)
        host.kill()
        host, _ = bridge.start_host()
        began = time.monotonic()
        r = curl(f"http://127.0.0.1:{conn.port}/", timeout=30)
        took = time.monotonic() - began
        print(f"round {i}: first request after the restart: {took:.2f} s")
        assert r.returncode == 0 and r.stdout == b"hello from the App Server\n", r.stderr
        assert took < FIRST_REQUEST_AFTER_RESTART_S, f"round {i}: the first request took {took:.1f} s"
    assert conn.alive()
