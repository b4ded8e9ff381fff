// connect(name, ...): a client with its printer and port, and a proxy for
// the service.
#include "client/client.hpp"

namespace vesk::client {

namespace {

// Looks up OrbelPrint, get_port and Client in the module's globals on every call, so rebinding one
// of those attributes affects the next connect. Each step returns null with the Python error left
// set.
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
    // The count of 1 covers name alone; the list after it is matched to the keyword tuple, giving
    // OrbelPrint(name, exclude=[...]).
    Ref printer = Ref::steal(PyObject_Vectorcall(printer_class.get(), printer_args, 1, state.exclude_kwnames.get()));
    if (!printer) return nullptr;

    Ref port = Ref::borrow(call.arg[2]);
    const int given = PyObject_IsTrue(port.get());
    if (given < 0) return nullptr;
    // Zero, the default, means the port is looked up by service name; any other integer, negative
    // ones included, goes on unchanged.
    if (!given) {
        Ref get_port = global(module, n[kNameGetPort]);
        if (!get_port) return nullptr;
        port = Ref::steal(PyObject_CallOneArg(get_port.get(), name));
        if (!port) return nullptr;
        // None is let through to Client. The exact check refuses int subclasses, so a get_port
        // that returns True raises "Expected int, got bool".
        if (port.get() != Py_None && !PyLong_CheckExact(port.get())) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(port.get())->tp_name);
            return nullptr;
        }
    }

    Ref client_class = global(module, n[kNameClient]);
    if (!client_class) return nullptr;
    PyObject* client_args[] = {host, port.get(), timeout};
    Ref client = Ref::steal(PyObject_Vectorcall(client_class.get(), client_args, 3, nullptr));
    // The null test must come first, as it keeps the attribute from being set on a failed client.
    if (!client || PyObject_SetAttr(client.get(), n[kNameLog], printer.get()) < 0) return nullptr;
    PyObject* proxy_args[] = {name, types};
    return PyObject_Vectorcall(client.get(), proxy_args, 2, nullptr);
}

// The order fixes the indexes read from call.arg: name 0, host 1, port 2, timeout 3, types 4.
constexpr Param kConnectParams[] = {
    {"name", Check::Str, "str"},
    {"host", Check::Str, "str", Default::str("127.0.0.1")},
    {"port", Check::Int, "int", Default::integer_(0)},
    {"timeout", Check::Float, "float", Default::real_(1000.0)},
    {"types", Check::Str, "str", Default::str("class")},
};


}  // namespace

const FunctionDef kConnect = {.name = "connect", .params = kConnectParams, .body = connect};

}  // namespace vesk::client
