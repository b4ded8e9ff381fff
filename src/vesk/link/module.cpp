// vesk._link: module set-up, and the frame functions encode() and decode().
#include "loop.hpp"
#include "scan.hpp"

#include "core/function.hpp"

namespace vesk::link {

namespace {

State& state_of(Call& call) { return call.state<State>(); }

// encode(message, max_frame=MAX_FRAME): the whole frame, header included.
PyObject* encode(Call& call)
{
    // A number too large for Py_ssize_t raises OverflowError instead of being clipped. As -1 is
    // also a valid result, only PyErr_Occurred() tells an error from a passed -1.
    Py_ssize_t limit = PyNumber_AsSsize_t(call.arg[1], PyExc_OverflowError);
    if (limit == -1 && PyErr_Occurred()) return nullptr;
    // A negative limit becomes 0 before the cast, which would otherwise turn -1 into the largest
    // size_t, in effect no limit.
    if (limit < 0) limit = 0;
    ThreadFrame building;
    Buffer& frame = building.get();
    if (encode_frame(frame, call.arg[0], static_cast<std::size_t>(limit)) < 0) return nullptr;
    // Copies the bytes out while `building` still holds the buffer, so the result doesn't depend
    // on it.
    return PyBytes_FromStringAndSize(frame.data(), static_cast<Py_ssize_t>(frame.size()));
}

// decode(payload, max_decoded=MAX_DECODED): the message of one frame's
// payload (any bytes-like object).
PyObject* decode(Call& call)
{
    std::size_t most = kMaxDecoded;
    if (!size_arg(call.arg[1], most)) return nullptr;
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes; an object that can't give that fails
    // here, with nothing to release.
    if (PyObject_GetBuffer(call.arg[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
    Ref message = decode_payload(state_of(call), static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len),
                                 most);
    // Released on success and failure alike; `view.buf` must not be read after this. An empty
    // `message` then returns null with the decoder's error.
    PyBuffer_Release(&view);
    return message.release();
}

// `message` has no default, so it is required; `max_frame` falls back to kMaxFrame, the same value
// published as MAX_FRAME.
constexpr Param kEncodeParams[] = {
    {"message"},
    {"max_frame", Check::Any, "int", Default::integer_(static_cast<long long>(kMaxFrame))},
};
constexpr FunctionDef kEncode = {
    .name = "encode",
    .params = kEncodeParams,
    .body = encode,
    .returns = "bytes",
    .doc = "One frame holding `message`: TypeError for a value JSON cannot carry,\n"
           "ValueError when the payload would be longer than `max_frame`.",
};

constexpr Param kDecodeParams[] = {
    {"payload", Check::Any, "bytes"},
    {"max_decoded", Check::Any, "int", Default::integer_(static_cast<long long>(kMaxDecoded))},
};
constexpr FunctionDef kDecode = {
    .name = "decode",
    .params = kDecodeParams,
    .body = decode,
    .doc = "The message of one frame's payload; ProtocolError when it is not one, when it nests\n"
           "deeper than 2000 levels, or when its objects would take more than `max_decoded` bytes.",
};

// The markers of the three messages, as vesk.protocol names them.
int load_markers(State* state)
{
    // The import runs while this module is still being set up, so vesk.protocol must not need a
    // finished vesk._link in order to load.
    Ref protocol = Ref::steal(PyImport_ImportModule("vesk.protocol"));
    if (!protocol) return -1;
    state->request = Ref::steal(PyObject_GetAttrString(protocol.get(), "REQUEST"));
    state->response = Ref::steal(PyObject_GetAttrString(protocol.get(), "RESPONSE"));
    state->fault = Ref::steal(PyObject_GetAttrString(protocol.get(), "FAULT"));
    return state->request && state->response && state->fault ? 0 : -1;
}

// What a Mux raises: the exceptions of the clients that raise.
int load_errors(State* state)
{
    Ref errors = Ref::steal(PyImport_ImportModule("vesk.errors"));
    if (!errors) return -1;
    // The references are held in the module's state, so the attributes are looked up once, at
    // import.
    state->remote_fault = Ref::steal(PyObject_GetAttrString(errors.get(), "fault"));
    state->connection_lost = Ref::steal(PyObject_GetAttrString(errors.get(), "ConnectionLost"));
    state->not_sent = Ref::steal(PyObject_GetAttrString(errors.get(), "NotSent"));
    return state->remote_fault && state->connection_lost && state->not_sent ? 0 : -1;
}

// What finding a served method reads: MROs past any metaclass, and which
// modules are the standard library's.
int load_lookup(State* state)
{
    // The descriptor is read from the dict of `type` itself. Asking for type.__mro__ as an
    // attribute would run it and give the tuple of `type` instead.
    Ref type_dict = Ref::steal(PyType_GetDict(&PyType_Type));
    if (!type_dict) return -1;
    PyObject* getter = nullptr;
    // The result is 1 for found, 0 for missing with no exception set, and -1 for an error. Only
    // the missing case needs an exception made here.
    if (PyDict_GetItemStringRef(type_dict.get(), "__mro__", &getter) <= 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "type has no __mro__ descriptor");
        return -1;
    }
    // The lookup returned a strong reference, which the state now owns; `getter` stays usable
    // below because of that.
    state->mro_getter = Ref::steal(getter);
    if (Py_TYPE(getter)->tp_descr_get == nullptr) {
        PyErr_SetString(PyExc_SystemError, "type.__mro__ is not a descriptor");
        return -1;
    }
    // PySys_GetObject returns a borrowed reference and sets no exception when the name is missing,
    // hence Ref::borrow and the explicit error.
    Ref names = Ref::borrow(PySys_GetObject("stdlib_module_names"));
    if (!names || !PyAnySet_Check(names.get())) {
        PyErr_SetString(PyExc_SystemError, "sys.stdlib_module_names is missing");
        return -1;
    }
    state->stdlib = std::move(names);
    return 0;
}

int exec_module(PyObject* module)
{
    // The state is constructed before anything else, since each later step stores into it or reads
    // from it.
    State* state = construct_state<State>(module);
    if (state->init(module, kSpelling) < 0) return -1;
    if (load_markers(state) < 0 || load_lookup(state) < 0 || load_errors(state) < 0) return -1;

    if (bind(module, "MAX_FRAME", Ref::steal(PyLong_FromSize_t(kMaxFrame))) < 0) return -1;
    if (bind(module, "MAX_DECODED", Ref::steal(PyLong_FromSize_t(kMaxDecoded))) < 0) return -1;
    // Only the variable's presence counts: set to "0" or to nothing, it still turns the flag on.
    scan::portable.store(Py_GETENV("VESK_PORTABLE_SCAN") != nullptr);
    // Derives from ConnectionAbortedError, so handlers for ConnectionError or OSError catch it
    // too. Its qualified name places it in vesk.ring, though it is bound here.
    state->protocol_error = Ref::steal(PyErr_NewExceptionWithDoc(
        "vesk.ring.ProtocolError",
        "The peer sent bytes that are not a frame of this link; the connection is closed.",
        PyExc_ConnectionAbortedError, nullptr));
    if (bind(module, "ProtocolError", state->protocol_error) < 0) return -1;
    state->connection_type = create_connection_type(module);
    if (bind(module, "Connection", state->connection_type) < 0) return -1;
    if (bind(module, "FrameReader", create_frame_reader_type(module)) < 0) return -1;
    if (bind(module, "Channel", create_channel_type(module)) < 0) return -1;
    if (bind(module, "Mux", create_mux_type(module)) < 0) return -1;
    // Also kept in the state, where loop_new reads it to check its `hub` argument.
    state->hub_type = create_hub_type(module);
    if (bind(module, "Hub", state->hub_type) < 0) return -1;
    state->loop_type = create_loop_type(module);
    if (bind(module, "Loop", state->loop_type) < 0) return -1;
    // Not bound to a name in the module, so the null test that bind() would cover is made here.
    state->done_type = create_done_type(module);
    if (!state->done_type) return -1;
    PyObject* ftype = state->function_type.get();
    if (bind(module, "encode", make_function(module, ftype, kEncode)) < 0) return -1;
    if (bind(module, "decode", make_function(module, ftype, kDecode)) < 0) return -1;
    return 0;
}

}  // namespace

PyModuleDef module_def = module_definition<State, exec_module>(
    "vesk._link", "The framed message link under vesk.ring: Connection, encode, decode, FrameReader, Channel, Mux; the server's "
                  "Hub and Loop.");

}  // namespace vesk::link

// Multi-phase initialisation: only the definition is returned here, and the import system then
// creates the module and runs exec_module on it.
PyMODINIT_FUNC PyInit__link() { return PyModuleDef_Init(&vesk::link::module_def); }
