// Loop: one worker's event loop over the connections it owns (Linux, epoll).
//
// A loop owns every descriptor given to it, their buffers, deadlines and
// their share of the server's byte budgets; nothing outside it reads or
// closes them.  Other threads reach a loop only through adopt(), evict(),
// stop() and abort(), which queue work under `lock` and wake the loop, and
// through counts kept in atomics.
//
// Reading and answering: a readable connection is read once into its buffer;
// every whole request there is answered in turn, the answers gathered in the
// connection's output and written with one send, so a client that keeps
// many requests in flight gets them back in as few writes as fit.
//
// Flow control, as a transport with water marks: while a connection's
// unsent answers pass kHighWater its further requests wait unread; any
// connection may hold kAllowance bytes of requests and of answers, past
// which the server-wide budgets decide ("server busy" once spent).  A reader
// must take min_send_rate bytes a second, measured over send_timeout, while
// answers wait for it, or it is closed.
//
// Closing with a fault: the fault is queued, our side shut once it is out,
// and what the peer still sends read and dropped for kLinger, so that our
// close is not a reset that loses the fault.
#include "framer.hpp"
#include "service.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::link {

namespace {

constexpr std::size_t kAllowance = 64 * 1024;  // what any connection may hold, in and out, outside the budgets
constexpr std::size_t kHighWater = 64 * 1024;  // unsent bytes past which a connection's requests wait
constexpr std::size_t kRead = 64 * 1024;       // one read
constexpr double kLinger = 1.0;                // for a closing connection to take its last fault
constexpr int kTickMs = 50;                    // deadlines are checked this often while any is set
constexpr int kEvents = 256;                   // events per wake-up

double monotonic()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

struct Conn {
    int fd;
    std::uint32_t mask = EPOLLIN;
    Buffer in;                  // requests not yet answered
    Buffer out;                 // answers not yet taken
    std::size_t in_counted = 0;   // bytes of `in` in the budget (all of them)
    std::size_t out_counted = 0;  // bytes of `out` in the budget
    double last;                  // last traffic: the longest idle is closed first (under the loop's lock)
    double started = 0;           // the first byte of the request being read arrived
    double window = 0;            // answers have waited for the reader since (0: none wait)
    std::size_t taken = 0;        // bytes the reader took since `window`
    double linger_by = 0;
    double deadline = 0;
    bool closing = false;         // the last answer (a fault) is queued
    bool shut = false;            // ... and sent: our side is shut
    bool eof = false;             // the peer sends no more
    bool dead = false;            // closed; freed after the batch of events
    Conn* prev = nullptr;         // idle order, oldest first (guarded by the loop's lock)
    Conn* next = nullptr;

    Conn(int fd, double since) : fd(fd), last(since) {}
};

struct LoopObject {
    PyObject_HEAD
    HubObject* hub;  // strong
    int epfd;
    int wakefd;
    Answerer* answerer;
    // Shared with other threads:
    PyMutex lock;                       // guards the queues and the idle list's links
    std::vector<std::pair<int, double>>* inbox;  // adopted descriptors and their accept times
    std::vector<int>* refused;          // ... which are answered "server busy" and closed
    int evictions;                      // connections to close to make room
    Conn* oldest;                       // the idle list
    Conn* newest;
    std::atomic<long> held;             // connections owned or queued
    std::atomic<double> busy_since;     // when the running call began; 0 between calls
    std::atomic<Conn*> calling;         // whose request that call answers
    bool ended;                         // run() has ended: nothing queued is taken up any more (under `lock`)
    std::atomic<bool> running;
    std::atomic<bool> stopping;
    std::atomic<double> drain_until;
    // The loop's thread alone:
    double now;
    std::size_t timed;                  // connections with a deadline
    Conn* graveyard;                    // closed connections, freed after the batch (linked by `next`)
};

LoopObject* as_loop(PyObject* self) { return reinterpret_cast<LoopObject*>(self); }

const Limits& limits(const LoopObject* loop) { return loop->hub->limits; }
Budget& budget(LoopObject* loop) { return loop->hub->budget; }

void wake(LoopObject* loop)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(loop->wakefd, &one, sizeof one);  // full: a wake-up is pending anyway
}

// ---------------------------------------------------------------- the idle list

void unlink_conn(LoopObject* loop, Conn* c)
{
    (c->prev ? c->prev->next : loop->oldest) = c->next;
    (c->next ? c->next->prev : loop->newest) = c->prev;
    c->prev = c->next = nullptr;
}

void append_conn(LoopObject* loop, Conn* c)
{
    c->prev = loop->newest;
    c->next = nullptr;
    (loop->newest ? loop->newest->next : loop->oldest) = c;
    loop->newest = c;
}

// Traffic on `c`: it becomes the newest.
void touch(LoopObject* loop, Conn* c)
{
    // Only this thread writes `last` and the links: what it reads without
    // the lock is its own.  A request and its answer in one batch touch once.
    if (c->last == loop->now && loop->newest == c) return;
    Locked hold(loop->lock);  // idle_since() reads `last` from other threads
    c->last = loop->now;
    if (loop->newest != c) {
        unlink_conn(loop, c);
        append_conn(loop, c);
    }
}

// ---------------------------------------------------------------- connections

void set_mask(LoopObject* loop, Conn* c, std::uint32_t mask)
{
    if (mask == c->mask) return;
    c->mask = mask;
    epoll_event event{};
    event.events = mask;
    event.data.ptr = c;
    ::epoll_ctl(loop->epfd, EPOLL_CTL_MOD, c->fd, &event);
}

void schedule(LoopObject* loop, Conn* c)
{
    double deadline = 0;
    if (c->closing) deadline = c->linger_by;
    else if (c->out.size()) deadline = c->window + limits(loop).send_timeout;
    else if (c->started) deadline = c->started + limits(loop).frame_timeout;
    if ((deadline != 0) != (c->deadline != 0)) loop->timed += deadline != 0 ? 1 : static_cast<std::size_t>(-1);
    c->deadline = deadline;
}

void release_input(LoopObject* loop, Conn* c)
{
    Budget::give(budget(loop).buffered, c->in_counted);
    c->in_counted = 0;
    c->in.release();
    c->started = 0;
}

void close_conn(LoopObject* loop, Conn* c)
{
    if (c->dead) return;
    c->dead = true;
    {
        Locked hold(loop->lock);
        unlink_conn(loop, c);
    }
    ::epoll_ctl(loop->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    release_input(loop, c);
    Budget::give(budget(loop).unsent, c->out_counted);
    c->out_counted = 0;
    c->out.release();
    if (c->deadline) --loop->timed;
    c->deadline = 0;
    loop->held.fetch_sub(1);
    c->next = loop->graveyard;
    loop->graveyard = c;
}

// Queues `frame` on `c`'s output.  Past the connection's allowance the
// server-wide budget must take it, or "server busy" goes instead.  False when
// the connection was lost (no memory for the answer).
bool queue(LoopObject* loop, Conn* c, const char* data, std::size_t size, PyObject* msgid)
{
    Buffer busy;
    if (c->out.size() + size > kAllowance && !Budget::take(budget(loop).unsent, size, limits(loop).max_unsent)) {
        if (fault_frame(*loop->hub->state, msgid, kBusy, limits(loop).max_frame, busy) < 0) {
            PyErr_Clear();
            close_conn(loop, c);
            return false;
        }
        data = busy.data();
        size = busy.size();
        budget(loop).unsent.fetch_add(size, std::memory_order_relaxed);
    }
    else if (c->out.size() + size <= kAllowance) {
        budget(loop).unsent.fetch_add(size, std::memory_order_relaxed);
    }
    c->out_counted += size;
    if (!c->out.make_room(size, SIZE_MAX)) {
        close_conn(loop, c);
        return false;
    }
    std::memcpy(c->out.tail(), data, size);
    c->out.commit(size);
    return true;
}

void flush(LoopObject* loop, Conn* c);

// Answers with a fault without a message id, then closes.
void refuse(LoopObject* loop, Conn* c, PyObject* text)
{
    release_input(loop, c);
    c->closing = true;
    Buffer fault;
    if (fault_frame(*loop->hub->state, Py_None, text, limits(loop).max_frame, fault) < 0) {
        PyErr_Clear();
        close_conn(loop, c);
        return;
    }
    if (!queue(loop, c, fault.data(), fault.size(), Py_None)) return;
    c->linger_by = loop->now + kLinger;  // also for a client that never reads the fault
    flush(loop, c);
}

void refuse(LoopObject* loop, Conn* c, const char* text)
{
    Ref value = Ref::steal(PyUnicode_FromString(text));
    if (!value) {
        PyErr_Clear();
        close_conn(loop, c);
        return;
    }
    refuse(loop, c, value.get());
}

// Answers the whole requests at the front of `c`'s input, until its
// unsent answers pass the high-water mark; then writes.
void answer_frames(LoopObject* loop, Conn* c)
{
    const std::size_t max_frame = limits(loop).max_frame;
    // Answers go out as they pile up past the mark; while the socket takes
    // them all, the requests behind go on.
    do {
        while (!c->dead && !c->closing && c->in.has_header() && c->out.size() <= kHighWater &&
               !loop->stopping.load(std::memory_order_relaxed)) {
            const std::uint32_t size = c->in.announced();
            if (size > max_frame) {
                Ref text = Ref::steal(PyUnicode_FromFormat(
                    "ProtocolError: incoming frame of %lu bytes exceeds the limit of %zu bytes",
                    static_cast<unsigned long>(size), max_frame));
                if (!text) PyErr_Clear();
                refuse(loop, c, text ? text.get() : Py_None);
                return;
            }
            if (!c->in.has_frame()) break;
            ThreadFrame building;  // the loop thread's, kept from one answer to the next
            Buffer& out = building.get();
            loop->calling.store(c, std::memory_order_relaxed);
            loop->busy_since.store(monotonic(), std::memory_order_relaxed);
            Answerer& answerer = *loop->answerer;
            const int answered = answerer.answer(c->in.data() + kHeader, size, out);
            loop->busy_since.store(0, std::memory_order_relaxed);
            loop->calling.store(nullptr, std::memory_order_relaxed);
            loop->now = monotonic();
            if (answered < 0) {
                PyErr_Clear();  // not even a fault could be made: lose this connection, not the loop
                close_conn(loop, c);
                return;
            }
            const std::size_t frame = kHeader + std::size_t{size};
            c->in.consume(frame, kAllowance);
            const std::size_t given = frame < c->in_counted ? frame : c->in_counted;
            Budget::give(budget(loop).buffered, given);
            c->in_counted -= given;
            c->started = 0;
            if (c->dead) return;
            const bool queued = queue(loop, c, out.data(), out.size(), answerer.last_msgid());
            answerer.drop_msgid();
            if (!queued) return;
        }
        if (c->dead) return;
        // Part of a request: it has frame_timeout to arrive whole.
        if (c->in.size() && !c->in.has_frame()) {
            if (!c->started) c->started = loop->now;
        }
        else {
            c->started = 0;
        }
        flush(loop, c);
    } while (!c->dead && !c->closing && !c->out.size() && c->in.has_frame() &&
             !loop->stopping.load(std::memory_order_relaxed));
}

// Writes what `c` has unsent, then decides what to wait for.
void flush(LoopObject* loop, Conn* c)
{
    if (c->dead) return;
    if (c->out.size()) {
        const ssize_t n =
            nonblocking([&] { return ::send(c->fd, c->out.data(), c->out.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
        if (n < 0 && !would_block(static_cast<int>(-n))) {
            close_conn(loop, c);
            return;
        }
        if (n > 0) {
            const std::size_t sent = static_cast<std::size_t>(n);
            c->out.consume(sent, kAllowance);
            const std::size_t given = sent < c->out_counted ? sent : c->out_counted;
            Budget::give(budget(loop).unsent, given);
            c->out_counted -= given;
            c->taken += sent;
            touch(loop, c);
        }
    }
    std::uint32_t mask;
    if (c->out.size()) {
        // The reader's rate is measured from when the socket first held
        // answers back: what the kernel's buffers took at once is no reading.
        if (!c->window) {
            c->window = loop->now;
            c->taken = 0;
        }
        // A closing connection keeps taking what the peer sends, to drop it.
        const bool reading = c->closing || !(c->out.size() > kHighWater || c->eof);
        mask = reading ? EPOLLIN | EPOLLOUT : EPOLLOUT;
    }
    else {
        c->window = 0;
        if (c->closing) {
            if (!c->shut) {
                // The fault is out: shut our side and read what the client still sends for a moment.
                c->shut = true;
                ::shutdown(c->fd, SHUT_WR);
                c->linger_by = loop->now + kLinger;
            }
            mask = EPOLLIN;
        }
        else if (c->in.has_frame()) {
            mask = EPOLLOUT;  // requests waited for the client to read: come back when writable
        }
        else if (c->eof || loop->stopping.load(std::memory_order_relaxed)) {
            close_conn(loop, c);
            return;
        }
        else {
            mask = EPOLLIN;
        }
    }
    set_mask(loop, c, mask);
    schedule(loop, c);
}

void end_of_input(LoopObject* loop, Conn* c)
{
    if (c->closing || (!c->out.size() && !c->in.has_frame())) {
        close_conn(loop, c);
        return;
    }
    // A client may send its last requests and shut its side: answer them.
    c->eof = true;
    if (!c->in.has_frame()) release_input(loop, c);
    set_mask(loop, c, EPOLLOUT);
    schedule(loop, c);
}

// Reads what has arrived into `c`'s input; false when nothing came.
bool receive(LoopObject* loop, Conn* c)
{
    if (c->closing || c->eof) {
        char drop[4096];
        const ssize_t n = nonblocking([&] { return ::recv(c->fd, drop, sizeof drop, MSG_DONTWAIT); });
        if (n == 0 || (n < 0 && !would_block(static_cast<int>(-n)))) {
            if (c->closing || !c->out.size()) close_conn(loop, c);
            return false;
        }
        return n > 0;
    }
    const std::size_t limit = kHeader + limits(loop).max_frame;
    bool room;
    // A large request not yet whole: into memory of its own size.  One that is
    // whole (its answer waits for the client to read) leaves no room there.
    if (c->in.has_header() && !c->in.has_frame() && c->in.announced() <= limits(loop).max_frame &&
        kHeader + c->in.announced() > kRead)
        room = c->in.fit(kHeader + c->in.announced());
    else
        room = c->in.make_room(kRead / 4, limit);
    if (!room) {
        refuse(loop, c, kBusy);
        return false;
    }
    const ssize_t n = nonblocking([&] { return ::recv(c->fd, c->in.tail(), c->in.room(), MSG_DONTWAIT); });
    if (n == 0) {
        end_of_input(loop, c);
        return false;
    }
    if (n < 0) {
        if (!would_block(static_cast<int>(-n))) close_conn(loop, c);
        return false;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    if (c->in.size() + got > kAllowance) {
        if (!Budget::take(budget(loop).buffered, got, limits(loop).max_buffered)) {
            refuse(loop, c, kBusy);
            return false;
        }
    }
    else {
        budget(loop).buffered.fetch_add(got, std::memory_order_relaxed);
    }
    c->in_counted += got;
    c->in.commit(got);
    touch(loop, c);
    return true;
}

void on_event(LoopObject* loop, Conn* c, std::uint32_t events)
{
    if (events & (EPOLLERR | EPOLLHUP) && !(events & EPOLLIN)) {
        close_conn(loop, c);
        return;
    }
    if (events & EPOLLIN) {
        if (receive(loop, c) && !c->closing) answer_frames(loop, c);
    }
    if (!c->dead && events & EPOLLOUT) {
        flush(loop, c);
        // Drained: requests that waited for the client to read go on.
        if (!c->dead && !c->closing && c->out.size() <= kHighWater && c->in.has_frame()) answer_frames(loop, c);
    }
}

// ---------------------------------------------------------------- what other threads queue

void adopt(LoopObject* loop, int fd, double since, bool refused)
{
    if (loop->stopping.load()) {
        ::close(fd);
        loop->held.fetch_sub(1);
        return;
    }
    Conn* c = new (std::nothrow) Conn(fd, since);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = c;
    if (c == nullptr || ::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, fd, &event) < 0) {
        delete c;
        ::close(fd);
        loop->held.fetch_sub(1);
        return;
    }
    {
        Locked hold(loop->lock);
        append_conn(loop, c);
    }
    if (refused) refuse(loop, c, kBusy);
}

// Closes the connection longest without traffic, to make room.  What has
// already arrived decides: a request just answered means it is not idle
// after all (the next oldest goes instead); part of one is refused.
void evict_one(LoopObject* loop)
{
    for (int tries = 0; tries < 4; ++tries) {
        Conn* c = loop->oldest;
        while (c != nullptr && c->closing) c = c->next;
        if (c == nullptr) return;
        const bool more = receive(loop, c);
        if (c->dead || c->closing) return;  // gone, or refused with a fault on its way
        if (more && c->in.has_frame()) {
            answer_frames(loop, c);
            continue;
        }
        if (c->in.size()) {
            refuse(loop, c, kBusy);
            return;
        }
        close_conn(loop, c);
        return;
    }
}

void take_queued(LoopObject* loop)
{
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(loop->wakefd, &count, sizeof count);
    std::vector<std::pair<int, double>> inbox;
    std::vector<int> refused;
    int evictions;
    {
        Locked hold(loop->lock);
        inbox.swap(*loop->inbox);
        refused.swap(*loop->refused);
        evictions = std::exchange(loop->evictions, 0);
    }
    // New connections before evictions: the room made is for them.
    for (auto [fd, since] : inbox) adopt(loop, fd, since, false);
    for (int fd : refused) adopt(loop, fd, loop->now, true);
    for (int i = 0; i < evictions; ++i) evict_one(loop);
}

void expire(LoopObject* loop)
{
    const Limits& l = limits(loop);
    for (Conn* c = loop->oldest; c != nullptr;) {
        Conn* next = c->next;
        if (c->deadline && loop->now >= c->deadline) {
            if (c->closing) {
                close_conn(loop, c);  // the fault was given, or the client does not read it
            }
            else if (c->out.size()) {
                // A reader that takes less than the least rate is closed.
                if (static_cast<double>(c->taken) < l.min_send_rate * l.send_timeout) {
                    close_conn(loop, c);
                }
                else {
                    c->window = loop->now;
                    c->taken = 0;
                    schedule(loop, c);
                }
            }
            else if (c->started) {
                char text[80];
                std::snprintf(text, sizeof text, "TimeoutError: request not complete after %g s", l.frame_timeout);
                refuse(loop, c, text);
            }
        }
        c = next;
    }
}

void bury(LoopObject* loop)
{
    while (Conn* c = loop->graveyard) {
        loop->graveyard = c->next;
        delete c;
    }
}

void close_all(LoopObject* loop)
{
    while (loop->oldest != nullptr) close_conn(loop, loop->oldest);
    bury(loop);
    std::vector<std::pair<int, double>> inbox;
    std::vector<int> refused;
    {
        Locked hold(loop->lock);
        inbox.swap(*loop->inbox);
        refused.swap(*loop->refused);
        loop->ended = true;
    }
    for (auto [fd, since] : inbox) {
        ::close(fd);
        loop->held.fetch_sub(1);
    }
    for (int fd : refused) {
        ::close(fd);
        loop->held.fetch_sub(1);
    }
}

// ---------------------------------------------------------------- methods

PyObject* loop_run(PyObject* self, PyObject*)
{
    LoopObject* loop = as_loop(self);
    if (loop->running.exchange(true)) {
        PyErr_SetString(PyExc_RuntimeError, "this loop is already running");
        return nullptr;
    }
    epoll_event events[kEvents];
    bool failed = false;
    while (true) {
        const bool stopping = loop->stopping.load();
        if (stopping) {
            // Draining: what is unsent goes out, until the time given runs out.
            for (Conn* c = loop->oldest; c != nullptr;) {
                Conn* next = c->next;
                if (!c->out.size()) close_conn(loop, c);
                c = next;
            }
            bury(loop);
            if (loop->oldest == nullptr || monotonic() >= loop->drain_until.load()) break;
        }
        const int timeout = (loop->timed || stopping) ? kTickMs : -1;
        // No reference of ours is held across the wait: a daemon thread that
        // wakes while the interpreter finalizes may be ended there.
        int n;
        int error;
        Py_BEGIN_ALLOW_THREADS
        n = ::epoll_wait(loop->epfd, events, kEvents, timeout);
        error = errno;
        Py_END_ALLOW_THREADS
        if (n < 0) {
            if (error != EINTR) {
                errno = error;
                PyErr_SetFromErrno(PyExc_OSError);
                failed = true;
                break;
            }
            if (PyErr_CheckSignals() < 0) {
                failed = true;
                break;
            }
            continue;
        }
        loop->now = monotonic();
        for (int i = 0; i < n; ++i) {
            Conn* c = static_cast<Conn*>(events[i].data.ptr);
            if (c == nullptr) take_queued(loop);
            else if (!c->dead) on_event(loop, c, events[i].events);
        }
        bury(loop);
        if (loop->timed) {
            loop->now = monotonic();
            expire(loop);
            bury(loop);
        }
    }
    close_all(loop);
    loop->answerer->forget();
    loop->running.store(false);
    if (failed) return nullptr;
    Py_RETURN_NONE;
}

bool queue_fd(LoopObject* loop, PyObject* args, bool refused)
{
    int fd;
    double since = -1;
    if (!PyArg_ParseTuple(args, refused ? "i:refuse" : "i|d:adopt", &fd, &since)) return false;
    if (fd < 0) {
        PyErr_SetString(PyExc_ValueError, "not a descriptor");
        return false;
    }
    if (since < 0) since = monotonic();
    bool taken = false;
    {
        Locked hold(loop->lock);
        if (!loop->ended) {
            try {
                if (refused) loop->refused->push_back(fd);
                else loop->inbox->emplace_back(fd, since);
                loop->held.fetch_add(1);
                taken = true;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    if (!taken) {
        ::close(fd);  // ours now all the same: a loop that has ended, or no memory to queue it
        return true;
    }
    wake(loop);
    return true;
}

PyObject* loop_adopt(PyObject* self, PyObject* args)
{
    return queue_fd(as_loop(self), args, false) ? Py_NewRef(Py_None) : nullptr;
}

PyObject* loop_refuse(PyObject* self, PyObject* args)
{
    return queue_fd(as_loop(self), args, true) ? Py_NewRef(Py_None) : nullptr;
}

PyObject* loop_evict(PyObject* self, PyObject*)
{
    LoopObject* loop = as_loop(self);
    {
        Locked hold(loop->lock);
        ++loop->evictions;
    }
    wake(loop);
    Py_RETURN_NONE;
}

PyObject* loop_idle_since(PyObject* self, PyObject*)
{
    LoopObject* loop = as_loop(self);
    double last = -1;
    {
        Locked hold(loop->lock);
        // Not the connection whose call runs: it is not idle, and its loop
        // could not close it before the call returns.
        Conn* c = loop->oldest;
        if (c != nullptr && c == loop->calling.load(std::memory_order_relaxed)) c = c->next;
        if (c != nullptr) last = c->last;
    }
    if (last < 0) Py_RETURN_NONE;
    return PyFloat_FromDouble(last);
}

PyObject* loop_stop(PyObject* self, PyObject* args)
{
    double drain = 0;
    if (!PyArg_ParseTuple(args, "|d:stop", &drain)) return nullptr;
    LoopObject* loop = as_loop(self);
    loop->drain_until.store(monotonic() + (drain > 0 ? drain : 0));
    loop->stopping.store(true);
    wake(loop);
    Py_RETURN_NONE;
}

// For a loop stuck in a call: every connection is shut both ways now, so
// its clients learn at once; the descriptors stay the loop's to close.
PyObject* loop_abort(PyObject* self, PyObject*)
{
    LoopObject* loop = as_loop(self);
    loop->stopping.store(true);
    {
        Locked hold(loop->lock);
        for (Conn* c = loop->oldest; c != nullptr; c = c->next) ::shutdown(c->fd, SHUT_RDWR);
    }
    wake(loop);
    Py_RETURN_NONE;
}

PyObject* loop_get_connections(PyObject* self, void*) { return PyLong_FromLong(as_loop(self)->held.load()); }

PyObject* loop_get_queued(PyObject* self, void*)
{
    LoopObject* loop = as_loop(self);
    Locked hold(loop->lock);
    return PyLong_FromSize_t(loop->inbox->size() + loop->refused->size());
}
PyObject* loop_get_busy_since(PyObject* self, void*) { return PyFloat_FromDouble(as_loop(self)->busy_since.load()); }
PyObject* loop_get_running(PyObject* self, void*) { return PyBool_FromLong(as_loop(self)->running.load()); }

// ---------------------------------------------------------------- the type

PyObject* loop_new(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    static const char* keywords[] = {"hub", nullptr};
    PyObject* hub;
    auto* state = static_cast<State*>(PyType_GetModuleState(type));
    if (state == nullptr) return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!:Loop", const_cast<char**>(keywords),
                                     reinterpret_cast<PyTypeObject*>(state->hub_type.get()), &hub))
        return nullptr;
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return PyErr_SetFromErrno(PyExc_OSError);
    const int wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (wakefd < 0 || ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &event) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        ::close(epfd);
        if (wakefd >= 0) ::close(wakefd);
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        ::close(epfd);
        ::close(wakefd);
        return nullptr;
    }
    LoopObject* loop = as_loop(self);
    loop->hub = reinterpret_cast<HubObject*>(Py_NewRef(hub));
    loop->epfd = epfd;
    loop->wakefd = wakefd;
    loop->answerer = new (std::nothrow) Answerer(loop->hub);
    loop->inbox = new (std::nothrow) std::vector<std::pair<int, double>>();
    loop->refused = new (std::nothrow) std::vector<int>();
    loop->graveyard = nullptr;
    new (&loop->held) std::atomic<long>(0);
    new (&loop->busy_since) std::atomic<double>(0);
    new (&loop->calling) std::atomic<Conn*>(nullptr);
    loop->ended = false;
    new (&loop->running) std::atomic<bool>(false);
    new (&loop->stopping) std::atomic<bool>(false);
    new (&loop->drain_until) std::atomic<double>(0);
    if (!loop->answerer || !loop->inbox || !loop->refused) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

int loop_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyObject*>(as_loop(self)->hub));
    return 0;
}

void loop_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    LoopObject* loop = as_loop(self);
    // A loop that never ran (or has ended) owns nothing but what is queued.
    if (loop->inbox != nullptr) {
        while (loop->oldest != nullptr) {
            Conn* c = loop->oldest;
            unlink_conn(loop, c);
            ::close(c->fd);
            delete c;
        }
        for (auto [fd, since] : *loop->inbox) ::close(fd);
        for (int fd : *loop->refused) ::close(fd);
    }
    bury(loop);
    delete loop->answerer;
    delete loop->inbox;
    delete loop->refused;
    if (loop->epfd >= 0) ::close(loop->epfd);
    if (loop->wakefd >= 0) ::close(loop->wakefd);
    Py_CLEAR(loop->hub);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef loop_methods[] = {
    {"run", loop_run, METH_NOARGS, PyDoc_STR("run(): serve until stop(); then close every connection.")},
    {"adopt", loop_adopt, METH_VARARGS,
     PyDoc_STR("adopt(fd, since=now): serve the connected socket `fd` (accepted at `since`); the loop owns it.")},
    {"refuse", loop_refuse, METH_VARARGS,
     PyDoc_STR("refuse(fd): answer the connected socket `fd` \"server busy\", then close it.")},
    {"evict", loop_evict, METH_NOARGS, PyDoc_STR("evict(): close the connection longest without traffic.")},
    {"idle_since", loop_idle_since, METH_NOARGS,
     PyDoc_STR("idle_since(): the last traffic of the connection longest without it; None for none.")},
    {"stop", loop_stop, METH_VARARGS,
     PyDoc_STR("stop(drain=0): read no more requests; answers not yet taken have `drain` seconds.")},
    {"abort", loop_abort, METH_NOARGS,
     PyDoc_STR("abort(): stop, and shut every connection now, even while a call runs.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef loop_getset[] = {
    {"connections", loop_get_connections, nullptr, PyDoc_STR("Connections owned or queued for this loop."),
     nullptr},
    {"queued", loop_get_queued, nullptr, PyDoc_STR("Connections given to this loop and not yet taken up."), nullptr},
    {"busy_since", loop_get_busy_since, nullptr,
     PyDoc_STR("When the call running now began (time.monotonic()); 0.0 between calls."), nullptr},
    {"running", loop_get_running, nullptr, PyDoc_STR("Whether run() is serving."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot loop_slots[] = {
    {Py_tp_doc, const_cast<char*>("Loop(hub)\n--\n\n"
                                  "One worker's event loop over the connections it owns.")},
    {Py_tp_new, reinterpret_cast<void*>(loop_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(loop_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(loop_traverse)},
    {Py_tp_methods, loop_methods},
    {Py_tp_getset, loop_getset},
    {0, nullptr},
};

PyType_Spec loop_spec = {
    "vesk._link.Loop",
    sizeof(LoopObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    loop_slots,
};

}  // namespace

Ref create_loop_type(PyObject* module)
{
    return Ref::steal(PyType_FromModuleAndSpec(module, &loop_spec, nullptr));
}

}  // namespace vesk::link
