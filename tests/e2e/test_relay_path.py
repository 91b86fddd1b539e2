"""The bridge through a relay: the host's 30-second wait for one, a pairing
code that names only the relay, a client restarted through the relay, and
relay links through an HTTP proxy."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

import app_server
from helpers import (REMOTE, HeldPort, Proc, clean_env, curl, fetched_sha256, hello, metric, relay_only,
                     relay_port, run, wait_for, wait_listening)

TINYPROXY = "/usr/bin/tinyproxy"


class Tinyproxy:
    """tinyproxy in the foreground with a throw-away configuration; its log
    shows which tunnels it opened. It takes its port from the configuration
    and says nothing of it: the port is held until it stops, and tinyproxy
    binds beside the held socket."""

    def __init__(self, tmp_path, connect_ports=()):
        self.held = HeldPort(share=True)
        self.port = self.held.port
        self.dir = tmp_path / "tinyproxy"
        self.dir.mkdir()
        self.log = self.dir / "tinyproxy.log"
        conf = self.dir / "tinyproxy.conf"
        # Without ConnectPort lines, tinyproxy tunnels to any port.
        conf.write_text(f"Port {self.port}\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\n"
                        f"LogFile \"{self.log}\"\nLogLevel Connect\n"
                        + "".join(f"ConnectPort {p}\n" for p in connect_ports))
        self.proc = Proc([TINYPROXY, "-d", "-c", str(conf)])
        if not wait_listening(self.port, 10, self.proc):
            self.stop()
            raise RuntimeError("tinyproxy did not start")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def tunnels_to(self, port):
        """True when the log shows a CONNECT to `port` on this machine."""
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        return re.search(rf"CONNECT 127\.0\.0\.1:{port} ", text) is not None

    def stop(self):
        self.proc.stop(signal.SIGTERM)
        self.held.close()


def test_host_without_a_reachable_relay_fails_after_30_seconds_saying_why(home, tmp_path):
    """Each relay's last failure is a cause of the time-out, in list order,
    after the time-out itself. The cases run side by side: one wait."""
    proxy = Tinyproxy(tmp_path, connect_ports=[443])
    # Two closed ports, held so that no other process opens them meanwhile.
    closed = [HeldPort(), HeldPort()]
    try:
        dead = f"http://127.0.0.1:{closed[0].port}/"
        other = f"http://127.0.0.1:{closed[1].port}/"
        cases = [
            # relays, extra environment, the causes after the time-out
            (dead, {}, [rf"relay link to {dead}: cannot connect to relay 127\.0\.0\.1:\d+: Connection refused \(os error 111\)"]),
            (f"{dead},{other}", {}, [rf"relay link to {dead}: .*Connection refused", rf"relay link to {other}: .*Connection refused"]),
            # tinyproxy allows tunnels to port 443 only.
            (dead, {"HTTPS_PROXY": proxy.url, "HTTP_PROXY": proxy.url},
             [rf"relay link to {dead}: .*proxy refused the tunnel: HTTP/1\.[01] 403 "]),
        ]
        began = time.monotonic()
        procs = []
        for i, (relays, extra, _) in enumerate(cases):
            case_home = home / str(i)
            case_home.mkdir()
            procs.append(subprocess.Popen([str(REMOTE), "host", "--target", "127.0.0.1:8787"],
                                          env=clean_env(HOME=str(case_home), QUORVELS_RELAYS=relays, **extra),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        for p, (relays, _, causes) in zip(procs, cases):
            out, err = p.communicate(timeout=90)
            assert p.returncode == 1, (relays, err)
            assert out == b""
            text = err.decode()
            lines = text.split("\n")
            assert lines[:4] == ["Error: the quorvels overlay did not reach a relay server within 30 seconds", "",
                                 "Caused by:", "    0: timed out after 30 seconds"], text
            assert len(lines) == 4 + len(causes) + 1 and lines[-1] == "", text
            for i, (line, cause) in enumerate(zip(lines[4:], causes)):
                assert re.fullmatch(rf"    {i + 1}: {cause}.*", line), (line, cause)
        assert time.monotonic() - began >= 30
    finally:
        proxy.stop()
        for h in closed:
            h.close()


def test_pairing_code_with_only_the_relay_reaches_the_host(bridge):
    """The dial goes through the relay; path discovery may then find the
    loopback path, so the bulk bytes may or may not stay on the relay."""
    host, _ = bridge.start_host()
    code = relay_only(host.ready["pairing"], bridge.relay_url)
    conn = bridge.start_connect(code)
    assert conn.ready["remoteEndpointId"] == host.ready["endpointId"]
    base = f"http://127.0.0.1:{conn.port}"
    r = curl(base + "/")
    assert r.stdout == b"hello from the App Server\n", r.stderr
    n = 50 * 1024 * 1024
    assert fetched_sha256(conn.port, n) == app_server.pattern_sha256(n)
    relayed = metric(bridge.relay_url, "quorvels_relay_bytes_relayed_total")
    assert relayed is not None and relayed > 0, relayed


def udp_ports_of(pid):
    """The local UDP ports of process `pid`."""
    out = subprocess.run(["ss", "-Huanp"], capture_output=True, text=True, timeout=30, check=True).stdout
    return {int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines() if f"pid={pid}," in line}


# What a restarted client's first request may take at most: it should take
# well under a second (a few round trips on loopback once the client is
# ready; milliseconds on a sound build), and a host that sends the answer to
# the old process's dead port holds it until that port's trust runs out, 4
# to 5 seconds. The bound leaves room for a loaded machine and the
# sanitizers' builds and still stays under that stall.
FIRST_REQUEST_S = 2.0


@pytest.mark.parametrize("stop", ["interrupted", "killed"])
def test_restarted_client_through_the_relay_is_answered_at_once(bridge, tmp_path, stop):
    """A client paired with a relay-only code goes direct on loopback, is
    stopped (it closes its connection, or is killed and leaves it to the
    host's time-out) and started again with its saved state and the same
    code. Its new handshake comes through the relay, and the old process's
    direct port, where the host heard pongs from the same endpoint id
    before, is dead: the host must not go back to it."""
    host = Proc([REMOTE, "host", "--target", f"127.0.0.1:{bridge.app_port}", "--state", tmp_path / "host.json",
                 "--json"], env=bridge.env(SPDLOG_LEVEL="overlay=debug", NO_COLOR="1"), log=tmp_path / "host")
    bridge.procs.append(host)
    ready = host.wait_line(r"^\{.*\}$", 40)
    assert ready, host.tail()
    code = relay_only(json.loads(ready.group(0))["pairing"], bridge.relay_url)
    state = tmp_path / "client.json"
    first = bridge.start_connect(code, state=state)
    assert hello(first.port)
    # To its port on 127.0.0.1 or on ::1, whichever answered first.
    direct = r"path changed .* path=direct to=(\S+) "
    assert host.wait_line(direct, 30), "the first client never went direct: " + host.tail()
    if stop == "killed":
        first.kill()
    else:
        assert first.stop(signal.SIGINT) == 0
    output = host.output()
    dead, seen = set(re.findall(direct, output)), len(output)

    def moves():
        return [line for line in host.output()[seen:].splitlines() if "path changed" in line]

    again = bridge.start_connect(code, state=state)
    assert again.ready["endpointId"] == first.ready["endpointId"]
    # The handshake through the relay sets the path; the round of pings
    # that follows takes it direct, to the new process's port. A request
    # made before that move may be answered before a wrong one too.
    assert wait_for(lambda: [m for m in moves() if "path=direct" in m], 15), f"never direct again: {moves()}"
    began = time.monotonic()
    r = curl(f"http://127.0.0.1:{again.port}/", timeout=30)
    took = time.monotonic() - began
    assert r.stdout == b"hello from the App Server\n", r.stderr
    print(f"\nfirst request after the restart answered in {took * 1000:.0f} ms; the host's moves: {moves()}")
    # A port the new process happens to have been given again is not dead.
    dead -= {a for a in dead if int(a.rsplit(":", 1)[1]) in udp_ports_of(again.pid)}
    back = [m for m in moves() if any(f" to={a} " in m for a in dead)]
    assert not back, f"the host went back to the old process's port: {back}"
    assert took < FIRST_REQUEST_S, f"the first request took {took:.1f} s"


@pytest.mark.skipif(not os.path.exists(TINYPROXY), reason="needs tinyproxy")
def test_relay_links_go_through_the_https_proxy(bridge, tmp_path):
    proxy = Tinyproxy(tmp_path)
    try:
        env = bridge.env(HTTPS_PROXY=proxy.url)
        host, _ = bridge.start_host(env=env)
        conn = bridge.start_connect(relay_only(host.ready["pairing"], bridge.relay_url), env=env)
        r = curl(f"http://127.0.0.1:{conn.port}/")
        assert r.stdout == b"hello from the App Server\n", r.stderr
        assert proxy.tunnels_to(relay_port(bridge.relay_url))
    finally:
        proxy.stop()


@pytest.mark.skipif(not os.path.exists(TINYPROXY), reason="needs tinyproxy")
@pytest.mark.parametrize("variables, through_proxy, warning", [
    ({"HTTP_PROXY": "{proxy}", "HTTPS_PROXY": "{dead}"}, True, None),
    ({"https_proxy": "{proxy}"}, True, None),
    ({"HTTP_PROXY": "{dead}", "REQUEST_METHOD": "GET"}, False, b"ignoring HTTP_PROXY because REQUEST_METHOD is set"),
    ({"HTTP_PROXY": "{dead}", "REQUEST_METHOD": "GET", "https_proxy": "{proxy}"}, True,
     b"ignoring HTTP_PROXY because REQUEST_METHOD is set"),
])
def test_proxy_choice_decides_how_the_host_reaches_its_relay(bridge, tmp_path, variables, through_proxy, warning):
    proxy = Tinyproxy(tmp_path)
    # A closed port, held so that no other process opens it meanwhile.
    closed = HeldPort()
    try:
        dead = f"http://127.0.0.1:{closed.port}"
        extra = {k: v.format(proxy=proxy.url, dead=dead) for k, v in variables.items()}
        env = bridge.env(SPDLOG_LEVEL="warn", NO_COLOR="1", **extra)
        # With --parent-stdio and no input the host stops right after its
        # ready lines; log lines share its standard output.
        r = run(["host", "--parent-stdio", "--target", f"127.0.0.1:{bridge.app_port}",
                 "--state", str(tmp_path / "host.json")], env=env, input=b"", timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        assert b"Remote machine ready\n" in r.stdout
        assert proxy.tunnels_to(relay_port(bridge.relay_url)) == through_proxy
        if warning:
            assert warning in r.stdout
    finally:
        proxy.stop()
        closed.close()
