#include "client/client.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::client {

// The call lock of each client, and what a fork leaves of them.
//
// Threads may share a client: its calls are serialised by one lock per
// client, held for the whole of `call` (reconnecting, resending and printing
// a failure included), so every caller reads the answer to its own request.
// The lock is re-entrant for the thread that holds it: a printer, or a
// subclass's hook, may call the client again from inside a call.  A thread
// waits for it with its thread state released, so it never holds up the
// interpreter, and a signal ends the wait when its handler raises, as it
// ends a wait for threading.Lock: Ctrl-C reaches a thread queued behind a
// call that takes long.
//
// Clients keep no lock of their own (their state is their instance dict,
// which holds exactly the attributes a client has); each is found in a table
// keyed by the client's address and dropped by a weak-reference callback when
// the client goes.  A call holds a reference to its client, so its entry
// outlives the call.

struct CallLock {
    PyThread_type_lock lock = nullptr;    // freed with the entry, by forget_lock
    std::atomic<unsigned long> owner{0};  // thread ident of the holder, 0 when free
    unsigned long depth = 0;              // touched by the holder only
    PyObject* weakref = nullptr;          // strong: the reference whose callback removes the entry
};

namespace {

// Made on the first call and never destroyed: a thread still running at exit
// may use it.
using LockTable = std::unordered_map<const void*, std::unique_ptr<CallLock>>;
PyMutex g_locks_mutex{};          // guards the table
LockTable* g_locks = nullptr;
// For an object that takes no weak reference (a call made unbound on
// something that is not a client): one lock shared by all such objects.
CallLock g_unreferenced_lock;

// The weak-reference callback of one entry; `address` is the client's address.
PyObject* forget_lock(PyObject* address, PyObject* weakref)
{
    const void* client = PyLong_AsVoidPtr(address);
    if (client == nullptr && PyErr_Occurred()) return nullptr;
    std::unique_ptr<CallLock> gone;
    {
        Locked held(g_locks_mutex);
        auto found = g_locks->find(client);
        if (found != g_locks->end() && found->second->weakref == weakref) {
            gone = std::move(found->second);
            g_locks->erase(found);
        }
    }
    if (gone) {
        Py_DECREF(gone->weakref);
        PyThread_free_lock(gone->lock);
    }
    Py_RETURN_NONE;
}

PyMethodDef kForgetLock = {"_forget_lock", reinterpret_cast<PyCFunction>(forget_lock), METH_O, nullptr};

}  // namespace

// The lock of `client`, made on its first call; null with an error set.
CallLock* lock_of(PyObject* client)
{
    try {
        {
            Locked held(g_locks_mutex);
            if (g_locks == nullptr) g_locks = new LockTable;
            auto found = g_locks->find(client);
            if (found != g_locks->end()) return found->second.get();
        }
        auto entry = std::make_unique<CallLock>();
        entry->lock = PyThread_allocate_lock();
        if (entry->lock == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        struct FreeUnused {
            std::unique_ptr<CallLock>& entry;
            ~FreeUnused()
            {
                if (entry && entry->lock != nullptr) PyThread_free_lock(entry->lock);
            }
        } free_unused{entry};
        Ref address = Ref::steal(PyLong_FromVoidPtr(client));
        Ref forget = address ? Ref::steal(PyCFunction_New(&kForgetLock, address.get())) : Ref();
        if (!forget) return nullptr;
        Ref weakref = Ref::steal(PyWeakref_NewRef(client, forget.get()));
        if (!weakref) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            PyErr_Clear();
            Locked held(g_locks_mutex);
            if (g_unreferenced_lock.lock == nullptr) g_unreferenced_lock.lock = std::exchange(entry->lock, nullptr);
            return &g_unreferenced_lock;
        }
        entry->weakref = weakref.get();
        Locked held(g_locks_mutex);
        auto [found, added] = g_locks->try_emplace(client, std::move(entry));
        if (added) weakref.release();  // now the entry's
        return found->second.get();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

bool CallLockHeld::acquire()
{
    const unsigned long me = PyThread_get_thread_ident();
    if (lock_.owner.load(std::memory_order_relaxed) == me) {
        ++lock_.depth;
        held_ = true;
        return true;
    }
    PyLockStatus status = PyThread_acquire_lock_timed(lock_.lock, 0, 0);
    while (status != PY_LOCK_ACQUIRED) {
        Py_BEGIN_ALLOW_THREADS
        status = PyThread_acquire_lock_timed(lock_.lock, -1, 1);
        Py_END_ALLOW_THREADS
        if (status == PY_LOCK_INTR && PyErr_CheckSignals() < 0) return false;
    }
    lock_.owner.store(me, std::memory_order_relaxed);
    lock_.depth = 1;
    held_ = true;
    return true;
}

CallLockHeld::~CallLockHeld()
{
    if (!held_ || --lock_.depth != 0) return;
    lock_.owner.store(0, std::memory_order_relaxed);
    PyThread_release_lock(lock_.lock);
}

// ---------------------------------------------------------------- fork
//
// A child process inherits every client with the parent's connection: the
// same socket, shared with the parent, whose answers either process may then
// read as its own.  It also inherits the call locks as they were, held by
// threads it does not have.  So the child's first act is to make each lock
// free and to make each client forget its connection; the next call opens
// one of the child's own.  The parent's socket is never touched: nothing is
// sent on it and it is not shut down; the child only closes its copy of the
// descriptor.  The message-id counter goes on as it was.
//
// A client in the middle of a call in the forking thread itself keeps its
// lock and connection: that call goes on in the child.

namespace {

// Frees a lock a thread of the parent may have held: a new one in its place.
bool renew(CallLock& entry)
{
    PyThread_type_lock fresh = PyThread_allocate_lock();
    if (fresh == nullptr) return false;
    if (entry.lock != nullptr) PyThread_free_lock(entry.lock);
    entry.lock = fresh;
    entry.owner.store(0, std::memory_order_relaxed);
    entry.depth = 0;
    return true;
}

// Drops the client's connection: its socket's descriptor closed in this
// process only, then `_connection` set to None.
void forget_connection(PyObject* client)
{
    Ref connection = Ref::steal(PyObject_GetAttrString(client, "_connection"));
    if (connection && connection.get() != Py_None) {
        Ref sock = Ref::steal(PyObject_GetAttrString(connection.get(), "_socket"));
        Ref closed = sock ? Ref::steal(PyObject_CallMethod(sock.get(), "close", nullptr)) : Ref();
        if (closed) PyObject_SetAttrString(client, "_connection", Py_None);
    }
    // A client that cannot be reached this way (a subclass that refuses the
    // attribute, say) is left as it is; the fork goes on.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(client);
}

PyObject* after_fork_in_child(PyObject*, PyObject*)
{
    // Only this thread runs in the child: the table is ours alone, and its
    // mutex, which another thread of the parent may have held, starts free.
    g_locks_mutex = PyMutex{};
    const unsigned long me = PyThread_get_thread_ident();
    std::vector<Ref> clients;
    try {
        if (g_locks != nullptr) {
            clients.reserve(g_locks->size());
            for (auto& [address, entry] : *g_locks) {
                if (entry->owner.load(std::memory_order_relaxed) == me) continue;
                if (!renew(*entry)) return PyErr_NoMemory();
                // Strong references first: dropping connections runs Python
                // code, which may end a client and so change the table.
                PyObject* client = nullptr;
                if (PyWeakref_GetRef(entry->weakref, &client) < 0) return nullptr;
                if (client != nullptr) clients.push_back(Ref::steal(client));
            }
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (g_unreferenced_lock.lock != nullptr && g_unreferenced_lock.owner.load(std::memory_order_relaxed) != me &&
        !renew(g_unreferenced_lock))
        return PyErr_NoMemory();
    for (const Ref& client : clients) forget_connection(client.get());
    Py_RETURN_NONE;
}

PyMethodDef kAfterForkInChild = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

}  // namespace

int watch_forks()
{
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return -1;
    Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
    if (!register_at_fork) {
        // A platform without fork has nothing to watch.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    Ref hook = Ref::steal(PyCFunction_New(&kAfterForkInChild, nullptr));
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref kwds = hook ? Ref::steal(Py_BuildValue("{s:O}", "after_in_child", hook.get())) : Ref();
    if (!no_args || !kwds) return -1;
    return Ref::steal(PyObject_Call(register_at_fork.get(), no_args.get(), kwds.get())) ? 0 : -1;
}

}  // namespace vesk::client
