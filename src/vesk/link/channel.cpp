// Channel (channel.hpp): the Python type, the socket, and the answers
// coming in from it or from the transport's bytes.
#include "channel.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <utility>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
// Where the platform has no such flag, 0 adds nothing to the flags channel_send() passes.
#define MSG_NOSIGNAL 0
#endif

namespace vesk::link::channel {

namespace {

// Bound through fork_counter(), whose local static is built on first use, so the reference is good
// whatever order the program's globals are initialised in.
std::atomic<unsigned long>& fork_generation = fork_counter();

// POSIX lets the two codes differ, so both are tested.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Builds the exception by raising it, since PyErr_SetFromErrno() picks the OSError subclass for
// the code (ECONNRESET gives ConnectionResetError), then takes it off the thread so it can be
// passed on as an object.
Ref os_error(int error)
{
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    return take_raised();
}

}  // namespace

// ---------------------------------------------------------------- futures

int is_done(ChannelObject* c, PyObject* future)
{
    // Three answers: 1 done, 0 still waiting, -1 with a Python exception set, whether done()
    // itself raised or the truth of its result could not be told.
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, c->state->names[kNameDone]));
    return done ? PyObject_IsTrue(done.get()) : -1;
}

// Gives the future its result or its exception, `how` naming the method to call. True also when
// the future was already done, for instance cancelled by its owner: the value is then dropped.
// False means a Python exception is set, which the caller has to take up.
bool settle(ChannelObject* c, PyObject* future, Name how, PyObject* value)
{
    // Asked first because set_result() and set_exception() raise on an asyncio future that is
    // already done.
    const int done = is_done(c, future);
    if (done != 0) return done > 0;
    return static_cast<bool>(Ref::steal(PyObject_CallMethodOneArg(future, c->state->names[how], value)));
}

// Fails the waiting calls in two steps: the table is emptied under the lock, then the futures are
// settled without it, since settling runs Python code that may come back into this channel. With
// `end` the channel also stops taking answers; without it, it goes on with an empty table. An
// error met on one call goes to given_up() and the loop carries on, so one bad future does not
// leave the others waiting.
void fail_calls(ChannelObject* c, const Failure& failure, bool end, Ref& raised)
{
    Table::Calls calls;
    {
        Locked hold(c->lock);
        // After the swap the calls belong to this function alone: an answer arriving now finds no
        // entry, and an entry added meanwhile is not failed by the loop below.
        calls.swap(c->table.calls);
        c->early.clear();
        if (end) {
            c->ended = true;
            c->buffer.release();
        }
    }
    for (auto& [msgid, call] : calls) {
        // Looked at before the exception is built, so a finished future costs none; settle() asks
        // again, because building the exception can run Python code.
        const int done = is_done(c, call.future.get());
        if (done != 0) {
            if (done < 0) given_up(raised);
            continue;
        }
        // failure.error() is called anew for each future. A null text means the message itself
        // could not be made, and the MemoryError below stands in.
        Ref error = failure.text ? failure.error() : Ref();
        if (!error) {
            // No memory for the exception: the call still fails, with MemoryError.
            given_up(raised);
            error = Ref::borrow(PyExc_MemoryError);
        }
        if (!settle(c, call.future.get(), kNameSetException, error.get())) given_up(raised);
    }
}

// A ConnectionLost failure with this text. If the string cannot be made, `text` is null and the
// exception stays set; end_channel() looks for that and hands it to given_up().
Failure lost_failure(ChannelObject* c, const char* text, Ref cause = Ref())
{
    return {c->state->connection_lost.get(), Ref::steal(PyUnicode_FromString(text)), std::move(cause)};
}

// The channel's end, found while reading: the calls fail, then `lost` is
// told `told` (None for the server's close).  Nothing when the owner has
// closed the channel meanwhile.
void end_channel(ChannelObject* c, const Failure& failure, PyObject* told, Ref& raised)
{
    // An own reference, taken under the lock: channel_close() on another thread may empty the
    // field at any moment, and the callable must outlive the call below. It is null once the
    // channel was closed or cleared.
    Ref lost;
    {
        Locked hold(c->lock);
        lost = Ref::borrow(c->lost);
    }
    if (!failure.text) given_up(raised);  // no memory for the text
    // The calls fail before `lost` is told, so the callback finds their futures settled and the
    // channel marked as ended.
    fail_calls(c, failure, true, raised);
    // Tested after the calls have failed, because settling their futures may itself have led the
    // owner to close the channel.
    if (lost && !c->closed.load(std::memory_order_acquire)) {
        if (!Ref::steal(PyObject_CallOneArg(lost.get(), told))) given_up(raised);
    }
}

// The end for the exception now raised by reading (ProtocolError: a frame
// refused or past the budget; MemoryError).
void end_raised(ChannelObject* c, Ref& raised)
{
    // Taken off the thread first: the Python calls that follow must not run with an exception
    // pending.
    Ref error = take_raised();
    if (PyErr_GivenExceptionMatches(error.get(), c->state->protocol_error.get())) {
        // The waiting calls get a ProtocolError made from the message, while `lost` is given the
        // original exception object.
        Failure failure{c->state->protocol_error.get(), Ref::steal(PyObject_Str(error.get()))};
        end_channel(c, failure, error.get(), raised);
    }
    else end_channel(c, lost_failure(c, "no memory for the server's answers"), error.get(), raised);
}

// ---------------------------------------------------------------- answers

// One message of the server's, given where it goes.  False once the channel ended.
bool deliver(ChannelObject* c, Ref message, Ref& raised)
{
    // Works in two steps. Under the lock the message is sorted and its call leaves the table;
    // after it, the Python side is told, so a future's or callback's code can use the channel
    // without meeting a held lock.
    Answer a{Answer::Stray};
    Call call;
    bool found = false;
    {
        Locked hold(c->lock);
        // Another thread, or a callback run for the message before, may have ended the channel
        // since the frames were cut.
        if (c->ended) return false;
        a = c->table.sort(*c->state, std::move(message));
        if (a.kind == Answer::Result || a.kind == Answer::Fault) {
            auto at = c->table.calls.find(a.msgid);
            if (at != c->table.calls.end()) {
                // Out of the table before the future is settled, so one call is settled from here
                // at most once: a second answer with the same id finds no entry.
                call = std::move(at->second);
                c->table.calls.erase(at);
                found = true;
            }
        }
        else if (a.kind == Answer::Hello) {
            // The hello has its answer, so its id is no longer waited for.
            c->table.hello_id = kNoHello;
        }
    }
    switch (a.kind) {
    case Answer::Result:
        // An answer whose call has left the table is dropped, and the channel goes on.
        if (found && !settle(c, call.future.get(), kNameSetResult, a.value.get())) given_up(raised);
        return true;
    case Answer::Fault: {
        if (!found) return true;  // a late answer, for a call that stopped waiting
        // The exception is built from the method kept with the call and the fault that came in, so
        // the caller can tell which request failed.
        PyObject* args[] = {call.method.get(), a.value.get()};
        Ref error = Ref::steal(PyObject_Vectorcall(c->state->remote_fault.get(), args, 2, nullptr));
        if (!error || !settle(c, call.future.get(), kNameSetException, error.get())) given_up(raised);
        return true;
    }
    case Answer::Hello: {
        // A server that knows no hello answers it with a fault, and offers nothing.
        const unsigned bits = a.fault ? 0 : offered_features(*c->state, a.value.get());
        // Taken again just to store the bits; offered_features() has run without the lock.
        Locked hold(c->lock);
        c->offered = bits;
        return true;
    }
    case Answer::Goaway: {
        Ref moved;
        {
            Locked hold(c->lock);
            moved = Ref::borrow(c->moved);
        }
        // A go-away does not end the channel: even if the callback raises, the messages behind it
        // are still delivered.
        if (moved && !Ref::steal(PyObject_CallNoArgs(moved.get()))) given_up(raised);
        return true;
    }
    case Answer::Refused: {
        // The server refused the connection (a limit, an unreadable frame)
        // and closes it: every call waiting on it fails alike.
        Failure failure{c->state->remote_fault.get(), Ref::borrow(a.value.get()), Ref(), true};
        // An exception object for `lost`, apart from those fail_calls() makes for the futures.
        // Without memory for it, `lost` is told None.
        Ref told = failure.error();
        if (!told) given_up(raised);
        end_channel(c, failure, told ? told.get() : Py_None, raised);
        return false;
    }
    case Answer::Stray: {
        // The server does not speak this protocol: no answer on the
        // connection can be trusted.
        const std::string text = stray_text(a.message.get(), a.why);
        Failure failure{c->state->protocol_error.get(), Ref::steal(PyUnicode_FromString(text.c_str()))};
        Ref told = failure.text ? failure.error() : Ref();
        // With a null text nothing is handed over here, as end_channel() takes up that error
        // itself; otherwise one failure would be given up twice.
        if (failure.text && !told) given_up(raised);
        end_channel(c, failure, told ? told.get() : Py_None, raised);
        return false;
    }
    }
    return true;
}

// The messages of the frames cut, each given where it goes, until the
// channel ends or its owner closes it.
void deliver_all(ChannelObject* c, Cut& cut, Ref& raised)
{
    // `closed` is read before each message because the callbacks of the last one may have closed
    // the channel; the remaining messages are then dropped.
    while (!cut.done() && !c->closed.load(std::memory_order_acquire)) {
        Ref message = cut.next(*c->state, c->max_decoded);
        // No message means an exception is set. The messages before it keep their delivery, the
        // ones behind it are lost with the channel.
        if (!message) {
            end_raised(c, raised);
            return;
        }
        if (!deliver(c, std::move(message), raised)) return;
    }
}

// What a cut that refused the bytes raises.
void set_cut_error(ChannelObject* c, Cut::Result result, const Cut& cut)
{
    // Raises MemoryError or ProtocolError; end_raised(), which both callers run next, chooses the
    // calls' failure by that type.
    if (result == Cut::NoMemory) PyErr_NoMemory();
    else
        PyErr_Format(c->state->protocol_error.get(), "incoming frame of %lu bytes exceeds the limit of %zu bytes",
                     static_cast<unsigned long>(cut.refused), c->max_frame);
}

// Does one recv() of at most kChunk bytes and cuts it into frames under the lock, then delivers
// them without it. Bytes left in the socket keep it readable, so a level-triggered loop calls
// again. The outcomes are kept in locals and sorted out below: parent's connection, server's
// close, socket error, refused bytes, and last the normal case.
PyObject* channel_read_ready(PyObject* self, PyObject*)
{
    ChannelObject* c = as_channel(self);
    char chunk[kChunk];
    Cut cut;
    Cut::Result result = Cut::Ok;
    ssize_t n = 0;
    bool parent = false;  // the connection is the parent process's
    {
        Locked hold(c->lock);
        if (c->fd < 0 || c->ended) Py_RETURN_NONE;
        // A channel made when the counter stood at 0 finds 1 in a forked child. The child must not
        // recv(): parent and child share the socket, and bytes taken here would be missing from
        // the parent's answers.
        if (c->generation != fork_generation.load(std::memory_order_relaxed)) parent = true;
        else {
            const int fd = c->fd;
            // A failure comes back as the negated errno, which is why -n is what would_block() and
            // os_error() are given.
            n = nonblocking([&] { return ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT); });
            // Nothing to read after all: the channel stays as it was and the loop calls again.
            if (n < 0 && would_block(static_cast<int>(-n))) Py_RETURN_NONE;
            // Cut under the lock, since a partial frame is kept in c->buffer between reads. `true`
            // says the bytes will not change: chunk is not written again before this function
            // returns, so frames need no copy.
            if (n > 0) result = cut_frames(c->buffer, c->max_frame, chunk, static_cast<std::size_t>(n), true, cut);
        }
    }
    Ref raised;
    if (parent) {
        PyErr_SetString(PyExc_ConnectionResetError, "the connection was opened by the parent process");
        Ref error = take_raised();
        end_channel(c, lost_failure(c, "connection lost: the connection was opened by the parent process", error.copy()),
                    error.get(), raised);
        return finish(raised);
    }
    // For a stream socket and a non-empty chunk, 0 is the peer's orderly close. It is no error, so
    // `lost` is told None, yet calls still waiting fail.
    if (n == 0) {
        end_channel(c, lost_failure(c, "the server closed the connection"), Py_None, raised);
        return finish(raised);
    }
    if (n < 0) {
        Ref error = os_error(static_cast<int>(-n));
        Ref text = Ref::steal(PyUnicode_FromFormat("connection lost: %S", error.get()));
        // The calls get ConnectionLost with the OSError as its cause; `lost` is given the OSError
        // itself.
        Failure failure{c->state->connection_lost.get(), std::move(text), error.copy()};
        end_channel(c, failure, error.get(), raised);
        return finish(raised);
    }
    // When the cut is refused, deliver_all() is not reached, so no message from this read is
    // delivered.
    if (result != Cut::Ok) {
        set_cut_error(c, result, cut);
        end_raised(c, raised);
        return finish(raised);
    }
    // A callback that raises does not cost the frames behind it their calls
    // (the bytes are read): the first error is raised at the end.
    deliver_all(c, cut, raised);
    return finish(raised);
}

// The same path as channel_read_ready() after its recv(), for a channel whose bytes come from a
// transport. Bytes fed after the end are ignored without an error.
PyObject* channel_feed(PyObject* self, PyObject* data)
{
    ChannelObject* c = as_channel(self);
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    Cut cut;
    Cut::Result result;
    {
        Locked hold(c->lock);
        if (c->ended) {
            // Unlocked before the view is released, since releasing can run the exporter's code.
            hold.unlock();
            PyBuffer_Release(&view);
            Py_RETURN_NONE;
        }
        // Bytes cannot change under us; anything else the caller may still
        // write to while its frames are decoded, so those are copied.
        result = cut_frames(c->buffer, c->max_frame, static_cast<const char*>(view.buf),
                            static_cast<std::size_t>(view.len), PyBytes_CheckExact(data), cut);
    }
    Ref raised;
    if (result != Cut::Ok) {
        set_cut_error(c, result, cut);
        end_raised(c, raised);
    }
    else deliver_all(c, cut, raised);
    // Not before delivery is over: the frames cut from a bytes object may still point into the
    // view.
    PyBuffer_Release(&view);
    return finish(raised);
}

// Tries one send and reports how much went, so the caller keeps the rest: of 1000 bytes it may
// return 400, and 0 when the socket is full. A failure raises but does not end the channel here;
// the calls stay in the table.
PyObject* channel_send(PyObject* self, PyObject* data)
{
    ChannelObject* c = as_channel(self);
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    ssize_t n = -1;
    // Holds a positive errno, or -1 as this function's own mark for a connection opened before a
    // fork. No errno is negative, so the two cannot meet.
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
    // Set again from the local, as the calls since send(), PyBuffer_Release() among them, may have
    // changed errno.
    errno = error;
    return PyErr_SetFromErrno(PyExc_OSError);
}

// Takes the references and the calls out (to be let go after the lock).
struct Taken {
// One Ref per name in VESK_CHANNEL_REFS. take_all() and channel_traverse() expand the same list,
// so a reference added there is also taken and visited.
#define VESK_CHANNEL_REF(name) Ref name;
    VESK_CHANNEL_REFS(VESK_CHANNEL_REF)
#undef VESK_CHANNEL_REF
    Table::Calls calls;
};

// The caller holds the lock. References are only moved here, so no finalizer runs under it; they
// are dropped when `taken` goes out of scope. A second call finds null pointers and an empty
// table.
void take_all(ChannelObject* c, Taken& taken)
{
#define VESK_CHANNEL_TAKE(name) taken.name = Ref::steal(std::exchange(c->name, nullptr));
    VESK_CHANNEL_REFS(VESK_CHANNEL_TAKE)
#undef VESK_CHANNEL_TAKE
    taken.calls.swap(c->table.calls);
    c->early.clear();
    c->ended = true;
    c->buffer.release();
    c->out.release();
}

// Closes the descriptor and drops the references (the calls still in the
// table are the caller's to have failed first); again is nothing.
PyObject* channel_close(PyObject* self, PyObject*)
{
    ChannelObject* c = as_channel(self);
    // Set before waiting for the lock, so a delivery under way on another thread stops at its next
    // message and end_channel() no longer calls `lost`. The release store pairs with their acquire
    // loads.
    c->closed.store(true, std::memory_order_release);
    int fd;
    // Declared outside the locked block, so the references go at the function's return, when any
    // Python code they set off can take the lock.
    Taken taken;
    {
        Locked hold(c->lock);
        // Leaving -1 behind means the descriptor is closed once, even when close() is called
        // twice. A second ::close() could hit a number the system has since given to something
        // else.
        fd = std::exchange(c->fd, -1);
        take_all(c, taken);
    }
    // Reads, sends and looks use the descriptor while holding the lock, so none is still on it
    // here, and later ones see -1.
    if (fd >= 0) ::close(fd);
    Py_RETURN_NONE;
}

// Whether read_ready() has something to take now: bytes, the end of the
// stream or a failure (a look, without taking anything).  Under the lock.
bool readable_now(ChannelObject* c)
{
    if (c->fd < 0 || c->ended) return false;
    // After a fork read_ready() has the channel's end to report, so this counts as readable
    // without touching the shared socket.
    if (c->generation != fork_generation.load(std::memory_order_relaxed)) return true;
    char peek;
    const int fd = c->fd;
    // MSG_PEEK leaves the byte for the real read. 1 (a byte), 0 (end of stream) and -ECONNRESET
    // all count as readable; -EAGAIN does not.
    const ssize_t n = nonblocking([&] { return ::recv(fd, &peek, 1, MSG_DONTWAIT | MSG_PEEK); });
    return n >= 0 || !would_block(static_cast<int>(-n));
}

// stale(seconds): the look before a request goes on a connection no call
// waits on.  Whether, `seconds` or more after the last look, the socket has
// something to read (the server's close or go-away, which the loop has not
// read yet, and the request would cross); each look starts the wait again.
PyObject* channel_stale(PyObject* self, PyObject* arg)
{
    ChannelObject* c = as_channel(self);
    const double seconds = PyFloat_AsDouble(arg);
    // -1.0 is also a valid number, so the error state decides whether the conversion failed.
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    Locked hold(c->lock);
    // With seconds = 5 and the last look at 100, a look at 104 is false and moves last_look to
    // 104; one at 110 is 6 later, so the socket is looked at. When not idle, the && below saves
    // the system call.
    const bool idle = now - c->last_look > seconds;
    c->last_look = now;
    return PyBool_FromLong(idle && readable_now(c));
}

// Our side of the stream ends (the server reads to its end and closes);
// the answers still on their way are read as before, and no cancel is written.
PyObject* channel_half_close(PyObject* self, PyObject*)
{
    ChannelObject* c = as_channel(self);
    Locked hold(c->lock);
    c->shut = true;
    // Skipped in a forked child: shutdown() acts on the socket itself, not on one process's
    // descriptor, and would end the parent's stream too.
    if (c->fd >= 0 && c->generation == fork_generation.load(std::memory_order_relaxed)) ::shutdown(c->fd, SHUT_WR);
    Py_RETURN_NONE;
}

// As in the getters below, the value is copied under the lock and the Python object made after it.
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

PyObject* channel_get_offered(PyObject* self, void*)
{
    ChannelObject* c = as_channel(self);
    unsigned bits;
    {
        Locked hold(c->lock);
        bits = c->offered;
    }
    return feature_names(bits);
}

PyObject* channel_get_last_id(PyObject* self, void*)
{
    ChannelObject* c = as_channel(self);
    long long last;
    {
        Locked hold(c->lock);
        last = c->table.last_id;
    }
    return PyLong_FromLongLong(last);
}

// The number of calls still waiting. As the type defines no truth of its own, Python takes a
// channel with none waiting as false, so `if channel:` does not test for None.
Py_ssize_t channel_length(PyObject* self)
{
    ChannelObject* c = as_channel(self);
    Locked hold(c->lock);
    return static_cast<Py_ssize_t>(c->table.calls.size());
}

// Arguments are checked and imports done before the object exists, so those failures need no
// undoing. The descriptor is stored last: on any failure it still belongs to the caller.
PyObject* channel_new(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    static const char* keywords[] = {"fd",    "create_future", "clock",     "timeout",     "lost", "moved",
                                     "flush", "first_id",      "max_frame", "max_decoded", nullptr};
    int fd = -1;
    PyObject *create_future = nullptr, *clock = nullptr, *timeout = nullptr, *lost = nullptr, *moved = nullptr,
             *flush = nullptr, *max_frame = Py_None, *max_decoded = Py_None;
    long long first_id = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "iOOOOOO|LOO:Channel", const_cast<char**>(keywords), &fd,
                                     &create_future, &clock, &timeout, &lost, &moved, &flush, &first_id, &max_frame,
                                     &max_decoded))
        return nullptr;
    if (fd < -1) {
        PyErr_SetString(PyExc_ValueError, "fd must be an open descriptor, or -1 for none");
        return nullptr;
    }
    if (first_id < 1) {
        PyErr_SetString(PyExc_ValueError, "first_id must be at least 1");
        return nullptr;
    }
    // `timeout` is left out because it is a number or None, not a callable.
    for (PyObject* callable : {create_future, clock, lost, moved, flush}) {
        if (!PyCallable_Check(callable)) {
            PyErr_SetString(PyExc_TypeError, "create_future, clock, lost, moved and flush must be callable");
            return nullptr;
        }
    }
    double seconds = kNever;
    if (timeout != Py_None) {
        seconds = PyFloat_AsDouble(timeout);
        if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    }
    std::size_t limit = kMaxFrame;
    std::size_t most = kMaxDecoded;
    if (!max_frame_arg(max_frame, limit) || !size_arg(max_decoded, most)) return nullptr;
    PyObject* module = PyType_GetModuleByDef(type, &module_def);
    if (module == nullptr) return nullptr;
    Ref functools = Ref::steal(PyImport_ImportModule("functools"));
    // A failed import passes through as null, so the one test below covers both steps.
    Ref partial = Ref::steal(functools ? PyObject_GetAttrString(functools.get(), "partial") : nullptr);
    if (!partial) return nullptr;
    // This is raw zeroed memory, not built C++ objects. Members with constructors are therefore
    // made by placement new below, and channel_dealloc() destroys the same ones by hand; a new
    // member of that kind needs both.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    ChannelObject* c = as_channel(self);
    c->state = static_cast<State*>(PyModule_GetState(module));
    c->max_frame = limit;
    c->max_decoded = most;
    c->timeout = seconds;
    c->generation = fork_generation.load(std::memory_order_relaxed);
    new (&c->closed) std::atomic<bool>(false);
    c->lock = PyMutex{};
    c->fd = -1;  // the descriptor is ours only once the channel is whole
    c->ended = false;
    c->shut = false;
    c->offered = 0;
    new (&c->buffer) Buffer();
    new (&c->out) Buffer();
    new (&c->table) Table();
    c->table.first_id = first_id;
    // No id taken yet: with first_id = 1 this is 0.
    c->table.last_id = first_id - 1;
    new (&c->early) std::vector<std::pair<double, long long>>();
    c->sweep_at = kSweep;
    c->last_look = 0.0;
    c->tells = false;
    c->create_future = Py_NewRef(create_future);
    c->clock = Py_NewRef(clock);
    c->shown_timeout = Py_NewRef(timeout);
    c->lost = Py_NewRef(lost);
    c->moved = Py_NewRef(moved);
    c->flush = Py_NewRef(flush);
    c->partial = partial.release();
    c->cancelled = PyObject_GetAttrString(self, "cancelled");  // a cycle through us, broken by close()
    if (c->cancelled == nullptr) {
        // Runs channel_dealloc(), which is why every member is built by now. c->fd is still -1, so
        // the caller's descriptor is not closed.
        Py_DECREF(self);
        return nullptr;
    }
    c->fd = fd;
    return self;
}

// The collector runs with every other thread stopped: no lock to take.
int channel_traverse(PyObject* self, visitproc visit, void* arg)
{
    ChannelObject* c = as_channel(self);
    // An instance of a heap type holds a reference to its type, and the collector has to see it.
    Py_VISIT(Py_TYPE(self));
#define VESK_CHANNEL_VISIT(name) Py_VISIT(c->name);
    VESK_CHANNEL_REFS(VESK_CHANNEL_VISIT)
#undef VESK_CHANNEL_VISIT
    for (auto& [msgid, call] : c->table.calls) {
        // Futures can lead back to the channel through their callbacks; unvisited, such a cycle
        // would never be collected.
        Py_VISIT(call.future.get());
        Py_VISIT(call.method.get());
    }
    return 0;
}

// Breaks cycles by dropping the references and the calls, without failing the futures. It also
// marks the channel as ended, but leaves the descriptor to channel_dealloc().
int channel_clear(PyObject* self)
{
    ChannelObject* c = as_channel(self);
    Taken taken;
    Locked hold(c->lock);
    take_all(c, taken);
    // Explicit, so the lock is free before `taken` drops its references and their finalizers run.
    hold.unlock();
    return 0;
}

void channel_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    // First, so the collector cannot visit the object while it is being taken apart.
    PyObject_GC_UnTrack(self);
    channel_clear(self);
    ChannelObject* c = as_channel(self);
    // No lock: nobody else holds a reference any more. After close() this is -1 and nothing
    // happens.
    if (c->fd >= 0) ::close(c->fd);
    c->buffer.~Buffer();
    c->out.~Buffer();
    c->table.~Table();
    c->early.~vector();
    c->closed.~atomic<bool>();
    type->tp_free(self);
    // Last, since the type may go with this reference; its tp_free was still needed above.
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
    return fd < 0 ? PyUnicode_FromString("<Channel without socket>") : PyUnicode_FromFormat("<Channel fd=%d>", fd);
}

// The METH_FASTCALL entries have another signature than PyCFunction, so they are cast by way of
// void (*)(), and the flag tells Python how to call them. The null entry ends the table.
PyMethodDef channel_methods[] = {
    {"request", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<channel_request>)), METH_FASTCALL,
     PyDoc_STR("request(method, args, kwds, deadline=None, alone=False): the future of the call's answer; its\n"
               "frame waits for take().  `deadline`, by the loop's clock, when sooner than the timeout makes it.\n"
               "`alone`: the caller holds nothing unsent, so with no other call waiting the frame is written at\n"
               "once (what the socket does not take waits for take(), and `flush` is told).")},
    {"hello", guarded<channel_hello>, METH_NOARGS, PyDoc_STR("hello(): the hello's frame waits for take().")},
    {"take", guarded<channel_take>, METH_NOARGS, PyDoc_STR("take(): the frames waiting to be written, as bytes.")},
    {"read_ready", guarded<channel_read_ready>, METH_NOARGS,
     PyDoc_STR("read_ready(): reads what has come and gives each answer to its call; the loop's reader callback.")},
    {"feed", guarded<channel_feed>, METH_O, PyDoc_STR("feed(data): the transport's bytes, each answer given to its call.")},
    {"expire", guarded<channel_expire>, METH_NOARGS,
     PyDoc_STR("expire(): fails the calls past their deadline; when the next is due, or None.")},
    {"cancelled", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<channel_cancelled>)), METH_FASTCALL,
     PyDoc_STR("cancelled(msgid, future): from a cancelled call's future (its cancel(), or a done callback): the\n"
               "call leaves the table and its cancel is written.")},
    {"fail", guarded<channel_fail>, METH_VARARGS,
     PyDoc_STR("fail(text, cause=None): every waiting call fails with ConnectionLost(text).")},
    {"waiting", guarded<channel_waiting>, METH_NOARGS, PyDoc_STR("waiting(): the futures of the calls still waiting.")},
    {"send", guarded<channel_send>, METH_O,
     PyDoc_STR("send(data): the number of bytes written now, without blocking (0 when the socket is full);\n"
               "OSError when the connection failed.")},
    {"stale", guarded<channel_stale>, METH_O,
     PyDoc_STR("stale(seconds): whether the socket, idle that long since the last look, has something to read.")},
    {"half_close", guarded<channel_half_close>, METH_NOARGS,
     PyDoc_STR("half_close(): sends the end of our stream; answers are still read.")},
    {"close", guarded<channel_close>, METH_NOARGS,
     PyDoc_STR("close(): closes the descriptor (first removed from the loop by the caller); reads nothing more.")},
    {nullptr, nullptr, 0, nullptr},
};

// No setters, so assigning to any of these raises AttributeError.
PyGetSetDef channel_getset[] = {
    {"fd", guarded<channel_get_fd>, nullptr, PyDoc_STR("The descriptor, or -1 (none, or closed)."), nullptr},
    {"last_id", guarded<channel_get_last_id>, nullptr, PyDoc_STR("The latest id a call took (first_id - 1: none yet)."),
     nullptr},
    {"buffered", guarded<channel_get_buffered>, nullptr, PyDoc_STR("Bytes held of a frame not yet whole."), nullptr},
    {"offered", guarded<channel_get_offered>, nullptr, PyDoc_STR("The features the server offered in answer to hello()."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot channel_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Channel(fd, create_future, clock, timeout, lost, moved, flush, first_id=1, max_frame=None,\n"
                    "        max_decoded=None)\n--\n\n"
                    "One vesk.aio connection's calls in flight, and the connected non-blocking socket `fd` (owned\n"
                    "from here on; -1 when a transport's bytes are fed instead); its calls' ids begin at first_id.  `lost` is told the end (None, or\n"
                    "the error), `moved` a go-away, `flush` that a cancel waits to be taken.  A future whose type has\n"
                    "`_channel` and `_msgid` slots is given its call's place, to call cancelled() from its cancel();\n"
                    "any other a done callback.")},
    {Py_tp_new, reinterpret_cast<void*>(channel_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(channel_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(channel_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(channel_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(channel_repr)},
    {Py_mp_length, reinterpret_cast<void*>(channel_length)},
    {Py_tp_methods, channel_methods},
    {Py_tp_getset, channel_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass Channel. Py_TPFLAGS_HAVE_GC goes with
// the traverse and clear slots, and with the untracking in channel_dealloc().
PyType_Spec channel_spec = {
    "vesk._link.Channel",
    sizeof(ChannelObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    channel_slots,
};

}  // namespace vesk::link::channel

namespace vesk::link {

namespace {
// Runs in the child as part of fork(), where other threads may have left locks held, so it does no
// more than an atomic add.
void forked_child() { fork_counter().fetch_add(1, std::memory_order_relaxed); }
}  // namespace

// Counts the forks between the first process and this one: the parent stays at 0, its child has 1,
// the child's child 2. Channels compare it with the value stored when they were made.
std::atomic<unsigned long>& fork_counter()
{
    static std::atomic<unsigned long> generation{0};
    return generation;
}

unsigned long fork_generation_now() { return fork_counter().load(std::memory_order_relaxed); }

Ref create_channel_type(PyObject* module)
{
    // A static, so the handler is registered once per process even if the type is created for
    // several modules; pthread_atfork() has no way to take one back. A failure is remembered too,
    // and each later call raises again.
    static const int watching = ::pthread_atfork(nullptr, nullptr, forked_child);
    if (watching != 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot watch for fork");
        return Ref();
    }
    // Tied to the module, which is how channel_new() finds its State through
    // PyType_GetModuleByDef().
    return Ref::steal(PyType_FromModuleAndSpec(module, &channel::channel_spec, nullptr));
}

}  // namespace vesk::link
