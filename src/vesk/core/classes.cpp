/*
 * Builds Python classes from static member tables and looks names up along a class's method
 * resolution order. build_class fills a namespace dict with function objects from make_function,
 * then calls a metaclass on it, so the interpreter creates the class itself. type_lookup reads the
 * class dicts directly and runs no descriptor, so a property comes back as the property object and
 * not its value.
 */
#include "classes.hpp"

#include <atomic>
#include <new>
#include <string>

namespace vesk {

namespace {

// With class "_RemoteClass", "__x" becomes "_RemoteClass__x", while "__init__" stays as it is
// because it ends in "__". stored_name in function.cpp applies the same rule when a method is
// pickled, so the two must agree.
std::string mangle(const char* class_name, const char* name)
{
    std::string member(name);
    const bool private_name = member.size() > 2 && member.starts_with("__") && !member.ends_with("__");
    if (!private_name) return member;
    std::string owner(class_name);
    // For a name of underscores only, the search gives npos and the erase empties the string; the
    // member then keeps its plain name.
    owner.erase(0, owner.find_first_not_of('_'));
    return owner.empty() ? member : "_" + owner + member;
}

}  // namespace

Ref type_lookup(PyTypeObject* type, PyObject* name)
{
    // Interned once and held for the process.  Interning gives every thread
    // the same object, so a thread that loses the race stores it again (its
    // extra reference is kept too).  Not a guarded static: a thread waiting on
    // the guard waits with its thread state attached, and a stop-the-world
    // pause begun inside the interning would then never end.
    static std::atomic<PyObject*> mro_text{nullptr};
    PyObject* mro_name = mro_text.load(std::memory_order_acquire);
    if (mro_name == nullptr) {
        mro_name = PyUnicode_InternFromString("__mro__");
        if (mro_name == nullptr) return Ref();
        mro_text.store(mro_name, std::memory_order_release);
    }
    Ref mro = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), mro_name));
    if (!mro) return mro;
    if (!PyTuple_Check(mro.get())) {
        PyErr_SetString(PyExc_TypeError, "__mro__ is not a tuple");
        return Ref();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_Check(base)) continue;
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        if (!dict) return dict;
        PyObject* found = nullptr;
        // The result is 1 for a hit and -1 for an error, which leaves `found` null, so both end
        // the walk here; only 0 goes on to the next base.
        if (PyDict_GetItemRef(dict.get(), name, &found) != 0) return Ref::steal(found);
    }
    return Ref();
}

Ref build_class(PyObject* module, PyObject* method_type, const ClassDef& def, PyObject* bases, PyObject* extra)
{
    Ref ns = Ref::steal(PyDict_New());
    Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    Ref class_name = Ref::steal(PyUnicode_FromString(def.name));
    if (!ns || !module_name || !class_name) return Ref();
    if (PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", class_name.get()) < 0)
        return Ref();
    if (def.doc != nullptr) {
        Ref doc = Ref::steal(PyUnicode_FromString(def.doc));
        if (!doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) return Ref();
    }
    for (const MemberDef& member : def.members) {
        // The dot in the qualified name is what makes make_function mark this as a class member
        // and not a module-level function.
        Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", def.name, member.def->name));
        if (!qualname) return Ref();
        Ref function = make_function(module, method_type, *member.def, qualname.get());
        if (!function) return Ref();
        if (member.kind == MemberDef::Kind::Property) {
            function = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), function.get()));
            if (!function) return Ref();
        }
        std::string key;
        // A C++ exception must not unwind into the interpreter's C frames, so a failed allocation
        // becomes a MemoryError.
        try {
            key = mangle(def.name, member.def->name);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return Ref();
        }
        if (PyDict_SetItemString(ns.get(), key.c_str(), function.get()) < 0) return Ref();
    }
    // Keys in `extra` are taken as given, without mangling, and replace a member stored under the
    // same key.
    if (extra != nullptr && PyDict_Update(ns.get(), extra) < 0) return Ref();

    PyObject* metaclass = PyTuple_GET_SIZE(bases) ? reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases, 0)))
                                                  : reinterpret_cast<PyObject*>(&PyType_Type);
    return Ref::steal(PyObject_CallFunctionObjArgs(metaclass, class_name.get(), bases, ns.get(), nullptr));
}

}  // namespace vesk
