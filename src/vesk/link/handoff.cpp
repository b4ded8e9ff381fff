// The threads of a server: a loop whose call waits is handed to another.
//
// Each loop has one driving thread (loop.hpp).  The hub's watcher looks at
// the loops every kTick while any runs a call: a call that has run for
// kHandOff has its loop taken from its thread and queued as needing a
// driver, which a spare thread takes up (or a new one, which spawn()
// starts).  The thread left in the call finishes it, gives the answer back
// through the loop's queue of finished jobs and becomes a spare itself; a
// spare that finds nothing to do for kRetire ends.  At most max_calls
// threads are in calls handed off: past that a loop waits for its call, and
// its requests wait unread.  With no call running the watcher sleeps until
// a loop begins one.
//
// The pool's mutex is never held by a thread that attaches to the
// interpreter or runs Python code, so a thread attached may take it.
#include "loop.hpp"

#include <chrono>
#include <new>
#include <thread>

namespace vesk::link {

namespace {

constexpr auto kTick = std::chrono::microseconds(500);
constexpr int kQuietTicks = 200;             // ticks with no call running before the watcher sleeps
constexpr auto kSleep = std::chrono::milliseconds(200);  // ... and looks again after at the latest

HubObject* as_hub(PyObject* self) { return reinterpret_cast<HubObject*>(self); }

}  // namespace

struct Pool {
    std::mutex mutex;
    std::condition_variable work;     // spares wait here for a loop to drive
    std::condition_variable watch;    // the watcher, asleep
    std::vector<LoopObject*> loops;   // watched: each registers when made and leaves when freed
    std::vector<LoopObject*> needy;   // loops handed off, waiting for a driver, each with its driver's reference
    std::size_t spare = 0;            // threads waiting for a loop
    std::size_t starting = 0;         // threads asked of spawn() and not yet serving
    std::size_t serving = 0;          // threads in serve()
    std::atomic<std::size_t> handed{0};  // threads in calls handed off
    std::atomic<bool> asleep{false};
    bool stopping = false;
};

Pool* new_pool() { return new (std::nothrow) Pool(); }
void delete_pool(Pool* pool) { delete pool; }

bool register_loop(HubObject* hub, LoopObject* loop)
{
    std::lock_guard<std::mutex> hold(hub->pool->mutex);
    try {
        hub->pool->loops.push_back(loop);
        hub->pool->needy.reserve(hub->pool->loops.size());  // a loop is queued there once at most
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void unregister_loop(HubObject* hub, LoopObject* loop)
{
    std::lock_guard<std::mutex> hold(hub->pool->mutex);
    auto& loops = hub->pool->loops;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        if (loops[i] == loop) {
            loops.erase(loops.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

void call_begins(HubObject* hub)
{
    Pool& pool = *hub->pool;
    if (!pool.asleep.load(std::memory_order_seq_cst)) return;
    std::lock_guard<std::mutex> hold(pool.mutex);
    pool.asleep.store(false, std::memory_order_relaxed);
    pool.watch.notify_one();
}

void serve(HubObject* hub, LoopObject* first)
{
    Pool& pool = *hub->pool;
    LoopObject* loop = first;
    if (loop != nullptr) Py_INCREF(reinterpret_cast<PyObject*>(loop));  // the driver's reference
    {
        PyThreadState* thread = PyEval_SaveThread();
        {
            std::lock_guard<std::mutex> hold(pool.mutex);
            ++pool.serving;
            if (first == nullptr && pool.starting > 0) --pool.starting;
        }
        PyEval_RestoreThread(thread);
    }
    while (true) {
        if (loop != nullptr) {
            if (drive(loop) == Drove::Ended) Py_DECREF(reinterpret_cast<PyObject*>(loop));
            else pool.handed.fetch_sub(1);  // our call has ended; the driver's reference went with the loop
            loop = nullptr;
        }
        PyThreadState* thread = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> hold(pool.mutex);
            ++pool.spare;
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kRetire);
            while (pool.needy.empty() && !pool.stopping) {
                if (pool.work.wait_until(hold, until) == std::cv_status::timeout) break;
            }
            --pool.spare;
            if (!pool.needy.empty()) {
                loop = pool.needy.front();
                pool.needy.erase(pool.needy.begin());
            }
            else {
                --pool.serving;
            }
        }
        PyEval_RestoreThread(thread);
        if (loop == nullptr) return;
    }
}

PyObject* hub_work(PyObject* self, PyObject*)
{
    serve(as_hub(self), nullptr);
    Py_RETURN_NONE;
}

PyObject* hub_stop(PyObject* self, PyObject*)
{
    Pool& pool = *as_hub(self)->pool;
    {
        std::lock_guard<std::mutex> hold(pool.mutex);
        pool.stopping = true;
    }
    pool.work.notify_all();
    pool.watch.notify_all();
    Py_RETURN_NONE;
}

PyObject* hub_get_threads(PyObject* self, void*)
{
    Pool& pool = *as_hub(self)->pool;
    std::size_t serving, spare;
    {
        std::lock_guard<std::mutex> hold(pool.mutex);
        serving = pool.serving;
        spare = pool.spare;
    }
    return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(serving), static_cast<Py_ssize_t>(pool.handed.load()),
                         static_cast<Py_ssize_t>(spare));
}

PyObject* hub_watch(PyObject* self, PyObject*)
{
    HubObject* hub = as_hub(self);
    Pool& pool = *hub->pool;
    const std::size_t max_calls = hub->limits.max_calls;
    int quiet = 0;
    PyThreadState* thread = PyEval_SaveThread();
    while (true) {
        std::size_t spawns = 0;
        {
            std::unique_lock<std::mutex> hold(pool.mutex);
            if (pool.stopping) break;
            if (quiet >= kQuietTicks) {
                // Asleep until a loop begins a call (call_begins), having
                // looked once more after saying so.
                pool.asleep.store(true, std::memory_order_seq_cst);
                bool calling = false;
                for (LoopObject* loop : pool.loops)
                    calling |= (loop->call.load(std::memory_order_seq_cst) & kStateBits) == kCalling;
                if (!calling) pool.watch.wait_for(hold, kSleep);
                pool.asleep.store(false, std::memory_order_relaxed);
                quiet = 0;
                if (pool.stopping) break;
            }
        }
        std::this_thread::sleep_for(kTick);
        const double now = monotonic();
        bool calling = false;
        {
            std::lock_guard<std::mutex> hold(pool.mutex);
            for (LoopObject* loop : pool.loops) {
                std::uint64_t word = loop->call.load(std::memory_order_acquire);
                if ((word & kStateBits) != kCalling) continue;
                calling = true;
                const double since = loop->busy_since.load(std::memory_order_relaxed);
                if (since == 0 || now - since < kHandOff || pool.handed.load() >= max_calls) continue;
                // The driver's reference goes with the loop: its thread, once
                // its call ends, holds the loop only until it has queued the answer.
                if (!loop->call.compare_exchange_strong(word, (word & ~kStateBits) | kHanded,
                                                        std::memory_order_acq_rel))
                    continue;
                pool.handed.fetch_add(1);
                pool.needy.push_back(loop);  // within what register_loop reserved
                if (pool.needy.size() > pool.spare + pool.starting) {
                    ++pool.starting;
                    ++spawns;
                }
            }
            if (!pool.needy.empty()) pool.work.notify_all();
        }
        quiet = calling ? 0 : quiet + 1;
        if (spawns > 0) {
            PyEval_RestoreThread(thread);
            std::size_t failed = 0;
            for (std::size_t i = 0; i < spawns; ++i) {
                Ref started = Ref::steal(PyObject_CallNoArgs(hub->spawn));
                if (!started) {
                    PyErr_WriteUnraisable(hub->spawn);
                    ++failed;
                }
            }
            thread = PyEval_SaveThread();
            if (failed > 0) {
                std::lock_guard<std::mutex> hold(pool.mutex);
                pool.starting -= failed < pool.starting ? failed : pool.starting;
            }
        }
    }
    PyEval_RestoreThread(thread);
    Py_RETURN_NONE;
}

}  // namespace vesk::link
