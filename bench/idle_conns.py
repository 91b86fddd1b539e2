#!/usr/bin/python3
"""Holds N idle TCP connections open through a forwarded loopback port.

Each connection sends the first line and one header of a GET and nothing
more, so the App Server waits for the rest and every hop keeps its state.
Prints "progress K" every thousand connections and "open N" once every
connection is established (the kernel has accepted it), then keeps them all
until its standard input closes.
"""
import argparse
import resource
import socket
import sys
import time

PARTIAL = b"GET /small HTTP/1.1\r\nHost: bench\r\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    socks = []
    started = time.monotonic()
    for _ in range(args.count):
        for attempt in range(50):
            try:
                s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
                break
            except OSError:
                if attempt == 49:
                    raise
                time.sleep(0.05)
        s.sendall(PARTIAL)
        socks.append(s)
        if len(socks) % 1000 == 0:
            print(f"progress {len(socks)}", flush=True)
    print(f"open {len(socks)} {time.monotonic() - started:.3f}", flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
