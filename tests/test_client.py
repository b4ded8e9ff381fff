"""vesk.client end to end on loopback, and under scripted faults."""

import select
import signal
import socket
import subprocess
import sys
import threading
import types

import pytest

import vesk.client as client_module
import vesk.wenda as wenda
from vesk.client import Client, ClientBase, _RemoteClass, _RemoteMethod, _RemoteStatus, connect
from vesk.protocol import REQUEST, RESPONSE
from vesk.ring import MAX_FRAME, Connection, encode
from vesk.server import Server

from conftest import in_threads

LOCK = " \U0001F513 "


class Log:
    """A printer that records what the client reports, and the exception
    being handled meanwhile, and returns a text of its own."""

    def __init__(self):
        self.entries = []
        self.handling = []

    def critical(self, message):
        self.entries.append(("critical", message))
        self.handling.append(sys.exception())
        return f"critical:{message}"

    def error(self, message):
        self.entries.append(("error", message))
        self.handling.append(sys.exception())
        return f"error:{message}"


class Calc:
    def add(self, a, b):
        return a + b

    def div(self, a, b):
        return a / b


@pytest.fixture(scope="module")
def server():
    with Server("127.0.0.1", 0) as server:
        server.register("calc", Calc())
        server.register("ping", lambda: "pong")
        server.start()
        yield server


@pytest.fixture
def sent(monkeypatch):
    """Every message the client sends, through the real connection."""
    messages = []

    class Recording(Connection):
        def send(self, message):
            super().send(message)
            messages.append(message)

    monkeypatch.setattr(client_module, "Connection", Recording)
    return messages


@pytest.fixture
def make_client(server):
    made = []

    def make(port=None, timeout=5.0, name="calc", host="127.0.0.1"):
        client = Client(host, server.port if port is None else port, timeout)
        client.log = Log()
        made.append(client)
        return client, client(name)

    yield make
    for client in made:
        if client._connection is not None:
            client._connection.close()


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


# ---------------------------------------------------------------- the module

def test_module_binds_its_imports_then_its_classes_in_order():
    names = [name for name in vars(client_module) if not name.startswith("__")]
    assert names == ["socket", "REQUEST", "RESPONSE", "Connection", "get_port", "OrbelPrint", "iformat",
                     "ClientBase", "Client", "_RemoteStatus", "_RemoteMethod", "_RemoteClass", "connect"]
    assert client_module.socket is socket
    assert (client_module.OrbelPrint, client_module.iformat) == (wenda.OrbelPrint, wenda.iformat)
    assert Client.__bases__ == (ClientBase,)
    assert _RemoteMethod.__bases__ == _RemoteClass.__bases__ == (_RemoteStatus,)
    assert Client.call.__doc__ == "Calling remote method\n        "
    assert ClientBase._parse.__doc__.splitlines()[:4] == [
        "parse response", "", "        Args:", "            response (tuple | list): response from the server"]
    assert ClientBase._parse.__doc__.endswith("_type_: result from response\n        ")


def test_loading_fails_without_a_name_it_imports():
    code = "import vesk.protocol as p; del p.RESPONSE; import vesk.client"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert "ImportError: cannot import name 'RESPONSE' from 'vesk.protocol'" in result.stderr


# ---------------------------------------------------------------- end to end

def test_calls_share_one_connection_and_send_ids_1_2_3(make_client, sent):
    client, proxy = make_client()
    assert client._connection is None
    assert [proxy.add(1, 2), proxy.add("a", b="b"), client.call("ping")] == [3, "ab", "pong"]
    assert sent == [(REQUEST, 1, "calc.add", (1, 2), {}), (REQUEST, 2, "calc.add", ("a",), {"b": "b"}),
                    (REQUEST, 3, "ping", (), {})]
    assert client._msgid == 3 and client.log.entries == []


@pytest.mark.parametrize("types_, path, sends", [
    ("class", ["add"], "calc.add"),
    ("class", ["_hidden"], "calc._hidden"),
    ("method", [], "ping"),
    ("anything", [], "ping"),
])
def test_proxies_send_the_dotted_or_plain_name(make_client, sent, types_, path, sends):
    client, _ = make_client()
    proxy = client("ping" if types_ != "class" else "calc", types_)
    assert type(proxy) is (_RemoteClass if types_ == "class" else _RemoteMethod)
    for name in path:
        proxy = getattr(proxy, name)
    proxy(1) if path else proxy()
    assert sent[-1][2] == sends
    assert repr(proxy) == str(proxy) == "VESK.Client"


def test_proxy_shapes(make_client):
    client, calc = make_client()
    method = calc.add
    with pytest.raises(AttributeError):
        method.real
    with pytest.raises(TypeError):
        calc()
    assert _RemoteClass(client, "calc", "ignored", 1).add(2, 3) == 5
    assert _RemoteMethod(client, method="calc.add")(1, 1) == 2
    with pytest.raises(TypeError, match="takes exactly 3 positional arguments"):
        _RemoteMethod(client)
    client("other")
    assert client.alias == "other" and calc._client is client


def test_method_proxies_call_whatever_call_is(make_client, sent):
    client, _ = make_client()
    add = client("calc.add", "method")
    options = {"timeout": 4}
    assert add(1, 2, **options) == 3 and options == {"timeout": 4}
    assert add.__call__(2, b=3) == 5
    with pytest.raises(TypeError, match="multiple values for keyword argument 'method'"):
        add(method="x")
    assert [m[1:] for m in sent] == [(1, "calc.add", (1, 2), {}), (2, "calc.add", (2,), {"b": 3})]

    class Loud(Client):
        def call(self, method, *args, **kwds):
            return "loud", method, args, kwds

    class Echo(_RemoteMethod):
        def __call__(self, *args):
            return "echo", args

    loud = Loud("h", 1, 1.0)
    assert loud("svc", "method")(1, k=2) == ("loud", "svc", (1,), {"k": 2})
    assert Echo(loud, "svc")(1) == ("echo", (1,))
    cycle = _RemoteClass(None, "S")
    cycle._client = cycle
    with pytest.raises(RecursionError):
        cycle.spin()


@pytest.mark.parametrize("timeout, socket_timeout", [(5, 5.0), (0.5, 0.5), (0, 9.0), (None, 9.0)])
def test_the_timeout_keyword_sets_the_socket_and_stays_off_the_wire(make_client, sent, timeout, socket_timeout):
    _, calc = make_client(timeout=9.0)
    assert calc.add(1, 2, timeout=timeout) == 3
    assert sent[-1] == (REQUEST, 1, "calc.add", (1, 2), {})
    assert calc.add(3, 4) == 7
    assert calc.timeout == socket_timeout


def test_connection_status_through_the_proxies(make_client, server):
    client, calc = make_client(timeout=5)
    ping = client("ping", "method")
    assert (calc.laddr, calc.raddr, ping.laddr) == (None, None, None)
    # Members of the proxy classes are never forwarded, not even when they fail.
    attempts = (lambda: ping.timeout, lambda: ping.settimeout(1.0), lambda: calc.timeout,
                lambda: calc.settimeout(1.0), lambda: calc.__getattr__("timeout"))
    for attempt in attempts:
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute '_socket'"):
            attempt()
    assert calc.__getattr__("timeouts")._method == "calc.timeouts"
    calc.add(1, 2)
    assert calc.raddr == ("127.0.0.1", server.port)
    assert calc.laddr == client._connection._socket.getsockname()
    calc.settimeout(2.5)
    assert (calc.timeout, client._timeout) == (2.5, 5.0)
    calc.settimeout(None)
    assert calc.timeout is None
    with pytest.raises(TypeError, match=r"Argument 'value' has incorrect type \(expected float, got int\)"):
        calc.settimeout(5)
    client.close()
    assert calc.add(1, 2) == 3 and calc.timeout == 5.0


def test_a_remote_exception_is_printed_and_returned(server, capsys):
    calc = connect("calc", port=server.port, timeout=5)
    returned = calc.div(1, 0)
    text = f"Failure@calc.div(1, 0){LOCK} Response[('fault', 1, 'ZeroDivisionError: division by zero')]: Invalid Response"
    assert returned.startswith(text + "!\r\n")
    out = capsys.readouterr().out
    assert out.startswith("\x1b[1;35m[") and f"][calc][ERROR\U0001F92C] {text}!\r\n" in out
    assert calc.add(2, 2) == 4
    calc._client.close()


def test_clients_in_threads_keep_their_own_ids(server):
    results = {}

    def work(k):
        calc = connect("calc", port=server.port, timeout=10)
        results[k] = [calc.add(k, i) for i in range(200)], calc._client._msgid
        calc._client._connection.close()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {k: ([k + i for i in range(200)], 200) for k in range(8)}


def test_threads_sharing_one_client_each_get_their_own_answer(make_client):
    client, calc = make_client(timeout=10)
    ping = client("ping", "method")

    def work(k):
        answers = [(calc.add(k, i), ping()) for i in range(150)]
        return answers == [(k + i, "pong") for i in range(150)]

    assert in_threads(work) == [True] * 8
    assert client._msgid == 8 * 150 * 2 and client.log.entries == []


def test_a_printer_may_call_its_client_back_from_inside_a_call(make_client):
    client, calc = make_client(timeout=10)

    class CallingBack(Log):
        def error(self, message):
            # Runs inside the failed call, with the client's lock held.
            return f"{super().error(message)} then {calc.add(20, 22)}"

    client.log = CallingBack()
    results = in_threads(lambda k: (calc.div(k, 0), calc.add(k, k)), count=4)
    for k, (failed, added) in enumerate(results):
        assert failed.endswith(" then 42") and "ZeroDivisionError" in failed
        assert added == 2 * k


def test_ctrl_c_reaches_a_thread_waiting_behind_a_long_call():
    # A peer that takes the request and never answers keeps the first call,
    # and the client's lock, for as long as the socket's time-out.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        client = Client("127.0.0.1", listener.getsockname()[1], 5.0)
        client.log = Log()
        holder = threading.Thread(target=client.call, args=("slow",))
        holder.start()
        peer, _ = listener.accept()
        try:
            assert peer.recv(4)  # the first call is now waiting for its answer
            main = threading.main_thread().ident
            threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT)).start()
            with pytest.raises(KeyboardInterrupt):
                client.call("queued")
            assert holder.is_alive()  # the wait ended on the signal, not on the lock's release
        finally:
            peer.close()
            holder.join(timeout=30)
        assert client.log.entries[0][0] == "critical"  # the first call saw the peer go


# ---------------------------------------------------------------- connect

def test_connect_looks_the_port_up_only_when_none_is_given(server, monkeypatch):
    looked_up = []
    monkeypatch.setattr(client_module, "get_port", lambda name: looked_up.append(name) or server.port)
    calc = connect("calc")
    client = calc._client
    assert type(calc) is _RemoteClass and looked_up == ["calc"]
    assert (client._host, client._port, client._timeout, client.alias) == ("127.0.0.1", server.port, 1000.0, "calc")
    assert type(client.log) is wenda.OrbelPrint
    assert (client.log.title, client.log.exclude) == ("calc", ["vesk", "pelto", "dravi"])
    assert calc.add(1, 1) == 2
    client.close()

    ping = connect("ping", "127.0.0.1", server.port, 3, "method")
    assert type(ping) is _RemoteMethod and ping._client._timeout == 3.0 and looked_up == ["calc"]
    assert ping() == "pong"
    assert ping._client is not client and ping._client.log is not client.log
    ping._client.close()


@pytest.mark.parametrize("port, message", [
    ("80", "Expected int, got str"),
    (None, r"Argument 'port' has incorrect type \(expected int, got NoneType\)"),
])
def test_connect_refuses_a_port_look_up_of_the_wrong_type(monkeypatch, port, message):
    monkeypatch.setattr(client_module, "get_port", lambda name: port)
    with pytest.raises(TypeError, match=message):
        connect("calc")


@pytest.mark.parametrize("make, message", [
    (lambda: ClientBase("h", True), r"Argument 'port' has incorrect type \(expected int, got bool\)"),
    (lambda: Client(1, 2, 3.0), r"Argument 'host' has incorrect type \(expected str, got int\)"),
    (lambda: Client("h", 1), r"__init__\(\) takes exactly 4 positional arguments \(3 given\)"),
    (lambda: Client("h", 1, "soon"), "must be real number"),
    (lambda: Client("h", 1, 2.0).call(b"add"), r"Argument 'method' has incorrect type \(expected str, got bytes\)"),
    (lambda: Client("h", 1, 2.0)("calc", None), r"Argument 'types' has incorrect type \(expected str, got NoneType\)"),
    (lambda: _RemoteMethod(None, 1), r"Argument 'method' has incorrect type \(expected str, got int\)"),
    (lambda: connect("calc", port=False), r"Argument 'port' has incorrect type \(expected int, got bool\)"),
    (lambda: connect("calc", protocol="udp"), "connect\\(\\) got an unexpected keyword argument 'protocol'"),
])
def test_argument_errors(make, message):
    with pytest.raises(TypeError, match=message):
        make()


def test_client_state_after_construction():
    client = ClientBase("h", 1)
    assert vars(client) == {"_host": "h", "_port": 1, "_timeout": 1000.0, "_msgid": 0, "_connection": None}
    assert vars(Client("h", 1, 2))["_timeout"] == 2.0


# ---------------------------------------------------------------- close and connecting

def test_close_always_reports_and_the_next_call_reopens(make_client):
    client, calc = make_client()
    port = client._port
    assert client.close() is None
    calc.add(1, 2)
    first = client._connection
    assert client.close() is None and first.closed and client._connection is first
    assert calc.add(1, 2) == 3 and client._connection is not first
    assert client.log.entries == [("critical", f"Connection to (127.0.0.1, {port}) closed!")] * 2


def test_close_reports_before_a_failure_of_the_connection_comes_out():
    client = ClientBase("h", 1)
    client.log = Log()
    client._connection = types.SimpleNamespace(close=lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        client.close()
    assert client.log.entries == [("critical", "Connection to (h, 1) closed!")]
    assert type(client.log.handling[0]) is ZeroDivisionError
    del client.log
    client._connection = types.SimpleNamespace(close=lambda: None)
    with pytest.raises(AttributeError):
        client.close()


def test_a_refused_connection_prints_four_lines_and_the_call_returns_none(make_client):
    port = free_port()
    client, calc = make_client(port=port)
    assert calc.add(1, 2) is None
    message = (
        "Connection failed ([Errno 111] Connection refused), please check: \n"
        "                        1. the network is connected\n"
        f"                        2. the server info(host(127.0.0.1) or port({port})) is correct \n"
        "                        3. the server(calc) has been started!")
    assert client.log.entries == [("critical", message)]
    assert client._connection is None
    assert client.open_connection() == "critical:" + message


def test_connecting_without_host_or_alias(make_client):
    client, calc = make_client(host="")
    assert calc.add(1, 2) is None and client.open_connection() is None
    assert client.log.entries == [] and client._connection is None
    stray = Client("127.0.0.1", free_port(), 5.0)
    stray.log = Log()
    with pytest.raises(AttributeError) as caught:
        stray.call("ping")
    assert isinstance(caught.value.__context__, ConnectionRefusedError)


# ---------------------------------------------------------------- scripted connections

class Handed:
    """A scripted outcome that is returned as it is, even an exception."""

    def __init__(self, value):
        self.value = value


@pytest.fixture
def scripted(monkeypatch):
    """A client whose sockets and connections are stand-ins: each connect,
    send and receive takes its outcome from the script, and every step is
    recorded in `events`."""
    script = types.SimpleNamespace(connects=[], sends=[], recvs=[], events=[], connections=[])

    def outcome(queue):
        result = queue.pop(0) if queue else None
        if isinstance(result, BaseException):
            raise result
        return result.value if isinstance(result, Handed) else result

    class FakeSocket:
        def settimeout(self, value):
            self.timeout = value

        def connect(self, address):
            outcome(script.connects)

        def close(self):
            script.events.append("socket close")

    class FakeConnection:
        def __init__(self, sock):
            self._socket, self.closed, self.index = sock, False, len(script.connections)
            script.connections.append(self)
            script.events.append(f"open {self.index}")

        def flush(self):
            script.events.append(f"flush {self.index}")

        def send(self, message):
            script.events.append(f"send {self.index} #{message[1]}")
            outcome(script.sends)

        def recv(self):
            script.events.append(f"recv {self.index}")
            return outcome(script.recvs)

        def clear(self):
            script.events.append(f"clear {self.index}")

        def close(self):
            script.events.append(f"close {self.index}")
            self.closed = True

    monkeypatch.setattr(client_module, "socket", types.SimpleNamespace(socket=FakeSocket))
    monkeypatch.setattr(client_module, "Connection", FakeConnection)
    script.client = Client("server.test", 9, 2.0)
    script.client.log = Log()
    script.client("svc")
    return script


def test_a_call_reads_closed_then_flushes_sends_and_receives(scripted):
    scripted.recvs = [(RESPONSE, 1, "ok"), [RESPONSE, 2, "list"]]
    assert scripted.client.call("m") == "ok"
    assert scripted.client.call("m") == "list"
    assert scripted.events == ["open 0", "flush 0", "send 0 #1", "recv 0", "flush 0", "send 0 #2", "recv 0"]
    assert scripted.connections[0]._socket.timeout == 2.0


@pytest.mark.parametrize("error", [ConnectionAbortedError, ConnectionResetError, BrokenPipeError, TimeoutError])
def test_a_failed_send_reconnects_closes_the_old_connection_and_resends_once(scripted, error):
    scripted.sends = [error("gone")]
    scripted.recvs = [(RESPONSE, 2, "ok")]
    assert scripted.client.call("m") == "ok"
    assert scripted.events == ["open 0", "flush 0", "send 0 #1", "open 1", "close 0", "send 1 #2", "recv 1"]
    assert scripted.client.log.entries == [("critical", f"@SEND: {error.__name__}, gone")]
    assert type(scripted.client.log.handling[0]) is error


def test_the_answer_to_the_first_attempt_is_reported_as_a_stale_id(scripted):
    scripted.sends = [BrokenPipeError("gone")]
    scripted.recvs = [(RESPONSE, 1, "late")]
    assert scripted.client.call("m", 1, k="v") == (
        f"error:Failure@m(1, k=v){LOCK} Response[('response', 1, 'late')]: Invalid MsgID<Request[0, 2]>")


def test_when_reconnecting_fails_the_resend_goes_to_the_old_connection(scripted):
    scripted.connects = [None, ConnectionRefusedError("refused")]
    scripted.sends = [TimeoutError("slow")]
    scripted.recvs = [(RESPONSE, 2, "ok")]
    assert scripted.client.call("m") == "ok"
    assert scripted.events == ["open 0", "flush 0", "send 0 #1", "socket close", "send 0 #2", "recv 0"]
    assert [level for level, _ in scripted.client.log.entries] == ["critical", "critical"]
    assert scripted.client.log.entries[1][1].startswith("Connection failed (refused), please check: \n")


def test_a_failed_resend_is_traced_and_the_call_still_waits_for_an_answer(scripted):
    scripted.sends = [ConnectionResetError("one"), ConnectionAbortedError("two")]
    scripted.recvs = [TimeoutError("timed out")]
    assert scripted.client.call("m") == "critical:@RECV: TimeoutError, timed out"
    assert [text for _, text in scripted.client.log.entries] == [
        "@SEND: ConnectionResetError, one", "@RESEND: ConnectionAbortedError, two", "@RECV: TimeoutError, timed out"]
    assert scripted.events[-4:] == ["recv 1", "clear 1", "close 1", "open 2"]
    assert scripted.client._msgid == 2


@pytest.mark.parametrize("failure", [
    ConnectionAbortedError("x"), ConnectionResetError("x"), BrokenPipeError("x"), TimeoutError("x"),
    MemoryError("x"), BufferError("x"), KeyboardInterrupt(),
])
@pytest.mark.parametrize("raised", [True, False])
def test_a_failed_receive_clears_closes_reopens_and_returns_the_report(scripted, failure, raised):
    scripted.recvs = [failure if raised else Handed(failure)]
    text = f"@RECV: {type(failure).__name__}, {failure}"
    assert scripted.client.call("m") == "critical:" + text
    assert scripted.events[-3:] == ["clear 0", "close 0", "open 1"]
    assert scripted.client._connection is scripted.connections[1]


@pytest.mark.parametrize("where", ["sends", "recvs"])
def test_other_exceptions_pass_out_of_the_call(scripted, where):
    getattr(scripted, where).append(ValueError("not transport"))
    with pytest.raises(ValueError, match="not transport"):
        scripted.client.call("m")
    assert scripted.client.log.entries == [] and len(scripted.connections) == 1


class Answer(tuple):
    pass


@pytest.mark.parametrize("response, detail", [
    ({"a": 1}, "Response[{'a': 1}]: Invalid Response Type<tuple or list needed>"),
    ("text", "Response[text]: Invalid Response Type<tuple or list needed>"),
    ((RESPONSE, 1), "Response[('response', 1)]: Invalid Response"),
    ([RESPONSE, 1, 2, 3], "Response[['response', 1, 2, 3]]: Invalid Response"),
    (("answer", 1, 2), "Response[('answer', 1, 2)]: Invalid Response"),
    ((RESPONSE, 7, 2), "Response[('response', 7, 2)]: Invalid MsgID<Request[0, 1]>"),
    ((RESPONSE, "1", 2), "Response[('response', '1', 2)]: Invalid MsgID<Request[0, 1]>"),
    (Answer((RESPONSE, 1, "ok")), None),
    ((RESPONSE, True, "ok"), None),
])
def test_every_response_is_checked_for_form_and_id(scripted, response, detail):
    scripted.recvs = [response]
    result = scripted.client.call("m", 1, k="v")
    if detail is None:
        assert result == "ok"
        return
    assert result == f"error:Failure@m(1, k=v){LOCK} {detail}"
    (level, reported), = scripted.client.log.entries
    assert level == "error" and type(reported) is Exception
    handled = scripted.client.log.handling[0]
    assert type(handled) is Exception and str(handled) == detail


def test_a_client_with_no_usable_connection_sends_nothing(scripted):
    scripted.connects = [ConnectionRefusedError("refused")]
    assert scripted.client.call("m") is None
    assert scripted.events == ["socket close"]
    assert scripted.client._connection is None


# ---------------------------------------------------------------- a scripted peer on loopback

@pytest.fixture
def peer():
    """A raw TCP peer: it answers requests properly, except the very first,
    which gets `peer.first(sock, request)` instead."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.1)
    stop = peer_stop
    stop.clear()
    peer_answered.clear()
    state = types.SimpleNamespace(port=listener.getsockname()[1], first=None, stop=stop, served=0)
    threads, socks = [], []

    def read_frame(sock):
        header = sock.recv(4, socket.MSG_WAITALL)
        if len(header) < 4:
            return None
        return sock.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL)

    def serve(sock):
        from vesk.ring import decode
        while not stop.is_set():
            try:
                payload = read_frame(sock)
            except OSError:
                return
            if payload is None:
                return
            request = decode(payload)
            state.served += 1
            if state.served == 1:
                try:
                    state.first(sock, request)
                except OSError:
                    return
            else:
                sock.sendall(encode((RESPONSE, request[1], "ok")))
                peer_answered.set()

    def accept():
        while not stop.is_set():
            try:
                sock, _ = listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            sock.settimeout(5.0)
            socks.append(sock)
            threads.append(threading.Thread(target=serve, args=(sock,), daemon=True))
            threads[-1].start()

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    yield state
    stop.set()
    acceptor.join()
    listener.close()
    for sock in socks:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    for thread in threads:
        thread.join(5.0)
    for sock in socks:
        sock.close()


peer_stop = threading.Event()
peer_answered = threading.Event()  # a request after the first has been answered


def hang_up(sock, request):
    sock.shutdown(socket.SHUT_RDWR)


def answer_late(sock, request):
    # Once the client, past its time-out, has called again on a new connection.
    if peer_answered.wait(5.0):
        sock.sendall(encode((RESPONSE, request[1], "late")))


def reply(data):
    return lambda sock, request: sock.sendall(data)


@pytest.mark.parametrize("first, level, text", [
    (hang_up, "critical", "@RECV: ConnectionResetError, the peer closed the connection"),
    (answer_late, "critical", "@RECV: TimeoutError, timed out"),
    (reply(b"\x00\x00\x00\x04\xff\xfe\xfd\xfc"), "critical", "@RECV: ProtocolError, undecodable frame (UnicodeDecodeError"),
    (reply(b"\x7f\xff\xff\xff" + b"x" * 1000), "critical",
     f"@RECV: ProtocolError, incoming frame of 2147483647 bytes exceeds the limit of {MAX_FRAME} bytes"),
    (reply(encode({"result": 1})), "error",
     f"Failure@calc.add(1, 2){LOCK} Response[{{'result': 1}}]: Invalid Response Type<tuple or list needed>"),
    (reply(encode((RESPONSE, 1))), "error", f"Failure@calc.add(1, 2){LOCK} Response[('response', 1)]: Invalid Response"),
])
def test_faults_of_a_real_peer_are_reported_and_the_client_recovers(make_client, peer, first, level, text):
    peer.first = first
    client, calc = make_client(port=peer.port, timeout=0.5)
    returned = calc.add(1, 2)
    (logged_level, logged), = client.log.entries
    assert logged_level == level and str(logged).startswith(text)
    assert returned == f"{level}:{logged}"
    assert [calc.add(3, 4), calc.add(5, 6)] == ["ok", "ok"]


def test_an_unsendable_argument_passes_out_and_nothing_is_sent(make_client, sent):
    client, calc = make_client()
    with pytest.raises(TypeError, match="not JSON serializable"):
        calc.add(object(), 1)
    assert sent == [] and client.log.entries == []
    assert calc.add(1, 1) == 2


def test_a_late_reply_on_the_same_connection_does_not_shift_later_calls(server, monkeypatch):
    """The first request goes out but its send reports a time-out; reconnecting
    fails, so the resend goes out on the same connection and both answers
    come back there."""
    import socket as real_socket

    class SentThenTimedOut(Connection):
        failures = [TimeoutError("timed out")]

        def send(self, message):
            super().send(message)
            if self.failures:
                raise self.failures.pop()

    class RefusedSocket:
        def settimeout(self, value):
            pass

        def connect(self, address):
            raise ConnectionRefusedError(111, "Connection refused")

        def close(self):
            pass

    sockets = [real_socket.socket()]
    monkeypatch.setattr(client_module, "Connection", SentThenTimedOut)
    monkeypatch.setattr(client_module, "socket",
                        types.SimpleNamespace(socket=lambda: sockets.pop() if sockets else RefusedSocket()))
    client = Client("127.0.0.1", server.port, 5.0)
    client.log = Log()
    calc = client("calc")

    assert calc.add(1, 2) == (
        f"error:Failure@calc.add(1, 2){LOCK} Response[('response', 1, 3)]: Invalid MsgID<Request[0, 2]>")
    connection = client._connection
    if not connection._buffer:  # let the second answer arrive before the next call
        select.select([connection._socket], [], [], 5.0)
    assert [calc.add(2, 2), calc.add(3, 3)] == [4, 6]
    assert client._connection is connection and client._msgid == 4
    connection.close()


# ---------------------------------------------------------------- ordinary look-ups

def answering_client(cls=Client):
    """A client over an in-memory connection that answers each request with
    the client's current id, and the list of what it was sent."""
    c = cls("h", 1, 1.0)
    c.log = Log()
    sent = []
    c._connection = types.SimpleNamespace(
        closed=False, flush=lambda: None, send=sent.append, recv=lambda: (RESPONSE, c._msgid, "ok"))
    return c, sent


class OwnRequest(Client):
    def _request(self, method, args, kwds):
        self.seen = ("subclass _request", method, args, kwds)


class OwnParse(Client):
    def _parse(self, response):
        return "subclass _parse", response


def replace_on_instance(c):
    c._request = lambda method, args, kwds: setattr(c, "seen", ("instance _request", method, args, kwds))


@pytest.mark.parametrize("cls, prepare, result, seen", [
    (OwnRequest, None, "ok", ("subclass _request", "svc.m", (1,), {"k": 2})),
    (Client, replace_on_instance, "ok", ("instance _request", "svc.m", (1,), {"k": 2})),
    (OwnParse, None, ("subclass _parse", (RESPONSE, 1, "ok")), None),
    (Client, lambda c: setattr(c, "_parse", lambda response: ("instance _parse", response)),
     ("instance _parse", (RESPONSE, 1, "ok")), None),
    (Client, lambda c: setattr(c, "_msgid", 41), "ok", None),
])
def test_call_reaches_its_steps_by_ordinary_look_up(cls, prepare, result, seen):
    c, sent = answering_client(cls)
    if prepare:
        prepare(c)
    proxy = c("svc.m", "method")
    assert proxy(1, k=2) == result
    assert getattr(c, "seen", None) == seen
    if seen is None:
        assert sent == [(REQUEST, c._msgid, "svc.m", (1,), {"k": 2})]
    c.call = lambda method, *args, **kwds: ("instance call", method, args, kwds)
    assert proxy(3) == ("instance call", "svc.m", (3,), {})


# Changes to the classes or to the module namespace after load, each in a
# fresh interpreter (they are process-wide from then on).
@pytest.mark.parametrize("change, check", [
    ("Client._request = lambda self, m, a, k: sent.append(('class', m))",
     "c.call('m') == 'ok' and sent == [('class', 'm')]"),
    ("ClientBase._parse = lambda self, r: ('base', r)",
     "c.call('m') == ('base', (RESPONSE, 1, 'ok'))"),
    ("Client._msgid = property(lambda self: 41, lambda self, v: sent.append(('set', v)))",
     "c.call('m') == 'ok' and sent == [('set', 42), (REQUEST, 42, 'm', (), {})]"),
    ("Client.call = lambda self, m, *a, **k: ('class call', m, a)",
     "c('svc', 'method')(1) == ('class call', 'svc', (1,))"),
    ("client_module.REQUEST = 'ask'",
     "c.call('m') == 'ok' and sent[0][0] == 'ask'"),
    ("client_module.RESPONSE = 'reply'",
     "c.call('m').startswith('error:Failure@m()')"),
    ("client_module._RemoteMethod = lambda client, name: ('made', name)",
     "c('svc').m == ('made', 'svc.m')"),
])
def test_changes_after_load_are_seen(change, check):
    code = "\n".join([
        "import sys, types",
        "sys.path.insert(0, %r)" % __file__.rsplit("/", 1)[0],
        "from test_client import *",
        "from test_client import answering_client",
        "c, sent = answering_client()",
        "c.call('warm')",
        "c._msgid = 0; sent.clear()",
        change,
        "assert " + check + ", sent",
    ])
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
