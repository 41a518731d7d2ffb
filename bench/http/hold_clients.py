#!/usr/bin/env python3
"""Holds many connections to a server on 127.0.0.1 the way hostile clients do; prints one JSON line.

  loris   PORT COUNT SECONDS   each connection sends a request head one byte per second and never
                               ends it; reports how long after its first byte the server closed it
  stalled PORT COUNT SECONDS BODY_FILE KEY
                               each connection posts the same /encrypt body with a 4 KiB receive
                               buffer and never reads the answer; after SECONDS all close
"""
import asyncio
import json
import socket
import sys
import time


async def connect(port, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
    return await asyncio.open_connection(sock=sock)


async def loris_one(port, seconds, result):
    try:
        reader, writer = await connect(port)
    except OSError:
        result.append(None)
        return
    head = b"GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 10000
    first = time.monotonic()

    async def trickle():
        for byte in head:
            try:
                writer.write(bytes([byte]))
                await writer.drain()
            except (ConnectionError, OSError):
                return
            await asyncio.sleep(1)

    sender = asyncio.create_task(trickle())
    try:
        await asyncio.wait_for(reader.read(1 << 16), seconds)
        result.append(time.monotonic() - first)
    except (asyncio.TimeoutError, ConnectionError, OSError):
        result.append(None if not sender.done() else time.monotonic() - first)
    sender.cancel()
    writer.close()


async def loris(port, count, seconds):
    result = []
    tasks = []
    for _ in range(count):
        tasks.append(asyncio.create_task(loris_one(port, seconds, result)))
        await asyncio.sleep(0)
    await asyncio.gather(*tasks)
    closed = sorted(t for t in result if t is not None)
    return {"connections": count, "closed": len(closed),
            "max_close_s": round(closed[-1], 3) if closed else None,
            "median_close_s": round(closed[len(closed) // 2], 3) if closed else None}


async def stalled_one(port, request, seconds, sent, opened):
    try:
        reader, writer = await connect(port, rcvbuf=4096)
    except OSError:
        return
    opened.append(1)
    try:
        writer.write(request)
        await asyncio.wait_for(writer.drain(), seconds)
        sent.append(1)
        await asyncio.sleep(seconds)
    except (asyncio.TimeoutError, ConnectionError, OSError):
        pass
    writer.transport.abort()


async def stalled(port, count, seconds, body_file, key):
    body = open(body_file, "rb").read()
    request = (b"POST /encrypt HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n"
               b"x-api-key: " + key.encode() + b"\r\ncontent-length: " + str(len(body)).encode() +
               b"\r\n\r\n" + body)
    sent, opened = [], []
    await asyncio.gather(*(stalled_one(port, request, seconds, sent, opened) for _ in range(count)))
    return {"connections": count, "opened": len(opened), "bodies_sent": len(sent)}


def main():
    mode, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    if mode == "loris":
        out = asyncio.run(loris(port, count, seconds))
    else:
        out = asyncio.run(stalled(port, count, seconds, sys.argv[5], sys.argv[6]))
    print(json.dumps(out))


if __name__ == "__main__":
    main()
