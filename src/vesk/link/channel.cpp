// Channel: the socket of one vesk.aio connection over plain TCP, without
// asyncio's transport in between.  The event loop calls read_ready() when
// the socket is readable (loop.add_reader); it reads what has come, cuts
// the frames, and gives each result to the future waiting for it, straight
// from the connection's table of waiting calls (msgid -> (future, ...)).
// Every other message goes to `other`, a Python callable that knows what a
// fault or a stray message means; the end of the stream (None), a failed
// read (the OSError), a refused frame (ProtocolError) and a descriptor
// inherited over fork go to `lost`, once, after which the channel reads no
// more.  send() writes without blocking and says how much went; what is
// left is the caller's to hold until the loop says the socket is writable.
//
// Locks: `lock` guards the descriptor, the buffer and the three references;
// it is held across the non-blocking recv() and send() (so that close()
// from any thread never leaves a call on a descriptor number the process
// may already have given to another file) and never while Python code
// runs.  read_ready() takes its own references to the table and the
// callables before it lets the lock go: `other` may close the channel,
// which drops them.
//
// The descriptor is the channel's from construction: close() or the
// channel's end closes it.  Never shut down but by half_close() (the server
// asked us to move on), and never by a forked child: after fork the parent
// and the child hold the same connection, and a child (its fork generation
// differs) neither reads nor writes it, only closes its own descriptor.
#include "framer.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace vesk::link {

namespace {

constexpr std::size_t kChunk = 64 * 1024;  // read at a time; a larger frame is gathered in the buffer

std::atomic<unsigned long>& fork_generation = fork_counter();

struct ChannelObject {
    PyObject_HEAD
    State* state;  // of the module that made the type; the type keeps it alive
    std::size_t max_frame;
    std::size_t max_decoded;
    unsigned long generation;
    std::atomic<bool> closed;  // set by close(): read_ready stops between messages
    PyMutex lock;
    // Guarded by `lock`:
    int fd;        // -1 once closed
    bool ended;    // `lost` was told: nothing more is read
    Buffer buffer;
    PyObject* pending;  // dict
    PyObject* other;
    PyObject* lost;
};

ChannelObject* as_channel(PyObject* self) { return reinterpret_cast<ChannelObject*>(self); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The exception now raised, taken as a value for `lost`.
Ref take_raised() { return Ref::steal(PyErr_GetRaisedException()); }

Ref os_error(int error)
{
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    return take_raised();
}

// Whether `message` is the result of a call that waits, given to its future
// (or dropped, its call having stopped waiting): 1 when it was, 0 when it is
// another message, -1 with an error set.
int give_result(ChannelObject* c, PyObject* pending, PyObject* message)
{
    if (!PyTuple_CheckExact(message) || PyTuple_GET_SIZE(message) != 3) return 0;
    PyObject* marker = PyTuple_GET_ITEM(message, 0);
    PyObject* msgid = PyTuple_GET_ITEM(message, 1);
    if (!PyLong_CheckExact(msgid) || !PyUnicode_CheckExact(marker)) return 0;
    PyObject* response = c->state->response.get();
    if (marker != response && PyUnicode_Compare(marker, response) != 0) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyObject* popped = nullptr;
    const int found = PyDict_Pop(pending, msgid, &popped);
    if (found <= 0) return found;
    Ref entry = Ref::steal(popped);
    if (!PyTuple_CheckExact(entry.get()) || PyTuple_GET_SIZE(entry.get()) < 1) return 1;
    PyObject* future = PyTuple_GET_ITEM(entry.get(), 0);
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, c->state->names[kNameDone]));
    if (!done) return -1;
    const int finished = PyObject_IsTrue(done.get());
    if (finished != 0) return finished < 0 ? -1 : 1;  // a late answer: its call stopped waiting
    Ref set = Ref::steal(
        PyObject_CallMethodOneArg(future, c->state->names[kNameSetResult], PyTuple_GET_ITEM(message, 2)));
    return set ? 1 : -1;
}

// Keeps the exception now raised when it is the first, else drops it.
void given_up(Ref& first)
{
    Ref error = take_raised();
    if (!first) first = std::move(error);
}

PyObject* channel_read_ready(PyObject* self, PyObject*)
{
    ChannelObject* c = as_channel(self);
    char chunk[kChunk];
    Cut cut;
    Ref pending, other, lost, end;  // `end`: what `lost` is told, when the stream ended here
    Ref raised;                     // the first error of a callback
    bool at_eof = false;
    {
        Locked hold(c->lock);
        if (c->fd < 0 || c->ended) Py_RETURN_NONE;
        pending = Ref::borrow(c->pending);
        other = Ref::borrow(c->other);
        lost = Ref::borrow(c->lost);
        if (c->generation != fork_generation.load(std::memory_order_relaxed)) {
            c->ended = true;
            hold.unlock();
            PyErr_SetString(PyExc_ConnectionResetError, "the connection was opened by the parent process");
            end = take_raised();
        }
        else {
            const int fd = c->fd;
            ssize_t n = nonblocking([&] { return ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT); });
            const int error = n < 0 ? static_cast<int>(-n) : 0;
            if (n < 0 && would_block(error)) Py_RETURN_NONE;
            Cut::Result result = Cut::Ok;
            if (n > 0) result = cut_frames(c->buffer, c->max_frame, chunk, static_cast<std::size_t>(n), true, cut);
            if (n <= 0 || result != Cut::Ok) {
                c->ended = true;
                c->buffer.release();
                hold.unlock();
                if (n == 0) at_eof = true;
                else if (n < 0) end = os_error(error);
                else if (result == Cut::NoMemory) {
                    PyErr_NoMemory();
                    end = take_raised();
                }
                else {
                    PyErr_Format(c->state->protocol_error.get(),
                                 "incoming frame of %lu bytes exceeds the limit of %zu bytes",
                                 static_cast<unsigned long>(cut.refused), c->max_frame);
                    end = take_raised();
                }
            }
        }
    }

    while (!cut.done() && !c->closed.load(std::memory_order_acquire)) {
        Ref message = cut.next(*c->state, c->max_decoded);
        if (!message) {
            {
                Locked hold(c->lock);
                c->ended = true;
                c->buffer.release();
            }
            end = take_raised();
            break;
        }
        // A callback that raises does not cost the frames behind it their
        // calls (the bytes are read): the first error is raised at the end.
        const int given = give_result(c, pending.get(), message.get());
        if (given == 0 && !Ref::steal(PyObject_CallOneArg(other.get(), message.get()))) given_up(raised);
        else if (given < 0) given_up(raised);
    }
    if ((end || at_eof) && !c->closed.load(std::memory_order_acquire)) {  // else closed by its owner meanwhile
        if (!Ref::steal(PyObject_CallOneArg(lost.get(), end ? end.get() : Py_None))) given_up(raised);
    }
    if (raised) {
        PyErr_SetRaisedException(raised.release());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* channel_send(PyObject* self, PyObject* data)
{
    ChannelObject* c = as_channel(self);
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    ssize_t n = -1;
    int error = 0;
    {
        Locked hold(c->lock);
        if (c->fd < 0) error = EBADF;
        else if (c->generation != fork_generation.load(std::memory_order_relaxed)) error = -1;
        else {
            const int fd = c->fd;
            n = nonblocking(
                [&] { return ::send(fd, view.buf, static_cast<std::size_t>(view.len), MSG_DONTWAIT | MSG_NOSIGNAL); });
            if (n < 0) error = static_cast<int>(-n);
        }
    }
    PyBuffer_Release(&view);
    if (n >= 0) return PyLong_FromSsize_t(n);
    if (would_block(error)) return PyLong_FromLong(0);
    if (error == -1) {
        PyErr_SetString(PyExc_ConnectionResetError, "the connection was opened by the parent process");
        return nullptr;
    }
    errno = error;
    return PyErr_SetFromErrno(PyExc_OSError);
}

// Closes the descriptor and drops the references; again is nothing.
PyObject* channel_close(PyObject* self, PyObject*)
{
    ChannelObject* c = as_channel(self);
    c->closed.store(true, std::memory_order_release);
    int fd;
    Ref pending, other, lost;  // let go after the lock
    {
        Locked hold(c->lock);
        fd = std::exchange(c->fd, -1);
        c->ended = true;
        c->buffer.release();
        pending = Ref::steal(std::exchange(c->pending, nullptr));
        other = Ref::steal(std::exchange(c->other, nullptr));
        lost = Ref::steal(std::exchange(c->lost, nullptr));
    }
    if (fd >= 0) ::close(fd);
    Py_RETURN_NONE;
}

// Whether read_ready() has something to take now: bytes, the end of the
// stream or a failure (a look, without taking anything).
PyObject* channel_readable(PyObject* self, PyObject*)
{
    ChannelObject* c = as_channel(self);
    Locked hold(c->lock);
    if (c->fd < 0 || c->ended) Py_RETURN_FALSE;
    if (c->generation != fork_generation.load(std::memory_order_relaxed)) Py_RETURN_TRUE;
    char peek;
    const int fd = c->fd;
    const ssize_t n = nonblocking([&] { return ::recv(fd, &peek, 1, MSG_DONTWAIT | MSG_PEEK); });
    return PyBool_FromLong(n >= 0 || !would_block(static_cast<int>(-n)));
}

// Our side of the stream ends (the server reads to its end and closes);
// the answers still on their way are read as before.
PyObject* channel_half_close(PyObject* self, PyObject*)
{
    ChannelObject* c = as_channel(self);
    Locked hold(c->lock);
    if (c->fd >= 0 && c->generation == fork_generation.load(std::memory_order_relaxed)) ::shutdown(c->fd, SHUT_WR);
    Py_RETURN_NONE;
}

PyObject* channel_get_fd(PyObject* self, void*)
{
    ChannelObject* c = as_channel(self);
    int fd;
    {
        Locked hold(c->lock);
        fd = c->fd;
    }
    return PyLong_FromLong(fd);
}

PyObject* channel_get_buffered(PyObject* self, void*)
{
    ChannelObject* c = as_channel(self);
    std::size_t n;
    {
        Locked hold(c->lock);
        n = c->buffer.size();
    }
    return PyLong_FromSize_t(n);
}

PyObject* channel_new(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    static const char* keywords[] = {"fd", "pending", "other", "lost", "max_frame", "max_decoded", nullptr};
    int fd = -1;
    PyObject *pending = nullptr, *other = nullptr, *lost = nullptr, *max_frame = Py_None, *max_decoded = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "iO!OO|OO:Channel", const_cast<char**>(keywords), &fd,
                                     &PyDict_Type, &pending, &other, &lost, &max_frame, &max_decoded))
        return nullptr;
    if (fd < 0) {
        PyErr_SetString(PyExc_ValueError, "fd must be an open descriptor");
        return nullptr;
    }
    if (!PyCallable_Check(other) || !PyCallable_Check(lost)) {
        PyErr_SetString(PyExc_TypeError, "other and lost must be callable");
        return nullptr;
    }
    std::size_t limit = kMaxFrame;
    std::size_t most = kMaxDecoded;
    if (!max_frame_arg(max_frame, limit) || !size_arg(max_decoded, most)) return nullptr;
    PyObject* module = PyType_GetModuleByDef(type, &module_def);
    if (module == nullptr) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    ChannelObject* c = as_channel(self);
    c->state = static_cast<State*>(PyModule_GetState(module));
    c->max_frame = limit;
    c->max_decoded = most;
    c->generation = fork_generation.load(std::memory_order_relaxed);
    new (&c->closed) std::atomic<bool>(false);
    c->lock = PyMutex{};
    c->fd = fd;
    c->ended = false;
    new (&c->buffer) Buffer();
    c->pending = Py_NewRef(pending);
    c->other = Py_NewRef(other);
    c->lost = Py_NewRef(lost);
    return self;
}

// The collector runs with every other thread stopped: no lock to take.
int channel_traverse(PyObject* self, visitproc visit, void* arg)
{
    ChannelObject* c = as_channel(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->pending);
    Py_VISIT(c->other);
    Py_VISIT(c->lost);
    return 0;
}

int channel_clear(PyObject* self)
{
    ChannelObject* c = as_channel(self);
    Ref pending, other, lost;
    Locked hold(c->lock);
    pending = Ref::steal(std::exchange(c->pending, nullptr));
    other = Ref::steal(std::exchange(c->other, nullptr));
    lost = Ref::steal(std::exchange(c->lost, nullptr));
    c->ended = true;
    hold.unlock();
    return 0;
}

void channel_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    channel_clear(self);
    ChannelObject* c = as_channel(self);
    if (c->fd >= 0) ::close(c->fd);
    c->buffer.~Buffer();
    c->closed.~atomic<bool>();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* channel_repr(PyObject* self)
{
    ChannelObject* c = as_channel(self);
    int fd;
    {
        Locked hold(c->lock);
        fd = c->fd;
    }
    return fd < 0 ? PyUnicode_FromString("<Channel closed>") : PyUnicode_FromFormat("<Channel fd=%d>", fd);
}

PyMethodDef channel_methods[] = {
    {"read_ready", channel_read_ready, METH_NOARGS,
     PyDoc_STR("read_ready(): reads what has come and gives each result to its waiting future; the loop's\n"
               "reader callback.")},
    {"send", channel_send, METH_O,
     PyDoc_STR("send(data): the number of bytes written now, without blocking (0 when the socket is full);\n"
               "OSError when the connection failed.")},
    {"readable", channel_readable, METH_NOARGS,
     PyDoc_STR("readable(): whether read_ready() would find something now (bytes, the end, a failure).")},
    {"half_close", channel_half_close, METH_NOARGS,
     PyDoc_STR("half_close(): sends the end of our stream; answers are still read.")},
    {"close", channel_close, METH_NOARGS,
     PyDoc_STR("close(): closes the descriptor (first removed from the loop by the caller); reads nothing more.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef channel_getset[] = {
    {"fd", channel_get_fd, nullptr, PyDoc_STR("The descriptor, or -1 once closed."), nullptr},
    {"buffered", channel_get_buffered, nullptr, PyDoc_STR("Bytes held of a frame not yet whole."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot channel_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Channel(fd, pending, other, lost, max_frame=None, max_decoded=None)\n--\n\n"
                    "A connected non-blocking stream socket's descriptor, owned from here on: read_ready() gives\n"
                    "results to the futures of `pending` (msgid -> (future, ...)), other messages to `other`,\n"
                    "and the stream's end to `lost` (None, or the exception).")},
    {Py_tp_new, reinterpret_cast<void*>(channel_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(channel_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(channel_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(channel_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(channel_repr)},
    {Py_tp_methods, channel_methods},
    {Py_tp_getset, channel_getset},
    {0, nullptr},
};

PyType_Spec channel_spec = {
    "vesk._link.Channel",
    sizeof(ChannelObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    channel_slots,
};

}  // namespace

namespace {
void forked_child() { fork_counter().fetch_add(1, std::memory_order_relaxed); }
}  // namespace

std::atomic<unsigned long>& fork_counter()
{
    static std::atomic<unsigned long> generation{0};
    return generation;
}

unsigned long fork_generation_now() { return fork_counter().load(std::memory_order_relaxed); }

Ref create_channel_type(PyObject* module)
{
    static const int watching = ::pthread_atfork(nullptr, nullptr, forked_child);
    if (watching != 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot watch for fork");
        return Ref();
    }
    return Ref::steal(PyType_FromModuleAndSpec(module, &channel_spec, nullptr));
}

}  // namespace vesk::link
