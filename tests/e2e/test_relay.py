"""The real quorvels-relay: ready line, /healthz and /metrics with curl,
HTTPS, STUN binding requests, signals and usage errors."""
import os
import signal
import socket
import struct
import subprocess

import pytest

from helpers import RELAY, clean_env, curl_text, quiet_port

MAGIC_COOKIE = 0x2112A442


def stun_request(sock, dest, txid):
    sock.sendto(struct.pack("!HHI", 0x0001, 0, MAGIC_COOKIE) + txid, dest)


def parse_xor_mapped(data, txid):
    """The (host, port) of a binding success response to `txid`."""
    msg_type, length, cookie = struct.unpack("!HHI", data[:8])
    assert (msg_type, cookie, data[8:20]) == (0x0101, MAGIC_COOKIE, txid)
    assert len(data) == 20 + length
    pos = 20
    while pos < len(data):
        attr, alen = struct.unpack("!HH", data[pos:pos + 4])
        value = data[pos + 4:pos + 4 + alen]
        if attr == 0x0020:
            family, xport = struct.unpack("!xBH", value[:4])
            assert family == 0x01
            port = xport ^ (MAGIC_COOKIE >> 16)
            addr = struct.unpack("!I", value[4:8])[0] ^ MAGIC_COOKIE
            return socket.inet_ntoa(struct.pack("!I", addr)), port
        pos += 4 + ((alen + 3) & ~3)
    raise AssertionError("no XOR-MAPPED-ADDRESS")


def test_ready_line_names_url_and_stun_on_the_same_port(relays):
    r = relays()
    assert r.url == f"http://127.0.0.1:{r.port}/"
    assert r.stun == ("127.0.0.1", r.port)


def test_healthz_and_metrics(relays):
    r = relays()
    assert curl_text(r.url + "healthz") == "ok\n"
    text, values = r.metrics()
    assert "# TYPE quorvels_relay_clients gauge\n" in text
    assert "# TYPE quorvels_relay_packets_relayed_total counter\n" in text
    assert "# TYPE quorvels_relay_bytes_relayed_total counter\n" in text
    assert values["quorvels_relay_clients"] == 0
    assert values["quorvels_relay_packets_relayed_total"] == 0
    assert values["quorvels_relay_bytes_relayed_total"] == 0
    head = curl_text(r.url + "metrics", "-o", "/dev/null", "-w", "%{http_code} %{content_type}")
    assert head == "200 text/plain; version=0.0.4; charset=utf-8"


@pytest.mark.parametrize("path,method,status", [
    ("/nope", "GET", "404"),
    ("/healthz", "POST", "405"),
    ("/relay", "GET", "426"),
    ("/healthz?probe=1", "GET", "200"),
])
def test_other_requests_get_plain_http_answers(relays, path, method, status):
    r = relays()
    code = curl_text(r.url.rstrip("/") + path, "-X", method, "-o", "/dev/null", "-w", "%{http_code}")
    assert code == status
    # The relay is still there.
    assert curl_text(r.url + "healthz") == "ok\n"


def test_stun_binding_request_is_answered_with_the_source_address(relays):
    r = relays()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(30)
        s.bind(("127.0.0.1", 0))
        txid = os.urandom(12)
        # Datagrams that are not binding requests get no answer: the first
        # answer is the one to the real request sent after them.
        s.sendto(b"hello, not stun", r.stun)
        s.sendto(struct.pack("!HHI", 0x0101, 0, MAGIC_COOKIE) + os.urandom(12), r.stun)
        s.sendto(struct.pack("!HHI", 0x0001, 0, 0x12345678) + os.urandom(12), r.stun)
        stun_request(s, r.stun, txid)
        data, _ = s.recvfrom(2048)
        assert parse_xor_mapped(data, txid) == s.getsockname()
    _, values = r.metrics()
    assert values["quorvels_relay_stun_requests_total"] == 1


def test_stun_on_its_own_address(relays):
    port = quiet_port(udp=True)
    r = relays("--stun", f"127.0.0.1:{port}")
    assert r.stun == ("127.0.0.1", port)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(30)
        s.bind(("127.0.0.1", 0))
        txid = os.urandom(12)
        stun_request(s, ("127.0.0.1", port), txid)
        data, _ = s.recvfrom(2048)
        assert parse_xor_mapped(data, txid) == s.getsockname()


def test_https_with_tls_options(relays, pki):
    r = relays("--tls-cert", str(pki / "relay.pem"), "--tls-key", str(pki / "relay.key"))
    # Clients are told the certificate's name, not the bound address.
    assert r.url == f"https://localhost:{r.port}/"
    url = r.url
    assert curl_text(url + "healthz", "--cacert", str(pki / "ca.pem")) == "ok\n"
    text = curl_text(url + "metrics", "--cacert", str(pki / "ca.pem"))
    assert "quorvels_relay_clients 0\n" in text
    # Without the private CA the certificate is not trusted.
    refused = curl_text(url + "healthz", check=False)
    assert refused.returncode == 60, refused.stderr
    # Plain HTTP on the TLS port is not served.
    plain = curl_text(f"http://127.0.0.1:{r.port}/healthz", check=False)
    assert plain.returncode != 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signals_stop_it_cleanly(relays, sig):
    r = relays()
    assert curl_text(r.url + "healthz") == "ok\n"
    assert r.stop(sig) == 0
    # After the ready line, only which allow list it served.
    assert r.p.stdout.read() == b"quorvels-relay allowed ids none: every endpoint is served (no --allowed-ids)\n"
    assert r.p.stderr.read() == b""


@pytest.mark.parametrize("args,message", [
    ([], "error: --listen ADDR:PORT is required"),
    (["--listen", "localhost:80"], "error: invalid --listen 'localhost:80'"),
    (["--listen", "127.0.0.1:0", "--tls-cert", "x.pem"], "error: --tls-cert and --tls-key go together"),
    (["--listen", "127.0.0.1:0", "--stun", "nowhere"], "error: invalid --stun 'nowhere'"),
    (["--listen", "127.0.0.1:0", "--listen", "127.0.0.1:1"], "error: --listen given more than once"),
    (["--listen", "127.0.0.1:0", "--frobnicate"], "error: unexpected option '--frobnicate'"),
    (["--listen"], "error: --listen needs a value"),
])
def test_usage_errors(args, message):
    p = subprocess.run([str(RELAY), *args], capture_output=True, text=True, timeout=30, env=clean_env())
    assert p.returncode == 2
    assert p.stdout == ""
    assert p.stderr.startswith(message), p.stderr
    assert "Usage: quorvels-relay --listen ADDR:PORT" in p.stderr


def test_help():
    p = subprocess.run([str(RELAY), "--help"], capture_output=True, text=True, timeout=30, env=clean_env())
    assert p.returncode == 0
    assert p.stdout.startswith("Usage: quorvels-relay --listen ADDR:PORT [--tls-cert FILE --tls-key FILE]"
                               " [--stun ADDR:PORT]\n")
    assert p.stderr == ""


@pytest.mark.parametrize("case", ["missing certificate", "port in use"])
def test_start_up_failures_exit_1_with_a_report(relays, case, tmp_path):
    if case == "missing certificate":
        args = ["--listen", "127.0.0.1:0", "--tls-cert", str(tmp_path / "none.pem"),
                "--tls-key", str(tmp_path / "none.key")]
        first = "Error: cannot set up TLS\n"
    else:
        busy = relays()
        args = ["--listen", f"127.0.0.1:{busy.port}"]
        first = "Error: cannot start the relay\n"
    p = subprocess.run([str(RELAY), *args], capture_output=True, text=True, timeout=30, env=clean_env())
    assert p.returncode == 1
    assert p.stdout == ""
    assert p.stderr.startswith(first), p.stderr
