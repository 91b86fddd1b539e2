"""Forwarded connections whose readers stall hold back only themselves: with
downloads nobody reads on the client's side, or uploads the App Server never
reads on the host's side, other requests through the same `connect` still
complete in full."""
import socket
import subprocess
import threading
import time

import pytest

import app_server

STALLED = 3
BIG = 512 << 20  # far more than any window
LIVE = 64 << 20


def stalled_download(port):
    """Asks for a huge body, reads the head of the answer, then stops reading."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(f"GET /bytes?n={BIG} HTTP/1.1\r\nHost: app\r\n\r\n".encode())
    head = s.recv(64)
    assert head.startswith(b"HTTP/1.1 200"), head
    return s


class StalledUpload:
    """Sends a huge body to a handler that never reads it, from a thread that
    goes on sending until the pipe behind it is full."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=None)
        self.sock.sendall(f"POST /stall HTTP/1.1\r\nHost: app\r\nContent-Length: {BIG}\r\n\r\n".encode())
        self.sent = 0
        threading.Thread(target=self._push, daemon=True).start()

    def _push(self):
        chunk = b"\0" * (64 << 10)
        try:
            while self.sent < BIG:
                self.sock.sendall(chunk)
                self.sent += len(chunk)
        except OSError:
            pass

    def close(self):
        self.sock.close()


def stalled_upload(port):
    return StalledUpload(port)


def wait_until_stalled(uploads):
    """Until no upload has moved a byte for a second: every buffer between
    the local program and the App Server is full (at most a minute)."""
    deadline = time.monotonic() + 60
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        now = [u.sent for u in uploads]
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1:
            return
        time.sleep(0.05)


def live_download(port, tmp_path):
    """A download that is read: the whole body arrives."""
    out = subprocess.run(["curl", "-sS", "--max-time", "120", "-o", "-", f"http://127.0.0.1:{port}/bytes?n={LIVE}"],
                         capture_output=True, timeout=150)
    assert out.returncode == 0, out.stderr
    assert len(out.stdout) == LIVE
    assert out.stdout == b"".join(app_server.pattern(LIVE))


def live_upload(port, tmp_path):
    """An upload the App Server reads: it sees the whole body."""
    body = tmp_path / "upload.bin"
    body.write_bytes(b"".join(app_server.pattern(LIVE)))
    out = subprocess.run(["curl", "-sS", "--max-time", "120", "--data-binary", f"@{body}",
                          f"http://127.0.0.1:{port}/upload"], capture_output=True, timeout=150)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode().split() == [str(LIVE), app_server.pattern_sha256(LIVE)]


@pytest.mark.parametrize("stall,live", [(stalled_download, live_download), (stalled_upload, live_upload)],
                         ids=["readers", "app_server"])
def test_stalled_streams_do_not_starve_the_others(paired, tmp_path, stall, live):
    _, _, conn = paired
    port = conn.port
    held = [stall(port) for _ in range(STALLED)]
    try:
        if stall is stalled_upload:
            wait_until_stalled(held)
        live(port, tmp_path)
        # And once more, on a connection opened while the others still stall.
        live(port, tmp_path)
    finally:
        for s in held:
            s.close()
