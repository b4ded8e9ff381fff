// The calls going out of a Channel (channel.hpp): requests, the hello,
// cancels and deadlines, and the frames waiting to be written.
#include "channel.hpp"

#include <utility>

#include <sys/socket.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace vesk::link::channel {

double seconds_of(PyObject* clock)
{
    Ref now = Ref::steal(PyObject_CallNoArgs(clock));
    return now ? PyFloat_AsDouble(now.get()) : -1.0;
}

// The entries of calls that stopped waiting (cancelled, their answers not
// come yet) are let go, so that a server slow to answer them does not make
// the table grow.
bool sweep(ChannelObject* c)
{
    std::vector<std::pair<long long, Ref>> futures;
    {
        Locked hold(c->lock);
        futures.reserve(c->table.calls.size());
        for (auto& [msgid, call] : c->table.calls) futures.emplace_back(msgid, call.future.copy());
    }
    std::vector<long long> finished;
    for (auto& [msgid, future] : futures) {
        const int done = is_done(c, future.get());
        if (done < 0) return false;
        if (done) finished.push_back(msgid);
    }
    std::vector<Call> gone;
    {
        Locked hold(c->lock);
        for (long long msgid : finished) {
            auto at = c->table.calls.find(msgid);
            if (at == c->table.calls.end()) continue;
            gone.push_back(std::move(at->second));
            c->table.calls.erase(at);
        }
        std::erase_if(c->early, [&](const auto& entry) { return !c->table.calls.contains(entry.second); });
        c->sweep_at = std::max(kSweep, 2 * c->table.calls.size());
    }
    return true;
}

// Whether `type` keeps a call's place in slots of its own (`_channel` and
// `_msgid` member descriptors, as vesk.aio's futures do); -1 with an error.
int has_call_slots(PyTypeObject* type, const State& state)
{
    for (Name name : {kNameChannelSlot, kNameMsgidSlot}) {
        Ref member = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), state.names[name]));
        if (!member) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            return 0;
        }
        if (!Py_IS_TYPE(member.get(), &PyMemberDescr_Type)) return 0;
    }
    return 1;
}

// The frames held, written to the socket now (under the channel's lock);
// false when some are left (the socket is full, or failed: the caller's
// writer finds out which).
bool send_out(ChannelObject* c)
{
    if (c->generation != fork_counter().load(std::memory_order_relaxed)) return false;
    const int fd = c->fd;
    Buffer& out = c->out;
    const ssize_t n = nonblocking([&] { return ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (n <= 0) return false;
    out.consume(static_cast<std::size_t>(n), kKeepOut);
    return out.size() == 0;
}

// request(method, args, kwds, deadline=None, alone=False): the future of
// the call's answer; its request's frame waits to be taken.  `deadline` (by
// the loop's clock): sooner than the proxy's timeout makes it.  `alone`: the
// caller holds nothing unsent of its own, so when no other call waits the
// frame goes to the socket at once; what the socket does not take waits to
// be taken, and `flush` is told.  A request that cannot be encoded takes no
// id: its future has the exception.
PyObject* channel_request(PyObject* self, PyObject* const* argv, Py_ssize_t argc)
{
    ChannelObject* c = as_channel(self);
    if (argc < 3 || argc > 5) {
        PyErr_Format(PyExc_TypeError, "request() takes 3 to 5 arguments (%zd given)", argc);
        return nullptr;
    }
    PyObject* method = argv[0];
    if (!PyUnicode_CheckExact(method) || !PyTuple_CheckExact(argv[1]) || !PyDict_CheckExact(argv[2])) {
        PyErr_SetString(PyExc_TypeError, "request() takes a str, a tuple and a dict");
        return nullptr;
    }
    double given = kNever;
    if (argc >= 4 && argv[3] != Py_None) {
        given = PyFloat_AsDouble(argv[3]);
        if (given == -1.0 && PyErr_Occurred()) return nullptr;
    }
    int alone = 0;
    if (argc == 5 && (alone = PyObject_IsTrue(argv[4])) < 0) return nullptr;
    Ref create_future, clock, cancelled, partial, flush, future_type;
    long long msgid;
    unsigned offered;
    bool tells;
    {
        Locked hold(c->lock);
        create_future = Ref::borrow(c->create_future);
        clock = Ref::borrow(c->clock);
        cancelled = Ref::borrow(c->cancelled);
        partial = Ref::borrow(c->partial);
        flush = Ref::borrow(c->flush);
        future_type = Ref::borrow(c->future_type);
        tells = c->tells;
        msgid = c->table.last_id + 1;
        offered = c->offered;
    }
    if (!create_future) {
        PyErr_SetString(c->state->connection_lost.get(), "the connection was closed");
        return nullptr;
    }
    Ref future = Ref::steal(PyObject_CallNoArgs(create_future.get()));
    if (!future) return nullptr;
    double now = 0.0;
    if (c->timeout != kNever || given != kNever) {
        now = seconds_of(clock.get());
        if (now == -1.0 && PyErr_Occurred()) return nullptr;
    }
    const double usual = c->timeout == kNever ? kNever : now + c->timeout;
    const double deadline = std::min(usual, given);
    const double left = (offered & kDeadline) && deadline != kNever ? std::max(deadline - now, 1e-6) : -1.0;
    ThreadFrame building;
    Buffer& frame = building.get();
    bool ended, crowded = false;
    while (true) {
        frame.clear();
        if (request_frame(frame, *c->state, msgid, method, argv[1], argv[2], left, c->max_frame) < 0) {
            Ref error = take_raised();
            if (!settle(c, future.get(), kNameSetException, error.get())) return nullptr;
            return future.release();
        }
        Locked hold(c->lock);
        ended = c->ended;
        if (ended) break;
        if (c->table.last_id + 1 != msgid) {  // another thread's request took the id meanwhile
            msgid = c->table.last_id + 1;
            continue;
        }
        if (!c->out.append_within(frame.data(), frame.size(), SIZE_MAX)) {
            hold.unlock();
            return PyErr_NoMemory();
        }
        c->table.next_id();
        c->table.calls.emplace_hint(c->table.calls.end(), msgid, Call{future.copy(), Ref::borrow(method), deadline});
        if (deadline < usual) c->early.emplace_back(deadline, msgid);
        crowded = c->table.calls.size() > c->sweep_at;
        break;
    }
    if (ended) {
        Ref text = Ref::steal(PyUnicode_FromFormat("%U: the connection ended before the request was sent", method));
        Ref error = Ref::steal(text ? PyObject_CallOneArg(c->state->connection_lost.get(), text.get()) : nullptr);
        if (!error || !settle(c, future.get(), kNameSetException, error.get())) return nullptr;
        return future.release();
    }
    // A future of a type with slots for its call (vesk.aio's) says itself,
    // from its cancel(), that it was cancelled: it is given its place, also
    // before the server has said it takes cancels.  Any other is given a done
    // callback, which the loop runs a turn later for every call, cancelled or
    // not.  Which kind a type is is asked once.
    PyTypeObject* type = Py_TYPE(future.get());
    if (reinterpret_cast<PyObject*>(type) != future_type.get()) {
        const int slots = has_call_slots(type, *c->state);
        if (slots < 0) return nullptr;
        tells = slots != 0;
        Ref before;  // let go after the lock
        Locked hold(c->lock);
        before = Ref::steal(std::exchange(c->future_type, Py_NewRef(reinterpret_cast<PyObject*>(type))));
        c->tells = tells;
    }
    if (tells || (offered & kCancel)) {
        const auto& names = c->state->names;
        Ref id = Ref::steal(PyLong_FromLongLong(msgid));
        if (!id) return nullptr;
        if (tells) {
            if (PyObject_SetAttr(future.get(), names[kNameChannelSlot], self) < 0 ||
                PyObject_SetAttr(future.get(), names[kNameMsgidSlot], id.get()) < 0)
                return nullptr;
        }
        else {
            Ref callback = Ref::steal(PyObject_CallFunctionObjArgs(partial.get(), cancelled.get(), id.get(), nullptr));
            if (!callback || !Ref::steal(PyObject_CallMethodOneArg(future.get(), names[kNameAddDoneCallback],
                                                                   callback.get())))
                return nullptr;
        }
    }
    // Written now, when nothing can come between the write and telling `flush`.
    bool unsent = false;
    if (alone) {
        Locked hold(c->lock);
        if (!c->ended && c->fd >= 0 && c->table.calls.size() == 1 && c->out.size() != 0) unsent = !send_out(c);
    }
    if (unsent && flush && !Ref::steal(PyObject_CallNoArgs(flush.get()))) return nullptr;
    if (crowded && !sweep(c)) return nullptr;
    return future.release();
}

// hello(): the hello's frame waits to be taken; its answer says what the
// server offers (until then requests are the plain five-element ones).
PyObject* channel_hello(PyObject* self, PyObject*)
{
    ChannelObject* c = as_channel(self);
    Buffer frame;
    if (hello_frame(frame, *c->state, kHelloId, c->max_frame) < 0) return nullptr;
    Locked hold(c->lock);
    if (!c->out.append_within(frame.data(), frame.size(), SIZE_MAX)) {
        hold.unlock();
        return PyErr_NoMemory();
    }
    c->table.hello_id = kHelloId;
    Py_RETURN_NONE;
}

// The cancels of `ended` behind the frames not yet taken, when the server
// listens for them and our side is still open.  Whether any was.
bool put_cancels(ChannelObject* c, const std::vector<long long>& ended)
{
    Buffer frames;
    for (long long msgid : ended)
        if (cancel_frame(frames, *c->state, msgid, c->max_frame) < 0) return false;
    Locked hold(c->lock);
    if (c->ended || c->shut || !(c->offered & kCancel) || frames.size() == 0) return false;
    return c->out.append_within(frames.data(), frames.size(), SIZE_MAX);
}

// cancelled(msgid, future): told by a call's future when it is cancelled
// (or its done callback).  A call its caller cancelled leaves the table, and
// the server need not finish it.
PyObject* channel_cancelled(PyObject* self, PyObject* const* argv, Py_ssize_t argc)
{
    ChannelObject* c = as_channel(self);
    if (argc != 2) {
        PyErr_SetString(PyExc_TypeError, "cancelled() takes a message id and a future");
        return nullptr;
    }
    const long long msgid = PyLong_AsLongLong(argv[0]);
    if (msgid == -1 && PyErr_Occurred()) return nullptr;
    Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(argv[1], c->state->names[kNameCancelled]));
    if (!cancelled) return nullptr;
    const int yes = PyObject_IsTrue(cancelled.get());
    if (yes <= 0) return yes < 0 ? nullptr : Py_NewRef(Py_None);
    Call gone;
    Ref flush;
    {
        Locked hold(c->lock);
        if (c->ended) Py_RETURN_NONE;
        auto at = c->table.calls.find(msgid);
        if (at != c->table.calls.end()) {
            gone = std::move(at->second);
            c->table.calls.erase(at);
        }
        flush = Ref::borrow(c->flush);
    }
    if (!put_cancels(c, {msgid})) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    if (flush && !Ref::steal(PyObject_CallNoArgs(flush.get()))) return nullptr;
    Py_RETURN_NONE;
}

// expire(): fails the calls whose deadline has passed (their cancels wait
// to be taken) and gives when the next one falls due, or None.
PyObject* channel_expire(PyObject* self, PyObject*)
{
    ChannelObject* c = as_channel(self);
    Ref clock, shown;
    {
        Locked hold(c->lock);
        clock = Ref::borrow(c->clock);
        shown = Ref::borrow(c->shown_timeout);
    }
    if (!clock) Py_RETURN_NONE;
    const double now = seconds_of(clock.get());
    if (now == -1.0 && PyErr_Occurred()) return nullptr;
    std::vector<std::pair<long long, Call>> due;
    double next = kNever;
    {
        Locked hold(c->lock);
        auto& calls = c->table.calls;
        // A call's deadline is its time of sending and the same timeout, so
        // the calls are in deadline order: the due ones lead, and the first
        // that is not due ends the search.  Those that waited to be sent
        // are apart, in `early`.
        while (!calls.empty() && calls.begin()->second.deadline <= now) {
            due.emplace_back(calls.begin()->first, std::move(calls.begin()->second));
            calls.erase(calls.begin());
        }
        std::size_t kept = 0;
        for (auto [deadline, msgid] : c->early) {
            auto at = calls.find(msgid);
            if (at == calls.end()) continue;
            if (deadline <= now) {
                due.emplace_back(msgid, std::move(at->second));
                calls.erase(at);
                continue;
            }
            c->early[kept++] = {deadline, msgid};
            next = std::min(next, deadline);
        }
        c->early.resize(kept);
        if (!calls.empty()) next = std::min(next, calls.begin()->second.deadline);
    }
    std::vector<long long> ended;
    Ref raised;
    for (auto& [msgid, call] : due) {
        const int done = is_done(c, call.future.get());
        if (done != 0) {
            if (done < 0) given_up(raised);
            continue;
        }
        Ref error = Ref::steal(PyObject_CallFunction(PyExc_TimeoutError, "N",
                                                     PyUnicode_FromFormat("%U: no answer within %S s",
                                                                          call.method.get(), shown.get())));
        if (!error || !settle(c, call.future.get(), kNameSetException, error.get())) given_up(raised);
        else ended.push_back(msgid);
    }
    if (!ended.empty() && !put_cancels(c, ended) && PyErr_Occurred()) given_up(raised);
    if (raised) {
        PyErr_SetRaisedException(raised.release());
        return nullptr;
    }
    if (next == kNever) Py_RETURN_NONE;
    return PyFloat_FromDouble(next);
}

// fail(text, cause=None): every waiting call fails with ConnectionLost(text).
PyObject* channel_fail(PyObject* self, PyObject* args)
{
    ChannelObject* c = as_channel(self);
    PyObject* text = nullptr;
    PyObject* cause = Py_None;
    if (!PyArg_ParseTuple(args, "U|O:fail", &text, &cause)) return nullptr;
    Failure failure{c->state->connection_lost.get(), Ref::borrow(text), cause == Py_None ? Ref() : Ref::borrow(cause)};
    Ref raised;
    fail_calls(c, failure, false, raised);
    return finish(raised);
}

// waiting(): the futures of the calls still waiting.
PyObject* channel_waiting(PyObject* self, PyObject*)
{
    ChannelObject* c = as_channel(self);
    std::vector<Ref> futures;
    {
        Locked hold(c->lock);
        futures.reserve(c->table.calls.size());
        for (auto& [msgid, call] : c->table.calls) futures.push_back(call.future.copy());
    }
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (Ref& future : futures) {
        const int done = is_done(c, future.get());
        if (done < 0 || (done == 0 && PyList_Append(list.get(), future.get()) < 0)) return nullptr;
    }
    return list.release();
}

// take(): the frames not yet taken, as bytes (empty when there are none).
PyObject* channel_take(PyObject* self, PyObject*)
{
    ChannelObject* c = as_channel(self);
    Buffer frames;
    {
        Locked hold(c->lock);
        frames.swap(c->out);
    }
    PyObject* bytes = PyBytes_FromStringAndSize(frames.data(), static_cast<Py_ssize_t>(frames.size()));
    if (bytes == nullptr) {
        // The frames stay, ahead of any written meanwhile, for the next take().
        Locked hold(c->lock);
        if (c->out.size() != 0 && !frames.append_within(c->out.data(), c->out.size(), SIZE_MAX)) return nullptr;
        c->out.swap(frames);
        return nullptr;
    }
    if (frames.capacity() > kKeepOut) return bytes;
    frames.clear();
    Locked hold(c->lock);
    if (c->out.size() == 0) c->out.swap(frames);  // its memory kept for the next frames
    return bytes;
}

}  // namespace vesk::link::channel
