"""WebSocket test client on Python's websockets, driven line by line on standard input; one
answer line per command on standard output, in the command language of client.js."""
import asyncio
import os
import socket
import sys

import websockets
from websockets.frames import Frame, Opcode

URL = os.environ.get("VQ_WS_URL", "ws://127.0.0.1:34543")


class Conn:
    def __init__(self, ws):
        self.ws = ws
        self.events = asyncio.Queue()
        self.reader = asyncio.ensure_future(self.read())

    async def read(self):
        try:
            async for message in self.ws:
                await self.events.put(("msg", bytes(message)))
        except websockets.ConnectionClosed:
            pass
        await self.events.put(("closed", self.ws.close_code))

    async def next(self, ms):
        try:
            return await asyncio.wait_for(self.events.get(), max(ms, 0) / 1000)
        except asyncio.TimeoutError:
            return None


conns = {}


async def handle(words):
    cmd, cid = words[0], words[1] if len(words) > 1 else "-"
    loop = asyncio.get_running_loop()
    if cmd == "open":
        protos = None if words[2] == "-" else [words[2]]
        sock = None
        if len(words) > 3 and words[3] == "small":
            # Small segments and a small window keep the server's send buffer small.
            sock = socket.socket()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1000)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
            host, port = URL.rsplit("/", 1)[-1].rsplit(":", 1)
            sock.connect((host, int(port)))
        try:
            ws = await websockets.connect(URL, subprotocols=protos, max_size=None,
                                          compression=None, ping_interval=None, sock=sock)
        except Exception as e:  # the handshake's failure is the answer
            return f"error {cid} {type(e).__name__}"
        conns[cid] = Conn(ws)
        return f"opened {cid} {ws.subprotocol or '-'}"
    c = conns[cid]
    if cmd == "send":
        await c.ws.send(bytes.fromhex(words[2] if len(words) > 2 else ""))
        return f"sent {cid}"
    if cmd == "burst":
        # Every frame, masked as a client's must be, in one write of the transport.
        frames = [Frame(Opcode.BINARY, bytes.fromhex(h)).serialize(mask=True)
                  for h in words[2:]]
        c.ws.transport.write(b"".join(frames))
        await c.ws.drain()
        return f"sent {cid}"
    if cmd == "recv":
        ev = await c.next(int(words[2]))
        if ev is None:
            return f"timeout {cid}"
        return f"msg {cid} {ev[1].hex()}" if ev[0] == "msg" else f"closed {cid} {ev[1]}"
    if cmd == "recvn":
        want, strip, ms = int(words[2]), int(words[3]), int(words[4])
        deadline = loop.time() + ms / 1000
        sizes, parts, got = [], [], 0
        while got < want:
            ev = await c.next(int((deadline - loop.time()) * 1000))
            if ev is None:
                return f"timeout {cid} {got}"
            if ev[0] != "msg":
                return f"closed {cid} {ev[1]}"
            if any(ev[1][:strip]):
                return f"badprefix {cid} {len(sizes)}"
            sizes.append(len(ev[1]))
            parts.append(ev[1][strip:])
            got += len(ev[1]) - strip
        return f"data {cid} {','.join(map(str, sizes))} {b''.join(parts).hex()}"
    if cmd == "pause":
        c.ws.transport.pause_reading()
        return f"paused {cid}"
    if cmd == "resume":
        c.ws.transport.resume_reading()
        return f"resumed {cid}"
    if cmd in ("wait_closed", "close"):
        if cmd == "close":
            await c.ws.close()
        deadline = loop.time() + (int(words[2]) if cmd == "wait_closed" else 10000) / 1000
        while True:
            ev = await c.next(int((deadline - loop.time()) * 1000))
            if ev is None:
                return f"timeout {cid}"
            if ev[0] == "closed":
                return f"closed {cid} {ev[1]}"
    return f"error {cid} unknown-command"


async def main():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        words = line.split()
        if not words:
            continue
        try:
            answer = await handle(words)
        except Exception as e:
            answer = f"error {words[1] if len(words) > 1 else '-'} {type(e).__name__}"
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()
    for c in conns.values():
        c.ws.transport.abort()


asyncio.run(main())
