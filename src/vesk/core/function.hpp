// The function object of the package: module functions and methods whose
// bodies are C++.  It binds as a method when found on a class (it is a method
// descriptor), serves as a property getter, and answers the introspection of
// ordinary functions: __name__, __qualname__, __module__, __doc__,
// __defaults__, __kwdefaults__, __annotations__ and __signature__.  It pickles
// and copies by reference, as the interpreter's own functions do.
#pragma once

#include "signature.hpp"

#include <initializer_list>

namespace vesk {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* module;       // strong; its namespace is where bodies look names up
    void* module_state;     // the module's state, alive as long as `module`
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* defaults;     // tuple for the trailing parameters, or None
    PyObject* annotations;  // dict of texts
    PyObject* param_names;  // tuple of interned names, in declaration order
    PyObject* dict;
    Py_ssize_t first_default;
    bool module_level;      // bound in its module, not in a class (its qualname has no dot)
};

inline PyObject* Call::module() const { return function->module; }
inline void* Call::module_state() const { return function->module_state; }

// Creates the function type for one module; kept in the module's state.
Ref create_function_type(PyObject* module);
// Creates the type of the functions a module binds in its classes: the same
// object as a function, named as the interpreter names its methods written
// in C, so that help() heads it as a method.
Ref create_method_type(PyObject* module);

// Builds a function object.  `qualname` may be null (then the name is used);
// `given` supplies, in order, the defaults declared as Default::given().
Ref make_function(PyObject* module, PyObject* function_type, const FunctionDef& def,
                  PyObject* qualname = nullptr, std::initializer_list<PyObject*> given = {});

// True when `object` is a function built from `def` (so its body may be run
// directly, skipping a Python-level call).
bool is_function_of(PyObject* object, const FunctionDef& def);

}  // namespace vesk
