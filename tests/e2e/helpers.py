"""What the end-to-end tests and bench/run share: where the binaries are, a
clean environment, child processes that are always ended by their pid, free
ports, the relay's metrics, signed address records for its directory, pairing code surgery, and the bridge's real
processes (relay, App Server, host, connect) on loopback or in network
namespaces. No pytest here: bench/run imports this module too."""
import base64
import http.client
import json
import os
import pathlib
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
TOOLS = ROOT / "tests" / "tools"
BUILD = pathlib.Path(os.environ.get("QUORVELS_BUILD_DIR", ROOT / "build"))
REMOTE = BUILD / "quorvels-remote"
RELAY = BUILD / "quorvels-relay"
# Set when the programs under test are built with a sanitizer, whose shadow
# memory breaks every bound on resident memory.
SANITIZED = os.environ.get("QUORVELS_SANITIZED") == "1"

if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))
from netns import enter as enter_netns  # noqa: E402

# The relay's first line on standard output: its URL and its STUN address.
# The relay's ready line: its URL (whose port is left out when it is the
# scheme's default), its STUN address, and where /metrics is served when
# that is a port of its own.
RELAY_READY = re.compile(rb"^quorvels-relay ready url=(https?://(\S+?)(?::(\d+))?/) stun=(\S+):(\d+)(?: metrics=(\S+))?\n$")


# --- Environment and one-shot runs. ---

def clean_env(**extra):
    """An environment without the variables that change the program's
    behaviour, plus `extra` (a value of None removes the variable)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DATA_DIR", "SPDLOG_LEVEL", "NO_COLOR", "HTTP_PROXY", "http_proxy",
                        "HTTPS_PROXY", "https_proxy", "REQUEST_METHOD", "QUORVELS_RELAYS",
                        "QUORVELS_DNS_SERVERS", "JOURNAL_STREAM")}
    # The tests run relays of their own: no lookups in the built-in DNS zone
    # through the system's resolver, unless a test names a zone.
    env["QUORVELS_DNS_ZONE"] = ""
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run(args, *, env=None, input=None, timeout=30, **kw):
    """Runs quorvels-remote to its end and returns the CompletedProcess."""
    return subprocess.run([str(REMOTE), *args], env=env if env is not None else clean_env(),
                          input=input, capture_output=True, timeout=timeout, **kw)


def curl(*args, timeout=120, prefix=()):
    """curl with `args` (after `prefix`, e.g. `ip netns exec NS`); the
    CompletedProcess with its output as bytes."""
    return subprocess.run([*prefix, "curl", "-sS", "--max-time", str(timeout), *args], capture_output=True,
                          timeout=timeout + 10)


def curl_text(url, *extra, check=True):
    """curl's output as text (asserting success), or with check=False the
    CompletedProcess."""
    p = subprocess.run(["curl", "-sS", "--max-time", "30", *extra, url], capture_output=True, text=True, timeout=60,
                       env=clean_env())
    if check:
        assert p.returncode == 0, p.stderr
        return p.stdout
    return p


def hello(port, prefix=(), timeout=60):
    """True when one request through the client's port gets the greeting."""
    r = curl(f"http://127.0.0.1:{port}/", timeout=timeout, prefix=prefix)
    return r.stdout == b"hello from the App Server\n"


def download(port, n, *curl_extra, timeout=600, prefix=(), rate=None):
    """Starts a download of `n` pattern bytes from the App Server through the
    client's `port` (with curl options `curl_extra`, after `prefix`; with
    `rate`, the App Server sends at most that many bytes a second); the
    Popen prints the sha256 of what arrived and exits with curl's status."""
    extra = " ".join(curl_extra)
    query = f"n={n}" + (f"&rate={rate}" if rate else "")
    cmd = (f"curl -sS --max-time {timeout} {extra} 'http://127.0.0.1:{port}/bytes?{query}' | sha256sum;"
           " exit ${PIPESTATUS[0]}")
    return subprocess.Popen([*prefix, "bash", "-c", cmd], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def fetched_sha256(port, n, timeout=300):
    """The sha256 (hex) of `n` pattern bytes downloaded through the client's
    `port`, or "" when nothing came."""
    dl = download(port, n, timeout=timeout)
    out, _ = dl.communicate(timeout=timeout + 20)
    return out.split()[0].decode() if out.split() else ""


# --- Ports and waiting. ---

def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago (for bench/run;
    a test that starts a process on it races every other process for it:
    tests let the process bind port 0 and read the port it reports, or
    hold the port with `HeldPort`)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HeldPort:
    """A port on 127.0.0.1 that no other process can bind until `close()`.

    A TCP socket is bound to it without listening, so that a connection to
    it is refused as on a closed port; with `udp`, a UDP socket is bound to
    the same number and connected to itself, so that datagrams from anyone
    else are refused too. With `share`, a server the test starts on the
    port binds beside these sockets, and binds again after it was killed:
    the TCP socket allows binds with SO_REUSEADDR (which Linux grants while
    the socket it joins does not listen) or SO_REUSEPORT, the UDP socket
    ones with SO_REUSEPORT. Without `share` nobody else can bind it."""

    def __init__(self, port=0, *, udp=False, share=False):
        while True:
            self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.udp = None
            if share:
                self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            self.tcp.bind(("127.0.0.1", port))
            self.port = self.tcp.getsockname()[1]
            if not udp:
                return
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            if share:
                self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            try:
                self.udp.bind(("127.0.0.1", self.port))
            except OSError:
                self.close()
                if port:
                    raise
                continue
            self.udp.connect(("127.0.0.1", self.port))
            return

    def close(self):
        for s in (self.tcp, self.udp):
            if s is not None:
                s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def quiet_port(udp=False):
    """A port on 127.0.0.1, free now, below the kernel's ephemeral range
    (where bind(0) and outgoing connections take their ports from), for a
    process that must be told its port and cannot bind beside a held
    socket: no process that lets the kernel choose is given it meanwhile."""
    low = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    assert low > 10001, f"the ephemeral range starts at {low}"
    rng = random.SystemRandom()
    for _ in range(1000):
        port = rng.randrange(10000, low)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port below the ephemeral range")


def url_port(url):
    """The port of a URL such as http://127.0.0.1:8080/ (a ready line's)."""
    return int(re.fullmatch(r"https?://[^/]*:(\d+)/?", url).group(1))


def wait_for(pred, timeout, step=0.2):
    """Polls `pred` until it is true or `timeout` seconds have passed; gives
    its last value. A bound on a wait, not a speed requirement."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def wait_listening(port, timeout, proc=None):
    """True once a TCP connection to 127.0.0.1:`port` is accepted; False
    after `timeout` seconds or as soon as `proc` (a Proc) has ended."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            if (proc is not None and not proc.alive()) or time.monotonic() > deadline:
                return False
            time.sleep(0.02)


# --- Processes. ---

def read_line(proc, timeout):
    """One line of the process's stdout within `timeout` seconds, or None."""
    deadline = time.monotonic() + timeout
    buf = b""
    fd = proc.stdout.fileno()
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not r:
            break
        ch = os.read(fd, 1)
        if not ch:
            break
        buf += ch
        if ch == b"\n":
            return buf
    return buf or None


class Proc:
    """A child process that is always ended by its pid. Its output comes
    through pipes, or, with `log` (a path without suffix), goes to
    `log`.out and `log`.err where `output` and `wait_line` read it. With
    `netns` it starts inside that network namespace."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL, netns=None, log=None):
        preexec = enter_netns(netns) if netns else None
        self.out_path = self.err_path = None
        if log is None:
            self.p = subprocess.Popen([str(a) for a in args], stdin=stdin, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=env if env is not None else clean_env(),
                                      preexec_fn=preexec)
        else:
            base = pathlib.Path(log)
            self.out_path, self.err_path = base.with_suffix(".out"), base.with_suffix(".err")
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.p = subprocess.Popen([str(a) for a in args], stdin=stdin, stdout=out, stderr=err,
                                          env=env if env is not None else clean_env(), preexec_fn=preexec)
        self.pid = self.p.pid

    def alive(self):
        return self.p.poll() is None

    def line(self, timeout=30):
        return read_line(self.p, timeout)

    def json_line(self, timeout=30):
        """The ready object, skipping log lines that may come before it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = read_line(self.p, max(0.1, deadline - time.monotonic()))
            if not line:
                return None
            if line.startswith(b"{"):
                return line
        return None

    def output(self):
        """Everything the process wrote to its logged standard output so far."""
        return self.out_path.read_text(errors="replace")

    def tail(self, n=8):
        """The last `n` lines of its logged output and errors, on one line."""
        text = (self.output() + self.err_path.read_text(errors="replace")).strip().splitlines()
        return " | ".join(text[-n:])

    def wait_line(self, pattern, timeout):
        """The first match of `pattern` in its logged stdout within `timeout`
        seconds, or None (at once when the process has ended)."""
        rx = re.compile(pattern, re.M)
        end = time.monotonic() + timeout
        while True:
            m = rx.search(self.output())
            if m:
                return m
            if not self.alive() or time.monotonic() > end:
                return None
            time.sleep(0.002)

    def stop(self, sig=signal.SIGINT, timeout=10):
        """Sends `sig`, then SIGKILL if it has not ended within `timeout`
        seconds; its exit status."""
        if self.p.poll() is None:
            try:
                self.p.send_signal(sig)
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        return self.p.returncode

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()

    def stderr(self):
        return self.p.stderr.read() if self.p.poll() is not None else b""


def status_kib(pid, field):
    """A KiB figure (VmRSS, VmHWM, ...) from /proc/<pid>/status, or None
    when the process or the field is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def rss_kib(pid):
    kib = status_kib(pid, "VmRSS")
    assert kib is not None, "no VmRSS"
    return kib


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# --- The relay. ---

def relay_port(url):
    """The port of a relay URL such as http://127.0.0.1:3340/."""
    return int(re.search(r":(\d+)/$", url).group(1))


def relay_metrics(relay_url, netns=None):
    """The relay's /metrics page (fetched from inside `netns` when given) and
    its values by name, labels included; ("", {}) when it cannot be read."""
    prefix = ["ip", "netns", "exec", netns] if netns else []
    try:
        r = subprocess.run([*prefix, "curl", "-sS", "--max-time", "10", relay_url.rstrip("/") + "/metrics"],
                           capture_output=True, text=True, timeout=30, env=clean_env())
    except subprocess.TimeoutExpired:
        return "", {}
    if r.returncode != 0:
        return "", {}
    values = {}
    for line in r.stdout.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return r.stdout, values


def metric(relay_url, name, netns=None):
    """One value of the relay's /metrics, or None."""
    return relay_metrics(relay_url, netns)[1].get(name)


class Relay:
    """A quorvels-relay process with its ready line read, ended by its pid."""

    def __init__(self, *args):
        self.p = subprocess.Popen([str(RELAY), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=clean_env())
        self.ready_line = read_line(self.p, 30) or b""
        m = RELAY_READY.match(self.ready_line)
        assert m, f"no ready line: {self.ready_line!r} stderr={self.p.stderr.read1()!r}"
        self.url = m.group(1).decode()
        self.stun = (m.group(4).decode(), int(m.group(5)))
        # The URL may name another port (--public-url); the STUN port is the
        # bound one unless --stun says otherwise.
        self.port = int(m.group(3)) if m.group(3) else self.stun[1]
        # Where /metrics is served: its own port with --metrics-listen.
        self.metrics_url = f"http://{m.group(6).decode()}/" if m.group(6) else self.url

    def stop(self, sig=signal.SIGTERM):
        if self.p.poll() is None:
            os.kill(self.p.pid, sig)
        try:
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(self.p.pid, signal.SIGKILL)
            self.p.wait()
        return self.p.returncode

    def metrics(self):
        """The /metrics page and its values by name; the page must load."""
        text, values = relay_metrics(self.metrics_url)
        assert text, f"no metrics from {self.metrics_url}"
        return text, values


PKI_SCRIPT = """set -e
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=quorvels test CA" -keyout ca.key -out ca.pem
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout relay.key -out relay.csr
printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf
openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out relay.pem -extfile ext.cnf
"""


def make_pki(directory):
    """A private CA (ca.pem) and a relay certificate for "localhost" signed
    by it (relay.pem, relay.key) in `directory`."""
    subprocess.run(["bash", "-c", PKI_SCRIPT], cwd=directory, check=True, capture_output=True)
    return directory


# --- The relay's address directory: signed records and the requests that
# publish them. ---

# What an address record's signature covers before the record itself.
CONTEXT = b"quorvels address record v1"


def now_ms():
    return int(time.time() * 1000)


class Key:
    """An endpoint's Ed25519 key and its id."""

    def __init__(self):
        # Imported here: only the directory's tests sign records, and
        # bench/run has no need of the package.
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        self.sk = Ed25519PrivateKey.generate()
        self.id = self.sk.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)

    @property
    def hex(self):
        return self.id.hex()


def record(key, ts=None, relay="http://127.0.0.1:3340/", addrs=((b"\x7f\x00\x00\x01", 4000),), signer=None,
           context=CONTEXT):
    """A signed address record in the relay's wire form (version 1)."""
    ts = now_ms() if ts is None else ts
    body = bytes([1]) + key.id + struct.pack("!Q", ts) + bytes([len(relay)]) + relay.encode()
    body += bytes([len(addrs)])
    for ip, port in addrs:
        body += bytes([4 if len(ip) == 4 else 6]) + ip + struct.pack("!H", port)
    return body + (signer or key).sk.sign(context + body)


def request(relay, method, path, body=None, headers=None):
    """One HTTP request to `relay`'s URL: (status, body)."""
    u = urllib.parse.urlsplit(relay.url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


# What a directory lookup's proof signs before the ids and the time.
LOOKUP_CONTEXT = b"quorvels directory lookup v1"


def lookup_proof(asker, target_id, ts=None, signer=None):
    """The Quorvels-Lookup header value by which `asker` (a Key) asks for the
    record of `target_id` (32 bytes)."""
    ts = now_ms() if ts is None else ts
    sig = (signer or asker).sk.sign(LOOKUP_CONTEXT + asker.id + target_id + struct.pack("!Q", ts))
    return f"{asker.hex} {ts} {sig.hex()}"


def put(relay, key_hex, body):
    """Publishes `body` as the record of `key_hex`: (status, body)."""
    return request(relay, "PUT", "/v1/directory/" + key_hex, body)


# --- Pairing codes: just enough of the endpoint ticket to read the host's
# UDP port and to point a client at an address of the test's choosing. ---

CODE = re.compile(r"quorvels://connect/endpoint/([a-z2-7]+)\?invite=([0-9a-f]{64})")


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(b, pos):
    n = shift = 0
    while True:
        c = b[pos]
        pos += 1
        n |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return n, pos


def split_code(code):
    """The ticket bytes and the invite of a pairing code."""
    m = CODE.fullmatch(code)
    assert m, code
    body = m.group(1).upper()
    return base64.b32decode(body + "=" * (-len(body) % 8)), m.group(2)


def join_code(ticket, invite):
    text = base64.b32encode(ticket).decode().rstrip("=").lower()
    return f"quorvels://connect/endpoint/{text}?invite={invite}"


def udp_ports(code):
    """The UDP ports of the direct addresses in a pairing code."""
    raw, _ = split_code(code)
    pos = 33
    count, pos = read_varint(raw, pos)
    ports = set()
    for _ in range(count):
        kind, pos = read_varint(raw, pos)
        if kind == 0:
            n, pos = read_varint(raw, pos)
            pos += n
        elif kind == 1:
            family, pos = read_varint(raw, pos)
            pos += 4 if family == 0 else 16
            port, pos = read_varint(raw, pos)
            ports.add(port)
        else:
            raise AssertionError(f"address kind {kind}")
    return ports


def code_for_address(code, port):
    """`code` with its addresses replaced by 127.0.0.1:`port` only."""
    raw, invite = split_code(code)
    return join_code(raw[:33] + varint(1) + varint(1) + varint(0) + bytes([127, 0, 0, 1]) + varint(port), invite)


def relay_only(code, relay_url):
    """The pairing code `code` with its direct addresses taken out: the
    endpoint id, the relay URL `relay_url` and the invite only."""
    raw, invite = split_code(code)
    assert raw[0] == 0, "ticket format 0"
    url = relay_url.encode()
    return join_code(b"\x00" + raw[1:33] + varint(1) + varint(0) + varint(len(url)) + url, invite)


def id_only(code):
    """The pairing code `code` with every address taken out: the endpoint id
    and the invite only, so that a client has to look the host up in a
    relay's address directory."""
    raw, invite = split_code(code)
    assert raw[0] == 0, "ticket format 0"
    return join_code(b"\x00" + raw[1:33] + varint(0), invite)


# --- The bridge's processes. ---

class Bridge:
    """Owns every process of one bridge set-up on loopback and ends them all."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.procs = []
        self.held = []
        self.relay_url = None
        self.app_port = None

    def start(self, args, env=None, stdin=subprocess.DEVNULL):
        p = Proc(args, env=env, stdin=stdin)
        self.procs.append(p)
        return p

    def hold(self, **kw):
        """A `HeldPort` (with options `kw`) kept until `close()`."""
        h = HeldPort(**kw)
        self.held.append(h)
        return h

    def env(self, **extra):
        return clean_env(HOME=str(self.tmp / "home"), QUORVELS_RELAYS=self.relay_url or "", **extra)

    def start_relay(self, *extra, port=None):
        """A relay on 127.0.0.1 (on `port`, one the test holds, or one the
        relay binds itself and reports, so no other test can take it first)
        with the options `extra`; its URL becomes the set-up's relay URL."""
        relay = self.start([str(RELAY), "--listen", f"127.0.0.1:{port or 0}", *extra])
        line = relay.line(30) or b""
        m = RELAY_READY.match(line)
        if not m:
            relay.stop()
            raise AssertionError(f"relay did not report its URL: {line!r} "
                                 f"stderr={relay.p.stderr.read().decode(errors='replace')[-1000:]}")
        self.relay_url = m.group(1).decode()
        self.relay = relay
        return relay

    def start_app_server(self, port=None):
        """The App Server, on a port the set-up holds from its first start
        (a new one), so that it can be stopped and started again on the
        same port (`port`) while no other process can take that port."""
        if port is None:
            port = self.hold(share=True).port
        app = self.start([sys.executable, str(HERE / "app_server.py"), "--port", str(port)])
        line = app.line(10) or b""
        assert line.startswith(b"ready "), line
        self.app_port = int(line.split()[1])
        self.app = app
        return app

    def start_host(self, *extra, state=None, env=None, json_out=True):
        args = [str(REMOTE), "host", "--target", f"127.0.0.1:{self.app_port}",
                "--state", str(state or self.tmp / "host.json")]
        if json_out:
            args.append("--json")
        host = self.start(args + list(extra), env=env or self.env())
        line = host.json_line(40) if json_out else host.line(40)
        assert line, f"host printed nothing: {host.stop() and host.stderr()!r}"
        if json_out:
            host.ready = json.loads(line)
        return host, line

    def start_connect(self, pairing, *extra, listen=0, state=None, env=None):
        """A client listening on `listen` (by default a port it binds itself;
        its ready object's URL says which: `conn.port`)."""
        args = [str(REMOTE), "connect", "--listen", f"127.0.0.1:{listen}", "--json",
                "--state", str(state or self.tmp / "client.json")]
        conn = self.start(args + list(extra) + ["--", pairing], env=env or self.env())
        line = conn.json_line(40)
        assert line, f"connect printed nothing: {conn.stop() and conn.stderr()!r}"
        conn.ready = json.loads(line)
        conn.port = url_port(conn.ready["url"])
        return conn

    def close(self):
        for p in reversed(self.procs):
            p.stop(timeout=5)
        for h in self.held:
            h.close()


class LabBridge:
    """The bridge's processes placed in network namespaces: relay, App
    Server, host, connect. Every process is ended by its pid in `close()`."""

    def __init__(self, tmp_path, relay_url):
        self.tmp = pathlib.Path(tmp_path)
        self.relay_url = relay_url
        self.procs = []
        self.app_port = None

    def start(self, ns, args, env=None):
        p = Proc(["ip", "netns", "exec", ns, *map(str, args)], env=env)
        self.procs.append(p)
        return p

    def env(self, who, **extra):
        home = self.tmp / f"home-{who}"
        home.mkdir(exist_ok=True)
        return clean_env(HOME=str(home), QUORVELS_RELAYS=self.relay_url, **extra)

    def start_relay(self, ns, addr, port=3340):
        relay = self.start(ns, [RELAY, "--listen", f"{addr}:{port}"])
        line = relay.line(20) or b""
        assert b"ready url=" in line, f"relay did not start: {line!r}"
        self.relay = relay
        return relay

    def start_app_server(self, ns):
        app = self.start(ns, [sys.executable, HERE / "app_server.py", "--port", "0"])
        line = app.line(20) or b""
        assert line.startswith(b"ready "), line
        self.app_port = int(line.split()[1])
        return app

    def start_host(self, ns, *extra, env=None):
        args = [REMOTE, "host", "--target", f"127.0.0.1:{self.app_port}", "--state", self.tmp / "host.json",
                "--json", *extra]
        host = self.start(ns, args, env=env or self.env("host"))
        line = host.json_line(60)
        assert line, f"host printed nothing: {host.stop() and host.stderr()!r}"
        host.ready = json.loads(line)
        return host

    def start_connect(self, ns, pairing, *extra, port=8080, name="client", env=None):
        args = [REMOTE, "connect", "--listen", f"127.0.0.1:{port}", "--json",
                "--state", self.tmp / f"{name}.json", *extra, "--", pairing]
        conn = self.start(ns, args, env=env or self.env(name))
        line = conn.json_line(60)
        assert line, f"connect printed nothing: {conn.stop() and conn.stderr()!r}"
        conn.ready = json.loads(line)
        conn.port = port
        conn.ns = ns
        return conn

    def get(self, conn, path="/", timeout=60):
        """curl inside the client's namespace; the CompletedProcess."""
        return curl(f"http://127.0.0.1:{conn.port}{path}", timeout=timeout, prefix=("ip", "netns", "exec", conn.ns))

    def download(self, conn, n, *curl_extra, timeout=600, rate=None):
        """Starts a download of `n` pattern bytes through `conn`, inside its
        namespace (see `download`)."""
        return download(conn.port, n, *curl_extra, timeout=timeout, prefix=("ip", "netns", "exec", conn.ns),
                        rate=rate)

    def close(self):
        for p in reversed(self.procs):
            p.stop(timeout=5)
