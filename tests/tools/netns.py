"""Network namespaces for tests: unique names per run, always removed.

Every namespace made through `Namespaces` is deleted by `close()`, after the
processes still running in it (all started by the test) are ended by pid.
Names carry the test process's pid and a counter, so parallel runs and
leftovers of a crashed run never collide.
"""
import ctypes
import itertools
import os
import shutil
import signal
import subprocess
import time

_counter = itertools.count()
CLONE_NEWNET = 0x40000000


def available():
    """None when this process can make network namespaces, else why not."""
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    if not shutil.which("ip") or not shutil.which("iptables"):
        return "needs ip and iptables"
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun"
    return None


def sh(*args, check=True, input=None):
    """Runs one command (no shell) and returns its standard output as text."""
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, input=input, timeout=30)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def setns(fd):
    """Moves the calling thread into the network namespace open at `fd`."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"setns: {os.strerror(e)}")


def enter(name):
    """A pre-exec hook (Popen's preexec_fn) that starts the child inside
    namespace `name`; the child's pid stays the program's own, unlike
    under `ip netns exec` with a wrapper."""
    path = f"/run/netns/{name}"

    def hook():
        fd = os.open(path, os.O_RDONLY)
        try:
            setns(fd)
        except OSError:
            os._exit(126)
        os.close(fd)
    return hook


def netns_pids(name):
    out = sh("ip", "netns", "pids", name, check=False)
    return [int(p) for p in out.split() if p.isdigit()]


class Namespaces:
    """A set of namespaces that ends together; use as a context manager."""

    def __init__(self, tag="ns"):
        self.prefix = f"qv{os.getpid()}{tag}{next(_counter)}"
        self.names = []

    def add(self, role):
        """Makes the namespace for `role` with its loopback up; returns its name."""
        name = f"{self.prefix}-{role}"
        sh("ip", "netns", "add", name)
        self.names.append(name)
        sh("ip", "-n", name, "link", "set", "lo", "up")
        return name

    def veth(self, a, dev_a, b, dev_b, addr_a=None, addr_b=None):
        """Joins namespaces `a` and `b` with a veth pair (`dev_a` in `a`,
        `dev_b` in `b`), gives each end its address/prefix when one is
        named, and brings both ends up."""
        sh("ip", "-n", a, "link", "add", dev_a, "type", "veth", "peer", "name", dev_b, "netns", b)
        for ns, dev, addr in ((a, dev_a, addr_a), (b, dev_b, addr_b)):
            if addr:
                sh("ip", "-n", ns, "addr", "add", addr, "dev", dev)
            sh("ip", "-n", ns, "link", "set", dev, "up")

    def exec(self, name, *args, check=True):
        """Runs one command inside namespace `name` and returns its output."""
        return sh("ip", "netns", "exec", name, *args, check=check)

    def close(self):
        for name in reversed(self.names):
            pids = netns_pids(name)
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 5
            while pids and time.monotonic() < deadline:
                pids = netns_pids(name)
                time.sleep(0.05)
            sh("ip", "netns", "del", name, check=False)
        self.names = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
