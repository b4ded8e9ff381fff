"""Client overhead per call: vesk.client against a plain-Python client of
the same behaviour, both over one in-process scripted connection whose
methods are C built-ins (so the connection itself costs next to nothing and
the figures are the clients' own).  Round trips over loopback are measured
by bench/roundtrip.py, which run.py reports after the cases."""

import itertools
import types
from collections import deque

import roundtrip
from harness import Case

import vesk.client as client
from vesk.protocol import REQUEST, RESPONSE
from vesk.wenda import iformat


# ---------------------------------------------------------------- plain Python

def _check(name, value, expected):
    if type(value) is not expected:
        raise TypeError(f"Argument '{name}' has incorrect type (expected {expected.__name__}, "
                        f"got {type(value).__name__})")


class PlainClientBase:
    def __init__(self, host: str, port: int, timeout: float = 1000.0):
        _check("host", host, str)
        _check("port", port, int)
        timeout = float(timeout)
        super().__init__()
        self._host = host
        self._port = port
        self._timeout = timeout
        self._msgid = 0
        self._connection = None

    def __call__(self, name: str, types: str = "class"):
        _check("name", name, str)
        _check("types", types, str)
        self.alias = name
        return PlainRemoteClass(self, name) if types == "class" else PlainRemoteMethod(self, name)

    def _parse(self, response):
        if not isinstance(response, (tuple, list)):
            raise Exception(f"Response[{response}]: Invalid Response Type<tuple or list needed>")
        if len(response) != 3 or response[0] != RESPONSE:
            raise Exception(f"Response[{response}]: Invalid Response")
        msgid, result = response[1], response[2]
        if msgid != self._msgid:
            raise Exception(f"Response[{response}]: Invalid MsgID<Request[0, {self._msgid}]>")
        return result


_SEND_ERRORS = (ConnectionAbortedError, ConnectionResetError, BrokenPipeError, TimeoutError)
_RECV_ERRORS = _SEND_ERRORS + (MemoryError, BufferError, KeyboardInterrupt)


class PlainClient(PlainClientBase):
    def __init__(self, host: str, port: int, timeout: float):
        _check("host", host, str)
        _check("port", port, int)
        super().__init__(host, port, float(timeout))

    def call(self, method: str, *args, **kwds):
        _check("method", method, str)
        if self._connection is None or self._connection.closed:
            self.open_connection()
        if not self._connection:
            return None
        response = None
        try:
            self._connection.flush()
            self._request(method, args, kwds)
        except _SEND_ERRORS as e:
            self.log.critical(f"@SEND: {type(e).__name__}, {e}")
            self.open_connection()
            try:
                self._request(method, args, kwds)
            except _SEND_ERRORS as e2:
                self.log.critical(f"@RESEND: {type(e2).__name__}, {e2}")
        try:
            response = self._connection.recv()
        except _RECV_ERRORS as e:
            response = e
        if isinstance(response, BaseException):
            self._connection.clear()
            self._connection.close()
            self.open_connection()
            return self.log.critical(f"@RECV: {type(response).__name__}, {response}")
        try:
            return self._parse(response)
        except Exception as e:
            return self.log.error(Exception(f"Failure{iformat(method, args, kwds)} {e}"))

    def _request(self, method: str, args, kwds: dict):
        _check("method", method, str)
        _check("kwds", kwds, dict)
        self._msgid += 1
        request = (REQUEST, self._msgid, method, args, kwds)
        timeout = kwds.pop("timeout", None)
        if timeout:
            self._connection._socket.settimeout(timeout)
        self._connection.send(request)

    def open_connection(self):
        raise NotImplementedError("the benchmark gives the client its connection")


class PlainRemoteStatus:
    def __repr__(self):
        return "VESK.Client"


class PlainRemoteMethod(PlainRemoteStatus):
    def __init__(self, client, method: str):
        _check("method", method, str)
        self._client = client
        self._method = method

    def __call__(self, *args, **kwds):
        return self._client.call(self._method, *args, **kwds)


class PlainRemoteClass(PlainRemoteStatus):
    def __init__(self, client, clsname: str, *args):
        _check("clsname", clsname, str)
        self._client = client
        self._class = clsname

    def __getattr__(self, method: str):
        _check("method", method, str)
        return PlainRemoteMethod(self._client, self._class + "." + method)


# ---------------------------------------------------------------- namespaces

def scripted_connection():
    """Answers request n with (RESPONSE, n, 42), built entirely from C callables."""
    return types.SimpleNamespace(
        closed=False,
        flush=[].clear,
        send=deque(maxlen=0).append,
        recv=zip(itertools.repeat(RESPONSE), itertools.count(1), itertools.repeat(42)).__next__,
    )


def client_ns(client_class):
    def make():
        c = client_class("127.0.0.1", 1, 5.0)
        c._connection = scripted_connection()
        return {"client": c, "calc": c("calc"), "add": c("add", "method")}
    return make


ours = client_ns(client.Client)
plain = client_ns(PlainClient)

# Targets for the general path, which reads the client's state, its hooks and
# the module's names at every call (so patches are always honoured); a class
# proxy call also makes its method proxy through __getattr__, as the plain
# client does, which leaves less of the call to gain on.
CASES = [
    Case("client: method proxy call add(1, 2)", "add(1, 2)", ours, plain, target=2.0),
    Case("client: class proxy call calc.add(1, 2)", "calc.add(1, 2)", ours, plain, target=1.5),
    Case("client: Client.call('add', 1, b=2)", "client.call('add', 1, b=2)", ours, plain, target=2.0),
]

REPORTS = [("client: round trips on loopback", roundtrip.report)]
