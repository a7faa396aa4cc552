#!/usr/bin/env python3
"""The peer of run.sh's WebSocket runs, on the websockets package (Debian's
python3-websockets): sends COUNT text messages of SIZE bytes one after
another, each once the echo of the one before came back whole, and prints
how many came back equal. With FRAME, each message goes as frames of FRAME
bytes (the last one shorter), as a client streaming a large message sends
it; without, in one frame.

  ws_client.py PORT SIZE COUNT [FRAME]
"""
import asyncio
import sys

import websockets


async def main(port, size, count, frame):
    text = ("0123456789abcdef" * (size // 16 + 1))[:size]
    # ASCII: a piece of FRAME characters is a frame of FRAME bytes.
    pieces = [text[at:at + frame] for at in range(0, size, frame)] if 0 < frame < size else None
    same = 0
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, compression=None,
                                  ping_interval=None, close_timeout=5,
                                  origin=f"http://127.0.0.1:{port}") as ws:
        for _ in range(count):
            await ws.send(pieces if pieces is not None else text)
            same += await asyncio.wait_for(ws.recv(), 120) == text
    print(same)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                     int(sys.argv[4]) if len(sys.argv) > 4 else 0))
