// The Loop type: what other threads ask of a loop (adopt, refuse, evict,
// settle, stop, abort, its counts), and its making and end.  The loop itself
// is loop.cpp.
#include "loop.hpp"
#include "stats.hpp"

#include <chrono>
#include <new>
#include <vector>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::link {

namespace {

// Compares the pid stored by loop_new with that of the calling process. They differ only in a
// child forked after the loop was made.
bool forked(const LoopObject* loop) { return ::getpid() != loop->pid; }


PyObject* loop_run(PyObject* self, PyObject*)
{
    LoopObject* loop = as_loop(self);
    bool expected = false;
    // The exchange from false to true succeeds for one caller only. A second run(), from another
    // thread or after the first has returned, finds the flag set and raises, since nothing here
    // clears it.
    if (loop->started.compare_exchange_strong(expected, true) == false) {
        PyErr_SetString(PyExc_RuntimeError, "this loop is already running");
        return nullptr;
    }
    loop->running.store(true);
    serve(loop->hub, loop);
    Py_RETURN_NONE;
}

// Counts one more piece of work queued for the loop, which settle() waits for.
void asked(LoopObject* loop)
{
    // The counters have a mutex of their own, apart from loop->lock, and settle() reads them under
    // it.
    std::lock_guard<std::mutex> counted(loop->settle->mutex);
    ++loop->settle->asked;
}

// Shared by adopt() and refuse(). It returns false only with a Python exception set, and then the
// descriptor is still the caller's. Past the two argument checks the descriptor is taken in every
// case: queued for the loop, or closed here.
bool queue_fd(LoopObject* loop, PyObject* args, bool refused)
{
    int fd;
    // -1 stands for "not given". The "i:refuse" format has no place for a second value, so `since`
    // keeps it there.
    double since = -1;
    if (!PyArg_ParseTuple(args, refused ? "i:refuse" : "i|d:adopt", &fd, &since)) return false;
    if (fd < 0) {
        PyErr_SetString(PyExc_ValueError, "not a descriptor");
        return false;
    }
    // Any negative `since` counts as absent, so adopt(7) and adopt(7, -3.0) both start from the
    // present time.
    if (since < 0) since = monotonic();
    bool taken = false;
    {
        Locked hold(loop->lock);
        // Tested under the same lock as the push, so the test and the queueing are one step for
        // whoever else holds loop->lock.
        if (!loop->ended) {
            // Growing a vector may throw, and a C++ exception must not pass through the
            // interpreter's C frames. A failed push leaves `taken` false.
            try {
                if (refused) loop->refused->push_back(fd);
                else loop->inbox->emplace_back(fd, since);
                // Comes after the push: when that throws, the count has not moved and needs no
                // undoing.
                loop->held.fetch_add(1);
                taken = true;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    if (!taken) {
        ::close(fd);  // ours now all the same: a loop that has ended, or no memory to queue it
        return true;
    }
    // The order is queue, count, wake. By the time the wake goes out, both the descriptor and its
    // count are in place.
    asked(loop);
    wake(loop);
    return true;
}

// Returns None also when the descriptor was closed instead of queued, so a caller can't tell the
// two apart and must not use the descriptor again in either case.
PyObject* loop_adopt(PyObject* self, PyObject* args)
{
    return queue_fd(as_loop(self), args, false) ? Py_NewRef(Py_None) : nullptr;
}

PyObject* loop_refuse(PyObject* self, PyObject* args)
{
    return queue_fd(as_loop(self), args, true) ? Py_NewRef(Py_None) : nullptr;
}

PyObject* loop_evict(PyObject* self, PyObject*)
{
    LoopObject* loop = as_loop(self);
    bool ended;
    {
        Locked hold(loop->lock);
        // Copied to a local because it decides about the counting after the lock is released.
        ended = loop->ended;
        // A counter and not a flag: two calls made before the loop looks remain two requests.
        if (!ended) ++loop->evictions;
    }
    if (!ended) asked(loop);  // an ended loop settles nothing more
    wake(loop);
    Py_RETURN_NONE;
}

// Waits until the loop has taken up what was queued for it so far (new
// connections, evictions), at most `timeout` seconds; whether it has.
PyObject* loop_settle(PyObject* self, PyObject* args)
{
    double timeout;
    if (!PyArg_ParseTuple(args, "d:settle", &timeout)) return nullptr;
    LoopObject* loop = as_loop(self);
    LoopObject::Settle& settle = *loop->settle;
    // The target is fixed once, on entry. With 5 asked and 3 settled the wait ends when settled
    // reaches 5, and a sixth request arriving meanwhile doesn't prolong it. A timeout of 0 or less
    // only tests the condition.
    bool done;
    // The GIL is given up for the wait, so that other Python threads, the loop's among them, can
    // run and make the progress waited for. No Python object may be touched until it is taken
    // back.
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::mutex> hold(settle.mutex);
        const std::uint64_t target = settle.asked;
        done = settle.taken_up.wait_for(hold, std::chrono::duration<double>(timeout > 0 ? timeout : 0),
                                        [&] { return settle.settled >= target; });
    }
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(done);
}

// Walks from loop->oldest along `next` and stops at the first connection that passes, which relies
// on the list being kept in order of last traffic, oldest first.
PyObject* loop_idle_since(PyObject* self, PyObject*)
{
    LoopObject* loop = as_loop(self);
    double last = -1;
    {
        Locked hold(loop->lock);
        // Not the connection whose call runs, nor one with calls running
        // off the loop: it is not idle, and its loop could not close it
        // before they end.
        Conn* c = loop->oldest;
        Conn* calling = loop->calling.load(std::memory_order_relaxed);
        while (c != nullptr && (c == calling || c->waiting.load(std::memory_order_relaxed))) c = c->next;
        // The time is copied out under the lock, as the connection may be gone once that is
        // released.
        if (c != nullptr) last = c->last;
    }
    // `last` is still -1 when the list was empty or every connection was passed over.
    if (last < 0) Py_RETURN_NONE;
    return PyFloat_FromDouble(last);
}

PyObject* loop_stop(PyObject* self, PyObject* args)
{
    double drain = 0;
    if (!PyArg_ParseTuple(args, "|d:stop", &drain)) return nullptr;
    LoopObject* loop = as_loop(self);
    if (forked(loop)) Py_RETURN_NONE;  // the parent's loop: nothing of it runs here
    // The deadline is stored before the flag, so a thread that sees `stopping` set also sees this
    // deadline. At monotonic time 100, stop(5) gives 105, while stop(0) or a negative drain gives
    // 100, which is already due.
    loop->drain_until.store(monotonic() + (drain > 0 ? drain : 0));
    loop->stopping.store(true);
    wake(loop);
    Py_RETURN_NONE;
}

// For a loop stuck in a call: every connection is shut both ways now, so
// its clients learn at once; the descriptors stay the loop's to close.
PyObject* loop_abort(PyObject* self, PyObject*)
{
    LoopObject* loop = as_loop(self);
    if (forked(loop)) {
        // A forked child holds copies of the parent's descriptors: it closes
        // them and nothing else.  Shutting one down, or taking it off the
        // epoll the two share, would end or deafen the parent's.  No lock:
        // a thread of the parent may have held it at the fork.
        while (Conn* c = loop->oldest) {
            // Unlinking moves loop->oldest on, which is what ends this loop. It has to precede the
            // delete, since it works on the connection's own links.
            unlink_conn(loop, c);
            ::close(c->fd);
            delete c;
        }
        for (auto [fd, since] : *loop->inbox) ::close(fd);
        for (int fd : *loop->refused) ::close(fd);
        // Emptied so that loop_dealloc, which closes whatever is still queued, doesn't close these
        // numbers again after they may have been reused.
        loop->inbox->clear();
        loop->refused->clear();
        // Setting each to -1 tells loop_dealloc there is nothing left to close, and makes a second
        // abort() in the child do nothing.
        for (int* fd : {&loop->epfd, &loop->wakefd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        Py_RETURN_NONE;
    }
    loop->stopping.store(true);
    {
        // The lock is held for the whole walk, because `next` is followed from one connection to
        // another. Nothing is unlinked or freed here.
        Locked hold(loop->lock);
        for (Conn* c = loop->oldest; c != nullptr; c = c->next) ::shutdown(c->fd, SHUT_RDWR);
    }
    wake(loop);
    Py_RETURN_NONE;
}

// An atomic read that takes no lock. queue_fd() raises the count for adopted and refused
// descriptors alike.
PyObject* loop_get_connections(PyObject* self, void*) { return PyLong_FromLong(as_loop(self)->held.load()); }

PyObject* loop_get_queued(PyObject* self, void*)
{
    LoopObject* loop = as_loop(self);
    // Unlike the atomic getters this needs the lock: both vectors are changed by other threads,
    // and the sum should be of one moment.
    Locked hold(loop->lock);
    return PyLong_FromSize_t(loop->inbox->size() + loop->refused->size());
}
PyObject* loop_get_busy_since(PyObject* self, void*) { return PyFloat_FromDouble(as_loop(self)->busy_since.load()); }
PyObject* loop_get_running(PyObject* self, void*) { return PyBool_FromLong(as_loop(self)->running.load()); }

// ---------------------------------------------------------------- the type

PyObject* loop_new(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    static const char* keywords[] = {"hub", "max_age", nullptr};
    PyObject* hub;
    double max_age = 0;
    // The Hub type is taken from the module's state, so "O!" accepts only hubs of this same module
    // instance. The "$" makes max_age keyword-only.
    auto* state = static_cast<State*>(PyType_GetModuleState(type));
    if (state == nullptr) return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!|$d:Loop", const_cast<char**>(keywords),
                                     reinterpret_cast<PyTypeObject*>(state->hub_type.get()), &hub, &max_age))
        return nullptr;
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with negative numbers.
    if (!(max_age >= 0)) {
        PyErr_SetString(PyExc_ValueError, "max_age must be positive, or 0 for none");
        return nullptr;
    }
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return PyErr_SetFromErrno(PyExc_OSError);
    const int wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    // The `||` keeps epoll_ctl from running when there is no eventfd to add.
    if (wakefd < 0 || ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &event) < 0) {
        // The exception is made before the closes, which could overwrite errno.
        PyErr_SetFromErrno(PyExc_OSError);
        ::close(epfd);
        if (wakefd >= 0) ::close(wakefd);
        return nullptr;
    }
    // tp_alloc returns zeroed memory, so fields not set below, such as `oldest`, `orphans` and
    // `ended`, start as null or false. Up to here both descriptors are closed by hand on failure;
    // once stored in the object they are loop_dealloc's to close.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        ::close(epfd);
        ::close(wakefd);
        return nullptr;
    }
    LoopObject* loop = as_loop(self);
    // A strong reference, given back by Py_CLEAR at the end of loop_dealloc.
    loop->hub = reinterpret_cast<HubObject*>(Py_NewRef(hub));
    loop->epfd = epfd;
    loop->wakefd = wakefd;
    loop->pid = ::getpid();
    // Plain `new` would throw through C frames; the nothrow form yields null, and the nine results
    // are tested together below.
    loop->answerer = new (std::nothrow) Answerer(loop->hub);
    loop->inbox = new (std::nothrow) std::vector<std::pair<int, double>>();
    loop->refused = new (std::nothrow) std::vector<int>();
    loop->deadlines = new (std::nothrow) std::vector<DeadlineEntry>();
    loop->scratch = new (std::nothrow) Buffer();
    loop->spare_in = new (std::nothrow) Spare();
    loop->spare_out = new (std::nothrow) Spare();
    loop->settle = new (std::nothrow) LoopObject::Settle();
    loop->stats = new (std::nothrow) LoopStats();
    // tp_alloc runs no C++ constructors, so the members held by value are constructed in place.
    for (TimerList& list : loop->timers) new (&list) TimerList();
    new (&loop->held) std::atomic<long>(0);
    new (&loop->call) std::atomic<std::uint64_t>(0);
    new (&loop->busy_since) std::atomic<double>(0);
    new (&loop->calling) std::atomic<Conn*>(nullptr);
    new (&loop->started) std::atomic<bool>(false);
    new (&loop->running) std::atomic<bool>(false);
    new (&loop->stopping) std::atomic<bool>(false);
    new (&loop->drain_until) std::atomic<double>(0);
    loop->max_age = max_age;
    if (!loop->answerer || !loop->inbox || !loop->refused || !loop->deadlines || !loop->scratch || !loop->spare_in ||
        !loop->spare_out || !loop->settle || !loop->stats) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    // Registered last, so that the hub is given only a fully built loop. On failure the DECREF
    // runs loop_dealloc, which calls unregister_loop even for a loop that was never registered.
    if (!register_loop(loop->hub, loop)) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

// An instance of a heap type owns a reference to its type, so the type is visited along with the
// hub.
int loop_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyObject*>(as_loop(self)->hub));
    return 0;
}

void loop_dealloc(PyObject* self)
{
    // Kept in a local because `self` is freed before the type's reference is dropped.
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that the collector can't traverse the object while it is being taken
    // apart.
    PyObject_GC_UnTrack(self);
    LoopObject* loop = as_loop(self);
    // Precedes all freeing, so that the hub no longer lists the loop when its parts go.
    if (loop->hub != nullptr) unregister_loop(loop->hub, loop);
    // A loop that never ran (or has ended) owns nothing but what is queued;
    // in a forked child, its copies of the parent's descriptors.
    if (loop->inbox != nullptr) {
        while (loop->oldest != nullptr) {
            Conn* c = loop->oldest;
            unlink_conn(loop, c);
            ::close(c->fd);
            delete c;
        }
        for (auto [fd, since] : *loop->inbox) ::close(fd);
        for (int fd : *loop->refused) ::close(fd);
    }
    free_graveyard(loop);
    // `next` is read before the node is deleted. Orphans are only freed, with no close here.
    while (Conn* c = loop->orphans) {
        loop->orphans = c->next;
        delete c;
    }
    forget_jobs(loop);
    delete loop->answerer;
    delete loop->inbox;
    delete loop->refused;
    delete loop->deadlines;
    delete loop->scratch;
    // drop_spare() takes a reference, hence the null tests: after a failed allocation in loop_new
    // either pointer may be null.
    if (loop->spare_in != nullptr) drop_spare(loop, *loop->spare_in);
    if (loop->spare_out != nullptr) drop_spare(loop, *loop->spare_out);
    delete loop->spare_in;
    delete loop->spare_out;
    delete loop->settle;
    delete loop->stats;
    if (loop->epfd >= 0) ::close(loop->epfd);
    if (loop->wakefd >= 0) ::close(loop->wakefd);
    // The hub goes after the answerer, which was constructed with a pointer to it.
    Py_CLEAR(loop->hub);
    type->tp_free(self);
    // Gives back the reference to the heap type that tp_alloc took for this instance.
    Py_DECREF(type);
}

PyMethodDef loop_methods[] = {
    {"run", loop_run, METH_NOARGS,
     PyDoc_STR("run(): serve until stop(), then close every connection; this thread then serves as one of the "
               "hub's until it retires.")},
    {"adopt", loop_adopt, METH_VARARGS,
     PyDoc_STR("adopt(fd, since=now): serve the connected socket `fd` (accepted at `since`); the loop owns it.")},
    {"refuse", loop_refuse, METH_VARARGS,
     PyDoc_STR("refuse(fd): answer the connected socket `fd` \"server busy\", then close it.")},
    {"evict", loop_evict, METH_NOARGS, PyDoc_STR("evict(): close the connection longest without traffic.")},
    {"settle", loop_settle, METH_VARARGS,
     PyDoc_STR("settle(timeout): wait until what was queued for the loop so far is taken up; whether it was.")},
    {"idle_since", loop_idle_since, METH_NOARGS,
     PyDoc_STR("idle_since(): the last traffic of the connection longest without it; None for none.")},
    {"stop", loop_stop, METH_VARARGS,
     PyDoc_STR("stop(drain=0): answer what comes, ask the clients that understand it to move on, and close\n"
               "each connection between calls; after `drain` seconds close what is left.")},
    {"abort", loop_abort, METH_NOARGS,
     PyDoc_STR("abort(): stop, and shut every connection now, even while a call runs.")},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only.
PyGetSetDef loop_getset[] = {
    {"connections", loop_get_connections, nullptr, PyDoc_STR("Connections owned or queued for this loop."),
     nullptr},
    {"queued", loop_get_queued, nullptr, PyDoc_STR("Connections given to this loop and not yet taken up."), nullptr},
    {"busy_since", loop_get_busy_since, nullptr,
     PyDoc_STR("When the call running inline now began (time.monotonic()); 0.0 between calls."), nullptr},
    {"running", loop_get_running, nullptr, PyDoc_STR("Whether the loop serves: run() has begun and it has not ended."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot loop_slots[] = {
    {Py_tp_doc, const_cast<char*>("Loop(hub, *, max_age=0)\n--\n\n"
                                  "One worker's event loop over the connections it owns; a client that\n"
                                  "understands a go-away is asked to move on after max_age seconds (0: never).")},
    {Py_tp_new, reinterpret_cast<void*>(loop_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(loop_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(loop_traverse)},
    {Py_tp_methods, loop_methods},
    {Py_tp_getset, loop_getset},
    {0, nullptr},
};

// HAVE_GC requires the traverse slot above. Without Py_TPFLAGS_BASETYPE the type can't be
// subclassed, so loop_new is handed this very type, which PyType_GetModuleState needs.
PyType_Spec loop_spec = {
    "vesk._link.Loop",
    sizeof(LoopObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    loop_slots,
};

}  // namespace

Ref create_loop_type(PyObject* module)
{
    // Ties the type to `module`, which is how loop_new finds the state. On failure the Ref is
    // empty and the Python error stays set.
    return Ref::steal(PyType_FromModuleAndSpec(module, &loop_spec, nullptr));
}

}  // namespace vesk::link
