// The parts of Mux (mux.cpp) that its two units share: the locks, the wake-up
// of a waiting call, the connection's state, and the steps of a call
// (turns.cpp: writing, reading in turn, the ending).
#pragma once

#include "call_table.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace vesk::link::mux {

constexpr std::size_t kChunk = 64 * 1024;       // the least room a read is given
constexpr std::size_t kKeepBuffer = 1024 * 1024;  // an emptied buffer larger than this is let go
constexpr double kSlice = 0.1;                  // the longest sleep between looks at signals
constexpr double kIdleProbe = 0.001;            // idle longer than this: look for a peer that went away
constexpr double kNever = std::numeric_limits<double>::infinity();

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
    CallTable<Waiter*> table;  // the calls waiting, their ids and the hello's
    bool reading = false;
    int inside = 0;         // threads in call() or hello()
    bool released = false;  // the socket has been closed
    bool moving = false;    // the server said go-away: no new call, and
    bool shut = false;      // ... our side shut once the table is empty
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
    std::atomic<double> last_answer;
    Mutex write_lock;
    Mutex io_lock;
    Core* core;
};

MuxObject* as_mux(PyObject* self);
bool foreign(const MuxObject* x);
double now();

// ---- the steps of a call (turns.cpp)

enum class Wrote { Whole, NotStarted, Cut };
enum class Turn { Answered, TimedOut, Raised, Ended };

void end(MuxObject* x, Ending kind, std::string why);
void close_socket(MuxObject* x);
bool enter(MuxObject* x);
void leave(MuxObject* x);
struct Inside {
    MuxObject* x;
    ~Inside() { leave(x); }
};
PyObject* raise_not_sent(MuxObject* x, const char* why);
Wrote write_frame(MuxObject* x, const char* data, std::size_t size, double deadline, const char* what);
void pass_reading(Core& c);
PyObject* wait_answer(MuxObject* x, Waiter& w, long long msgid, PyObject* method, PyObject* timeout, double deadline,
                      bool alone);
void look_while_idle(MuxObject* x);
void move_on(MuxObject* x);

}  // namespace vesk::link::mux
