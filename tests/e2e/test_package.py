"""The installed layout and the Debian package, both made from this build
tree: `cmake --install` puts the programs, the systemd units and the manual
pages under the prefix; `cpack -G DEB` makes a package whose Depends line
names the shared libraries the programs link, and whose contents run from
a root of their own."""
import shutil
import subprocess

import pytest

from helpers import BUILD, clean_env

INSTALLED = [
    "bin/quorvels-remote",
    "bin/quorvels-relay",
    "lib/systemd/system/quorvels-relay.service",
    "lib/systemd/user/quorvels-remote-host.service",
    "share/man/man1/quorvels-remote.1",
    "share/man/man8/quorvels-relay.8",
]


def run(args, **kw):
    p = subprocess.run(args, capture_output=True, text=True, timeout=300, env=clean_env(), **kw)
    assert p.returncode == 0, f"{args}: {p.stdout}\n{p.stderr}"
    return p.stdout


def test_install_puts_everything_under_the_prefix(tmp_path):
    prefix = tmp_path / "p"
    run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)])
    for rel in INSTALLED:
        assert (prefix / rel).is_file(), rel
    for prog in ("quorvels-remote", "quorvels-relay"):
        assert run([str(prefix / "bin" / prog), "--help"]).startswith(("Usage: quorvels-relay", "Private bridge"))
    unit = (prefix / "lib/systemd/system/quorvels-relay.service").read_text()
    assert "ExecStart=/usr/bin/quorvels-relay $QUORVELS_RELAY_OPTS\n" in unit


@pytest.mark.parametrize("unit,scope", [
    ("lib/systemd/system/quorvels-relay.service", []),
    ("lib/systemd/user/quorvels-remote-host.service", ["--user"]),
])
def test_units_pass_systemd_analyze(tmp_path, unit, scope):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    prefix = tmp_path / "p"
    run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)])
    # Checked as installed, pointing at the programs under the prefix.
    text = (prefix / unit).read_text().replace("/usr/bin/", f"{prefix}/bin/")
    checked = tmp_path / (prefix / unit).name
    checked.write_text(text)
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    p = subprocess.run(["systemd-analyze", *scope, "verify", "--man=no", str(checked)], capture_output=True,
                       text=True, timeout=120, env=clean_env(XDG_RUNTIME_DIR=str(runtime)))
    assert p.returncode == 0 and p.stderr == "", p.stderr


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if shutil.which("dpkg-shlibdeps") is None:
        pytest.fail("dpkg-shlibdeps is missing: scripts/setup installs dpkg-dev")
    out = tmp_path_factory.mktemp("deb")
    run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)])
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def test_package_depends_on_the_libraries_it_links(package):
    depends = run(["dpkg-deb", "-f", str(package), "Depends"])
    names = {d.strip().split()[0] for d in depends.replace("|", ",").split(",") if d.strip()}
    for lib in ("libngtcp2", "libsodium", "libgnutls30", "libssl3", "libc6", "libstdc++6"):
        assert any(n.startswith(lib) for n in names), (lib, depends)


def test_package_contents_run_from_a_root_of_their_own(package, tmp_path):
    listing = run(["dpkg-deb", "-c", str(package)])
    for path in ("./usr/bin/quorvels-remote", "./usr/bin/quorvels-relay",
                 "./usr/lib/systemd/system/quorvels-relay.service",
                 "./usr/lib/systemd/user/quorvels-remote-host.service",
                 "./usr/share/man/man8/quorvels-relay.8"):
        assert f" {path}\n" in listing, path
    root = tmp_path / "root"
    run(["dpkg-deb", "-x", str(package), str(root)])
    help_text = run([str(root / "usr/bin/quorvels-relay"), "--help"])
    assert help_text.startswith("Usage: quorvels-relay --listen ADDR:PORT")
    assert "--allowed-ids FILE" in help_text
    # The package tells systemd about its units and enables nothing.
    postinst = run(["dpkg-deb", "-I", str(package), "postinst"])
    assert "systemctl daemon-reload" in postinst
    assert "systemctl enable" not in postinst and "systemctl start" not in postinst
