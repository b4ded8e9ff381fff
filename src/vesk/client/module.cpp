// Module set-up of vesk.client: the state, then the names in the order a
// reader of the module sees them bound.
#include "client/client.hpp"

namespace vesk::client {

namespace {

// from .<module> import <names...>, binding each name as a module attribute.
int import_from(PyObject* module, const char* from, std::initializer_list<const char*> names)
{
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return -1;
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* text = PyUnicode_FromString(name);
        if (!text) return -1;
        // The tuple takes over the reference to text, so it is not released here; if a later name
        // fails, freeing the tuple frees those already stored.
        PyTuple_SET_ITEM(fromlist.get(), i++, text);
    }
    Ref from_name = Ref::steal(PyUnicode_FromString(from));
    if (!from_name) return -1;
    // Level 1 makes the import relative to the package found in this module's globals, so
    // "protocol" inside vesk.client resolves to vesk.protocol. The globals must therefore be the
    // module's own dict.
    Ref source = Ref::steal(
        PyImport_ImportModuleLevelObject(from_name.get(), PyModule_GetDict(module), nullptr, fromlist.get(), 1));
    if (!source) return -1;
    for (const char* name : names) {
        Ref value = Ref::steal(PyObject_GetAttrString(source.get(), name));
        if (!value) {
            // A missing name becomes ImportError, as in a Python from-import; an error of another
            // kind raised by the lookup passes through unchanged.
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

// Runs once for each module object. The state comes first because later steps take names and types
// from it, and a base class is built before the classes that derive from it. A return of -1 makes
// the import fail with the error that was set.
int exec_module(PyObject* module)
{
    State* state = construct_state<State>(module);
    if (state->init(module, kSpelling) < 0) return -1;
    state->one = Ref::steal(PyLong_FromLong(1));
    state->dot = Ref::steal(PyUnicode_FromOrdinal('.'));
    state->status_text = Ref::steal(PyUnicode_InternFromString("VESK.Client"));
    // The parentheses in the format make a one-element tuple; a bare "s" would give a plain
    // string, which cannot serve as keyword names in a vectorcall.
    state->exclude_kwnames = Ref::steal(Py_BuildValue("(s)", "exclude"));
    state->send_errors = Ref::steal(PyTuple_Pack(4, PyExc_ConnectionAbortedError, PyExc_ConnectionResetError,
                                                 PyExc_BrokenPipeError, PyExc_TimeoutError));
    // The first four are those of send_errors. The leading number must equal the count of classes
    // that follow, since PyTuple_Pack reads exactly that many arguments.
    state->recv_errors = Ref::steal(PyTuple_Pack(7, PyExc_ConnectionAbortedError, PyExc_ConnectionResetError,
                                                 PyExc_BrokenPipeError, PyExc_TimeoutError, PyExc_MemoryError,
                                                 PyExc_BufferError, PyExc_KeyboardInterrupt));
    // A failed constructor leaves its member null, so one test covers them all.
    if (!state->one || !state->dot || !state->status_text || !state->exclude_kwnames ||
        !state->send_errors || !state->recv_errors)
        return -1;
    PyObject* ftype = state->function_type.get();
    PyObject* mtype = state->method_type.get();

    if (bind(module, "socket", Ref::steal(PyImport_ImportModule("socket"))) < 0) return -1;
    if (import_from(module, "protocol", {"REQUEST", "RESPONSE"}) < 0) return -1;
    if (import_from(module, "ring", {"Connection", "get_port"}) < 0) return -1;
    if (import_from(module, "wenda", {"OrbelPrint", "iformat"}) < 0) return -1;

    Ref no_bases = Ref::steal(PyTuple_New(0));
    if (!no_bases) return -1;
    // The state holds its own reference, so rebinding ClientBase in the module later leaves this
    // one unchanged.
    state->client_base_class = build_class(module, mtype, kClientBaseClass, no_bases.get());
    if (bind(module, "ClientBase", state->client_base_class) < 0) return -1;
    Ref client_bases = Ref::steal(PyTuple_Pack(1, state->client_base_class.get()));
    if (!client_bases) return -1;
    state->client_class = build_class(module, mtype, kClientClass, client_bases.get());
    if (bind(module, "Client", state->client_class) < 0) return -1;

    Ref status_class = build_class(module, mtype, kStatusClass, no_bases.get());
    if (bind(module, "_RemoteStatus", status_class) < 0) return -1;
    // The status class is not kept in the state; this tuple, shared by both proxy classes, holds
    // it as their base.
    Ref proxy_bases = Ref::steal(PyTuple_Pack(1, status_class.get()));
    if (!proxy_bases) return -1;
    if (bind(module, "_RemoteMethod", build_class(module, mtype, kMethodClass, proxy_bases.get())) < 0) return -1;
    if (bind(module, "_RemoteClass", build_class(module, mtype, kClassClass, proxy_bases.get())) < 0) return -1;
    if (bind(module, "connect", make_function(module, ftype, kConnect)) < 0) return -1;
    // Comes last because os.register_at_fork has no way to unregister: a failure in an earlier
    // step then leaves no hook behind.
    return watch_forks();
}

PyModuleDef module_def = module_definition<State, exec_module>(
    "vesk.client", "RPC client for vesk servers: message ids, one resend, class and method proxies.");

}  // namespace

}  // namespace vesk::client

// Returns the definition, not a finished module; the import system creates the module from it and
// then runs exec_module. The suffix after PyInit_ has to match the last part of the module's name.
PyMODINIT_FUNC PyInit_client() { return PyModuleDef_Init(&vesk::client::module_def); }
