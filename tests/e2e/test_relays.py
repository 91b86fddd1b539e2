"""Two relays listed on both sides, and no direct path: host, client, relays
and App Server share a network namespace of their own in which every UDP
datagram is dropped, so the relays (TCP) are the only way between host and
client. A paired client keeps its host when the host's home relay dies, and
a client that knows only the host's id finds it through the address
directory of either relay alone."""
import json
import re
import sys

import pytest

from helpers import HERE, RELAY, REMOTE, Proc, clean_env, hello, id_only, relay_metrics, wait_for
from netns import Namespaces, available

pytestmark = pytest.mark.skipif(available() is not None, reason=available() or "")

LOOKUPS_FOUND = 'quorvels_relay_directory_lookups_total{result="found"}'
STORED = 'quorvels_relay_directory_publishes_total{result="stored"}'


class RelaysLab:
    """The namespace and every process started in it, each ended by its pid;
    their output goes to files in the test's directory."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.procs = []
        self.ns = Namespaces("relays")
        self.name = self.ns.add("only")
        for chain in ("INPUT", "OUTPUT"):
            self.ns.exec(self.name, "iptables", "-A", chain, "-p", "udp", "-j", "DROP")
        self.prefix = ("ip", "netns", "exec", self.name)
        self.clients = 0

    def close(self):
        for p in reversed(self.procs):
            p.stop(timeout=5)
        self.ns.close()

    def start(self, name, args, env=None):
        p = Proc(args, env=env, netns=self.name, log=self.tmp / name)
        self.procs.append(p)
        return p

    def relay(self, name):
        r = self.start(name, [RELAY, "--listen", "127.0.0.1:0"])
        m = r.wait_line(r"^quorvels-relay ready url=(\S+)", 30)
        assert m, r.tail()
        r.url = m.group(1)
        return r

    def app_server(self):
        app = self.start("app", [sys.executable, HERE / "app_server.py", "--port", "0"])
        m = app.wait_line(r"^ready (\d+)", 30)
        assert m, app.tail()
        self.app_port = int(m.group(1))
        return app

    def env(self, who, relays):
        home = self.tmp / f"home-{who}"
        home.mkdir(exist_ok=True)
        return clean_env(HOME=str(home), QUORVELS_RELAYS=",".join(relays), SPDLOG_LEVEL="overlay=info",
                         NO_COLOR="1")

    @staticmethod
    def ready(proc):
        m = proc.wait_line(r'^(\{.*"event":"ready".*\})$', 60)
        assert m, proc.tail()
        proc.ready = json.loads(m.group(1))
        return proc

    def host(self, relays):
        args = [REMOTE, "host", "--target", f"127.0.0.1:{self.app_port}", "--state", self.tmp / "host.json", "--json"]
        host = self.ready(self.start("host", args, env=self.env("host", relays)))
        m = host.wait_line(r"home relay relay=(\S+)", 5)
        assert m, host.tail()
        host.home = m.group(1)
        return host

    def connect(self, code, relays):
        """A client (always the same identity) on a port of its own."""
        self.clients += 1
        port = 18000 + self.clients
        args = [REMOTE, "connect", "--listen", f"127.0.0.1:{port}", "--json", "--state", self.tmp / "client.json",
                "--", code]
        conn = self.ready(self.start(f"client{self.clients}", args, env=self.env("client", relays)))
        conn.port = port
        return conn

    def hello(self, conn):
        return hello(conn.port, prefix=self.prefix)

    def metric(self, relay, name):
        return relay_metrics(relay.url, netns=self.name)[1].get(name, 0)


@pytest.fixture
def lab(tmp_path):
    lab = RelaysLab(tmp_path)
    try:
        lab.relays = [lab.relay("relay-a"), lab.relay("relay-b")]
        lab.app_server()
        yield lab
    finally:
        lab.close()


def home_and_other(lab, host):
    home = next(r for r in lab.relays if r.url == host.home)
    other = next(r for r in lab.relays if r is not home)
    return home, other


def test_a_paired_client_keeps_its_host_when_the_home_relay_dies(lab):
    urls = [r.url for r in lab.relays]
    host = lab.host(urls)
    home, other = home_and_other(lab, host)
    conn = lab.connect(host.ready["pairing"], urls)
    assert lab.hello(conn)
    relayed = lab.metric(other, "quorvels_relay_bytes_relayed_total")

    home.kill()
    # The same client, without a restart: both ends look for each other
    # through the relay that is left, and requests keep being answered.
    for _ in range(3):
        assert lab.hello(conn), conn.tail()
    assert host.wait_line(rf"home relay changed relay={re.escape(other.url)} ", 60), host.tail()
    assert lab.metric(other, "quorvels_relay_bytes_relayed_total") > relayed
    assert lab.hello(conn)
    assert host.alive() and conn.alive()


def test_a_client_that_knows_only_the_hosts_id_finds_it_through_either_relay(lab):
    urls = [r.url for r in lab.relays]
    host = lab.host(urls)
    home, other = home_and_other(lab, host)
    # Paired once (the invite admits one new client); later runs of the same
    # client are known to the host.
    first = lab.connect(host.ready["pairing"], urls)
    assert lab.hello(first)
    assert first.stop() == 0
    code = id_only(host.ready["pairing"])

    # Knowing only the home relay: its directory says where the host is
    # (once the host has published there).
    assert wait_for(lambda: lab.metric(home, STORED) >= 1, 60)
    conn = lab.connect(code, [home.url])
    assert lab.hello(conn)
    assert conn.stop() == 0
    assert lab.metric(home, LOOKUPS_FOUND) >= 1

    # The home relay dies: the host moves home to the other relay and
    # publishes its address there again; a client that knows only that
    # relay, the one left, finds the host through it.
    stored = lab.metric(other, STORED)
    home.kill()
    assert host.wait_line(rf"home relay changed relay={re.escape(other.url)} ", 60), host.tail()
    assert wait_for(lambda: lab.metric(other, STORED) > stored, 60)
    conn = lab.connect(code, [other.url])
    assert lab.hello(conn)
    assert lab.metric(other, LOOKUPS_FOUND) >= 1
    assert host.alive()
