"""The bridge through a relay: the host's 30-second wait for one, a pairing
code that names only the relay, and relay links through an HTTP proxy."""
import os
import re
import signal
import subprocess
import time

import pytest

import app_server
from helpers import (REMOTE, Proc, clean_env, curl, fetched_sha256, free_port, metric, relay_only, relay_port, run,
                     wait_listening)

TINYPROXY = "/usr/bin/tinyproxy"


class Tinyproxy:
    """tinyproxy in the foreground with a throw-away configuration; its log
    shows which tunnels it opened."""

    def __init__(self, tmp_path, connect_ports=()):
        self.port = free_port()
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
            self.proc.stop()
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


def test_host_without_a_reachable_relay_fails_after_30_seconds_saying_why(home, tmp_path):
    """Each relay's last failure is a cause of the time-out, in list order,
    after the time-out itself. The cases run side by side: one wait."""
    proxy = Tinyproxy(tmp_path, connect_ports=[443])
    try:
        dead = f"http://127.0.0.1:{free_port()}/"
        other = f"http://127.0.0.1:{free_port()}/"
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
    try:
        dead = f"http://127.0.0.1:{free_port()}"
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
