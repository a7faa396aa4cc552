#!/usr/bin/env python3
"""The peer of run.sh's WebSocket runs, on the websockets package (Debian's
python3-websockets): sends COUNT text messages of SIZE bytes one after
another, each once the echo of the one before came back whole, and prints
how many came back equal.

  ws_client.py PORT SIZE COUNT
"""
import asyncio
import sys

import websockets


async def main(port, size, count):
    text = ("0123456789abcdef" * (size // 16 + 1))[:size]
    same = 0
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, compression=None,
                                  ping_interval=None, close_timeout=5,
                                  origin=f"http://127.0.0.1:{port}") as ws:
        for _ in range(count):
            await ws.send(text)
            same += await asyncio.wait_for(ws.recv(), 120) == text
    print(same)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])))
