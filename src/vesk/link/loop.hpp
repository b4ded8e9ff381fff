// What a server's loop is made of, shared by the units that drive it:
// loop.cpp (connections, reading, writing, deadlines), calls.cpp (a request
// from its frame to its answer) and handoff.cpp (the threads: a loop whose
// call waits is handed to another thread).
//
// Who drives a loop.  One thread at a time drives a loop: it waits on the
// loop's epoll, reads, runs the calls and writes.  A call runs inline on the
// driving thread; when it has not returned within kHandOff, the hub's
// watcher hands the loop to another thread (a spare, or a new one), which
// drives it from then on, and the thread in the call, once the call returns,
// gives its answer back through the loop's queue of finished jobs and
// becomes a spare itself.  The word `call` says which: its low bits are the
// state (idle, calling, handed), the rest the number of the call, so that
// the watcher can only hand off the call it saw.
//
// Interpreter exit.  A daemon thread that re-attaches while the interpreter
// finalizes may be ended by a forced unwind of its stack.  No frame of ours
// that can be on the stack while called code runs, or while a thread waits
// detached, holds an owning reference: what such a frame holds is leaked,
// never released without a thread state.
#pragma once

#include "framer.hpp"
#include "service.hpp"
#include "stats.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/epoll.h>
#include <sys/types.h>

namespace vesk::link {

struct Conn;
struct LoopObject;

inline constexpr double kHandOff = 0.001;  // a call running this long has its loop handed to another thread
inline constexpr double kRetire = 60.0;    // a spare thread this long without work ends
inline constexpr std::size_t kAllowance = 64 * 1024;  // what any connection may hold, in and out, outside the budgets
inline constexpr std::size_t kHighWater = 64 * 1024;  // unsent bytes past which a connection's requests wait

// One request from its frame to its answer.  The loop's driver owns it,
// except while a thread that was handed off runs it (then that thread does,
// until it queues the job as finished) and while a coroutine runs it (then
// only its completion callback writes `answer`).
struct Job {
    Conn* conn = nullptr;                   // answers go there; the connection outlives its jobs
    Ref message;                            // the decoded request
    PyObject* msgid = Py_None;              // borrowed from `message`
    PyObject* method = nullptr;             // borrowed from `message`
    std::shared_ptr<Answerer::Found> found; // what answers `method`, kept while the job runs
    Ref cancel;                             // a coroutine's cancel(), while it runs
    double deadline = 0;                    // by the loop's clock; 0 for none
    double began = 0;                       // by the loop's clock, when it was run
    unsigned char outcome = kResult;        // how build_answer() answered it
    std::size_t reserved = 0;               // its share of the decoding budget
    std::size_t uncounted = 0;              // ... and what its decoding made within the loop's own
    std::size_t counted = 0;                // bytes of `answer` in the unsent budget (the loop's spare's, or as built)
    double spare_until = 0;                 // `answer` is the loop's spare, which was to go then
    std::size_t swapped = 0;                // the bytes its answer reached before the budget stopped it
    std::uint64_t serial = 0;               // changes whenever the record is used again
    bool handed = false;                    // ran on past its loop: its connection counts it
    bool async = false;                     // a coroutine runs it
    bool expired = false;                   // its deadline cancelled it
    bool answered = false;                  // `answer` holds its frame
    unsigned deadlines = 0;                 // entries of the loop's deadlines that name this record
    bool timed = false;                     // one of them is its own, live
    bool waits = false;                     // counted in its connection's `waiting`
    std::atomic<bool> dropped{false};       // the client cancelled it: no answer goes out
    Job* prev = nullptr;                    // the connection's jobs in flight
    Job* next = nullptr;
    Job* link = nullptr;                    // the finished queue, the free list
    Buffer answer;                      // built where the job finished off the loop
};

enum Timer : int { kTimerFrame, kTimerSend, kTimerLinger, kTimers, kNoTimer = kTimers };

struct Conn {
    int fd;
    std::uint32_t mask = EPOLLIN;
    Buffer in;                  // requests not yet taken
    Buffer out;                 // answers not yet sent
    std::size_t in_counted = 0;   // bytes of `in` in the budget
    std::size_t out_counted = 0;  // bytes of `out` in the budget
    std::size_t in_reserve = 0;   // the loop's spare became `in`: its memory, still in the budget
    std::size_t swapped = 0;      // answers replaced by "server busy" since `out` last emptied, by their size
    double last;                  // last traffic: the longest idle is closed first (under the loop's lock)
    double started = 0;           // the first byte of the request being read arrived
    double linger_by = 0;         // a closing connection is closed by then
    double window = 0;            // answers have waited for the reader since (0: none wait)
    std::size_t taken = 0;        // bytes the reader took since `window`
    double deadline = 0;          // of its timer
    int timer = kNoTimer;         // which list of deadlines it is on
    Conn* tprev = nullptr;
    Conn* tnext = nullptr;
    unsigned inflight = 0;        // jobs taken and not yet answered
    unsigned handed = 0;          // ... of which run on threads of their own
    std::atomic<unsigned> waiting{0};  // ... or as coroutines: not idle, though silent (read by idle_since())
    Job* jobs = nullptr;          // those jobs
    bool closing = false;         // the last answer (a fault) is queued
    bool shut = false;            // ... and sent: our side is shut
    bool eof = false;             // the peer sends no more
    bool dead = false;            // closed; freed once no job refers to it
    bool ready = false;           // on the ready list: whole requests wait to be taken
    bool dirty = false;           // on the dirty list: answers wait to be written
    bool starved = false;         // on the starved list: its answers were refused, and it waits for the budget
    bool orphaned = false;        // closed, on the orphans list until its jobs end
    bool buried = false;          // in the graveyard
    bool goaway = false;          // its hello offered to move on request
    bool moving = false;          // ... and it was asked to: it is served until its client half-closes
    bool heard = false;           // a byte of it has arrived: a silent one has its first request on the way
    double born = 0;              // accepted then (its age decides when it is asked to move)
    double asked = 0;             // when it was asked to move
    Conn* prev = nullptr;         // idle order, oldest first (guarded by the loop's lock); once closed,
    Conn* next = nullptr;         // the orphans list, then the graveyard
    Conn* rnext = nullptr;        // the ready list
    Conn* dnext = nullptr;        // the dirty list
    Conn* snext = nullptr;        // the starved list
    char peer[kPeerText] = "?";   // its address as lines show it, set once adopted (read by any thread)

    Conn(int fd, double since) : fd(fd), last(since) {}
};

// The memory of a loop's last large request or answer, kept a moment for
// the next one: a large frame's pages, faulted in anew for every frame,
// cost more than its copying.  Counted in its budget while kept (only
// while that leaves three quarters of the budget free), and let go after
// kSpareFor seconds unused.  The driver's alone.
struct Spare {
    Buffer buffer;
    std::size_t counted = 0;  // its capacity, in the budget (0: holds nothing)
    double until = 0;         // let go then
};

// The states in the low bits of LoopObject::call.
inline constexpr std::uint64_t kIdle = 0, kCalling = 1, kHanded = 2, kStateBits = 3;

struct TimerList {
    Conn* head = nullptr;
    Conn* tail = nullptr;
};

struct DeadlineEntry {
    double at;
    Job* job;
    std::uint64_t serial;
    bool operator>(const DeadlineEntry& other) const { return at > other.at; }
};

struct LoopObject {
    PyObject_HEAD
    HubObject* hub;  // strong
    int epfd;
    int wakefd;
    pid_t pid;       // the process that made it: a forked child only closes its copies
    // Shared with other threads:
    PyMutex lock;                       // guards the queues, `ended` and the idle list's links
    std::vector<std::pair<int, double>>* inbox;  // adopted descriptors and their accept times
    std::vector<int>* refused;          // ... which are answered "server busy" and closed
    int evictions;                      // connections to close to make room
    struct Settle {                     // settle() waits here for what it queued to be taken up
        std::mutex mutex;
        std::condition_variable taken_up;
        std::uint64_t asked = 0;        // what other threads queued, counted
        std::uint64_t settled = 0;      // ... and how much of it the loop has taken up
    };
    Settle* settle;
    Job* finished;                      // jobs finished off the loop, to be answered (newest first)
    Conn* oldest;                       // the idle list
    Conn* newest;
    bool ended;                         // no driver will take up anything queued any more
    std::atomic<long> held;             // connections owned or queued
    std::atomic<std::uint64_t> call;    // (number << 2) | state of the call on the driving thread
    std::atomic<double> busy_since;     // when the call running inline began; 0 between calls
    std::atomic<Conn*> calling;         // whose request that call answers
    std::atomic<bool> started;          // run() has been called
    std::atomic<bool> running;          // served, or to be: run() has begun and the loop not ended
    std::atomic<bool> stopping;
    std::atomic<double> drain_until;
    double max_age;                     // connections that can move are asked to past this age (0: never)
    // The driving thread alone:
    Answerer* answerer;
    Job* current;                       // the job running inline (what a hand-off leaves behind)
    Job* spare_jobs;                    // records to use again
    std::size_t spare_count;
    std::size_t timed_jobs;             // coroutines in flight with a deadline
    std::uint64_t serials;
    double now;
    TimerList timers[kTimers];
    std::vector<DeadlineEntry>* deadlines;  // coroutines' deadlines, a min-heap
    Conn* ready_head;                   // connections with whole requests to take, in turn
    Conn* ready_tail;
    Conn* dirty;                        // connections with answers to write
    Conn* starved;                      // connections whose answers the budget refused, read again once it has room
    Conn* graveyard;                    // closed connections no job refers to, freed after the batch
    Conn* orphans;                      // closed with jobs still in flight (freed with the loop if it ends first)
    Buffer* scratch;                // where inline answers are built
    Spare* spare_in;                // a large request's memory, for the next (counted in max_buffered)
    Spare* spare_out;               // a large answer's, for the next (counted in max_unsent)
    double aged_at;                     // connections' ages are looked at next then
    std::size_t compared;               // calls looked at by cancels: a connection's turn ends past kComparedPerTurn
    LoopStats* stats;               // what the driver counts (stats.hpp)
};

inline LoopObject* as_loop(PyObject* self) { return reinterpret_cast<LoopObject*>(self); }
inline const Limits& limits(const LoopObject* loop) { return loop->hub->limits; }
inline Budget& budget(LoopObject* loop) { return loop->hub->budget; }

// How many calls of one connection may run on threads of their own: a
// quarter of the server's, so that no one connection takes every thread.
inline unsigned thread_share(const Limits& l)
{
    return l.max_calls / 4 > 0 ? static_cast<unsigned>(l.max_calls / 4) : 1u;
}

// Whether `c` has as many calls in flight as it may: its further requests wait.
inline bool calls_full(const LoopObject* loop, const Conn* c)
{
    return c->inflight >= limits(loop).max_connection_calls || c->handed >= thread_share(limits(loop));
}

// ---------------------------------------------------------------- loop.cpp

enum class Drove { Ended, Handed };

// Drives `loop` on this thread (which has taken the driver's part) until the
// loop ends or its call is handed to another thread.
Drove drive(LoopObject* loop);

double monotonic();
void wake(LoopObject* loop);
// Answers `c` with a fault of our own text (no message id), then closes it.
void refuse(LoopObject* loop, Conn* c, const char* text);
void mark_dirty(LoopObject* loop, Conn* c);
// A closed connection is freed after the batch once no job and no list of
// the loop refers to it.
void maybe_bury(LoopObject* loop, Conn* c);
// Queues `size` bytes of answer on `c` (or "server busy" for `msgid` when the
// budget refuses them) and puts it on the dirty list; `counted` of them are
// in the unsent budget already (taken as the answer was built).  `whole`,
// the buffer that holds just the answer, may be taken over instead of copied.
void queue_answer(LoopObject* loop, Conn* c, const char* data, std::size_t size, PyObject* msgid,
                  std::size_t counted = 0, Buffer* whole = nullptr);
void mark_ready(LoopObject* loop, Conn* c);
// Keeps `used` (emptied) as the loop's spare in place of the one before,
// when the budget has room for it, until `until` (0: kSpareFor from now);
// else lets it go.
void keep_spare(LoopObject* loop, Spare& spare, Buffer& used, double until = 0);
void drop_spare(LoopObject* loop, Spare& spare);
void unlink_conn(LoopObject* loop, Conn* c);  // from the idle list (under the loop's lock, where others may look)
void free_graveyard(LoopObject* loop);

// ---------------------------------------------------------------- calls.cpp

// Takes the whole requests at the front of `c`'s input, in order, and runs
// each that is a call; stops where flow control says (answers unsent, calls
// in flight) and when the call running is handed off.
Drove take_requests(LoopObject* loop, Conn* c);
// The driver's side of jobs finished elsewhere: their answers queued, the
// records given back.
void take_finished(LoopObject* loop);
// The jobs of a closed connection: those not running are dropped, the
// rest are answered into nothing when they finish.
void drop_jobs(LoopObject* loop, Conn* c);
// Cancels the coroutines whose deadlines have passed; the earliest deadline
// left (0 for none).
double expire_jobs(LoopObject* loop);
// Takes over from a driver whose call was handed off: counts that call as
// running on its own thread.
void take_over(LoopObject* loop);
void free_job(LoopObject* loop, Job* job);
void discard_job(LoopObject* loop, Job* job);  // of a loop that has ended: its budget given back, the record freed
void forget_jobs(LoopObject* loop);  // the loop's records, when it ends
Ref create_done_type(PyObject* module);

// ---------------------------------------------------------------- handoff.cpp

// The driver is about to run called code, and the watcher may be asleep.
void call_begins(HubObject* hub);
// Serves as one of the hub's threads, `first` driven first (null: wait for
// a loop that needs a driver).  Returns when the thread retires.
void serve(HubObject* hub, LoopObject* first);
// A loop whose driver ended is taken off the watcher's list.
bool register_loop(HubObject* hub, LoopObject* loop);
void unregister_loop(HubObject* hub, LoopObject* loop);

}  // namespace vesk::link
