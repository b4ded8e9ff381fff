// Owning references to Python objects.
//
// Rules of use, for every file of the package:
//  * A function that hands out a new reference returns `Ref`.
//  * A `PyObject*` parameter is borrowed: the callee neither keeps nor drops it
//    unless it takes its own `Ref`.
//  * Only `Ref` decrements.  `release()` hands ownership back to a C-API call
//    that steals it; `get()` lends the pointer for the duration of an expression.
//  * A null `Ref` means "a Python error is set" wherever a function reports
//    failure by returning one.
//  * A `Ref` destroyed on a thread with no thread state leaks its object: a
//    daemon thread that re-attaches while the interpreter finalizes is ended
//    by a forced unwind of its stack, whose destructors run detached, and a
//    leak at exit is the only safe release there.
#pragma once

#include <Python.h>

#include <utility>

namespace vesk {

// Whether this thread may use the interpreter.  Not while it is unwound
// with no thread state: a daemon thread that wakes as the interpreter
// finalizes is ended by pthread_exit(), whose unwinding runs the
// destructors of every frame it leaves, ours included.  A destructor that
// touches the interpreter asks first, and leaks instead.
inline bool interpreter_here() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

class Ref {
public:
    Ref() noexcept = default;

    // Takes over a new reference (possibly null, as C-API calls return them).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* object) noexcept
    {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept
    {
        Ref old(std::exchange(object_, std::exchange(other.object_, nullptr)));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref()
    {
        if (object_ != nullptr && interpreter_here()) Py_DECREF(object_);
    }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    Ref copy() const noexcept { return borrow(object_); }
    void reset() noexcept { Ref old(std::exchange(object_, nullptr)); }

    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// Holds a per-object critical section for one scope: the lock the free-threaded
// C API asks for around compound reads of a dict or list.  No-op with the GIL.
class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject* object) { PyCriticalSection_Begin(&section_, object); }
    ~CriticalSection()
    {
        if (interpreter_here()) PyCriticalSection_End(&section_);
    }
#else
    explicit CriticalSection(PyObject*) {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

#ifdef Py_GIL_DISABLED
private:
    PyCriticalSection section_;
#endif
};

// Holds a PyMutex for one scope (or until unlock()); relock() takes one again.
class Locked {
public:
    explicit Locked(PyMutex& mutex) : mutex_(&mutex) { PyMutex_Lock(mutex_); }
    ~Locked() { unlock(); }
    void unlock()
    {
        if (mutex_ != nullptr) PyMutex_Unlock(std::exchange(mutex_, nullptr));
    }
    void relock(PyMutex& mutex)
    {
        mutex_ = &mutex;
        PyMutex_Lock(mutex_);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    PyMutex* mutex_;
};

}  // namespace vesk
