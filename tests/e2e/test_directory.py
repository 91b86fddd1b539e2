"""The real quorvels-relay's address directory: signed records published with
PUT and looked up with GET under /v1/directory/<id>; forged, stale, future,
oversize and malformed records refused with clear statuses; only the freshest
record per endpoint kept; bounded by a record cap and an expiry."""
import base64
import http.client
import socket
import time
import urllib.parse

import pytest

from helpers import Key, now_ms, put, record, request

MINUTE_MS = 60_000


def get(relay, key_hex):
    return request(relay, "GET", "/v1/directory/" + key_hex)


def test_published_record_is_served_as_stored(relays):
    r = relays()
    a = Key()
    rec = record(a)
    assert put(r, a.hex, rec) == (200, b"stored\n")
    assert get(r, a.hex) == (200, rec)
    # The same record again changes nothing; upper-case hex and base32 name
    # the same endpoint.
    assert put(r, a.hex.upper(), rec) == (200, b"unchanged\n")
    b32 = base64.b32encode(a.id).decode().rstrip("=").lower()
    assert get(r, b32) == (200, rec)
    _, values = r.metrics()
    assert values["quorvels_relay_directory_records"] == 1
    assert values['quorvels_relay_directory_publishes_total{result="stored"}'] == 1
    assert values['quorvels_relay_directory_publishes_total{result="unchanged"}'] == 1
    assert values['quorvels_relay_directory_lookups_total{result="found"}'] == 2


def test_unknown_endpoint_is_not_found(relays):
    r = relays()
    status, body = get(r, Key().hex)
    assert (status, body) == (404, b"no address record for this endpoint\n")
    _, values = r.metrics()
    assert values['quorvels_relay_directory_lookups_total{result="not_found"}'] == 1


def forged(a, b):
    rec = bytearray(record(a))
    rec[-1] ^= 1
    return a.hex, bytes(rec)


def truncated(a, b):
    return a.hex, record(a)[:-1]


@pytest.mark.parametrize("name,make,status,reason,text", [
    ("forged signature", forged, 403, "bad_signature", b"record signature does not verify\n"),
    ("signed by another key", lambda a, b: (a.hex, record(a, signer=b)), 403, "bad_signature", None),
    ("signed without the context", lambda a, b: (a.hex, record(a, context=b"")), 403, "bad_signature", None),
    ("another endpoint's record", lambda a, b: (a.hex, record(b)), 400, "wrong_id", None),
    ("stale time stamp", lambda a, b: (a.hex, record(a, ts=now_ms() - 31 * MINUTE_MS)), 422, "stale", None),
    ("time stamp far in the future", lambda a, b: (a.hex, record(a, ts=now_ms() + 10 * MINUTE_MS)), 422, "future",
     None),
    ("truncated", truncated, 400, "malformed", b"truncated record: signature missing\n"),
    ("trailing byte", lambda a, b: (a.hex, record(a) + b"\0"), 400, "malformed", b"1 bytes after the signature\n"),
    ("oversize", lambda a, b: (a.hex, record(a) + bytes(1024)), 413, None, None),
])
def test_bad_records_are_refused_and_not_stored(relays, name, make, status, reason, text):
    r = relays()
    a, b = Key(), Key()
    key_hex, body = make(a, b)
    got_status, got_text = put(r, key_hex, body)
    assert got_status == status, (name, got_text)
    if text is not None:
        assert got_text == text
    assert get(r, a.hex)[0] == 404
    _, values = r.metrics()
    assert values["quorvels_relay_directory_records"] == 0
    if reason:
        assert values[f'quorvels_relay_directory_refused_total{{reason="{reason}"}}'] == 1
    # The relay still serves.
    assert put(r, a.hex, record(a))[0] == 200


@pytest.mark.parametrize("method,path,status", [
    ("PUT", "/v1/directory/xyz", 400),
    ("GET", "/v1/directory/" + "g" * 64, 400),
    ("GET", "/v1/directory/", 400),
    ("DELETE", "/v1/directory/" + "00" * 32, 405),
    ("POST", "/v1/directory/" + "00" * 32, 405),
])
def test_other_directory_requests(relays, method, path, status):
    r = relays()
    assert request(r, method, path, body=b"")[0] == status


def test_a_huge_body_is_refused_before_it_is_read(relays):
    r = relays()
    a = Key()
    # Only the head is sent: the answer must come without the body.
    u = urllib.parse.urlsplit(r.url)
    with socket.create_connection((u.hostname, u.port), timeout=30) as s:
        s.sendall(f"PUT /v1/directory/{a.hex} HTTP/1.1\r\nHost: relay\r\nContent-Length: {1 << 20}\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    head, _, text = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 413 ")
    assert text == b"request body larger than 1024 bytes\n"
    assert put(r, a.hex, record(a))[0] == 200


def test_only_the_freshest_record_is_kept(relays):
    r = relays()
    a = Key()
    t = now_ms()
    older, newer = record(a, ts=t - 1000, relay="http://old.example/"), record(a, ts=t, relay="http://new.example/")
    assert put(r, a.hex, older)[0] == 200
    assert put(r, a.hex, newer) == (200, b"stored\n")
    # The older one, genuine but replayed, cannot push the newer one out.
    assert put(r, a.hex, older) == (409, b"a record with a later time stamp is stored\n")
    assert get(r, a.hex) == (200, newer)
    _, values = r.metrics()
    assert values["quorvels_relay_directory_records"] == 1
    assert values['quorvels_relay_directory_refused_total{reason="outdated"}'] == 1


def test_a_full_directory_evicts_the_oldest_record(relays):
    r = relays("--directory-max-records", "2")
    keys = [Key() for _ in range(3)]
    for k in keys:
        assert put(r, k.hex, record(k))[0] == 200
    assert get(r, keys[0].hex)[0] == 404
    assert get(r, keys[1].hex)[0] == 200
    assert get(r, keys[2].hex)[0] == 200
    _, values = r.metrics()
    assert values["quorvels_relay_directory_records"] == 2
    assert values['quorvels_relay_directory_dropped_total{reason="capacity"}'] == 1


def test_records_expire(relays):
    r = relays("--directory-ttl", "1")
    a = Key()
    assert put(r, a.hex, record(a))[0] == 200
    time.sleep(1.5)  # past the one-second expiry; not a measurement
    assert get(r, a.hex)[0] == 404
    _, values = r.metrics()
    assert values["quorvels_relay_directory_records"] == 0
    assert values['quorvels_relay_directory_dropped_total{reason="expired"}'] == 1


def test_keep_alive_connection_serves_several_directory_requests(relays):
    r = relays()
    a = Key()
    u = urllib.parse.urlsplit(r.url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    try:
        rec = record(a)
        c.request("PUT", "/v1/directory/" + a.hex, body=rec)
        first = c.getresponse()
        assert (first.status, first.read()) == (200, b"stored\n")
        c.request("GET", "/v1/directory/" + a.hex)
        second = c.getresponse()
        assert (second.status, second.getheader("Content-Type"), second.read()) == (
            200, "application/octet-stream", rec)
    finally:
        c.close()
