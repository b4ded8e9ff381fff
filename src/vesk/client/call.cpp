// ClientBase and Client: the state of a client, the call path (connection,
// message ids, the one resend, the check of each answer) and closing.
#include "client/client.hpp"

#include <optional>

namespace vesk::client {

namespace {

// ---------------------------------------------------------------- helpers

// The handled exception for the code in this scope, as inside an `except`
// block: exceptions raised meanwhile take it as their context, and a printer
// given an exception shows its traceback.
class Handling {
public:
    explicit Handling(PyObject* exception) : saved_(Ref::steal(PyErr_GetHandledException()))
    {
        PyErr_SetHandledException(exception);
    }
    ~Handling()
    {
        if (interpreter_here()) PyErr_SetHandledException(saved_.get());
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    Ref saved_;
};

// Python's `a != b` (no identity shortcut: the operands decide).
int not_equal(PyObject* a, PyObject* b)
{
    // Exact ints and texts compare by value and nothing can override that:
    // machine words, or the identity shortcut, give the same answer.
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        // An int beyond long long sets its overflow flag and comes back as -1, so the machine
        // words may be compared only when both flags are zero. Without that test, 2**70 would look
        // equal to -1.
        int overflow_a = 0, overflow_b = 0;
        const long long x = PyLong_AsLongLongAndOverflow(a, &overflow_a);
        const long long y = PyLong_AsLongLongAndOverflow(b, &overflow_b);
        if (!overflow_a && !overflow_b) return x != y;
        return PyObject_RichCompareBool(a, b, Py_NE);
    }
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyObject_RichCompareBool(a, b, Py_NE);
    // Other types go through the full comparison, because PyObject_RichCompareBool reports an
    // object as equal to itself without asking it: a NaN float compared with itself must give 1
    // here. The result is 1, 0, or -1 with an exception set, and callers test for the negative
    // case first.
    Ref result = Ref::steal(PyObject_RichCompare(a, b, Py_NE));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// prefix + type name + ", " + str(exception)
Ref trace_text(const char* prefix, PyObject* exception)
{
    // The exception must already have been taken out of the error indicator, since str() can run
    // Python code. OSError("down") with the prefix "@SEND: " gives "@SEND: OSError, down".
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(exception)));
    Ref text = Ref::steal(PyObject_Str(exception));
    if (!type_name || !text) return Ref();
    return Ref::steal(PyUnicode_FromFormat("%s%U, %U", prefix, type_name.get(), text.get()));
}

// self.log.<level>(message)
Ref log_call(const State& state, PyObject* self, Name level, PyObject* message)
{
    // The printer is looked up on the client at each use, so a replaced log attribute takes effect
    // at once. The value returned is whatever the printer's method returns, and open_connection
    // and call pass it on as their own result; null means the lookup or the printer raised.
    Ref log = get(self, state.names[kNameLog]);
    if (!log) return log;
    return call_method(log.get(), state.names[level], message);
}

// Element `i` of a tuple or list, or of an instance of a subclass of either.
Ref item(PyObject* sequence, Py_ssize_t i)
{
    // The unchecked read is only valid because parse_response has already established a length of
    // 3 and an exact tuple cannot shrink.
    if (PyTuple_CheckExact(sequence)) return Ref::borrow(PyTuple_GET_ITEM(sequence, i));
    // A list can shrink between the length check and this read, for instance while a comparison
    // runs Python code. This accessor then raises IndexError instead of reading past the end, and
    // it returns a reference of its own.
    if (PyList_CheckExact(sequence)) return Ref::steal(PyList_GetItemRef(sequence, i));
    return Ref::steal(PySequence_GetItem(sequence, i));
}

// Raises the plain Exception "Response[<response>]<detail>".
void reject(PyObject* response, PyObject* detail)
{
    // If str(response) itself fails, that exception stays set in place of the rejection, so
    // callers can return null after reject in either case.
    Ref text = Ref::steal(PyObject_Str(response));
    if (!text) return;
    Ref message = Ref::steal(PyUnicode_FromFormat("Response[%U]%U", text.get(), detail));
    if (message) PyErr_SetObject(PyExc_Exception, message.get());
}

void reject(PyObject* response, const char* detail)
{
    Ref text = Ref::steal(PyUnicode_FromString(detail));
    if (text) reject(response, text.get());
}

// super(cls, self).__init__(args...)
template <class... Args>
Ref super_init(const State& state, PyObject* cls, PyObject* self, Args... args)
{
    // cls has to be the class that defines the running __init__, not type(self). With type(self),
    // an instance of a subclass would find the same __init__ again and recurse without end.
    Ref super = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self, nullptr));
    if (!super) return super;
    Ref init = get(super.get(), state.names[kNameInit]);
    if (!init) return init;
    // The spare first slot is what PY_VECTORCALL_ARGUMENTS_OFFSET promises the callee: it may
    // overwrite stack[0] for the duration of the call, to prepend a bound self without copying the
    // arguments. With no args the array still has one element, so stack + 1 is a valid pointer
    // with a count of zero.
    PyObject* stack[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(init.get(), stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---------------------------------------------------------------- ClientBase

PyObject* base_init(Call& call)
{
    const State& state = state_of(call);
    const auto& n = state.names;
    PyObject* self = call.arg[0];
    if (!super_init(state, state.client_base_class.get(), self)) return nullptr;
    if (PyObject_SetAttr(self, n[kNameHost], call.arg[1]) < 0 || PyObject_SetAttr(self, n[kNamePort], call.arg[2]) < 0 ||
        PyObject_SetAttr(self, n[kNameTimeoutState], call.arg[3]) < 0)
        return nullptr;
    // The counter starts at 0 and send_request adds 1 before use, so the first request carries id
    // 1. No socket is opened here; a connection of None makes the first call open one.
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero || PyObject_SetAttr(self, n[kNameMsgid], zero.get()) < 0 ||
        PyObject_SetAttr(self, n[kNameConnectionState], Py_None) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// client(name, types="class"): records the service name and hands out a proxy.
PyObject* base_call(Call& call)
{
    const auto& n = state_of(call).names;
    PyObject* self = call.arg[0];
    PyObject* name = call.arg[1];
    // open_connection quotes this name as the server in its failure message. There is one slot per
    // client, so creating another proxy from the same client replaces the name.
    if (PyObject_SetAttr(self, n[kNameAlias], name) < 0) return nullptr;
    // Only the exact text "class" selects the class proxy; any other text, including "Class" or an
    // empty one, gives a method proxy without an error.
    const bool class_proxy = PyUnicode_EqualToUTF8(call.arg[2], "class");
    Ref proxy_class = global(call.module(), n[class_proxy ? kNameRemoteClass : kNameRemoteMethod]);
    if (!proxy_class) return nullptr;
    PyObject* args[] = {self, name};
    return PyObject_Vectorcall(proxy_class.get(), args, 2, nullptr);
}

PyObject* parse_response(const State& state, PyObject* module, PyObject* self, PyObject* response)
{
    // Subclasses of tuple and list pass this test, which is why the length and the elements are
    // read through the generic protocol unless the type is exact.
    if (!PyTuple_Check(response) && !PyList_Check(response)) {
        reject(response, ": Invalid Response Type<tuple or list needed>");
        return nullptr;
    }
    const Py_ssize_t length = PyTuple_CheckExact(response) ? PyTuple_GET_SIZE(response) : PyObject_Size(response);
    if (length < 0) return nullptr;
    if (length != 3) {
        reject(response, ": Invalid Response");
        return nullptr;
    }
    // The marker is checked before the id, so a message that is not a response at all is reported
    // as such and not as an id mismatch.
    Ref marker = item(response, 0);
    if (!marker) return nullptr;
    Ref expected = global(module, state.names[kNameResponse]);
    if (!expected) return nullptr;
    int differs = not_equal(marker.get(), expected.get());
    if (differs < 0) return nullptr;
    if (differs) {
        reject(response, ": Invalid Response");
        return nullptr;
    }
    Ref msgid = item(response, 1);
    if (!msgid) return nullptr;
    Ref result = item(response, 2);
    if (!result) return nullptr;
    // The answer must carry the id of the latest request, which send_request left in _msgid. With
    // _msgid at 2, an answer with id 2 yields its third element, while a late answer with id 1
    // raises "Response[...]: Invalid MsgID<Request[0, 2]>"; the 0 is fixed text.
    Ref current = get(self, state.names[kNameMsgid]);
    if (!current) return nullptr;
    differs = not_equal(msgid.get(), current.get());
    if (differs < 0) return nullptr;
    if (differs) {
        Ref current_text = Ref::steal(PyObject_Str(current.get()));
        if (!current_text) return nullptr;
        Ref detail = Ref::steal(PyUnicode_FromFormat(": Invalid MsgID<Request[0, %U]>", current_text.get()));
        if (detail) reject(response, detail.get());
        return nullptr;
    }
    return result.release();
}

PyObject* base_parse(Call& call) { return parse_response(state_of(call), call.module(), call.arg[0], call.arg[1]); }

// close(): closes the connection, if any, and says so at critical level
// every time; a failure other than a missing connection comes out after that.
PyObject* base_close(Call& call)
{
    const State& state = state_of(call);
    const auto& n = state.names;
    PyObject* self = call.arg[0];

    Ref failure;
    {
        Ref connection = get(self, n[kNameConnectionState]);
        // When the connection is None, looking up close on it raises AttributeError, and that is
        // how a client without a connection gets through here quietly. An AttributeError raised
        // inside the connection's own close is dropped in the same way.
        Ref done = connection ? call_method(connection.get(), n[kNameClose]) : Ref();
        if (!done) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
            else failure = Ref::steal(PyErr_GetRaisedException());
        }
    }
    {
        // The failure counts as handled only while the message is built and printed, so the
        // printer can show its traceback. The block ends before the failure is raised again below.
        std::optional<Handling> handling;
        if (failure) handling.emplace(failure.get());
        Ref host = get(self, n[kNameHost]);
        Ref port = host ? get(self, n[kNamePort]) : Ref();
        if (!port) return nullptr;
        Ref message = Ref::steal(PyUnicode_FromFormat("Connection to (%S, %S) closed!", host.get(), port.get()));
        if (!message || !log_call(state, self, kNameCritical, message.get())) return nullptr;
    }
    // The close failure is raised only once the message is out. _connection is not reset to None,
    // so a later call relies on the connection's closed attribute to decide whether to open a new
    // one.
    if (failure) {
        PyErr_SetRaisedException(failure.release());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- Client

PyObject* client_init(Call& call)
{
    const State& state = state_of(call);
    // Host, port and time-out are passed on unchanged; ClientBase's __init__ stores them and sets
    // up the message id and the connection slot.
    if (!super_init(state, state.client_class.get(), call.arg[0], call.arg[1], call.arg[2], call.arg[3]))
        return nullptr;
    Py_RETURN_NONE;
}

// open_connection(): a new socket with the client's time-out, connected and
// wrapped; a failure to connect is printed and its text returned.
PyObject* client_open_connection(Call& call)
{
    const State& state = state_of(call);
    const auto& n = state.names;
    PyObject* self = call.arg[0];
    Ref host = get(self, n[kNameHost]);
    if (!host) return nullptr;
    const int wanted = PyObject_IsTrue(host.get());
    if (wanted < 0) return nullptr;
    // A client with an empty host never connects. Its _connection stays None, so call_remote finds
    // nothing usable and returns None without taking a message id.
    if (!wanted) Py_RETURN_NONE;

    // The socket lives outside the lambda so that the failure path can close it, whichever step
    // after its creation went wrong.
    Ref sock;
    auto attempt = [&]() -> bool {
        Ref socket_module = global(call.module(), n[kNameSocket]);
        if (!socket_module) return false;
        sock = call_method(socket_module.get(), n[kNameSocket]);
        if (!sock) return false;
        Ref timeout = get(self, n[kNameTimeoutState]);
        if (!timeout || !call_method(sock.get(), n[kNameSettimeout], timeout.get())) return false;
        Ref port = get(self, n[kNamePort]);
        if (!port) return false;
        Ref address = Ref::steal(PyTuple_Pack(2, host.get(), port.get()));
        if (!address || !call_method(sock.get(), n[kNameConnect], address.get())) return false;
        Ref connection_class = global(call.module(), n[kNameConnection]);
        if (!connection_class) return false;
        Ref connection = Ref::steal(PyObject_CallOneArg(connection_class.get(), sock.get()));
        // Storing the connection is the last step, so a failed attempt leaves the previous
        // _connection in place. call_remote compares the old and new objects to find out whether a
        // replacement happened.
        return connection && PyObject_SetAttr(self, n[kNameConnectionState], connection.get()) == 0;
    };
    if (attempt()) Py_RETURN_NONE;

    // The error is taken out of the indicator before close is called, because Python code must not
    // be run with an exception pending.
    Ref error = Ref::steal(PyErr_GetRaisedException());
    if (sock) {
        // Let go of the socket now rather than when the collector gets to it.
        Ref closed = call_method(sock.get(), n[kNameClose]);
        // A failure to close is dropped so that it cannot hide the reason the connection attempt
        // failed.
        if (!closed) PyErr_Clear();
    }
    // Only OSError and its subclasses, such as a refused connection, a time-out or a failed name
    // lookup, become a printed message. Anything else, such as a TypeError from a bad argument,
    // reaches the caller unchanged.
    if (!PyErr_GivenExceptionMatches(error.get(), PyExc_OSError)) {
        PyErr_SetRaisedException(error.release());
        return nullptr;
    }
    Handling handling(error.get());
    Ref port = get(self, n[kNamePort]);
    Ref alias = port ? get(self, n[kNameAlias]) : Ref();
    if (!alias) return nullptr;
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "Connection failed (%S), please check: \n"
        "                        1. the network is connected\n"
        "                        2. the server info(host(%S) or port(%S)) is correct \n"
        "                        3. the server(%S) has been started!",
        error.get(), host.get(), port.get(), alias.get()));
    if (!message) return nullptr;
    return log_call(state, self, kNameCritical, message.get()).release();
}

// _request(method, args, kwds): takes the next message id and sends the
// request; a "timeout" keyword becomes the socket's time-out instead.
PyObject* send_request(const State& state, PyObject* module, PyObject* self, PyObject* method, PyObject* args,
                       PyObject* kwds)
{
    const auto& n = state.names;
    Ref msgid = get(self, n[kNameMsgid]);
    if (!msgid) return nullptr;
    // The id is stored before anything is sent, so an attempt that fails later has still used it
    // up. If the first send fails with id 1, the resend carries id 2, and parse_response then
    // expects 2.
    msgid = Ref::steal(PyNumber_Add(msgid.get(), state.one.get()));
    if (!msgid || PyObject_SetAttr(self, n[kNameMsgid], msgid.get()) < 0) return nullptr;
    Ref marker = global(module, n[kNameRequest]);
    if (!marker) return nullptr;
    Ref request = Ref::steal(PyTuple_New(5));
    if (!request) return nullptr;
    PyObject* fields[] = {marker.get(), msgid.get(), method, args, kwds};
    // PyTuple_SET_ITEM takes over a reference, hence the new one for each field. The tuple holds
    // the kwds dict itself, not a copy, so the pop below also removes "timeout" from the request
    // that is sent: {"timeout": 5, "x": 1} goes out as {"x": 1}.
    for (Py_ssize_t i = 0; i < 5; ++i) PyTuple_SET_ITEM(request.get(), i, Py_NewRef(fields[i]));

    // Looking first spares the dict's lock in the usual case of no time-out.
    PyObject* popped = nullptr;
    const int has_timeout = PyDict_Contains(kwds, n[kNameTimeout]);
    if (has_timeout < 0 || (has_timeout && PyDict_Pop(kwds, n[kNameTimeout], &popped) < 0)) return nullptr;
    // popped stays null when the key is absent, including when it disappears between the look and
    // the pop, and the request is then sent without touching the time-out.
    Ref timeout = Ref::steal(popped);
    if (timeout) {
        const int apply = PyObject_IsTrue(timeout.get());
        if (apply < 0) return nullptr;
        // A time-out of None or 0 is removed from the keywords but leaves the socket's setting
        // alone. An applied one stays on this socket after the call, until another is set; a
        // socket made by open_connection starts with the client's _timeout.
        if (apply) {
            Ref connection = get(self, n[kNameConnectionState]);
            Ref sock = connection ? get(connection.get(), n[kNameSocketState]) : Ref();
            if (!sock || !call_method(sock.get(), n[kNameSettimeout], timeout.get())) return nullptr;
        }
    }
    Ref connection = get(self, n[kNameConnectionState]);
    if (!connection || !call_method(connection.get(), n[kNameSend], request.get())) return nullptr;
    Py_RETURN_NONE;
}

PyObject* client_request(Call& call)
{
    return send_request(state_of(call), call.module(), call.arg[0], call.arg[1], call.arg[2], call.arg[3]);
}

// The arguments of one call, as `call` received them.
struct Request {
    // A Request owns no references. It is valid only while the Call it was made from is alive,
    // which holds for the whole of call_remote.
    const State& state;
    PyObject* module;
    PyObject* self;
    PyObject* method;
    PyObject* args;
    PyObject* kwds;
};

// self._request(method, args, kwds)
bool request(const Request& r)
{
    // Going through the attribute lets a subclass replace _request. The count of 4 includes self,
    // which the vectorcall method protocol expects as the first argument. The return value is
    // dropped, since only success matters.
    PyObject* request_args[] = {r.self, r.method, r.args, r.kwds};
    return static_cast<bool>(
        Ref::steal(PyObject_VectorcallMethod(r.state.names[kNameRequestMethod], request_args, 4, nullptr)));
}

// One send attempt: flush `connection` (the first time only), then _request.
bool send_attempt(const Request& r, PyObject* connection)
{
    // The flush comes before _request, so a failed flush uses up no message id. It counts as a
    // failed send and leads to the same reconnect and resend.
    if (connection != nullptr && !call_method(connection, r.state.names[kNameFlush])) return false;
    return request(r);
}

// self._parse(response)
Ref parse(const Request& r, PyObject* response) { return call_method(r.self, r.state.names[kNameParse], response); }

constexpr char kCallDoc[] = "Calling remote method\n        ";

// call's body; `kwds` is a dict of this call's own.
PyObject* call_remote(const Request& r)
{
    const State& state = r.state;
    const auto& n = state.names;
    PyObject* self = r.self;
    PyObject* method = r.method;
    PyObject* args = r.args;
    PyObject* kwds = r.kwds;

    // 1-2. A connection: opened when there is none or it says it is closed.
    Ref connection;
    {
        connection = get(self, n[kNameConnectionState]);
        if (!connection) return nullptr;
        int reopen = connection.get() == Py_None;
        if (!reopen) {
            // The closed attribute is judged by its truth value; an error while reading or testing
            // it ends the call instead of causing a reconnect.
            Ref closed = get(connection.get(), n[kNameClosed]);
            if (!closed || (reopen = PyObject_IsTrue(closed.get())) < 0) return nullptr;
        }
        if (reopen) {
            if (!call_method(self, n[kNameOpenConnection])) return nullptr;
            connection = get(self, n[kNameConnectionState]);
            if (!connection) return nullptr;
        }
        const int usable = PyObject_IsTrue(connection.get());
        if (usable < 0) return nullptr;
        // This is reached when opening gave no connection, because the host is empty or the
        // connect failed and was already printed by open_connection. The call then returns None,
        // with no exception.
        if (!usable) Py_RETURN_NONE;
    }

    // 4. Send; on a transport failure, trace, reconnect and send once more.
    if (!send_attempt(r, connection.get())) {
        // Failures outside send_errors, such as a TypeError from an argument that cannot be sent,
        // go straight to the caller; a new connection would not cure them.
        if (!PyErr_ExceptionMatches(state.send_errors.get())) return nullptr;
        Ref error = Ref::steal(PyErr_GetRaisedException());
        Handling handling(error.get());
        Ref text = trace_text("@SEND: ", error.get());
        if (!text || !log_call(state, self, kNameCritical, text.get())) return nullptr;
        // This reference keeps the old connection alive after open_connection overwrites the
        // attribute, so that it can still be closed below.
        Ref previous = get(self, n[kNameConnectionState]);
        if (!previous || !call_method(self, n[kNameOpenConnection])) return nullptr;
        Ref current = get(self, n[kNameConnectionState]);
        if (!current) return nullptr;
        // If the reconnect failed, the attribute still holds the same object, and the identity
        // test keeps it from being closed here.
        if (current.get() != previous.get() && previous.get() != Py_None) {
            // The replaced connection is closed here, not left to the collector.
            if (!call_method(previous.get(), n[kNameClose])) return nullptr;
        }
        // Null skips the flush. The resend goes through _request again and so takes a fresh
        // message id.
        if (!send_attempt(r, nullptr)) {
            if (!PyErr_ExceptionMatches(state.send_errors.get())) return nullptr;
            Ref again = Ref::steal(PyErr_GetRaisedException());
            // This nested scope ends before the outer one, so the first send error becomes the
            // handled exception again afterwards. A second failure is only logged; control then
            // goes on to the receive below, which settles the outcome.
            Handling handling_again(again.get());
            text = trace_text("@RESEND: ", again.get());
            if (!text || !log_call(state, self, kNameCritical, text.get())) return nullptr;
        }
    }

    // 5. Receive one message; a failed receive is its exception.
    Ref response;
    {
        // The attribute is read again because the resend path may have replaced the connection
        // fetched at the top.
        Ref connection = get(self, n[kNameConnectionState]);
        if (!connection) return nullptr;
        response = call_method(connection.get(), n[kNameRecv]);
        if (!response) {
            if (!PyErr_ExceptionMatches(state.recv_errors.get())) return nullptr;
            // Turning the exception into the response value clears the error indicator, so the
            // cleanup in step 6 can call Python code. Errors outside recv_errors have already left
            // through the return above.
            response = Ref::steal(PyErr_GetRaisedException());
        }
    }

    // 6. A failed receive: drop the connection, open a new one, report.
    if (PyExceptionInstance_Check(response.get())) {
        // Clear has to run before close, and an error in either one ends the call before a new
        // connection is opened.
        for (Name step : {kNameClear, kNameClose}) {
            Ref connection = get(self, n[kNameConnectionState]);
            if (!connection || !call_method(connection.get(), n[step])) return nullptr;
        }
        // The new connection is for later calls: this request is not sent again, and its caller
        // receives the printer's return value in place of a result.
        if (!call_method(self, n[kNameOpenConnection])) return nullptr;
        Ref text = trace_text("@RECV: ", response.get());
        if (!text) return nullptr;
        return log_call(state, self, kNameCritical, text.get()).release();
    }

    // 7. Check the response; a rejected one is reported as a failed call.
    Ref result = parse(r, response.get());
    if (result) return result.release();
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through here
    // instead of being logged as a failed call.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Handling handling(error.get());
    Ref iformat = global(r.module, n[kNameIformat]);
    if (!iformat) return nullptr;
    PyObject* format_args[] = {method, args, kwds};
    Ref rendered = Ref::steal(PyObject_Vectorcall(iformat.get(), format_args, 3, nullptr));
    if (!rendered) return nullptr;
    Ref message = Ref::steal(PyUnicode_FromFormat("Failure%S %S", rendered.get(), error.get()));
    if (!message) return nullptr;
    // The printer gets an exception object and not plain text. The text joins "Failure" directly
    // to the rendered call, then a space and the reason, which for a rejected answer is the
    // "Response[...]" text built by reject.
    Ref failure = Ref::steal(PyObject_CallOneArg(PyExc_Exception, message.get()));
    if (!failure) return nullptr;
    return log_call(state, self, kNameError, failure.get()).release();
}

}  // namespace

PyObject* client_call(Call& call)
{
    CallLock* lock = lock_of(call.arg[0]);
    if (lock == nullptr) return nullptr;
    // The lock spans taking the id, sending, receiving and checking. If another call on the same
    // client ran in between, it would advance _msgid and could read this call's answer, and
    // parse_response would then reject the mismatch.
    CallLockHeld held(*lock);
    if (!held.acquire()) return nullptr;
    return call_remote({state_of(call), call.module(), call.arg[0], call.arg[1], call.varargs.get(), call.varkw.get()});
}

namespace {

// ---------------------------------------------------------------- declarations

constexpr Param kSelf[] = {{"self"}};

// The time-out default of 1000.0 applies to ClientBase alone; the Client table below gives none,
// so a Client must be given its time-out.
constexpr Param kBaseInitParams[] = {
    {"self"},
    {"host", Check::Str, "str"},
    {"port", Check::Int, "int"},
    {"timeout", Check::Float, "float", Default::real_(1000.0)},
};
constexpr Param kClientInitParams[] = {
    {"self"},
    {"host", Check::Str, "str"},
    {"port", Check::Int, "int"},
    {"timeout", Check::Float, "float"},
};
constexpr Param kBaseCallParams[] = {
    {"self"},
    {"name", Check::Str, "str"},
    {"types", Check::Str, "str", Default::str("class")},
};
// The annotation says tuple or list, but the declared check accepts anything, which leaves it to
// parse_response to raise its own "Invalid Response Type" message.
constexpr Param kParseParams[] = {{"self"}, {"response", Check::Any, "tuple | list"}};
constexpr Param kCallParams[] = {{"self"}, {"method", Check::Str, "str"}};
// kwds has to be a real dict, because send_request uses the PyDict functions on it directly, and
// it is changed in place when it holds "timeout".
constexpr Param kRequestParams[] = {
    {"self"},
    {"method", Check::Str, "str"},
    {"args", Check::Any, "tuple"},
    {"kwds", Check::Dict, "dict"},
};
constexpr char kParseDoc[] =
    "parse response\n"
    "\n"
    "        Args:\n"
    "            response (tuple | list): response from the server\n"
    "\n"
    "        Raises:\n"
    "            Exception: invalid response type\n"
    "            Exception: invalid response protocol\n"
    "            Exception: invalid msgid of response\n"
    "\n"
    "        Returns:\n"
    "            _type_: result from response\n"
    "        ";

constexpr FunctionDef kBaseInit = {.name = "__init__", .params = kBaseInitParams, .body = base_init};
constexpr FunctionDef kBaseCall = {.name = "__call__", .params = kBaseCallParams, .body = base_call};
constexpr FunctionDef kBaseParse = {.name = "_parse", .params = kParseParams, .body = base_parse, .doc = kParseDoc};
constexpr FunctionDef kBaseClose = {.name = "close", .params = kSelf, .body = base_close};
constexpr MemberDef kBaseMembers[] = {
    {MemberDef::Kind::Method, &kBaseInit},
    {MemberDef::Kind::Method, &kBaseCall},
    {MemberDef::Kind::Method, &kBaseParse},
    {MemberDef::Kind::Method, &kBaseClose},
};

constexpr FunctionDef kClientInit = {.name = "__init__", .params = kClientInitParams, .body = client_init};
constexpr FunctionDef kClientRequest = {.name = "_request", .params = kRequestParams, .body = client_request};
constexpr FunctionDef kClientOpen = {.name = "open_connection", .params = kSelf, .body = client_open_connection};
// The table stores only the address of kClientCall, so the object itself can be defined further
// down, outside the unnamed namespace.
constexpr MemberDef kClientMembers[] = {
    {MemberDef::Kind::Method, &kClientInit},
    {MemberDef::Kind::Method, &kClientCall},
    {MemberDef::Kind::Method, &kClientRequest},
    {MemberDef::Kind::Method, &kClientOpen},
};

}  // namespace

// The proxies run its body directly when they find it (is_function_of).
const FunctionDef kClientCall = {
    .name = "call", .params = kCallParams, .body = client_call, .varargs = "args", .varkw = "kwds", .doc = kCallDoc};

const ClassDef kClientBaseClass = {.name = "ClientBase", .members = kBaseMembers};
// client_init passes three arguments to the next __init__ in line, so this class has to be built
// with ClientBase as its base; object's own __init__ would refuse them.
const ClassDef kClientClass = {.name = "Client", .members = kClientMembers};

}  // namespace vesk::client
