// Version shims.
#pragma once

#include <Python.h>

namespace vesk {

// Objects that every thread reads for the life of the process (our module
// functions and methods) must not have their reference count hammered by
// concurrent calls: on the free-threaded build every call site's incref of a
// shared object is an atomic on one cache line, and scaling collapses.
//  * 3.14 and later: deferred reference counting, the public remedy.
//  * 3.13 free-threaded: the interpreter itself makes functions, code objects
//    and types immortal once a second thread starts (gh-117696); we do the
//    same for ours, using the immortal encoding of the public object header.
inline void share_across_threads([[maybe_unused]] PyObject* object)
{
#if defined(Py_GIL_DISABLED)
#if PY_VERSION_HEX >= 0x030E0000
    PyUnstable_Object_EnableDeferredRefcount(object);
#else
    object->ob_tid = 0;
    object->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
    object->ob_ref_shared = 0;
#endif
#endif
}

namespace compat {

// Gives `type` a version tag if it has none; false when none can be had.
// The interpreter tells type watchers only about types that hold a tag, and
// this unstable call is the only way to ask for one (3.12 and later).
inline bool assign_version_tag([[maybe_unused]] PyTypeObject* type)
{
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Type_AssignVersionTag(type) != 0;
#else
    return false;
#endif
}

}  // namespace compat

}  // namespace vesk
