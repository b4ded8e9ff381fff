// Dispatcher: the server's side of the link, for one server loop.
//
// reply() turns one request payload into its answer frame: it decodes the
// message, finds the method (through the loop's cache of methods, checked
// at every call, and the loop's find() on a miss), calls it and encodes the
// result, or a fault that names what went wrong.
//
// wait() is the loop's epoll_wait.  The common event - one whole request
// arriving on a connection with nothing else pending - is answered here, in
// the loop's thread: read, reply, written.  Everything else goes back to the
// loop as (fd, mask, what, data), with what:
//   0  untouched: the loop handles the event itself;
//   1  `data` bytes were read into the scratch buffer (0: the peer's end of
//      input); the loop takes them.  Such an event comes first, and no later
//      one of that batch was touched: the loop's own reads use the buffer;
//   2  answered, but the socket took only part: `data` is the rest;
//   3  failed: `data` is the exception (an OSError of the socket, or a
//      fault of ours), and the connection is to be closed.
// Every touched event comes before the untouched ones: what the loop does
// for those (accepting, making room) may close a connection and give its
// number to a new one, which must not take the old one's answer or failure.
// A batch in which every event was answered here is not returned: wait()
// waits again until the time-out is spent.
//
// The loop owns its connections and their attributes; the dispatcher reads
// them (`inbuf`, `out`, `closing`, `sock`) as the loop's own code does, and
// sets `last` and the loop's `busy` and `now` around a call as it would.
#include "link.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>

#if defined(__linux__)
#include <sys/epoll.h>
#define VESK_HAVE_EPOLL 1
#endif
#include <sys/socket.h>
#include <sys/types.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace vesk::link {

namespace {

constexpr int kEvents = 256;          // events per wake-up
constexpr Py_ssize_t kStackArgs = 15; // calls with more positional arguments build a tuple

enum What : long { kUntouched = 0, kRead = 1, kUnsent = 2, kFailed = 3 };

struct DispatcherObject {
    PyObject_HEAD
    State* state;        // of the module that made the type; the type keeps it alive
    PyObject* loop;      // the server loop, strong
    PyObject* conns;     // loop.conns, which the loop never rebinds: fd -> connection
    PyObject* poller;    // its epoll object, or None
    PyObject* scratch;   // the loop's read buffer, a bytearray
    PyObject* find;      // find(services, method) -> found, for a method not in the cache
    PyObject* class_mro; // class_mro(cls): a class's MRO, past any metaclass
    PyObject* request;   // the markers of the three messages
    PyObject* response;
    PyObject* fault;
    Py_ssize_t max_frame;
};

DispatcherObject* as_dispatcher(PyObject* self) { return reinterpret_cast<DispatcherObject*>(self); }

PyObject* name(const DispatcherObject* d, Name which) { return d->state->names[which]; }

double monotonic()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- faults

// "Type: <prefix>text" for `error`, as a failed call is reported; only the
// type's name when the text itself fails.
Ref describe(PyObject* error, const char* prefix)
{
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(error)));
    if (!type_name) return {};
    Ref plain = Ref::steal(PyUnicode_New(0, 0));  // format(error, ""), as an f-string formats it
    if (!plain) return {};
    Ref text = Ref::steal(PyObject_Format(error, plain.get()));
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
        PyErr_Clear();
        return type_name;
    }
    return Ref::steal(PyUnicode_FromFormat("%U: %s%U", type_name.get(), prefix, text.get()));
}

// The frame of (FAULT, msgid, text); one without the id and with the text
// cut short when that cannot be encoded within the limit.
int fault_frame(const DispatcherObject* d, PyObject* msgid, PyObject* text, FrameBytes& out)
{
    Ref message = Ref::steal(PyTuple_Pack(3, d->fault, msgid, text));
    if (!message) return -1;
    out.clear();
    if (encode_frame(out, message.get(), static_cast<std::size_t>(d->max_frame)) == 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_RecursionError))
        return -1;
    PyErr_Clear();
    Ref shorter = Ref::steal(PyUnicode_Check(text) ? PyUnicode_Substring(text, 0, 1000) : PyObject_Str(text));
    if (!shorter) return -1;
    message = Ref::steal(PyTuple_Pack(3, d->fault, Py_None, shorter.get()));
    if (!message) return -1;
    out.clear();
    return encode_frame(out, message.get(), kMaxFrame);
}

// The fault answering the error now set: any exception but
// KeyboardInterrupt (which stays set, -1) when `any` is true, otherwise an
// Exception only.  `prefix` goes between the type's name and its text.
int caught(const DispatcherObject* d, PyObject* msgid, bool any, FrameBytes& out, const char* prefix = "")
{
    const bool answered =
        any ? !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) : PyErr_ExceptionMatches(PyExc_Exception);
    if (!answered) return -1;
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Ref text = describe(error.get(), prefix);
    if (!text) return -1;
    return fault_frame(d, msgid, text.get(), out);
}

// ---------------------------------------------------------------- finding the method

// Whether a method found earlier still answers its name: found is
// (function, bound to, owner, its class, namespace, entry, name, namespaces
// before, MRO, class of that MRO).  It stays good while the owner keeps its
// class and the namespace its entry, and no class before it gains the name.
int current(const DispatcherObject* d, PyObject* found)
{
    if (!PyTuple_CheckExact(found) || PyTuple_GET_SIZE(found) != 10) {
        PyErr_SetString(PyExc_SystemError, "a method found by the server's lookup is malformed");
        return -1;
    }
    PyObject* owner = PyTuple_GET_ITEM(found, 2);
    PyObject* cls = PyTuple_GET_ITEM(found, 3);
    PyObject* namespace_ = PyTuple_GET_ITEM(found, 4);
    PyObject* entry = PyTuple_GET_ITEM(found, 5);
    PyObject* method = PyTuple_GET_ITEM(found, 6);
    PyObject* before = PyTuple_GET_ITEM(found, 7);
    if (namespace_ == Py_None) return 1;  // a registered callable
    Ref now = Ref::steal(PyObject_GetItem(namespace_, method));
    if (!now) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (now.get() != entry) return 0;
    if (cls != Py_None && reinterpret_cast<PyObject*>(Py_TYPE(owner)) != cls) return 0;
    if (!PyTuple_Check(before) || PyTuple_GET_SIZE(before) == 0) return 1;
    Ref mro = Ref::steal(PyObject_CallOneArg(d->class_mro, PyTuple_GET_ITEM(found, 9)));
    if (!mro) return -1;
    if (mro.get() != PyTuple_GET_ITEM(found, 8)) return 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(before); ++i) {
        const int has = PySequence_Contains(PyTuple_GET_ITEM(before, i), method);
        if (has != 0) return has < 0 ? -1 : 0;
    }
    return 1;
}

// The cached or newly found entry for `method`.
Ref lookup(const DispatcherObject* d, PyObject* method)
{
    // The cache before the services: register() replaces them in that order.
    Ref methods = Ref::steal(PyObject_GetAttr(d->loop, name(d, kNameMethods)));
    if (!methods) return {};
    if (!PyDict_Check(methods.get())) {
        PyErr_SetString(PyExc_SystemError, "the server loop's methods are not a dict");
        return {};
    }
    PyObject* cached = nullptr;
    if (PyDict_GetItemRef(methods.get(), method, &cached) < 0) return {};
    Ref found = Ref::steal(cached);
    if (found) {
        const int good = current(d, found.get());
        if (good < 0) return {};
        if (good) return found;
    }
    Ref services = Ref::steal(PyObject_GetAttr(d->loop, name(d, kNameServices)));
    if (!services) return {};
    PyObject* args[] = {services.get(), method};
    found = Ref::steal(PyObject_Vectorcall(d->find, args, 2, nullptr));
    if (!found) return {};
    if (!PyTuple_CheckExact(found.get()) || PyTuple_GET_SIZE(found.get()) != 10) {
        PyErr_SetString(PyExc_SystemError, "a method found by the server's lookup is malformed");
        return {};
    }
    if (PyDict_SetItem(methods.get(), method, found.get()) < 0) return {};
    return found;
}

// function(*args, **kwds), or function(bind, *args, **kwds) unless bind is None.
Ref invoke(PyObject* function, PyObject* bind, PyObject* args, PyObject* kwds)
{
    const bool bound = bind != Py_None;
    const Py_ssize_t nargs = PySequence_Fast_GET_SIZE(args);
    PyObject** items = PySequence_Fast_ITEMS(args);  // the decoded request's own, which no other thread sees
    if (PyDict_GET_SIZE(kwds) == 0 && nargs <= kStackArgs) {
        PyObject* stack[kStackArgs + 2];
        stack[1] = bind;
        for (Py_ssize_t i = 0; i < nargs; ++i) stack[2 + i] = items[i];
        PyObject** start = bound ? stack + 1 : stack + 2;
        const std::size_t count = static_cast<std::size_t>(nargs + (bound ? 1 : 0));
        return Ref::steal(PyObject_Vectorcall(function, start, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    Ref positional = Ref::steal(PyTuple_New(nargs + (bound ? 1 : 0)));
    if (!positional) return {};
    Py_ssize_t at = 0;
    if (bound) PyTuple_SET_ITEM(positional.get(), at++, Py_NewRef(bind));
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), at++, Py_NewRef(items[i]));
    return Ref::steal(PyObject_Call(function, positional.get(), PyDict_GET_SIZE(kwds) ? kwds : nullptr));
}

// ---------------------------------------------------------------- replying

// The answer frame to one request payload, into `out`; -1 only for
// KeyboardInterrupt and for failures of the fault itself.
int answer(const DispatcherObject* d, const char* data, std::size_t size, FrameBytes& out)
{
    Ref message = decode_payload(*d->state, data, size);
    if (!message) return caught(d, Py_None, false, out);
    PyObject* m = message.get();
    const bool sequence = PyTuple_CheckExact(m);
    PyObject* msgid = sequence && PyTuple_GET_SIZE(m) > 1 ? PyTuple_GET_ITEM(m, 1) : Py_None;
    bool good = sequence && PyTuple_GET_SIZE(m) == 5;
    if (good) {
        const int request = PyObject_RichCompareBool(PyTuple_GET_ITEM(m, 0), d->request, Py_EQ);
        if (request < 0) return -1;
        good = request == 1;
    }
    PyObject *method = nullptr, *args = nullptr, *kwds = nullptr;
    if (good) {
        method = PyTuple_GET_ITEM(m, 2);
        args = PyTuple_GET_ITEM(m, 3);
        kwds = PyTuple_GET_ITEM(m, 4);
        good = PyUnicode_CheckExact(method) && (PyList_CheckExact(args) || PyTuple_CheckExact(args)) &&
               PyDict_CheckExact(kwds);
    }
    if (!good) {
        Ref text = Ref::steal(PyUnicode_FromString("ValueError: malformed request"));
        return text ? fault_frame(d, msgid, text.get(), out) : -1;
    }

    Ref found = lookup(d, method);
    if (!found) return caught(d, msgid, true, out);
    Ref result = invoke(PyTuple_GET_ITEM(found.get(), 0), PyTuple_GET_ITEM(found.get(), 1), args, kwds);
    if (!result) return caught(d, msgid, true, out);

    Ref response = Ref::steal(PyTuple_Pack(3, d->response, msgid, result.get()));
    if (!response) return caught(d, msgid, false, out);
    out.clear();
    if (encode_frame(out, response.get(), static_cast<std::size_t>(d->max_frame)) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_RecursionError))
        return caught(d, msgid, false, out, "result cannot be sent: ");
    return caught(d, msgid, false, out);
}

PyObject* dispatcher_reply(PyObject* self, PyObject* payload)
{
    Py_buffer view;
    if (PyObject_GetBuffer(payload, &view, PyBUF_SIMPLE) < 0) return nullptr;
    FrameBytes out;
    const int done = answer(as_dispatcher(self), static_cast<const char*>(view.buf),
                            static_cast<std::size_t>(view.len), out);
    PyBuffer_Release(&view);
    if (done < 0) return nullptr;
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// ---------------------------------------------------------------- waiting

#ifdef VESK_HAVE_EPOLL

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Adds (fd, mask, what, data) at the end of `list`, or at its front.
int add_event(PyObject* list, int fd, std::uint32_t mask, What what, PyObject* data, bool front = false)
{
    Ref item = Ref::steal(Py_BuildValue("(iIlO)", fd, mask, static_cast<long>(what), data));
    if (!item) return -1;
    return front ? PyList_Insert(list, 0, item.get()) : PyList_Append(list, item.get());
}

int add_error(PyObject* list, int fd, std::uint32_t mask)
{
    Ref error = Ref::steal(PyErr_GetRaisedException());
    return add_event(list, fd, mask, kFailed, error.get());
}

// Whether `conn`'s socket is still open as `fd`.  A connection of a loop
// stuck in a call may have had its socket closed by Server.close() from
// another thread, and the number taken since by anything the process opened:
// the loop's own calls then fail on the closed socket; ours must not read or
// write the number.  -1 with an error.
int open_as(const DispatcherObject* d, PyObject* sock, int fd)
{
    Ref fileno = Ref::steal(PyObject_CallMethodNoArgs(sock, name(d, kNameFileno)));
    if (!fileno) return -1;
    const long number = PyLong_AsLong(fileno.get());
    if (number == -1 && PyErr_Occurred()) return -1;
    return number == fd;
}

// Whether `conn` has nothing pending: no partial request, no unsent answer,
// not closing, still open as `fd`.  -1 with an error.
int quiet(const DispatcherObject* d, PyObject* conn, int fd)
{
    for (Name which : {kNameInbuf, kNameOut}) {
        Ref value = Ref::steal(PyObject_GetAttr(conn, name(d, which)));
        if (!value) return -1;
        if (value.get() != Py_None) return 0;
    }
    Ref sock = Ref::steal(PyObject_GetAttr(conn, name(d, kNameSock)));
    if (!sock) return -1;
    if (sock.get() == Py_None) return 0;
    const int open = open_as(d, sock.get(), fd);
    if (open <= 0) return open;
    Ref closing = Ref::steal(PyObject_GetAttr(conn, name(d, kNameClosing)));
    if (!closing) return -1;
    const int truth = PyObject_IsTrue(closing.get());
    return truth < 0 ? -1 : !truth;
}

// What serve() did with an event.
enum Served : int { kLeft = 0, kTaken = 1, kDone = 2 };

// Answers one readable event here when it is the common case.  Returns
// kLeft (the loop handles it), kTaken (`*read` bytes are in the scratch for
// the loop to take), kDone (answered, or what is left is already in `list`),
// or -1 with an error that ends the wait.
int serve(DispatcherObject* d, PyObject* list, int fd, std::uint32_t mask, char* scratch, std::size_t room,
          PyObject* now, ssize_t* read)
{
    Ref key = Ref::steal(PyLong_FromLong(fd));
    if (!key) return -1;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(d->conns, key.get(), &found) < 0) return -1;
    Ref conn = Ref::steal(found);
    if (!conn) return kLeft;
    const int calm = quiet(d, conn.get(), fd);
    if (calm < 0) return add_error(list, fd, mask) < 0 ? -1 : kDone;
    if (!calm) return kLeft;

    // Neither call blocks, so the thread state stays attached.
    ssize_t n = recv(fd, scratch, room, MSG_DONTWAIT);
    int error = errno;
    if (n < 0) {
        if (would_block(error)) return kDone;
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        return add_error(list, fd, mask) < 0 ? -1 : kDone;
    }
    *read = n;
    if (n <= static_cast<ssize_t>(kHeader)) return kTaken;
    const std::uint32_t size = load_header(scratch);
    if (static_cast<std::size_t>(n) - kHeader != size || size > static_cast<std::size_t>(d->max_frame)) return kTaken;

    // One whole request: answer it.
    if (PyObject_SetAttr(conn.get(), name(d, kNameLast), now) < 0 ||
        PyObject_SetAttr(d->loop, name(d, kNameBusy), conn.get()) < 0)
        return add_error(list, fd, mask) < 0 ? -1 : kDone;
    FrameBytes out;
    const int answered = answer(d, scratch + kHeader, size, out);
    {
        Ref pending = Ref::steal(PyErr_GetRaisedException());
        const int idle = PyObject_SetAttr(d->loop, name(d, kNameBusy), Py_None);
        if (pending) {
            if (idle < 0) PyErr_Clear();
            PyErr_SetRaisedException(pending.release());
        }
        else if (idle < 0) {
            return add_error(list, fd, mask) < 0 ? -1 : kDone;
        }
    }
    if (answered < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;  // KeyboardInterrupt ends the loop
        return add_error(list, fd, mask) < 0 ? -1 : kDone;
    }
    // The called code may have closed the connection (the server closing),
    // or close() its socket meanwhile: that fails as sending on it would.
    Ref sock = Ref::steal(PyObject_GetAttr(conn.get(), name(d, kNameSock)));
    if (!sock) return add_error(list, fd, mask) < 0 ? -1 : kDone;
    if (sock.get() == Py_None) return kDone;
    const int open = open_as(d, sock.get(), fd);
    if (open <= 0) {
        if (open == 0) {
            errno = EBADF;
            PyErr_SetFromErrno(PyExc_OSError);
        }
        return add_error(list, fd, mask) < 0 ? -1 : kDone;
    }

    ssize_t sent = send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    error = errno;
    if (sent < 0) {
        if (!would_block(error)) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            return add_error(list, fd, mask) < 0 ? -1 : kDone;
        }
        sent = 0;
    }
    if (static_cast<std::size_t>(sent) == out.size()) return kDone;
    // The rest may be large: no memory for it loses this connection, not the loop.
    Ref rest = Ref::steal(PyBytes_FromStringAndSize(out.data() + sent, static_cast<Py_ssize_t>(out.size()) - sent));
    if (!rest) return add_error(list, fd, mask) < 0 ? -1 : kDone;
    return add_event(list, fd, mask, kUnsent, rest.get()) < 0 ? -1 : kDone;
}

// Serves one batch of `n` events: the list of those left for the loop, the
// touched before the untouched.
Ref serve_batch(DispatcherObject* d, const epoll_event* events, int n)
{
    Ref now = Ref::steal(PyFloat_FromDouble(monotonic()));
    if (!now || PyObject_SetAttr(d->loop, name(d, kNameNow), now.get()) < 0) return {};
    Ref list = Ref::steal(PyList_New(0));    // touched
    if (!list) return {};
    Ref untouched = Ref::steal(PyList_New(0));
    if (!untouched) return {};
    Py_buffer buffer;
    if (PyObject_GetBuffer(d->scratch, &buffer, PyBUF_WRITABLE) < 0) return {};
    bool failed = false;
    bool touched = false;  // the scratch holds bytes the loop has still to take
    for (int i = 0; i < n && !failed; ++i) {
        const int fd = events[i].data.fd;
        const std::uint32_t mask = events[i].events;
        int served = kLeft;
        ssize_t read = 0;
        if (!touched && mask == EPOLLIN) {
            served = serve(d, list.get(), fd, mask, static_cast<char*>(buffer.buf),
                           static_cast<std::size_t>(buffer.len), now.get(), &read);
        }
        if (served < 0) {
            failed = true;
        }
        else if (served == kLeft) {
            failed = add_event(untouched.get(), fd, mask, kUntouched, Py_None) < 0;
        }
        else if (served == kTaken) {
            // First in the list: the loop must take these bytes before
            // anything it does for the other events reads into the scratch.
            Ref count = Ref::steal(PyLong_FromSsize_t(read));
            failed = !count || add_event(list.get(), fd, mask, kRead, count.get(), true) < 0;
            touched = read > 0;
        }
    }
    PyBuffer_Release(&buffer);
    if (failed) return {};
    if (PyList_GET_SIZE(untouched.get()) == 0) return list;
    const Py_ssize_t end = PyList_GET_SIZE(list.get());
    if (PyList_SetSlice(list.get(), end, end, untouched.get()) < 0) return {};
    return list;
}

PyObject* dispatcher_wait(PyObject* self, PyObject* timeout_arg)
{
    DispatcherObject* d = as_dispatcher(self);
    const double timeout = PyFloat_AsDouble(timeout_arg);
    if (timeout == -1.0 && PyErr_Occurred()) return nullptr;
    if (d->poller == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "this dispatcher has no epoll object to wait on");
        return nullptr;
    }
    int epfd;
    {
        // Read at each wait: the loop may have closed its poller (ValueError then).
        Ref fileno = Ref::steal(PyObject_CallMethodNoArgs(d->poller, name(d, kNameFileno)));
        if (!fileno) return nullptr;
        epfd = PyLong_AsInt(fileno.get());
        if (epfd == -1 && PyErr_Occurred()) return nullptr;
    }
    const double deadline = timeout < 0 ? -1.0 : monotonic() + timeout;
    epoll_event events[kEvents];
    for (;;) {
        // No reference of ours is held across the wait: a daemon thread that
        // wakes while the interpreter finalizes may be ended by unwinding its
        // stack, which must not release objects without a thread state.
        int ms = -1;
        if (deadline >= 0) {
            const double left = deadline - monotonic();
            ms = left <= 0 ? 0 : static_cast<int>(std::ceil(left * 1000.0));
        }
        int n;
        int error;
        Py_BEGIN_ALLOW_THREADS
        n = epoll_wait(epfd, events, kEvents, ms);
        error = errno;
        Py_END_ALLOW_THREADS
        if (n < 0) {
            if (error != EINTR) {
                errno = error;
                return PyErr_SetFromErrno(PyExc_OSError);
            }
            if (PyErr_CheckSignals() < 0) return nullptr;
            continue;
        }
        Ref left = serve_batch(d, events, n);
        if (!left) return nullptr;
        if (PyList_GET_SIZE(left.get()) > 0 || n == 0 || (deadline >= 0 && monotonic() >= deadline))
            return left.release();
    }
}

#else

PyObject* dispatcher_wait(PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_NotImplementedError, "waiting needs epoll");
    return nullptr;
}

#endif

// ---------------------------------------------------------------- the type

PyObject* dispatcher_new(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    static const char* keywords[] = {"loop", "poller", "scratch", "find", "class_mro", "markers", "max_frame",
                                     nullptr};
    PyObject *loop, *poller, *scratch, *find, *class_mro, *request, *response, *fault;
    Py_ssize_t max_frame;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOO(OOO)n:Dispatcher", const_cast<char**>(keywords), &loop,
                                     &poller, &scratch, &find, &class_mro, &request, &response, &fault, &max_frame))
        return nullptr;
    if (!PyByteArray_CheckExact(scratch) || PyByteArray_GET_SIZE(scratch) <= static_cast<Py_ssize_t>(kHeader)) {
        PyErr_SetString(PyExc_TypeError, "scratch must be a bytearray longer than a frame header");
        return nullptr;
    }
    if (!PyCallable_Check(find) || !PyCallable_Check(class_mro)) {
        PyErr_SetString(PyExc_TypeError, "find and class_mro must be callable");
        return nullptr;
    }
    if (max_frame < 0) max_frame = 0;
    auto* module_state = static_cast<State*>(PyType_GetModuleState(type));
    if (module_state == nullptr) return nullptr;
    Ref conns = Ref::steal(PyObject_GetAttr(loop, module_state->names[kNameConns]));
    if (!conns) return nullptr;
    if (!PyDict_Check(conns.get())) {
        PyErr_SetString(PyExc_TypeError, "the loop's conns must be a dict");
        return nullptr;
    }
    auto* d = reinterpret_cast<DispatcherObject*>(type->tp_alloc(type, 0));
    if (d == nullptr) return nullptr;
    d->state = module_state;
    d->loop = Py_NewRef(loop);
    d->conns = conns.release();
    d->poller = Py_NewRef(poller);
    d->scratch = Py_NewRef(scratch);
    d->find = Py_NewRef(find);
    d->class_mro = Py_NewRef(class_mro);
    d->request = Py_NewRef(request);
    d->response = Py_NewRef(response);
    d->fault = Py_NewRef(fault);
    d->max_frame = max_frame;
    return reinterpret_cast<PyObject*>(d);
}

#define VESK_DISPATCHER_REFS(X) \
    X(loop) X(conns) X(poller) X(scratch) X(find) X(class_mro) X(request) X(response) X(fault)

int dispatcher_traverse(PyObject* self, visitproc visit, void* arg)
{
    DispatcherObject* d = as_dispatcher(self);
#define VESK_VISIT(member) Py_VISIT(d->member);
    VESK_DISPATCHER_REFS(VESK_VISIT)
#undef VESK_VISIT
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int dispatcher_clear(PyObject* self)
{
    DispatcherObject* d = as_dispatcher(self);
#define VESK_CLEAR(member) Py_CLEAR(d->member);
    VESK_DISPATCHER_REFS(VESK_CLEAR)
#undef VESK_CLEAR
    return 0;
}

void dispatcher_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    dispatcher_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef dispatcher_methods[] = {
    {"reply", dispatcher_reply, METH_O,
     PyDoc_STR("reply(payload): the answer frame to one request frame's payload.")},
    {"wait", dispatcher_wait, METH_O,
     PyDoc_STR("wait(timeout): the loop's events of the next wake-up with any left to handle,\n"
               "as (fd, mask, what, data); waits again while every event was answered here.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot dispatcher_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Dispatcher(loop, poller, scratch, find, class_mro, markers, max_frame)\n--\n\n"
                    "Answers the requests of one server loop's connections.")},
    {Py_tp_new, reinterpret_cast<void*>(dispatcher_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dispatcher_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(dispatcher_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dispatcher_clear)},
    {Py_tp_methods, dispatcher_methods},
    {0, nullptr},
};

PyType_Spec dispatcher_spec = {
    "vesk._link.Dispatcher",
    sizeof(DispatcherObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    dispatcher_slots,
};

}  // namespace

Ref create_dispatcher_type(PyObject* module)
{
    return Ref::steal(PyType_FromModuleAndSpec(module, &dispatcher_spec, nullptr));
}

}  // namespace vesk::link
