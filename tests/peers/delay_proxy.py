#!/usr/bin/env python3
"""A TCP proxy on loopback that delays every answer of a server.

    delay_proxy.py --target-port P [--delay S] [--port L]

Listens on 127.0.0.1:L (0, the default: a free port), prints
"LISTENING <port>" once it does, and connects each client to
127.0.0.1:P. What the server sends reaches the client S seconds (default
0.2) after it arrived here, in order; what the client sends goes on at
once. SIGTERM or SIGINT ends it.
"""
import argparse
import asyncio
import signal
import sys


async def forward(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def sender():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()

    task = asyncio.create_task(sender())
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await queue.put((loop.time() + delay, data))
    except (ConnectionError, OSError):
        pass
    finally:
        await queue.put((0, None))
        try:
            await task
        except (ConnectionError, OSError):
            pass
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target-port", type=int, required=True)
    ap.add_argument("--delay", type=float, default=0.2)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    async def client(c_reader, c_writer):
        try:
            s_reader, s_writer = await asyncio.open_connection("127.0.0.1", args.target_port)
        except OSError:
            c_writer.close()
            return
        await asyncio.gather(forward(c_reader, s_writer, 0.0), forward(s_reader, c_writer, args.delay))

    server = await asyncio.start_server(client, "127.0.0.1", args.port)
    print("LISTENING %d" % server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
