"""The command line and start-up as a user sees them: streams, statuses, files."""
import base64
import json
import os
import pathlib
import pwd
import shutil
import socket
import stat
import subprocess
import tempfile

import pytest

from helpers import RELAY, REMOTE, SANITIZED, clean_env, run


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["help"], ["help", "host"], ["help", "connect"],
                                  ["host", "--help"], ["connect", "-h"]])
def test_help_on_stdout_status_zero(args):
    r = run(args)
    assert r.returncode == 0
    assert b"Usage: quorvels-remote" in r.stdout
    assert r.stderr == b""


def test_no_arguments_prints_help_on_stderr_status_two():
    r = run([])
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr == run(["--help"]).stdout


@pytest.mark.parametrize("args,fragment", [
    (["--version"], b"unexpected argument '--version'"),
    (["bogus"], b"unrecognized subcommand 'bogus'"),
    (["host", "--target"], b"a value is required for '--target <TARGET>'"),
    (["host", "--target", "localhost:8787"], b"invalid value 'localhost:8787' for '--target <TARGET>'"),
    (["connect", "--listen", "localhost:9000", "X"], b"invalid value 'localhost:9000' for '--listen <LISTEN>'"),
    (["connect"], b"<PAIRING>"),
    (["connect", "CODE", "--pairing-stdin"], b"cannot be used with '--pairing-stdin'"),
    (["connect", "A", "B"], b"unexpected argument 'B'"),
])
def test_usage_errors_on_stderr_status_two(args, fragment, home):
    r = run(args, env=clean_env(HOME=str(home)))
    assert r.returncode == 2
    assert r.stdout == b""
    assert fragment in r.stderr
    assert list(home.iterdir()) == []


@pytest.mark.parametrize("target", ["0.0.0.0:8787", "10.0.0.1:80", "[::]:8787", "[::ffff:127.0.0.1]:8787"])
def test_host_refuses_a_non_loopback_target_before_touching_files(target, home):
    r = run(["host", "--target", target], env=clean_env(HOME=str(home)))
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == b"Error: target must be a loopback address\n"
    assert list(home.iterdir()) == []


def test_connect_refuses_a_non_loopback_listen_address(home):
    r = run(["connect", "--listen", "0.0.0.0:8787", "quorvels://connect/x"], env=clean_env(HOME=str(home)))
    assert r.returncode == 1
    assert r.stdout == b""
    assert list(home.iterdir()) == []


def test_without_home_the_default_path_fails_even_with_state(tmp_path):
    # No HOME, no DATA_DIR and a user id with no password entry.
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unknown user id")
    env = clean_env(HOME=None)
    r = subprocess.run(["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", str(REMOTE),
                        "host", "--state", str(tmp_path / "h.json")],
                       env=env, capture_output=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr == b"Error: home directory is unavailable\n"
    assert not (tmp_path / "h.json").exists()


def test_host_creates_its_state_file_with_mode_0600(home, relay_url):
    # With --parent-stdio and nothing on stdin the host stops right after
    # its ready lines.
    r = run(["host", "--parent-stdio", "--target", "[::1]:8787"], env=clean_env(HOME=str(home), QUORVELS_RELAYS=relay_url),
            input=b"")
    state = home / ".merrowind/orvane/remote/host.json"
    assert state.exists()
    assert stat.S_IMODE(state.stat().st_mode) == 0o600
    text = state.read_text()
    assert text.startswith('{\n  "secretKey": "') and text.endswith('",\n  "peers": []\n}\n')
    assert r.returncode == 0
    lines = r.stdout.decode().split("\n")
    assert lines[0] == "Remote machine ready"
    assert lines[1] == "App Server: http://[::1]:8787"
    assert lines[2].startswith("Pairing code (single use): quorvels://connect/endpoint/")
    assert lines[3:] == [""]


def test_data_dir_moves_the_state_root(tmp_path, home, relay_url):
    run(["host", "--parent-stdio"], env=clean_env(HOME=str(home), DATA_DIR=str(tmp_path / "data"), QUORVELS_RELAYS=relay_url),
        input=b"")
    assert (tmp_path / "data/remote/host.json").exists()
    assert not (home / ".merrowind").exists()


def test_damaged_state_file_is_reported_with_its_cause_and_kept(tmp_path):
    state = tmp_path / "h.json"
    state.write_text('{"secretKey": "zz"}')
    r = run(["host", "--state", str(state)], env=clean_env(HOME=str(tmp_path)))
    assert r.returncode == 1
    assert r.stderr == (b"Error: stored secret key is invalid\n\nCaused by:\n"
                        b"    invalid character 'z' at position 0\n")
    assert state.read_text() == '{"secretKey": "zz"}'


def test_unparsable_state_file_names_the_path(tmp_path):
    state = tmp_path / "h.json"
    state.write_text("[1, 2]")
    r = run(["host", "--state", str(state)], env=clean_env(HOME=str(tmp_path)))
    assert r.returncode == 1
    assert r.stderr.startswith(b"Error: failed to parse " + bytes(state) + b"\n\nCaused by:\n    ")


@pytest.fixture
def public_tmp():
    """A scratch directory that an unprivileged user can reach (pytest's own
    temporary directories are private to root)."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="quorvels-ro-", dir="/tmp"))
    os.chmod(top, 0o755)
    yield top
    for p in top.rglob("*"):
        if p.is_dir():
            os.chmod(p, 0o755)
    shutil.rmtree(top)


def test_read_only_state_directory(public_tmp):
    """A directory that the user cannot write: the temporary file cannot be
    created, the error names it, and nothing is left behind."""
    if os.geteuid() != 0:
        pytest.skip("runs the binary as an unprivileged user through setpriv")
    nobody = pwd.getpwnam("nobody")
    tmp_path = public_tmp
    d = tmp_path / "ro"
    d.mkdir()
    os.chmod(d, 0o555)
    r = subprocess.run(["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
                        str(REMOTE), "host", "--state", str(d / "host.json")],
                       env=clean_env(HOME=str(tmp_path)), capture_output=True, timeout=30)
    assert r.returncode == 1
    first = r.stderr.split(b"\n")[0]
    assert first.startswith(b"Error: failed to create " + bytes(d / "host.") )
    assert first.endswith(b".tmp")
    assert b"Permission denied" in r.stderr
    assert list(d.iterdir()) == []


@pytest.mark.parametrize("kind", ["host", "connect"])
@pytest.mark.parametrize("state, failed_at", [
    # The state file's own directory cannot be entered: its temporary file
    # is what cannot be created.
    ("private/host.json", "private/host."),
    # A directory on the way cannot be entered: the missing one below it is.
    ("private/more/host.json", "private/more"),
])
def test_state_in_a_directory_the_user_cannot_enter(public_tmp, kind, state, failed_at):
    """Nothing can be seen there, so the state counts as absent and the
    failure is reported where it is created."""
    if os.geteuid() != 0:
        pytest.skip("runs the binary as an unprivileged user through setpriv")
    nobody = pwd.getpwnam("nobody")
    (public_tmp / "private" / "more").mkdir(parents=True)
    os.chmod(public_tmp / "private", 0o700)
    r = subprocess.run(["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
                        str(REMOTE), *state_args(kind, public_tmp / state)],
                       env=clean_env(HOME=str(public_tmp)), capture_output=True, timeout=30)
    assert r.returncode == 1, r
    first = r.stderr.split(b"\n")[0]
    assert first.startswith(b"Error: failed to create " + bytes(public_tmp / failed_at)), r.stderr
    assert b"Caused by:\n    Permission denied (os error 13)" in r.stderr, r.stderr
    assert r.stdout == b""


def test_invalid_log_directive_is_reported_and_ignored(tmp_path):
    r = run(["host", "--target", "0.0.0.0:1"], env=clean_env(HOME=str(tmp_path), SPDLOG_LEVEL="nonsense=lots"))
    assert r.returncode == 1
    assert b"nonsense=lots" in r.stderr
    assert r.stderr.endswith(b"Error: target must be a loopback address\n")
    assert r.stdout == b""


def test_connect_with_bad_utf8_on_stdin(tmp_path):
    r = run(["connect", "--pairing-stdin"], env=clean_env(HOME=str(tmp_path)), input=b"\xff\xfe\n")
    assert r.returncode == 1
    assert r.stderr == b"Error: stream did not contain valid UTF-8\n"
    assert r.stdout == b""


# ---------------------------------------------------------------------------
# State files: secrets in errors, symbolic links, one process per file.

KEY = "8f3a6c4b9d2e1f0a7b5c3d1e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a"


def offline_pairing_code():
    """A well-formed pairing code for a host that does not exist (the RFC 8032
    test key as its id, no addresses): enough for connect to reach its key
    file."""
    public = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
    ticket = b"\x00" + public + b"\x00"
    body = base64.b32encode(ticket).decode().rstrip("=").lower()
    return f"quorvels://connect/endpoint/{body}?invite={'00' * 32}"


def state_args(kind, path):
    if kind == "host":
        return ["host", "--state", str(path)]
    return ["connect", "--listen", "127.0.0.1:0", "--state", str(path), offline_pairing_code()]


def shows_part_of_key(data):
    return any(KEY[i:i + 8].encode() in data for i in range(len(KEY) - 7))


@pytest.mark.parametrize("kind", ["host", "connect"])
@pytest.mark.parametrize("contents", [
    '{\n  "secretKey": "' + KEY,
    '{\n  "secretKey": "' + KEY + '\\q"\n}',
    '{\n  "secretKey": "' + KEY + '\x01"\n}',
    '{\n  "secretKey": "' + KEY[:32] + '\n' + KEY[32:] + '"\n}',
], ids=["cut-off", "bad-escape", "control-character", "line-break"])
def test_damaged_state_file_never_shows_the_key(tmp_path, kind, contents):
    state = tmp_path / "state.json"
    state.write_text(contents)
    r = run(state_args(kind, state), env=clean_env(HOME=str(tmp_path)))
    assert r.returncode == 1, r
    assert r.stderr.startswith(b"Error: failed to parse " + bytes(state) + b"\n\nCaused by:\n    parse error at line ")
    assert not shows_part_of_key(r.stderr + r.stdout), r.stderr
    assert state.read_text() == contents


def test_dangling_link_is_an_error_and_stays_a_link(tmp_path):
    link = tmp_path / "host.json"
    link.symlink_to(tmp_path / "gone" / "host.json")
    for kind in ("host", "connect"):
        r = run(state_args(kind, link), env=clean_env(HOME=str(tmp_path)))
        assert r.returncode == 1, r
        assert r.stderr.startswith(b"Error: failed to read " + bytes(link) + b"\n"), r.stderr
        assert b"does not exist" in r.stderr
        assert link.is_symlink()
        assert not (tmp_path / "gone").exists()


def test_link_loop_is_an_error_and_stays_a_link(tmp_path):
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    a.symlink_to(b)
    b.symlink_to(a)
    for kind in ("host", "connect"):
        r = run(state_args(kind, a), env=clean_env(HOME=str(tmp_path)))
        assert r.returncode == 1, r
        assert bytes(a) in r.stderr.split(b"\n")[0], r.stderr
        assert b"Too many levels of symbolic links" in r.stderr
        assert a.is_symlink() and b.is_symlink()
        assert sorted(p.name for p in tmp_path.iterdir()) == ["a.json", "b.json"]


def test_link_the_user_cannot_follow_is_an_error(public_tmp):
    """A link into a directory the user may not enter: neither absent nor
    replaced."""
    if os.geteuid() != 0:
        pytest.skip("runs the binary as an unprivileged user through setpriv")
    nobody = pwd.getpwnam("nobody")
    private = public_tmp / "private"
    private.mkdir()
    (private / "host.json").write_text('{"secretKey": "' + KEY + '"}')
    os.chmod(private, 0o700)
    link = public_tmp / "host.json"
    link.symlink_to(private / "host.json")
    for kind in ("host", "connect"):
        r = subprocess.run(["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
                            str(REMOTE), *state_args(kind, link)],
                           env=clean_env(HOME=str(public_tmp)), capture_output=True, timeout=30)
        assert r.returncode == 1, r
        assert bytes(link) in r.stderr.split(b"\n")[0], r.stderr
        assert b"Permission denied" in r.stderr
        assert link.is_symlink()
    os.chmod(private, 0o755)
    assert (private / "host.json").read_text() == '{"secretKey": "' + KEY + '"}'


def test_working_link_keeps_its_identity_and_stays_a_link(tmp_path, relay_url):
    target = tmp_path / "real" / "host.json"
    target.parent.mkdir()
    link = tmp_path / "links" / "host.json"
    link.parent.mkdir()
    link.symlink_to(os.path.relpath(target, link.parent))
    env = clean_env(HOME=str(tmp_path), QUORVELS_RELAYS=relay_url)
    ids = []
    # Created at the target, then run twice through the link.
    for state in (target, link, link):
        r = run(["host", "--json", "--parent-stdio", "--state", str(state)], env=env, input=b"")
        assert r.returncode == 0, r
        ids.append(json.loads(r.stdout.split(b"\n")[0])["endpointId"])
        assert link.is_symlink()
        assert target.read_text().startswith('{\n  "secretKey": "')
        assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert ids[0] == ids[1] == ids[2]
    # No temporary file is left beside the link or the target.
    assert [p.name for p in link.parent.iterdir()] == ["host.json"]
    assert sorted(p.name for p in target.parent.iterdir()) == ["host.json", "host.json.lock"]


def test_second_host_on_one_state_file_fails_and_the_first_goes_on(bridge):
    state = bridge.tmp / "host.json"
    first, _ = bridge.start_host(state=state)
    before = state.read_bytes()
    r = subprocess.run([str(REMOTE), "host", "--target", f"127.0.0.1:{bridge.app_port}", "--json",
                        "--state", str(state)], env=bridge.env(), capture_output=True, timeout=30)
    assert r.returncode == 1, r
    assert r.stdout == b""
    assert r.stderr == b"Error: another process is using " + bytes(state) + b"\n"
    assert first.p.poll() is None
    assert state.read_bytes() == before
    # The first host still pairs a client.
    conn = bridge.start_connect(first.ready["pairing"])
    assert conn.ready["remoteEndpointId"] == first.ready["endpointId"]


def test_second_connect_on_one_key_file_fails_and_the_first_goes_on(bridge):
    host, _ = bridge.start_host()
    key = bridge.tmp / "client.json"
    first = bridge.start_connect(host.ready["pairing"], state=key)
    r = subprocess.run([str(REMOTE), "connect", "--listen", "127.0.0.1:0", "--json", "--state", str(key),
                        host.ready["pairing"]], env=bridge.env(), capture_output=True, timeout=30)
    assert r.returncode == 1, r
    assert r.stdout == b""
    assert r.stderr == b"Error: another process is using " + bytes(key) + b"\n"
    assert first.p.poll() is None
    with socket.create_connection(("127.0.0.1", first.port)) as s:
        s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    assert reply.endswith(b"hello from the App Server\n"), reply


def test_two_hosts_started_at_once_make_one_identity(bridge):
    state = bridge.tmp / "fresh" / "host.json"
    args = [str(REMOTE), "host", "--target", f"127.0.0.1:{bridge.app_port}", "--json", "--state", str(state)]
    both = [bridge.start(args, env=bridge.env()) for _ in range(2)]
    # Each either prints its ready object or ends (end of output).
    lines = [p.json_line(40) for p in both]
    ready = [json.loads(line) for line in lines if line]
    assert len(ready) == 1, lines
    loser = both[lines.index(None)]
    assert loser.p.wait(10) == 1
    assert loser.stderr() == b"Error: another process is using " + bytes(state) + b"\n"
    # The file holds the winner's identity.
    winner = both[1 - lines.index(None)]
    assert winner.stop() == 0
    again, _ = bridge.start_host(state=state)
    assert again.ready["endpointId"] == ready[0]["endpointId"]


# ---------------------------------------------------------------------------
# Settings that can never work end the command at once.

@pytest.mark.parametrize("kind", ["host", "connect"])
@pytest.mark.parametrize("value,named", [
    ("127.0.0.1:9", [b'"127.0.0.1:9"']),
    ("relay.example.net, ftp://a/", [b'"relay.example.net"', b'"ftp://a/"']),
])
def test_unusable_relay_list_is_refused(tmp_path, kind, value, named):
    state = tmp_path / "state.json"
    r = run(state_args(kind, state) + ["--parent-stdio"], env=clean_env(HOME=str(tmp_path), QUORVELS_RELAYS=value),
            input=b"")
    assert r.returncode == 1, r
    assert r.stdout == b""
    first = r.stderr.split(b"\n")[0]
    assert first.startswith(b"Error: QUORVELS_RELAYS names no usable relay"), r.stderr
    for entry in named:
        assert entry in first
    assert not state.exists()


@pytest.mark.parametrize("kind", ["host", "connect"])
@pytest.mark.parametrize("variable,value,scheme", [
    ("HTTPS_PROXY", "https://127.0.0.1:3128", b'"https"'),
    ("https_proxy", "https://user:secretpw@127.0.0.1:3128/", b'"https"'),
    ("HTTP_PROXY", "socks5://127.0.0.1:1080", b'"socks5"'),
])
def test_proxy_that_cannot_carry_relay_links_is_refused(tmp_path, relay_url, kind, variable, value, scheme):
    state = tmp_path / "state.json"
    r = run(state_args(kind, state) + ["--parent-stdio"],
            env=clean_env(HOME=str(tmp_path), QUORVELS_RELAYS=relay_url, **{variable: value}), input=b"")
    assert r.returncode == 1, r
    assert r.stdout == b""
    assert r.stderr.startswith(b"Error: " + variable.encode() + b" "), r.stderr
    assert scheme in r.stderr
    assert b"secretpw" not in r.stderr
    assert not state.exists()


# ---------------------------------------------------------------------------
# The process's own limits.

def closed_pipe():
    """The write end of a pipe whose reader has already gone."""
    r, w = os.pipe()
    os.close(r)
    return w


def run_with_closed_stdout(args, err_path, env):
    """Runs `args` with standard output a pipe whose reader has gone and
    standard input held open, to its end; returns (status, standard error)."""
    w = closed_pipe()
    with open(err_path, "wb") as err:
        try:
            p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=w, stderr=err, env=env)
        finally:
            os.close(w)
    try:
        status = p.wait(60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdin.close()
    return status, err_path.read_bytes()


def test_host_with_closed_stdout_reports_the_broken_pipe(tmp_path, relay_url):
    # Standard input stays open: only the failed ready line can end the host.
    status, err = run_with_closed_stdout(
        [str(REMOTE), "host", "--json", "--parent-stdio", "--state", str(tmp_path / "h.json")],
        tmp_path / "err", clean_env(HOME=str(tmp_path), QUORVELS_RELAYS=relay_url))
    assert status == 1, err
    assert err == b"Error: Broken pipe (os error 32)\n", err


def test_relay_with_closed_stdout_reports_the_broken_pipe(tmp_path):
    status, err = run_with_closed_stdout([str(RELAY), "--listen", "127.0.0.1:0"], tmp_path / "err", clean_env())
    assert status == 1, err
    assert err.startswith(b"Error: failed to write the ready line to standard output\n"), err
    assert b"Broken pipe" in err


def test_thread_limit_fails_building_the_runtime(public_tmp):
    """Below the threads the runtime needs (the main thread, which runs
    everything asynchronous, and the blocking pool's two), the program says
    so and ends; it never hangs."""
    if os.geteuid() != 0:
        pytest.skip("the limit is enforced for an unprivileged user, switched to through setpriv")
    needed = 3
    # A user id of its own: the limit counts every thread of the user.
    uid = 61000 + os.getpid() % 4000
    env = clean_env(HOME=str(public_tmp))
    if SANITIZED:
        # The leak check at exit needs a thread of its own, which the limit
        # forbids.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    for limit in [n for n in (1, 2, 3) if n < needed]:
        r = subprocess.run(["prlimit", f"--nproc={limit}:{limit}", "setpriv", f"--reuid={uid}", f"--regid={uid}",
                            "--clear-groups", str(REMOTE), "host", "--state", str(public_tmp / "h.json")],
                           env=env, capture_output=True, timeout=60)
        assert r.returncode == 101, (limit, r)
        assert r.stderr.startswith(b"Failed building the Runtime: "), (limit, r.stderr)
        assert r.stdout == b""
    assert list(public_tmp.iterdir()) == []
