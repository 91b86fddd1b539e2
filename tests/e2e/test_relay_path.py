"""The bridge through a relay: the host's 30-second wait for one, a pairing
code that names only the relay, and relay links through an HTTP proxy."""
import base64
import os
import re
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

import app_server
from bridge import Bridge, Proc, free_port
from conftest import clean_env, run

TINYPROXY = "/usr/bin/tinyproxy"


@pytest.fixture
def bridge(tmp_path):
    b = Bridge(tmp_path)
    b.start_relay()
    b.start_app_server()
    yield b
    b.close()


def curl(*args, timeout=120):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args], capture_output=True, timeout=timeout + 10)


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def relay_only(code, relay_url):
    """The pairing code `code` with its direct addresses taken out: the
    endpoint id, the relay URL `relay_url` and the invite only."""
    m = re.fullmatch(r"quorvels://connect/endpoint/([a-z2-7]+)\?invite=([0-9a-f]{64})", code)
    assert m, code
    body = m.group(1).upper()
    raw = base64.b32decode(body + "=" * (-len(body) % 8))
    assert raw[0] == 0, "ticket format 0"
    endpoint_id = raw[1:33]
    url = relay_url.encode()
    ticket = b"\x00" + endpoint_id + varint(1) + varint(0) + varint(len(url)) + url
    text = base64.b32encode(ticket).decode().rstrip("=").lower()
    return f"quorvels://connect/endpoint/{text}?invite={m.group(2)}"


def metric(relay_url, name):
    text = urllib.request.urlopen(relay_url.rstrip("/") + "/metrics", timeout=10).read().decode()
    m = re.search(rf"^{re.escape(name)} (\S+)$", text, re.M)
    assert m, f"no {name} in {text}"
    return float(m.group(1))


class Tinyproxy:
    """tinyproxy in the foreground with a throw-away configuration; its log
    shows which tunnels it opened."""

    def __init__(self, tmp_path):
        self.port = free_port()
        self.dir = tmp_path / "tinyproxy"
        self.dir.mkdir()
        self.log = self.dir / "tinyproxy.log"
        conf = self.dir / "tinyproxy.conf"
        conf.write_text(f"Port {self.port}\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\n"
                        f"LogFile \"{self.log}\"\nLogLevel Connect\n")
        self.proc = Proc([TINYPROXY, "-d", "-c", str(conf)])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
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


def test_host_without_a_reachable_relay_fails_after_30_seconds(home):
    env_relay = f"http://127.0.0.1:{free_port()}/"
    began = time.monotonic()
    r = run(["host", "--target", "127.0.0.1:8787"], env=clean_env(HOME=str(home), QUORVELS_RELAYS=env_relay),
            timeout=90)
    took = time.monotonic() - began
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == (b"Error: the quorvels overlay did not reach a relay server within 30 seconds\n\n"
                        b"Caused by:\n    timed out after 30 seconds\n")
    assert took >= 30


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
    r = subprocess.run(f"curl -sS --max-time 300 '{base}/bytes?n={n}' | sha256sum", shell=True,
                       capture_output=True, timeout=320)
    assert r.stdout.split()[0].decode() == app_server.pattern_sha256(n)
    assert metric(bridge.relay_url, "quorvels_relay_bytes_relayed_total") > 0


@pytest.mark.skipif(not os.path.exists(TINYPROXY), reason="needs tinyproxy")
def test_relay_links_go_through_the_https_proxy(bridge, tmp_path):
    proxy = Tinyproxy(tmp_path)
    try:
        relay_port = int(re.search(r":(\d+)/$", bridge.relay_url).group(1))
        env = bridge.env(HTTPS_PROXY=proxy.url)
        host, _ = bridge.start_host(env=env)
        conn = bridge.start_connect(relay_only(host.ready["pairing"], bridge.relay_url), env=env)
        r = curl(f"http://127.0.0.1:{conn.port}/")
        assert r.stdout == b"hello from the App Server\n", r.stderr
        assert proxy.tunnels_to(relay_port)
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
        relay_port = int(re.search(r":(\d+)/$", bridge.relay_url).group(1))
        dead = f"http://127.0.0.1:{free_port()}"
        extra = {k: v.format(proxy=proxy.url, dead=dead) for k, v in variables.items()}
        env = bridge.env(SPDLOG_LEVEL="warn", NO_COLOR="1", **extra)
        # With --parent-stdio and no input the host stops right after its
        # ready lines; log lines share its standard output.
        r = run(["host", "--parent-stdio", "--target", f"127.0.0.1:{bridge.app_port}",
                 "--state", str(tmp_path / "host.json")], env=env, input=b"", timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        assert b"Remote machine ready\n" in r.stdout
        assert proxy.tunnels_to(relay_port) == through_proxy
        if warning:
            assert warning in r.stdout
    finally:
        proxy.stop()
