// The lock of a generator instance, entered and left as a `with` statement does.
#pragma once

#include "fost/fost.hpp"

namespace vesk::fost {

// The context-manager protocol as a `with` statement runs it: both methods
// looked up on the type first, then __enter__ called; __exit__ on every way
// out, with the exception when there is one, which it may suppress.
class With {
public:
    With(const State& state, PyObject* manager) : manager_(manager)
    {
        PyTypeObject* type = Py_TYPE(manager);
        if (reinterpret_cast<PyObject*>(type) == state.lock_type.get()) {
            // The real lock: its type is immutable, so the methods found at
            // load are the ones a look-up would find now.  Its __exit__ is its
            // release, arguments ignored; release is called, without them.
            exit_ = state.lock_release.get();
            unbound_ = true;
            PyObject* args[1] = {manager};
            Ref entered = Ref::steal(PyObject_Vectorcall(state.lock_enter.get(), args, 1, nullptr));
            entered_ = static_cast<bool>(entered);
            return;
        }
        Ref enter = special(type, state.names[kNameEnter], manager);
        if (!enter) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                             type->tp_name);
            return;
        }
        owned_exit_ = special(type, state.names[kNameExit], manager);
        exit_ = owned_exit_.get();
        if (!exit_) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError,
                             "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                             type->tp_name);
            return;
        }
        Ref entered = Ref::steal(PyObject_CallNoArgs(enter.get()));
        entered_ = static_cast<bool>(entered);
    }

    bool entered() const { return entered_; }

    // Leaves the block with `result` (null: an exception is set) and returns
    // what the caller returns.
    Ref leave(Ref result)
    {
        if (result) {
            Ref done = exit(Py_None, Py_None, Py_None);
            if (!done) return done;
            return result;
        }
        Ref error = Ref::steal(PyErr_GetRaisedException());
        Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
        Ref done = exit(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get(),
                        traceback ? traceback.get() : Py_None);
        if (!done) {
            Ref raised = Ref::steal(PyErr_GetRaisedException());
            if (raised.get() != error.get()) PyException_SetContext(raised.get(), error.release());
            PyErr_SetRaisedException(raised.release());
            return Ref();
        }
        const int suppress = PyObject_IsTrue(done.get());
        if (suppress < 0) return Ref();
        if (suppress) return Ref::borrow(Py_None);  // the block is left normally and the method ends
        PyErr_SetRaisedException(error.release());
        return Ref();
    }

private:
    static Ref special(PyTypeObject* type, PyObject* name, PyObject* manager)
    {
        Ref found = type_lookup(type, name);
        if (!found) return found;
        descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
        return get ? Ref::steal(get(found.get(), manager, reinterpret_cast<PyObject*>(type))) : std::move(found);
    }

    Ref exit(PyObject* type, PyObject* value, PyObject* traceback)
    {
        if (unbound_) {
            PyObject* args[1] = {manager_};
            return Ref::steal(PyObject_Vectorcall(exit_, args, 1, nullptr));
        }
        PyObject* args[3] = {type, value, traceback};
        return Ref::steal(PyObject_Vectorcall(exit_, args, 3, nullptr));
    }

    PyObject* manager_;
    PyObject* exit_ = nullptr;  // borrowed from the state, or from owned_exit_
    Ref owned_exit_;
    bool unbound_ = false;
    bool entered_ = false;
};

}  // namespace vesk::fost
