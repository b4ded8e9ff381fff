// What the loops of one server share (Hub), and how a loop turns one request
// into its answer (Answerer): the method found for a remote name, the call,
// and the one text a failure is answered with.
#pragma once

#include "link.hpp"
#include "stats.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::link {

// The limits of one server, each a keyword of Server.
struct Limits {
    std::size_t max_frame = kMaxFrame;
    double frame_timeout = 10.0;     // for a frame to arrive whole once begun
    double send_timeout = 10.0;      // the window in which a reader must take its share
    double min_send_rate = 4096.0;   // bytes a second a reader must take while answers wait
    std::size_t max_buffered = 64u << 20;   // request bytes held, server-wide
    std::size_t max_unsent = 64u << 20;     // answer bytes not yet taken, server-wide
    std::size_t max_decoded = 64u << 20;    // estimated size of decoded requests, server-wide
    std::size_t max_calls = 256;            // threads in calls that were handed off their loops, server-wide
    std::size_t max_connection_calls = 1024;  // one connection's calls in flight
};

// Byte counts of one server, shared by its loops.
struct Budget {
    std::atomic<std::size_t> buffered{0};
    std::atomic<std::size_t> unsent{0};
    std::atomic<std::size_t> decoded{0};

    // Adds `n` to `counter` unless that would pass `limit`.
    static bool take(std::atomic<std::size_t>& counter, std::size_t n, std::size_t limit)
    {
        std::size_t now = counter.load(std::memory_order_relaxed);
        do {
            if (n > limit || now > limit - n) return false;
        } while (!counter.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
        return true;
    }
    static void give(std::atomic<std::size_t>& counter, std::size_t n)
    {
        counter.fetch_sub(n, std::memory_order_relaxed);
    }
};

struct Pool;  // the threads that drive the loops (handoff.cpp)

// vesk._link.Hub: the settings, budgets, services and threads of one server.
struct HubObject {
    PyObject_HEAD
    State* state;        // of the module that made the type; the type keeps it alive
    Limits limits;       // set at construction, read-only afterwards
    Budget budget;
    PyObject* report;    // report(method, error): called code failed; strong, set once
    PyObject* spawn;     // spawn(): starts a thread that runs work(); strong, set once
    PyObject* submit;    // submit(coroutine, done) -> cancel: runs a coroutine on an event loop; strong, set once
    PyMutex lock;        // guards `services`
    PyObject* services;  // name -> target, a dict no one else holds; strong
    std::atomic<unsigned long long> generation{0};  // changes with every set_services()
    Pool* pool;
    Buffer* fault_head;  // the start of a fault without a message id: up to its text
    HubStats* stats;     // its refusals, and the slots of its methods
};

// "server busy": the fault of every limit that the server as a whole hit.
inline constexpr const char* kBusy = "server busy";

// The frame of (FAULT, msgid, text); one without the id and with the text
// cut short when that cannot be encoded within `max_frame`.  -1 with an
// error set.
int fault_frame(const State& state, PyObject* msgid, PyObject* text, std::size_t max_frame, Buffer& out);
int fault_frame(const State& state, PyObject* msgid, const char* text, std::size_t max_frame, Buffer& out);
// The frame of (FAULT, None, text) for a text of our own (printable ASCII,
// no quote or backslash), built without the interpreter.  False when no
// memory.
bool plain_fault(const HubObject* hub, const char* text, Buffer& out);

// "Type: <prefix>text" for `error`, as a failed call is reported; only the
// type's name when the text itself fails.
Ref describe(PyObject* error, const char* prefix);

// function(*args, **kwds), or function(bind, *args, **kwds) when bound: a
// new reference, or null with the error set.  Holds no owning reference of
// its own across the call (see loop.hpp on interpreter exit).
PyObject* invoke(PyObject* function, PyObject* bind, PyObject* args, PyObject* kwds);

// The lookup of one loop: what answers each remote name, found once and
// checked at every call.  The loop's driver alone uses it: the cache needs
// no guard.  An entry is shared with the jobs that run it, so that a call
// handed off its loop keeps what it runs while the cache moves on.

// What decoding one request may take: max_decoded in all, the first
// kUncounted bytes the decoding thread's own, the rest taken from the hub's
// shared count in steps as decoding goes and given back when this is
// destroyed, so it is kept as long as the request's objects live (until the
// answer is made).
class RequestBudget {
public:
    static constexpr std::size_t kUncounted = 256 * 1024;

    explicit RequestBudget(HubObject* hub);
    ~RequestBudget();
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

    DecodeBudget& get() { return budget_; }
    // What the decoded request holds of the shared count, handed over to
    // its owner (who gives it back): none is given back here then.
    std::size_t keep() { return std::exchange(taken_, 0); }
    // What decoding made within the thread's own share, not in the count.
    std::size_t own() const { return budget_.used < kUncounted ? budget_.used : kUncounted; }
    // Whether the budget stopped the decoding, and the fault's text then:
    // "server busy" when the shared count had no room, else the ValueError
    // of a request past the limit alone.
    bool refused() const { return budget_.stopped != DecodeBudget::Stop::None; }
    Ref refusal() const;

private:
    static bool more(void* owner, std::size_t used, std::size_t& granted);

    std::atomic<std::size_t>& shared_;
    std::size_t limit_;
    std::size_t taken_ = 0;
    DecodeBudget budget_;
};

class Answerer {
public:
    explicit Answerer(HubObject* hub);
    ~Answerer();
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;

    struct Found;
    // What answers `method`; null with LookupError (or another error) set.
    std::shared_ptr<Found> lookup(PyObject* method);
    void forget();  // drops what the cache holds (the loop is ending)

private:
    std::shared_ptr<Found> lookup_cached(PyObject* method);

    HubObject* hub_;  // borrowed: the loop holds the hub
    unsigned long long generation_ = ~0ull;
    Ref services_;
    std::unordered_map<std::string, std::shared_ptr<Found>> cache_;
};

struct Answerer::Found {
    Ref function;
    Ref bind;               // what the function is bound to; null for nothing
    // What must still hold for the entry to answer its name (null
    // `namespace_`: a registered function, which always does).
    Ref owner;              // the registered object or class
    Ref cls;                // the owner's class, when found on it
    Ref namespace_;         // the class namespace the function was found in
    Ref entry;              // its entry there
    Ref name;               // the attribute's name
    std::vector<Ref> before;  // the namespaces searched before that one
    Ref mro;                // the MRO searched, when `before` is not empty
    Ref mro_of;             // ... and its class
    unsigned slot = kUnknownSlot;  // where its calls are counted
};

// The Hub's threads (handoff.cpp): its methods watch(), work() and stop(),
// and what its construction and its end make and free.
PyObject* hub_watch(PyObject* self, PyObject*);
PyObject* hub_work(PyObject* self, PyObject*);
PyObject* hub_stop(PyObject* self, PyObject*);
PyObject* hub_get_threads(PyObject* self, void*);
Pool* new_pool();
void delete_pool(Pool* pool);

// What answers `method` among `services`, as (function, bound to) with None
// for nothing bound; LookupError when nothing does.
Ref find_method(const State& state, PyObject* services, PyObject* method);

}  // namespace vesk::link
