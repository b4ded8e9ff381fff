// Module-level helpers: names read from the module namespace at each use, and
// interned name tables kept in module state.
#pragma once

#include "function.hpp"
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

// What the state of every module of the package starts with: the interned
// names of its spelling table and its two function types.  `Derived` adds
// the references of its own with VESK_STATE_REFS, and may define
// before_clear() for what must go before they do.
template <class Derived, std::size_t N>
struct ModuleState {
    Names<N> names;
    Ref function_type;  // the module's functions
    Ref method_type;    // the functions bound in its classes

    // The names and the function types; -1 on failure.
    int init(PyObject* module, const std::array<const char*, N>& spelling)
    {
        if (names.init(spelling) < 0) return -1;
        function_type = create_function_type(module);
        method_type = function_type ? create_method_type(module) : Ref();
        return method_type ? 0 : -1;
    }

    int traverse(visitproc visit, void* arg)
    {
        Py_VISIT(function_type.get());
        Py_VISIT(method_type.get());
        return static_cast<Derived*>(this)->traverse_refs(visit, arg);
    }
    void clear()
    {
        static_cast<Derived*>(this)->before_clear();
        function_type.reset();
        method_type.reset();
        static_cast<Derived*>(this)->clear_refs();
    }
    void before_clear() {}
};

// Declares one `Ref` member per entry of LIST, an X-macro list of member
// names, with the traverse and clear of ModuleState over them.
#define VESK_STATE_REF_MEMBER(member) Ref member;
#define VESK_STATE_REF_VISIT(member) Py_VISIT(member.get());
#define VESK_STATE_REF_CLEAR(member) member.reset();
#define VESK_STATE_REFS(LIST)                                 \
    LIST(VESK_STATE_REF_MEMBER)                               \
    int traverse_refs([[maybe_unused]] visitproc visit, [[maybe_unused]] void* arg) \
    {                                                         \
        LIST(VESK_STATE_REF_VISIT)                            \
        return 0;                                             \
    }                                                         \
    void clear_refs() { LIST(VESK_STATE_REF_CLEAR) }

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

namespace vesk {

// The interpreter's boundary for a module's set-up: building classes may
// allocate C++ strings, and no C++ exception may cross into the interpreter.
template <int (*Exec)(PyObject*)>
int exec_guarded(PyObject* module)
{
    try {
        return Exec(module);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// The interpreter's boundary for a C++ function it calls (a method, a
// getter): a C++ allocation that fails raises MemoryError instead of
// crossing into the interpreter.  guarded<f> has f's own signature.
template <auto F>
struct Guarded;
template <class... A, PyObject* (*F)(A...)>
struct Guarded<F> {
    static PyObject* call(A... a)
    {
        try {
            return F(a...);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }
};
template <auto F>
inline constexpr auto guarded = &Guarded<F>::call;

// Every module of the package: set up by Exec, no GIL needed, one
// interpreter only.
template <int (*Exec)(PyObject*)>
inline PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_guarded<Exec>)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The definition of a module whose state is State (built at Exec, torn down
// with the module); `doc` may be null.
template <class State, int (*Exec)(PyObject*)>
PyModuleDef module_definition(const char* name, const char* doc)
{
    return {
        PyModuleDef_HEAD_INIT,
        name,
        doc,
        sizeof(State),
        nullptr,
        module_slots<Exec>,
        traverse_state<State>,
        clear_state<State>,
        destroy_state<State>,
    };
}

}  // namespace vesk
