// Stats: the counting of calls and refusals (stats.hpp), and the Hub's
// methods that read it.
#include "loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vesk::link {

namespace {

constexpr std::size_t kQueued = 1024;     // refusals queued for logging at most
constexpr std::size_t kShownId = 64;      // characters of a message id's repr in a line
constexpr std::size_t kShownMethod = 200; // ... of a method name

// The two names of one kind of refusal: census() files its counts under the key, suppressed()
// under the text, and events() hands out both.
struct RefusalName {
    const char* key;
    const char* text;
};

// Indexed by the numeric value of a Refusal, so the entries must stand in the order of that
// enumeration's values; a kind out of place would be reported under another's name.
constexpr RefusalName kRefusalNames[] = {
#define VESK_REFUSAL_NAME(name, key, text) {key, text},
    VESK_REFUSALS(VESK_REFUSAL_NAME)
#undef VESK_REFUSAL_NAME
};

// The UTF-8 of `text` (a str), at most `most` characters of it.
std::string utf8_of(PyObject* text, std::size_t most)
{
    // Borrowed while the text fits, so the common case makes no new string. The comparison with
    // `text` further down relies on this: a different object there means the text was cut.
    Ref shorter = Ref::borrow(text);
    if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) > most) {
        shorter = Ref::steal(PyUnicode_Substring(text, 0, static_cast<Py_ssize_t>(most)));
        if (!shorter) {
            PyErr_Clear();
            return "?";
        }
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(shorter.get(), &size);
    if (utf8 == nullptr) {  // a lone surrogate
        PyErr_Clear();
        return "?";
    }
    // The bytes belong to the str object, so they are copied before `shorter` lets go of it.
    std::string out(utf8, static_cast<std::size_t>(size));
    if (shorter.get() != text) out += "...";
    return out;
}

// Whole seconds of the monotonic clock, which setting the system time does not move. The number is
// compared only with another from here, to tell whether a new second has begun; it is no date.
std::int64_t this_second()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// "host:port" of the peer on `fd`; "local" for a Unix socket's.
void name_peer(int fd, char (&out)[kPeerText])
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // The answer for a failed getpeername(), written first so that `out` is a terminated string on
    // every path.
    std::snprintf(out, sizeof out, "?");
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) < 0) return;
    char host[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        std::snprintf(out, sizeof out, "%s:%u", host, static_cast<unsigned>(ntohs(in->sin_port)));
    }
    else if (address.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        // The brackets keep the colons of the address apart from the one before the port: ::1 with
        // port 80 gives "[::1]:80".
        std::snprintf(out, sizeof out, "[%s]:%u", host, static_cast<unsigned>(ntohs(in->sin6_port)));
    }
    else {
        std::snprintf(out, sizeof out, "local");
    }
}

// A message id as a line shows it: the repr of a number, None or the
// string's start; only the type of anything else (a client's id may be a
// large list).
std::string id_of(PyObject* msgid)
{
    Ref shown = Ref::borrow(msgid);
    bool cut = false;
    // Cut before the repr is made, so that a very long string costs no more than its first
    // kShownId characters.
    if (PyUnicode_Check(msgid) && static_cast<std::size_t>(PyUnicode_GET_LENGTH(msgid)) > kShownId) {
        shown = Ref::steal(PyUnicode_Substring(msgid, 0, static_cast<Py_ssize_t>(kShownId)));
        cut = true;
    }
    else if (!(PyUnicode_Check(msgid) || PyLong_Check(msgid) || PyFloat_Check(msgid) || msgid == Py_None)) {
        return std::string("<") + Py_TYPE(msgid)->tp_name + ">";
    }
    // A null `shown` means the substring failed; it leads to the same "?" as a failed repr, with
    // the error cleared. An integer with too many digits for Python's conversion limit ends here
    // too.
    Ref text = shown ? Ref::steal(PyObject_Repr(shown.get())) : Ref();
    if (!text) {
        PyErr_Clear();
        return "?";
    }
    // Escapes lengthen a repr: 64 control characters shown as \x01 take 256 characters, and the
    // quotes two more. The second limit bounds such text, and also a long integer, which was not
    // cut above.
    return utf8_of(text.get(), 4 * kShownId) + (cut ? "..." : "");
}

// Gives the two shared slots their names. They are not entered in `slots`, so method_slot() never
// finds them by name, and the first method it registers gets slot 2.
HubStats::HubStats()
{
    names.resize(2);
    names[kUnknownSlot] = "(unknown)";
    names[kOtherSlot] = "(other)";
}

// Finds or assigns the slot of a method name. A slot is the name's index in `names`, and `slots`
// maps the name back to it, so both must grow together. Once `names` holds kSlots entries, further
// new names share kOtherSlot, while known names keep their own; running out of memory also gives
// kOtherSlot, so the caller needs no error path.
unsigned method_slot(HubObject* hub, const char* method, std::size_t size)
{
    HubStats& stats = *hub->stats;
    std::lock_guard<std::mutex> hold(stats.mutex);
    try {
        std::string name(method, size);
        auto at = stats.slots.find(name);
        if (at != stats.slots.end()) return at->second;
        if (stats.names.size() >= kSlots) return kOtherSlot;
        const auto slot = static_cast<unsigned>(stats.names.size());
        stats.names.push_back(name);
        stats.slots.emplace(std::move(name), slot);
        return slot;
    } catch (const std::bad_alloc&) {
        return kOtherSlot;
    }
}

void count_call(LoopObject* loop, unsigned slot, bool fault, double seconds)
{
    // The tally array is indexed directly, so a slot out of range is sent to the shared one
    // instead.
    MethodTally& m = loop->stats->methods[slot < kSlots ? slot : kOtherSlot];
    m.calls.add(1);
    if (fault) m.faults.add(1);
    // Written as a negation so that NaN is caught along with negative times; converting either to
    // an unsigned integer below would be undefined.
    if (!(seconds > 0)) seconds = 0;
    m.nanoseconds.add(static_cast<std::uint64_t>(seconds * 1e9));
    // Bounds are inclusive: a time equal to a bound falls in that bound's bucket. One above them
    // all stops at index kLatencyBounds.size(), the bucket without an upper bound.
    std::size_t bucket = 0;
    while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
    m.buckets[bucket].add(1);
}

// Counts a finished job once, and notes a refusal as well when its answer could not be sent or had
// no room. Any outcome but kResult counts as a fault, whatever `fault` says. A job for which no
// method was found goes to kUnknownSlot.
void count_job(LoopObject* loop, Job* job, bool fault)
{
    count_call(loop, job->found ? job->found->slot : kUnknownSlot, fault || job->outcome != kResult,
               loop->now - job->began);
    if (job->outcome == kResultUnsendable) note_refusal(loop, job->conn, kUnsendable, job->msgid, job->method);
    if (job->outcome == kAnswerBusy) note_refusal(loop, job->conn, kBusyUnsent, job->msgid, job->method);
}

// Counts a refusal and, within the limits, queues an event for hub_events(). The total is raised
// first, so it includes refusals that are never queued. With both `msgid` and `method` null no
// Python function is called here.
void note_refusal(LoopObject* loop, const Conn* c, Refusal kind, PyObject* msgid, PyObject* method,
                  const char* detail)
{
    HubStats& stats = *loop->hub->stats;
    stats.refusals[kind].fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = this_second();
    {
        std::lock_guard<std::mutex> hold(stats.mutex);
        // A new second opens a fresh allowance for this kind alone, so a flood of one kind does
        // not use up the lines of another. The queue's length is shared by them all.
        if (stats.second[kind] != now) {
            stats.second[kind] = now;
            stats.lines[kind] = 0;
        }
        if (stats.lines[kind] >= kLinesPerSecond || stats.events.size() >= kQueued) {
            ++stats.suppressed[kind];
            return;
        }
        ++stats.lines[kind];
    }
    // Made outside the lock: another loop's refusals need not wait for this one's.  An
    // error being raised (the call's, to be answered) is kept aside meanwhile.
    const bool python = msgid != nullptr || method != nullptr;
    // Taking the exception clears it, since id_of() and utf8_of() call Python and clear errors of
    // their own. Both ways out must put it back; a null `pending` restores the state of no error.
    PyObject* pending = python ? PyErr_GetRaisedException() : nullptr;
    try {
        HubStats::Event event{kind, c != nullptr ? std::string(c->peer) : std::string("?"),
                              msgid != nullptr ? id_of(msgid) : std::string(),
                              method != nullptr && PyUnicode_Check(method) ? utf8_of(method, kShownMethod)
                                                                           : std::string(),
                              detail != nullptr ? std::string(detail) : std::string()};
        std::lock_guard<std::mutex> hold(stats.mutex);
        stats.events.push_back(std::move(event));
    } catch (const std::bad_alloc&) {
        if (python) PyErr_SetRaisedException(pending);
        return;
    }
    if (python) PyErr_SetRaisedException(pending);
    // Notified after the lock is released, so the woken thread need not wait for it again.
    stats.queued.notify_one();
}

// ---------------------------------------------------------------- reading

namespace {

Ref number(std::uint64_t n) { return Ref::steal(PyLong_FromUnsignedLongLong(n)); }

// dict[key] = value (stolen), false with an error set.
bool put(PyObject* dict, const char* key, Ref value)
{
    // A null value is one whose making failed, with its error already set, so callers can pass a
    // fresh object without checking it. The dict takes its own reference.
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// {"calls", "faults", "seconds", "buckets": [(bound, cumulative count)...]} of one method.
Ref method_dict(const MethodTally& m)
{
    Ref out = Ref::steal(PyDict_New());
    Ref buckets = Ref::steal(PyList_New(kBuckets));
    if (!out || !buckets) return {};
    // Running total that turns separate counts into cumulative ones: buckets holding 3, 1 and 2
    // are given as 3, 4 and 6. The last pair has an infinite bound and so covers every bucket.
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        below += m.buckets[i].get();
        const double bound = i < kLatencyBounds.size() ? kLatencyBounds[i] : Py_HUGE_VAL;
        Ref pair = Ref::steal(Py_BuildValue("(dK)", bound, static_cast<unsigned long long>(below)));
        if (!pair) return {};
        // The list takes over the reference, hence release(). Returning early with places still
        // unfilled is fine, as a list may be freed with null items.
        PyList_SET_ITEM(buckets.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    if (!put(out.get(), "calls", number(m.calls.get())) || !put(out.get(), "faults", number(m.faults.get())) ||
        !put(out.get(), "seconds", Ref::steal(PyFloat_FromDouble(static_cast<double>(m.nanoseconds.get()) / 1e9))) ||
        !put(out.get(), "latency", std::move(buckets)))
        return {};
    return out;
}

}  // namespace

// census(loops): the counts summed over `loops`, as a dict.
PyObject* hub_census(PyObject* self, PyObject* loops)
{
    auto* hub = reinterpret_cast<HubObject*>(self);
    // The tuple holds the loops for the whole function, which keeps the `tables` pointers usable;
    // it also lets any iterable be passed.
    Ref sequence = Ref::steal(PySequence_Tuple(loops));
    if (!sequence) return nullptr;
    auto* loop_type = reinterpret_cast<PyTypeObject*>(hub->state->loop_type.get());
    std::vector<const LoopStats*> tables;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(sequence.get(), i);
        // The type is checked before the cast. The hub must match too, because slot numbers have
        // meaning only with the names of the hub that assigned them.
        if (!PyObject_TypeCheck(item, loop_type) || as_loop(item)->hub != hub) {
            PyErr_SetString(PyExc_TypeError, "census() takes the hub's own loops");
            return nullptr;
        }
        tables.push_back(as_loop(item)->stats);
    }
    std::uint64_t taken = 0, answered = 0, bytes_in = 0, bytes_out = 0;
    for (const LoopStats* t : tables) {
        taken += t->taken.get();
        answered += t->answered.get();
        bytes_in += t->bytes_in.get();
        bytes_out += t->bytes_out.get();
    }
    // Copied under the lock so that the dicts are built without it. A method registered after the
    // copy is left out until the next census.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> hold(hub->stats->mutex);
        names = hub->stats->names;
    }
    Ref methods = Ref::steal(PyDict_New());
    if (!methods) return nullptr;
    for (std::size_t slot = 0; slot < names.size(); ++slot) {
        MethodTally sum;
        for (const LoopStats* t : tables) {
            const MethodTally& m = t->methods[slot];
            sum.calls.add(m.calls.get());
            sum.faults.add(m.faults.get());
            sum.nanoseconds.add(m.nanoseconds.get());
            for (std::size_t b = 0; b < kBuckets; ++b) sum.buckets[b].add(m.buckets[b].get());
        }
        // The two shared slots are shown only once they count something.
        if (slot <= kOtherSlot && sum.calls.get() == 0) continue;
        Ref entry = method_dict(sum);
        Ref name = Ref::steal(PyUnicode_DecodeUTF8(names[slot].data(), static_cast<Py_ssize_t>(names[slot].size()),
                                                   "replace"));
        if (!entry || !name || PyDict_SetItem(methods.get(), name.get(), entry.get()) < 0) return nullptr;
    }
    Ref refusals = Ref::steal(PyDict_New());
    if (!refusals) return nullptr;
    for (unsigned kind = 0; kind < kRefusals; ++kind)
        if (!put(refusals.get(), kRefusalNames[kind].key,
                 number(hub->stats->refusals[kind].load(std::memory_order_relaxed))))
            return nullptr;
    Ref out = Ref::steal(PyDict_New());
    // Read in this order, an end is never counted before its start.
    const std::uint64_t in_flight = taken > answered ? taken - answered : 0;
    if (!out || !put(out.get(), "calls_in_flight", number(in_flight)) ||
        !put(out.get(), "bytes_in", number(bytes_in)) || !put(out.get(), "bytes_out", number(bytes_out)) ||
        !put(out.get(), "methods", std::move(methods)) || !put(out.get(), "refusals", std::move(refusals)))
        return nullptr;
    return out.release();
}

// events(timeout): the refusals queued since, as (kind, text, peer, msgid
// repr or None, method or None, detail or None); waits up to `timeout`
// seconds for the first.
PyObject* hub_events(PyObject* self, PyObject* timeout)
{
    auto* hub = reinterpret_cast<HubObject*>(self);
    const double seconds = PyFloat_AsDouble(timeout);
    // -1.0 is also a valid timeout, so only a set error marks failure. Zero, negative and NaN
    // timeouts do not wait; they take what is queued at once.
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    std::deque<HubStats::Event> taken;
    HubStats& stats = *hub->stats;
    // Other Python threads run during the wait. Nothing in this block may touch a Python object.
    // The wait is capped at an hour, which keeps an infinite or huge timeout within the clock's
    // range, and swapping empties the queue in one short step.
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::mutex> hold(stats.mutex);
        if (seconds > 0)
            stats.queued.wait_for(hold, std::chrono::duration<double>(std::min(seconds, 3600.0)),
                                  [&] { return !stats.events.empty(); });
        taken.swap(stats.events);
    }
    Py_END_ALLOW_THREADS
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    // An empty string stands for a field that was not given and becomes None. Bytes that are not
    // valid UTF-8 are replaced, so they do not make the call fail.
    auto text = [](const std::string& s) {
        if (s.empty()) return Ref::borrow(Py_None);
        return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
    };
    for (const HubStats::Event& e : taken) {
        Ref peer = text(e.peer), msgid = text(e.msgid), method = text(e.method), detail = text(e.detail);
        if (!peer || !msgid || !method || !detail) return nullptr;
        Ref item = Ref::steal(Py_BuildValue("(ssOOOO)", kRefusalNames[e.kind].key, kRefusalNames[e.kind].text,
                                            peer.get(), msgid.get(), method.get(), detail.get()));
        if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
}

// suppressed(): {text of a kind: refusals not queued} since the last call, nonzero only.
PyObject* hub_suppressed(PyObject* self, PyObject*)
{
    auto* hub = reinterpret_cast<HubObject*>(self);
    std::array<std::uint64_t, kRefusals> counts{};
    {
        std::lock_guard<std::mutex> hold(hub->stats->mutex);
        // Read and reset in one step under the lock, so a refusal suppressed meanwhile falls in
        // this report or the next, never in both.
        counts = std::exchange(hub->stats->suppressed, {});
    }
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    for (unsigned kind = 0; kind < kRefusals; ++kind)
        if (counts[kind] && !put(out.get(), kRefusalNames[kind].text, number(counts[kind]))) return nullptr;
    return out.release();
}

}  // namespace vesk::link
