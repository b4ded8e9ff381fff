"""Servers on loopback made for the clients' tests (asyncio ones, which a
thread's loop runs for the threaded client), and the table of hostile
servers that every client is run against."""

import asyncio
import threading
from contextlib import contextmanager

from vesk.protocol import FAULT, RESPONSE
from vesk.ring import MAX_FRAME, decode, encode

# ---------------------------------------------------------------- servers made here

async def read_request(reader, writer=None):
    """The next message; with `writer`, the next request, a client's hello
    answered on the way as a server that knows none answers it."""
    while True:
        size = int.from_bytes(await reader.readexactly(4), "big")
        message = decode(await reader.readexactly(size))
        if writer is None or message[0] != "hello":
            return message
        writer.write(encode((FAULT, message[1], "ValueError: malformed request")))


def answer(msgid, result):
    return encode((RESPONSE, msgid, result))


class Peer:
    """A server on loopback, its connections served by `handle`."""

    async def __aenter__(self):
        self.server = await asyncio.start_server(self.handle, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc_info):
        self.server.close()
        self.server.close_clients()
        await self.server.wait_closed()


class Scripted(Peer):
    """A server on loopback whose first request is met by `misbehave(msgid,
    writer)`; every other request, on any connection, gets its proper answer
    (the echo of its first argument).  Records every request it read; a
    hello is answered as a server that knows none answers it, and not
    recorded."""

    def __init__(self, misbehave=None):
        self.misbehave = misbehave
        self.requests = []
        self.connections = 0

    async def handle(self, reader, writer):
        self.connections += 1
        try:
            while True:
                request = await read_request(reader, writer)
                self.requests.append(request)
                if len(self.requests) == 1 and self.misbehave is not None:
                    if await self.misbehave(request[1], writer) == "closed":
                        return
                else:
                    writer.write(answer(request[1], request[3][0] if request[3] else None))
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


# ---------------------------------------------------------------- hostile servers

async def unknown_id(msgid, writer):
    writer.write(answer(msgid + 1000, "stray"))


async def old_id(msgid, writer):
    writer.write(answer(0, "stray"))


async def garbage(msgid, writer):
    writer.write(b"HTTP/1.1 400 Bad Request\r\n\r\n")


async def not_json(msgid, writer):
    writer.write(b"\x00\x00\x00\x05{nope")


async def wrong_shape(msgid, writer):
    writer.write(encode((RESPONSE, msgid)))


async def textless_fault(msgid, writer):
    writer.write(encode((FAULT, msgid, ["not", "a", "text"])))


async def close_mid_frame(msgid, writer):
    frame = answer(msgid, "x" * 100)
    writer.write(frame[:50])
    await writer.drain()
    return "closed"


async def close_at_once(msgid, writer):
    return "closed"


async def never_answers(msgid, writer):
    pass


async def busy(msgid, writer):
    writer.write(encode((FAULT, None, "server busy")))
    return "closed"


async def stray_then_answer(msgid, writer):
    # In one read: the stray message drops the connection, and the proper
    # answer behind it is no longer taken.
    writer.write(answer(msgid + 1000, "stray") + answer(msgid, "too late"))


async def oversized(msgid, writer):
    writer.write((MAX_FRAME + 1).to_bytes(4, "big") + b"[")



# What each client raises, by name: (misbehave, the exception's name).
HOSTILE = [
    (unknown_id, "ProtocolError"),
    (old_id, "ProtocolError"),
    (garbage, "ProtocolError"),
    (not_json, "ProtocolError"),
    (wrong_shape, "ProtocolError"),
    (textless_fault, "ProtocolError"),
    (close_mid_frame, "ConnectionLost"),
    (close_at_once, "ConnectionLost"),
    (never_answers, "TimeoutError"),
    (busy, "ServerBusy"),
    (stray_then_answer, "ProtocolError"),
    (oversized, "ProtocolError"),
]


@contextmanager
def in_a_thread(peer):
    """Runs an asyncio peer on a loop of its own thread, for a client that
    calls from ordinary threads."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        asyncio.run_coroutine_threadsafe(peer.__aenter__(), loop).result(10)
        try:
            yield peer
        finally:
            asyncio.run_coroutine_threadsafe(peer.__aexit__(None, None, None), loop).result(10)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()
