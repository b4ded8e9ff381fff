// Connection: message frames over a connected stream socket.
//
// The socket is used through its descriptor, read from `fileno()` at each
// operation, with non-blocking calls (MSG_DONTWAIT); only when a call would
// block does the connection poll, with what is left of the socket's time-out
// and with the thread state released.  A frame leaves in one send() and a
// small one arrives in one recv() into the connection's buffer.
//
// Locks: `lock` guards the buffer, the frame state and the descriptor's use
// (every system call on it runs under `lock` after checking `closed`, so a
// descriptor is never used once close() has let it go); it is held only
// across non-blocking steps and never while Python code runs.  `send_lock`
// keeps one frame whole when a send has to wait; it is held across that wait.
// A receive waits holding neither, so one thread may send while another
// waits for an answer, and close() from another thread wakes a waiting one.
#include "framer.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <new>

#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/types.h>

// Where send() has no such flag, SIGPIPE is already ignored by the interpreter.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace vesk::link {

namespace {

// The futex under std::atomic's own wait and notify, called directly: those
// are library calls of C++ runtimes newer (GLIBCXX_3.4.35) than the oldest
// system the wheels are for.
void wait_while(std::atomic<int>& word, int value)
{
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wake_all(std::atomic<int>& word)
{
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

constexpr std::size_t kChunk = Buffer::kFirst;      // the buffer's first size, and the smallest read
constexpr std::size_t kKeepBuffer = 1024 * 1024;      // an empty buffer larger than this is let go
constexpr std::size_t kTakeWhole = 64 * 1024;         // a frame from this size is decoded from the buffer it came in
constexpr std::size_t kDetachedCopy = 256 * 1024;     // system calls moving more than this release the thread state
constexpr long long kProbeLifetimeNs = 1'000'000;     // how long `closed`'s finding stands for flush()

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Link {
    std::atomic<bool> closed{false};
    PyMutex lock{};
    PyMutex send_lock{};
    std::atomic<unsigned long> sender{0};  // thread holding send_lock, against re-entry from its signal handlers
    std::atomic<int> waiters{0};           // threads polling the descriptor without `lock`
    // Guarded by `lock`:
    Buffer in;              // received bytes not yet taken
    std::size_t skip = 0;     // bytes of a dropped frame still to come
    bool drop_next = false;   // the frame whose header is partly buffered is dropped
    long long idle_probe = 0; // when `closed` last found nothing waiting (0: not since)
    bool sent_since_read = false;  // a frame went out since the last read
    int wait_fd = -1;         // the descriptor the waiters poll
};

struct ConnectionObject {
    PyObject_HEAD
    PyObject* sock;  // the socket given, strong
    State* state;    // of the module that made the type; the type keeps it alive
    Py_ssize_t max_frame;
    Py_ssize_t max_decoded;
    Link link;
};

ConnectionObject* as_connection(PyObject* self) { return reinterpret_cast<ConnectionObject*>(self); }

// ---------------------------------------------------------------- errors

PyObject* raise_closed()
{
    PyErr_SetString(PyExc_ConnectionAbortedError, "connection is closed");
    return nullptr;
}

PyObject* raise_timeout()
{
    PyErr_SetString(PyExc_TimeoutError, "timed out");
    return nullptr;
}

// The failure of a system call as one of the connection errors callers of a
// transport expect; another OSError becomes the cause of a
// ConnectionAbortedError.
PyObject* raise_transport(int error)
{
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    if (PyErr_ExceptionMatches(PyExc_ConnectionError) || PyErr_ExceptionMatches(PyExc_TimeoutError)) return nullptr;
    PyObject* cause = PyErr_GetRaisedException();
    Ref args = Ref::steal(Py_BuildValue("(is)", error, std::strerror(error)));
    if (args) PyErr_SetObject(PyExc_ConnectionAbortedError, args.get());
    PyObject* raised = PyErr_GetRaisedException();
    if (raised != nullptr) {
        PyException_SetContext(raised, Py_NewRef(cause));
        PyException_SetCause(raised, cause);
        PyErr_SetRaisedException(raised);
    }
    else Py_DECREF(cause);
    return nullptr;
}

PyObject* raise_oversize(ConnectionObject* self, std::uint32_t size)
{
    PyErr_Format(self->state->protocol_error.get(), "incoming frame of %lu bytes exceeds the limit of %zd bytes",
                 static_cast<unsigned long>(size), self->max_frame);
    return nullptr;
}

// ---------------------------------------------------------------- the socket

// The descriptor of the socket now: -1 once the socket is closed, -2 with an
// error set.
int socket_fd(ConnectionObject* self)
{
    if (self->sock == nullptr) return -1;
    Ref fd = Ref::steal(PyObject_CallMethodNoArgs(self->sock, self->state->names[kNameFileno]));
    if (!fd) return -2;
    const long value = PyLong_AsLong(fd.get());
    if (value == -1 && PyErr_Occurred()) return -2;
    return value < 0 || value > INT_MAX ? -1 : static_cast<int>(value);
}

// The socket's time-out in seconds, read now: the client changes it between
// calls.  -1 for none, -2 with an error set.
double socket_timeout(ConnectionObject* self)
{
    Ref timeout = Ref::steal(PyObject_CallMethodNoArgs(self->sock, self->state->names[kNameGettimeout]));
    if (!timeout) return -2;
    if (timeout.get() == Py_None) return -1;
    const double seconds = PyFloat_AsDouble(timeout.get());
    if (seconds == -1.0 && PyErr_Occurred()) return -2;
    return seconds < 0 ? 0 : seconds;
}

// poll() for `events`, at most `seconds` (negative: without end), called
// with the thread state released.  >0 ready, 0 timed out, -errno on failure.
int poll_for(int fd, short events, double seconds)
{
    pollfd entry{fd, events, 0};
    int ms = -1;
    if (seconds >= 0) {
        const double rounded = std::ceil(seconds * 1000.0);
        ms = rounded >= INT_MAX ? INT_MAX : static_cast<int>(rounded);
    }
    const int ready = ::poll(&entry, 1, ms);
    return ready < 0 ? -errno : ready;
}

// The time-out of one send or receive: read from the socket at the
// operation's first wait, it bounds the whole operation from then on.
struct Deadline {
    double timeout = -3;  // not read yet; -1: none
    double at = -1;       // steady-clock seconds
};

enum class Waited { Ready, TimedOut, Failed };

double now_seconds() { return static_cast<double>(now_ns()) / 1e9; }

// Lets `hold` go and waits until `fd` is ready for `events`, at most what is
// left of the operation's time-out; close() from another thread wakes the
// wait, and keeps the descriptor open until every waiter has left poll(),
// so that none polls a number the process has given to another file.
// Failed: an error is set (the time-out could not be read, or a signal
// handler raised).  Returns with the lock let go; the caller takes it again
// and finds `closed` set when close() woke it.
Waited wait_ready(ConnectionObject* c, Locked& hold, int fd, short events, Deadline& deadline)
{
    Link& l = c->link;
    hold.unlock();
    // The socket's own code runs here, so the lock is not held.
    if (deadline.timeout == -3) {
        deadline.timeout = socket_timeout(c);
        if (deadline.timeout == -2) return Waited::Failed;
        if (deadline.timeout >= 0) deadline.at = now_seconds() + deadline.timeout;
    }
    const double remaining = deadline.timeout < 0 ? -1 : deadline.at - now_seconds();
    if (deadline.timeout >= 0 && remaining <= 0) return Waited::TimedOut;
    {
        // A waiter is counted under the lock after `closed` is found unset:
        // close() then either sees it (and waits for it) or came first.
        Locked again(l.lock);
        if (l.closed.load()) return Waited::Ready;
        l.wait_fd = fd;
        l.waiters.fetch_add(1);
    }
    int ready;
    Py_BEGIN_ALLOW_THREADS
    ready = poll_for(fd, events, remaining);
    // Left before the thread state is taken back: at exit a daemon thread
    // never gets it back, and a close() from the main thread must not wait for
    // it.  Only a close() waits for the count, and it sets `closed` before it
    // reads the count: a waiter that leaves after that read finds it set.
    l.waiters.fetch_sub(1);
    if (l.closed.load()) wake_all(l.waiters);
    Py_END_ALLOW_THREADS
    // Handlers run once this thread has left the wait: one may close the connection.
    if (ready == -EINTR && PyErr_CheckSignals() < 0) return Waited::Failed;
    return Waited::Ready;
}

// Non-blocking recv() and send(): the count, or -errno.
ssize_t receive_into(int fd, char* into, std::size_t size)
{
    auto call = [&] { return ::recv(fd, into, size, MSG_DONTWAIT); };
    if (size <= kDetachedCopy) return nonblocking(call);
    ssize_t n;
    Py_BEGIN_ALLOW_THREADS
    n = nonblocking(call);
    Py_END_ALLOW_THREADS
    return n;
}

ssize_t send_from(int fd, const char* from, std::size_t size)
{
    auto call = [&] { return ::send(fd, from, size, MSG_DONTWAIT | MSG_NOSIGNAL); };
    if (size <= kDetachedCopy) return nonblocking(call);
    ssize_t n;
    Py_BEGIN_ALLOW_THREADS
    n = nonblocking(call);
    Py_END_ALLOW_THREADS
    return n;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// ---------------------------------------------------------------- the buffer (under `lock`)

// The most a buffer needs to hold: one frame at the connection's limit.
std::size_t frame_limit(const ConnectionObject* c) { return kHeader + static_cast<std::size_t>(c->max_frame); }

std::size_t buffered(const Link& l) { return l.in.size(); }

void reset_buffer(Link& l) { l.in.clear(kKeepBuffer); }

void clear_state(Link& l)
{
    reset_buffer(l);
    l.skip = 0;
    l.drop_next = false;
    l.idle_probe = 0;
}

bool make_room(Link& l, std::size_t need, std::size_t limit) { return l.in.make_room(need, limit); }

enum class Frame { Complete, Partial, Oversize };

struct Head {
    Frame kind;
    std::uint32_t size;  // the payload's, once the header is in
};

// What the buffer starts with, after dropping what earlier flushes left to drop.
Head head(ConnectionObject* self)
{
    Link& l = self->link;
    while (true) {
        if (l.skip != 0) {
            const std::size_t n = l.skip < buffered(l) ? l.skip : buffered(l);
            l.in.consume(n, kKeepBuffer);
            l.skip -= n;
        }
        if (buffered(l) < kHeader) return {Frame::Partial, 0};
        const std::uint32_t size = l.in.announced();
        if (size > static_cast<std::size_t>(self->max_frame)) return {Frame::Oversize, size};
        if (l.drop_next) {
            l.drop_next = false;
            l.skip = kHeader + std::size_t{size};
            continue;
        }
        return {buffered(l) >= kHeader + size ? Frame::Complete : Frame::Partial, size};
    }
}

// Drops every frame that has begun to arrive: whole ones now, the rest of a
// partial one as it comes.  False for an oversized header.
bool drop_buffered(ConnectionObject* self)
{
    Link& l = self->link;
    while (true) {
        const Head h = head(self);
        if (h.kind == Frame::Oversize) return false;
        if (buffered(l) == 0) return true;
        if (buffered(l) < kHeader) {
            l.drop_next = true;
            return true;
        }
        l.skip = kHeader + std::size_t{h.size};
    }
}

// ---------------------------------------------------------------- closing

// Closed for good: no further system call uses the descriptor, a thread
// waiting on it is woken, and the socket is closed.  Keeps an error already
// set; returns -1 only when closing the socket raised something other than
// OSError and no error was pending.
int abort_link(ConnectionObject* self)
{
    Link& l = self->link;
    {
        Locked hold(l.lock);
        l.closed.store(true);
        clear_state(l);
        if (l.waiters.load() > 0 && l.wait_fd >= 0) ::shutdown(l.wait_fd, SHUT_RDWR);
    }
    // No waiter is added once `closed` is set: wait, detached, for those the
    // shutdown woke to leave poll() before the descriptor is let go.
    if (l.waiters.load() > 0) {
        Py_BEGIN_ALLOW_THREADS
        for (int n = l.waiters.load(); n != 0; n = l.waiters.load()) wait_while(l.waiters, n);
        Py_END_ALLOW_THREADS
    }
    if (self->sock == nullptr) return 0;  // never given one
    PyObject* pending = PyErr_GetRaisedException();
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(self->sock, self->state->names[kNameClose]));
    int result = 0;
    if (!done) {
        if (pending != nullptr || PyErr_ExceptionMatches(PyExc_OSError)) PyErr_Clear();
        else result = -1;
    }
    if (pending != nullptr) PyErr_SetRaisedException(pending);
    return result;
}

PyObject* fail_and_abort(ConnectionObject* self)
{
    abort_link(self);
    return nullptr;
}

// ---------------------------------------------------------------- type slots

PyObject* connection_new(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    ConnectionObject* c = as_connection(self);
    new (&c->link) Link();
    c->link.closed.store(true);  // until __init__ gives it a socket
    c->state = nullptr;
    PyObject* module = PyType_GetModuleByDef(type, &module_def);
    if (module == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    c->state = static_cast<State*>(PyModule_GetState(module));
    c->max_frame = static_cast<Py_ssize_t>(kMaxFrame);
    c->max_decoded = static_cast<Py_ssize_t>(kMaxDecoded);
    return self;
}

int connection_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* keywords[] = {"sock", "max_frame", "max_decoded", nullptr};
    PyObject* sock = nullptr;
    PyObject* max_frame = Py_None;
    PyObject* max_decoded = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OO:Connection", const_cast<char**>(keywords), &sock, &max_frame,
                                     &max_decoded))
        return -1;
    std::size_t most = kMaxDecoded;
    if (!size_arg(max_decoded, most)) return -1;
    if (most > static_cast<std::size_t>(PY_SSIZE_T_MAX)) most = static_cast<std::size_t>(PY_SSIZE_T_MAX);
    Py_ssize_t limit = static_cast<Py_ssize_t>(kMaxFrame);
    if (max_frame != Py_None) {
        limit = PyNumber_AsSsize_t(max_frame, PyExc_OverflowError);
        if (limit == -1 && PyErr_Occurred()) return -1;
        if (limit < 0) limit = 0;
        if (limit > static_cast<Py_ssize_t>(UINT32_MAX)) limit = static_cast<Py_ssize_t>(UINT32_MAX);
    }
    ConnectionObject* c = as_connection(self);
    Link& l = c->link;
    // The socket is set once, so the operations read it without the lock.
    Locked hold(l.lock);
    if (c->sock != nullptr) {
        hold.unlock();
        PyErr_SetString(PyExc_RuntimeError, "the connection already has its socket");
        return -1;
    }
    c->sock = Py_NewRef(sock);
    c->max_frame = limit;
    c->max_decoded = static_cast<Py_ssize_t>(most);
    l.closed.store(false);
    return 0;
}

int connection_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_connection(self)->sock);
    return PyObject_VisitManagedDict(self, visit, arg);
}

int connection_clear(PyObject* self)
{
    Py_CLEAR(as_connection(self)->sock);
    PyObject_ClearManagedDict(self);
    return 0;
}

void connection_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    connection_clear(self);
    as_connection(self)->link.~Link();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* connection_repr(PyObject* self)
{
    ConnectionObject* c = as_connection(self);
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("<%U %s %R>", name.get(), c->link.closed.load() ? "closed" : "open",
                                c->sock != nullptr ? c->sock : Py_None);
}

int connection_bool(PyObject* self) { return !as_connection(self)->link.closed.load(); }

// ---------------------------------------------------------------- sending

PyObject* connection_send(PyObject* self, PyObject* message)
{
    ConnectionObject* c = as_connection(self);
    Link& l = c->link;
    if (l.closed.load()) return raise_closed();
    ThreadFrame building;
    Buffer& frame = building.get();
    if (encode_frame(frame, message, static_cast<std::size_t>(c->max_frame)) < 0) return nullptr;
    const int fd = socket_fd(c);
    if (fd == -2) return nullptr;
    if (fd < 0) {
        raise_transport(EBADF);
        return fail_and_abort(c);
    }
    const unsigned long me = PyThread_get_thread_ident();
    if (l.sender.load() == me) {
        PyErr_SetString(PyExc_RuntimeError, "Connection.send() re-entered while its frame is half sent");
        return nullptr;
    }
    Locked sending(l.send_lock);
    l.sender.store(me);
    struct Release {
        Link& l;
        ~Release() { l.sender.store(0); }
    } release{l};

    const char* data = frame.data();
    std::size_t left = frame.size();
    Deadline deadline;
    while (true) {
        Locked hold(l.lock);
        if (l.closed.load()) return raise_closed();
        l.idle_probe = 0;
        const ssize_t n = send_from(fd, data, left);
        const int error = n < 0 ? static_cast<int>(-n) : 0;
        if (n >= 0) {
            data += n;
            left -= static_cast<std::size_t>(n);
            if (left != 0) continue;
            l.sent_since_read = true;
            return Py_NewRef(Py_None);
        }
        if (!would_block(error)) {
            hold.unlock();
            raise_transport(error);
            return fail_and_abort(c);
        }
        switch (wait_ready(c, hold, fd, POLLOUT, deadline)) {
        case Waited::Ready:
            break;
        case Waited::TimedOut:
            raise_timeout();
            return fail_and_abort(c);
        case Waited::Failed:
            return fail_and_abort(c);  // part of the frame may be out
        }
    }
}

// ---------------------------------------------------------------- receiving

PyObject* connection_recv(PyObject* self, PyObject*)
{
    ConnectionObject* c = as_connection(self);
    Link& l = c->link;
    if (l.closed.load()) return raise_closed();
    const int fd = socket_fd(c);
    if (fd == -2) return nullptr;
    if (fd < 0) {
        raise_transport(EBADF);
        return fail_and_abort(c);
    }
    Buffer payload;  // the frame taken out, header included
    bool taken = false;
    Deadline deadline;
    bool skipped = false;  // the last read was skipped, not tried
    {
        Locked hold(l.lock);
        while (true) {
            if (l.closed.load()) return raise_closed();
            l.idle_probe = 0;
            const Head h = head(c);
            if (h.kind == Frame::Oversize) {
                hold.unlock();
                raise_oversize(c, h.size);
                return fail_and_abort(c);
            }
            if (h.kind == Frame::Complete) {
                // Decoded outside the lock: making objects may run a collection,
                // and a finaliser may use this connection.  A large frame that
                // is all the buffer holds leaves with the buffer itself (no
                // copy), which comes back once decoded; else it is copied out.
                const std::size_t whole = kHeader + std::size_t{h.size};
                if (whole >= kTakeWhole && buffered(l) == whole) {
                    payload.swap(l.in);
                    taken = true;
                }
                else {
                    if (!payload.append(l.in.data(), whole)) return nullptr;
                    l.in.consume(whole, kKeepBuffer);
                }
                break;
            }
            const std::size_t have = buffered(l);
            const std::size_t need =
                have >= kHeader ? kHeader + std::size_t{h.size} - have : kChunk / 4;
            if (!make_room(l, need, frame_limit(c))) return PyErr_NoMemory();
            // Right after a send the answer cannot be here yet: wait for it
            // first instead of spending a read to learn that.
            skipped = std::exchange(l.sent_since_read, false) && have == 0;
            const ssize_t n = skipped ? -EAGAIN : receive_into(fd, l.in.tail(), l.in.room());
            const int error = n < 0 ? static_cast<int>(-n) : 0;
            if (n > 0) {
                l.in.commit(static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                const bool partial = have != 0 || l.skip != 0;
                hold.unlock();
                PyErr_SetString(PyExc_ConnectionResetError, partial
                                    ? "the peer closed the connection in the middle of a frame"
                                    : "the peer closed the connection");
                return fail_and_abort(c);
            }
            if (!would_block(error)) {
                hold.unlock();
                raise_transport(error);
                return fail_and_abort(c);
            }
            // Nothing more yet: wait, the whole receive bounded by the time-out.
            const Waited waited = wait_ready(c, hold, fd, POLLIN, deadline);
            if (waited == Waited::Failed) return nullptr;
            // With no time left after a skipped read, read once all the same.
            if (waited == Waited::TimedOut && !skipped) return raise_timeout();
            hold.relock(l.lock);
        }
    }
    Ref message = decode_payload(*c->state, payload.data() + kHeader, payload.size() - kHeader,
                                 static_cast<std::size_t>(c->max_decoded));
    if (taken) {
        // The memory goes back for the next frame, unless a buffer was made meanwhile.
        payload.clear();
        Locked hold(l.lock);
        if (l.in.capacity() == 0 && !l.closed.load()) l.in.swap(payload);
    }
    if (!message) {
        if (PyErr_ExceptionMatches(c->state->protocol_error.get())) return fail_and_abort(c);
        return nullptr;
    }
    return message.release();
}

// ---------------------------------------------------------------- housekeeping

// True once closed, by close(), by a failure, or by a peer that has gone: a
// non-blocking read notices a peer that closed while the connection sat
// idle, so the caller's next call opens a new connection instead of failing
// to send.  What the read finds waiting stays buffered; when it finds
// nothing, a flush() that follows at once skips its own read.
PyObject* connection_get_closed(PyObject* self, void*)
{
    ConnectionObject* c = as_connection(self);
    Link& l = c->link;
    if (l.closed.load()) Py_RETURN_TRUE;
    const int fd = socket_fd(c);
    if (fd == -2) return nullptr;
    bool gone = fd < 0;
    if (!gone) {
        Locked hold(l.lock);
        if (l.closed.load()) Py_RETURN_TRUE;
        l.idle_probe = 0;
        // Into free room only: a peer that streams while `closed` is read
        // again and again must not grow the buffer.  With none, a peek
        // tells whether the peer has gone.
        char peek;
        const bool room = l.in.room() > 0;
        ssize_t n;
        if (room) n = receive_into(fd, l.in.tail(), l.in.room());
        else {
            n = nonblocking([&] { return ::recv(fd, &peek, 1, MSG_DONTWAIT | MSG_PEEK); });
        }
        const int error = n < 0 ? static_cast<int>(-n) : 0;
        if (n > 0 && room) l.in.commit(static_cast<std::size_t>(n));
        else if (n == 0) gone = true;
        else if (n < 0 && would_block(error)) l.idle_probe = now_ns();
        else if (n < 0) gone = true;
    }
    if (!gone) Py_RETURN_FALSE;
    if (abort_link(c) < 0) return nullptr;
    Py_RETURN_TRUE;
}

// Drops every frame that has begun to arrive, without waiting: one
// non-blocking read (none right after `closed` found nothing waiting), more
// only while a read fills the buffer.
PyObject* connection_flush(PyObject* self, PyObject*)
{
    ConnectionObject* c = as_connection(self);
    Link& l = c->link;
    if (l.closed.load()) Py_RETURN_NONE;
    const bool fresh_probe = [&] {
        Locked hold(l.lock);
        const long long probe = std::exchange(l.idle_probe, 0);
        return probe != 0 && now_ns() - probe < kProbeLifetimeNs;
    }();
    int fd = -1;
    if (!fresh_probe) {
        fd = socket_fd(c);
        if (fd == -2) return nullptr;
        if (fd < 0) return abort_link(c) < 0 ? nullptr : Py_NewRef(Py_None);
    }
    bool gone = false;
    {
        Locked hold(l.lock);
        if (l.closed.load()) Py_RETURN_NONE;
        // Bounded, so that a peer streaming without pause cannot hold us here.
        std::size_t reads = fresh_probe ? 0 : static_cast<std::size_t>(c->max_frame) / kChunk + 2;
        while (!gone && reads-- > 0) {
            if (!drop_buffered(c)) {
                gone = true;
                break;
            }
            if (!make_room(l, kChunk / 4, frame_limit(c))) break;
            const std::size_t room = l.in.room();
            const ssize_t n = receive_into(fd, l.in.tail(), room);
            const int error = n < 0 ? static_cast<int>(-n) : 0;
            if (n > 0) {
                l.in.commit(static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < room) break;
                continue;
            }
            if (n == 0 || !would_block(error)) gone = true;
            break;
        }
        if (!gone && !drop_buffered(c)) gone = true;
    }
    if (gone && abort_link(c) < 0) return nullptr;  // the peer has gone: the next send says so
    Py_RETURN_NONE;
}

PyObject* connection_clear_method(PyObject* self, PyObject*)
{
    Link& l = as_connection(self)->link;
    Locked hold(l.lock);
    clear_state(l);
    Py_RETURN_NONE;
}

PyObject* connection_close(PyObject* self, PyObject*)
{
    if (abort_link(as_connection(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- the type

PyMethodDef connection_methods[] = {
    {"send", connection_send, METH_O, PyDoc_STR("send(message): one frame holding `message`.")},
    {"recv", connection_recv, METH_NOARGS,
     PyDoc_STR("recv(): the next message, waiting at most the socket's time-out for all of it.")},
    {"flush", connection_flush, METH_NOARGS,
     PyDoc_STR("flush(): drop every frame that has begun to arrive, without waiting.")},
    {"clear", connection_clear_method, METH_NOARGS, PyDoc_STR("clear(): forget what is buffered.")},
    {"close", connection_close, METH_NOARGS, PyDoc_STR("close(): close the connection and its socket.")},
    {nullptr, nullptr, 0, nullptr},
};

// What has arrived and not been taken, for a look from outside.
PyObject* connection_get_buffer(PyObject* self, void*)
{
    Link& l = as_connection(self)->link;
    Buffer copy;
    {
        Locked hold(l.lock);
        if (!copy.append(l.in.data(), buffered(l))) return nullptr;
    }
    return PyBytes_FromStringAndSize(copy.data(), static_cast<Py_ssize_t>(copy.size()));
}

PyGetSetDef connection_getset[] = {
    {"closed", connection_get_closed, nullptr,
     PyDoc_STR("True once closed by close(), by a failure, or by a peer that has gone."), nullptr},
    {"_buffer", connection_get_buffer, nullptr, PyDoc_STR("The bytes received and not yet taken."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef connection_members[] = {
    {"_socket", Py_T_OBJECT_EX, offsetof(ConnectionObject, sock), Py_READONLY, nullptr},
    {"_max_frame", Py_T_PYSSIZET, offsetof(ConnectionObject, max_frame), Py_READONLY, nullptr},
    {"_max_decoded", Py_T_PYSSIZET, offsetof(ConnectionObject, max_decoded), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot connection_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Connection(sock, max_frame=None, max_decoded=None)\n--\n\n"
                    "A message connection over a connected stream socket.\n\n"
                    "A frame longer than max_frame (MAX_FRAME unless given) is refused both ways; a message\n"
                    "whose objects would take more than max_decoded bytes (MAX_DECODED unless given, as the\n"
                    "decoder estimates them before making each) is refused as it is decoded.  Either is a\n"
                    "ProtocolError, and the connection is closed.\n\n"
                    "recv() waits for one whole frame at most the socket's time-out in all, however the\n"
                    "frame is split.  flush() drops every frame that has begun to arrive, without waiting,\n"
                    "so that the next recv() returns a message sent after the flush.")},
    {Py_tp_new, reinterpret_cast<void*>(connection_new)},
    {Py_tp_init, reinterpret_cast<void*>(connection_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(connection_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(connection_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(connection_repr)},
    {Py_nb_bool, reinterpret_cast<void*>(connection_bool)},
    {Py_tp_methods, connection_methods},
    {Py_tp_getset, connection_getset},
    {Py_tp_members, connection_members},
    {0, nullptr},
};

PyType_Spec connection_spec = {
    "vesk.ring.Connection",
    sizeof(ConnectionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_DICT |
        Py_TPFLAGS_MANAGED_WEAKREF,
    connection_slots,
};

}  // namespace

Ref create_connection_type(PyObject* module)
{
    return Ref::steal(PyType_FromModuleAndSpec(module, &connection_spec, nullptr));
}

}  // namespace vesk::link
