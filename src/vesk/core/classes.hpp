// Ordinary Python classes built at module init: the metaclass of the bases is
// called with a namespace of our function objects, so the result is a plain
// class (instances with a __dict__, subclassable) whose methods are C++.
#pragma once

#include "function.hpp"

#include <span>

namespace vesk {

struct MemberDef {
    enum class Kind : unsigned char { Method, Property };
    Kind kind;
    const FunctionDef* def;
};

struct ClassDef {
    const char* name;
    std::span<const MemberDef> members;  // bound in this order
    const char* doc = nullptr;
};

// `bases` is a tuple (empty for object); `extra` is an optional dict of further
// class attributes, bound after the members; the methods are functions of
// `method_type` (create_method_type).  Method names of the private form
// "__x" are mangled as the compiler would ("_Class__x").
Ref build_class(PyObject* module, PyObject* method_type, const ClassDef& def, PyObject* bases,
                PyObject* extra = nullptr);

// What ordinary attribute look-up finds for `name` on the class `type` (the
// first base in its method resolution order whose namespace holds it), or
// null: an error set, or none found.
Ref type_lookup(PyTypeObject* type, PyObject* name);

}  // namespace vesk
