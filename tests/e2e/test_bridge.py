"""The bridge end to end: real relay, App Server, host, connect and curl."""
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import app_server
from helpers import REMOTE, curl, fetched_sha256


def test_ready_objects_are_exact(bridge, tmp_path):
    host, line = bridge.start_host()
    assert re.fullmatch(rb'\{"endpointId":"[0-9a-f]{64}","event":"ready","pairing":"quorvels://connect/endpoint/'
                        rb'[a-z2-7]+\?invite=[0-9a-f]{64}","role":"host","state":"[^"]+","target":"127\.0\.0\.1:\d+"\}\n',
                        line), line
    assert host.ready["state"] == str(tmp_path / "host.json")
    # The URL names the port asked for: one the test holds, which connect
    # binds beside the test's socket that does not listen.
    listen = bridge.hold(share=True).port
    conn = bridge.start_connect(host.ready["pairing"], listen=listen)
    assert list(conn.ready) == ["endpointId", "event", "remoteEndpointId", "role", "state", "url"]
    assert conn.ready["remoteEndpointId"] == host.ready["endpointId"]
    assert conn.ready["url"] == f"http://127.0.0.1:{listen}/"
    assert conn.ready["role"] == "client" and conn.ready["event"] == "ready"


def test_small_and_large_responses_and_uploads(paired, tmp_path):
    _, _, conn = paired
    base = f"http://127.0.0.1:{conn.port}"
    r = curl(base + "/")
    assert r.stdout == b"hello from the App Server\n", r.stderr
    n = 200 * 1024 * 1024
    assert fetched_sha256(conn.port, n) == app_server.pattern_sha256(n)
    body = tmp_path / "upload.bin"
    body.write_bytes(os.urandom(20 * 1024 * 1024))
    r = curl("--data-binary", f"@{body}", base + "/upload")
    size, digest = r.stdout.split()
    assert int(size) == body.stat().st_size
    assert digest.decode() == hashlib.sha256(body.read_bytes()).hexdigest()


def test_many_concurrent_requests_and_keep_alive(paired):
    _, _, conn = paired
    base = f"http://127.0.0.1:{conn.port}"
    results = []

    def fetch(i):
        results.append(curl(f"{base}/bytes?n={1000 + i}").stdout == b"".join(app_server.pattern(1000 + i)))

    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results.count(True) == 100
    # Several requests on one kept-alive connection.
    r = curl(base + "/", base + "/", base + "/", "-w", "%{num_connects}\n")
    assert r.stdout.count(b"hello from the App Server") == 3


def test_half_close_crosses_the_bridge_both_ways(bridge):
    """The client half-closes; the App Server sees the end of the request,
    then answers, and the client still receives the whole answer."""
    answer = b"".join(app_server.pattern(1000000))
    server = socket.create_server(("127.0.0.1", 0))
    seen = []

    def serve():
        c, _ = server.accept()
        with c:
            got = b""
            while chunk := c.recv(65536):
                got += chunk
            seen.append(got)
            c.sendall(answer)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    bridge.app_port = server.getsockname()[1]
    host, _ = bridge.start_host()
    conn = bridge.start_connect(host.ready["pairing"], "--defer-auth")
    with socket.create_connection(("127.0.0.1", conn.port)) as s:
        s.sendall(b"request bytes")
        s.shutdown(socket.SHUT_WR)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    t.join(10)
    server.close()
    assert seen == [b"request bytes"]
    assert data == answer


def test_websocket_both_ways(paired):
    _, _, conn = paired
    import asyncio
    import aiohttp

    async def talk():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(f"http://127.0.0.1:{conn.port}/ws") as ws:
                for i in range(50):
                    await ws.send_str(f"message {i}")
                    assert (await ws.receive_str()) == f"message {i}"
                big = os.urandom(1 << 20)
                await ws.send_bytes(big)
                assert (await ws.receive_bytes()) == big

    asyncio.run(talk())


def test_invite_admits_exactly_one_new_client(bridge, tmp_path):
    host, _ = bridge.start_host()
    code = host.ready["pairing"]
    first = bridge.start_connect(code, state=tmp_path / "first.json")
    assert curl(f"http://127.0.0.1:{first.port}/").stdout == b"hello from the App Server\n"
    # A second new client with the same code is refused at start-up.
    r = subprocess.run([str(REMOTE), "connect", "--listen", "127.0.0.1:0",
                        "--state", str(tmp_path / "second.json"), code],
                       env=bridge.env(), capture_output=True, timeout=60)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.startswith(b"Error: ")
    # The host refuses the connection at admission; depending on timing the
    # client sees the close while opening its stream or while waiting for
    # the status byte.
    assert any(m in r.stderr for m in (b"rejected this client", b"endpoint is not paired",
                                         b"failed to open remote stream")), r.stderr
    state = json.loads((tmp_path / "host.json").read_text())
    assert state["peers"] == [first.ready["endpointId"]]


def test_paired_client_survives_host_restart_and_reset_peers_forgets_it(bridge, tmp_path):
    host, _ = bridge.start_host()
    old_code = host.ready["pairing"]
    conn = bridge.start_connect(old_code)
    conn.stop()
    assert host.stop() == 0
    host2, _ = bridge.start_host()
    assert host2.ready["endpointId"] == host.ready["endpointId"]
    assert host2.ready["pairing"] != old_code
    # The old code's invite is void, but the client is known: accepted.
    again = bridge.start_connect(old_code)
    assert curl(f"http://127.0.0.1:{again.port}/").stdout == b"hello from the App Server\n"
    again.stop()
    host2.stop()
    host3, _ = bridge.start_host("--reset-peers")
    r = subprocess.run([str(REMOTE), "connect", "--listen", "127.0.0.1:0",
                        "--state", str(tmp_path / "client.json"), old_code],
                       env=bridge.env(), capture_output=True, timeout=60)
    assert r.returncode == 1
    host3.stop()


def test_defer_auth_shows_refusals_only_as_warnings(bridge, tmp_path):
    host, _ = bridge.start_host()
    code = host.ready["pairing"]
    bridge.start_connect(code, state=tmp_path / "first.json")
    late = bridge.start_connect(code, "--defer-auth", state=tmp_path / "late.json",
                                env=bridge.env(SPDLOG_LEVEL="quorvels_remote=warn", NO_COLOR="1"))
    r = curl(f"http://127.0.0.1:{late.port}/", timeout=20)
    assert r.returncode != 0
    assert late.p.poll() is None
    late.stop()
    out = late.p.stdout.read()
    assert b"local connection closed" in out


def test_app_server_down_then_back(bridge):
    host, _ = bridge.start_host()
    # The App Server is "down": its port is closed (and held by the set-up,
    # so that it comes back on the same one).
    bridge.app.stop()
    conn = bridge.start_connect(host.ready["pairing"], "--defer-auth",
                                env=bridge.env(SPDLOG_LEVEL="quorvels_remote=warn", NO_COLOR="1"))
    r = curl(f"http://127.0.0.1:{conn.port}/", timeout=20)
    assert r.returncode != 0
    bridge.start_app_server(port=bridge.app_port)
    r = curl(f"http://127.0.0.1:{conn.port}/", timeout=20)
    assert r.stdout == b"hello from the App Server\n"
    conn.stop()
    assert b"the remote App Server is unavailable" in conn.p.stdout.read()


def test_parent_stdio_stops_when_stdin_closes(bridge):
    env = bridge.env()
    host = bridge.start([str(REMOTE), "host", "--target", f"127.0.0.1:{bridge.app_port}",
                         "--state", str(bridge.tmp / "host.json"), "--json", "--parent-stdio"],
                        env=env, stdin=subprocess.PIPE)
    ready = json.loads(host.line(40))
    conn = bridge.start([str(REMOTE), "connect", "--listen", "127.0.0.1:0", "--json",
                         "--state", str(bridge.tmp / "c.json"), "--pairing-stdin", "--parent-stdio"],
                        env=env, stdin=subprocess.PIPE)
    conn.p.stdin.write(ready["pairing"].encode() + b"\n")
    conn.p.stdin.flush()
    line = conn.line(40)
    assert json.loads(line)["event"] == "ready"
    time.sleep(0.5)
    assert conn.p.poll() is None
    conn.p.stdin.write(b"anything at all\n")
    conn.p.stdin.flush()
    time.sleep(0.3)
    assert conn.p.poll() is None
    conn.p.stdin.close()
    assert conn.p.wait(10) == 0
    assert conn.p.stdout.read() == b""
    host.p.stdin.close()
    assert host.p.wait(10) == 0
    assert host.p.stdout.read() == b""


def test_a_stopping_client_tells_the_host(bridge):
    """The host learns at once that the client's connection ended, rather
    than holding it until its idle time-out."""
    host, _ = bridge.start_host(env=bridge.env(SPDLOG_LEVEL="debug", NO_COLOR="1"))
    conn = bridge.start_connect(host.ready["pairing"])
    assert conn.stop(signal.SIGINT) == 0
    deadline = time.monotonic() + 10
    seen = b""
    while time.monotonic() < deadline and b"closed by peer with code 0" not in seen:
        seen += host.line(max(0.1, deadline - time.monotonic())) or b""
    assert b"closed by peer with code 0" in seen


def test_sigint_stops_both_with_status_zero(paired):
    _, host, conn = paired
    assert conn.stop(signal.SIGINT) == 0
    assert host.stop(signal.SIGINT) == 0


def test_host_with_empty_stdin_and_parent_stdio_stops_at_once(bridge):
    host = bridge.start([str(REMOTE), "host", "--target", f"127.0.0.1:{bridge.app_port}",
                         "--state", str(bridge.tmp / "host.json"), "--json", "--parent-stdio"],
                        env=bridge.env())
    assert json.loads(host.line(40))["event"] == "ready"
    assert host.p.wait(10) == 0


def test_connect_fails_when_the_port_is_taken(bridge, tmp_path):
    host, _ = bridge.start_host()
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        r = subprocess.run([str(REMOTE), "connect", "--listen", f"127.0.0.1:{port}",
                            "--state", str(tmp_path / "k.json"), host.ready["pairing"]],
                           env=bridge.env(), capture_output=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: failed to bind 127.0.0.1:{port}; stop the local App Server first\n\n"
                               "Caused by:\n    Address already in use".encode())
    assert not (tmp_path / "k.json").exists()


def test_secret_keys_never_appear_in_output(bridge, tmp_path):
    """With every log line enabled, neither side prints its secret key."""
    env = bridge.env(SPDLOG_LEVEL="trace", NO_COLOR="1")
    host, _ = bridge.start_host(env=env)
    conn = bridge.start_connect(host.ready["pairing"], env=env)
    assert curl(f"http://127.0.0.1:{conn.port}/").stdout == b"hello from the App Server\n"
    conn.stop()
    host.stop()
    output = b"".join([host.p.stdout.read(), host.p.stderr.read(), conn.p.stdout.read(), conn.p.stderr.read()])
    host_key = json.loads((tmp_path / "host.json").read_text())["secretKey"].encode()
    client_key = json.loads((tmp_path / "client.json").read_text())["secretKey"].encode()
    assert len(output) > 0
    assert host_key not in output and host_key.upper() not in output
    assert client_key not in output and client_key.upper() not in output
    invite = host.ready["pairing"].split("invite=")[1].encode()
    assert output.count(invite) == 0
