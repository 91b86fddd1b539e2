"""Standard output that nobody reads holds up nothing, and the texts of a
command whose output or start-up fails.

The host accepts connections before it prints anything, and its ready
output waits for its reader on a thread of its own: a paired client is
served, and an interrupt stops the host as usual, while that output is
still stuck in a full pipe. What was never read is discarded at exit."""
import fcntl
import json
import os
import select
import signal
import subprocess
import time

import pytest

from helpers import REMOTE, SANITIZED, clean_env, hello

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
NO_SPACE = b"Error: No space left on device (os error 28)\n"


def full_pipe():
    """A pipe of one page, filled to the brim: (read end, write end, what
    fills it)."""
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    os.set_blocking(w, False)
    filled = 0
    try:
        while True:
            filled += os.write(w, b"." * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w, b"." * filled


def read_for(fd, seconds, until=None):
    """What can be read from `fd` within `seconds`, up to its end or to the
    first byte `until`."""
    out = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 1 if until else 65536)
        if not chunk:
            break
        out += chunk
        if until and chunk == until:
            break
    return out


def sigint_caught(pid):
    """True once the process has its own handler for SIGINT."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
    return False


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def host_args(bridge, state, *extra):
    return [str(REMOTE), "host", "--target", f"127.0.0.1:{bridge.app_port}", "--state", str(state), "--json", *extra]


class Child:
    """A process with standard output `stdout` (a descriptor, closed here
    once the child has it), ended by its pid."""

    def __init__(self, args, stdout, env):
        try:
            self.p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, env=env)
        finally:
            os.close(stdout)

    def interrupt(self, timeout=15):
        """SIGINT, then its exit status (SIGKILL after `timeout` seconds)."""
        self.p.send_signal(signal.SIGINT)
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


@pytest.fixture
def children():
    started = []
    yield started
    for c in started:
        c.kill()
        c.p.stderr.close()


def test_a_paired_client_is_served_while_nobody_reads_the_hosts_output(bridge, tmp_path, children):
    # A first run pairs the client; its key file and the host's peer list stay.
    state = tmp_path / "host.json"
    host, _ = bridge.start_host(state=state)
    code = host.ready["pairing"]
    assert bridge.start_connect(code).stop() == 0
    assert host.stop() == 0

    r, w, filler = full_pipe()
    try:
        host = Child(host_args(bridge, state), w, bridge.env())
        children.append(host)
        # Its interrupt handler goes in once it serves, just before the ready output.
        assert wait_until(lambda: host.p.poll() is not None or sigint_caught(host.p.pid), 60), "host not ready"
        # The same client, by the same code: verified, and its request forwarded.
        client = bridge.start_connect(code)
        assert hello(client.port, timeout=20)
        # Nothing was read so far; once it is, the ready object follows the filler.
        out = read_for(r, 10, until=b"\n")
        assert out.startswith(filler) and out.endswith(b"\n"), out[-200:]
        assert json.loads(out[len(filler):])["event"] == "ready"
        assert host.interrupt() == 0
    finally:
        os.close(r)


def test_an_interrupt_while_the_ready_output_waits_stops_the_host_normally(bridge, tmp_path, children):
    r, w, filler = full_pipe()
    try:
        host = Child(host_args(bridge, tmp_path / "host.json"), w, bridge.env())
        children.append(host)
        # The handler goes in just before the ready output is queued.
        assert wait_until(lambda: host.p.poll() is not None or sigint_caught(host.p.pid), 60), "host not ready"
        time.sleep(0.3)
        status = host.interrupt()
        assert (status, host.p.stderr.read()) == (0, b"")
        # The ready output never reached a reader: it was dropped at exit.
        assert read_for(r, 5) == filler
    finally:
        os.close(r)


@pytest.mark.parametrize("role", ["host", "host --json", "connect", "connect --json"])
def test_a_ready_output_that_cannot_be_written_ends_with_the_bare_error(bridge, tmp_path, role):
    if role.startswith("host"):
        args = host_args(bridge, tmp_path / "host.json")
    else:
        host, _ = bridge.start_host()
        args = [str(REMOTE), "connect", "--defer-auth", "--listen", "127.0.0.1:0", "--state",
                str(tmp_path / "client.json"), "--json", "--", host.ready["pairing"]]
    if "--json" not in role:
        args.remove("--json")
    with open("/dev/full", "wb") as full:
        r = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE, env=bridge.env(),
                           timeout=60)
    assert (r.returncode, r.stderr) == (1, NO_SPACE)


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own runtime needs descriptors under the same limit")
def test_no_descriptor_for_the_event_loop_fails_building_the_runtime(tmp_path):
    # The standard streams and one more: the loader opens the libraries one
    # at a time, and the reactor's descriptors do not fit.
    r = subprocess.run(["prlimit", "--nofile=4:4", str(REMOTE), "host", "--state", str(tmp_path / "h.json")],
                       stdin=subprocess.DEVNULL, capture_output=True, env=clean_env(HOME=str(tmp_path)), timeout=60)
    assert r.returncode == 101, r
    assert r.stderr.startswith(b"Failed building the Runtime: "), r.stderr
    assert r.stdout == b""
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own runtime needs descriptors under the same limit")
def test_an_interrupt_handler_that_cannot_be_installed_fails_after_the_ready_output(bridge, tmp_path, children):
    """The interrupt handler's descriptors are the last the host opens before
    its ready output. Lowering the descriptor limit from one at which the
    host serves, the first limit that fails is theirs."""
    state = tmp_path / "host.json"
    host, _ = bridge.start_host(state=state)
    top = max(int(fd) for fd in os.listdir(f"/proc/{host.pid}/fd")) + 1
    assert host.stop() == 0
    for limit in range(top + 1, 3, -1):
        r, w = os.pipe()
        child = Child(["prlimit", f"--nofile={limit}:{limit}", *host_args(bridge, state)], w, bridge.env())
        children.append(child)
        try:
            line = read_for(r, 40, until=b"\n")
        finally:
            os.close(r)
        assert line.startswith(b"{"), (limit, line, child.interrupt(), child.p.stderr.read())
        assert wait_until(lambda: child.p.poll() is not None or sigint_caught(child.p.pid), 20)
        if child.p.poll() is None:
            assert child.interrupt() == 0, limit
            continue
        assert json.loads(line)["event"] == "ready"
        assert (child.p.wait(), child.p.stderr.read()) == (1, b"Error: Too many open files (os error 24)\n")
        return
    pytest.fail("no limit failed at the interrupt handler")
