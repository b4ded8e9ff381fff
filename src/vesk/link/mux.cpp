// Mux: one connection that many threads share, with many calls in flight.
//
// call() takes the next message id, writes the request's frame whole (one
// writer at a time, so frames leave whole and in order) and waits for the
// answer with that id, in whatever order answers come.  There is no thread
// of our own: the calling threads take turns reading.  A caller that finds
// nobody reading becomes the reader: it reads, decodes and hands each answer
// to the thread waiting for it, until its own has come or its deadline has
// passed, and then wakes one of the threads still waiting to read next.
// Every other caller sleeps on a semaphore of its own until its answer is
// given to it, its deadline passes, or the connection ends.
//
// The connection ends once (end()): the peer closed it, a read or write
// failed, the server sent what no call can be given, or close().  Every
// waiting call is failed with what ended it, the socket is shut down so
// that a thread in poll() wakes, and the last thread to leave the
// connection closes the socket: nobody polls or reads a descriptor number
// the process may already have given to another file.
//
// Locks: `m` guards the table of waiting calls, who reads, the ending, and
// the count of threads inside; it is held only for short steps with no
// Python code run.  The locks do not spin: a thread that must wait for one
// lets its thread state go and sleeps (threads that take turns on a socket
// would otherwise spend their time yielding to each other).  `write_lock` keeps frames whole and in order; `io_lock`
// serialises the TLS object's reads and writes (one SSL object is not safe
// for both at once).  The read buffer belongs to whoever reads.
//
// After fork the child must never touch the parent's connection: a Mux made
// in another fork generation takes no lock, sends nothing and never shuts
// the socket down; calls raise NotSent (the caller opens its own).
#include "framer.hpp"

#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace vesk::link {

namespace {

constexpr std::size_t kChunk = 64 * 1024;       // the least room a read is given
constexpr std::size_t kKeepBuffer = 1024 * 1024;  // an emptied buffer larger than this is let go
constexpr double kSlice = 0.1;                  // the longest sleep between looks at signals
constexpr double kIdleProbe = 0.001;            // idle longer than this: look for a peer that went away
constexpr double kNever = std::numeric_limits<double>::infinity();

enum Feature : unsigned { kDeadline = 1, kCancel = 2, kGoaway = 4 };
constexpr struct {
    const char* name;
    unsigned bit;
} kFeatures[] = {{"deadline", kDeadline}, {"cancel", kCancel}, {"goaway", kGoaway}};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Why the connection ended; what each waiting call raises.
enum class Ending { None, Lost, Closed, Protocol, Fault, NoMemory };

// A lock for threads with a thread state: one that must wait for it waits
// detached, so that a thread stopping the world never waits for it.  Code
// that holds one runs no Python code, or (the TLS object's calls) holds only
// a lock nobody else takes while holding another.
class Mutex {
public:
    void lock()
    {
        if (mutex_.try_lock()) return;
        Py_BEGIN_ALLOW_THREADS
        mutex_.lock();
        Py_END_ALLOW_THREADS
    }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

class Hold {
public:
    explicit Hold(Mutex& mutex) : mutex_(&mutex) { mutex_->lock(); }
    ~Hold() { unlock(); }
    void unlock()
    {
        if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }
    void relock(Mutex& mutex)
    {
        mutex_ = &mutex;
        mutex_->lock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    Mutex* mutex_;
};

// A thread's wake-up: one thread sleeps on it, any thread rings it.  A bare
// futex, with no spinning: a thread that waits costs nothing until rung.
class Bell {
public:
    // Rung under `m` only: the sleeper cannot leave (and take the bell with
    // it) before the ringer lets `m` go.  A system call only for a sleeper.
    void ring()
    {
        if (state_.exchange(kRung, std::memory_order_release) == kAsleep)
            ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    // True when rung (now or within `seconds`); the ring is taken.
    bool wait(double seconds)
    {
        std::uint32_t idle = kIdle;
        if (!state_.compare_exchange_strong(idle, kAsleep, std::memory_order_acquire)) {
            state_.store(kIdle, std::memory_order_relaxed);
            return true;  // rung already
        }
        timespec left{};
        left.tv_sec = static_cast<time_t>(seconds);
        left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
        ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kAsleep, &left, nullptr, 0);
        return state_.exchange(kIdle, std::memory_order_acquire) == kRung;
    }

private:
    static constexpr std::uint32_t kIdle = 0, kRung = 1, kAsleep = 2;
    std::atomic<std::uint32_t> state_{kIdle};
};

// One waiting call, on its thread's stack.  Set under `m` (`done` last, so
// that its owner may read it without `m`), and rung under `m` too.
struct Waiter {
    Bell wake;
    std::atomic<bool> done{false};
    bool fault = false;
    PyObject* value = nullptr;  // owned: the result, or the fault's text; null when the connection ended
};

struct Core {
    Mutex m;
    // Guarded by `m`:
    std::unordered_map<long long, Waiter*> table;
    bool reading = false;
    int inside = 0;         // threads in call() or hello()
    bool released = false;  // the socket has been closed
    // Frames left for the thread writing now (see write_frame), under `out_lock`:
    Mutex out_lock;
    Buffer out;
    bool writing = false;
    Ending ending = Ending::None;
    std::string why;
    // The reader's:
    Buffer in;
};

struct MuxObject {
    PyObject_HEAD
    State* state;
    PyObject* sock;        // strong: the socket (a TLS one for `tls`)
    PyObject* want_read;   // TLS: ssl.SSLWantReadError and SSLWantWriteError
    PyObject* want_write;
    int fd;
    bool tls;
    std::size_t max_frame;
    std::size_t max_decoded;  // the decode budget of one answer
    unsigned long generation;
    std::atomic<bool> closed;     // an ending is set
    std::atomic<bool> accepting;  // takes new calls: not closed, no go-away
    std::atomic<unsigned> offered;
    std::atomic<long long> last_id;
    std::atomic<long long> hello_id;  // 0: none awaited
    std::atomic<double> last_answer;
    Mutex write_lock;
    Mutex io_lock;
    Core* core;
};

MuxObject* as_mux(PyObject* self) { return reinterpret_cast<MuxObject*>(self); }

bool foreign(const MuxObject* x) { return x->generation != fork_generation_now(); }

// ---------------------------------------------------------------- the socket

constexpr ssize_t kRaised = -100000;  // an exception is set

// A TLS call that raised: the direction to wait in when it wants one, else
// the exception stays set.
ssize_t tls_failed(MuxObject* x, short& want)
{
    if (PyErr_ExceptionMatches(x->want_read)) want = POLLIN;
    else if (PyErr_ExceptionMatches(x->want_write)) want = POLLOUT;
    else return kRaised;
    PyErr_Clear();
    return -EAGAIN;
}

// Non-blocking reads and writes: the count, -errno, or kRaised.  `want` is
// what to wait for when it would block.
ssize_t read_some(MuxObject* x, char* into, std::size_t n, short& want)
{
    want = POLLIN;
    if (!x->tls) return nonblocking([&] { return ::recv(x->fd, into, n, MSG_DONTWAIT); });
    Ref view = Ref::steal(PyMemoryView_FromMemory(into, static_cast<Py_ssize_t>(n), PyBUF_WRITE));
    if (!view) return kRaised;
    Hold hold(x->io_lock);
    Ref got = Ref::steal(PyObject_CallMethodOneArg(x->sock, x->state->names[kNameRecvInto], view.get()));
    hold.unlock();
    if (!got) return tls_failed(x, want);
    const Py_ssize_t count = PyLong_AsSsize_t(got.get());
    return count < 0 && PyErr_Occurred() ? kRaised : count;
}

ssize_t write_some(MuxObject* x, const char* from, std::size_t n, short& want)
{
    want = POLLOUT;
    if (!x->tls) return nonblocking([&] { return ::send(x->fd, from, n, MSG_DONTWAIT | MSG_NOSIGNAL); });
    Ref view = Ref::steal(PyMemoryView_FromMemory(const_cast<char*>(from), static_cast<Py_ssize_t>(n), PyBUF_READ));
    if (!view) return kRaised;
    Hold hold(x->io_lock);
    Ref sent = Ref::steal(PyObject_CallMethodOneArg(x->sock, x->state->names[kNameSend], view.get()));
    hold.unlock();
    if (!sent) return tls_failed(x, want);
    const Py_ssize_t count = PyLong_AsSsize_t(sent.get());
    return count < 0 && PyErr_Occurred() ? kRaised : count;
}

enum class Waited { Ready, TimedOut, Failed };

// Waits until the socket is ready for `events` or `deadline` passes, in
// slices short enough to see an interrupt.  Failed: a signal handler raised.
Waited wait_socket(MuxObject* x, short events, double deadline)
{
    const double left = deadline - now();
    if (left <= 0) return Waited::TimedOut;
    const int ms = static_cast<int>(std::ceil((left < kSlice ? left : kSlice) * 1000.0));
    pollfd entry{x->fd, events, 0};
    int ready;
    Py_BEGIN_ALLOW_THREADS
    ready = ::poll(&entry, 1, ms);
    if (ready < 0) ready = -errno;
    Py_END_ALLOW_THREADS
    if (PyErr_CheckSignals() < 0) return Waited::Failed;
    return Waited::Ready;  // or a slice ended: the caller looks again
}

// The text of the exception now set, taken.
std::string take_text()
{
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Ref text = Ref::steal(error ? PyObject_Str(error.get()) : nullptr);
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "an error without text";
    }
    return utf8;
}

// ---------------------------------------------------------------- the ending

// Ends the connection once: every waiting call fails with `kind`, and a
// thread waiting in poll() is woken.  Later endings are nothing.
void end(MuxObject* x, Ending kind, std::string why)
{
    Core& c = *x->core;
    Hold hold(c.m);
    if (c.ending != Ending::None) return;
    c.ending = kind;
    c.why = std::move(why);
    x->closed.store(true);
    x->accepting.store(false);
    for (auto& [msgid, waiter] : c.table) {
        waiter->done.store(true, std::memory_order_release);
        waiter->wake.ring();
    }
    c.table.clear();
    ::shutdown(x->fd, SHUT_RDWR);
}

// The socket's close, by the last thread to leave an ended connection.
void close_socket(MuxObject* x)
{
    PyObject* pending = PyErr_GetRaisedException();
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(x->sock, x->state->names[kNameClose]));
    if (!done) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

// A thread enters to use the connection (false: it has ended) and leaves.
bool enter(MuxObject* x)
{
    Core& c = *x->core;
    Hold hold(c.m);
    if (c.ending != Ending::None) return false;
    ++c.inside;
    return true;
}

void leave(MuxObject* x)
{
    Core& c = *x->core;
    bool last;
    {
        Hold hold(c.m);
        --c.inside;
        last = c.inside == 0 && c.ending != Ending::None && !c.released;
        if (last) c.released = true;
    }
    if (last) close_socket(x);
}

struct Inside {
    MuxObject* x;
    ~Inside() { leave(x); }
};

PyObject* raise_not_sent(MuxObject* x, const char* why)
{
    PyErr_SetString(x->state->not_sent.get(), why);
    return nullptr;
}

// What a call that the ending failed raises.
PyObject* raise_ending(MuxObject* x, PyObject* method)
{
    Core& c = *x->core;
    Ending kind;
    std::string why;
    {
        Hold hold(c.m);
        kind = c.ending;
        why = c.why;
    }
    switch (kind) {
    case Ending::Protocol:
        PyErr_SetString(x->state->protocol_error.get(), why.c_str());
        return nullptr;
    case Ending::Fault: {
        Ref text = Ref::steal(PyUnicode_FromString(why.c_str()));
        if (!text) return nullptr;
        PyObject* args[] = {Py_None, text.get()};
        Ref error = Ref::steal(PyObject_Vectorcall(x->state->remote_fault.get(), args, 2, nullptr));
        if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
        return nullptr;
    }
    case Ending::Closed:
        PyErr_SetString(x->state->connection_lost.get(), "the channel was closed");
        return nullptr;
    case Ending::NoMemory:
        PyErr_SetString(x->state->connection_lost.get(), "no memory for the server's answers");
        return nullptr;
    default:
        PyErr_Format(x->state->connection_lost.get(), "%U: %s", method, why.c_str());
        return nullptr;
    }
}

// ---------------------------------------------------------------- writing

enum class Wrote { Whole, NotStarted, Cut };

// One frame (or a run of whole frames), whole, waiting at most until
// `deadline`; the caller holds `write_lock`.  NotStarted and Cut leave an
// error set; Cut (part of the bytes left) has ended the connection: the
// stream's framing is lost.
Wrote write_whole(MuxObject* x, const char* data, std::size_t size, double deadline, const char* what)
{
    std::size_t done = 0;
    auto failed = [&](Ending kind, std::string why) {
        if (done == 0) PyErr_SetString(x->state->not_sent.get(), why.c_str());
        else PyErr_Format(x->state->connection_lost.get(), "%s: %s", what, why.c_str());
        end(x, kind, std::move(why));
        return done == 0 ? Wrote::NotStarted : Wrote::Cut;
    };
    while (done < size) {
        if (x->closed.load()) return failed(Ending::Lost, "the connection ended");
        short want;
        const ssize_t n = write_some(x, data + done, size - done, want);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == kRaised) return failed(Ending::Lost, take_text());
        if (n == -EINTR) {
            if (PyErr_CheckSignals() < 0) {
                if (done == 0) return Wrote::NotStarted;
                end(x, Ending::Lost, "a request was cut short");
                return Wrote::Cut;
            }
            continue;
        }
        if (n != -EAGAIN && n != -EWOULDBLOCK) return failed(Ending::Lost, std::strerror(static_cast<int>(-n)));
        const Waited waited = wait_socket(x, want, deadline);
        if (waited == Waited::Ready) continue;
        if (waited == Waited::TimedOut) PyErr_Format(PyExc_TimeoutError, "%s: the request could not be written in time", what);
        if (done == 0) return Wrote::NotStarted;
        end(x, Ending::Lost, "a request was cut short");
        return Wrote::Cut;
    }
    return Wrote::Whole;
}

// One request's frame onto the connection.  A thread that finds another
// writing leaves its frame to that one (copied behind the frames waiting
// there) instead of waiting for the socket in turn: the writing thread sends
// what came meanwhile after its own frame, in one write, until none is left.
// A frame left so has been handed to the connection: Whole.  If the
// connection fails before such frames leave, it ends, and their calls raise
// ConnectionLost (never sent twice, as any request handed over).
Wrote write_frame(MuxObject* x, const char* data, std::size_t size, double deadline, const char* what)
{
    Core& c = *x->core;
    {
        Hold hold(c.out_lock);
        if (c.writing) {
            if (x->closed.load()) {
                hold.unlock();
                PyErr_SetString(x->state->not_sent.get(), "the connection ended");
                return Wrote::NotStarted;
            }
            return c.out.append(data, size) ? Wrote::Whole : Wrote::NotStarted;  // MemoryError set
        }
        c.writing = true;
    }
    Hold hold(x->write_lock);
    const Wrote wrote = write_whole(x, data, size, deadline, what);
    Buffer batch;
    while (true) {
        {
            Hold out(c.out_lock);
            if (c.out.size() == 0) {
                c.writing = false;
                break;
            }
            batch.swap(c.out);
        }
        if (wrote != Wrote::Whole) end(x, Ending::Lost, "the connection failed before the requests could leave");
        else {
            PyObject* pending = PyErr_GetRaisedException();  // none: our own frame left
            if (write_whole(x, batch.data(), batch.size(), std::max(deadline, now() + 1.0), "requests") != Wrote::Whole)
                PyErr_Clear();  // the connection has ended: the calls of those requests raise
            PyErr_SetRaisedException(pending);
        }
        batch.clear();
    }
    return wrote;
}

// ---------------------------------------------------------------- reading

// One message of the server's, sorted before `m` is taken.
struct Answer {
    enum Kind { Result, Fault, Goaway, Stray } kind;
    long long msgid;  // 0: none
    Ref value;        // the result or the fault's text
    Ref message;      // the whole message, to show when no call can be given it
};

Answer sort_message(MuxObject* x, Ref message)
{
    PyObject* m = message.get();
    auto stray = [&] { return Answer{Answer::Stray, 0, Ref(), std::move(message)}; };
    if (!PyTuple_CheckExact(m) || PyTuple_GET_SIZE(m) != 3 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(m, 0)))
        return stray();
    PyObject* marker = PyTuple_GET_ITEM(m, 0);
    PyObject* id = PyTuple_GET_ITEM(m, 1);
    PyObject* value = PyTuple_GET_ITEM(m, 2);
    Answer::Kind kind;
    if (PyUnicode_Compare(marker, x->state->response.get()) == 0) kind = Answer::Result;
    else if (PyUnicode_Compare(marker, x->state->fault.get()) == 0 && PyUnicode_CheckExact(value)) kind = Answer::Fault;
    else if (PyUnicode_Compare(marker, x->state->names[kNameGoaway]) == 0 && id == Py_None) kind = Answer::Goaway;
    else return stray();
    long long msgid = 0;
    if (id != Py_None) {
        if (!PyLong_CheckExact(id)) return stray();
        int overflow = 0;
        msgid = PyLong_AsLongLongAndOverflow(id, &overflow);
        if (overflow != 0 || msgid <= 0) return stray();
    }
    else if (kind == Answer::Result) return stray();
    return {kind, msgid, Ref::borrow(value), std::move(message)};
}

void stray(MuxObject* x, PyObject* message, const char* why)
{
    Ref text = Ref::steal(PyObject_Repr(message));
    std::string shown = text && PyUnicode_AsUTF8(text.get()) ? PyUnicode_AsUTF8(text.get()) : "?";
    PyErr_Clear();
    if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
    end(x, Ending::Protocol, "the server's message " + shown + " " + why);
}

// The answer to our hello: the features the server offers.  A fault (a
// server that knows no hello) offers none.
void take_hello(MuxObject* x, const Answer& a)
{
    x->hello_id.store(0);
    if (a.kind != Answer::Result || !PyDict_CheckExact(a.value.get())) return;
    PyObject* features = nullptr;
    if (PyDict_GetItemRef(a.value.get(), x->state->names[kNameFeatures], &features) <= 0) {
        PyErr_Clear();
        return;
    }
    Ref held = Ref::steal(features);
    if (!PyTuple_CheckExact(features) && !PyList_CheckExact(features)) return;
    unsigned bits = 0;
    Ref items = Ref::steal(PySequence_Tuple(features));
    if (!items) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(items.get(), i);
        if (!PyUnicode_CheckExact(name)) continue;
        for (const auto& f : kFeatures)
            if (PyUnicode_CompareWithASCIIString(name, f.name) == 0) bits |= f.bit;
    }
    x->offered.store(bits);
}

// Gives the answers to their calls.  Stops at the first message no call can
// be given, which ends the connection.
void hand_out(MuxObject* x, std::vector<Answer>& answers)
{
    Core& c = *x->core;
    const long long hello = x->hello_id.load();
    PyObject* stray_message = nullptr;
    const char* stray_why = nullptr;
    std::string refused;  // a fault without an id: the server refused the connection
    {
        Hold hold(c.m);
        for (Answer& a : answers) {
            if (a.kind == Answer::Stray) {
                stray_message = a.message.get();
                stray_why = "is not an answer";
                break;
            }
            if (a.kind == Answer::Goaway) {
                x->accepting.store(false);
                continue;
            }
            if (a.msgid == 0) {
                refused = PyUnicode_AsUTF8(a.value.get()) ? PyUnicode_AsUTF8(a.value.get()) : "refused";
                break;
            }
            if (a.msgid == hello) continue;  // taken below, out of the lock
            auto found = c.table.find(a.msgid);
            if (found == c.table.end()) {
                if (a.msgid > x->last_id.load()) {
                    stray_message = a.message.get();
                    stray_why = "answers no request of this connection";
                    break;
                }
                continue;  // a late answer, for a call that stopped waiting
            }
            Waiter* w = found->second;
            c.table.erase(found);
            w->value = a.value.release();
            w->fault = a.kind == Answer::Fault;
            w->done.store(true, std::memory_order_release);
            w->wake.ring();
        }
    }
    PyErr_Clear();  // PyUnicode_AsUTF8 of a fault with surrogates
    if (hello != 0)
        for (Answer& a : answers)
            if (a.value && a.msgid == hello && a.kind != Answer::Stray) take_hello(x, a);
    if (!refused.empty()) end(x, Ending::Fault, refused);
    if (stray_message != nullptr) stray(x, stray_message, stray_why);
}

// Cuts and decodes the whole frames the buffer holds and hands them out.
// False when the connection ended.
bool take_frames(MuxObject* x)
{
    Buffer& in = x->core->in;
    std::vector<Answer> answers;
    while (in.has_header()) {
        const std::uint32_t size = in.announced();
        if (size > x->max_frame) {
            end(x, Ending::Protocol,
                "incoming frame of " + std::to_string(size) + " bytes exceeds the limit of " +
                    std::to_string(x->max_frame) + " bytes");
            return false;
        }
        if (!in.has_frame()) {
            if (!in.fit(kHeader + size)) {
                end(x, Ending::NoMemory, "no memory");
                return false;
            }
            break;
        }
        Ref message = decode_payload(*x->state, in.data() + kHeader, size, x->max_decoded);
        if (!message) {
            const bool protocol = PyErr_ExceptionMatches(x->state->protocol_error.get());
            std::string why = take_text();
            end(x, protocol ? Ending::Protocol : Ending::NoMemory, std::move(why));
            return false;
        }
        in.consume(kHeader + size, kKeepBuffer);
        answers.push_back(sort_message(x, std::move(message)));
        if (answers.back().kind == Answer::Stray) break;
    }
    if (!answers.empty()) {
        x->last_answer.store(now(), std::memory_order_relaxed);
        hand_out(x, answers);
    }
    return !x->closed.load();
}

enum class Turn { Answered, TimedOut, Raised, Ended };

// The reader's turn: reads and hands out answers until `w` is answered,
// `deadline` passes, a signal handler raises or the connection ends.
// `wait_first`: the socket is most likely empty (a request has just left
// and nothing else is in flight), so wait before reading.
Turn read_turn(MuxObject* x, Waiter& w, double deadline, bool wait_first)
{
    Core& c = *x->core;
    Buffer& in = c.in;
    auto answered = [&] { return w.done.load(std::memory_order_acquire); };
    while (true) {
        if (!take_frames(x)) return Turn::Ended;
        if (answered()) return Turn::Answered;
        if (!wait_first) {
            if (!in.make_room(kChunk, kHeader + x->max_frame)) {
                end(x, Ending::NoMemory, "no memory");
                return Turn::Ended;
            }
            const std::size_t room = in.room();
            short want;
            const ssize_t n = read_some(x, in.tail(), room, want);
            if (n > 0) {
                in.commit(static_cast<std::size_t>(n));
                // A read that did not fill the room has most likely emptied the socket
                // (a TLS record is read one at a time: read on until it wants more).
                wait_first = !x->tls && static_cast<std::size_t>(n) < room;
                continue;
            }
            if (n == 0) {
                end(x, Ending::Lost, in.size() != 0 ? "the server closed the connection in the middle of a frame"
                                                    : "the server closed the connection");
                return Turn::Ended;
            }
            if (n == kRaised) {
                end(x, Ending::Lost, take_text());
                return Turn::Ended;
            }
            if (n == -EINTR) {
                if (PyErr_CheckSignals() < 0) return Turn::Raised;
                continue;
            }
            if (n != -EAGAIN && n != -EWOULDBLOCK) {
                end(x, Ending::Lost, std::strerror(static_cast<int>(-n)));
                return Turn::Ended;
            }
            if (want == POLLOUT) {
                const Waited waited = wait_socket(x, POLLOUT, deadline);
                if (waited == Waited::TimedOut) return Turn::TimedOut;
                if (waited == Waited::Failed) return Turn::Raised;
                continue;
            }
        }
        wait_first = false;
        if (x->closed.load()) return Turn::Ended;
        const Waited waited = wait_socket(x, POLLIN, deadline);
        if (waited == Waited::TimedOut) return answered() ? Turn::Answered : Turn::TimedOut;
        if (waited == Waited::Failed) return Turn::Raised;
    }
}

// Under `m`: when nobody reads and calls still wait, one of them is woken to read.
void pass_reading(Core& c)
{
    if (c.reading || c.ending != Ending::None || c.table.empty()) return;
    c.table.begin()->second->wake.ring();
}

// A call that stops waiting (its deadline, an interrupt): out of the table,
// and the server told when it listens for cancels.  True when its answer
// came after all.
bool give_up(MuxObject* x, Waiter& w, long long msgid)
{
    Core& c = *x->core;
    {
        Hold hold(c.m);
        if (w.done) return true;
        c.table.erase(msgid);
        pass_reading(c);
    }
    if ((x->offered.load() & kCancel) && !x->closed.load()) {
        PyObject* pending = PyErr_GetRaisedException();
        Ref id = Ref::steal(PyLong_FromLongLong(msgid));
        Ref message = Ref::steal(id ? PyTuple_Pack(2, x->state->names[kNameCancel], id.get()) : nullptr);
        Buffer frame;
        if (message && encode_frame(frame, message.get(), x->max_frame) == 0)
            write_frame(x, frame.data(), frame.size(), now() + 1.0, "cancel");
        PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }
    return false;
}

// The answer's outcome for the calling thread: the result, or the exception
// set.  Takes the waiter's value.
PyObject* outcome(MuxObject* x, Waiter& w, PyObject* method)
{
    if (w.value == nullptr) return raise_ending(x, method);
    Ref value = Ref::steal(std::exchange(w.value, nullptr));
    if (!w.fault) return value.release();
    PyObject* args[] = {method, value.get()};
    Ref error = Ref::steal(PyObject_Vectorcall(x->state->remote_fault.get(), args, 2, nullptr));
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

PyObject* raise_timeout(PyObject* method, PyObject* timeout)
{
    PyErr_Format(PyExc_TimeoutError, "%U: no answer within %R s", method, timeout);
    return nullptr;
}

// Waits for the answer of the call `msgid`, reading in turn with the others.
PyObject* wait_answer(MuxObject* x, Waiter& w, long long msgid, PyObject* method, PyObject* timeout, double deadline,
                      bool alone)
{
    Core& c = *x->core;
    Hold hold(c.m);
    while (!w.done) {
        if (!c.reading) {
            c.reading = true;
            hold.unlock();
            const Turn turn = read_turn(x, w, deadline, alone && !x->tls);
            alone = false;
            hold.relock(c.m);
            c.reading = false;
            if (w.done) {
                pass_reading(c);
                break;
            }
            if (turn == Turn::Answered || turn == Turn::Ended) continue;
            hold.unlock();  // give_up() passes the reading on, once this call is out of the table
            // An interrupt wins over an answer that came meanwhile.
            if (give_up(x, w, msgid) && turn != Turn::Raised) return outcome(x, w, method);
            Py_CLEAR(w.value);
            return turn == Turn::TimedOut ? raise_timeout(method, timeout) : nullptr;
        }
        hold.unlock();
        const double left = deadline - now();
        bool woken = false;
        if (left > 0) {
            Py_BEGIN_ALLOW_THREADS
            woken = w.wake.wait(left < kSlice ? left : kSlice);
            Py_END_ALLOW_THREADS
        }
        const bool raised = !woken && PyErr_CheckSignals() < 0;
        if (raised || (!woken && deadline - now() <= 0)) {
            // An interrupt wins over an answer that came meanwhile.
            if (give_up(x, w, msgid) && !raised) return outcome(x, w, method);
            Py_CLEAR(w.value);
            return raised ? nullptr : raise_timeout(method, timeout);
        }
        hold.relock(c.m);
    }
    hold.unlock();
    return outcome(x, w, method);
}

// Before a call on a connection that sat idle (the caller inside): a peer that went away
// meanwhile (a server restart), or a go-away, is noticed before a request
// is written, so the call goes to a new connection instead of failing.
void look_while_idle(MuxObject* x)
{
    if (now() - x->last_answer.load(std::memory_order_relaxed) < kIdleProbe) return;
    Core& c = *x->core;
    {
        Hold hold(c.m);
        if (c.reading || !c.table.empty() || c.ending != Ending::None) return;
        c.reading = true;
    }
    char peek;
    const ssize_t n = ::recv(x->fd, &peek, 1, MSG_DONTWAIT | MSG_PEEK);
    const int error = errno;
    if (n == 0) end(x, Ending::Lost, "the server closed the connection");
    else if (n < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) end(x, Ending::Lost, std::strerror(error));
    else if (n > 0) {
        // Something came unasked: read what is there now, without waiting.
        Buffer& in = c.in;
        if (in.make_room(kChunk, kHeader + x->max_frame)) {
            short want;
            const ssize_t got = read_some(x, in.tail(), in.room(), want);
            if (got > 0) {
                in.commit(static_cast<std::size_t>(got));
                take_frames(x);
            }
            else if (got == 0) end(x, Ending::Lost, "the server closed the connection");
            else if (got == kRaised) end(x, Ending::Lost, take_text());
        }
    }
    x->last_answer.store(now(), std::memory_order_relaxed);
    Hold hold(c.m);
    c.reading = false;
    pass_reading(c);
}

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

    const long long msgid = x->last_id.fetch_add(1) + 1;
    ThreadFrame building;
    Buffer& frame = building.get();
    {
        Ref id = Ref::steal(PyLong_FromLongLong(msgid));
        if (!id) return nullptr;
        const bool with_deadline = deadline != kNever && (x->offered.load() & kDeadline);
        Ref message = Ref::steal(PyTuple_New(with_deadline ? 6 : 5));
        if (!message) return nullptr;
        PyTuple_SET_ITEM(message.get(), 0, Py_NewRef(x->state->request.get()));
        PyTuple_SET_ITEM(message.get(), 1, id.release());
        PyTuple_SET_ITEM(message.get(), 2, Py_NewRef(method));
        PyTuple_SET_ITEM(message.get(), 3, Py_NewRef(args));
        PyTuple_SET_ITEM(message.get(), 4, Py_NewRef(kwds));
        if (with_deadline) {
            Ref left = Ref::steal(PyFloat_FromDouble(std::max(deadline - now(), 1e-6)));
            Ref extra = Ref::steal(left ? PyDict_New() : nullptr);
            if (!extra || PyDict_SetItem(extra.get(), x->state->names[kNameDeadlineKey], left.get()) < 0) return nullptr;
            PyTuple_SET_ITEM(message.get(), 5, extra.release());
        }
        if (encode_frame(frame, message.get(), x->max_frame) < 0) return nullptr;
    }

    // In the table of waiting calls.
    Waiter w;
    bool alone;
    {
        Core& c = *x->core;
        Hold hold(c.m);
        if (c.ending != Ending::None) {
            hold.unlock();
            return raise_not_sent(x, "the connection ended");
        }
        c.table.emplace(msgid, &w);
        alone = c.table.size() == 1;
    }
    const char* what = PyUnicode_AsUTF8(method);
    if (what == nullptr) return nullptr;
    const Wrote wrote = write_frame(x, frame.data(), frame.size(), deadline, what);
    if (wrote != Wrote::Whole) {
        Core& c = *x->core;
        Hold hold(c.m);
        if (!w.done) c.table.erase(msgid);
        pass_reading(c);
        hold.unlock();
        Py_CLEAR(w.value);
        return nullptr;
    }
    return wait_answer(x, w, msgid, method, timeout, deadline, alone);
}

// hello(features): announces the features we understand; the answer comes
// with the others (until it has, requests stay plain).
PyObject* mux_hello(PyObject* self, PyObject* features)
{
    MuxObject* x = as_mux(self);
    if (foreign(x)) return raise_not_sent(x, "the connection was opened by the parent process");
    if (!enter(x)) return raise_not_sent(x, "the connection ended");
    Inside inside{x};
    const long long msgid = x->last_id.fetch_add(1) + 1;
    Ref body = Ref::steal(PyDict_New());
    if (!body || PyDict_SetItem(body.get(), x->state->names[kNameFeatures], features) < 0) return nullptr;
    Ref id = Ref::steal(PyLong_FromLongLong(msgid));
    Ref message = Ref::steal(id ? PyTuple_Pack(3, x->state->names[kNameHello], id.get(), body.get()) : nullptr);
    if (!message) return nullptr;
    Buffer frame;
    if (encode_frame(frame, message.get(), x->max_frame) < 0) return nullptr;
    x->hello_id.store(msgid);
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
    const unsigned bits = as_mux(self)->offered.load();
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return nullptr;
    for (const auto& f : kFeatures) {
        if (!(bits & f.bit)) continue;
        Ref name = Ref::steal(PyUnicode_FromString(f.name));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
    }
    return PyList_AsTuple(names.get());
}

PyObject* mux_get_in_flight(PyObject* self, void*)
{
    MuxObject* x = as_mux(self);
    if (foreign(x)) return PyLong_FromLong(0);
    Core& c = *x->core;
    Hold hold(c.m);
    return PyLong_FromSize_t(c.table.size());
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
    new (&x->last_id) std::atomic<long long>(0);
    new (&x->hello_id) std::atomic<long long>(0);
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
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mux_call)), METH_FASTCALL,
     PyDoc_STR("call(method, args, kwds, timeout): the result of the remote call; a fault raises its RemoteError,\n"
               "no answer within `timeout` seconds (None: no bound) TimeoutError, the connection's end\n"
               "ConnectionLost (or NotSent when the request was never written).")},
    {"hello", mux_hello, METH_O,
     PyDoc_STR("hello(features): tells the server which features this side understands; its answer sets `offered`.")},
    {"close", mux_close, METH_NOARGS,
     PyDoc_STR("close(): ends the connection: waiting calls raise ConnectionLost, the socket is closed.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef mux_getset[] = {
    {"closed", mux_get_closed, nullptr, PyDoc_STR("True once the connection has ended."), nullptr},
    {"accepting", mux_get_accepting, nullptr, PyDoc_STR("True while new calls may use the connection."), nullptr},
    {"offered", mux_get_offered, nullptr, PyDoc_STR("The features the server offered in answer to hello()."), nullptr},
    {"in_flight", mux_get_in_flight, nullptr, PyDoc_STR("The calls waiting for their answers."), nullptr},
    {"fd", mux_get_fd, nullptr, PyDoc_STR("The socket's descriptor."), nullptr},
    {"sock", mux_get_sock, nullptr, PyDoc_STR("The socket."), nullptr},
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

Ref create_mux_type(PyObject* module) { return Ref::steal(PyType_FromModuleAndSpec(module, &mux_spec, nullptr)); }

}  // namespace vesk::link
