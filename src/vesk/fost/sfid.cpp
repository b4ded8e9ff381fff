// SFID: 64-bit snowflake ids, on the general path through the instance's
// attributes, or in machine words while everything is as loaded.
#include "fost/fost.hpp"
#include "fost/readable.hpp"
#include "fost/with.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <tuple>
#include <utility>

namespace vesk::fost {

// ---------------------------------------------------------------- shared with TSID

// A new threading.Lock, with both names read now.
Ref new_lock(const Call& call)
{
    const State& state = call.state<State>();
    Ref threading = global(call.module(), state.names[kNameThreading]);
    if (!threading) return threading;
    Ref lock_class = get(threading.get(), state.names[kNameLock]);
    if (!lock_class) return lock_class;
    return Ref::steal(PyObject_CallNoArgs(lock_class.get()));
}

PyObject* repr(Call& call) { return Py_NewRef(call.state<State>().repr_text.get()); }

namespace {

// ---------------------------------------------------------------- SFID

constexpr const char kSfidDoc[] =
    "|1位符号位(总为0) | 41位时间戳 | 5位数据中心ID | 5位节点ID | 12位序列号 |\n"
    "\n"
    "    | 部分     | 位数 | 范围 / 作用                    |\n"
    "    |:---------|:----|:-------------------------------|\n"
    "    | 时间戳   | 41   | 毫秒级，能支持约 69 年          |\n"
    "    | 数据中心 | 5    | 0-31（支持 32 个机房）          |\n"
    "    | 机器节点 | 5    | 0-31（每机房 32 台机器）        |\n"
    "    | 序列号   | 12   | 0-4095（每毫秒最多 4096 个 ID） |\n"
    "    ";

PyObject* sfid_init(Call& call)
{
    const State& state = call.state<State>();
    PyObject* self = call.arg[0];
    if (PyObject_SetAttr(self, state.names[kNameSfWid], call.arg[1]) < 0 ||
        PyObject_SetAttr(self, state.names[kNameSfDcid], call.arg[2]) < 0)
        return nullptr;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref minus_one = Ref::steal(PyLong_FromLong(-1));
    if (!zero || !minus_one) return nullptr;
    if (PyObject_SetAttr(self, state.names[kNameSfSequence], zero.get()) < 0 ||
        PyObject_SetAttr(self, state.names[kNameSfLastTimestamp], minus_one.get()) < 0)
        return nullptr;
    Ref lock = new_lock(call);
    if (!lock || PyObject_SetAttr(self, state.names[kNameSfLock], lock.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// int(time.time() * 1000)
PyObject* sfid_ts(Call& call)
{
    const State& state = call.state<State>();
    if (clock_is_loaded(state)) {
        PyTime_t now;
        if (PyTime_Time(&now) < 0) return nullptr;
        return PyLong_FromDouble(PyTime_AsSecondsDouble(now) * 1000);
    }
    Ref time = global(call.module(), state.names[kNameTime]);
    if (!time) return nullptr;
    Ref clock = get(time.get(), state.names[kNameTime]);
    if (!clock) return nullptr;
    Ref seconds = Ref::steal(PyObject_CallNoArgs(clock.get()));
    if (!seconds) return nullptr;
    Ref ms = Ref::steal(PyNumber_Multiply(seconds.get(), state.thousand.get()));
    if (!ms) return nullptr;
    return PyNumber_Long(ms.get());
}

// Steps 2 to 7 of issuing, inside the instance's lock.
Ref sfid_issue(const Call& call, PyObject* self, PyObject* readable_flag)
{
    const State& state = call.state<State>();
    auto read = [&](Name name) { return Num::object(get(self, state.names[name])); };
    auto write = [&](Name name, const Num& value) {
        Ref object = value.boxed();
        return object && PyObject_SetAttr(self, state.names[name], object.get()) == 0;
    };

    Num timestamp = Num::object(call_method(self, state.names[kNameSfTs]));
    if (!timestamp.ok()) return Ref();
    const int same = compare(timestamp, read(kNameSfLastTimestamp), Py_EQ);
    if (same < 0) return Ref();
    if (same) {
        Num next = add(read(kNameSfSequence), Num::word(1));
        if (!next.ok()) return Ref();
        next = bit_and(next, idps(call));
        if (!next.ok() || !write(kNameSfSequence, next)) return Ref();
        const int wrapped = compare(read(kNameSfSequence), Num::word(0), Py_EQ);
        if (wrapped < 0) return Ref();
        if (wrapped) {
            // The millisecond is used up: spin, lock held, until the clock moves past it.
            for (;;) {
                const int waiting = compare(timestamp, read(kNameSfLastTimestamp), Py_LE);
                if (waiting < 0) return Ref();
                if (!waiting) break;
                timestamp = Num::object(call_method(self, state.names[kNameSfTs]));
                if (!timestamp.ok()) return Ref();
            }
        }
    } else if (!write(kNameSfSequence, Num::word(0))) {
        return Ref();
    }
    if (!write(kNameSfLastTimestamp, timestamp)) return Ref();

    const int wanted = PyObject_IsTrue(readable_flag);
    if (wanted < 0) return Ref();
    if (wanted) {
        constexpr Name fields[3] = {kNameSfDcid, kNameSfWid, kNameSfSequence};
        return readable(call, timestamp, [&](int i) { return read(fields[i]); }, true);
    }

    // ((timestamp - EPOCH) << 22) | (dcid << 17) | (wid << 12) | sequence
    Num id = shift_left(subtract(timestamp, epoch(call)), 22);
    if (!id.ok()) return Ref();
    id = bit_or(id, shift_left(read(kNameSfDcid), 17));
    if (!id.ok()) return Ref();
    id = bit_or(id, shift_left(read(kNameSfWid), 12));
    if (!id.ok()) return Ref();
    id = bit_or(id, read(kNameSfSequence));
    if (!id.ok()) return Ref();
    return id.boxed();
}

PyObject* sfid_getid(Call& call);

constexpr Param kSfidInitParams[] = {
    {"self"},
    {"worker_id", Check::Int, "int"},
    {"datacenter_id", Check::Int, "int", Default::integer_(0)},
};
constexpr Param kSelfParams[] = {{"self"}};
constexpr Param kSfidGetidParams[] = {
    {"self"},
    {"readable", Check::Any, "bool", Default::boolean(false)},
};
constexpr FunctionDef kSfidInit = {.name = "__init__", .params = kSfidInitParams, .body = sfid_init};
constexpr FunctionDef kSfidRepr = {.name = "__repr__", .params = kSelfParams, .body = repr};
constexpr FunctionDef kSfidTs = {.name = "__ts", .params = kSelfParams, .body = sfid_ts};
constexpr FunctionDef kSfidGetid = {.name = "getid", .params = kSfidGetidParams, .body = sfid_getid};
constexpr MemberDef kSfidMembers[] = {
    {MemberDef::Kind::Method, &kSfidInit},
    {MemberDef::Kind::Method, &kSfidRepr},
    {MemberDef::Kind::Method, &kSfidTs},
    {MemberDef::Kind::Method, &kSfidGetid},
};

// EPOCH and IDPS as machine words, for each thread a copy kept while no
// rebinding of either has been counted since it was taken.
struct Constants {
    std::uint64_t module = 0;  // the serial of the module instance they are from
    unsigned long long generation = 0;
    bool valid = false;
    bool words = false;  // both are plain ints in range
    long long epoch = 0;
    long long idps = 0;
};
thread_local Constants t_constants;

// Reads both from the module dict; the caller holds its critical section.
Constants read_constants(const State& state, PyObject* dict)
{
    Constants c;
    c.generation = guard::values_generation();
    bool epoch_seen = false, idps_seen = false, plain = true;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            plain = false;  // may compare equal to either name
            continue;
        }
        for (auto [name, seen, word] : {std::tuple{kNameEpoch, &epoch_seen, &c.epoch},
                                        std::tuple{kNameIdps, &idps_seen, &c.idps}})
            if (key == state.names[name] || PyUnicode_Compare(key, state.names[name]) == 0) {
                *seen = true;
                plain = plain && word_of(value, *word);
            }
    }
    c.module = state.serial;
    c.valid = true;
    c.words = plain && epoch_seen && idps_seen;
    return c;
}

// Fills `epoch` and `idps`; false when they are not plain ints in range (or
// missing), which the general path then deals with.
bool constants(const Call& call, long long& epoch, long long& idps)
{
    const State& state = call.state<State>();
    Constants& c = t_constants;
    if (!state.counted || !c.valid || c.module != state.serial || c.generation != guard::values_generation()) {
        PyObject* dict = PyModule_GetDict(call.module());
        CriticalSection section(dict);
        c = read_constants(state, dict);
        if (!state.counted) c.valid = false;
    }
    epoch = c.epoch;
    idps = c.idps;
    return c.words;
}

// int(time.time() * 1000) with the loaded clock.
int clock_ms(long long& ms)
{
    PyTime_t now;
    if (PyTime_Time(&now) < 0) return -1;
    ms = static_cast<long long>(PyTime_AsSecondsDouble(now) * 1000);
    return 0;
}

// Issuing for a plain instance while every binding is as loaded: the state is
// read once from the instance dict and the steps run in machine words, with
// the same results as sfid_issue.  Returns 0, having written nothing, when a
// value is not a plain int in range (sfid_issue then does the work), 1 with
// `result` set, -1 on error.
int sfid_issue_plain(const Call& call, PyObject* dict, bool wanted, Ref& result)
{
    const State& state = call.state<State>();
    // EPOCH and IDPS as bound now; anything but plain ints in range is left
    // to the general path, which also raises for a missing one.
    long long epoch_word = 0, idps_word = 0;
    if (!constants(call, epoch_word, idps_word)) return 0;
    // One pass over the dict under its lock, which makes the borrowed values
    // safe; a key other than the five the instance was made with (an added
    // attribute, a shadowing clock, a name spelt by another object) declines.
    // The lock is not taken again for the writes below: on 3.13 a critical
    // section does not nest on the same object.
    PyObject* names[4] = {state.names[kNameSfLastTimestamp], state.names[kNameSfSequence],
                          state.names[kNameSfDcid], state.names[kNameSfWid]};
    long long words[4];
    {
        CriticalSection section(dict);
        int seen = 0;
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(dict, &position, &key, &value)) {
            if (key == state.names[kNameSfLock]) continue;
            int i = 0;
            while (i < 4 && key != names[i]) ++i;
            if (i == 4 || !word_of(value, words[i])) return 0;
            seen |= 1 << i;
        }
        if (seen != 0xF) return 0;
    }
    const long long last = words[0], sequence = words[1], dcid = words[2], wid = words[3];

    long long timestamp;
    if (clock_ms(timestamp) < 0) return -1;
    long long next = 0;
    if (timestamp == last) {
        if (__builtin_add_overflow(sequence, 1, &next)) return 0;
        next &= idps_word;
        if (next == 0)
            while (timestamp <= last)
                if (clock_ms(timestamp) < 0) return -1;
    }

    char digits[5 * 24 + 1];
    if (wanted) {
        char stamp[15];
        if (dcid < 0 || wid < 0 || next < 0 || !stamp_of_milliseconds(timestamp, stamp)) return 0;
        int n = std::snprintf(digits, sizeof digits, "%.12s%lld%02lld%lld%.3s", stamp, dcid, wid, next, stamp + 12);
        if (n <= 0 || n >= static_cast<int>(sizeof digits)) return 0;
    } else {
        // The interpreter's unbounded ints agree with 128-bit two's complement
        // while every part stays well inside it.
        constexpr long long kPartLimit = 1LL << 62;
        auto inside = [](long long v) { return v < kPartLimit && v > -kPartLimit; };
        if (!inside(timestamp) || !inside(epoch_word) || !inside(dcid) || !inside(wid)) return 0;
        const __int128 id = (static_cast<__int128>(timestamp - epoch_word) << 22) |
                            (static_cast<__int128>(dcid) << 17) | (static_cast<__int128>(wid) << 12) |
                            static_cast<__int128>(next);
        if (id >= INT64_MIN && id <= INT64_MAX) {
            result = Ref::steal(PyLong_FromLongLong(static_cast<long long>(id)));
        } else {
            result = Ref::steal(PyLong_FromNativeBytes(&id, sizeof id, Py_ASNATIVEBYTES_NATIVE_ENDIAN));
        }
        if (!result) return -1;
    }

    // An int equal to the stored one is left in place: nothing can tell.
    if (next != sequence) {
        Ref value = Ref::steal(PyLong_FromLongLong(next));
        if (!value || PyDict_SetItem(dict, state.names[kNameSfSequence], value.get()) < 0) return -1;
    }
    if (timestamp != last) {
        Ref value = Ref::steal(PyLong_FromLongLong(timestamp));
        if (!value || PyDict_SetItem(dict, state.names[kNameSfLastTimestamp], value.get()) < 0) return -1;
    }
    if (wanted) {
        result = Ref::steal(PyLong_FromString(digits, nullptr, 10));
        if (!result) return -1;
    }
    return 1;
}

// The instance dict when `self` qualifies for sfid_issue_plain with this
// `readable`, else null (and no error).
Ref plain_sfid_dict(const State& state, PyObject* self, PyObject* readable)
{
    if (!clock_is_loaded(state) || !guard::types_unchanged() || state.lock_type.get() == nullptr ||
        Py_TYPE(self) != reinterpret_cast<PyTypeObject*>(state.sfid_class.get()))
        return Ref();
    // A truth test that runs no code of the caller's.
    if (readable != Py_False && readable != Py_None && !(readable == Py_True && datetime_is_loaded(state)))
        return Ref();
    // An instance attribute shadowing the clock is caught by the pass over
    // the dict in sfid_issue_plain.
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) PyErr_Clear();
    return dict;
}

PyObject* sfid_getid(Call& call)
{
    const State& state = call.state<State>();
    PyObject* self = call.arg[0];
    PyObject* readable = call.arg[1];
    Ref dict = plain_sfid_dict(state, self, readable);
    Ref lock;
    if (dict) {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(dict.get(), state.names[kNameSfLock], &value) < 0) return nullptr;
        lock = Ref::steal(value);
        if (!lock || Py_TYPE(lock.get()) != reinterpret_cast<PyTypeObject*>(state.lock_type.get())) dict.reset();
    }
    if (!lock) lock = get(self, state.names[kNameSfLock]);
    if (!lock) return nullptr;
    With with(state, lock.get());
    if (!with.entered()) return nullptr;
    Ref result;
    if (dict) {
        const int done = sfid_issue_plain(call, dict.get(), readable == Py_True, result);
        if (done != 0) return with.leave(std::move(result)).release();
    }
    return with.leave(sfid_issue(call, self, readable)).release();
}

}  // namespace

const ClassDef kSfid = {.name = "SFID", .members = kSfidMembers, .doc = kSfidDoc};

}  // namespace vesk::fost
