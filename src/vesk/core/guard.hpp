// Guards for the package's fast paths.
//
// A fast path may assume that a class it built, or a binding in a namespace,
// is still what it was at load, but only while a guard says so.  There is one
// scheme for the whole package:
//  * one type watcher and one dict watcher for the process, each taken the
//    first time any module of the package asks for it and never given back
//    (re-importing a module takes no new id);
//  * sticky flags: once anything watched changes, every fast path of every
//    module stands down for the life of the process;
//  * a guard counts only when it is armed: the watch succeeded and, for a
//    type, the type holds a valid version tag (the interpreter tells type
//    watchers about changes only to types that hold one).
// Plain values (numbers a module reads at each use, which callers rebind as
// a matter of course) are not guarded but counted: every rebinding of a
// counted key adds to a generation, and a caller may keep a copy of such a
// value for as long as the generation it read it under is current (see
// values_generation for how the copy must be taken).
// When a guard cannot be had (the interpreter has no watcher id left, no
// version tag to give), the caller keeps its general path; nothing is lost but
// speed.
//
// The modules are separate shared libraries, so the shared state is found
// through the interpreter's own dict, not through a static of this header.
#pragma once

#include "compat.hpp"
#include "ref.hpp"

#include <atomic>
#include <cstring>
#include <initializer_list>

namespace vesk::guard {

struct Shared {
    // Fixed by the library that created this record; the watchers below run
    // these, so they always trip this record's flags.
    const PyType_WatchCallback on_type = nullptr;
    const PyDict_WatchCallback on_dict = nullptr;
    std::atomic<int> type_watcher{-1};
    std::atomic<int> dict_watcher{-1};
    std::atomic<bool> types_changed{false};
    std::atomic<bool> bindings_changed{false};
    // Keys of watched dicts: the union over every caller (static texts of
    // libraries that are never unloaded).
    struct Keys {
        static constexpr int kMax = 32;
        std::atomic<const char*> names[kMax] = {};
        std::atomic<int> count{0};
    };
    Keys followed;  // a rebinding is a change: trips bindings_changed
    Keys counted;   // a rebinding adds to values_generation
    std::atomic<unsigned long long> values_generation{0};
};

namespace detail {

inline int on_type_change(PyTypeObject*);
inline int on_dict_change(PyDict_WatchEvent event, PyObject*, PyObject* key, PyObject*);

// Used only when this library creates the record.  Its callbacks are set
// here, before any thread can see it, not by whichever thread asks first.
inline Shared g_local{on_type_change, on_dict_change};

inline int on_type_change(PyTypeObject*)
{
    g_local.types_changed.store(true, std::memory_order_relaxed);
    return 0;
}

// Whether `key` may be one of `keys`.
inline bool listed(const Shared::Keys& keys, PyObject* key)
{
    // A key that is not an exact str may compare equal to anything.
    if (key == nullptr || !PyUnicode_CheckExact(key)) return true;
    const char* text = PyUnicode_AsUTF8(key);
    if (text == nullptr) {
        PyErr_Clear();
        return true;
    }
    const int count = keys.count.load(std::memory_order_acquire);
    if (count > Shared::Keys::kMax) return true;
    for (int i = 0; i < count; ++i) {
        const char* name = keys.names[i].load(std::memory_order_acquire);
        if (name == nullptr || std::strcmp(name, text) == 0) return true;
    }
    return false;
}

inline int on_dict_change(PyDict_WatchEvent event, PyObject*, PyObject* key, PyObject*)
{
    // Runs before the change is made; tripping early only costs speed.
    if (event == PyDict_EVENT_DEALLOCATED) return 0;  // nobody reads a dict that is going away
    const bool keyed = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED;
    if (!keyed || listed(g_local.followed, key)) g_local.bindings_changed.store(true, std::memory_order_relaxed);
    if (!keyed || listed(g_local.counted, key)) g_local.values_generation.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

// Adds `names` to `keys`; false when the list is full.
inline bool add_keys(Shared::Keys& keys, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        bool known = false;
        const int count = keys.count.load(std::memory_order_acquire);
        for (int i = 0; i < count && i < Shared::Keys::kMax && !known; ++i) {
            const char* listed_name = keys.names[i].load(std::memory_order_acquire);
            known = listed_name != nullptr && std::strcmp(listed_name, name) == 0;
        }
        if (known) continue;
        const int slot = keys.count.fetch_add(1, std::memory_order_acq_rel);
        if (slot >= Shared::Keys::kMax) return false;
        keys.names[slot].store(name, std::memory_order_release);
    }
    return true;
}

inline std::atomic<Shared*> g_shared{nullptr};

}  // namespace detail

// The process's record, made by the first library that asks; null with an
// error set on failure.
inline Shared* shared()
{
    Shared* found = detail::g_shared.load(std::memory_order_acquire);
    if (found != nullptr) return found;
    PyObject* interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (interpreter_dict == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the interpreter has no dict for extensions");
        return nullptr;
    }
    Ref key = Ref::steal(PyUnicode_FromString("vesk.guard"));
    Ref mine = Ref::steal(PyCapsule_New(&detail::g_local, "vesk.guard", nullptr));
    if (!key || !mine) return nullptr;
    PyObject* kept = nullptr;
    if (PyDict_SetDefaultRef(interpreter_dict, key.get(), mine.get(), &kept) < 0) return nullptr;
    Ref capsule = Ref::steal(kept);
    found = static_cast<Shared*>(PyCapsule_GetPointer(capsule.get(), "vesk.guard"));
    if (found == nullptr) return nullptr;
    detail::g_shared.store(found, std::memory_order_release);
    return found;
}

namespace detail {

// The process's watcher id of one kind, registered the first time.  -1, with
// no error set, when the interpreter has none left.
template <class Callback>
int watcher(std::atomic<int>& slot, int (*add)(Callback), int (*clear)(int), Callback callback)
{
    int id = slot.load(std::memory_order_acquire);
    if (id >= 0) return id;
    const int added = add(callback);
    if (added < 0) {
        PyErr_Clear();
        return -1;
    }
    if (slot.compare_exchange_strong(id, added)) return added;
    if (clear(added) < 0) PyErr_Clear();  // another thread registered first
    return id;
}

}  // namespace detail

// Arms a guard on `types` (classes a module built and nobody else has seen
// yet): true when every one is watched and holds a version tag; false, with
// no error set, when the guard cannot be had.
inline bool watch_types(std::initializer_list<PyObject*> types)
{
    Shared* s = shared();
    if (s == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int id = detail::watcher(s->type_watcher, PyType_AddWatcher, PyType_ClearWatcher, s->on_type);
    if (id < 0) return false;
    for (PyObject* type : types) {
        // Watched first: a change between the two steps is then never missed.
        if (PyType_Watch(id, type) < 0) {
            PyErr_Clear();
            return false;
        }
        if (!compat::assign_version_tag(reinterpret_cast<PyTypeObject*>(type))) return false;
    }
    return !s->types_changed.load(std::memory_order_acquire);
}

// Arms a guard on the bindings `keys` (static texts) of `dict`: true when it
// is watched; false, with no error set, when the guard cannot be had.  Other
// keys of the dict may change freely.
inline bool watch_bindings(PyObject* dict, std::initializer_list<const char*> keys)
{
    Shared* s = shared();
    if (s == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (!detail::add_keys(s->followed, keys)) return false;
    const int id = detail::watcher(s->dict_watcher, PyDict_AddWatcher, PyDict_ClearWatcher, s->on_dict);
    if (id < 0) return false;
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return !s->bindings_changed.load(std::memory_order_acquire);
}

// Counts the rebindings of the values `keys` (static texts) of `dict`: true
// when it is watched; false, with no error set, when it cannot be.
inline bool count_values(PyObject* dict, std::initializer_list<const char*> keys)
{
    Shared* s = shared();
    if (s == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (!detail::add_keys(s->counted, keys)) return false;
    const int id = detail::watcher(s->dict_watcher, PyDict_AddWatcher, PyDict_ClearWatcher, s->on_dict);
    if (id < 0) return false;
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The generation of counted values.  A copy of a counted value stays good
// while this is unchanged, provided the generation was read, and the value
// copied, inside one critical section on the dict: the count is taken inside
// the writer's own critical section (or under the GIL), before the value is
// stored, so the reader then sees either both old or both new.
inline unsigned long long values_generation()
{
    const Shared* s = detail::g_shared.load(std::memory_order_acquire);
    return s != nullptr ? s->values_generation.load(std::memory_order_acquire) : 0;
}

// Whether every watched type, and every watched binding, is as it was when
// its guard was armed.  Meaningful only to a caller whose guard is armed.
inline bool types_unchanged()
{
    const Shared* s = detail::g_shared.load(std::memory_order_acquire);
    return s != nullptr && !s->types_changed.load(std::memory_order_relaxed);
}

inline bool bindings_unchanged()
{
    const Shared* s = detail::g_shared.load(std::memory_order_acquire);
    return s != nullptr && !s->bindings_changed.load(std::memory_order_relaxed);
}

}  // namespace vesk::guard
