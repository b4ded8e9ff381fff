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
    peer; a payload that is not valid UTF-8 JSON, nests too deeply or holds an
    integer too long to read is a ``ProtocolError``.  A message that is a
    list arrives as a tuple.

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

import json
import json.encoder
import json.scanner
import os
import re
import select
import struct
import time
import zlib

__all__ = ["Connection", "ProtocolError", "MAX_FRAME", "PORT_BASE", "PORT_SPAN", "encode", "decode", "get_port"]

MAX_FRAME = 16 * 1024 * 1024
PORT_BASE = 20000
PORT_SPAN = 10000

_HEADER = struct.Struct(">I")
_CHUNK = 64 * 1024
_HAS_POLL = hasattr(select, "poll")


def _refuse(value):
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


# The json package's C encoder and scanner, made once, when the interpreter
# has them: the package's own entry points rebuild them on every call.
# Circular structures are not tracked; they end in RecursionError.
_encode = json.JSONEncoder(separators=(",", ":")).encode
_decode = json.JSONDecoder().decode
if json.encoder.c_make_encoder is not None:
    _encoder = json.encoder.c_make_encoder(None, _refuse, json.encoder.encode_basestring_ascii, None,
                                           ":", ",", False, False, True)

    def _encode(message, _encoder=_encoder, _join="".join):
        return _join(_encoder(message, 0))

if json.scanner.c_make_scanner is not None:
    _scan = json.scanner.c_make_scanner(json.JSONDecoder())
    _full_decode = _decode

    def _decode(text, _scan=_scan, _full_decode=_full_decode):
        # Our own frames are compact JSON; anything else takes the full path
        # (white space, and the exact error for what is not JSON).
        try:
            message, end = _scan(text, 0)
        except StopIteration:
            return _full_decode(text)
        if end != len(text):
            return _full_decode(text)
        return message


class ProtocolError(ConnectionAbortedError):
    """The peer sent bytes that are not a frame of this link; the connection is closed."""


def _transport_error(error: OSError) -> OSError:
    """`error` as one of the connection errors callers expect of a transport."""
    if isinstance(error, (ConnectionError, TimeoutError)):
        return error
    aborted = ConnectionAbortedError(error.errno, error.strerror or str(error))
    aborted.__cause__ = error
    return aborted


def encode(message, max_frame: int = MAX_FRAME) -> bytes:
    """One frame holding `message`: TypeError for a value JSON cannot carry,
    ValueError when the frame would be longer than `max_frame`."""
    payload = _encode(message).encode("ascii")
    if len(payload) > max_frame:
        raise ValueError(f"outgoing message of {len(payload)} bytes exceeds the frame limit of {max_frame} bytes")
    return _HEADER.pack(len(payload)) + payload


def decode(payload):
    """The message of one frame's payload; ProtocolError when it is not one."""
    try:
        message = _decode(payload.decode("utf-8"))
    except (ValueError, RecursionError) as error:
        raise ProtocolError(f"undecodable frame ({type(error).__name__}: {error})") from error
    return tuple(message) if type(message) is list else message


class Connection:
    """A message connection over a connected stream socket.

    ``recv()`` waits for one whole frame at most the socket's time-out in
    all, however the frame is split.  ``flush()`` drops every frame that has
    begun to arrive by the time it is called - the rest of a partly arrived
    frame is dropped as it comes - without waiting, so that the next
    ``recv()`` returns a message sent after the flush.
    """

    def __init__(self, sock, max_frame: int | None = None):
        self._socket = sock
        self._max_frame = MAX_FRAME if max_frame is None else max_frame
        self._closed = False
        self._buffer = bytearray()   # received bytes not yet returned
        self._skip = 0               # bytes of a dropped frame still to come
        self._drop_next = False      # the frame whose header is partly buffered is dropped
        self._scratch = bytearray(_CHUNK)
        self._view = memoryview(self._scratch)
        self._poller = None
        self._polled_fd = -1

    @property
    def closed(self) -> bool:
        return self._closed

    def __bool__(self) -> bool:
        return not self._closed

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<{type(self).__name__} {state} {self._socket!r}>"

    # ------------------------------------------------------------ sending

    def send(self, message) -> None:
        if self._closed:
            raise ConnectionAbortedError("connection is closed")
        frame = encode(message, self._max_frame)
        try:
            self._socket.sendall(frame)
        except BlockingIOError:
            # A socket with a zero time-out: part of the frame may be out.
            self._abort()
            raise TimeoutError("timed out") from None
        except OSError as error:
            self._abort()
            raise _transport_error(error)
        except BaseException:
            self._abort()              # how much of the frame went out is unknown
            raise

    # ------------------------------------------------------------ receiving

    def recv(self):
        if self._closed:
            raise ConnectionAbortedError("connection is closed")
        payload = self._take() if self._buffer else None
        if payload is None:
            payload = self._receive()
        try:
            return decode(payload)
        except ProtocolError:
            self._abort()
            raise

    def _receive(self) -> bytes:
        sock = self._socket
        start = time.monotonic()
        first = not (self._buffer or self._skip or self._drop_next)
        while True:
            try:
                n = sock.recv_into(self._scratch)
            except BlockingIOError:
                raise TimeoutError("timed out") from None
            except TimeoutError:
                raise              # what has arrived stays buffered
            except OSError as error:
                self._abort()
                raise _transport_error(error)
            if not n:
                partial = bool(self._buffer or self._skip)
                self._abort()
                raise ConnectionResetError("the peer closed the connection"
                                           + (" in the middle of a frame" if partial else ""))
            if first and n >= 4 and _HEADER.unpack_from(self._scratch)[0] == n - 4 <= self._max_frame:
                return bytes(self._view[4:n])  # the usual case: exactly one whole frame
            first = False
            self._feed(self._view[:n])
            payload = self._take()
            if payload is not None:
                return payload
            # The frame came in pieces: the whole wait is still bounded by
            # the time-out, not each piece's.
            timeout = sock.gettimeout()
            if timeout is not None:
                remaining = start + timeout - time.monotonic()
                if remaining <= 0 or not self._wait_readable(remaining):
                    raise TimeoutError("timed out")

    def _feed(self, data) -> None:
        if self._skip:
            if len(data) <= self._skip:
                self._skip -= len(data)
                return
            data = data[self._skip:]
            self._skip = 0
        self._buffer += data
        if self._drop_next and len(self._buffer) >= 4:
            self._drop_next = False
            self._drop_head()

    def _frame_end(self) -> int:
        (size,) = _HEADER.unpack_from(self._buffer)
        if size > self._max_frame:
            self._abort()
            raise ProtocolError(f"incoming frame of {size} bytes exceeds the limit of {self._max_frame} bytes")
        return 4 + size

    def _take(self) -> bytes | None:
        buffer = self._buffer
        if len(buffer) < 4:
            return None
        end = self._frame_end()
        if len(buffer) < end:
            return None
        payload = bytes(buffer[4:end])
        del buffer[:end]
        return payload

    def _drop_head(self) -> None:
        end = self._frame_end()
        if len(self._buffer) >= end:
            del self._buffer[:end]
        else:
            self._skip = end - len(self._buffer)
            self._buffer.clear()

    # ------------------------------------------------------------ housekeeping

    def flush(self) -> None:
        if self._closed or not (self._buffer or self._wait_readable(0)):
            return
        # Bounded, so that a peer streaming without pause cannot hold us here.
        reads = self._max_frame // _CHUNK + 2
        try:
            while reads and self._wait_readable(0):
                reads -= 1
                n = self._socket.recv_into(self._scratch)
                if not n:
                    self._abort()      # the peer has gone; the next send says so
                    return
                self._feed(self._view[:n])
                if n < _CHUNK:
                    break
            while len(self._buffer) >= 4:
                self._drop_head()
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:                # ProtocolError included: already closed
            self._abort()
            return
        if self._buffer:
            self._drop_next = True

    def clear(self) -> None:
        self._buffer.clear()
        self._skip = 0
        self._drop_next = False

    def close(self) -> None:
        self._abort()

    def _abort(self) -> None:
        self._closed = True
        self.clear()
        self._polled_fd = -1
        try:
            self._socket.close()
        except OSError:
            pass

    def _wait_readable(self, timeout: float) -> bool:
        fd = self._socket.fileno()
        if not _HAS_POLL:
            return bool(select.select([fd], [], [], timeout)[0])
        if fd != self._polled_fd:
            self._poller = select.poll()
            self._poller.register(fd, select.POLLIN)
            self._polled_fd = fd
        return bool(self._poller.poll(timeout * 1000.0))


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
