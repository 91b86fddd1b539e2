"""Relays over HTTPS are trusted through the operating system's certificate
store and nothing else. Each program runs in a mount namespace of its own
where a test bundle (a private CA) is bound over the system's bundle, so the
real store is never touched."""
import os
import re
import shutil
import subprocess

import pytest

from helpers import REMOTE, Bridge, curl, relay_only, relay_port

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="mount namespaces need root"),
    pytest.mark.skipif(not shutil.which("unshare") or not shutil.which("openssl"), reason="needs unshare and openssl"),
    pytest.mark.skipif(not os.path.exists(SYSTEM_BUNDLE), reason="no system bundle to replace"),
]


@pytest.fixture(scope="module")
def bundle(pki):
    """The bundle the programs see: the system's roots plus the private CA."""
    path = pki / "bundle.crt"
    path.write_bytes(open(SYSTEM_BUNDLE, "rb").read() + (pki / "ca.pem").read_bytes())
    return path


def with_bundle(bundle, args):
    """`args` run in a private mount namespace where `bundle` stands in for
    the system's certificate bundle (unshare execs, so the pid is the
    program's own)."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            f'mount --bind "$0" {SYSTEM_BUNDLE} && exec "$@"', str(bundle), *args]


class TlsBridge(Bridge):
    """A bridge whose relay speaks HTTPS with the private CA's certificate and
    whose programs see `bundle` as the system's trust store."""

    def __init__(self, tmp_path, pki, bundle):
        super().__init__(tmp_path)
        self.bundle = bundle
        self.start_relay("--tls-cert", str(pki / "relay.pem"), "--tls-key", str(pki / "relay.key"))
        self.relay_url = f"https://localhost:{relay_port(self.relay_url)}/"

    def start(self, args, env=None, stdin=subprocess.DEVNULL):
        if self.bundle and args and args[0].endswith("quorvels-remote"):
            args = with_bundle(self.bundle, args)
        return super().start(args, env=env, stdin=stdin)

    def env(self, **extra):
        # OpenSSL's own overrides would hide what the system store says.
        return super().env(SSL_CERT_FILE=None, SSL_CERT_DIR=None, **extra)


def test_a_relay_signed_by_a_private_ca_in_the_system_store_carries_the_bridge(tmp_path, pki, bundle):
    b = TlsBridge(tmp_path, pki, bundle)
    try:
        b.start_app_server()
        host, _ = b.start_host()
        code = relay_only(host.ready["pairing"], b.relay_url)
        conn = b.start_connect(code)
        r = curl(f"http://127.0.0.1:{conn.port}/")
        assert r.stdout == b"hello from the App Server\n", r.stderr
        # The request crossed the HTTPS relay.
        out = subprocess.run(["curl", "-sS", "--cacert", str(pki / "ca.pem"), b.relay_url + "metrics"],
                             capture_output=True, timeout=20)
        m = re.search(rb"^quorvels_relay_bytes_relayed_total (\S+)$", out.stdout, re.M)
        assert m and float(m.group(1)) > 0, out
    finally:
        b.close()


def test_a_relay_the_system_store_does_not_trust_is_refused(tmp_path, pki):
    """The unchanged system store: the private CA is unknown there. The host
    waits for a relay it can trust and gives up saying which relay failed
    and why, at the default log level."""
    b = TlsBridge(tmp_path, pki, None)
    try:
        b.start_app_server()
        host = b.start([str(REMOTE), "host", "--target", f"127.0.0.1:{b.app_port}",
                        "--state", str(tmp_path / "host.json")], env=b.env(NO_COLOR="1"))
        assert host.p.wait(timeout=90) == 1
        assert host.p.stdout.read() == b""
        report = host.stderr().decode()
        assert report.startswith("Error: the quorvels overlay did not reach a relay server within 30 seconds\n\n"
                                 "Caused by:\n    0: timed out after 30 seconds\n"
                                 f"    1: relay link to {b.relay_url}: "), report
        assert "certificate verify failed" in report.split("\n")[4], report
    finally:
        b.close()