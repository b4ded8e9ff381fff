#include "client.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vesk::client {

namespace {

extern PyModuleDef module_def;

// ---------------------------------------------------------------- helpers

const State& state_of(Call& call) { return call.state<State>(); }

Ref get(PyObject* object, PyObject* name) { return Ref::steal(PyObject_GetAttr(object, name)); }

// object.name(args...), without a bound-method object in between.
template <class... Args>
Ref call_method(PyObject* object, PyObject* name, Args... args)
{
    PyObject* stack[] = {object, args...};
    return Ref::steal(PyObject_VectorcallMethod(name, stack, sizeof...(Args) + 1, nullptr));
}

// The handled exception for the code in this scope, as inside an `except`
// block: exceptions raised meanwhile take it as their context, and a printer
// given an exception shows its traceback.
class Handling {
public:
    explicit Handling(PyObject* exception) : saved_(Ref::steal(PyErr_GetHandledException()))
    {
        PyErr_SetHandledException(exception);
    }
    ~Handling() { PyErr_SetHandledException(saved_.get()); }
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
        int overflow_a = 0, overflow_b = 0;
        const long long x = PyLong_AsLongLongAndOverflow(a, &overflow_a);
        const long long y = PyLong_AsLongLongAndOverflow(b, &overflow_b);
        if (!overflow_a && !overflow_b) return x != y;
        return PyObject_RichCompareBool(a, b, Py_NE);
    }
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyObject_RichCompareBool(a, b, Py_NE);
    Ref result = Ref::steal(PyObject_RichCompare(a, b, Py_NE));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// prefix + type name + ", " + str(exception)
Ref trace_text(const char* prefix, PyObject* exception)
{
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(exception)));
    Ref text = Ref::steal(PyObject_Str(exception));
    if (!type_name || !text) return Ref();
    return Ref::steal(PyUnicode_FromFormat("%s%U, %U", prefix, type_name.get(), text.get()));
}

// self.log.<level>(message)
Ref log_call(const State& state, PyObject* self, Name level, PyObject* message)
{
    Ref log = get(self, state.names[kNameLog]);
    if (!log) return log;
    return call_method(log.get(), state.names[level], message);
}

// Element `i` of a tuple or list, or of an instance of a subclass of either.
Ref item(PyObject* sequence, Py_ssize_t i)
{
    if (PyTuple_CheckExact(sequence)) return Ref::borrow(PyTuple_GET_ITEM(sequence, i));
    if (PyList_CheckExact(sequence)) return Ref::steal(PyList_GetItemRef(sequence, i));
    return Ref::steal(PySequence_GetItem(sequence, i));
}

// Raises the plain Exception "Response[<response>]<detail>".
void reject(PyObject* response, PyObject* detail)
{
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
    Ref super = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self, nullptr));
    if (!super) return super;
    Ref init = get(super.get(), state.names[kNameInit]);
    if (!init) return init;
    PyObject* stack[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(init.get(), stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---------------------------------------------------------------- call lock
//
// Threads may share a client: its calls are serialised by one lock per
// client, held for the whole of `call` (reconnecting, resending and printing
// a failure included), so every caller reads the answer to its own request.
// The lock is re-entrant for the thread that holds it: a printer, or a
// subclass's hook, may call the client again from inside a call.  A thread
// waits for it with its thread state released, so it never holds up the
// interpreter, and a signal ends the wait when its handler raises, as it
// ends a wait for threading.Lock: Ctrl-C reaches a thread queued behind a
// call that takes long.
//
// Clients keep no lock of their own (their state is their instance dict,
// which holds exactly the attributes a client has); each is found in a table
// keyed by the client's address and dropped by a weak-reference callback when
// the client goes.  A call holds a reference to its client, so its entry
// outlives the call.

struct CallLock {
    PyThread_type_lock lock = nullptr;    // freed with the entry, by forget_lock
    std::atomic<unsigned long> owner{0};  // thread ident of the holder, 0 when free
    unsigned long depth = 0;              // touched by the holder only
    PyObject* weakref = nullptr;          // strong: the reference whose callback removes the entry
};

// Holds a PyMutex for one scope.
class MutexHeld {
public:
    explicit MutexHeld(PyMutex& mutex) : mutex_(mutex) { PyMutex_Lock(&mutex_); }
    ~MutexHeld() { PyMutex_Unlock(&mutex_); }
    MutexHeld(const MutexHeld&) = delete;
    MutexHeld& operator=(const MutexHeld&) = delete;

private:
    PyMutex& mutex_;
};

// Made on the first call and never destroyed: a thread still running at exit
// may use it.
using LockTable = std::unordered_map<const void*, std::unique_ptr<CallLock>>;
PyMutex g_locks_mutex{};          // guards the table
LockTable* g_locks = nullptr;
// For an object that takes no weak reference (a call made unbound on
// something that is not a client): one lock shared by all such objects.
CallLock g_unreferenced_lock;

// The weak-reference callback of one entry; `address` is the client's address.
PyObject* forget_lock(PyObject* address, PyObject* weakref)
{
    const void* client = PyLong_AsVoidPtr(address);
    if (client == nullptr && PyErr_Occurred()) return nullptr;
    std::unique_ptr<CallLock> gone;
    {
        MutexHeld held(g_locks_mutex);
        auto found = g_locks->find(client);
        if (found != g_locks->end() && found->second->weakref == weakref) {
            gone = std::move(found->second);
            g_locks->erase(found);
        }
    }
    if (gone) {
        Py_DECREF(gone->weakref);
        PyThread_free_lock(gone->lock);
    }
    Py_RETURN_NONE;
}

PyMethodDef kForgetLock = {"_forget_lock", reinterpret_cast<PyCFunction>(forget_lock), METH_O, nullptr};

// The lock of `client`, made on its first call; null with an error set.
CallLock* lock_of(PyObject* client)
{
    try {
        {
            MutexHeld held(g_locks_mutex);
            if (g_locks == nullptr) g_locks = new LockTable;
            auto found = g_locks->find(client);
            if (found != g_locks->end()) return found->second.get();
        }
        auto entry = std::make_unique<CallLock>();
        entry->lock = PyThread_allocate_lock();
        if (entry->lock == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        struct FreeUnused {
            std::unique_ptr<CallLock>& entry;
            ~FreeUnused()
            {
                if (entry && entry->lock != nullptr) PyThread_free_lock(entry->lock);
            }
        } free_unused{entry};
        Ref address = Ref::steal(PyLong_FromVoidPtr(client));
        Ref forget = address ? Ref::steal(PyCFunction_New(&kForgetLock, address.get())) : Ref();
        if (!forget) return nullptr;
        Ref weakref = Ref::steal(PyWeakref_NewRef(client, forget.get()));
        if (!weakref) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            PyErr_Clear();
            MutexHeld held(g_locks_mutex);
            if (g_unreferenced_lock.lock == nullptr) g_unreferenced_lock.lock = std::exchange(entry->lock, nullptr);
            return &g_unreferenced_lock;
        }
        entry->weakref = weakref.get();
        MutexHeld held(g_locks_mutex);
        auto [found, added] = g_locks->try_emplace(client, std::move(entry));
        if (added) weakref.release();  // now the entry's
        return found->second.get();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

// Holds a client's call lock for one scope, once acquire() succeeded.
class CallLockHeld {
public:
    explicit CallLockHeld(CallLock& lock) : lock_(lock) {}
    // False, with the error set, when a signal handler raised while waiting.
    bool acquire()
    {
        const unsigned long me = PyThread_get_thread_ident();
        if (lock_.owner.load(std::memory_order_relaxed) == me) {
            ++lock_.depth;
            held_ = true;
            return true;
        }
        PyLockStatus status = PyThread_acquire_lock_timed(lock_.lock, 0, 0);
        while (status != PY_LOCK_ACQUIRED) {
            Py_BEGIN_ALLOW_THREADS
            status = PyThread_acquire_lock_timed(lock_.lock, -1, 1);
            Py_END_ALLOW_THREADS
            if (status == PY_LOCK_INTR && PyErr_CheckSignals() < 0) return false;
        }
        lock_.owner.store(me, std::memory_order_relaxed);
        lock_.depth = 1;
        held_ = true;
        return true;
    }
    ~CallLockHeld()
    {
        if (!held_ || --lock_.depth != 0) return;
        lock_.owner.store(0, std::memory_order_relaxed);
        PyThread_release_lock(lock_.lock);
    }
    CallLockHeld(const CallLockHeld&) = delete;
    CallLockHeld& operator=(const CallLockHeld&) = delete;

private:
    CallLock& lock_;
    bool held_ = false;
};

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
    if (PyObject_SetAttr(self, n[kNameAlias], name) < 0) return nullptr;
    const bool class_proxy = PyUnicode_EqualToUTF8(call.arg[2], "class");
    Ref proxy_class = global(call.module(), n[class_proxy ? kNameRemoteClass : kNameRemoteMethod]);
    if (!proxy_class) return nullptr;
    PyObject* args[] = {self, name};
    return PyObject_Vectorcall(proxy_class.get(), args, 2, nullptr);
}

PyObject* parse_response(const State& state, PyObject* module, PyObject* self, PyObject* response)
{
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
        Ref done = connection ? call_method(connection.get(), n[kNameClose]) : Ref();
        if (!done) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
            else failure = Ref::steal(PyErr_GetRaisedException());
        }
    }
    {
        std::optional<Handling> handling;
        if (failure) handling.emplace(failure.get());
        Ref host = get(self, n[kNameHost]);
        Ref port = host ? get(self, n[kNamePort]) : Ref();
        if (!port) return nullptr;
        Ref message = Ref::steal(PyUnicode_FromFormat("Connection to (%S, %S) closed!", host.get(), port.get()));
        if (!message || !log_call(state, self, kNameCritical, message.get())) return nullptr;
    }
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
    if (!wanted) Py_RETURN_NONE;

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
        return connection && PyObject_SetAttr(self, n[kNameConnectionState], connection.get()) == 0;
    };
    if (attempt()) Py_RETURN_NONE;

    Ref error = Ref::steal(PyErr_GetRaisedException());
    if (sock) {
        // Let go of the socket now rather than when the collector gets to it.
        Ref closed = call_method(sock.get(), n[kNameClose]);
        if (!closed) PyErr_Clear();
    }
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
    msgid = Ref::steal(PyNumber_Add(msgid.get(), state.one.get()));
    if (!msgid || PyObject_SetAttr(self, n[kNameMsgid], msgid.get()) < 0) return nullptr;
    Ref marker = global(module, n[kNameRequest]);
    if (!marker) return nullptr;
    Ref request = Ref::steal(PyTuple_New(5));
    if (!request) return nullptr;
    PyObject* fields[] = {marker.get(), msgid.get(), method, args, kwds};
    for (Py_ssize_t i = 0; i < 5; ++i) PyTuple_SET_ITEM(request.get(), i, Py_NewRef(fields[i]));

    // Looking first spares the dict's lock in the usual case of no time-out.
    PyObject* popped = nullptr;
    const int has_timeout = PyDict_Contains(kwds, n[kNameTimeout]);
    if (has_timeout < 0 || (has_timeout && PyDict_Pop(kwds, n[kNameTimeout], &popped) < 0)) return nullptr;
    Ref timeout = Ref::steal(popped);
    if (timeout) {
        const int apply = PyObject_IsTrue(timeout.get());
        if (apply < 0) return nullptr;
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
    PyObject* request_args[] = {r.self, r.method, r.args, r.kwds};
    return static_cast<bool>(
        Ref::steal(PyObject_VectorcallMethod(r.state.names[kNameRequestMethod], request_args, 4, nullptr)));
}

// One send attempt: flush `connection` (the first time only), then _request.
bool send_attempt(const Request& r, PyObject* connection)
{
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
        if (!usable) Py_RETURN_NONE;
    }

    // 4. Send; on a transport failure, trace, reconnect and send once more.
    if (!send_attempt(r, connection.get())) {
        if (!PyErr_ExceptionMatches(state.send_errors.get())) return nullptr;
        Ref error = Ref::steal(PyErr_GetRaisedException());
        Handling handling(error.get());
        Ref text = trace_text("@SEND: ", error.get());
        if (!text || !log_call(state, self, kNameCritical, text.get())) return nullptr;
        Ref previous = get(self, n[kNameConnectionState]);
        if (!previous || !call_method(self, n[kNameOpenConnection])) return nullptr;
        Ref current = get(self, n[kNameConnectionState]);
        if (!current) return nullptr;
        if (current.get() != previous.get() && previous.get() != Py_None) {
            // The replaced connection is closed here, not left to the collector.
            if (!call_method(previous.get(), n[kNameClose])) return nullptr;
        }
        if (!send_attempt(r, nullptr)) {
            if (!PyErr_ExceptionMatches(state.send_errors.get())) return nullptr;
            Ref again = Ref::steal(PyErr_GetRaisedException());
            Handling handling_again(again.get());
            text = trace_text("@RESEND: ", again.get());
            if (!text || !log_call(state, self, kNameCritical, text.get())) return nullptr;
        }
    }

    // 5. Receive one message; a failed receive is its exception.
    Ref response;
    {
        Ref connection = get(self, n[kNameConnectionState]);
        if (!connection) return nullptr;
        response = call_method(connection.get(), n[kNameRecv]);
        if (!response) {
            if (!PyErr_ExceptionMatches(state.recv_errors.get())) return nullptr;
            response = Ref::steal(PyErr_GetRaisedException());
        }
    }

    // 6. A failed receive: drop the connection, open a new one, report.
    if (PyExceptionInstance_Check(response.get())) {
        for (Name step : {kNameClear, kNameClose}) {
            Ref connection = get(self, n[kNameConnectionState]);
            if (!connection || !call_method(connection.get(), n[step])) return nullptr;
        }
        if (!call_method(self, n[kNameOpenConnection])) return nullptr;
        Ref text = trace_text("@RECV: ", response.get());
        if (!text) return nullptr;
        return log_call(state, self, kNameCritical, text.get()).release();
    }

    // 7. Check the response; a rejected one is reported as a failed call.
    Ref result = parse(r, response.get());
    if (result) return result.release();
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
    Ref failure = Ref::steal(PyObject_CallOneArg(PyExc_Exception, message.get()));
    if (!failure) return nullptr;
    return log_call(state, self, kNameError, failure.get()).release();
}

PyObject* client_call(Call& call)
{
    CallLock* lock = lock_of(call.arg[0]);
    if (lock == nullptr) return nullptr;
    CallLockHeld held(*lock);
    if (!held.acquire()) return nullptr;
    return call_remote({state_of(call), call.module(), call.arg[0], call.arg[1], call.varargs.get(), call.varkw.get()});
}

// ---------------------------------------------------------------- proxies

PyObject* status_repr(Call& call) { return Py_NewRef(state_of(call).status_text.get()); }

// self._client._connection._socket, or null with the error set.
Ref current_socket(Call& call)
{
    const auto& n = state_of(call).names;
    Ref client = get(call.arg[0], n[kNameClientState]);
    Ref connection = client ? get(client.get(), n[kNameConnectionState]) : Ref();
    return connection ? get(connection.get(), n[kNameSocketState]) : Ref();
}

// The socket's address, or None while there is no connection.
PyObject* socket_address(Call& call, Name which)
{
    Ref sock = current_socket(call);
    Ref address = sock ? call_method(sock.get(), state_of(call).names[which]) : Ref();
    if (!address && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return address.release();
}

PyObject* status_laddr(Call& call) { return socket_address(call, kNameGetsockname); }
PyObject* status_raddr(Call& call) { return socket_address(call, kNameGetpeername); }

PyObject* status_timeout(Call& call)
{
    Ref sock = current_socket(call);
    return sock ? PyObject_GetAttr(sock.get(), state_of(call).names[kNameTimeout]) : nullptr;
}

PyObject* status_settimeout(Call& call)
{
    Ref sock = current_socket(call);
    if (!sock || !call_method(sock.get(), state_of(call).names[kNameSettimeout], call.arg[1])) return nullptr;
    Py_RETURN_NONE;
}

// Proxies may be pointed at one another; a cycle must end in RecursionError,
// not in a C stack overflow.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard()
    {
        if (entered_) Py_LeaveRecursiveCall();
    }
    explicit operator bool() const { return entered_; }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

private:
    bool entered_;
};

PyObject* method_init(Call& call)
{
    const auto& n = state_of(call).names;
    PyObject* self = call.arg[0];
    if (PyObject_SetAttr(self, n[kNameClientState], call.arg[1]) < 0 ||
        PyObject_SetAttr(self, n[kNameMethodState], call.arg[2]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* client_call(Call& call);
extern const FunctionDef kClientCall;

// proxy(*args, **kwds) is client.call(method, *args, **kwds).  `kwds` is a
// dict of this call's own.  When `call` is the package's own method, its body
// runs directly on these arguments rather than on a repacked copy.
PyObject* remote_call(const State& state, PyObject* self, PyObject* args, PyObject* kwds)
{
    const auto& n = state.names;
    RecursionGuard guard(" while calling a remote method proxy");
    if (!guard) return nullptr;
    Ref client = get(self, n[kNameClientState]);
    if (!client) return nullptr;
    Ref method = get(self, n[kNameMethodState]);
    if (!method) return nullptr;
    Ref bound = get(client.get(), n[kNameCall]);
    if (!bound) return nullptr;

    if (PyMethod_Check(bound.get()) && PyMethod_GET_SELF(bound.get()) == client.get() &&
        is_function_of(PyMethod_GET_FUNCTION(bound.get()), kClientCall)) {
        // What the look-up found is our own `call`: its body runs on these
        // arguments rather than on a repacked copy.  Keywords naming call's
        // own parameters take the general path, which reports them as binding
        // does.
        int clash = 0;
        if (PyDict_GET_SIZE(kwds)) {
            clash = PyDict_Contains(kwds, n[kNameSelf]);
            if (!clash) clash = PyDict_Contains(kwds, n[kNameMethodParam]);
            if (clash < 0) return nullptr;
        }
        if (!clash) {
            if (!PyUnicode_CheckExact(method.get())) {
                raise_argument_type("method", "str", method.get());
                return nullptr;
            }
            auto* function = reinterpret_cast<FunctionObject*>(PyMethod_GET_FUNCTION(bound.get()));
            Call direct(function);
            direct.arg[0] = client.get();
            direct.arg[1] = method.get();
            direct.varargs = Ref::borrow(args);
            direct.varkw = Ref::borrow(kwds);
            return client_call(direct);
        }
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Ref full = Ref::steal(PyTuple_New(nargs + 1));
    if (!full) return nullptr;
    PyTuple_SET_ITEM(full.get(), 0, method.release());
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    return PyObject_Call(bound.get(), full.get(), kwds);
}

PyObject* method_call(Call& call)
{
    return remote_call(state_of(call), call.arg[0], call.varargs.get(), call.varkw.get());
}

PyObject* class_init(Call& call)
{
    const auto& n = state_of(call).names;
    PyObject* self = call.arg[0];
    if (PyObject_SetAttr(self, n[kNameClientState], call.arg[1]) < 0 ||
        PyObject_SetAttr(self, n[kNameClassState], call.arg[2]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// proxy.name is a method proxy for "<class>.<name>".
PyObject* remote_attribute(const State& state, PyObject* module, PyObject* self, PyObject* name)
{
    const auto& n = state.names;
    RecursionGuard guard(" while looking up a remote method");
    if (!guard) return nullptr;
    Ref client = get(self, n[kNameClientState]);
    if (!client) return nullptr;
    Ref class_name = get(self, n[kNameClassState]);
    if (!class_name) return nullptr;
    Ref dotted;
    if (PyUnicode_CheckExact(class_name.get()) && PyUnicode_CheckExact(name)) {
        dotted = concat({class_name.get(), state.dot.get(), name});
    } else {
        // Not plain texts: let `+` decide, as it would in plain code.
        Ref head = Ref::steal(PyNumber_Add(class_name.get(), state.dot.get()));
        dotted = head ? Ref::steal(PyNumber_Add(head.get(), name)) : Ref();
    }
    if (!dotted) return nullptr;
    Ref method_class = global(module, n[kNameRemoteMethod]);
    if (!method_class) return nullptr;
    PyObject* args[] = {client.get(), dotted.get()};
    return PyObject_Vectorcall(method_class.get(), args, 2, nullptr);
}

// Runs only for what ordinary look-up did not give.  A member of the proxy
// classes (a status property without a connection, say) that failed is not
// a remote name: it fails again here, as itself, instead of being forwarded.
PyObject* class_getattr(Call& call)
{
    PyObject* self = call.arg[0];
    PyObject* name = call.arg[1];
    Ref member = type_lookup(Py_TYPE(self), name);
    if (member) return PyObject_GenericGetAttr(self, name);
    if (PyErr_Occurred()) return nullptr;
    return remote_attribute(state_of(call), call.module(), self, name);
}

// ---------------------------------------------------------------- connect

PyObject* connect(Call& call)
{
    const State& state = state_of(call);
    const auto& n = state.names;
    PyObject* module = call.module();
    PyObject* name = call.arg[0];
    PyObject* host = call.arg[1];
    PyObject* timeout = call.arg[3];
    PyObject* types = call.arg[4];

    Ref printer_class = global(module, n[kNameOrbelPrint]);
    if (!printer_class) return nullptr;
    Ref exclude = Ref::steal(Py_BuildValue("[sss]", "vesk", "pelto", "dravi"));
    if (!exclude) return nullptr;
    PyObject* printer_args[] = {name, exclude.get()};
    Ref printer = Ref::steal(PyObject_Vectorcall(printer_class.get(), printer_args, 1, state.exclude_kwnames.get()));
    if (!printer) return nullptr;

    Ref port = Ref::borrow(call.arg[2]);
    const int given = PyObject_IsTrue(port.get());
    if (given < 0) return nullptr;
    if (!given) {
        Ref get_port = global(module, n[kNameGetPort]);
        if (!get_port) return nullptr;
        port = Ref::steal(PyObject_CallOneArg(get_port.get(), name));
        if (!port) return nullptr;
        if (port.get() != Py_None && !PyLong_CheckExact(port.get())) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(port.get())->tp_name);
            return nullptr;
        }
    }

    Ref client_class = global(module, n[kNameClient]);
    if (!client_class) return nullptr;
    PyObject* client_args[] = {host, port.get(), timeout};
    Ref client = Ref::steal(PyObject_Vectorcall(client_class.get(), client_args, 3, nullptr));
    if (!client || PyObject_SetAttr(client.get(), n[kNameLog], printer.get()) < 0) return nullptr;
    PyObject* proxy_args[] = {name, types};
    return PyObject_Vectorcall(client.get(), proxy_args, 2, nullptr);
}

// ---------------------------------------------------------------- declarations

constexpr Param kSelf[] = {{"self"}};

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
constexpr Param kParseParams[] = {{"self"}, {"response", Check::Any, "tuple | list"}};
constexpr Param kCallParams[] = {{"self"}, {"method", Check::Str, "str"}};
constexpr Param kRequestParams[] = {
    {"self"},
    {"method", Check::Str, "str"},
    {"args", Check::Any, "tuple"},
    {"kwds", Check::Dict, "dict"},
};
constexpr Param kSettimeoutParams[] = {{"self"}, {"value", Check::FloatOrNone, "float | None"}};
constexpr Param kMethodInitParams[] = {{"self"}, {"client"}, {"method", Check::Str, "str"}};
constexpr Param kClassInitParams[] = {{"self"}, {"client"}, {"clsname", Check::Str, "str"}};
constexpr Param kGetattrParams[] = {{"self"}, {"method", Check::Str, "str"}};
constexpr Param kConnectParams[] = {
    {"name", Check::Str, "str"},
    {"host", Check::Str, "str", Default::str("127.0.0.1")},
    {"port", Check::Int, "int", Default::integer_(0)},
    {"timeout", Check::Float, "float", Default::real_(1000.0)},
    {"types", Check::Str, "str", Default::str("class")},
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
extern const FunctionDef kClientCall;
constexpr FunctionDef kClientCall = {
    .name = "call", .params = kCallParams, .body = client_call, .varargs = "args", .varkw = "kwds", .doc = kCallDoc};
constexpr FunctionDef kClientRequest = {.name = "_request", .params = kRequestParams, .body = client_request};
constexpr FunctionDef kClientOpen = {.name = "open_connection", .params = kSelf, .body = client_open_connection};
constexpr MemberDef kClientMembers[] = {
    {MemberDef::Kind::Method, &kClientInit},
    {MemberDef::Kind::Method, &kClientCall},
    {MemberDef::Kind::Method, &kClientRequest},
    {MemberDef::Kind::Method, &kClientOpen},
};

constexpr FunctionDef kStatusRepr = {.name = "__repr__", .params = kSelf, .body = status_repr};
constexpr FunctionDef kStatusLaddr = {.name = "laddr", .params = kSelf, .body = status_laddr};
constexpr FunctionDef kStatusRaddr = {.name = "raddr", .params = kSelf, .body = status_raddr};
constexpr FunctionDef kStatusTimeout = {.name = "timeout", .params = kSelf, .body = status_timeout};
constexpr FunctionDef kStatusSettimeout = {
    .name = "settimeout", .params = kSettimeoutParams, .body = status_settimeout};
constexpr MemberDef kStatusMembers[] = {
    {MemberDef::Kind::Method, &kStatusRepr},
    {MemberDef::Kind::Property, &kStatusLaddr},
    {MemberDef::Kind::Property, &kStatusRaddr},
    {MemberDef::Kind::Property, &kStatusTimeout},
    {MemberDef::Kind::Method, &kStatusSettimeout},
};

constexpr FunctionDef kMethodInit = {.name = "__init__", .params = kMethodInitParams, .body = method_init};
constexpr FunctionDef kMethodCall = {
    .name = "__call__", .params = kSelf, .body = method_call, .varargs = "args", .varkw = "kwds"};
constexpr MemberDef kMethodMembers[] = {
    {MemberDef::Kind::Method, &kMethodInit},
    {MemberDef::Kind::Method, &kMethodCall},
};

constexpr FunctionDef kClassInit = {
    .name = "__init__", .params = kClassInitParams, .body = class_init, .varargs = "args"};
constexpr FunctionDef kClassGetattr = {.name = "__getattr__", .params = kGetattrParams, .body = class_getattr};
constexpr MemberDef kClassMembers[] = {
    {MemberDef::Kind::Method, &kClassInit},
    {MemberDef::Kind::Method, &kClassGetattr},
};

constexpr ClassDef kClientBaseClass = {.name = "ClientBase", .members = kBaseMembers};
constexpr ClassDef kClientClass = {.name = "Client", .members = kClientMembers};
constexpr ClassDef kStatusClass = {.name = "_RemoteStatus", .members = kStatusMembers};
constexpr ClassDef kMethodClass = {.name = "_RemoteMethod", .members = kMethodMembers};
constexpr ClassDef kClassClass = {.name = "_RemoteClass", .members = kClassMembers};

constexpr FunctionDef kConnect = {.name = "connect", .params = kConnectParams, .body = connect};

// ---------------------------------------------------------------- module

// from .<module> import <names...>, binding each name as a module attribute.
int import_from(PyObject* module, const char* from, std::initializer_list<const char*> names)
{
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return -1;
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* text = PyUnicode_FromString(name);
        if (!text) return -1;
        PyTuple_SET_ITEM(fromlist.get(), i++, text);
    }
    Ref from_name = Ref::steal(PyUnicode_FromString(from));
    if (!from_name) return -1;
    Ref source = Ref::steal(
        PyImport_ImportModuleLevelObject(from_name.get(), PyModule_GetDict(module), nullptr, fromlist.get(), 1));
    if (!source) return -1;
    for (const char* name : names) {
        Ref value = Ref::steal(PyObject_GetAttrString(source.get(), name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            Ref source_name = Ref::steal(PyModule_GetNameObject(source.get()));
            if (!source_name) return -1;
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", name, source_name.get());
            return -1;
        }
        if (bind(module, name, value) < 0) return -1;
    }
    return 0;
}

int exec_module(PyObject* module)
{
    State* state = construct_state<State>(module);
    if (state->names.init(kSpelling) < 0) return -1;
    state->function_type = create_function_type(module);
    state->one = Ref::steal(PyLong_FromLong(1));
    state->dot = Ref::steal(PyUnicode_FromOrdinal('.'));
    state->status_text = Ref::steal(PyUnicode_InternFromString("VESK.Client"));
    state->exclude_kwnames = Ref::steal(Py_BuildValue("(s)", "exclude"));
    state->send_errors = Ref::steal(PyTuple_Pack(4, PyExc_ConnectionAbortedError, PyExc_ConnectionResetError,
                                                 PyExc_BrokenPipeError, PyExc_TimeoutError));
    state->recv_errors = Ref::steal(PyTuple_Pack(7, PyExc_ConnectionAbortedError, PyExc_ConnectionResetError,
                                                 PyExc_BrokenPipeError, PyExc_TimeoutError, PyExc_MemoryError,
                                                 PyExc_BufferError, PyExc_KeyboardInterrupt));
    if (!state->function_type || !state->one || !state->dot || !state->status_text || !state->exclude_kwnames ||
        !state->send_errors || !state->recv_errors)
        return -1;
    PyObject* ftype = state->function_type.get();

    if (bind(module, "socket", Ref::steal(PyImport_ImportModule("socket"))) < 0) return -1;
    if (import_from(module, "protocol", {"REQUEST", "RESPONSE"}) < 0) return -1;
    if (import_from(module, "ring", {"Connection", "get_port"}) < 0) return -1;
    if (import_from(module, "wenda", {"OrbelPrint", "iformat"}) < 0) return -1;

    Ref no_bases = Ref::steal(PyTuple_New(0));
    if (!no_bases) return -1;
    state->client_base_class = build_class(module, ftype, kClientBaseClass, no_bases.get());
    if (bind(module, "ClientBase", state->client_base_class) < 0) return -1;
    Ref client_bases = Ref::steal(PyTuple_Pack(1, state->client_base_class.get()));
    if (!client_bases) return -1;
    state->client_class = build_class(module, ftype, kClientClass, client_bases.get());
    if (bind(module, "Client", state->client_class) < 0) return -1;

    Ref status_class = build_class(module, ftype, kStatusClass, no_bases.get());
    if (bind(module, "_RemoteStatus", status_class) < 0) return -1;
    Ref proxy_bases = Ref::steal(PyTuple_Pack(1, status_class.get()));
    if (!proxy_bases) return -1;
    if (bind(module, "_RemoteMethod", build_class(module, ftype, kMethodClass, proxy_bases.get())) < 0) return -1;
    if (bind(module, "_RemoteClass", build_class(module, ftype, kClassClass, proxy_bases.get())) < 0) return -1;
    if (bind(module, "connect", make_function(module, ftype, kConnect)) < 0) return -1;
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vesk.client",
    "RPC client for vesk servers: message ids, one resend, class and method proxies.",
    sizeof(State),
    nullptr,
    slots,
    traverse_state<State>,
    clear_state<State>,
    destroy_state<State>,
};

}  // namespace

}  // namespace vesk::client

PyMODINIT_FUNC PyInit_client() { return PyModuleDef_Init(&vesk::client::module_def); }
