// What the loops of one server share (Hub), and how a loop turns one request
// into its answer (Answerer): the method found for a remote name, the call,
// and the one text a failure is answered with.
#pragma once

#include "link.hpp"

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

// vesk._link.Hub: the settings, budgets and services of one server.
struct HubObject {
    PyObject_HEAD
    State* state;        // of the module that made the type; the type keeps it alive
    Limits limits;       // set at construction, read-only afterwards
    Budget budget;
    PyObject* report;    // report(method, error): called code failed; strong, set once
    PyMutex lock;        // guards `services`
    PyObject* services;  // name -> target, a dict no one else holds; strong
    std::atomic<unsigned long long> generation{0};  // changes with every set_services()
};

// "server busy": the fault of every limit that the server as a whole hit.
inline constexpr const char* kBusy = "server busy";

// The frame of (FAULT, msgid, text); one without the id and with the text
// cut short when that cannot be encoded within `max_frame`.  -1 with an
// error set.
int fault_frame(const State& state, PyObject* msgid, PyObject* text, std::size_t max_frame, Buffer& out);
int fault_frame(const State& state, PyObject* msgid, const char* text, std::size_t max_frame, Buffer& out);

// One loop's way from a request payload to its answer frame.  The loop's
// thread alone uses it: the cache needs no guard.
class Answerer {
public:
    explicit Answerer(HubObject* hub);
    ~Answerer();
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;

    // The answer to one request payload, into `out`: a response, or a fault
    // for anything that went wrong, the called code's exceptions all
    // included.  -1 only when not even a fault could be made (no memory).
    int answer(const char* data, std::size_t size, Buffer& out);
    void forget();  // drops what the cache holds (the loop is ending)
    // The message id of the request answered last (None when it had none).
    PyObject* last_msgid() const { return msgid_ ? msgid_.get() : Py_None; }
    void drop_msgid() { msgid_.reset(); }

    struct Found;

private:
    int respond(PyObject* message, Buffer& out);
    Found* lookup(PyObject* method);
    Found* lookup_cached(PyObject* method);

    HubObject* hub_;  // borrowed: the loop holds the hub
    unsigned long long generation_ = ~0ull;
    Ref services_;
    Ref msgid_;
    std::unordered_map<std::string, std::unique_ptr<Found>> cache_;
};

// What answers `method` among `services`, as (function, bound to) with None
// for nothing bound; LookupError when nothing does.
Ref find_method(const State& state, PyObject* services, PyObject* method);

}  // namespace vesk::link
