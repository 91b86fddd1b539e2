"""Faults under a running bridge, with the real relay, host, connect and App
Server: a relay or host that dies and comes back, an App Server killed in
the middle of a response, a client whose link is down for half a minute,
ten thousand short connections without growth, an interrupt while the
standard-input watcher is blocked, and a full disk when a new peer pairs.

Each test prints its figures (runs, bytes, faults survived); `pytest -s`
shows them. QUORVELS_FAULTS_LONG=1 makes the repeated ones run longer."""
import json
import os
import signal
import socket
import subprocess
import time

import pytest

import app_server
from helpers import (REMOTE, SANITIZED, LabBridge, curl, fd_count, hello, metric, relay_only, rss_kib,
                     wait_for)
from netns import Namespaces

LONG = os.environ.get("QUORVELS_FAULTS_LONG") == "1"


def test_relay_killed_and_restarted_under_a_running_bridge(bridge, tmp_path):
    """The bridge carries on without its relay; once the relay is back the
    host logs in again, and a client that knows only the relay reaches it."""
    # A relay of the test's own, on a port the test holds, so that no other
    # process takes it while the relay is down; its STUN port is a new one
    # the kernel picks at each start, which the relay tells its links.
    port = bridge.hold(share=True).port
    restartable = ("--stun", "127.0.0.1:0")
    bridge.start_relay(*restartable, port=port)
    host, _ = bridge.start_host()
    code = host.ready["pairing"]
    conn = bridge.start_connect(code)
    assert hello(conn.port)
    assert wait_for(lambda: metric(bridge.relay_url, "quorvels_relay_clients") == 2, 60)
    rounds = 3 if not LONG else 10
    served = 0
    for _ in range(rounds):
        bridge.relay.kill()
        for _ in range(5):
            assert hello(conn.port)
            served += 1
        bridge.start_relay(*restartable, port=port)
        # Both ends log in again on their own (capped back-off, 30 s at most).
        assert wait_for(lambda: metric(bridge.relay_url, "quorvels_relay_clients") == 2, 90), \
            metric(bridge.relay_url, "quorvels_relay_clients")
        assert hello(conn.port)
        served += 1
    assert host.p.poll() is None and conn.p.poll() is None
    # The same client again (one process per identity: a relay keeps one
    # link per id), now knowing only the relay: the host is reachable
    # through the restarted relay.
    assert conn.stop() == 0
    via_relay = bridge.start_connect(relay_only(code, bridge.relay_url), state=tmp_path / "client.json")
    assert hello(via_relay.port)
    relayed = metric(bridge.relay_url, "quorvels_relay_bytes_relayed_total")
    assert relayed > 0
    assert host.p.poll() is None
    print(f"\nrelay restarts survived: {rounds}; requests served: {served + 1}; "
          f"bytes relayed by the last relay: {int(relayed)}")


def test_host_killed_and_restarted_while_the_client_runs(bridge, tmp_path):
    """The running client's pooled connection dies with the host; after the
    host is back (new port, same identity) the client dials it again."""
    host, _ = bridge.start_host()
    conn = bridge.start_connect(host.ready["pairing"])
    assert hello(conn.port)
    rounds = 2 if not LONG else 6
    for i in range(rounds):
        host.kill()
        # While the host is gone a request fails, and nothing hangs.
        r = curl(f"http://127.0.0.1:{conn.port}/", timeout=40)
        assert r.returncode != 0
        host, _ = bridge.start_host()
        assert wait_for(lambda: hello(conn.port, timeout=30), 60), f"round {i}"
    assert conn.p.poll() is None
    state = json.loads((tmp_path / "host.json").read_text())
    assert state["peers"] == [conn.ready["endpointId"]]
    print(f"\nhost kills survived by one running client: {rounds}")


def test_app_server_killed_mid_response(bridge):
    """curl sees its connection end early; the bridge serves the next request
    once the App Server is back."""
    host, _ = bridge.start_host()
    conn = bridge.start_connect(host.ready["pairing"])
    n = 2 * 1024 * 1024 * 1024
    out = bridge.tmp / "partial.bin"
    rounds = 2 if not LONG else 6
    for i in range(rounds):
        out.unlink(missing_ok=True)
        dl = subprocess.Popen(["curl", "-sS", "--max-time", "120", "-o", str(out),
                               f"http://127.0.0.1:{conn.port}/bytes?n={n}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            assert wait_for(lambda: out.exists() and out.stat().st_size > 4 * 1024 * 1024, 60)
            bridge.app.kill()
            rc = dl.wait(60)
        finally:
            if dl.poll() is None:
                dl.kill()
                dl.wait()
        got = out.stat().st_size
        # 18: the transfer ended with data outstanding; 56: it was reset.
        assert rc in (18, 56), (rc, dl.stderr.read())
        assert 0 < got < n
        with open(out, "rb") as f:
            head = f.read(1 << 20)
        assert head == next(app_server.pattern(1 << 20))
        assert not hello(conn.port, timeout=20)
        bridge.start_app_server(port=bridge.app_port)
        assert hello(conn.port), f"round {i}"
        print(f"\nround {i}: App Server killed after {got} of {n} bytes; curl status {rc}")
    assert host.p.poll() is None and conn.p.poll() is None


# --- The client's link down for thirty seconds. ---

@pytest.fixture
def link():
    """Two network namespaces joined by a veth pair: "a" holds relay, App
    Server and host at 10.213.0.1, "b" the client at 10.213.0.2. The
    fixture gives both names and a function that takes b's end down or up."""
    with Namespaces("fault") as ns:
        a, b = ns.add("a"), ns.add("b")
        ns.veth(a, "veth", b, "veth", "10.213.0.1/24", "10.213.0.2/24")

        def link_b(up):
            subprocess.run(["ip", "-n", b, "link", "set", "veth", "up" if up else "down"], check=True,
                           capture_output=True, timeout=30)
        yield a, b, link_b


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces")
def test_client_link_down_for_thirty_seconds(tmp_path, link):
    a, b, link_b = link
    in_b = ("ip", "netns", "exec", b)
    lab = LabBridge(tmp_path, "http://10.213.0.1:3340/")
    try:
        lab.start_relay(a, "10.213.0.1")
        lab.start_app_server(a)
        host = lab.start_host(a)
        client_port = 18787
        conn = lab.start_connect(b, host.ready["pairing"], port=client_port,
                                 env=lab.env("client", SPDLOG_LEVEL="quorvels_remote=warn", NO_COLOR="1"))
        assert hello(client_port, prefix=in_b)
        outage = 30
        link_b(False)
        began = time.monotonic()
        # The fault is real: nothing gets through while the link is down.
        assert not hello(client_port, prefix=in_b, timeout=5)
        time.sleep(max(0.0, outage - (time.monotonic() - began)))
        link_b(True)
        began = time.monotonic()
        ok = hello(client_port, prefix=in_b, timeout=60)
        took = time.monotonic() - began
        assert ok
        assert host.p.poll() is None and conn.p.poll() is None
        # And the bridge stays usable.
        assert all(hello(client_port, prefix=in_b) for _ in range(5))
        print(f"\nclient link down {outage} s; first request afterwards answered in {took:.2f} s; "
              f"6 requests after the outage served")
    finally:
        lab.close()


# --- Ten thousand short connections. ---

def one_request(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    return data.endswith(b"hello from the App Server\n")


FD_TOLERANCE = 4
RSS_TOLERANCE_KIB = 2 * 1024


def test_ten_thousand_short_connections_leave_no_growth(bridge):
    """Descriptors and resident memory of host and connect, after a warm-up
    and after 10,000 more connections, one after another. A leak of more than one
    descriptor per 2,500 connections, or of more than 210 bytes per connection,
    exceeds the tolerance."""
    host, _ = bridge.start_host()
    conn = bridge.start_connect(host.ready["pairing"])
    procs = {"host": host.p.pid, "connect": conn.p.pid}
    for _ in range(500):
        assert one_request(conn.port)

    def settled_fds():
        return {k: fd_count(p) for k, p in procs.items()}

    time.sleep(1)
    fds0, rss0 = settled_fds(), {k: rss_kib(p) for k, p in procs.items()}
    total = 10000 if not LONG else 50000
    began = time.monotonic()
    for i in range(total):
        assert one_request(conn.port), f"request {i}"
    took = time.monotonic() - began
    # Streams and sockets of the last connections close asynchronously.
    wait_for(lambda: all(abs(settled_fds()[k] - fds0[k]) <= FD_TOLERANCE for k in procs), 10)
    fds1, rss1 = settled_fds(), {k: rss_kib(p) for k, p in procs.items()}
    for k in procs:
        print(f"\n{k}: fds {fds0[k]} -> {fds1[k]}, VmRSS {rss0[k]} -> {rss1[k]} KiB "
              f"after {total} connections ({total / took:.0f} per second)", end="")
    print()
    for k in procs:
        assert fds1[k] - fds0[k] <= FD_TOLERANCE, (k, fds0[k], fds1[k])
        if not SANITIZED:
            assert rss1[k] - rss0[k] <= RSS_TOLERANCE_KIB, (k, rss0[k], rss1[k])


# --- An interrupt while the standard-input watcher is blocked. ---

@pytest.mark.parametrize("role, extra", [
    ("host", []),
    ("connect", []),
    ("connect", ["--pairing-stdin"]),
])
def test_sigint_while_the_stdin_watcher_is_blocked(bridge, role, extra):
    """Standard input stays open, so the watcher's read never returns; an
    interrupt still ends the command at once with status 0."""
    code = None
    if role == "connect":
        host, _ = bridge.start_host()
        code = host.ready["pairing"]
        args = [str(REMOTE), "connect", "--listen", "127.0.0.1:0", "--json",
                "--state", str(bridge.tmp / "c.json"), "--parent-stdio", *extra]
        if "--pairing-stdin" not in extra:
            args += ["--", code]
    else:
        args = [str(REMOTE), "host", "--target", f"127.0.0.1:{bridge.app_port}",
                "--state", str(bridge.tmp / "h2.json"), "--json", "--parent-stdio"]
    p = bridge.start(args, env=bridge.env(), stdin=subprocess.PIPE)
    if "--pairing-stdin" in extra:
        p.p.stdin.write(code.encode() + b"\n")
        p.p.stdin.flush()
    assert json.loads(p.json_line(40))["event"] == "ready"
    time.sleep(0.3)
    began = time.monotonic()
    p.p.send_signal(signal.SIGINT)
    try:
        rc = p.p.wait(20)
    finally:
        p.p.stdin.close()
    took = time.monotonic() - began
    assert rc == 0
    assert p.p.stdout.read() == b""
    assert p.p.stderr.read() == b""
    print(f"\n{role} {' '.join(extra)}: exit status {rc} {took * 1000:.0f} ms after SIGINT, stdin still open")


# --- A full disk while the host records a new peer. ---

@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB tmpfs, unmounted at the end."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a tmpfs")
    d = tmp_path / "disk"
    d.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", str(d)], check=True,
                   capture_output=True, timeout=30)
    yield d
    subprocess.run(["umount", "-l", str(d)], capture_output=True, timeout=30)


def fill(directory):
    """Fills the file system of `directory`; gives the filler's path."""
    filler = directory / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)
    return filler


def test_disk_full_while_the_host_records_a_new_peer(bridge, small_disk, tmp_path):
    env = bridge.env(DATA_DIR=str(small_disk), SPDLOG_LEVEL="quorvels_remote=warn", NO_COLOR="1")
    args = [str(REMOTE), "host", "--target", f"127.0.0.1:{bridge.app_port}", "--json"]
    host = bridge.start(args, env=env)
    ready = json.loads(host.json_line(40))
    state_file = small_disk / "remote" / "host.json"
    before = state_file.read_bytes()
    filler = fill(small_disk)
    attempts = 2
    for i in range(attempts):
        r = subprocess.run([str(REMOTE), "connect", "--listen", "127.0.0.1:0",
                            "--state", str(tmp_path / f"refused{i}.json"), ready["pairing"]],
                           env=bridge.env(), capture_output=True, timeout=60)
        assert r.returncode == 1, r
        assert r.stdout == b""
        assert r.stderr.startswith(b"Error: "), r.stderr
        # The state file is untouched and still loads.
        assert state_file.read_bytes() == before
        assert json.loads(before)["peers"] == []
    assert host.p.poll() is None
    # With room again, the invite is still pending: a client pairs with it.
    filler.unlink()
    try:
        conn = bridge.start_connect(ready["pairing"], state=tmp_path / "late.json")
    except AssertionError:
        # Say why the host refused: its warnings and what is left on the disk.
        host.stop()
        left = sorted(p.name for p in state_file.parent.iterdir())
        raise AssertionError(f"host said {host.p.stdout.read()!r}; files: {left}") from None
    assert hello(conn.port)
    peers = json.loads(state_file.read_text())["peers"]
    assert peers == [conn.ready["endpointId"]]
    leftovers = sorted(p.name for p in state_file.parent.iterdir() if p.name not in ("host.json", "host.json.lock"))
    assert leftovers == []
    conn.stop()
    assert host.stop() == 0
    out = host.p.stdout.read()
    # The host said why, without the invite.
    assert b"remote stream closed" in out, out
    assert ready["pairing"].split("invite=")[1].encode() not in out
    # The file loads in a new run, with the peer.
    again = bridge.start(args, env=env)
    assert json.loads(again.json_line(40))["endpointId"] == ready["endpointId"]
    print(f"\nfull-disk pairing attempts refused cleanly: {attempts}; state file intact "
          f"({len(before)} bytes); the invite paired a client once the disk had room")
