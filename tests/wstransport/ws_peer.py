#!/usr/bin/python3
"""A WebSocket peer for the transport tests, built on the python3-websockets
library (not our code). It serves TLS on 127.0.0.1, echoes binary messages,
obeys commands sent as binary messages beginning with b"cmd:", and reports
what it sees on standard output, one event per line.

Commands:
  cmd:text:<s>     send the text message <s>
  cmd:bin:<s>      send the binary message <s>
  cmd:hex:<h>      send the binary message given in hex
After the text message "EOF" the peer sends b"after-eof".
  cmd:close:<code> close with that code (1006: drop the TCP connection)
  cmd:ping:<s>     ping with payload <s>, then send b"pong-ok" when answered
  cmd:noecho       stop echoing binary messages
"""
import asyncio
import ssl
import sys

import websockets


def say(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


async def handler(ws, path=None):
    echo = True
    say("OPEN", getattr(ws, "path", path))
    try:
        async for msg in ws:
            if isinstance(msg, str):
                say("TEXT", msg)
                if msg == "EOF":
                    # the other direction stays open after the client's end of stream
                    await ws.send(b"after-eof")
                continue
            if msg.startswith(b"cmd:"):
                cmd, _, arg = msg[4:].decode().partition(":")
                say("CMD", cmd, arg)
                if cmd == "text":
                    await ws.send(arg)
                elif cmd == "bin":
                    await ws.send(arg.encode())
                elif cmd == "hex":
                    await ws.send(bytes.fromhex(arg))
                elif cmd == "close":
                    code = int(arg)
                    if code == 1006:
                        ws.transport.abort()
                    else:
                        await ws.close(code=code, reason="test")
                elif cmd == "ping":
                    waiter = await ws.ping(arg.encode())
                    await asyncio.wait_for(waiter, 5)
                    say("PONG-OK", arg)
                    await ws.send(b"pong-ok")
                elif cmd == "noecho":
                    echo = False
                continue
            say("BIN", len(msg))
            if echo:
                await ws.send(msg)
    except websockets.ConnectionClosed:
        pass
    say("CLOSED", ws.close_code)


async def main():
    cert, key = sys.argv[1], sys.argv[2]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, ping_interval=None,
                                max_size=2**24, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        say("PORT", port)
        await asyncio.Future()


asyncio.run(main())
