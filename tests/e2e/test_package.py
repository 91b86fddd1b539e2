"""The installed layout and the Debian package, both made from this build
tree: `cmake --install` puts the programs, the systemd units (running the
programs under the prefix it installs to), the compressed manual pages and
the documentation under the prefix; `cpack -G DEB` makes a package that
lintian finds clean, built with Debian's hardening flags, whose Depends line
names the shared libraries the programs link and what the units and
maintainer scripts call, and whose contents run from a root of their own.

What the maintainer scripts do on a running system (install, upgrade,
remove, purge) is tested by scripts/package-lifecycle, in a Debian 12 root
booted with systemd-nspawn."""
import re
import shutil
import subprocess

import pytest

from helpers import BUILD, SANITIZED, clean_env

INSTALLED = [
    "bin/quorvels-remote",
    "bin/quorvels-relay",
    "lib/systemd/system/quorvels-relay.service",
    "lib/systemd/system-preset/90-quorvels-relay.preset",
    "lib/systemd/user/quorvels-remote-host.service",
    "share/man/man1/quorvels-remote.1.gz",
    "share/man/man8/quorvels-relay.8.gz",
    "share/doc/quorvels-remote/copyright",
    "share/doc/quorvels-remote/changelog.gz",
    "share/doc/quorvels-remote/DEPLOY.md",
]

UNITS = [
    # unit, systemd-analyze scope, highest exposure allowed
    ("lib/systemd/system/quorvels-relay.service", [], 2.0),
    ("lib/systemd/user/quorvels-remote-host.service", ["--user"], 5.0),
]


def run(args, **kw):
    p = subprocess.run(args, capture_output=True, text=True, timeout=300, env=clean_env(), **kw)
    assert p.returncode == 0, f"{args}: {p.stdout}\n{p.stderr}"
    return p.stdout


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """An install to a prefix that is not /usr."""
    p = tmp_path_factory.mktemp("install") / "p"
    run(["cmake", "--install", str(BUILD), "--prefix", str(p)])
    return p


def test_install_puts_everything_under_the_prefix(prefix):
    for rel in INSTALLED:
        assert (prefix / rel).is_file(), rel
    for prog in ("quorvels-remote", "quorvels-relay"):
        assert run([str(prefix / "bin" / prog), "--help"]).startswith(("Usage: quorvels-relay", "Private bridge"))
    relay = (prefix / "lib/systemd/system/quorvels-relay.service").read_text()
    assert f"\nExecStart={prefix}/bin/quorvels-relay $QUORVELS_RELAY_OPTS\n" in relay
    host = (prefix / "lib/systemd/user/quorvels-remote-host.service").read_text()
    assert f"\nExecStart={prefix}/bin/quorvels-remote host --target" in host
    assert "/usr/bin" not in relay + host
    assert "\nEnvironment=NO_COLOR=1\n" in host
    for page in ("share/man/man1/quorvels-remote.1.gz", "share/man/man8/quorvels-relay.8.gz"):
        assert run(["gzip", "-t", str(prefix / page)]) == ""


@pytest.mark.parametrize("unit,scope,limit", UNITS)
def test_units_pass_systemd_analyze(prefix, tmp_path, unit, scope, limit):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    checked = prefix / unit
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = clean_env(XDG_RUNTIME_DIR=str(runtime))
    p = subprocess.run(["systemd-analyze", *scope, "verify", "--man=no", str(checked)], capture_output=True,
                       text=True, timeout=120, env=env)
    assert p.returncode == 0 and p.stderr == "", p.stderr
    # The exposure score of its sandboxing, as `systemd-analyze security`
    # reports it for the unit once installed.
    p = subprocess.run(["systemd-analyze", *scope, "security", "--offline=yes", "--no-pager", str(checked)],
                       capture_output=True, text=True, timeout=120, env=env)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+) ", p.stdout)
    assert m, p.stdout + p.stderr
    assert float(m.group(1)) <= limit, p.stdout


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if shutil.which("dpkg-shlibdeps") is None:
        pytest.fail("dpkg-shlibdeps is missing: scripts/setup installs dpkg-dev")
    out = tmp_path_factory.mktemp("deb")
    run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)])
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def test_package_depends_on_what_it_uses(package):
    depends = run(["dpkg-deb", "-f", str(package), "Depends"])
    names = {d.strip().split()[0] for d in depends.replace("|", ",").split(",") if d.strip()}
    # The libraries the programs link; deb-systemd-helper and -invoke
    # (init-system-helpers) for the maintainer scripts; /bin/kill (procps)
    # for the relay's reload.
    for pkg in ("libngtcp2", "libsodium", "libgnutls30", "libssl3", "libc6", "libstdc++6",
                "init-system-helpers", "procps"):
        assert any(n.startswith(pkg) for n in names), (pkg, depends)
    assert "ca-certificates" in run(["dpkg-deb", "-f", str(package), "Recommends"])
    unit = subprocess.run(f"dpkg-deb --fsys-tarfile {package} | tar -xO ./usr/lib/systemd/system/quorvels-relay.service",
                          shell=True, capture_output=True, text=True, check=True).stdout
    assert "\nExecReload=/bin/kill -HUP $MAINPID\n" in unit


def test_package_is_lintian_clean_and_hardened(package):
    if shutil.which("lintian") is None:
        pytest.fail("lintian is missing: scripts/setup installs it")
    # -I: the informational tags too, among them those of a binary built
    # without the hardening flags (hardening-no-fortify-functions...).
    p = subprocess.run(["lintian", "-I", "--no-tag-display-limit", str(package)], capture_output=True, text=True,
                       timeout=300, env=clean_env())
    tags = [line for line in p.stdout.splitlines() if re.match(r"^[EWI]: ", line)]
    assert not [t for t in tags if t.startswith(("E:", "W:"))], p.stdout
    # The sanitizer trees are built without them (the fortified calls and
    # the sanitizers' interceptors do not mix).
    if not SANITIZED:
        assert not [t for t in tags if "hardening" in t], p.stdout
    assert p.returncode == 0, p.stdout + p.stderr


def test_package_contents_run_from_a_root_of_their_own(package, tmp_path):
    listing = run(["dpkg-deb", "-c", str(package)])
    for path in ("./usr/bin/quorvels-remote", "./usr/bin/quorvels-relay",
                 "./usr/lib/systemd/system/quorvels-relay.service",
                 "./usr/lib/systemd/user/quorvels-remote-host.service",
                 "./usr/share/man/man8/quorvels-relay.8.gz",
                 "./usr/share/doc/quorvels-remote/copyright"):
        assert f" {path}\n" in listing, path
    root = tmp_path / "root"
    run(["dpkg-deb", "-x", str(package), str(root)])
    help_text = run([str(root / "usr/bin/quorvels-relay"), "--help"])
    assert help_text.startswith("Usage: quorvels-relay --listen ADDR:PORT")
    assert "--allowed-ids FILE" in help_text
    assert "ExecStart=/usr/bin/quorvels-relay " in (root / "usr/lib/systemd/system/quorvels-relay.service").read_text()
    # The version is the changelog's.
    version = run(["dpkg-deb", "-f", str(package), "Version"]).strip()
    changelog = subprocess.run(["gzip", "-dc", str(root / "usr/share/doc/quorvels-remote/changelog.gz")],
                               capture_output=True, text=True, check=True).stdout
    assert changelog.startswith(f"quorvels-remote ({version}) "), changelog
    for script in ("postinst", "prerm", "postrm"):
        text = run(["dpkg-deb", "-I", str(package), script])
        assert text.startswith("#!/bin/sh\n"), script
