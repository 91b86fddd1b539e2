#!/usr/bin/env python3
"""An App Server that misbehaves at the TCP level, one way per run, for
tests of how the bridge passes on abortive ends.

  abort N   reads the request head, answers HTTP/1.0 200 with a body
            delimited by the connection's close, and resets the connection
            (SO_LINGER 0) after N bytes of it
  reset     reads the request head and resets the connection
  hangup    closes each connection as soon as it is accepted
  flood     never reads; sends 64 MiB, then closes
  deaf      never reads and never writes; closes when the peer does
  watch     reads each connection to its end and prints one line per
            connection: "eof <bytes>" for a clean end, "reset <bytes>" for a
            reset

Usage: rude_server.py MODE [N]; prints "ready PORT", then serves on
127.0.0.1 until killed.
"""
import select
import socket
import struct
import sys
import threading

BODY_BLOCK = bytes(range(256)) * 256  # 64 KiB


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return False
        data += chunk
    return True


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def serve_abort(conn, n):
    if not read_head(conn):
        conn.close()
        return
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n")
    left = n
    while left > 0:
        chunk = BODY_BLOCK[:min(left, len(BODY_BLOCK))]
        conn.sendall(chunk)
        left -= len(chunk)
    reset(conn)


def serve_reset(conn, _n):
    read_head(conn)
    reset(conn)


def serve_hangup(conn, _n):
    conn.close()


def serve_flood(conn, _n):
    try:
        for _ in range(1024):
            conn.sendall(BODY_BLOCK)
    except OSError:
        pass
    conn.close()


def serve_deaf(conn, _n):
    # Waits for the peer's end without reading what it sent.
    p = select.poll()
    p.register(conn, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    p.poll()
    conn.close()


def serve_watch(conn, _n):
    total = 0
    try:
        while chunk := conn.recv(65536):
            total += len(chunk)
        outcome = "eof"
    except ConnectionResetError:
        outcome = "reset"
    print(f"{outcome} {total}", flush=True)
    conn.close()


MODES = {"abort": serve_abort, "reset": serve_reset, "hangup": serve_hangup, "flood": serve_flood,
         "deaf": serve_deaf, "watch": serve_watch}


def main():
    mode = MODES[sys.argv[1]]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(512)
    print(f"ready {listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=mode, args=(conn, n), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
