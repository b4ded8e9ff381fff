// What a server counts: per method its calls, faults and latencies, per loop
// its calls in flight and bytes, per server its refusals; and the refusals
// themselves, queued for a thread of the server's to log.
//
// Counting costs the call path no lock and no shared write: each loop has
// its own table, written by its driver alone (one thread at a time, handed
// over through the loop's own synchronisation), with relaxed loads and
// stores that other threads read when they sum the tables.  A method is a
// slot of that table, given once per name to an entry of a loop's lookup
// cache; the names that answer nothing share one slot, and so do those past
// the table's size, so that no client can grow what is counted.
//
// A refusal is rare and off the call path: it is counted in the hub, and at
// most kLinesPerSecond of each kind a second are queued with their peer,
// message id and method; the rest are counted as suppressed.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <Python.h>

namespace vesk::link {

struct HubObject;
struct LoopObject;
struct Conn;
struct Job;

// A counter with one writer: an increment that needs no locked instruction.
struct Tally {
    std::atomic<std::uint64_t> value{0};
    void add(std::uint64_t n) { value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    std::uint64_t get() const { return value.load(std::memory_order_relaxed); }
};

// The latency histogram's upper bounds, in seconds (one more bucket: +Inf).
inline constexpr std::array<double, 14> kLatencyBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                          0.025,  0.05,    0.1,    0.25,  0.5,    1.0,   10.0};
inline constexpr std::size_t kBuckets = kLatencyBounds.size() + 1;

inline constexpr std::size_t kSlots = 256;  // methods counted apart, per server
inline constexpr unsigned kUnknownSlot = 0;  // names that answer nothing
inline constexpr unsigned kOtherSlot = 1;    // names past the table's size

struct MethodTally {
    Tally calls;
    Tally faults;
    Tally nanoseconds;  // the latencies' sum
    std::array<Tally, kBuckets> buckets;
};

// One loop's counts, written by its driver.
struct LoopStats {
    Tally taken;      // calls taken from their frames
    Tally answered;   // ... and ended
    Tally bytes_in;
    Tally bytes_out;
    std::array<MethodTally, kSlots> methods;
};

// How a call ended, as build_answer() made its answer.
enum Outcome : unsigned char { kResult, kRaised, kResultUnsendable, kAnswerBusy };

#define VESK_REFUSALS(X)                                                                  \
    X(kUnknownMethod, "unknown_method", "unknown method")                                  \
    X(kFrameTooLarge, "frame_too_large", "frame over max_frame")                           \
    X(kBusyBuffered, "busy_buffered", "\"server busy\" (max_buffered)")                    \
    X(kBusyUnsent, "busy_unsent", "\"server busy\" (max_unsent)")                          \
    X(kBusyDecoded, "busy_decoded", "\"server busy\" (max_decoded)")                       \
    X(kBusyConnections, "busy_connections", "\"server busy\" (max_connections)")           \
    X(kSlowReader, "slow_reader", "slow reader closed")                                    \
    X(kFrameError, "frame_error", "frame error")                                           \
    X(kUnsendable, "unsendable", "unsendable result")

enum Refusal : unsigned {
#define VESK_REFUSAL_ENUM(name, key, text) name,
    VESK_REFUSALS(VESK_REFUSAL_ENUM)
#undef VESK_REFUSAL_ENUM
        kRefusals
};

inline constexpr unsigned kLinesPerSecond = 10;  // lines queued per kind of refusal per second

// A server's counts and queued refusals (owned by its hub).
struct HubStats {
    struct Event {
        Refusal kind;
        std::string peer, msgid, method, detail;
    };
    std::array<std::atomic<std::uint64_t>, kRefusals> refusals{};  // every one, logged or not

    std::mutex mutex;  // guards what follows
    std::condition_variable queued;
    std::deque<Event> events;
    std::array<std::int64_t, kRefusals> second{};    // the second the lines were counted in
    std::array<unsigned, kRefusals> lines{};         // ... and how many
    std::array<std::uint64_t, kRefusals> suppressed{};  // not queued since suppressed() last asked
    std::unordered_map<std::string, unsigned> slots;   // method name -> slot
    std::vector<std::string> names;                    // slot -> method name
    HubStats();
};

// A peer's address as a line shows it: "host:port", "[v6]:port", "local".
inline constexpr std::size_t kPeerText = 64;
void name_peer(int fd, char (&out)[kPeerText]);

// A message id as a line shows it: the repr of a number, None or the
// string's start; only the type of anything else.
std::string id_of(PyObject* msgid);

// The slot that counts `method` (UTF-8), given once per name.
unsigned method_slot(HubObject* hub, const char* method, std::size_t size);

// A call of `slot` ended (with a fault or not) `seconds` after it began.
void count_call(LoopObject* loop, unsigned slot, bool fault, double seconds);

// A refusal of `c` (null: no peer known), with the request's id and method
// where known (borrowed; null for none).  The interpreter is needed only
// when `msgid` or `method` is given.
void note_refusal(LoopObject* loop, const Conn* c, Refusal kind, PyObject* msgid = nullptr, PyObject* method = nullptr,
                  const char* detail = nullptr);
// The ended call `job`: counted under its method, and its unsendable result noted.
void count_job(LoopObject* loop, Job* job, bool fault);

// The Hub's methods census(loops), events(timeout) and suppressed().
PyObject* hub_census(PyObject* self, PyObject* loops);
PyObject* hub_events(PyObject* self, PyObject* timeout);
PyObject* hub_suppressed(PyObject* self, PyObject*);

}  // namespace vesk::link
