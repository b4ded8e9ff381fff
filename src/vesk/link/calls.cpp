// Calls: a request from its frame to its answer.
//
// A loop's driver takes the whole requests at the front of a connection's
// input in the order they came and starts each at once: a plain function
// runs inline, and its answer is queued as soon as it returns; one that
// waits has its loop handed to another thread meanwhile (handoff.cpp), and
// its answer comes back through the loop's queue of finished jobs.  A
// coroutine function's coroutine runs on the server's event loop, and its
// answer comes back the same way.  So answers leave in the order calls end,
// each with its request's message id.
//
// Besides requests a client may send a hello, which announces what it
// understands and learns what the server offers (deadlines, cancel, a
// go-away when it should move), and a cancel for a call of its own still in
// flight.
#include "loop.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace vesk::link {

namespace {

constexpr std::size_t kKeptJobs = 256;         // records kept for reuse, per loop
constexpr std::size_t kKeptAnswer = 64 * 1024; // ... with an answer's memory up to this
constexpr std::size_t kComparedPerTurn = 16384; // calls cancels may look at in one connection's turn (~0.3 ms)
constexpr const char* kDeadlinePassed = "TimeoutError: deadline passed";

Job* new_job(LoopObject* loop)
{
    Job* job = loop->spare_jobs;
    if (job != nullptr) {
        loop->spare_jobs = job->link;
        --loop->spare_count;
    }
    else if ((job = new (std::nothrow) Job()) == nullptr) return nullptr;
    job->link = nullptr;
    job->serial = ++loop->serials;
    return job;
}

void attach(Conn* c, Job* job)
{
    job->conn = c;
    job->prev = nullptr;
    job->next = c->jobs;
    if (c->jobs != nullptr) c->jobs->prev = job;
    c->jobs = job;
    ++c->inflight;
}

void detach(Conn* c, Job* job)
{
    (job->prev ? job->prev->next : c->jobs) = job->next;
    if (job->next != nullptr) job->next->prev = job->prev;
    job->prev = job->next = nullptr;
    --c->inflight;
    if (job->handed) --c->handed;
    if (job->waits) c->waiting.fetch_sub(1, std::memory_order_relaxed);
    job->waits = false;
}

// `job` outlives its turn on the loop: what its decoding made within the
// loop's own share is counted in the budget too, so that the calls in
// flight hold no more than max_decoded between them.
void charge_kept(LoopObject* loop, Job* job)
{
    if (job->uncounted == 0) return;
    budget(loop).decoded.fetch_add(job->uncounted, std::memory_order_relaxed);
    job->reserved += std::exchange(job->uncounted, 0);
}

// `job` runs on past its turn: its connection is busy, though silent.
void count_waiting(Job* job)
{
    if (job->waits) return;
    job->waits = true;
    job->conn->waiting.fetch_add(1, std::memory_order_relaxed);
}

// The fault for `text` with `msgid`, queued on `c`.
void queue_fault(LoopObject* loop, Conn* c, PyObject* msgid, PyObject* text)
{
    Buffer& out = *loop->scratch;
    if (fault_frame(*loop->hub->state, msgid, text ? text : Py_None, limits(loop).max_frame, out) < 0) {
        PyErr_Clear();
        return;
    }
    queue_answer(loop, c, out.data(), out.size(), msgid);
}

void queue_fault(LoopObject* loop, Conn* c, PyObject* msgid, const char* text)
{
    Ref value = Ref::steal(PyUnicode_FromString(text));
    if (!value) PyErr_Clear();
    queue_fault(loop, c, msgid, value.get());
}

// The fault of the error being raised, queued on `c`.
void queue_error(LoopObject* loop, Conn* c, PyObject* msgid)
{
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Ref text = describe(error.get(), "");
    if (!text) PyErr_Clear();
    queue_fault(loop, c, msgid, text.get());
}

// Tells the server's report(method, error, peer, msgid, args, kwds) of
// an exception of called code.
void report_failure(HubObject* hub, Job* job, PyObject* error)
{
    PyObject* m = job->message.get();
    std::string shown;
    try {
        shown = id_of(job->msgid);
    } catch (const std::bad_alloc&) {
    }
    const char* id = shown.empty() ? "?" : shown.c_str();
    Ref peer = Ref::steal(PyUnicode_DecodeUTF8(job->conn->peer, static_cast<Py_ssize_t>(std::strlen(job->conn->peer)),
                                               "replace"));
    Ref msgid = Ref::steal(PyUnicode_DecodeUTF8(id, static_cast<Py_ssize_t>(std::strlen(id)), "replace"));
    if (!peer || !msgid) {
        PyErr_WriteUnraisable(hub->report);
        return;
    }
    PyObject* args[] = {job->method, error, peer.get(), msgid.get(), PyTuple_GET_ITEM(m, 3), PyTuple_GET_ITEM(m, 4)};
    Ref done = Ref::steal(PyObject_Vectorcall(hub->report, args, 6, nullptr));
    if (!done) PyErr_WriteUnraisable(hub->report);
}

// The answer to `job` into `out`: its result (a new reference, stolen), or
// the exception `error` (borrowed; null: the one being raised, or none at
// all when `result` is given).  Called code's exceptions are reported.
// False only when not even a fault could be made.
bool build_answer(HubObject* hub, Job* job, PyObject* result, PyObject* error, Buffer& out)
{
    const State& state = *hub->state;
    const std::size_t max_frame = hub->limits.max_frame;
    const char* prefix = "";
    Ref raised;
    job->outcome = kResult;
    std::atomic<std::size_t>& unsent = hub->budget.unsent;
    // What the answer's buffer holds of the budget already (the loop's spare).
    const std::size_t held = std::exchange(job->counted, 0);
    if (result == nullptr) Budget::give(unsent, held);
    if (result != nullptr) {
        Ref value = Ref::steal(result);
        Ref response = Ref::steal(PyTuple_Pack(3, state.response.get(), job->msgid, value.get()));
        out.clear();
        // An answer longer than any connection's allowance is built within
        // the unsent budget: what it takes as it grows is counted until the
        // answer is sent, and a spent budget stops it ("server busy").
        Grant grant{&unsent, hub->limits.max_unsent};
        grant.taken = held;
        if (response && encode_frame(out, response.get(), max_frame, &grant, kAllowance + held) == 0) {
            const std::size_t kept = std::min(grant.taken, out.size());
            Budget::give(unsent, grant.taken - kept);
            job->counted = kept;
            return true;
        }
        Budget::give(unsent, grant.taken);
        if (grant.refused) {
            PyErr_Clear();
            job->outcome = kAnswerBusy;
            job->swapped = grant.wanted;   // flow control counts it at what it had reached
            if (fault_frame(state, job->msgid, kBusy, max_frame, out) < 0) {
                PyErr_Clear();
                return false;
            }
            return true;
        }
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
            PyErr_ExceptionMatches(PyExc_RecursionError))
            prefix = "result cannot be sent: ";
        job->outcome = kResultUnsendable;
        raised = Ref::steal(PyErr_GetRaisedException());
        error = raised.get();
    }
    else {
        job->outcome = kRaised;
        if (error == nullptr) {
            raised = Ref::steal(PyErr_GetRaisedException());
            error = raised.get();
        }
        // The called code failed, whatever it raised: the operator hears of
        // it too, with whom it came from and the shape of what it was given.
        report_failure(hub, job, error);
    }
    Ref text = describe(error, prefix);
    if (!text) {
        PyErr_Clear();
        text = Ref::steal(PyType_GetName(Py_TYPE(error)));
        if (!text) {
            PyErr_Clear();
            return false;
        }
    }
    if (fault_frame(state, job->msgid, text.get(), max_frame, out) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

void discard_job(LoopObject* loop, Job* job)
{
    if (job->reserved) Budget::give(budget(loop).decoded, job->reserved);
    if (job->counted) Budget::give(budget(loop).unsent, job->counted);
    delete job;
}

namespace {

// Queues a job finished elsewhere on the loop's queue of finished jobs;
// on a loop that has ended it is freed here.
void post(LoopObject* loop, Job* job)
{
    bool ended;
    {
        Locked hold(loop->lock);
        ended = loop->ended;
        if (!ended) {
            job->link = loop->finished;
            loop->finished = job;
        }
    }
    if (ended) {
        discard_job(loop, job);  // its connection was closed with the loop
        return;
    }
    wake(loop);
}

// ---------------------------------------------------------------- coroutines

// done(ok, value): what a coroutine's job hears when the coroutine ends, on
// the thread of the event loop that ran it: (True, result), (False, the
// exception), or (False, None) when it was cancelled.
struct DoneObject {
    PyObject_HEAD
    LoopObject* loop;  // strong
    Job* job;          // the loop's, until this posts it
    bool fired;
};

PyObject* done_call(PyObject* self, PyObject* args, PyObject* kwds)
{
    auto* done = reinterpret_cast<DoneObject*>(self);
    int ok;
    PyObject* value;
    if (kwds != nullptr || !PyArg_ParseTuple(args, "pO:done", &ok, &value)) return nullptr;
    Job* job;
    {
        // Called once by the server's own wrapper; a second call changes nothing.
        CriticalSection hold(self);
        job = std::exchange(done->job, nullptr);
    }
    if (job == nullptr) Py_RETURN_NONE;
    HubObject* hub = done->loop->hub;
    bool built;
    if (ok) {
        built = build_answer(hub, job, Py_NewRef(value), nullptr, job->answer);
    }
    else if (value == Py_None) {
        built = fault_frame(*hub->state, job->msgid, "CancelledError: the call was cancelled", hub->limits.max_frame,
                            job->answer) == 0;
        if (!built) PyErr_Clear();
    }
    else {
        built = build_answer(hub, job, nullptr, value, job->answer);
    }
    job->answered = built;
    post(done->loop, job);
    Py_RETURN_NONE;
}

int done_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyObject*>(reinterpret_cast<DoneObject*>(self)->loop));
    return 0;
}

void done_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* done = reinterpret_cast<DoneObject*>(self);
    // Never called: the coroutine was dropped without running (its loop
    // closed).  The job is answered into nothing.
    if (done->job != nullptr) {
        Job* job = std::exchange(done->job, nullptr);
        job->answered = fault_frame(*done->loop->hub->state, job->msgid,
                                    "RuntimeError: the event loop ended before the call did",
                                    done->loop->hub->limits.max_frame, job->answer) == 0;
        if (!job->answered) PyErr_Clear();
        post(done->loop, job);
    }
    Py_CLEAR(done->loop);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot done_slots[] = {
    {Py_tp_doc, const_cast<char*>("done(ok, value): the end of a coroutine the server runs.")},
    {Py_tp_call, reinterpret_cast<void*>(done_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(done_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(done_traverse)},
    {0, nullptr},
};

PyType_Spec done_spec = {
    "vesk._link.Done",
    sizeof(DoneObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    done_slots,
};

// Hands `coroutine` (stolen) to the hub's event loop; the job stays in
// flight until its done() posts it.
void start_coroutine(LoopObject* loop, Job* job, PyObject* coroutine)
{
    Ref coro = Ref::steal(coroutine);
    Conn* c = job->conn;
    auto* type = reinterpret_cast<PyTypeObject*>(loop->hub->state->done_type.get());
    auto* done = PyObject_GC_New(DoneObject, type);
    if (done == nullptr) {
        queue_error(loop, c, job->msgid);
        detach(c, job);
        free_job(loop, job);
        return;
    }
    done->loop = reinterpret_cast<LoopObject*>(Py_NewRef(reinterpret_cast<PyObject*>(loop)));
    done->job = job;
    done->fired = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(done));
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(done));
    job->async = true;
    job->answered = false;
    PyObject* args[] = {coro.get(), owner.get()};
    Ref cancel = Ref::steal(PyObject_Vectorcall(loop->hub->submit, args, 2, nullptr));
    if (!cancel) {
        // Not started: done() will not be called; take the job back from it.
        Job* taken;
        {
            CriticalSection hold(owner.get());
            taken = std::exchange(done->job, nullptr);
        }
        if (taken == nullptr) {  // it ran at once after all, and is posted
            PyErr_Clear();
            return;
        }
        job->async = false;
        queue_error(loop, c, job->msgid);
        detach(c, job);
        free_job(loop, job);
        return;
    }
    job->cancel = std::move(cancel);
    count_waiting(job);
    charge_kept(loop, job);
    if (job->deadline != 0) {
        try {
            loop->deadlines->push_back({job->deadline, job, job->serial});
            std::push_heap(loop->deadlines->begin(), loop->deadlines->end(), std::greater<>());
            ++job->deadlines;
            ++loop->timed_jobs;
            job->timed = true;
        } catch (const std::bad_alloc&) {
            // No memory to keep the deadline: the call runs to its end.
        }
    }
}

void cancel_coroutine(Job* job)
{
    if (!job->cancel) return;
    Ref cancelled = Ref::steal(PyObject_CallNoArgs(job->cancel.get()));
    if (!cancelled) PyErr_Clear();
}

// ---------------------------------------------------------------- running

// Runs `job` inline.  Handed: the loop went to another thread while the
// call ran, and this thread has given the job back through the loop's queue.
Drove run(LoopObject* loop, Job* job)
{
    Conn* c = job->conn;
    PyObject* m = job->message.get();
    PyObject* args = PyTuple_GET_ITEM(m, 3);
    PyObject* kwds = PyTuple_GET_ITEM(m, 4);
    job->found = loop->answerer->lookup(job->method);
    job->began = loop->now;
    if (!job->found) {
        count_call(loop, kUnknownSlot, true, 0);
        if (PyErr_ExceptionMatches(PyExc_LookupError)) note_refusal(loop, c, kUnknownMethod, job->msgid, job->method);
        queue_error(loop, c, job->msgid);
        detach(c, job);
        free_job(loop, job);
        return Drove::Ended;
    }
    if (job->deadline != 0 && loop->now >= job->deadline) {
        count_call(loop, job->found->slot, true, 0);
        queue_fault(loop, c, job->msgid, kDeadlinePassed);
        detach(c, job);
        free_job(loop, job);
        return Drove::Ended;
    }
    HubObject* hub = loop->hub;
    // While the call runs this frame holds plain pointers only (loop.hpp);
    // the loop's reference keeps it for this thread should the call outlive
    // its turn as the driver.
    PyObject* function = job->found->function.get();
    PyObject* bind = job->found->bind.get();
    Py_INCREF(reinterpret_cast<PyObject*>(loop));
    // The last large answer's memory for this one, should it be large too,
    // with its place in the budget.
    if (loop->spare_out->counted != 0) {
        Spare& spare = *loop->spare_out;
        job->answer.swap(spare.buffer);
        spare.buffer.release();
        job->counted += std::exchange(spare.counted, 0);
        job->spare_until = std::exchange(spare.until, 0);
    }
    const std::uint64_t number = loop->call.load(std::memory_order_relaxed) >> 2;
    loop->current = job;
    loop->calling.store(c, std::memory_order_relaxed);
    loop->busy_since.store(loop->now, std::memory_order_relaxed);
    loop->call.store(number << 2 | kCalling, std::memory_order_seq_cst);
    call_begins(hub);
    PyObject* result = invoke(function, bind, args, kwds);
    // The answer is made while the loop may still be handed off: encoding a
    // large result takes its time, and a failure's report and text run
    // code of the caller's too (a logging handler, an exception's __str__).
    PyObject* coroutine = nullptr;
    bool answered = false;
    if (result != nullptr && PyCoro_CheckExact(result)) coroutine = result;
    else answered = build_answer(hub, job, result, nullptr, job->answer);
    std::uint64_t expected = number << 2 | kCalling;
    if (!loop->call.compare_exchange_strong(expected, (number + 1) << 2 | kIdle, std::memory_order_acq_rel)) {
        // Handed off: the loop has another driver, which counts the job as
        // handed (take_over) and reads nothing else of it until post().
        if (coroutine != nullptr) {
            job->cancel = Ref::steal(coroutine);  // to be started by the driver
            job->async = true;
        }
        job->answered = answered;
        post(loop, job);
        Py_DECREF(reinterpret_cast<PyObject*>(loop));
        return Drove::Handed;
    }
    loop->busy_since.store(0, std::memory_order_relaxed);
    loop->calling.store(nullptr, std::memory_order_relaxed);
    loop->current = nullptr;
    Py_DECREF(reinterpret_cast<PyObject*>(loop));
    loop->now = monotonic();
    if (coroutine != nullptr) {
        start_coroutine(loop, job, coroutine);
        return Drove::Ended;
    }
    count_job(loop, job, false);
    c->swapped += std::exchange(job->swapped, 0);
    if (answered)
        queue_answer(loop, c, job->answer.data(), job->answer.size(), job->msgid, std::exchange(job->counted, 0),
                     &job->answer);
    detach(c, job);
    free_job(loop, job);
    return Drove::Ended;
}

// ---------------------------------------------------------------- messages

bool is_marker(PyObject* value, PyObject* marker)
{
    if (value == marker) return true;
    if (!PyUnicode_CheckExact(value)) return false;
    const int equal = PyUnicode_Compare(value, marker);
    if (equal == -1 && PyErr_Occurred()) PyErr_Clear();
    return equal == 0;
}

bool is_text(PyObject* value, const char* text)
{
    return PyUnicode_CheckExact(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// ["hello", msgid, {"features": [...]}]: answered with what this server offers.
void hello(LoopObject* loop, Conn* c, PyObject* msgid, PyObject* offer)
{
    PyObject* got = nullptr;
    if (PyDict_GetItemStringRef(offer, "features", &got) < 0) PyErr_Clear();
    Ref features = Ref::steal(got);
    if (features && PyList_CheckExact(features.get())) {
        const Py_ssize_t n = PyList_GET_SIZE(features.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref item = Ref::steal(PyList_GetItemRef(features.get(), i));
            if (item && is_text(item.get(), "goaway")) c->goaway = true;
            if (!item) PyErr_Clear();
        }
    }
    Ref offered = Ref::steal(PyList_New(0));
    for (const auto& feature : kFeatures) {
        Ref name = Ref::steal(PyUnicode_FromString(feature.name));
        if (!offered || !name || PyList_Append(offered.get(), name.get()) < 0) {
            queue_error(loop, c, msgid);
            return;
        }
    }
    Ref result = Ref::steal(PyDict_New());
    if (!result || PyDict_SetItemString(result.get(), "features", offered.get()) < 0) {
        queue_error(loop, c, msgid);
        return;
    }
    Ref response = Ref::steal(PyTuple_Pack(3, loop->hub->state->response.get(), msgid, result.get()));
    Buffer& out = *loop->scratch;
    out.clear();
    if (!response || encode_frame(out, response.get(), limits(loop).max_frame) < 0) {
        queue_error(loop, c, msgid);
        return;
    }
    queue_answer(loop, c, out.data(), out.size(), msgid);
}

bool same_id(PyObject* a, PyObject* b)
{
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal == 1;
}

// ["cancel", msgid]: the call of `c` with that id stops being waited for.
// It is found by a walk of the connection's calls, which the loop counts.
void cancel(LoopObject* loop, Conn* c, PyObject* msgid)
{
    for (Job* job = c->jobs; job != nullptr; job = job->next) {
        ++loop->compared;
        if (!same_id(job->msgid, msgid)) continue;
        job->dropped.store(true, std::memory_order_relaxed);
        if (!job->handed && job->async) cancel_coroutine(job);  // a handed job's other fields are its thread's
        return;
    }
}

// The deadline a request's sixth element gives, by the loop's clock; 0 for none.
double deadline_of(LoopObject* loop, PyObject* extensions)
{
    PyObject* got = nullptr;
    if (PyDict_GetItemStringRef(extensions, "deadline", &got) < 0) {
        PyErr_Clear();
        return 0;
    }
    Ref seconds = Ref::steal(got);
    if (!seconds || !(PyFloat_CheckExact(seconds.get()) || PyLong_CheckExact(seconds.get()))) return 0;
    const double s = PyFloat_AsDouble(seconds.get());
    if (s == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    if (!(s < 1e9)) return 0;          // NaN, or so far off it is none
    return loop->now + (s > 0 ? s : 0);  // one of 0 s has passed when the call would start
}

// The message id of a request whose payload is not decoded (its estimate
// is past the budget): what stands between the marker and the next comma,
// when that is a short number or string.
Ref peek_msgid(const State& state, const char* data, std::size_t size)
{
    constexpr std::size_t kLongest = 64;
    const char* end = data + (size < 256 ? size : 256);
    const char* at = data;
    while (at < end && *at != ',') ++at;
    const char* first = ++at;
    while (at < end && *at != ',' && *at != '[' && *at != '{') ++at;
    if (at >= end || *at != ',' || at - first == 0 || static_cast<std::size_t>(at - first) > kLongest)
        return Ref::borrow(Py_None);
    Ref id = decode_payload(state, first, static_cast<std::size_t>(at - first), kLongest * 8);
    if (!id || !(PyLong_CheckExact(id.get()) || PyUnicode_CheckExact(id.get()))) {
        PyErr_Clear();
        return Ref::borrow(Py_None);
    }
    return id;
}

// Takes the frame of `size` at the front of `c`'s input: a request becomes a
// job (returned), which holds what its decoding took of the budget until it
// is freed; anything else is answered here (null).
Job* take_one(LoopObject* loop, Conn* c, std::uint32_t size)
{
    const State& state = *loop->hub->state;
    const char* data = c->in.data() + kHeader;
    RequestBudget decoding(loop->hub);
    Ref message = decode_payload(state, data, size, decoding.get());
    Ref refused_id, refusal;
    if (!message && decoding.refused()) {
        PyErr_Clear();
        refusal = decoding.refusal();
        if (!refusal) PyErr_Clear();
        refused_id = peek_msgid(state, data, size);
    }
    // The frame leaves the input; the job holds what was decoded from it.
    const std::size_t frame = kHeader + std::size_t{size};
    c->in.consume(frame, SIZE_MAX);
    // A large frame takes a while to decode: the call's time starts after
    // it, so that the watcher does not hand off a loop for its decoding.
    if (frame > kAllowance) loop->now = monotonic();
    const std::size_t given = frame < c->in_counted ? frame : c->in_counted;
    Budget::give(budget(loop).buffered, given);
    c->in_counted -= given;
    if (c->in.size() == 0) {
        Budget::give(budget(loop).buffered, std::exchange(c->in_reserve, 0));
        if (c->in.capacity() > kAllowance) keep_spare(loop, *loop->spare_in, c->in);
    }
    if (!message) {
        if (refused_id) {
            if (decoding.get().stopped == DecodeBudget::Stop::Refused) note_refusal(loop, c, kBusyDecoded, refused_id.get());
            else note_refusal(loop, c, kFrameError, refused_id.get(), nullptr, "past max_decoded alone");
            queue_fault(loop, c, refused_id.get(), refusal.get());
        }
        else {
            note_refusal(loop, c, kFrameError, nullptr, nullptr, "undecodable");
            queue_error(loop, c, Py_None);
        }
        return nullptr;
    }
    // A call keeps its share of the budget until it is answered.
    const std::size_t uncounted = decoding.own();
    const std::size_t reserved = decoding.keep();
    PyObject* m = message.get();
    const Py_ssize_t n = PyTuple_CheckExact(m) ? PyTuple_GET_SIZE(m) : 0;
    PyObject* msgid = n > 1 ? PyTuple_GET_ITEM(m, 1) : Py_None;
    Job* job = nullptr;
    if (n == 5 || n == 6) {
        PyObject* method = PyTuple_GET_ITEM(m, 2);
        PyObject* args = PyTuple_GET_ITEM(m, 3);
        PyObject* kwds = PyTuple_GET_ITEM(m, 4);
        if (is_marker(PyTuple_GET_ITEM(m, 0), state.request.get()) && PyUnicode_CheckExact(method) &&
            (PyList_CheckExact(args) || PyTuple_CheckExact(args)) && PyDict_CheckExact(kwds) &&
            (n == 5 || PyDict_CheckExact(PyTuple_GET_ITEM(m, 5)))) {
            job = new_job(loop);
            if (job == nullptr) {
                if (reserved) Budget::give(budget(loop).decoded, reserved);
                queue_fault(loop, c, msgid, kBusy);
                return nullptr;
            }
            job->msgid = msgid;
            job->method = method;
            job->reserved = reserved;
            job->uncounted = uncounted;
            job->deadline = n == 6 ? deadline_of(loop, PyTuple_GET_ITEM(m, 5)) : 0;
            job->message = std::move(message);
            job->outcome = kResult;
            loop->stats->taken.add(1);
            attach(c, job);
            return job;
        }
    }
    if (reserved) Budget::give(budget(loop).decoded, reserved);
    if (n == 3 && is_text(PyTuple_GET_ITEM(m, 0), "hello") && PyDict_CheckExact(PyTuple_GET_ITEM(m, 2))) {
        hello(loop, c, msgid, PyTuple_GET_ITEM(m, 2));
        return nullptr;
    }
    if (n == 2 && is_text(PyTuple_GET_ITEM(m, 0), "cancel")) {
        cancel(loop, c, msgid);
        return nullptr;
    }
    note_refusal(loop, c, kFrameError, msgid, nullptr, "malformed request");
    queue_fault(loop, c, msgid, "ValueError: malformed request");
    return nullptr;
}

}  // namespace

Ref create_done_type(PyObject* module)
{
    return Ref::steal(PyType_FromModuleAndSpec(module, &done_spec, nullptr));
}

void free_job(LoopObject* loop, Job* job)
{
    loop->stats->answered.add(1);
    if (job->timed) --loop->timed_jobs;
    job->timed = false;
    if (job->reserved) Budget::give(budget(loop).decoded, job->reserved);
    if (job->counted) Budget::give(budget(loop).unsent, job->counted);
    job->counted = job->swapped = 0;
    // A buffer that held a large answer is the loop's spare for a second;
    // the spare that held a small one keeps the time it had.
    const double spare_until = std::exchange(job->spare_until, 0);
    job->message.reset();
    job->found.reset();
    job->cancel.reset();
    job->msgid = Py_None;
    job->method = nullptr;
    job->conn = nullptr;
    job->deadline = 0;
    job->reserved = 0;
    job->handed = job->async = job->expired = job->answered = false;
    job->dropped.store(false, std::memory_order_relaxed);
    ++job->serial;  // what the deadlines still hold of it is stale now
    if (job->answer.capacity() > kKeptAnswer)
        keep_spare(loop, *loop->spare_out, job->answer, job->answer.size() > kAllowance ? 0 : spare_until);
    else job->answer.clear();
    job->uncounted = 0;
    // A record the deadlines still name is kept, so that they can tell it is stale.
    if (loop->spare_count >= kKeptJobs && job->deadlines == 0) {
        delete job;
        return;
    }
    job->link = loop->spare_jobs;
    loop->spare_jobs = job;
    ++loop->spare_count;
}

void forget_jobs(LoopObject* loop)
{
    while (Job* job = loop->spare_jobs) {
        loop->spare_jobs = job->link;
        delete job;
    }
}

Drove take_requests(LoopObject* loop, Conn* c)
{
    const Limits& l = limits(loop);
    // A client that sends cancels against many calls in flight makes each
    // a walk of them: past a bound its turn ends, and the other connections
    // are served before the rest (its requests are taken on the next turn).
    const std::size_t compared = loop->compared;
    while (!c->dead && !c->closing && c->in.has_header()) {
        if (c->out.size() + c->swapped > kHighWater || calls_full(loop, c)) break;
        if (loop->compared - compared > kComparedPerTurn) break;
        const std::uint32_t size = c->in.announced();
        if (size > l.max_frame) {
            char text[120];
            std::snprintf(text, sizeof text, "ProtocolError: incoming frame of %lu bytes exceeds the limit of %zu bytes",
                          static_cast<unsigned long>(size), l.max_frame);
            note_refusal(loop, c, kFrameTooLarge, nullptr, nullptr, text);
            refuse(loop, c, text);
            break;
        }
        if (!c->in.has_frame()) break;
        Job* job = take_one(loop, c, size);
        if (job != nullptr && run(loop, job) == Drove::Handed) return Drove::Handed;
    }
    return Drove::Ended;
}

void take_over(LoopObject* loop)
{
    Job* job = std::exchange(loop->current, nullptr);
    if (job != nullptr) {
        // The job is its thread's now; these fields are the driver's alone.
        job->handed = true;
        ++job->conn->handed;
        count_waiting(job);
        charge_kept(loop, job);
    }
    const std::uint64_t number = loop->call.load(std::memory_order_acquire) >> 2;
    loop->call.store((number + 1) << 2 | kIdle, std::memory_order_release);
    loop->busy_since.store(0, std::memory_order_relaxed);
    loop->calling.store(nullptr, std::memory_order_relaxed);
}

void take_finished(LoopObject* loop)
{
    Job* list;
    {
        Locked hold(loop->lock);
        list = std::exchange(loop->finished, nullptr);
    }
    // Newest first as queued: answered oldest first.
    Job* ordered = nullptr;
    while (list != nullptr) {
        Job* next = list->link;
        list->link = ordered;
        ordered = list;
        list = next;
    }
    while (Job* job = ordered) {
        ordered = job->link;
        job->link = nullptr;
        Conn* c = job->conn;
        if (job->async && !job->answered && job->cancel && PyCoro_CheckExact(job->cancel.get())) {
            // A coroutine function whose call was handed off: its coroutine
            // starts now, and no longer holds a thread.
            PyObject* coroutine = job->cancel.release();
            job->handed = false;
            --c->handed;
            if (c->dead || job->dropped.load(std::memory_order_relaxed)) {
                Ref closed = Ref::steal(PyObject_CallMethod(coroutine, "close", nullptr));
                if (!closed) PyErr_Clear();
                Py_DECREF(coroutine);
            }
            else {
                start_coroutine(loop, job, coroutine);
                continue;
            }
        }
        const bool dropped = job->dropped.load(std::memory_order_relaxed);
        count_job(loop, job, job->expired || !job->answered);
        if (!c->dead && !dropped) {
            if (job->expired) queue_fault(loop, c, job->msgid, kDeadlinePassed);
            else if (job->answered)
                queue_answer(loop, c, job->answer.data(), job->answer.size(), job->msgid,
                             std::exchange(job->counted, 0), &job->answer);
            c->swapped += job->swapped;
        }
        detach(c, job);
        free_job(loop, job);
        if (c->dead) {
            maybe_bury(loop, c);
        }
        else if (c->in.has_header()) {
            mark_ready(loop, c);
        }
        else {
            mark_dirty(loop, c);
        }
    }
}

void drop_jobs(LoopObject* loop, Conn* c)
{
    (void)loop;
    for (Job* job = c->jobs; job != nullptr; job = job->next) {
        job->dropped.store(true, std::memory_order_relaxed);
        if (!job->handed && job->async) cancel_coroutine(job);
    }
}

double expire_jobs(LoopObject* loop)
{
    std::vector<DeadlineEntry>& heap = *loop->deadlines;
    // Entries of calls that finished long before their deadlines are swept
    // out once they outnumber the live ones.
    if (heap.size() > 2 * loop->timed_jobs + 64) {
        auto stale = [](const DeadlineEntry& e) {
            if (e.job->serial == e.serial) return false;
            --e.job->deadlines;
            return true;
        };
        heap.erase(std::remove_if(heap.begin(), heap.end(), stale), heap.end());
        std::make_heap(heap.begin(), heap.end(), std::greater<>());
    }
    while (!heap.empty()) {
        const DeadlineEntry first = heap.front();
        if (first.job->serial == first.serial && first.at > loop->now) return first.at;
        std::pop_heap(heap.begin(), heap.end(), std::greater<>());
        heap.pop_back();
        Job* job = first.job;
        --job->deadlines;
        if (job->serial != first.serial || !job->async) continue;  // finished meanwhile
        job->expired = true;
        cancel_coroutine(job);
    }
    return 0;
}

}  // namespace vesk::link
