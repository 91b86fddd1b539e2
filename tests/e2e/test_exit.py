"""How a failed command ends: exit status 1 and its error report, whatever
its background work was doing at that moment. A client that the host
refuses fails within milliseconds of its start, while its link to an https
relay may still be loading the system's trust store on a thread of its own;
the process must not reach its exit handlers (which tear OpenSSL and the
loggers down) with that thread still running."""
import json
from concurrent.futures import ThreadPoolExecutor

from helpers import REMOTE, clean_env, run

RUNS = 50
AT_ONCE = 10

# What a refused client reports: the host closes the connection at
# admission, and the client sees the close while it writes its handshake
# or, when the close came before either of its two stream openings, there.
REFUSED = (b"Error: closed by peer with code 1: endpoint is not paired\n",
           b"Error: failed to open remote stream\n")


def test_a_client_refused_while_its_trust_store_loads_exits_with_status_1(bridge, relays, pki, tmp_path):
    host = bridge.start([REMOTE, "host", "--target", f"127.0.0.1:{bridge.app_port}", "--json"],
                        env=clean_env(DATA_DIR=str(tmp_path / "host"), QUORVELS_RELAYS=bridge.relay_url))
    line = host.json_line(40)
    assert line, f"host printed nothing: {host.stop() and host.stderr()!r}"
    code = json.loads(line)["pairing"]

    # The code's one new client.
    first = bridge.start([REMOTE, "connect", "--listen", "127.0.0.1:0", "--json", "--", code],
                         env=clean_env(DATA_DIR=str(tmp_path / "first"), QUORVELS_RELAYS=bridge.relay_url))
    assert first.json_line(40), f"first client printed nothing: {first.stop() and first.stderr()!r}"
    assert first.stop() == 0

    # Unpaired clients with the used code. Their relay is an https one, so
    # each starts loading the trust store as soon as its TCP connection is
    # up, at about the time the host refuses it (its certificate is signed
    # by a private CA that the store does not hold: the link never comes
    # up, and the client needs none to reach the host on loopback).
    https = relays("--tls-cert", str(pki / "relay.pem"), "--tls-key", str(pki / "relay.key"))
    env_of = lambda i: clean_env(DATA_DIR=str(tmp_path / f"unpaired-{i}"),  # noqa: E731
                                 QUORVELS_RELAYS=f"https://127.0.0.1:{https.port}/")

    def refused(i):
        r = run(["connect", "--listen", "127.0.0.1:0", "--", code], env=env_of(i), timeout=60)
        return r.returncode, r.stdout, r.stderr

    with ThreadPoolExecutor(AT_ONCE) as pool:
        results = list(pool.map(refused, range(RUNS)))
    bad = [(i, rc, err[-400:]) for i, (rc, out, err) in enumerate(results) if rc != 1 or out or err not in REFUSED]
    assert not bad, f"{len(bad)} of {RUNS} runs did not end with status 1 and the refusal: {bad[:5]}"
