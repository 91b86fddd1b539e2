#!/usr/bin/env python3
"""A small App Server for tests and the demo: HTTP and WebSocket on one
loopback port.

  GET  /             a short greeting page
  GET  /bytes?n=N    N bytes of a fixed pseudo-random pattern (streamed);
                     with &rate=R at most R bytes a second, so that the
                     transfer stays under way on the wire (a reader's rate
                     limit does not: the bridge's windows read far ahead)
  POST /upload       answers "<length> <sha256>" of the request body
  POST /stall        never reads the body and never answers
  GET  /ws           WebSocket echo: every message comes back unchanged

Usage: app_server.py [--port PORT] [--host 127.0.0.1]; prints "ready PORT".
"""
import argparse
import asyncio
import hashlib
import random
import sys

from aiohttp import WSMsgType, web

BLOCK = random.Random(20261215).randbytes(1 << 20)


def pattern(n):
    """Yields the first n bytes of the pattern in chunks: the block, rotated
    by a different offset for every MiB, so reordering shows up too."""
    index = 0
    while n > 0:
        shift = (index * 7919) % len(BLOCK)
        chunk = BLOCK[shift:] + BLOCK[:shift]
        take = min(n, len(chunk))
        yield chunk[:take]
        n -= take
        index += 1


def pattern_sha256(n):
    h = hashlib.sha256()
    for chunk in pattern(n):
        h.update(chunk)
    return h.hexdigest()


async def index(_request):
    return web.Response(text="hello from the App Server\n")


PACED_PIECE = 64 * 1024


async def stream_bytes(request):
    n = int(request.query.get("n", "0"))
    rate = int(request.query.get("rate", "0"))
    resp = web.StreamResponse(headers={"Content-Type": "application/octet-stream", "Content-Length": str(n)})
    await resp.prepare(request)
    loop = asyncio.get_running_loop()
    began, sent = loop.time(), 0
    for chunk in pattern(n):
        if not rate:
            await resp.write(chunk)
            continue
        for i in range(0, len(chunk), PACED_PIECE):
            piece = chunk[i:i + PACED_PIECE]
            await asyncio.sleep(max(0.0, began + sent / rate - loop.time()))
            await resp.write(piece)
            sent += len(piece)
    await resp.write_eof()
    return resp


async def upload(request):
    h = hashlib.sha256()
    total = 0
    async for chunk in request.content.iter_chunked(1 << 16):
        h.update(chunk)
        total += len(chunk)
    return web.Response(text=f"{total} {h.hexdigest()}\n")


async def stall(_request):
    """Never reads the request body and never answers: an App Server that
    stops reading an upload."""
    await asyncio.Event().wait()


async def echo(request):
    ws = web.WebSocketResponse(max_msg_size=0)
    await ws.prepare(request)
    async for msg in ws:
        if msg.type == WSMsgType.TEXT:
            await ws.send_str(msg.data)
        elif msg.type == WSMsgType.BINARY:
            await ws.send_bytes(msg.data)
    return ws


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    app = web.Application(client_max_size=0)
    app.add_routes([web.get("/", index), web.get("/bytes", stream_bytes), web.post("/upload", upload),
                    web.post("/stall", stall), web.get("/ws", echo)])

    async def serve():
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, args.host, args.port)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        print(f"ready {port}", flush=True)
        await asyncio.Event().wait()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
