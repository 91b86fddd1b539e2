"""Fixtures that run the real bridge: a relay, an App Server, host, connect."""
import json
import os
import pathlib
import re
import select
import signal
import socket
import subprocess
import sys
import time

from conftest import RELAY, REMOTE, clean_env

HERE = pathlib.Path(__file__).resolve().parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    """A child process that is always ended (by its pid) when the test ends."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL):
        self.p = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=env if env is not None else clean_env())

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

    def stop(self, sig=signal.SIGINT, timeout=10):
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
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


class Bridge:
    """Owns every process of one bridge set-up and ends them all."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.procs = []
        self.relay_url = None
        self.app_port = None

    def start(self, args, env=None, stdin=subprocess.DEVNULL):
        p = Proc(args, env=env, stdin=stdin)
        self.procs.append(p)
        return p

    def env(self, **extra):
        return clean_env(HOME=str(self.tmp / "home"), QUORVELS_RELAYS=self.relay_url or "", **extra)

    def start_relay(self):
        port = free_port()
        relay = self.start([str(RELAY), "--listen", f"127.0.0.1:{port}"])
        line = relay.line(10) or b""
        m = re.search(rb"(https?://\S+)", line)
        assert m, f"relay did not report its URL: {line!r}"
        self.relay_url = m.group(1).decode().rstrip("/") + "/"
        self.relay = relay
        return relay

    def start_app_server(self, port=None):
        app = self.start([sys.executable, str(HERE / "app_server.py"), "--port", str(port or 0)])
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

    def start_connect(self, pairing, *extra, listen=None, state=None, env=None):
        port = listen or free_port()
        args = [str(REMOTE), "connect", "--listen", f"127.0.0.1:{port}", "--json",
                "--state", str(state or self.tmp / "client.json")]
        conn = self.start(args + list(extra) + ["--", pairing], env=env or self.env())
        line = conn.json_line(40)
        assert line, f"connect printed nothing: {conn.stop() and conn.stderr()!r}"
        conn.ready = json.loads(line)
        conn.port = port
        return conn

    def close(self):
        for p in reversed(self.procs):
            p.stop(timeout=5)
