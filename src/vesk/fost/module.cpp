// Module set-up of vesk.fost: the imports, EPOCH and IDPS, then the
// generators and functions in the order a reader of the module sees them
// bound; the guards of the fast paths last.
#include "fost/fost.hpp"

#include <atomic>
#include <cstdint>

namespace vesk::fost {

namespace {

// The guards of the fast paths (fost.hpp), armed once everything is bound.
int arm_guards(State& state, PyObject* module)
{
    static std::atomic<std::uint64_t> serials{0};
    state.serial = ++serials;
    state.counted = guard::count_values(PyModule_GetDict(module), {"EPOCH", "IDPS"});
    if (!PyModule_Check(state.time_module.get())) return 0;
    PyObject* time_dict = PyModule_GetDict(state.time_module.get());
    if (!guard::watch_bindings(PyModule_GetDict(module), {"time", "datetime"}) ||
        !guard::watch_bindings(time_dict, {"time"}) || !guard::watch_types({state.sfid_class.get()}))
        return 0;
    // The watches are armed: check that what they keep is what was loaded
    // (code run during the load, an import hook say, may have rebound it).
    struct Binding {
        PyObject* dict;
        PyObject* key;
        PyObject* loaded;
    };
    const Binding bindings[] = {
        {time_dict, state.names[kNameTime], state.time_function.get()},
        {PyModule_GetDict(module), state.names[kNameTime], state.time_module.get()},
        {PyModule_GetDict(module), state.names[kNameDatetime], state.datetime_class.get()},
    };
    for (const Binding& binding : bindings) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(binding.dict, binding.key, &found) < 0) return -1;
        Py_XDECREF(found);
        if (found != binding.loaded) return 0;  // compared only: `loaded` is held by the state
    }
    state.guarded = true;
    return 0;
}


// Binds `name` to the attribute `attribute` of a newly imported module (or the
// module itself when `attribute` is null) and returns it.
Ref import_and_bind(PyObject* module, const char* module_name, const char* attribute, const char* name)
{
    Ref imported = Ref::steal(PyImport_ImportModule(module_name));
    if (!imported) return imported;
    Ref value = attribute ? Ref::steal(PyObject_GetAttrString(imported.get(), attribute)) : std::move(imported);
    if (bind(module, name, value) < 0) return Ref();
    return value;
}

// The lock type and its context-manager methods, when the type cannot change.
int find_lock_type(State& state, PyObject* threading)
{
    Ref lock_class = Ref::steal(PyObject_GetAttrString(threading, "Lock"));
    if (!lock_class) return -1;
    Ref lock = Ref::steal(PyObject_CallNoArgs(lock_class.get()));
    if (!lock) return -1;
    PyTypeObject* type = Py_TYPE(lock.get());
    if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) return 0;
    Ref enter = type_lookup(type, state.names[kNameEnter]);
    Ref release = enter ? type_lookup(type, state.names[kNameRelease]) : Ref();
    if (!release) return PyErr_Occurred() ? -1 : 0;
    state.lock_enter = std::move(enter);
    state.lock_release = std::move(release);
    state.lock_type = Ref::borrow(reinterpret_cast<PyObject*>(type));
    return 0;
}

int exec_module(PyObject* module)
{
    State* state = construct_state<State>(module);
    if (state->init(module, kSpelling) < 0) return -1;
    state->stamp_format = Ref::steal(PyUnicode_InternFromString("%y%m%d%H%M%S%f"));
    state->width_two = Ref::steal(PyUnicode_InternFromString("02d"));
    state->empty = Ref::steal(PyUnicode_InternFromString(""));
    state->repr_text = Ref::steal(PyUnicode_InternFromString("id generator"));
    state->thousand = Ref::steal(PyLong_FromLong(1000));
    state->thousand_f = Ref::steal(PyFloat_FromDouble(1e3));
    if (!state->stamp_format || !state->width_two || !state->empty || !state->repr_text ||
        !state->thousand || !state->thousand_f)
        return -1;
    PyObject* ftype = state->function_type.get();
    PyObject* mtype = state->method_type.get();

    Ref random = import_and_bind(module, "random", nullptr, "random");
    if (!random) return -1;
    Ref threading = import_and_bind(module, "threading", nullptr, "threading");
    if (!threading || find_lock_type(*state, threading.get()) < 0) return -1;
    state->time_module = import_and_bind(module, "time", nullptr, "time");
    if (!state->time_module) return -1;
    state->time_function = Ref::steal(PyObject_GetAttrString(state->time_module.get(), "time"));
    if (!state->time_function) return -1;
    state->datetime_class = import_and_bind(module, "datetime", "datetime", "datetime");
    if (!state->datetime_class) return -1;

    // EPOCH: int(datetime.timestamp(datetime(2024, 4, 1, 0, 0, 0, 0))), local midnight in seconds.
    Ref midnight = Ref::steal(PyObject_CallFunction(state->datetime_class.get(), "iiiiiii", 2024, 4, 1, 0, 0, 0, 0));
    if (!midnight) return -1;
    Ref to_timestamp = Ref::steal(PyObject_GetAttrString(state->datetime_class.get(), "timestamp"));
    if (!to_timestamp) return -1;
    Ref seconds = Ref::steal(PyObject_CallOneArg(to_timestamp.get(), midnight.get()));
    if (!seconds) return -1;
    if (bind(module, "EPOCH", Ref::steal(PyNumber_Long(seconds.get()))) < 0) return -1;
    if (bind(module, "IDPS", Ref::steal(PyLong_FromLong(9))) < 0) return -1;

    Ref no_bases = Ref::steal(PyTuple_New(0));
    if (!no_bases) return -1;
    state->sfid_class = build_class(module, mtype, kSfid, no_bases.get());
    if (bind(module, "SFID", state->sfid_class) < 0) return -1;
    if (bind(module, "strfid", make_function(module, ftype, kStrfid)) < 0) return -1;
    if (bind(module, "TSID", build_class(module, mtype, kTsid, no_bases.get())) < 0) return -1;

    // The data-centre id that callers of generator() get when they give none:
    // drawn once per process.
    Ref drawn = Ref::steal(PyObject_CallMethod(random.get(), "randint", "ii", 0, 9));
    if (!drawn) return -1;
    if (bind(module, "generator", make_function(module, ftype, kGenerator, nullptr, {drawn.get()})) < 0) return -1;

    return arm_guards(*state, module);
}

PyModuleDef module_def = module_definition<State, exec_module>("vesk.fost", nullptr);

}  // namespace

}  // namespace vesk::fost

PyMODINIT_FUNC PyInit_fost() { return PyModuleDef_Init(&vesk::fost::module_def); }
