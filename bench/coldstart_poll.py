#!/usr/bin/python3
"""Polls a loopback HTTP port every 5 ms until one GET is answered with 200.

Started by bench/run before it launches the client process under test, so its
own start-up is not counted: it prints "polling" once it is ready, then
"ok <CLOCK_MONOTONIC seconds>" at the first answered request (or "timeout").
bench/run subtracts the launch time it took on the same clock.
"""
import argparse
import socket
import sys
import time


def answered(port, path, timeout):
    """True when one GET on a fresh connection gets a 200 status line."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(256)
                if not chunk:
                    return False
                head += chunk
            return head.split(b" ", 2)[1:2] == [b"200"]
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/small")
    ap.add_argument("--interval", type=float, default=0.005)
    ap.add_argument("--deadline", type=float, default=40.0)
    args = ap.parse_args()
    print("polling", flush=True)
    end = time.monotonic() + args.deadline
    next_try = time.monotonic()
    while time.monotonic() < end:
        if answered(args.port, args.path, max(0.05, end - time.monotonic())):
            print(f"ok {time.monotonic():.6f}", flush=True)
            return 0
        next_try += args.interval
        delay = next_try - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            next_try = time.monotonic()
    print("timeout", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
