#include "fost.hpp"

namespace vesk::fost {

namespace {

int exec_module(PyObject* module)
{
    State* state = construct_state<State>(module);
    state->function_type = create_function_type(module);
    if (!state->function_type) return -1;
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
    "vesk.fost",
    "Unique integer ids: snowflake and timestamp generators, decoding, a factory.",
    sizeof(State),
    nullptr,
    slots,
    traverse_state<State>,
    clear_state<State>,
    destroy_state<State>,
};

}  // namespace

}  // namespace vesk::fost

PyMODINIT_FUNC PyInit_fost() { return PyModuleDef_Init(&vesk::fost::module_def); }
