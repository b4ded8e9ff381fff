// The steps of a Mux call (see mux.cpp): the socket's reads and writes, the
// connection's ending, a frame written (or left to the thread writing), and
// the reading in turn that hands each answer to its call.
#include "mux.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace vesk::link::mux {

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
    for (auto& [msgid, waiter] : c.table.calls) {
        waiter->done.store(true, std::memory_order_release);
        waiter->wake.ring();
    }
    c.table.calls.clear();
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

// Gives the answers to their calls, each sorted against the table.  Stops
// at the first message no call can be given, which ends the connection.
void hand_out(MuxObject* x, std::vector<Ref>& messages)
{
    Core& c = *x->core;
    std::vector<Answer> answers;
    answers.reserve(messages.size());
    Ref hello;                // the hello's answer, when it came: what the server offers
    std::string refused;      // a fault without an id: the server refused the connection
    std::string stray;
    {
        Hold hold(c.m);
        for (Ref& message : messages) {
            answers.push_back(c.table.sort(*x->state, std::move(message)));
            Answer& a = answers.back();
            if (a.kind == Answer::Stray) {
                stray = a.why;
                break;
            }
            if (a.kind == Answer::Goaway) {
                x->accepting.store(false);
                c.moving = true;
                continue;
            }
            if (a.kind == Answer::Refused) {
                refused = PyUnicode_AsUTF8(a.value.get()) ? PyUnicode_AsUTF8(a.value.get()) : "refused";
                break;
            }
            if (a.kind == Answer::Hello) {
                c.table.hello_id = kNoHello;
                if (!a.fault) hello = std::move(a.value);
                continue;
            }
            auto found = c.table.calls.find(a.msgid);
            if (found == c.table.calls.end()) continue;  // a late answer, for a call that stopped waiting
            Waiter* w = found->second;
            c.table.calls.erase(found);
            w->value = a.value.release();
            w->fault = a.kind == Answer::Fault;
            w->done.store(true, std::memory_order_release);
            w->wake.ring();
        }
        move_on(x);
    }
    PyErr_Clear();  // PyUnicode_AsUTF8 of a fault with surrogates
    if (hello) x->offered.store(offered_features(*x->state, hello.get()));
    if (!refused.empty()) end(x, Ending::Fault, refused);
    if (!stray.empty()) end(x, Ending::Protocol, stray_text(answers.back().message.get(), stray.c_str()));
}

// Cuts and decodes the whole frames the buffer holds and hands them out.
// False when the connection ended.
bool take_frames(MuxObject* x)
{
    Buffer& in = x->core->in;
    std::vector<Ref> answers;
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
        answers.push_back(std::move(message));
    }
    if (!answers.empty()) {
        x->last_answer.store(now(), std::memory_order_relaxed);
        hand_out(x, answers);
    }
    return !x->closed.load();
}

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

// Under `m`: a connection the server asked to move on, its calls all
// answered, shuts our side: the server answers what crossed its go-away,
// reads to our end and closes.
void move_on(MuxObject* x)
{
    Core& c = *x->core;
    if (!c.moving || c.shut || !c.table.calls.empty() || c.ending != Ending::None || foreign(x)) return;
    c.shut = true;
    ::shutdown(x->fd, SHUT_WR);
}

// Under `m`: when nobody reads and calls still wait, one of them is woken to read.
void pass_reading(Core& c)
{
    if (c.reading || c.ending != Ending::None || c.table.calls.empty()) return;
    c.table.calls.begin()->second->wake.ring();
}

// A call that stops waiting (its deadline, an interrupt): out of the table,
// and the server told when it listens for cancels.  True when its answer
// came after all.
bool give_up(MuxObject* x, Waiter& w, long long msgid)
{
    Core& c = *x->core;
    bool shut;
    {
        Hold hold(c.m);
        if (w.done) return true;
        c.table.calls.erase(msgid);
        pass_reading(c);
        move_on(x);
        shut = c.shut;
    }
    if ((x->offered.load() & kCancel) && !x->closed.load() && !shut) {
        PyObject* pending = PyErr_GetRaisedException();
        Buffer frame;
        if (cancel_frame(frame, *x->state, msgid, x->max_frame) == 0)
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
        if (c.reading || !c.table.calls.empty() || c.ending != Ending::None) return;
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

}  // namespace vesk::link::mux
