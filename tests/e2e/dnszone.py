"""A real authoritative DNS server for the tests: Knot DNS (knotd from
Debian's knot package) on 127.0.0.1 at a port of its own, serving one zone
that takes RFC 2136 updates signed with a TSIG key. Its configuration,
run directory and storage live in the test's directory; it is ended by its
pid. Queries and updates of the tests' own go through kdig and knsupdate
(knot-dnsutils)."""
import base64
import os
import secrets
import signal
import subprocess
import time

from helpers import HeldPort

ZONE = "dns.test"
KEY_NAME = "relay-key"

CONFIG = """server:
  rundir: "{run}"
  listen: 127.0.0.1@{port}
  udp-workers: 1
  tcp-workers: 1
  background-workers: 1
log:
  - target: stderr
    any: info
database:
  storage: "{db}"
control:
  listen: "{run}/knot.sock"
key:
  - id: {key_name}
    algorithm: hmac-sha256
    secret: {secret}
acl:
  - id: updates
    key: {key_name}
    action: update
template:
  - id: default
    storage: "{zones}"
    file: "%s.zone"
    zonefile-sync: -1
    journal-content: changes
zone:
  - domain: {zone}
    acl: updates
"""

ZONE_FILE = """$ORIGIN {zone}.
$TTL 30
@   SOA ns.{zone}. hostmaster.{zone}. 1 3600 600 86400 30
@   NS  ns
ns  A   127.0.0.1
"""


def bind_key(name, secret):
    """The key as BIND's `key` clause, the form tsig-keygen writes."""
    return f'key "{name}" {{\n\talgorithm hmac-sha256;\n\tsecret "{secret}";\n}};\n'


def b32_id(endpoint_id):
    return base64.b32encode(endpoint_id).decode().rstrip("=").lower()


def record_name(endpoint_id, zone=ZONE):
    return f"_quorvels.{b32_id(endpoint_id)}.{zone}"


def txt_presentation(record):
    """One TXT RR's data in zone-file form: the record's bytes in
    character-strings of at most 255 bytes, every byte as \\DDD."""
    parts = [record[i:i + 255] for i in range(0, len(record), 255)] or [b""]
    return " ".join('"' + "".join(f"\\{b:03d}" for b in p) + '"' for p in parts)


def parse_txt(text):
    """The TXT RRs of kdig's +short output, each its strings joined, as bytes."""
    out = []
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        data, i, quoted = bytearray(), 0, False
        while i < len(line):
            c = line[i]
            if c == '"':
                quoted = not quoted
                i += 1
            elif c == " " and not quoted:
                i += 1
            elif c == "\\" and line[i + 1:i + 4].isdigit():
                data.append(int(line[i + 1:i + 4]))
                i += 4
            elif c == "\\":
                data += line[i + 1].encode()
                i += 2
            else:
                data += c.encode()
                i += 1
        out.append(bytes(data))
    return out


class Knot:
    """knotd serving ZONE on 127.0.0.1 at a port held from before its start
    until its stop, TCP and UDP: knotd takes its port from the configuration
    and binds beside the held sockets (SO_REUSEADDR and SO_REUSEPORT), and
    while it is not running the port is closed, and no other process's."""

    def __init__(self, directory, start=True):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        self.held = HeldPort(udp=True, share=True)
        self.port = self.held.port
        self.secret = base64.b64encode(secrets.token_bytes(32)).decode()
        self.key_file = self.dir / "relay.key"
        self.key_file.write_text(bind_key(KEY_NAME, self.secret))
        os.chmod(self.key_file, 0o600)
        for d in ("run", "db", "zones"):
            (self.dir / d).mkdir(exist_ok=True)
        (self.dir / "zones" / f"{ZONE}.zone").write_text(ZONE_FILE.format(zone=ZONE))
        self.conf = self.dir / "knot.conf"
        self.conf.write_text(CONFIG.format(run=self.dir / "run", db=self.dir / "db", zones=self.dir / "zones",
                                           port=self.port, key_name=KEY_NAME, secret=self.secret, zone=ZONE))
        self.p = None
        if start:
            self.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def start(self):
        self.log = open(self.dir / "knotd.log", "ab")
        self.p = subprocess.Popen(["/usr/sbin/knotd", "-c", str(self.conf)], stdin=subprocess.DEVNULL,
                                  stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            assert self.p.poll() is None, f"knotd ended: {(self.dir / 'knotd.log').read_text()[-2000:]}"
            if self.query(ZONE, "SOA", timeout=1).strip():
                return
            time.sleep(0.05)
        raise AssertionError(f"knotd does not answer: {(self.dir / 'knotd.log').read_text()[-2000:]}")

    def stop(self):
        if self.p and self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.p.pid, signal.SIGKILL)
                self.p.wait()
        if self.p:
            self.log.close()
        self.p = None
        self.held.close()

    def kdig(self, *args, timeout=2):
        r = subprocess.run(["kdig", "-p", str(self.port), "@127.0.0.1", f"+timeout={timeout}", "+retry=0", *args],
                           capture_output=True, text=True, timeout=timeout + 10)
        return r.stdout

    def query(self, name, rtype="TXT", *extra, timeout=2):
        return self.kdig(name, rtype, "+short", *extra, timeout=timeout)

    def records(self, endpoint_id):
        """The address records now in the zone for `endpoint_id`, as bytes."""
        return parse_txt(self.query(record_name(endpoint_id), "TXT", "+tcp"))

    def update(self, endpoint_id, records, replace=True):
        """Puts TXT RRs holding `records` (bytes each) at the endpoint's
        name with knsupdate and the zone's key, replacing what is there or
        beside it."""
        name = record_name(endpoint_id)
        lines = [f"server 127.0.0.1 {self.port}", f"zone {ZONE}.", f"key hmac-sha256:{KEY_NAME} {self.secret}"]
        if replace:
            lines.append(f"del {name}. TXT")
        lines += [f"add {name}. 30 TXT {txt_presentation(r)}" for r in records]
        lines.append("send")
        r = subprocess.run(["knsupdate"], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=20)
        assert r.returncode == 0, r.stderr + r.stdout
