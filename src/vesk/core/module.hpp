// Module-level helpers: names read from the module namespace at each use, and
// interned name tables kept in module state.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>
#include <new>

namespace vesk {

// Reads `name` from the module namespace now, so rebinding a module attribute
// changes later behaviour.  NameError when it is missing.
inline Ref global(PyObject* module, PyObject* name)
{
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(PyModule_GetDict(module), name, &value) < 0) return Ref();
    if (value == nullptr) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref::steal(value);
}

// Interned texts, one per entry of `Spelling`, made at module exec.
template <std::size_t N>
class Names {
public:
    int init(const std::array<const char*, N>& spelling)
    {
        for (std::size_t i = 0; i < N; ++i) {
            items_[i] = Ref::steal(PyUnicode_InternFromString(spelling[i]));
            if (!items_[i]) return -1;
        }
        return 0;
    }
    PyObject* operator[](std::size_t i) const { return items_[i].get(); }

private:
    std::array<Ref, N> items_;
};

// Module state lives in memory the interpreter allocates zeroed; it is built in
// place at exec and torn down by the module's m_free.
template <class State>
State* construct_state(PyObject* module)
{
    return new (PyModule_GetState(module)) State{};
}

template <class State>
void destroy_state(void* module)
{
    void* memory = PyModule_GetState(static_cast<PyObject*>(module));
    if (memory != nullptr) static_cast<State*>(memory)->~State();
}

// Binds `value` as module attribute `name`; -1 on failure.
inline int bind(PyObject* module, const char* name, const Ref& value)
{
    if (!value) return -1;
    return PyModule_AddObjectRef(module, name, value.get());
}

}  // namespace vesk

namespace vesk {

// m_traverse / m_clear for a state type with traverse(visit, arg) and clear().
template <class State>
int traverse_state(PyObject* module, visitproc visit, void* arg)
{
    void* memory = PyModule_GetState(module);
    return memory ? static_cast<State*>(memory)->traverse(visit, arg) : 0;
}

template <class State>
int clear_state(PyObject* module)
{
    void* memory = PyModule_GetState(module);
    if (memory) static_cast<State*>(memory)->clear();
    return 0;
}

}  // namespace vesk
