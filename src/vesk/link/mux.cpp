// Mux: one connection that many threads share, with many calls in flight.
//
// call() takes the next message id, writes the request's frame whole and
// waits for the answer with that id, in whatever order answers come.  One
// thread writes at a time; a request that finds another being written is
// left to that writer, which sends it after its own.  There is no thread of
// our own: the calling threads take turns reading.  A caller that finds
// nobody reading becomes the reader: it reads, decodes and hands each
// answer to the thread waiting for it, until its own has come or its
// deadline has passed, and then wakes one of the threads still waiting to
// read next.  Every other caller sleeps on a futex of its own until its
// answer is given to it, its deadline passes, or the connection ends.
//
// The connection ends once (end()): the peer closed it, a read or write
// failed, the server sent what no call can be given, or close().  Every
// waiting call is failed with what ended it, the socket is shut down so
// that a thread in poll() wakes, and the last thread to leave the
// connection closes the socket: nobody polls or reads a descriptor number
// the process may already have given to another file.
//
// Locks: `m` guards the table of waiting calls, who reads, the ending, and
// the count of threads inside; `out_lock` the frames left for the thread
// writing; both are held only for short steps with no Python code run.
// `write_lock` is held by the thread writing; `io_lock` serialises the TLS
// object's reads and writes (one SSL object is not safe for both at once).
// The locks do not spin: a thread that must wait for one lets its thread
// state go and sleeps (threads that take turns on a socket would otherwise
// spend their time yielding to each other).  The read buffer belongs to
// whoever reads.
//
// After fork the child must never touch the parent's connection: a Mux made
// in another fork generation takes no lock, sends nothing and never shuts
// the socket down; calls raise NotSent (the caller opens its own).
//
// This unit is the Python type; the steps of a call are in turns.cpp.
#include "mux.hpp"

#include <climits>
#include <new>

namespace vesk::link::mux {

MuxObject* as_mux(PyObject* self) { return reinterpret_cast<MuxObject*>(self); }

bool foreign(const MuxObject* x) { return x->generation != fork_generation_now(); }

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

namespace {

// ---------------------------------------------------------------- methods

// call(method, args, kwds, timeout): the result of one call.
PyObject* mux_call(PyObject* self, PyObject* const* argv, Py_ssize_t argc)
{
    MuxObject* x = as_mux(self);
    if (argc != 4) {
        PyErr_Format(PyExc_TypeError, "call() takes 4 arguments (%zd given)", argc);
        return nullptr;
    }
    PyObject* method = argv[0];
    PyObject* args = argv[1];
    PyObject* kwds = argv[2];
    PyObject* timeout = argv[3];
    if (!PyUnicode_CheckExact(method) || !PyTuple_CheckExact(args) || !PyDict_CheckExact(kwds)) {
        PyErr_SetString(PyExc_TypeError, "call() takes a str, a tuple and a dict");
        return nullptr;
    }
    double deadline = kNever;
    if (timeout != Py_None) {
        const double seconds = PyFloat_AsDouble(timeout);
        if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
        deadline = now() + seconds;
    }
    if (foreign(x)) return raise_not_sent(x, "the connection was opened by the parent process");
    if (!enter(x)) return raise_not_sent(x, "the connection ended");
    Inside inside{x};
    look_while_idle(x);
    if (!x->accepting.load()) return raise_not_sent(x, "the connection takes no new calls");

    Core& c = *x->core;
    long long msgid;
    {
        Hold hold(c.m);
        msgid = c.table.next_id();
    }
    ThreadFrame building;
    Buffer& frame = building.get();
    const bool with_deadline = deadline != kNever && (x->offered.load() & kDeadline);
    if (request_frame(frame, *x->state, msgid, method, args, kwds, with_deadline ? std::max(deadline - now(), 1e-6) : -1.0,
                      x->max_frame) < 0)
        return nullptr;

    // In the table of waiting calls.
    Waiter w;
    bool alone;
    {
        Hold hold(c.m);
        if (c.ending != Ending::None || c.moving) {
            const bool moving = c.moving;
            hold.unlock();
            return raise_not_sent(x, moving ? "the connection takes no new calls" : "the connection ended");
        }
        c.table.calls.emplace(msgid, &w);
        alone = c.table.calls.size() == 1;
    }
    const char* what = PyUnicode_AsUTF8(method);
    if (what == nullptr) return nullptr;
    const Wrote wrote = write_frame(x, frame.data(), frame.size(), deadline, what);
    if (wrote != Wrote::Whole) {
        Hold hold(c.m);
        if (!w.done) c.table.calls.erase(msgid);
        pass_reading(c);
        move_on(x);
        hold.unlock();
        Py_CLEAR(w.value);
        return nullptr;
    }
    return wait_answer(x, w, msgid, method, timeout, deadline, alone);
}

// hello(): announces the features we understand; the answer comes with the
// others (until it has, requests stay plain).
PyObject* mux_hello(PyObject* self, PyObject*)
{
    MuxObject* x = as_mux(self);
    if (foreign(x)) return raise_not_sent(x, "the connection was opened by the parent process");
    if (!enter(x)) return raise_not_sent(x, "the connection ended");
    Inside inside{x};
    Core& c = *x->core;
    long long msgid;
    {
        Hold hold(c.m);
        msgid = c.table.next_id();
        c.table.hello_id = msgid;
    }
    Buffer frame;
    if (hello_frame(frame, *x->state, msgid, x->max_frame) < 0) return nullptr;
    if (write_frame(x, frame.data(), frame.size(), now() + 5.0, "hello") != Wrote::Whole) return nullptr;
    Py_RETURN_NONE;
}

PyObject* mux_close(PyObject* self, PyObject*)
{
    MuxObject* x = as_mux(self);
    if (foreign(x)) {
        // The parent's connection: only our descriptor goes.
        x->closed.store(true);
        x->accepting.store(false);
        close_socket(x);
        Py_RETURN_NONE;
    }
    end(x, Ending::Closed, "closed");
    Core& c = *x->core;
    bool last;
    {
        Hold hold(c.m);
        last = c.inside == 0 && !c.released;
        if (last) c.released = true;
    }
    if (last) close_socket(x);
    Py_RETURN_NONE;
}

PyObject* mux_get_closed(PyObject* self, void*) { return PyBool_FromLong(as_mux(self)->closed.load() || foreign(as_mux(self))); }

PyObject* mux_get_accepting(PyObject* self, void*)
{
    MuxObject* x = as_mux(self);
    return PyBool_FromLong(x->accepting.load() && !foreign(x));
}

PyObject* mux_get_offered(PyObject* self, void*)
{
    return feature_names(as_mux(self)->offered.load());
}

PyObject* mux_get_in_flight(PyObject* self, void*)
{
    MuxObject* x = as_mux(self);
    if (foreign(x)) return PyLong_FromLong(0);
    Core& c = *x->core;
    Hold hold(c.m);
    return PyLong_FromSize_t(c.table.calls.size());
}

PyObject* mux_get_fd(PyObject* self, void*) { return PyLong_FromLong(as_mux(self)->fd); }

PyObject* mux_get_sock(PyObject* self, void*) { return Py_NewRef(as_mux(self)->sock); }

// ---------------------------------------------------------------- the type

PyObject* mux_new(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    static const char* keywords[] = {"sock", "max_frame", "max_decoded", "tls", nullptr};
    PyObject* sock = nullptr;
    PyObject* max_frame = Py_None;
    PyObject* max_decoded = Py_None;
    int tls = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OO$p:Mux", const_cast<char**>(keywords), &sock, &max_frame,
                                     &max_decoded, &tls))
        return nullptr;
    std::size_t limit = kMaxFrame;
    std::size_t most = kMaxDecoded;
    if (!max_frame_arg(max_frame, limit) || !size_arg(max_decoded, most)) return nullptr;
    PyObject* module = PyType_GetModuleByDef(type, &module_def);
    if (module == nullptr) return nullptr;
    State* state = static_cast<State*>(PyModule_GetState(module));
    Ref fd_object = Ref::steal(PyObject_CallMethodNoArgs(sock, state->names[kNameFileno]));
    if (!fd_object) return nullptr;
    const long fd = PyLong_AsLong(fd_object.get());
    if (fd == -1 && PyErr_Occurred()) return nullptr;
    if (fd < 0 || fd > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, "the socket is closed");
        return nullptr;
    }
    Ref want_read, want_write;
    if (tls) {
        Ref ssl = Ref::steal(PyImport_ImportModule("ssl"));
        if (!ssl) return nullptr;
        want_read = Ref::steal(PyObject_GetAttrString(ssl.get(), "SSLWantReadError"));
        want_write = Ref::steal(PyObject_GetAttrString(ssl.get(), "SSLWantWriteError"));
        if (!want_read || !want_write) return nullptr;
    }
    Core* core = new (std::nothrow) Core();
    if (core == nullptr) return PyErr_NoMemory();
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        delete core;
        return nullptr;
    }
    MuxObject* x = as_mux(self);
    x->state = state;
    x->sock = Py_NewRef(sock);
    x->want_read = want_read.release();
    x->want_write = want_write.release();
    x->fd = static_cast<int>(fd);
    x->tls = tls != 0;
    x->max_frame = limit;
    x->max_decoded = most;
    x->generation = fork_generation_now();
    new (&x->closed) std::atomic<bool>(false);
    new (&x->accepting) std::atomic<bool>(true);
    new (&x->offered) std::atomic<unsigned>(0);
    new (&x->last_answer) std::atomic<double>(now());
    new (&x->write_lock) Mutex();
    new (&x->io_lock) Mutex();
    x->core = core;
    return self;
}

int mux_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_mux(self)->sock);
    return 0;
}

void mux_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    MuxObject* x = as_mux(self);
    // Nobody is inside (a call holds a reference): the socket goes with us;
    // never shut down, so a forked child's copy leaves the parent's alone.
    if (!x->core->released) close_socket(x);
    Py_CLEAR(x->sock);
    Py_CLEAR(x->want_read);
    Py_CLEAR(x->want_write);
    delete x->core;
    x->write_lock.~Mutex();
    x->io_lock.~Mutex();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* mux_repr(PyObject* self)
{
    MuxObject* x = as_mux(self);
    return PyUnicode_FromFormat("<Mux fd=%d %s>", x->fd, x->closed.load() ? "closed" : "open");
}

PyMethodDef mux_methods[] = {
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<mux_call>)), METH_FASTCALL,
     PyDoc_STR("call(method, args, kwds, timeout): the result of the remote call; a fault raises its RemoteError,\n"
               "no answer within `timeout` seconds (None: no bound) TimeoutError, the connection's end\n"
               "ConnectionLost (or NotSent when the request was never written).")},
    {"hello", guarded<mux_hello>, METH_NOARGS,
     PyDoc_STR("hello(): tells the server which features this side understands; its answer sets `offered`.")},
    {"close", guarded<mux_close>, METH_NOARGS,
     PyDoc_STR("close(): ends the connection: waiting calls raise ConnectionLost, the socket is closed.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef mux_getset[] = {
    {"closed", guarded<mux_get_closed>, nullptr, PyDoc_STR("True once the connection has ended."), nullptr},
    {"accepting", guarded<mux_get_accepting>, nullptr, PyDoc_STR("True while new calls may use the connection."), nullptr},
    {"offered", guarded<mux_get_offered>, nullptr, PyDoc_STR("The features the server offered in answer to hello()."), nullptr},
    {"in_flight", guarded<mux_get_in_flight>, nullptr, PyDoc_STR("The calls waiting for their answers."), nullptr},
    {"fd", guarded<mux_get_fd>, nullptr, PyDoc_STR("The socket's descriptor."), nullptr},
    {"sock", guarded<mux_get_sock>, nullptr, PyDoc_STR("The socket."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot mux_slots[] = {
    {Py_tp_doc, const_cast<char*>("Mux(sock, max_frame=None, max_decoded=None, *, tls=False)\n--\n\n"
                                  "One connection over a connected non-blocking socket (owned from here on), shared\n"
                                  "by any number of threads: call() from each, answers matched by message id.")},
    {Py_tp_new, reinterpret_cast<void*>(mux_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(mux_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(mux_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(mux_repr)},
    {Py_tp_methods, mux_methods},
    {Py_tp_getset, mux_getset},
    {0, nullptr},
};

PyType_Spec mux_spec = {
    "vesk._link.Mux",
    sizeof(MuxObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    mux_slots,
};

}  // namespace

}  // namespace vesk::link::mux

namespace vesk::link {

Ref create_mux_type(PyObject* module)
{
    return Ref::steal(PyType_FromModuleAndSpec(module, &mux::mux_spec, nullptr));
}

}  // namespace vesk::link
