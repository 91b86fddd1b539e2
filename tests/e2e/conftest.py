"""Fixtures shared by the end-to-end tests: scratch state, relays, a running
bridge, a paired client, a private certificate authority. The helpers they
are built from are in helpers.py."""
import signal

import pytest

from helpers import Bridge, Relay, make_pki


@pytest.fixture
def home(tmp_path):
    """A private HOME for one test."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def relays():
    """Starts relays on free loopback ports (`relays(*options)`); each is
    killed when the test ends."""
    started = []

    def start(*args):
        r = Relay("--listen", "127.0.0.1:0", *args)
        started.append(r)
        return r

    yield start
    for r in started:
        r.stop(signal.SIGKILL)


@pytest.fixture
def relay_url(relays):
    """QUORVELS_RELAYS for a local relay: the host waits for one before its
    ready lines."""
    return relays().url


@pytest.fixture
def bridge(tmp_path):
    """A relay and an App Server on loopback; host and connect are started
    by the test."""
    b = Bridge(tmp_path)
    b.start_relay()
    b.start_app_server()
    yield b
    b.close()


@pytest.fixture
def paired(bridge):
    """The bridge with a host and a client paired through it."""
    host, _ = bridge.start_host()
    conn = bridge.start_connect(host.ready["pairing"])
    return bridge, host, conn


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A private CA and a relay certificate for localhost signed by it."""
    return make_pki(tmp_path_factory.mktemp("pki"))
