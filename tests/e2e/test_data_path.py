"""The data path under faults, with the real relay, host, connect and App
Servers (app_server.py, and rude_server.py for TCP-level misbehaviour):
abandoned handshakes, resets passed on in both directions, processes that
stop mid-transfer, stream tasks that meet every kind of App Server, an
unread standard output, running out of descriptors, and interrupts that
arrive the moment connect is ready.

Each test prints its figures; `pytest -s` shows them."""
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from helpers import HERE, REMOTE, Bridge, fd_count, hello, url_port, wait_for

WARN_LOGS = {"SPDLOG_LEVEL": "quorvels_remote=warn", "NO_COLOR": "1"}
GREETING = b"hello from the App Server\n"


@pytest.fixture
def bridge_without_app(tmp_path):
    """A relay on loopback and no App Server: each test starts the App Server
    it needs (app_server.py or a rude_server.py), then host and connect."""
    b = Bridge(tmp_path)
    b.start_relay()
    yield b
    b.close()


def start_rude(bridge, mode, n=0):
    """A rude_server.py in `mode`, as the bridge's App Server."""
    app = bridge.start([sys.executable, str(HERE / "rude_server.py"), mode, str(n)])
    line = app.line(10) or b""
    assert line.startswith(b"ready "), line
    bridge.app_port = int(line.split()[1])
    bridge.app = app
    return app


def pair(bridge, host_env=None, conn_env=None):
    host, _ = bridge.start_host(env=bridge.env(**(host_env or {})))
    conn = bridge.start_connect(host.ready["pairing"], env=bridge.env(**(conn_env or {})))
    return host, conn


def read_to_end(sock, limit=None):
    """Reads until the end: ("eof", n) for a clean end, ("reset", n) for a
    reset; stops early with ("enough", n) once `limit` bytes arrived."""
    total = 0
    try:
        while chunk := sock.recv(65536):
            total += len(chunk)
            if limit is not None and total >= limit:
                return "enough", total
        return "eof", total
    except ConnectionResetError:
        return "reset", total


def abort(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def stopped_output(proc):
    """Everything the process wrote to stdout, after an interrupt."""
    proc.stop()
    return proc.p.stdout.read().decode(errors="replace")


# --- A client that gave up on a stream takes only that stream down. ---

def test_streams_the_client_gave_up_on_end_alone(tmp_path):
    """136 idle connections that each sent half a request: the host serves
    128 streams at once, so the client gives up on the handshake of the
    rest. Once some of the 128 close, the host reaches the abandoned streams;
    each of them must end alone, and every other connection still works."""
    b = Bridge(tmp_path)
    try:
        b.start_relay()
        b.start_app_server()
        host, conn = pair(b, host_env=WARN_LOGS)
        total, served_at_once = 136, 128
        socks = []
        for _ in range(total):
            s = socket.create_connection(("127.0.0.1", conn.port), timeout=60)
            s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n")
            socks.append(s)
        # The client ends the connections whose handshake it gave up on.
        abandoned = set()

        def gave_up():
            r, _, _ = select.select([s for s in socks if s not in abandoned], [], [], 0.2)
            for s in r:
                abandoned.add(s)
            return len(abandoned) >= total - served_at_once

        assert wait_for(gave_up, 60, step=0.05), len(abandoned)
        waiting = [s for s in socks if s not in abandoned]
        assert len(waiting) == served_at_once
        # Closing more than there are abandoned streams lets the host reach
        # all of them.
        closing, waiting = waiting[:12], waiting[12:]
        for s in closing:
            s.close()
        # A new connection's stream comes after the abandoned ones.
        assert hello(conn.port)
        # Every connection that kept waiting is still carried.
        answered = 0
        for s in waiting:
            data = b""
            try:
                s.sendall(b"\r\n")
                while chunk := s.recv(4096):
                    data += chunk
            except OSError:
                pass
            answered += data.endswith(GREETING)
            s.close()
        assert answered == len(waiting)
        out = stopped_output(host)
        assert "invalid handshake" not in out and "handshake is incomplete" not in out, out
        print(f"\n{len(abandoned)} abandoned handshakes ended alone; {answered} waiting connections answered")
    finally:
        b.close()


# --- Abortive ends are passed on as abortive ends. ---

def test_app_server_reset_reaches_curl_as_a_reset(bridge_without_app):
    """A body delimited by the close, cut by a reset after 1 MiB: directly
    and through the bridge curl reports the reset (status 56), not success."""
    start_rude(bridge_without_app, "abort", 1 << 20)
    _, conn = pair(bridge_without_app)
    outcomes = {}
    for name, port in (("direct", bridge_without_app.app_port), ("bridged", conn.port)):
        r = subprocess.run(["curl", "-sS", "--max-time", "60", "-o", os.devnull, f"http://127.0.0.1:{port}/"],
                           capture_output=True, timeout=70)
        outcomes[name] = r.returncode
    assert outcomes == {"direct": 56, "bridged": 56}, outcomes
    print(f"\ncurl status, direct and through the bridge: {outcomes}")


def test_app_server_reset_reaches_a_raw_reader_as_a_reset(bridge_without_app):
    start_rude(bridge_without_app, "abort", 1 << 20)
    _, conn = pair(bridge_without_app)
    with socket.create_connection(("127.0.0.1", conn.port), timeout=60) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        outcome, got = read_to_end(s)
    assert outcome == "reset", (outcome, got)
    print(f"\nreader saw a reset after {got} bytes")


@pytest.mark.parametrize("end, expected", [("close", "eof"), ("reset", "reset")])
def test_local_end_reaches_the_app_server_alike(bridge_without_app, end, expected):
    """A local program that sends, then closes or resets: the App Server
    sees a clean end or a reset, after every byte that was sent."""
    app = start_rude(bridge_without_app, "watch")
    _, conn = pair(bridge_without_app)
    # connect's first stream only checks the pairing; it carries no bytes.
    assert app.line(60) == b"eof 0\n"
    s = socket.create_connection(("127.0.0.1", conn.port), timeout=60)
    s.sendall(b"x" * 1000)
    if end == "close":
        s.close()
    else:
        # Only once the bytes are on their way does the reset follow; the
        # App Server may see them or not, but it must see a reset.
        abort(s)
    line = app.line(60) or b""
    assert line.split()[:1] == [expected.encode()], line
    if expected == "eof":
        assert line == b"eof 1000\n"
    print(f"\nlocal {end}: App Server saw {line.decode().strip()}")


@pytest.mark.parametrize("who, sig", [
    ("host", signal.SIGINT),
    ("connect", signal.SIGINT),
    ("host", signal.SIGKILL),
])
def test_process_stopped_mid_download_gives_the_reader_a_reset(bridge_without_app, who, sig):
    """A download of a body delimited by the close, cut by stopping host or
    connect: the reader sees a reset, never what looks like the end."""
    bridge_without_app.start_app_server()
    host, conn = pair(bridge_without_app)
    with socket.create_connection(("127.0.0.1", conn.port), timeout=120) as s:
        n = 1 << 40
        s.sendall(f"GET /bytes?n={n} HTTP/1.0\r\nHost: x\r\n\r\n".encode())
        outcome, got = read_to_end(s, limit=1 << 20)
        assert outcome == "enough", (outcome, got)
        target = host if who == "host" else conn
        target.p.send_signal(sig)
        # A killed host is only noticed when its connection times out.
        outcome, more = read_to_end(s)
    assert outcome == "reset", (outcome, got + more)
    print(f"\n{who} stopped by {signal.Signals(sig).name} after {got + more} bytes: the reader saw a reset")


# --- The failing direction's own error is reported. ---

@pytest.mark.parametrize("side", ["app", "local"])
def test_the_failing_direction_names_its_own_error(bridge_without_app, side):
    """One direction ends with a reset while the other one waits: the
    warning names the reset, not the cancellation of the waiting one."""
    if side == "app":
        start_rude(bridge_without_app, "reset")
    else:
        start_rude(bridge_without_app, "deaf")
    host, conn = pair(bridge_without_app, host_env=WARN_LOGS, conn_env=WARN_LOGS)
    s = socket.create_connection(("127.0.0.1", conn.port), timeout=60)
    s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
    if side == "app":
        assert read_to_end(s)[0] == "reset"
        s.close()
        logged, what = host, "remote stream closed"
    else:
        # The App Server holds its end open, so only the local side ends.
        abort(s)
        logged, what = conn, "local connection closed"
    # The line is written once the stream task has ended.
    out = ""
    lines = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not lines:
        line = logged.line(max(0.1, deadline - time.monotonic()))
        if not line:
            break
        out += line.decode(errors="replace")
        lines = [l for l in out.splitlines() if what in l]
    assert lines, out
    assert "reset by peer" in lines[0] and "cancel" not in lines[0], lines[0]
    print(f"\n{side} reset logged as: {lines[0]}")


# --- No stream task ends by an exception. ---

@pytest.mark.parametrize("mode, requests", [
    ("reset", 200),
    ("hangup", 100),
    ("flood", 20),
    ("deaf", 20),
])
def test_stream_tasks_end_without_escaping_exceptions(bridge_without_app, mode, requests):
    start_rude(bridge_without_app, mode)
    host, conn = pair(bridge_without_app, host_env={"SPDLOG_LEVEL": "warn", "NO_COLOR": "1"})
    for _ in range(requests):
        s = socket.create_connection(("127.0.0.1", conn.port), timeout=60)
        if mode == "deaf":
            # Fill every buffer on the way to an App Server that never reads.
            s.setblocking(False)
            try:
                while True:
                    s.send(b"\0" * 65536)
            except BlockingIOError:
                pass
            s.setblocking(True)
            s.settimeout(60)
            abort(s)
            continue
        s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
        if mode == "flood":
            read_to_end(s, limit=1 << 20)
            abort(s)
            continue
        read_to_end(s)
        s.close()
    host.stop()
    out = host.p.stdout.read().decode(errors="replace")
    assert "task failed" not in out, out
    print(f"\n{requests} requests to a '{mode}' App Server: no stream task failed")


# --- Logging never stops forwarding. ---

def test_unread_standard_output_does_not_stop_forwarding(bridge_without_app):
    """Host and connect log everything to a pipe nobody reads after the
    ready line; every request is still served, and once the pipe is read
    again a line says how many log lines were dropped."""
    bridge_without_app.start_app_server()
    verbose = {"SPDLOG_LEVEL": "trace", "NO_COLOR": "1"}
    host, conn = pair(bridge_without_app, host_env=verbose, conn_env=verbose)
    total = 300
    for i in range(total):
        assert hello(conn.port), f"request {i}"
    outputs = {}
    readers = []
    for name, proc in (("host", host), ("connect", conn)):
        def drain(name=name, proc=proc):
            outputs[name] = proc.p.stdout.read()
        t = threading.Thread(target=drain, daemon=True)
        t.start()
        readers.append(t)
    # More lines once the pipe is read again, then the end.
    assert hello(conn.port)
    assert conn.stop() == 0 and host.stop() == 0
    for t in readers:
        t.join(60)
    for name, out in outputs.items():
        m = re.findall(rb"dropped (\d+) log lines", out)
        assert m, (name, out[-2000:])
        print(f"\n{name}: {sum(int(x) for x in m)} log lines dropped, {len(out)} bytes written", end="")
    print(f"\n{total + 1} requests served with standard output unread")


# --- Running out of descriptors. ---

def test_connect_survives_running_out_of_descriptors(bridge_without_app):
    """connect limited to 200 descriptors, 300 local connections at once:
    accepting pauses while descriptors are short, and every connection is
    served."""
    bridge_without_app.start_app_server()
    host, _ = bridge_without_app.start_host()
    args = ["prlimit", "--nofile=200:200", "--", str(REMOTE), "connect", "--listen", "127.0.0.1:0",
            "--json", "--state", str(bridge_without_app.tmp / "client.json"), "--", host.ready["pairing"]]
    conn = bridge_without_app.start(args, env=bridge_without_app.env(**WARN_LOGS))
    ready = conn.json_line(40)
    assert ready
    port = url_port(json.loads(ready)["url"])
    total = 300
    socks = [socket.create_connection(("127.0.0.1", port), timeout=120) for _ in range(total)]
    # No request goes out before connect holds every descriptor it may: the
    # accepted connections wait for their requests, so accepting must run
    # out, however fast or slow each side is.
    assert wait_for(lambda: fd_count(conn.p.pid) >= 195, 60), fd_count(conn.p.pid)
    for s in socks:
        s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
    served = 0
    for s in socks:
        data = b""
        try:
            while chunk := s.recv(4096):
                data += chunk
        except OSError:
            pass
        served += data.endswith(GREETING)
        s.close()
    assert conn.p.poll() is None, conn.p.stderr.read()
    assert served == total
    out = stopped_output(conn)
    paused = out.count("accept failed")
    assert paused > 0, out[-2000:]
    print(f"\n{total} connections served under a 200-descriptor limit; accepting paused {paused} times")


# --- An interrupt as soon as connect is ready. ---

def keep_connecting(port, stop):
    """Opens and closes local connections until `stop` is set, so accepts
    complete around the interrupt."""
    while not stop.is_set():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        except OSError:
            return


@pytest.mark.parametrize("traffic", ["idle", "connecting"])
def test_sigint_the_moment_connect_is_ready_is_never_lost(bridge_without_app, traffic):
    bridge_without_app.start_app_server()
    host, _ = bridge_without_app.start_host()
    runs = 30
    for i in range(runs):
        args = [str(REMOTE), "connect", "--listen", "127.0.0.1:0",
                "--state", str(bridge_without_app.tmp / "client.json"), "--", host.ready["pairing"]]
        p = bridge_without_app.start(args, env=bridge_without_app.env())
        while True:
            line = p.line(40)
            if not line:
                if p.p.poll() is None:
                    p.p.kill()
                p.p.wait()
                pytest.fail(f"run {i}: connect printed no Open: line (status {p.p.returncode}): "
                            f"{p.p.stdout.read().decode(errors='replace')[-1500:]} | "
                            f"{p.p.stderr.read().decode(errors='replace')[-1500:]}")
            if line.startswith(b"Open: "):
                port = url_port(line[len(b"Open: "):].decode().strip())
                break
        stop = threading.Event()
        connector = None
        if traffic == "connecting":
            connector = threading.Thread(target=keep_connecting, args=(port, stop), daemon=True)
            connector.start()
        p.p.send_signal(signal.SIGINT)
        try:
            rc = p.p.wait(20)
        except subprocess.TimeoutExpired:
            rc = None
        finally:
            stop.set()
            if connector:
                connector.join(10)
        assert rc == 0, f"run {i}: connect still running 20 s after SIGINT"
        bridge_without_app.procs.remove(p)
    print(f"\n{runs} interrupts sent the moment connect was ready ({traffic}): all heard")
