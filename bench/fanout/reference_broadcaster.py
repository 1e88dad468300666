#!/usr/bin/python3
"""A minimal page broadcaster, the way a script in a dynamic language would do it.

It keeps one link to the answer server and passes every message it receives, unchanged, on to every
page connected on /ws/mobile with websockets.broadcast(); pages only listen. It exists to give the
fan-out load a reference point on the same path as the real program.

    reference_broadcaster.py --port 9000 --server ws://127.0.0.1:8765/ws/client
"""
import argparse
import asyncio

import websockets

pages = set()


async def page(ws, path):
    if path != "/ws/mobile":
        await ws.close(1008, "unknown path")
        return
    pages.add(ws)
    try:
        async for _ in ws:  # whatever a page sends is read and dropped
            pass
    except websockets.ConnectionClosed:
        pass
    finally:
        pages.discard(ws)


async def server_link(url):
    while True:
        try:
            async with websockets.connect(url, max_size=16 * 1024 * 1024) as link:
                async for message in link:
                    websockets.broadcast(pages, message)
        except (OSError, websockets.WebSocketException):
            await asyncio.sleep(0.5)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    async with websockets.serve(page, args.host, args.port, max_size=64 * 1024):
        await server_link(args.server)


if __name__ == "__main__":
    asyncio.run(main())
