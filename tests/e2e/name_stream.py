"""A fast stream of GET requests for many distinct paths: a few keep-alive connections,
each with its requests pipelined in batches, answers read by their Content-Length."""
import asyncio


async def _lane(port, paths, batch, statuses, auth):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    extra = f"Authorization: {auth}\r\n" if auth else ""
    try:
        for start in range(0, len(paths), batch):
            chunk = paths[start:start + batch]
            writer.write("".join(f"GET {p} HTTP/1.1\r\nHost: x\r\n{extra}\r\n" for p in chunk).encode())
            await writer.drain()
            for _ in chunk:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                status = int(lines[0].split()[1])
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                if length:
                    await reader.readexactly(length)
                statuses[status] = statuses.get(status, 0) + 1
    finally:
        writer.close()


def stream_paths(port, paths, lanes=8, batch=64, auth=None):
    """GETs every path once; answers {status: count}."""
    statuses = {}

    async def run():
        share = [paths[i::lanes] for i in range(lanes)]
        await asyncio.gather(*(_lane(port, s, batch, statuses, auth) for s in share if s))

    asyncio.run(run())
    return statuses
