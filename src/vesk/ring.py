"""Message connections over TCP, and the port of a named service.

Framing
    Every message travels as one frame: a 4-byte unsigned big-endian length,
    then that many bytes of payload.  A frame longer than the connection's
    ``max_frame`` (``MAX_FRAME``, 16 MiB, unless given) is refused on both
    sides: an outgoing one with ``ValueError`` before anything is sent, an
    incoming one with ``ProtocolError`` as soon as its header has arrived, so
    a peer cannot make us allocate more than one frame's worth.

Serialisation
    The payload is JSON text (ASCII only, no white space).  It carries None,
    booleans, integers, floats (NaN and the infinities included), texts,
    lists and dicts; tuples travel as lists, dict keys as texts.  Decoding
    JSON runs no code of the peer's choosing, so it is safe on bytes from any
    peer; a payload that is not valid UTF-8 JSON, nests more than 2000 levels
    deep or holds an integer too long to read is a ``ProtocolError``.  A
    message that is a list arrives as a tuple.

Decode budget
    What one message's objects take in memory is bounded too: the decoder
    counts each string at its widest character, each number, container and
    slot as the interpreter lays them out, before it makes them, and a
    message past the connection's ``max_decoded`` (``MAX_DECODED``, 64 MiB,
    unless given) is refused with ``ProtocolError`` and the connection is
    closed.  A frame of 16 MiB can hold some 5 million empty lists, which
    take over 300 MB; the budget stops such a frame at 64 MiB.

Connection
    ``Connection(sock, max_frame=None, max_decoded=None)`` works on the socket's descriptor
    with non-blocking calls: a frame leaves in one send(), a small one
    arrives in one recv() into the connection's buffer, and only a call that
    would block waits, for what is left of the socket's time-out (read at
    each call); ``recv()`` waits at most that long in all for a whole frame,
    however it is split.  Reading ``closed`` makes one non-blocking read, so
    a peer that went away while the connection sat idle (a server restart)
    is noticed before the next call sends; what the read finds stays
    buffered.  ``flush()`` drops every frame that has begun to arrive,
    without waiting, at the cost of one non-blocking read (none when
    ``closed`` has just found nothing waiting; more only while each read
    fills the buffer).  Several threads may use one
    connection: frames stay whole, a receive waits without holding up a
    send, and ``close()`` wakes a thread that waits.

Failures
    ``Connection`` reports transport failures with the interpreter's
    connection errors (``ConnectionResetError``, ``ConnectionAbortedError``,
    ``BrokenPipeError``, ``TimeoutError``), never with a bare ``OSError`` of
    its own.  Once closed - by ``close()``, by the peer, or by a failure that
    leaves the byte stream in doubt (a broken send, an undecodable frame) - a
    connection stays closed, releases its socket and refuses to send or
    receive.

Ports
    ``get_port(name)`` gives the port of a service: the environment variable
    ``VESK_PORT_<NAME>`` when it is set (NAME in upper case, every character
    other than A-Z and 0-9 written as "_"; "billing-v2" reads
    ``VESK_PORT_BILLING_V2``), else ``PORT_BASE + crc32(name) % PORT_SPAN``,
    a fixed port from 20000 to 29999 that every process computes alike.
"""

from __future__ import annotations

import os
import re
import zlib

# The framing, the serialisation and Connection are C++ (vesk._link).
from ._link import MAX_DECODED, MAX_FRAME, Connection, ProtocolError, decode, encode

__all__ = ["Connection", "ProtocolError", "MAX_FRAME", "MAX_DECODED", "PORT_BASE", "PORT_SPAN", "encode", "decode", "get_port"]

PORT_BASE = 20000
PORT_SPAN = 10000


_NOT_NAME = re.compile(r"[^A-Z0-9]")


def get_port(name: str) -> int:
    """The TCP port of the service `name`: the environment variable
    VESK_PORT_<NAME> when set, else a fixed port from 20000 to 29999
    derived from the name (see the module documentation)."""
    if not isinstance(name, str):
        raise TypeError(f"service name must be a str, not {type(name).__name__}")
    variable = "VESK_PORT_" + _NOT_NAME.sub("_", name.upper())
    value = os.environ.get(variable)
    if value is not None:
        try:
            port = int(value.strip(), 10)
        except ValueError:
            port = 0
        if not 0 < port < 65536:
            raise ValueError(f"{variable}={value!r} is not a port number (1-65535)")
        return port
    return PORT_BASE + zlib.crc32(name.encode("utf-8", "surrogatepass")) % PORT_SPAN


def _client_arguments(name: object, host: object, port: object, timeout: object, ssl: object, max_frame: object,
                      max_decoded: object) -> float | None:
    """The checks every client's connect() makes of what it is given; the
    time-out as a float (or None).  Shared by vesk.aio and vesk.channel."""
    import ssl as _ssl

    if type(name) is not str:
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    if type(host) is not str:
        raise TypeError(f"host must be a str, not {type(host).__name__}")
    if type(port) is not int:
        raise TypeError(f"port must be an int, not {type(port).__name__}")
    if timeout is not None:
        timeout = float(timeout)  # type: ignore[arg-type]
        if not timeout > 0:
            raise ValueError(f"timeout must be positive, not {timeout}")
    if ssl is not None and not isinstance(ssl, _ssl.SSLContext):
        raise TypeError(f"ssl must be an ssl.SSLContext or None, not {type(ssl).__name__}")
    if type(max_frame) is not int or max_frame < 0:
        raise ValueError("max_frame must be a non-negative int")
    if type(max_decoded) is not int or max_decoded < 0:
        raise ValueError("max_decoded must be a non-negative int")
    return timeout


def _socket_path(path: object, ssl: object) -> None:
    """The checks of a client's `path` (a Unix socket's, or None)."""
    if path is None:
        return
    if type(path) is not str:
        raise TypeError(f"path must be a str or None, not {type(path).__name__}")
    if ssl is not None:
        raise ValueError("a Unix socket (path=) is reached without TLS: give no ssl")
