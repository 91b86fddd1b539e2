#!/usr/bin/env python3
"""What one relay's DNS publishing can feed, on loopback: Knot DNS
(tests/e2e/dnszone.py) and one quorvels-relay with --dns-zone.

1. Updates: N address records of N endpoints are PUT to the relay while its
   primary is down, so they wait (coalesced, pending); then knotd starts and
   the relay drains them. The rate is records put into the zone per second,
   between the relay's first and last "DNS update sent" log lines (their
   microsecond time stamps), counting the records after the first message.
2. Lookups: the TXT records of those endpoints are asked from knotd over UDP
   (no EDNS, like the endpoints), 64 queries in flight, for a fixed count;
   answers per second, and the size of a record and of an answer.

Usage: bench/dns.py BUILD_DIR [N] [QUERIES]"""
import datetime
import os
import re
import pathlib
import random
import shutil
import socket
import struct
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
os.environ["QUORVELS_BUILD_DIR"] = os.path.abspath(sys.argv[1])

from dnszone import ZONE, Knot, record_name  # noqa: E402
from helpers import RELAY, RELAY_READY, Key, Proc, clean_env, put, record, relay_metrics, wait_for  # noqa: E402

n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
queries = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000


def query(name, qid):
    q = struct.pack("!HHHHHH", qid, 0, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack("!HH", 16, 1)


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="qr-dns-bench-"))
    knot = Knot(tmp / "knot", start=False)
    relay = Proc([RELAY, "--listen", "127.0.0.1:0", "--dns-zone", ZONE, "--dns-primary", knot.address,
                  "--dns-tsig-key", knot.key_file, "--directory-max-records", max(n, 50000)],
                 env=clean_env(SPDLOG_LEVEL="quorvels_relay::dns=debug", NO_COLOR="1"), log=tmp / "relay")
    m = wait_for(lambda: relay.wait_line(RELAY_READY.pattern.decode().rstrip("$").replace("\\n", ""), 0), 30)
    assert m, relay.tail()
    relay.url = m.group(1)
    try:
        # Typical records: a home relay and four direct addresses.
        addrs = ((b"\x7f\x00\x00\x01", 40000), (b"\xc0\x00\x02\x02", 40000), (bytes(15) + b"\x01", 40000),
                 (b"\xfd" + bytes(14) + b"\x02", 40000))
        keys = [Key() for _ in range(n)]
        recs = [record(k, relay=relay.url, addrs=addrs) for k in keys]
        t0 = time.monotonic()
        for k, r in zip(keys, recs):
            assert put(relay, k.hex, r)[0] == 200
        put_s = time.monotonic() - t0
        assert relay_metrics(relay.url)[1]["quorvels_relay_dns_updates_pending"] == n
        knot.start()
        assert wait_for(lambda: relay_metrics(relay.url)[1]['quorvels_relay_dns_updates_total{result="sent"}'] >= n,
                        120)
        sent = [(datetime.datetime.fromisoformat(m.group(1).rstrip("Z")), int(m.group(2))) for m in
                re.finditer(r"^(\S+) .*DNS update sent records=(\d+)", relay.output(), re.M)]
        drained = sum(c for _, c in sent[1:])
        span = (sent[-1][0] - sent[0][0]).total_seconds()
        rate = drained / span
        print(f"records PUT to the relay: {n} in {put_s:.1f} s (HTTP, one connection each)")
        print(f"records put into the zone: {n} in {len(sent)} messages; {drained} in {span:.3f} s after the first "
              f"= {rate:,.0f} records/s")
        print(f"  endpoints kept fresh at one republish per 5 minutes: {rate * 300:,.0f}")

        # Lookups straight at knotd.
        names = [record_name(k.id) for k in keys]
        sample = knot.records(keys[0].id)
        assert sample == [recs[0]]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.connect(("127.0.0.1", knot.port))
        s.settimeout(2)
        window, sent_q, got, size = 64, 0, 0, 0
        t0 = time.monotonic()
        while sent_q < min(window, queries):
            s.send(query(random.choice(names), sent_q & 0xffff))
            sent_q += 1
        while got < queries:
            try:
                a = s.recv(4096)
            except socket.timeout:
                break
            got += 1
            size = len(a)
            if sent_q < queries:
                s.send(query(random.choice(names), sent_q & 0xffff))
                sent_q += 1
        dt = time.monotonic() - t0
        print(f"lookups answered by knotd (1 UDP worker, one client socket, 64 in flight): {got} in {dt:.2f} s "
              f"= {got / dt:,.0f} lookups/s")
        print(f"record: {len(recs[0])} bytes in the TXT ({len(recs[0]) + 1} bytes of RDATA, one string); "
              f"UDP answer: {size} bytes")
    finally:
        relay.stop()
        knot.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
