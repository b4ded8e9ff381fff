#include "function.hpp"

#include "compat.hpp"

#include <structmember.h>

#include <cstring>

namespace vesk {

namespace {

// A new dict of keyword arguments: kwnames[i] -> values[i].  The dict is
// ours alone until returned, so its per-item lock is never contended.
PyObject* dict_of_keywords(PyObject* const* values, PyObject* kwnames)
{
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
        if (PyDict_SetItem(dict, PyTuple_GET_ITEM(kwnames, k), values[k]) < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    return dict;
}

const char* type_name(Check check)
{
    switch (check) {
    case Check::Str: return "str";
    case Check::Int: return "int";
    case Check::List: return "list";
    case Check::Dict: return "dict";
    case Check::Float:
    case Check::FloatOrNone: return "float";
    case Check::Any: break;
    }
    return "object";
}

PyTypeObject* exact_type(Check check)
{
    switch (check) {
    case Check::Str: return &PyUnicode_Type;
    case Check::Int: return &PyLong_Type;
    case Check::List: return &PyList_Type;
    case Check::Dict: return &PyDict_Type;
    case Check::FloatOrNone: return &PyFloat_Type;
    default: return nullptr;
    }
}

void raise_count(const FunctionObject* f, Py_ssize_t given)
{
    const FunctionDef& def = *f->def;
    const Py_ssize_t max = static_cast<Py_ssize_t>(def.params.size());
    const Py_ssize_t min = f->first_default;
    const bool exact = min == max && def.varargs == nullptr;
    Py_ssize_t expected;
    const char* more_or_less;
    if (given < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", def.name,
                 more_or_less, expected, expected == 1 ? "" : "s", given);
}

// Whether keyword `key` spells parameter name `name` (interned).  Two
// interned texts are equal only when they are the same object, so the text
// comparison is left for keys made at run time.
bool spells(PyObject* name, PyObject* key)
{
    if (name == key) return true;
    if (PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key)) return false;
    return PyUnicode_Compare(name, key) == 0;
}

// Index of the parameter named `key`, or -1.  Keyword names from call sites are
// interned like ours, so the identity test almost always decides.
Py_ssize_t find_param(const FunctionObject* f, PyObject* key)
{
    const Py_ssize_t n = PyTuple_GET_SIZE(f->param_names);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(f->param_names, i) == key) return i;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (spells(PyTuple_GET_ITEM(f->param_names, i), key)) return i;
    return -1;
}

// The checks of almost every call, decided inline; the rest, and every
// refusal, go through check_argument.
inline bool passes_at_once(Check check, PyObject* value)
{
    switch (check) {
    case Check::Any: return true;
    case Check::Str: return PyUnicode_CheckExact(value);
    case Check::Int: return PyLong_CheckExact(value);
    default: return false;
    }
}

int check_argument(const Param& param, PyObject*& value, Call& call)
{
    switch (param.check) {
    case Check::Any: return 0;
    case Check::Float: {
        if (PyFloat_CheckExact(value)) return 0;
        double real = PyFloat_AsDouble(value);
        if (real == -1.0 && PyErr_Occurred()) return -1;
        // Rare (an int for a float parameter): the converted values live in
        // a list owned by the call.
        Ref converted = Ref::steal(PyFloat_FromDouble(real));
        if (!converted) return -1;
        if (!call.conversions) call.conversions = Ref::steal(PyList_New(0));
        if (!call.conversions || PyList_Append(call.conversions.get(), converted.get()) < 0) return -1;
        value = converted.get();
        return 0;
    }
    case Check::FloatOrNone:
        if (value == Py_None) return 0;
        [[fallthrough]];
    default:
        if (Py_IS_TYPE(value, exact_type(param.check))) return 0;
        raise_argument_type(param.name, type_name(param.check), value);
        return -1;
    }
}

}  // namespace

void raise_argument_type(const char* name, const char* expected, PyObject* value)
{
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(value)->tp_name);
    PyTypeObject* builtin = nullptr;
    if (!std::strcmp(expected, "str")) builtin = &PyUnicode_Type;
    else if (!std::strcmp(expected, "int")) builtin = &PyLong_Type;
    else if (!std::strcmp(expected, "list")) builtin = &PyList_Type;
    else if (!std::strcmp(expected, "dict")) builtin = &PyDict_Type;
    else if (!std::strcmp(expected, "float")) builtin = &PyFloat_Type;
    if (builtin == nullptr || !PyObject_TypeCheck(value, builtin)) return;

    Ref error = Ref::steal(PyErr_GetRaisedException());
    Ref note = Ref::steal(PyUnicode_FromFormat(
        "Instances of subclasses of built-in types are refused: '%.200s' must be exactly %.200s, "
        "not a %.200s; convert it first.",
        name, expected, Py_TYPE(value)->tp_name));
    if (note) {
        Ref done = Ref::steal(PyObject_CallMethod(error.get(), "add_note", "O", note.get()));
        if (!done) return;  // the add_note failure replaces the type error
    }
    PyErr_SetRaisedException(error.release());
}

int bind_arguments(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames, Call& call)
{
    const FunctionDef& def = *f->def;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(def.params.size());
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    // The common call: positional arguments only, defaults for the rest.
    if (kwnames == nullptr && def.varargs == nullptr && def.varkw == nullptr && nargs >= f->first_default &&
        nargs <= nparams) {
        for (Py_ssize_t i = 0; i < nargs; ++i) call.arg[i] = args[i];
        for (Py_ssize_t i = nargs; i < nparams; ++i) call.arg[i] = PyTuple_GET_ITEM(f->defaults, i - f->first_default);
        for (Py_ssize_t i = 0; i < nparams; ++i)
            if (!passes_at_once(def.params[i].check, call.arg[i]) && check_argument(def.params[i], call.arg[i], call) < 0)
                return -1;
        return 0;
    }

    if (nargs > nparams && def.varargs == nullptr) {
        raise_count(f, nargs);
        return -1;
    }
    const Py_ssize_t npositional = nargs < nparams ? nargs : nparams;
    for (Py_ssize_t i = 0; i < npositional; ++i) call.arg[i] = args[i];
    if (def.varargs != nullptr) {
        call.varargs = Ref::steal(PyTuple_New(nargs - npositional));
        if (!call.varargs) return -1;
        for (Py_ssize_t i = npositional; i < nargs; ++i)
            PyTuple_SET_ITEM(call.varargs.get(), i - npositional, Py_NewRef(args[i]));
    }

    // Parameters not given by position: a keyword, else the default.
    Py_ssize_t consumed = 0;
    for (Py_ssize_t i = npositional; i < nparams; ++i) {
        PyObject* value = nullptr;
        PyObject* pname = PyTuple_GET_ITEM(f->param_names, i);
        for (Py_ssize_t k = 0; k < nkw && value == nullptr; ++k)
            if (PyTuple_GET_ITEM(kwnames, k) == pname) value = args[nargs + k];
        for (Py_ssize_t k = 0; k < nkw && value == nullptr; ++k)
            if (spells(pname, PyTuple_GET_ITEM(kwnames, k))) value = args[nargs + k];
        if (value != nullptr) {
            ++consumed;
        } else if (i >= f->first_default) {
            value = PyTuple_GET_ITEM(f->defaults, i - f->first_default);
        } else {
            raise_count(f, i);
            return -1;
        }
        call.arg[i] = value;
    }

    // Keywords naming no parameter go to **kwds; a keyword naming one bound
    // by position, or any extra keyword without **kwds, is an error.
    const bool extra = consumed < nkw;
    for (Py_ssize_t k = 0; extra && k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = find_param(f, key);
        if (index >= npositional) continue;  // bound above
        if (index >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", def.name, key);
            return -1;
        }
        if (def.varkw == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name, key);
            return -1;
        }
    }
    if (def.varkw != nullptr) {
        if (nkw > 0 && consumed == 0) {
            // All of them, in declaration order.
            call.varkw = Ref::steal(dict_of_keywords(args + nargs, kwnames));
            if (!call.varkw) return -1;
        } else {
            call.varkw = Ref::steal(PyDict_New());
            if (!call.varkw) return -1;
            for (Py_ssize_t k = 0; extra && k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                if (find_param(f, key) < 0 && PyDict_SetItem(call.varkw.get(), key, args[nargs + k]) < 0) return -1;
            }
        }
    }

    for (Py_ssize_t i = 0; i < nparams; ++i)
        if (check_argument(def.params[i], call.arg[i], call) < 0) return -1;
    return 0;
}

namespace {

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Call call(f);
    if (bind_arguments(f, args, nargsf, kwnames, call) < 0) return nullptr;
    return f->def->body(call);
}

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    return 0;
}

int function_clear(PyObject* self)
{
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->param_names);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*)
{
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// inspect.signature() reads this; it is built from the declaration on demand.
PyObject* get_signature(PyObject* self, void*)
{
    FunctionObject* f = as_function(self);
    const FunctionDef& def = *f->def;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    Ref empty = signature ? Ref::steal(PyObject_GetAttrString(signature.get(), "empty")) : Ref();
    if (!parameter || !empty) return nullptr;
    Ref parameters = Ref::steal(PyList_New(0));
    if (!parameters) return nullptr;

    auto add = [&](PyObject* name, const char* kind, PyObject* default_value, PyObject* annotation) -> int {
        Ref kind_value = Ref::steal(PyObject_GetAttrString(parameter.get(), kind));
        if (!kind_value) return -1;
        Ref call_args = Ref::steal(PyTuple_Pack(2, name, kind_value.get()));
        Ref kw = Ref::steal(Py_BuildValue("{s:O,s:O}", "default", default_value ? default_value : empty.get(),
                                          "annotation", annotation ? annotation : empty.get()));
        if (!call_args || !kw) return -1;
        Ref p = Ref::steal(PyObject_Call(parameter.get(), call_args.get(), kw.get()));
        if (!p) return -1;
        return PyList_Append(parameters.get(), p.get());
    };
    auto annotation_of = [&](PyObject* name) -> Ref {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(f->annotations, name, &value) < 0) return Ref();
        return Ref::steal(value);
    };

    const Py_ssize_t n = static_cast<Py_ssize_t>(def.params.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->param_names, i);
        PyObject* default_value = i >= f->first_default ? PyTuple_GET_ITEM(f->defaults, i - f->first_default) : nullptr;
        Ref annotation = annotation_of(name);
        if (PyErr_Occurred()) return nullptr;
        if (add(name, "POSITIONAL_OR_KEYWORD", default_value, annotation.get()) < 0) return nullptr;
    }
    for (auto [pname, kind] : {std::pair{def.varargs, "VAR_POSITIONAL"}, std::pair{def.varkw, "VAR_KEYWORD"}}) {
        if (pname == nullptr) continue;
        Ref name = Ref::steal(PyUnicode_FromString(pname));
        if (!name) return nullptr;
        Ref annotation = annotation_of(name.get());
        if (PyErr_Occurred()) return nullptr;
        if (add(name.get(), kind, nullptr, annotation.get()) < 0) return nullptr;
    }
    Ref return_key = Ref::steal(PyUnicode_FromString("return"));
    if (!return_key) return nullptr;
    Ref returns = annotation_of(return_key.get());
    if (PyErr_Occurred()) return nullptr;
    Ref call_args = Ref::steal(PyTuple_Pack(1, parameters.get()));
    Ref kw = Ref::steal(Py_BuildValue("{s:O}", "return_annotation", returns ? returns.get() : empty.get()));
    if (!call_args || !kw) return nullptr;
    return PyObject_Call(signature.get(), call_args.get(), kw.get());
}

// __module__, __doc__ and __annotations__ are answered by function_getattro:
// a member of those names would sit in the type's dict, where the type keeps
// its own values under the same keys, and type(f).__module__ would give the
// member instead of a text.
PyObject* type_level_name(FunctionObject* f, PyObject* name)
{
    if (!PyUnicode_Check(name)) return nullptr;
    if (PyUnicode_EqualToUTF8(name, "__module__")) return f->module_name;
    if (PyUnicode_EqualToUTF8(name, "__doc__")) return f->doc;
    if (PyUnicode_EqualToUTF8(name, "__annotations__")) return f->annotations;
    return nullptr;
}

PyObject* function_getattro(PyObject* self, PyObject* name)
{
    if (PyObject* value = type_level_name(as_function(self), name)) return Py_NewRef(value);
    return PyObject_GenericGetAttr(self, name);
}

int function_setattro(PyObject* self, PyObject* name, PyObject* value)
{
    if (type_level_name(as_function(self), name) != nullptr) {
        PyErr_SetString(PyExc_AttributeError, "readonly attribute");
        return -1;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// pydoc, stubgen and other tools recognise the functions of an extension
// module by isinstance(f, types.BuiltinFunctionType), which reads __class__:
// answering so, a module function is documented as "built-in function NAME"
// and stubbed as a function.  Functions bound in a class keep their own type,
// as those tools take a built-in function found in a class for a static
// method, and ours bind to the instance.
PyObject* get_class(PyObject* self, void*)
{
    if (as_function(self)->module_level) return Py_NewRef(reinterpret_cast<PyObject*>(&PyCFunction_Type));
    return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

// The private form of `name` as it is stored in class `owner` ("_SFID__ts"
// for "__ts" in SFID), or `name` itself when it is not private.
Ref stored_name(PyObject* owner, PyObject* name)
{
    const Py_ssize_t length = PyUnicode_GetLength(name);
    const bool private_name = length > 2 && PyUnicode_ReadChar(name, 0) == '_' && PyUnicode_ReadChar(name, 1) == '_' &&
                              !(PyUnicode_ReadChar(name, length - 1) == '_' && PyUnicode_ReadChar(name, length - 2) == '_');
    if (!private_name) return Ref::borrow(name);
    const Py_ssize_t owner_length = PyUnicode_GetLength(owner);
    Py_ssize_t start = 0;
    while (start < owner_length && PyUnicode_ReadChar(owner, start) == '_') ++start;
    if (start == owner_length) return Ref::borrow(name);
    Ref stem = Ref::steal(PyUnicode_Substring(owner, start, owner_length));
    if (!stem) return Ref();
    return Ref::steal(PyUnicode_FromFormat("_%U%U", stem.get(), name));
}

int raise_not_found(PyObject* self, const char* why)
{
    FunctionObject* f = as_function(self);
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    Ref error = pickle ? Ref::steal(PyObject_GetAttrString(pickle.get(), "PicklingError")) : Ref();
    if (!error) return -1;
    PyErr_Format(error.get(), "Can't pickle %R: %s %U.%U", self, why, f->module_name, f->qualname);
    return -1;
}

// Pickled by reference, as the interpreter's own functions are.  A module
// function gives its name: pickle imports the module, looks the name up and
// checks it still gives this object.  A method gives getattr(owner class,
// name), so its class is pickled by reference too; the class is found by
// walking the qualified name from the module, and the private form of a name
// ("SFID.__ts") is looked up as the class stores it.
PyObject* function_reduce(PyObject* self, PyObject*)
{
    FunctionObject* f = as_function(self);
    if (f->module_level) return Py_NewRef(f->qualname);

    Ref dot = Ref::steal(PyUnicode_FromString("."));
    Ref path = dot ? Ref::steal(PyUnicode_Split(f->qualname, dot.get(), -1)) : Ref();
    if (!path) return nullptr;
    const Py_ssize_t depth = PyList_GET_SIZE(path.get());
    Ref owner = Ref::borrow(f->module);
    for (Py_ssize_t i = 0; i + 1 < depth; ++i) {
        owner = Ref::steal(PyObject_GetAttr(owner.get(), PyList_GET_ITEM(path.get(), i)));
        if (!owner) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            raise_not_found(self, "it's not found as");
            return nullptr;
        }
    }
    Ref attribute = stored_name(PyList_GET_ITEM(path.get(), depth - 2), PyList_GET_ITEM(path.get(), depth - 1));
    if (!attribute) return nullptr;
    Ref found = Ref::steal(PyObject_GetAttr(owner.get(), attribute.get()));
    if (!found && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    if (found.get() != self) {
        raise_not_found(self, "it's not the same object as");
        return nullptr;
    }
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    Ref getattr_function = builtins ? Ref::steal(PyObject_GetAttrString(builtins.get(), "getattr")) : Ref();
    if (!getattr_function) return nullptr;
    return Py_BuildValue("O(OO)", getattr_function.get(), owner.get(), attribute.get());
}

// copy.copy and copy.deepcopy give the function itself, as they do for the
// interpreter's functions.
PyObject* function_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(FunctionObject, defaults), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

constexpr unsigned long kFunctionFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                                        Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Spec function_spec = {"vesk.function", sizeof(FunctionObject), 0, kFunctionFlags, function_slots};

// The functions bound in a class: the same object, under the name the
// interpreter gives its own methods written in C, so help() heads one as a
// method ("method_descriptor in module ...") and not as a function.
PyType_Spec method_spec = {"vesk.method_descriptor", sizeof(FunctionObject), 0, kFunctionFlags, function_slots};

// __doc__ as object.__getattribute__ reads it (pydoc does): the function's
// own text for a function, None for the type itself, which has no text.
// function_getattro answers ordinary look-ups before this is reached.
PyObject* doc_get(PyObject*, PyObject* instance, PyObject*)
{
    if (instance == nullptr || Py_TYPE(instance)->tp_descr_get != function_descr_get) Py_RETURN_NONE;
    return Py_NewRef(as_function(instance)->doc);
}

int doc_set(PyObject*, PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

void doc_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot doc_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(doc_get)},
    {Py_tp_descr_set, reinterpret_cast<void*>(doc_set)},
    {Py_tp_dealloc, reinterpret_cast<void*>(doc_dealloc)},
    {0, nullptr},
};

PyType_Spec doc_spec = {
    "vesk.function_doc",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    doc_slots,
};

// A function type made from `type_spec`, with the __doc__ descriptor in its
// namespace.  The type is immutable once made, so the descriptor goes into
// its dict while it is being set up, before any function of it exists.
Ref create_type(PyObject* module, PyType_Spec& type_spec)
{
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
    Ref doc_type = type ? Ref::steal(PyType_FromModuleAndSpec(module, &doc_spec, nullptr)) : Ref();
    if (!doc_type) return Ref();
    auto* doc_class = reinterpret_cast<PyTypeObject*>(doc_type.get());
    Ref doc = Ref::steal(doc_class->tp_alloc(doc_class, 0));
    if (!doc) return Ref();
    auto* cls = reinterpret_cast<PyTypeObject*>(type.get());
    Ref dict = Ref::steal(PyType_GetDict(cls));
    if (!dict || PyDict_SetItemString(dict.get(), "__doc__", doc.get()) < 0) return Ref();
    PyType_Modified(cls);
    return type;
}

Ref make_default(const Default& d, const PyObject* const*& given, const PyObject* const* given_end)
{
    switch (d.kind) {
    case Default::Kind::None: return Ref::borrow(Py_None);
    case Default::Kind::False: return Ref::borrow(Py_False);
    case Default::Kind::True: return Ref::borrow(Py_True);
    case Default::Kind::Int: return Ref::steal(PyLong_FromLongLong(d.integer));
    case Default::Kind::Float: return Ref::steal(PyFloat_FromDouble(d.real));
    case Default::Kind::Str: return Ref::steal(PyUnicode_FromString(d.text));
    case Default::Kind::StrList: return Ref::steal(Py_BuildValue("[s]", d.text));
    case Default::Kind::Given:
        if (given == given_end) {
            PyErr_SetString(PyExc_SystemError, "make_function: too few given defaults");
            return Ref();
        }
        return Ref::borrow(const_cast<PyObject*>(*given++));
    case Default::Kind::Required: break;
    }
    PyErr_SetString(PyExc_SystemError, "make_function: a required parameter after a default");
    return Ref();
}

int set_annotation(PyObject* dict, const char* key, const char* text)
{
    if (text == nullptr) return 0;
    Ref value = Ref::steal(PyUnicode_FromString(text));
    if (!value) return -1;
    return PyDict_SetItemString(dict, key, value.get());
}

}  // namespace

Ref create_function_type(PyObject* module) { return create_type(module, function_spec); }

Ref create_method_type(PyObject* module) { return create_type(module, method_spec); }

bool is_function_of(PyObject* object, const FunctionDef& def)
{
    return Py_TYPE(object)->tp_descr_get == function_descr_get &&
           reinterpret_cast<FunctionObject*>(object)->def == &def;
}

Ref make_function(PyObject* module, PyObject* function_type, const FunctionDef& def, PyObject* qualname,
                  std::initializer_list<PyObject*> given)
{
    const Py_ssize_t n = static_cast<Py_ssize_t>(def.params.size());
    if (n > kMaxParams) {
        PyErr_Format(PyExc_SystemError, "%s: too many parameters", def.name);
        return Ref();
    }
    auto* type = reinterpret_cast<PyTypeObject*>(function_type);
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, type)));
    if (!self) return Ref();
    FunctionObject* f = as_function(self.get());
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->module = Py_NewRef(module);
    f->module_state = PyModule_GetState(module);
    f->name = f->qualname = f->module_name = f->doc = f->defaults = f->annotations = f->param_names = f->dict =
        nullptr;
    f->first_default = n;
    f->module_level = false;
    PyObject_GC_Track(self.get());

    f->name = PyUnicode_InternFromString(def.name);
    if (!f->name) return Ref();
    f->qualname = Py_NewRef(qualname ? qualname : f->name);
    f->module_level = PyUnicode_FindChar(f->qualname, '.', 0, PY_SSIZE_T_MAX, 1) == -1;
    f->module_name = PyObject_GetAttrString(module, "__name__");
    if (!f->module_name) return Ref();
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    if (!f->doc) return Ref();

    f->param_names = PyTuple_New(n);
    f->annotations = PyDict_New();
    if (!f->param_names || !f->annotations) return Ref();
    Ref defaults = Ref::steal(PyList_New(0));
    if (!defaults) return Ref();
    const PyObject* const* next_given = given.begin();
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param& param = def.params[i];
        PyObject* pname = PyUnicode_InternFromString(param.name);
        if (!pname) return Ref();
        PyTuple_SET_ITEM(f->param_names, i, pname);
        if (set_annotation(f->annotations, param.name, param.annotation) < 0) return Ref();
        if (param.value.kind == Default::Kind::Required) {
            if (f->first_default < n) {
                PyErr_Format(PyExc_SystemError, "%s: required parameter after a default", def.name);
                return Ref();
            }
            continue;
        }
        if (f->first_default == n) f->first_default = i;
        Ref value = make_default(param.value, next_given, given.end());
        if (!value || PyList_Append(defaults.get(), value.get()) < 0) return Ref();
    }
    if (set_annotation(f->annotations, def.varargs, def.varargs_annotation) < 0 ||
        set_annotation(f->annotations, def.varkw, def.varkw_annotation) < 0 ||
        set_annotation(f->annotations, "return", def.returns) < 0)
        return Ref();
    f->defaults = PyList_GET_SIZE(defaults.get()) ? PyList_AsTuple(defaults.get()) : Py_NewRef(Py_None);
    if (!f->defaults) return Ref();
    share_across_threads(self.get());
    return self;
}

}  // namespace vesk
