// Channel: one vesk.aio connection's calls, and over plain TCP its socket,
// without asyncio's transport in between.
//
// request() gives a call its message id and its asyncio future, keeps them
// in the table of calls in flight (call_table.hpp) with the method's name
// and the call's deadline, and puts the request's frame behind the frames
// not yet taken (take(): the bytes the link writes).  Answers come in from
// read_ready() when the channel has the socket (the loop's reader callback)
// or from feed() (the bytes of asyncio's transport, TLS): each is sorted,
// and a result or a fault is given to its call's future straight from the
// table, the hello's answer says what the server offers, a go-away is told
// to `moved`.  A message no call can be given, a refused connection, a
// frame refused or past the decode budget, the end of the stream or a
// failed read end the channel: every waiting call fails with what ended it,
// and `lost` is told, once, after which nothing more is read.  expire()
// fails the calls whose deadline has passed and says when the next falls
// due; a call its caller cancels leaves the table from its future's done
// callback.  Both put a cancel behind the frames not yet taken when the
// server listens for them (and `flush` is told for a callback's).
//
// Locks: `lock` guards the descriptor, the buffers and the table; it is
// held across the non-blocking recv() and send() (so that close() from any
// thread never leaves a call on a descriptor number the process may already
// have given to another file) and never while Python code runs or an object
// is made or let go (a collection, and a finaliser, may run any code): the
// entries leave the table under it and their futures are told after.
//
// The descriptor is the channel's from construction: close() or the
// channel's end closes it.  Never shut down but by half_close() (the server
// asked us to move on), and never by a forked child: after fork the parent
// and the child hold the same connection, and a child (its fork generation
// differs) neither reads nor writes it, only closes its own descriptor.
//
// This header holds what the two units share: the channel's fields and the
// telling of its calls' futures.  channel.cpp is the Python type, the socket
// and the answers coming in; channel_calls.cpp the calls going out
// (requests, cancels, deadlines) and the frames waiting to be written.
#pragma once

#include "call_table.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <vector>

namespace vesk::link::channel {

inline constexpr std::size_t kChunk = 64 * 1024;     // read at a time; a larger frame is gathered in the buffer
inline constexpr std::size_t kKeepOut = 256 * 1024;  // frames not yet taken: memory past this is let go once taken
inline constexpr std::size_t kSweep = 1024;          // calls kept before those that stopped waiting are let go
inline constexpr long long kHelloId = 0;             // the hello's id on every connection: calls' begin at 1
inline constexpr double kNever = std::numeric_limits<double>::infinity();

// A call in flight: its future, the method's name, and when it times out.
struct Call {
    Ref future;
    Ref method;
    double deadline;
};

using Table = CallTable<Call, std::map<long long, Call>>;  // in id order: the order of sending

// The callables a channel calls, let go by close().
#define VESK_CHANNEL_REFS(X)                                                  \
    X(create_future) /* the loop's create_future */                           \
    X(clock)         /* the loop's time */                                    \
    X(shown_timeout) /* the proxy's timeout as a time-out's text shows it */  \
    X(lost)          /* told once when the channel ends: None or the error */ \
    X(moved)         /* told of a go-away */                                  \
    X(flush)         /* told when frames wait to be taken and written */      \
    X(cancelled)     /* our bound cancelled(), given to futures */            \
    X(partial)       /* functools.partial */                                  \
    X(future_type)   /* the type of the futures last made (see tells) */

struct ChannelObject {
    PyObject_HEAD
    State* state;  // of the module that made the type; the type keeps it alive
    std::size_t max_frame;
    std::size_t max_decoded;
    double timeout;  // seconds, kNever for none
    unsigned long generation;
    std::atomic<bool> closed;  // set by close(): reading stops between messages
    PyMutex lock;
    // Guarded by `lock`:
    int fd;        // -1 with no socket (a transport's bytes are fed) or once closed
    bool ended;    // the calls were failed and `lost` told: nothing more is read
    bool shut;     // our side of the stream ended: no cancel is written
    unsigned offered;
    Buffer buffer;  // a frame not yet whole
    Buffer out;     // frames not yet taken
    Table table;
    std::vector<std::pair<double, long long>> early;  // calls whose deadline came before their place
    std::size_t sweep_at;
    double last_look;  // steady-clock seconds of stale()'s last look
    bool tells;        // future_type's futures say themselves they were cancelled
#define VESK_CHANNEL_FIELD(name) PyObject* name;
    VESK_CHANNEL_REFS(VESK_CHANNEL_FIELD)
#undef VESK_CHANNEL_FIELD
};

inline ChannelObject* as_channel(PyObject* self) { return reinterpret_cast<ChannelObject*>(self); }

// The exception now raised, taken as a value.
inline Ref take_raised() { return Ref::steal(PyErr_GetRaisedException()); }

// Keeps the exception now raised when it is the first, else drops it.
inline void given_up(Ref& first)
{
    Ref error = take_raised();
    if (!first) first = std::move(error);
}

// None, or the first error kept, raised.
inline PyObject* finish(Ref& raised)
{
    if (raised) {
        PyErr_SetRaisedException(raised.release());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Whether the future is done; -1 with an error set.
int is_done(ChannelObject* c, PyObject* future);
// Tells a waiting future `how` (set_result or set_exception) with `value`;
// a future done already (its caller stopped waiting) is left alone.
bool settle(ChannelObject* c, PyObject* future, Name how, PyObject* value);

// How the calls failed at once each get their exception (one apiece: a
// shared one would collect every raiser's traceback): make(text), or with
// `with_none` make(None, text); `cause` as its __cause__.
struct Failure {
    PyObject* make;
    Ref text;
    Ref cause;
    bool with_none = false;

    Ref error() const
    {
        PyObject* args[] = {Py_None, text.get()};
        Ref made = Ref::steal(with_none ? PyObject_Vectorcall(make, args, 2, nullptr)
                                        : PyObject_CallOneArg(make, text.get()));
        if (made && cause) PyException_SetCause(made.get(), Ref::borrow(cause.get()).release());
        return made;
    }
};

// Every call still in the table leaves it, each waiting future failed as
// `failure` says; with `end`, the channel reads no more.
void fail_calls(ChannelObject* c, const Failure& failure, bool end, Ref& raised);

// The methods of the calls going out (channel_calls.cpp).
PyObject* channel_request(PyObject* self, PyObject* const* argv, Py_ssize_t argc);
PyObject* channel_hello(PyObject* self, PyObject*);
PyObject* channel_cancelled(PyObject* self, PyObject* const* argv, Py_ssize_t argc);
PyObject* channel_expire(PyObject* self, PyObject*);
PyObject* channel_fail(PyObject* self, PyObject* args);
PyObject* channel_waiting(PyObject* self, PyObject*);
PyObject* channel_take(PyObject* self, PyObject*);

}  // namespace vesk::link::channel
