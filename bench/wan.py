"""Wide-area rows for bench/run (--wan): the bridge, ssh -L and a direct TCP
connection across the impairment wire (bench/wire), with round-trip time
and loss of a long-distance link.

Two network namespaces joined by the wire:

    server side  10.97.0.1   nginx (App Server), sshd, relay, bridge host
    client side  10.97.0.2   curl, wrk, ssh -N -L, bridge connect

Every scenario (RTT and loss, both directions) runs each path in turn, in
a rotating order, for each round; figures are medians over the rounds. Each
transfer is bounded in time, so a slow path shows a low rate rather than a
long run: the bulk figures are bytes received divided by the time taken,
also when the time limit ended the transfer.

Figures:
  dl1_MBps        one 256 MiB download
  dl8_MBps        eight parallel 32 MiB downloads (total)
  hol_rps, hol_p50_ms, hol_p99_ms
                  keep-alive 1 KiB requests (wrk, 4 connections) while a
                  bulk download runs through the same forwarder
  hol_bulk_MBps   that bulk download's rate meanwhile
  page_ms         50 small files fetched over up to six keep-alive
                  connections, the way a browser loads a page
"""
import ctypes
import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
SERVER_ADDR, CLIENT_ADDR = "10.97.0.1", "10.97.0.2"
NGINX_PORT, SSHD_PORT, RELAY_PORT = 8080, 2222, 3340
SSH_LOCAL, BRIDGE_LOCAL = 9001, 9002
BIG, MID, SMALL = 256 << 20, 32 << 20, 1024
PAGE_FILES = 50
PATHS = ["direct", "ssh", "bridge"]
TITLES = {"direct": "direct", "ssh": "ssh -L", "bridge": "bridge"}

# (name, label, one-way delay in ms, loss per packet in each direction)
SCENARIOS = [
    ("rtt20", "20 ms RTT, no loss", 10.0, 0.0),
    ("rtt50_loss0.5", "50 ms RTT, 0.5% loss", 25.0, 0.005),
    ("rtt100_loss1", "100 ms RTT, 1% loss", 50.0, 0.01),
]

# (figure, label, which way is better)
FIGURES = [
    ("dl1_MBps", "one 256 MiB download, MB/s", "higher"),
    ("dl8_MBps", "8 parallel 32 MiB downloads, MB/s", "higher"),
    ("hol_rps", "1 KiB requests beside a download, req/s", "higher"),
    ("hol_p50_ms", "  p50 latency, ms", "lower"),
    ("hol_p99_ms", "  p99 latency, ms", "lower"),
    ("hol_bulk_MBps", "  the download beside them, MB/s", "higher"),
    ("page_ms", "page of 50 files, 6 connections, ms", "lower"),
]

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def add_arguments(ap):
    """The options bench/run offers for the wide-area rows."""
    ap.add_argument("--wan", action="store_true",
                    help="wide-area rows instead: direct, ssh -L and the bridge across the impairment wire")
    ap.add_argument("--wan-json", help="with --wan: also write the figures (every round) to this JSON file")
    ap.add_argument("--wan-plot", help="with --wan: draw throughput and latency against RTT and loss to this PNG")
    ap.add_argument("--wan-tcp-cc", help="with --wan: TCP congestion control in both namespaces (default: the "
                                         "system's, e.g. cubic or bbr)")
    ap.add_argument("--wan-seconds", type=float,
                    help="with --wan: time limit of each transfer (default 20, --quick 5)")


class Unavailable(Exception):
    """A path or figure that could not be measured; it shows as n/a with the reason."""


class Lab:
    """The namespaces, servers and processes of one run; `close` ends them all (by pid) and removes the
    namespaces and the temporary directory, also after a failure."""

    def __init__(self, build_dir):
        self.build = pathlib.Path(build_dir)
        self.procs = []
        self.netns = []
        self.made_run_sshd = False
        base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="quorvels-wan.", dir=base))
        os.chmod(self.tmp, 0o711)
        (self.tmp / "logs").mkdir()
        self.count = 0
        self.wire = None
        tag = f"qwan{os.getpid()}"
        self.server, self.client = f"{tag}s", f"{tag}c"
        for ns in (self.server, self.client):
            subprocess.run(["ip", "netns", "add", ns], check=True, capture_output=True)
            self.netns.append(ns)
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)

    # processes

    def hook(self, ns):
        path = f"/run/netns/{ns}"

        def enter():
            fd = os.open(path, os.O_RDONLY)
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                os._exit(126)
            os.close(fd)
        return enter

    def start(self, name, args, ns, env=None, stdin=subprocess.DEVNULL):
        """Starts a long-running process in namespace `ns`, its output in log files."""
        self.count += 1
        base = self.tmp / "logs" / f"{self.count:03d}-{name}"
        with open(base.with_suffix(".out"), "wb") as out, open(base.with_suffix(".err"), "wb") as err:
            p = subprocess.Popen([str(a) for a in args], stdin=stdin, stdout=out, stderr=err,
                                 env=env or clean_env(), preexec_fn=self.hook(ns))
        p.out_path, p.err_path, p.label = base.with_suffix(".out"), base.with_suffix(".err"), name
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, timeout=5):
        if p.poll() is None:
            try:
                p.send_signal(sig)
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def run(self, args, ns, timeout):
        """Runs a short tool in `ns` to its end: (status or None on time-out, stdout)."""
        p = subprocess.Popen([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, env=clean_env(), preexec_fn=self.hook(ns), text=True)
        self.procs.append(p)
        try:
            out, _ = p.communicate(timeout=timeout)
            return p.returncode, out
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
            return None, out
        finally:
            if p in self.procs:
                self.procs.remove(p)

    @staticmethod
    def tail(p, n=6):
        text = (p.out_path.read_text(errors="replace") + p.err_path.read_text(errors="replace")).strip()
        return " | ".join(text.splitlines()[-n:])

    @staticmethod
    def wait_line(p, pattern, timeout):
        rx = re.compile(pattern, re.M)
        end = time.monotonic() + timeout
        while True:
            m = rx.search(p.out_path.read_text(errors="replace"))
            if m:
                return m
            if p.poll() is not None or time.monotonic() > end:
                return None
            time.sleep(0.01)

    def close(self):
        if self.wire:
            self.stop_wire()
        for p in reversed(list(self.procs)):
            self.stop(p, signal.SIGTERM, 3)
        for ns in self.netns:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL, check=False)
        self.netns.clear()
        if self.made_run_sshd:
            try:
                os.rmdir("/run/sshd")
            except OSError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    # the wire

    def start_wire(self, delay_ms, loss, seed):
        wire = self.build / "impair-wire"
        if not wire.exists():
            raise SystemExit(f"bench/run --wan: {wire} is missing (ninja -C <build> impair-wire)")
        self.wire_stats = self.tmp / "wire.json"
        args = [wire, "--delay", delay_ms, "--loss", loss, "--seed", seed, "--stats", self.wire_stats,
                "--port", f"{self.server},wan0,{SERVER_ADDR}/24", "--port", f"{self.client},wan0,{CLIENT_ADDR}/24"]
        self.wire = subprocess.Popen([str(a) for a in args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.tmp / "logs" / "wire.err", "ab"))
        self.wire_started = time.monotonic()
        if self.wire.stdout.readline() != b"ready\n":
            self.stop_wire()
            raise SystemExit("bench/run --wan: the wire did not start: "
                             + (self.tmp / "logs" / "wire.err").read_text()[-500:])

    def route_congestion_control(self, name):
        """Makes TCP across the wire use congestion control `name` (set on the route, which, unlike the
        namespace's default, is not limited to the algorithms the whole system allows)."""
        for ns, addr in ((self.server, SERVER_ADDR), (self.client, CLIENT_ADDR)):
            r = subprocess.run(["ip", "-n", ns, "route", "replace", "10.97.0.0/24", "dev", "wan0", "proto", "kernel",
                                "scope", "link", "src", addr, "congctl", name], capture_output=True, text=True,
                               check=False)
            if r.returncode != 0:
                raise SystemExit(f"bench/run --wan: cannot use {name}: {r.stderr.strip()}")

    def stop_wire(self):
        """Ends the wire (it ends when its input closes) and returns its final counters, with the CPU
        seconds it used and the seconds it ran."""
        cpu = None
        try:
            with open(f"/proc/{self.wire.pid}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
            cpu = (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            pass
        ran = time.monotonic() - self.wire_started
        self.wire.stdin.close()
        try:
            self.wire.wait(10)
        except subprocess.TimeoutExpired:
            self.wire.kill()
            self.wire.wait()
        self.wire = None
        try:
            directions = json.loads(self.wire_stats.read_text())["directions"]
        except (OSError, ValueError, KeyError):
            directions = None
        return {"cpu_s": cpu, "ran_s": ran, "directions": directions}


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUORVELS_") and k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    # No lookups in the built-in DNS zone through the system's resolver.
    env["QUORVELS_DNS_ZONE"] = ""
    env.update(extra)
    return env


# ---------------------------------------------------------------- servers

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile 65536;
user nobody nogroup;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log error;
events {{ worker_connections 4096; }}
http {{
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 300s;
  keepalive_requests 1000000;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  server {{
    listen 0.0.0.0:{port} backlog=4096;
    root {www};
  }}
}}
"""


def page_sizes():
    """Sizes of the page's 50 files: a few larger scripts and images among many small ones (about 700 KiB)."""
    return [(2 + (i * 37) % 23) * 1024 if i % 7 else (40 + (i * 13) % 60) * 1024 for i in range(PAGE_FILES)]


def make_www(lab):
    www = lab.tmp / "www"
    (www / "page").mkdir(parents=True)
    with open("/dev/urandom", "rb") as src:
        block = src.read(1 << 20)
    for name, size in (("big", BIG), ("mid", MID)):
        with open(www / name, "wb") as f:
            for _ in range(size >> 20):
                f.write(block)
    (www / "small").write_bytes(os.urandom(SMALL))
    for i, size in enumerate(page_sizes()):
        (www / "page" / f"f{i:02d}").write_bytes(os.urandom(size))
    for root, dirs, files in os.walk(www):
        os.chmod(root, 0o755)
        for f in files:
            os.chmod(os.path.join(root, f), 0o644)
    return www


def start_nginx(lab, www):
    prefix = lab.tmp / "nginx"
    prefix.mkdir()
    conf = prefix / "nginx.conf"
    conf.write_text(NGINX_CONF.format(prefix=prefix, port=NGINX_PORT, www=www))
    return lab.start("nginx", ["nginx", "-e", "stderr", "-c", conf, "-p", prefix], lab.server)


def wait_http(lab, url, timeout=60):
    """Waits (from the client namespace) until a GET on `url` answers 200."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        code, out = lab.run(["curl", "-s", "-o", "/dev/null", "--max-time", "5", "-w", "%{http_code}", url],
                            lab.client, 10)
        if code == 0 and out.strip() == "200":
            return
        time.sleep(0.05)
    raise Unavailable(f"{url} did not answer within {timeout} s")


class Sshd:
    """sshd beside the App Server with a throw-away host key; `forward` starts ssh -N -L on the client side."""

    def __init__(self, lab):
        d = lab.tmp / "ssh"
        d.mkdir(mode=0o700)
        for key in ("host_key", "id"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench", "-f", str(d / key)],
                           check=True)
        (d / "authorized_keys").write_text((d / "id.pub").read_text())
        self.user = pwd.getpwuid(os.getuid()).pw_name
        host_pub = (d / "host_key.pub").read_text().split()
        (d / "known_hosts").write_text(f"[{SERVER_ADDR}]:{SSHD_PORT} {host_pub[0]} {host_pub[1]}\n")
        (d / "sshd_config").write_text(f"""\
ListenAddress 0.0.0.0:{SSHD_PORT}
HostKey {d}/host_key
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
AllowUsers {self.user}
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
AllowTcpForwarding local
PermitOpen 127.0.0.1:{NGINX_PORT}
X11Forwarding no
PrintMotd no
Ciphers aes128-gcm@openssh.com
LogLevel ERROR
""")
        if not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755)
            lab.made_run_sshd = True
        self.dir = d
        self.proc = lab.start("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", d / "sshd_config"], lab.server)

    def forward(self, lab):
        d = self.dir
        return lab.start("ssh", [
            "ssh", "-N", "-F", "/dev/null", "-c", "aes128-gcm@openssh.com",
            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", f"{d}/id",
            "-o", f"UserKnownHostsFile={d}/known_hosts", "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes", "-o", "UpdateHostKeys=no", "-o", "ControlPath=none",
            "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20",
            "-L", f"127.0.0.1:{SSH_LOCAL}:127.0.0.1:{NGINX_PORT}",
            "-p", str(SSHD_PORT), f"{self.user}@{SERVER_ADDR}"], lab.client)


class Bridge:
    """The relay and the bridge's host beside the App Server; `forward` starts connect on the client side."""

    def __init__(self, lab):
        self.state = lab.tmp / "bridge"
        self.state.mkdir(exist_ok=True)
        self.relay = lab.start("relay", [lab.build / "quorvels-relay", "--listen", f"{SERVER_ADDR}:{RELAY_PORT}"],
                               lab.server)
        m = lab.wait_line(self.relay, r"url=(http://\S+)", 15)
        if not m:
            raise Unavailable(f"relay did not start: {lab.tail(self.relay)}")
        self.url = m.group(1)
        self.host = lab.start("bridge-host", [lab.build / "quorvels-remote", "host", "--target",
                                              f"127.0.0.1:{NGINX_PORT}", "--state", self.state / "host.json",
                                              "--json"], lab.server, env=self.env())
        m = lab.wait_line(self.host, r"^\{.*\}$", 45)
        if not m:
            raise Unavailable(f"host did not become ready: {lab.tail(self.host)}")
        self.code = json.loads(m.group(0))["pairing"]

    def env(self):
        return clean_env(HOME=str(self.state / "home"), DATA_DIR=str(self.state / "data"),
                         QUORVELS_RELAYS=self.url, NO_COLOR="1")

    def forward(self, lab):
        return lab.start("bridge-connect", [lab.build / "quorvels-remote", "connect", "--listen",
                                            f"127.0.0.1:{BRIDGE_LOCAL}", "--state", self.state / "client.json",
                                            "--json", self.code], lab.client, env=self.env())

    def relayed_bytes(self, lab):
        code, out = lab.run(["curl", "-s", "--max-time", "5", self.url.rstrip("/") + "/metrics"], lab.server, 10)
        m = re.search(r"^quorvels_relay_bytes_relayed_total\s+(\d+)", out or "", re.M)
        return int(m.group(1)) if m else None

    def close(self, lab):
        lab.stop(self.host)
        lab.stop(self.relay)


# ---------------------------------------------------------------- figures

CURL_W = "%{http_code} %{size_download} %{time_total}\\n"


def curl(lab, url, seconds, extra=()):
    """One bounded download: (bytes received, seconds taken, whether the time limit ended it)."""
    code, out = lab.run(["curl", "-sS", "-o", "/dev/null", "--max-time", f"{seconds:g}", "-w", CURL_W, *extra, url],
                        lab.client, seconds + 30)
    lines = [ln.split() for ln in (out or "").splitlines() if re.match(r"^\d{3} \d+ [\d.]+$", ln)]
    if code not in (0, 28) or not lines:
        raise Unavailable(f"curl failed ({code}): {(out or '').strip()[-200:]}")
    size = sum(int(ln[1]) for ln in lines)
    secs = float(lines[-1][2]) if len(lines) == 1 else None
    return size, secs, code == 28


def dl1(lab, base, seconds, rec, notes, tag):
    size, secs, cut = curl(lab, f"{base}/big", seconds)
    rec("dl1_MBps", size / secs / 1e6)
    if cut:
        notes.add(f"{tag}: one download: time limit of {seconds:g} s reached")


def dl8(lab, base, seconds, rec, notes, tag):
    t0 = time.monotonic()
    procs = []
    for _ in range(8):
        procs.append(subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "--max-time", f"{seconds:g}", "-w", CURL_W,
                                       f"{base}/mid"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      env=clean_env(), preexec_fn=lab.hook(lab.client), text=True))
    lab.procs.extend(procs)
    total, cut = 0, False
    try:
        for p in procs:
            out, _ = p.communicate(timeout=seconds + 30)
            m = re.search(r"^\d{3} (\d+) [\d.]+$", out, re.M)
            if p.returncode not in (0, 28) or not m:
                raise Unavailable(f"curl failed ({p.returncode}): {out.strip()[-200:]}")
            total += int(m.group(1))
            cut |= p.returncode == 28
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            lab.procs.remove(p)
    rec("dl8_MBps", total / (time.monotonic() - t0) / 1e6)
    if cut:
        notes.add(f"{tag}: eight downloads: time limit of {seconds:g} s reached")


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def hol(lab, base, seconds, wrk_seconds, rec, notes, tag):
    """Small keep-alive requests while one bulk download shares the forwarder."""
    bulk = subprocess.Popen(["curl", "-sS", "--max-time", f"{wrk_seconds + 2:g}", "-w", CURL_W]
                            + [x for _ in range(4) for x in ("-o", "/dev/null", f"{base}/big")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=clean_env(),
                            preexec_fn=lab.hook(lab.client), text=True)
    lab.procs.append(bulk)
    try:
        time.sleep(1.0)  # the download under way before the requests start
        code, out = lab.run(["wrk", "-t1", "-c4", f"-d{wrk_seconds:g}s", "--timeout", "10s", "--latency",
                             f"{base}/small"], lab.client, wrk_seconds + 40)
        bulk_out, _ = bulk.communicate(timeout=seconds + 40)
    finally:
        if bulk.poll() is None:
            bulk.kill()
            bulk.wait()
        lab.procs.remove(bulk)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out or "")
    if code != 0 or not rps:
        raise Unavailable(f"wrk failed: {(out or '').strip()[-200:]}")
    rec("hol_rps", float(rps.group(1)))
    done = re.search(r"(\d+) requests in", out)
    if done and int(done.group(1)) == 0:
        # wrk prints zero latencies when nothing completed; that is no answer within the run, not 0 ms.
        notes.add(f"{tag}: no small request was answered within the {wrk_seconds:g} s beside the download")
        return
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
        if m:
            rec(f"hol_p{pct}_ms", float(m.group(1)) * UNITS[m.group(2)])
    lines = [ln.split() for ln in bulk_out.splitlines() if re.match(r"^\d{3} \d+ [\d.]+$", ln)]
    if lines:
        rec("hol_bulk_MBps", sum(int(ln[1]) for ln in lines) / sum(float(ln[2]) for ln in lines) / 1e6)
    errs = re.search(r"Socket errors: (.*)", out)
    if errs:
        notes.add(f"{tag}: wrk beside a download: {errs.group(0)}")


def page(lab, base, rec, reps=3):
    urls = []
    for i in range(PAGE_FILES):
        urls += ["-o", "/dev/null", f"{base}/page/f{i:02d}"]
    want = page_sizes()
    times = []
    for _ in range(reps):
        t0 = time.monotonic()
        code, out = lab.run(["curl", "-sS", "--parallel", "--parallel-max", "6", "--max-time", "60",
                             "-w", "%{http_code} %{size_download}\\n", *urls], lab.client, 90)
        took = time.monotonic() - t0
        got = sorted(int(ln.split()[1]) for ln in (out or "").splitlines() if ln.startswith("200 "))
        if code != 0 or got != sorted(want):
            raise Unavailable(f"page fetch failed ({code}): {len(got)} of {PAGE_FILES} files")
        times.append(took * 1000)
    rec("page_ms", statistics.median(times))


# ---------------------------------------------------------------- driver

def loadavg():
    return os.getloadavg()[0]


def fmt(v):
    if v is None:
        return "n/a"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def report(results, notes, meta):
    print()
    print(f"Medians of {meta['rounds']} round(s); (Nx) = ratio to ssh -L; [N%] = bridge as a share of direct "
          f"(for lower-is-better figures, direct's value over the bridge's).")
    for name, label, _, _ in SCENARIOS:
        if name not in results:
            continue
        med = {p: {f: (statistics.median(v) if v else None) for f, v in results[name].get(p, {}).items()}
               for p in PATHS}
        head = [label, "better"] + [TITLES[p] for p in PATHS]
        rows = []
        for fig, flabel, better in FIGURES:
            row = [flabel, better]
            for p in PATHS:
                v, base, direct = med[p].get(fig), med["ssh"].get(fig), med["direct"].get(fig)
                cell = fmt(v)
                if v is not None and p != "ssh" and base:
                    cell += f" ({v / base:.2f}x)"
                if v and p == "bridge" and direct:
                    cell += f" [{(v / direct if better == 'higher' else direct / v) * 100:.0f}%]"
                row.append(cell)
            rows.append(row)
        widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]

        def line(r):
            return "| " + " | ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                     for i, (c, w) in enumerate(zip(r, widths))) + " |"
        print()
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in rows:
            print(line(r))
    print()
    for n in sorted(notes):
        print(f"note: {n}")
    print()
    for name, _, _, _ in SCENARIOS:
        for p in PATHS:
            for fig, _, _ in FIGURES:
                vals = results.get(name, {}).get(p, {}).get(fig, [])
                v = f"{statistics.median(vals):.3f}" if vals else "na"
                print(f"BENCH wan={name} path={p} figure={fig} value={v} n={len(vals)}")


def main(args):
    """Runs the wide-area rows with bench/run's parsed `args`; returns the exit status."""
    rounds = args.rounds or (1 if args.quick else 2)
    seconds = args.wan_seconds or (5.0 if args.quick else 20.0)
    wrk_seconds = 3.0 if args.quick else 8.0
    build_dir = pathlib.Path(args.build_dir)
    for tool in ("nginx", "wrk", "curl", "ssh", "/usr/sbin/sshd", "ip"):
        if not shutil.which(tool):
            return f"bench/run --wan: {tool} is missing (scripts/setup installs it)"
    meta = {"rounds": rounds, "seconds": seconds, "wrk_seconds": wrk_seconds, "load_start": loadavg(),
            "cpu": cpu_model(), "cpus": os.cpu_count(), "started": time.strftime("%Y-%m-%d %H:%M:%S UTC",
                                                                                    time.gmtime())}
    log(f"wan: load average {meta['load_start']:.2f} at the start")
    lab = Lab(build_dir)
    results, notes, wire_stats = {}, set(), {}
    try:
        cc = args.wan_tcp_cc or subprocess.run(
            ["ip", "netns", "exec", lab.server, "sysctl", "-n", "net.ipv4.tcp_congestion_control"],
            capture_output=True, text=True, check=False).stdout.strip()
        meta["tcp_cc"] = cc
        notes.add(f"TCP congestion control of direct and ssh -L (both namespaces): {cc}")
        www = make_www(lab)
        nginx = start_nginx(lab, www)
        sshd = Sshd(lab)
        for r in range(rounds):
            for si, (name, label, delay, loss) in enumerate(SCENARIOS):
                lab.start_wire(delay, loss, seed=1000 * r + si)
                if args.wan_tcp_cc:
                    lab.route_congestion_control(args.wan_tcp_cc)
                if nginx.poll() is not None or sshd.proc.poll() is not None:
                    raise SystemExit(f"bench/run --wan: a server ended: {lab.tail(nginx)} {lab.tail(sshd.proc)}")
                wait_http(lab, f"http://{SERVER_ADDR}:{NGINX_PORT}/small")
                bridge = None
                try:
                    bridge = Bridge(lab)
                except Unavailable as e:
                    notes.add(f"{label}: bridge n/a: {e}")
                order = PATHS[r % len(PATHS):] + PATHS[:r % len(PATHS)]
                for path in order:
                    tag = f"{label}, {TITLES[path]}"
                    log(f"round {r + 1}/{rounds}: {label}: {TITLES[path]}")
                    figs = results.setdefault(name, {}).setdefault(path, {})

                    def rec(fig, value, figs=figs):
                        figs.setdefault(fig, []).append(value)
                    client = None
                    relayed0 = None
                    try:
                        if path == "direct":
                            base = f"http://{SERVER_ADDR}:{NGINX_PORT}"
                        elif path == "ssh":
                            client = sshd.forward(lab)
                            base = f"http://127.0.0.1:{SSH_LOCAL}"
                        else:
                            if bridge is None:
                                continue
                            client = bridge.forward(lab)
                            base = f"http://127.0.0.1:{BRIDGE_LOCAL}"
                            relayed0 = bridge.relayed_bytes(lab)
                        wait_http(lab, f"{base}/small")
                        for figure in (lambda: dl1(lab, base, seconds, rec, notes, tag),
                                       lambda: dl8(lab, base, seconds, rec, notes, tag),
                                       lambda: hol(lab, base, seconds, wrk_seconds, rec, notes, tag),
                                       lambda: page(lab, base, rec)):
                            try:
                                figure()
                            except Unavailable as e:
                                notes.add(f"{tag}: a figure is n/a in round {r + 1}: {' '.join(str(e).split())}"[:300])
                                log(f"  n/a: {e}")
                        if relayed0 is not None:
                            relayed = bridge.relayed_bytes(lab)
                            if relayed is not None and relayed - relayed0 > 1 << 20:
                                notes.add(f"{tag}: {(relayed - relayed0) >> 20} MiB went through the relay")
                    except Unavailable as e:
                        notes.add(f"{tag}: n/a in round {r + 1}: {' '.join(str(e).split())}"[:300])
                        log(f"  n/a: {e}")
                    finally:
                        if client is not None:
                            lab.stop(client)
                    log("  " + ", ".join(f"{k}={fmt(v[-1])}" for k, v in figs.items() if v))
                if bridge:
                    bridge.close(lab)
                wire_stats.setdefault(name, []).append(lab.stop_wire())
    finally:
        meta["load_end"] = loadavg()
        lab.close()
    notes.add(f"load average (1 min) {meta['load_start']:.2f} at the start, {meta['load_end']:.2f} at the end, "
              f"on {meta['cpus']} CPUs ({meta['cpu']})")
    for name, label, _, _ in SCENARIOS:
        runs = [w for w in wire_stats.get(name, []) if w and w["cpu_s"] is not None]
        if runs:
            cpu, ran = sum(w["cpu_s"] for w in runs), sum(w["ran_s"] for w in runs)
            notes.add(f"{label}: the wire used {cpu:.1f} CPU s in {ran:.0f} s ({100 * cpu / ran:.0f}% of one core)")
    notes.add(f"every transfer bounded to {seconds:g} s; wrk runs {wrk_seconds:g} s beside the download")
    report(results, notes, meta)
    if args.wan_json:
        pathlib.Path(args.wan_json).write_text(json.dumps(
            {"meta": meta, "scenarios": [{"name": n, "label": lb, "delay_ms": d, "loss": ls}
                                         for n, lb, d, ls in SCENARIOS],
             "results": results, "notes": sorted(notes), "wire": wire_stats}, indent=1) + "\n")
    if args.wan_plot:
        import wan_plot
        wan_plot.plot(json.loads(json.dumps({"scenarios": [{"name": n, "label": lb} for n, lb, _, _ in SCENARIOS],
                                             "results": results, "meta": meta})), args.wan_plot)
    return 0


def cpu_model():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
        m = re.search(r"^Model name:\s+(.*)$", out, re.M)
        return m.group(1).strip() if m else "unknown CPU"
    except OSError:
        return "unknown CPU"
