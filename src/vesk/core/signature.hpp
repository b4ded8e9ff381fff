// Declared signatures: every Python-visible function of the package is declared
// once, as data, beside its body.  Binding, error messages and introspection
// (`__defaults__`, `__annotations__`, `inspect.signature`) all read it.
#pragma once

#include "ref.hpp"

#include <span>

namespace vesk {

// What a parameter accepts.  The exact checks refuse subclasses on purpose:
// `True` is not an `int` here.
enum class Check : unsigned char {
    Any,          // no test
    Str,          // exactly str
    Int,          // exactly int
    List,         // exactly list
    Dict,         // exactly dict
    Float,        // anything float() takes; the converted float is bound
    FloatOrNone,  // exactly float, or None
};

// A default value, made once when the function object is built.
struct Default {
    enum class Kind : unsigned char { Required, None, False, True, Int, Float, Str, StrList, Given };
    Kind kind = Kind::Required;
    long long integer = 0;
    double real = 0.0;
    const char* text = nullptr;  // Str, and the single element of StrList

    static constexpr Default none() { return {Kind::None}; }
    static constexpr Default boolean(bool value) { return {value ? Kind::True : Kind::False}; }
    static constexpr Default integer_(long long value) { return {Kind::Int, value}; }
    static constexpr Default real_(double value) { return {Kind::Float, 0, value}; }
    static constexpr Default str(const char* value) { return {Kind::Str, 0, 0.0, value}; }
    // A list holding one text; every call that omits the argument shares it.
    static constexpr Default str_list(const char* element) { return {Kind::StrList, 0, 0.0, element}; }
    // An object computed by the module at load, passed to make_function.
    static constexpr Default given() { return {Kind::Given}; }
};

struct Param {
    const char* name;
    Check check = Check::Any;
    const char* annotation = nullptr;  // as __annotations__ shows it; null for none
    Default value = {};
};

struct Call;
using Body = PyObject* (*)(Call&);

struct FunctionDef {
    const char* name;
    std::span<const Param> params;
    Body body;
    const char* varargs = nullptr;  // name of the *args parameter, or null
    const char* varkw = nullptr;    // name of the **kwds parameter, or null
    const char* returns = nullptr;  // return annotation, or null
    const char* doc = nullptr;
    const char* varargs_annotation = nullptr;
    const char* varkw_annotation = nullptr;
};

inline constexpr Py_ssize_t kMaxParams = 8;

struct FunctionObject;

// One call's bound arguments.  `arg` pointers are borrowed from the caller's
// frame or from the function's defaults, both alive for the whole call.
struct Call {
    // The bound pointers are written by the binder before any read, so they
    // are left uninitialised: clearing the whole frame costs more than the
    // binding itself on short calls.
    explicit Call(FunctionObject* f) : function(f) {}

    FunctionObject* function;
    PyObject* arg[kMaxParams];
    Ref varargs;                    // tuple, when the function declares *args
    Ref varkw;                      // dict, when it declares **kwds
    Ref conversions;                // list owning float conversions, when there are any

    PyObject* module() const;       // the module whose namespace the body reads
    void* module_state() const;
    template <class State> State& state() const { return *static_cast<State*>(module_state()); }
};

// Binds a vectorcall into `call`; -1 with a TypeError set on a bad call.
int bind_arguments(FunctionObject* function, PyObject* const* args, size_t nargsf, PyObject* kwnames, Call& call);

// Raises the package's exact-type error for `value` given as parameter `name`.
void raise_argument_type(const char* name, const char* expected, PyObject* value);

}  // namespace vesk
