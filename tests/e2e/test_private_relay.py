"""A relay that serves only its own, as the real binary: the URL it announces,
/metrics on a port of its own, address records only for allowed ids (the
list re-read on SIGHUP) and shown only to them, and a real host that gets online on a private relay
only once its id is listed (and, until then, says that the relay refused it
and why)."""
import os
import re
import select
import signal
import socket
import subprocess
import time

import pytest

from helpers import RELAY, REMOTE, Bridge, Key, clean_env, curl_text, lookup_proof, now_ms, put, record, request


def wait_for_metric(relay, name, value):
    """Waits until the relay's metric `name` reaches `value`."""
    for _ in range(3000):
        _, values = relay.metrics()
        if values.get(name) == value:
            return
        time.sleep(0.01)
    assert relay.metrics()[1].get(name) == value


@pytest.mark.parametrize("args,url", [
    ([], "http://127.0.0.1:{port}/"),
    (["--public-url", "https://relay.example.net/"], "https://relay.example.net/"),
    (["--public-url", "http://Relay.Example.net:8080"], "http://relay.example.net:8080/"),
    (["--public-url", "http://[2001:db8::7]:8080/"], "http://[2001:db8::7]:8080/"),
    (["--name", "relay.example.net"], "http://relay.example.net:{port}/"),
    (["--name", "relay.example.net:3340", "--name", "other.example.net"], "http://relay.example.net:3340/"),
    (["--name", "[2001:db8::7]"], "http://[2001:db8::7]:{port}/"),
])
def test_announced_url(relays, args, url):
    r = relays(*args)
    assert r.url == url.format(port=r.stun[1])


def test_metrics_on_a_port_of_their_own(relays):
    r = relays("--metrics-listen", "127.0.0.1:0")
    assert r.metrics_url != r.url
    text = curl_text(r.metrics_url + "metrics")
    assert "quorvels_relay_clients 0\n" in text
    assert 'quorvels_relay_connections_refused_total{reason="per_address_limit"} 0\n' in text
    assert curl_text(r.metrics_url + "healthz") == "ok\n"
    for port, path, status in [
        (r.url, "metrics", "404"),
        (r.url, "healthz", "200"),
        (r.metrics_url, "v1/directory/" + "a" * 64, "404"),
        (r.metrics_url, "relay", "404"),
        (r.metrics_url, "", "404"),
    ]:
        assert curl_text(port + path, "-o", "/dev/null", "-w", "%{http_code}") == status, port + path


def test_records_are_shown_only_to_allowed_ids_that_sign_their_lookup(relays, tmp_path):
    a, b, stranger = Key(), Key(), Key()
    listed = tmp_path / "allowed-ids"
    listed.write_text(f"{a.hex}\n{b.hex}\n")
    r = relays("--allowed-ids", str(listed))
    rec = record(a, addrs=((bytes([192, 0, 2, 7]), 41641),))
    assert put(r, a.hex, rec) == (200, b"stored\n")
    path = "/v1/directory/" + a.hex

    def get(proof=None, method="GET"):
        return request(r, method, path, headers={"Quorvels-Lookup": proof} if proof is not None else {})

    status, body = get()
    assert status == 403 and bytes([192, 0, 2, 7]) not in body and body.endswith(b"\n")
    assert get(method="HEAD")[0] == 403
    assert get(lookup_proof(stranger, a.id)) == (403, b"endpoint id not allowed on this relay\n")
    assert get(lookup_proof(b, a.id, ts=now_ms() - 31 * 60 * 1000))[0] == 403
    assert get(lookup_proof(b, a.id, signer=stranger))[0] == 403
    assert get(lookup_proof(b, b.id))[0] == 403
    assert get(lookup_proof(b, a.id)) == (200, rec)
    assert get(lookup_proof(b, a.id), method="HEAD")[0] == 200
    _, values = r.metrics()
    refused = "quorvels_relay_directory_lookups_refused_total"
    assert values[f'{refused}{{reason="missing"}}'] == 2
    assert values[f'{refused}{{reason="not_allowed"}}'] == 1
    assert values[f'{refused}{{reason="stale"}}'] == 1
    assert values[f'{refused}{{reason="bad_signature"}}'] == 2


def test_an_open_relay_shows_records_to_anyone(relays):
    a = Key()
    r = relays()
    rec = record(a)
    assert put(r, a.hex, rec) == (200, b"stored\n")
    assert request(r, "GET", "/v1/directory/" + a.hex) == (200, rec)


def test_records_only_for_allowed_ids_and_sighup_rereads_the_list(relays, tmp_path):
    a, b = Key(), Key()
    listed = tmp_path / "allowed-ids"
    listed.write_text(f"# who may use this relay\n{a.hex}\n")
    r = relays("--allowed-ids", str(listed))
    assert put(r, a.hex, record(a)) == (200, b"stored\n")
    assert put(r, b.hex, record(b)) == (403, b"endpoint id not allowed on this relay\n")
    _, values = r.metrics()
    assert values['quorvels_relay_directory_refused_total{reason="not_allowed"}'] == 1
    assert values["quorvels_relay_allowed_ids"] == 1

    listed.write_text(f"{a.hex}\n{b.hex.upper()}  # added later\n")
    os.kill(r.p.pid, signal.SIGHUP)
    wait_for_metric(r, 'quorvels_relay_allowed_ids_reloads_total{result="ok"}', 1)
    assert put(r, b.hex, record(b)) == (200, b"stored\n")
    assert r.metrics()[1]["quorvels_relay_allowed_ids"] == 2

    # A broken list is reported and the one in force stays.
    listed.write_text(f"{a.hex}\nnot an id\n")
    os.kill(r.p.pid, signal.SIGHUP)
    wait_for_metric(r, 'quorvels_relay_allowed_ids_reloads_total{result="failed"}', 1)
    assert put(r, b.hex, record(b, ts=int(time.time() * 1000) + 1)) == (200, b"stored\n")
    assert r.stop(signal.SIGTERM) == 0
    out = r.p.stdout.read().decode()
    assert "allowed ids not reloaded, the previous list stays in force" in out
    assert "line 2: expected an endpoint id of 64 hexadecimal digits, got 'not an id'" in out


@pytest.mark.parametrize("text,error", [
    (None, "cannot open the allowed ids file"),
    ("a" * 63 + "\n", "line 1: expected an endpoint id of 64 hexadecimal digits"),
])
def test_an_unusable_list_stops_the_start(tmp_path, text, error):
    path = tmp_path / "allowed-ids"
    if text is not None:
        path.write_text(text)
    p = subprocess.run([str(RELAY), "--listen", "127.0.0.1:0", "--allowed-ids", str(path)],
                       capture_output=True, text=True, timeout=30, env=clean_env())
    assert p.returncode == 1
    assert p.stdout == ""
    assert error in p.stderr


@pytest.fixture
def bridge(tmp_path):
    b = Bridge(tmp_path)
    yield b
    b.close()


def test_a_host_gets_online_only_once_its_id_is_listed(bridge, tmp_path):
    listed = tmp_path / "allowed-ids"
    listed.write_text("# nobody yet\n")
    relay = bridge.start([str(RELAY), "--listen", "127.0.0.1:0", "--allowed-ids", str(listed)],
                         env=clean_env(SPDLOG_LEVEL="quorvels_relay=debug", NO_COLOR="1"))
    line = relay.line(10) or b""
    m = re.search(rb"url=(http://\S+)", line)
    assert m, line
    bridge.relay_url = m.group(1).decode()
    bridge.start_app_server()

    # Not listed: the relay refuses the login and the host, whose only relay
    # that is, gives up at once, without "within 30 seconds" (the report
    # after its wait for a relay), saying that the relay refused it and why.
    state = tmp_path / "host.json"
    refused = bridge.start([str(REMOTE), "host", "--target", f"127.0.0.1:{bridge.app_port}", "--state", str(state), "--json"],
                           env=bridge.env())
    assert refused.p.wait(timeout=90) == 1
    assert refused.p.stdout.read() == b""
    report = refused.stderr()
    # The relay saw who it was.
    seen = b""
    while b"is not allowed on this relay" not in seen:
        chunk = relay.line(30)
        assert chunk, seen
        seen += chunk
    host_id = re.search(rb"endpoint id ([0-9a-f]{64}) is not allowed", seen).group(1).decode()
    assert report == (b"Error: the quorvels overlay did not get online\n\nCaused by:\n"
                      b"    0: the relay " + bridge.relay_url.encode() + b" refused this endpoint\n"
                      b"    1: relay closed the link: login refused: endpoint id " + host_id.encode() +
                      b" is not allowed on this relay\n"), report

    # Listed and reloaded: the same host now gets online.
    listed.write_text(host_id + "\n")
    os.kill(relay.p.pid, signal.SIGHUP)
    while b"allowed ids reloaded count=1" not in seen:
        chunk = relay.line(30)
        assert chunk, seen
        seen += chunk
    host, _ = bridge.start_host(state=state)
    assert host.ready["endpointId"] == host_id
    assert "\nquorvels_relay_clients 1\n" in curl_text(bridge.relay_url + "metrics")


class LineReader:
    """Lines from a descriptor (a pipe or a socket), one at a time."""

    def __init__(self, fd):
        self.fd, self.buf = fd, b""

    def line(self, timeout=30):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            r, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(self.fd, 4096) if r else b""
            assert chunk, f"no line within {timeout} s after {self.buf!r}"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def line_with(self, text, timeout=30):
        while True:
            line = self.line(timeout)
            if text in line:
                return line


@pytest.mark.parametrize("with_file", [True, False])
def test_the_relay_says_which_list_it_serves_at_start_and_at_every_reload(tmp_path, with_file):
    listed = tmp_path / "allowed-ids"
    listed.write_text(f"{Key().hex}\n{Key().hex}\n")
    args = ["--allowed-ids", str(listed)] if with_file else []
    p = subprocess.Popen([str(RELAY), "--listen", "127.0.0.1:0", *args], stdout=subprocess.PIPE,
                         env=clean_env(NO_COLOR="1"))
    try:
        out = LineReader(p.stdout.fileno())
        assert out.line().startswith("quorvels-relay ready url=")
        # Said at the default log level (errors only).
        if with_file:
            assert out.line() == f"quorvels-relay allowed ids count=2 file={listed}"
        else:
            assert out.line() == "quorvels-relay allowed ids none: every endpoint is served (no --allowed-ids)"
        listed.write_text(f"{Key().hex}\n")
        os.kill(p.pid, signal.SIGHUP)
        if with_file:
            assert out.line() == f"quorvels-relay allowed ids reloaded count=1 file={listed}"
        else:
            # An --allowed-ids added to the options since the start is not
            # read by a reload: the relay says so.
            assert out.line() == ("quorvels-relay reload: no --allowed-ids file to re-read, every endpoint is served; "
                                  "changed options take effect only on restart")
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0


@pytest.mark.parametrize("journal,no_color,prefixed,coloured", [
    # Standard output is the stream JOURNAL_STREAM names: what systemd
    # sets up for a service.
    (True, "", True, False),
    (True, "1", True, False),
    # JOURNAL_STREAM inherited by a program whose output goes elsewhere.
    (False, "", False, True),
    (False, "1", False, False),
])
def test_relay_log_lines_for_the_journal(tmp_path, journal, no_color, prefixed, coloured):
    listed = tmp_path / "allowed-ids"
    listed.write_text(f"{Key().hex}\n")
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    st = os.fstat(theirs.fileno())
    if journal:
        stdout, reader = theirs.fileno(), LineReader(ours.fileno())
    else:
        stdout, reader = subprocess.PIPE, None
    p = subprocess.Popen([str(RELAY), "--listen", "127.0.0.1:0", "--allowed-ids", str(listed)], stdout=stdout,
                         env=clean_env(JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}", NO_COLOR=no_color,
                                       SPDLOG_LEVEL="quorvels_relay=info"))
    theirs.close()
    try:
        out = reader or LineReader(p.stdout.fileno())
        assert out.line().startswith("quorvels-relay ready url=")
        # An error: a list that does not parse.
        listed.write_text("not an id\n")
        os.kill(p.pid, signal.SIGHUP)
        error = out.line_with("allowed ids not reloaded")
        # An info line: the stop.
        p.send_signal(signal.SIGTERM)
        info = out.line_with("stopping signal=15")
        assert p.wait(timeout=30) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        ours.close()
    assert error.startswith("<3>") == prefixed, error
    assert info.startswith("<6>") == prefixed, info
    assert ("\x1b[" in error + info) == coloured, (error, info)
    assert re.search(r"Z +(\x1b\[[0-9;]*m)*error(\x1b\[m)* quorvels_relay: allowed ids not reloaded, the previous list "
                     r"stays in force: .*line 1: .* \(in force: count=1 file=", error), error
