// The proxies: _RemoteStatus (the connection's addresses and time-out),
// _RemoteMethod (a remote method called like a local one) and _RemoteClass
// (a remote object whose attributes are its methods).
#include "client/client.hpp"

namespace vesk::client {

namespace {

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
        if (entered_ && interpreter_here()) Py_LeaveRecursiveCall();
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

// ---------------------------------------------------------------- declarations

constexpr Param kSelf[] = {{"self"}};
constexpr Param kSettimeoutParams[] = {{"self"}, {"value", Check::FloatOrNone, "float | None"}};
constexpr Param kMethodInitParams[] = {{"self"}, {"client"}, {"method", Check::Str, "str"}};
constexpr Param kClassInitParams[] = {{"self"}, {"client"}, {"clsname", Check::Str, "str"}};
constexpr Param kGetattrParams[] = {{"self"}, {"method", Check::Str, "str"}};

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

}  // namespace

const ClassDef kStatusClass = {.name = "_RemoteStatus", .members = kStatusMembers};
const ClassDef kMethodClass = {.name = "_RemoteMethod", .members = kMethodMembers};
const ClassDef kClassClass = {.name = "_RemoteClass", .members = kClassMembers};

}  // namespace vesk::client
