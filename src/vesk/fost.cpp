#include "fost.hpp"

#include "core/clock.hpp"
#include "core/guard.hpp"

#include <cmath>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <tuple>
#include <ctime>
#include <utility>

namespace vesk::fost {

namespace {

// ---------------------------------------------------------------- guards
//
// The fast paths assume the bindings `time` and `datetime` of this module
// and `time` of the time module are the ones made at load, and that SFID is
// as built.  The core's guards watch them; once any of them changes, the
// general path runs for the rest of the process.

int arm_guards(State& state, PyObject* module)
{
    static std::atomic<std::uint64_t> serials{0};
    state.serial = ++serials;
    state.counted = guard::count_values(PyModule_GetDict(module), {"EPOCH", "IDPS"});
    if (!PyModule_Check(state.time_module.get())) return 0;
    PyObject* time_dict = PyModule_GetDict(state.time_module.get());
    if (!guard::watch_bindings(PyModule_GetDict(module), {"time", "datetime"}) ||
        !guard::watch_bindings(time_dict, {"time"}) || !guard::watch_types({state.sfid_class.get()}))
        return 0;
    // The watches are armed: check that what they keep is what was loaded
    // (code run during the load, an import hook say, may have rebound it).
    struct Binding {
        PyObject* dict;
        PyObject* key;
        PyObject* loaded;
    };
    const Binding bindings[] = {
        {time_dict, state.names[kNameTime], state.time_function.get()},
        {PyModule_GetDict(module), state.names[kNameTime], state.time_module.get()},
        {PyModule_GetDict(module), state.names[kNameDatetime], state.datetime_class.get()},
    };
    for (const Binding& binding : bindings) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(binding.dict, binding.key, &found) < 0) return -1;
        Py_XDECREF(found);
        if (found != binding.loaded) return 0;  // compared only: `loaded` is held by the state
    }
    state.guarded = true;
    return 0;
}

bool clock_is_loaded(const State& state) { return state.guarded && guard::bindings_unchanged(); }
bool datetime_is_loaded(const State& state) { return state.guarded && guard::bindings_unchanged(); }

// ---------------------------------------------------------------- numbers
//
// An interpreter value on its way through the arithmetic of an id.  Exact ints
// that fit a machine word are computed in the word; anything else (a value
// assigned from outside, a subclass's clock, a result past 64 bits) goes
// through the number protocol, so results and errors are the interpreter's.

bool word_of(PyObject* object, long long& word)
{
    if (!PyLong_CheckExact(object)) return false;
    int overflow = 0;
    word = PyLong_AsLongLongAndOverflow(object, &overflow);
    return overflow == 0;
}

class Num {
public:
    Num() = default;  // an error, already set
    static Num word(long long value)
    {
        Num n;
        n.is_word_ = true;
        n.word_ = value;
        return n;
    }
    // Takes the object (null for an error set).
    static Num object(Ref object)
    {
        Num n;
        if (object && word_of(object.get(), n.word_)) n.is_word_ = true;
        n.object_ = std::move(object);
        return n;
    }
    static Num borrowed(PyObject* object) { return Num::object(Ref::borrow(object)); }

    bool ok() const { return is_word_ || object_; }
    bool is_word() const { return is_word_; }
    long long value() const { return word_; }
    // The value as an object: the one it came from, if any.
    Ref boxed() const
    {
        if (object_) return object_.copy();
        if (!is_word_) return Ref();
        return Ref::steal(PyLong_FromLongLong(word_));
    }

private:
    bool is_word_ = false;
    long long word_ = 0;
    Ref object_;
};

template <class WordOp, class ObjectOp>
Num binary(const Num& a, const Num& b, WordOp word_op, ObjectOp object_op)
{
    if (!a.ok() || !b.ok()) return Num();
    if (a.is_word() && b.is_word()) {
        long long result;
        if (word_op(a.value(), b.value(), result)) return Num::word(result);
    }
    Ref x = a.boxed();
    Ref y = b.boxed();
    if (!x || !y) return Num();
    return Num::object(Ref::steal(object_op(x.get(), y.get())));
}

Num add(const Num& a, const Num& b)
{
    return binary(a, b, [](long long x, long long y, long long& r) { return !__builtin_add_overflow(x, y, &r); },
                  PyNumber_Add);
}

Num subtract(const Num& a, const Num& b)
{
    return binary(a, b, [](long long x, long long y, long long& r) { return !__builtin_sub_overflow(x, y, &r); },
                  PyNumber_Subtract);
}

Num bit_or(const Num& a, const Num& b)
{
    return binary(a, b, [](long long x, long long y, long long& r) { return r = x | y, true; }, PyNumber_Or);
}

Num bit_and(const Num& a, const Num& b)
{
    return binary(a, b, [](long long x, long long y, long long& r) { return r = x & y, true; }, PyNumber_And);
}

// `a << shift` for the small constant shifts of the layout.
Num shift_left(const Num& a, int shift)
{
    const long long limit = 1LL << (62 - shift);
    return binary(a, Num::word(shift),
                  [limit](long long x, long long s, long long& r) {
                      if (x >= limit || x < -limit) return false;
                      r = static_cast<long long>(static_cast<unsigned long long>(x) << s);
                      return true;
                  },
                  PyNumber_Lshift);
}

Num shift_right(const Num& a, int shift)
{
    return binary(a, Num::word(shift), [](long long x, long long s, long long& r) { return r = x >> s, true; },
                  PyNumber_Rshift);
}

// The truth of `a <op> b`, as an `if` or `while` takes it; -1 on error.
int compare(const Num& a, const Num& b, int op)
{
    if (!a.ok() || !b.ok()) return -1;
    if (a.is_word() && b.is_word()) {
        switch (op) {
        case Py_EQ: return a.value() == b.value();
        case Py_LE: return a.value() <= b.value();
        default: break;
        }
    }
    Ref x = a.boxed();
    Ref y = b.boxed();
    if (!x || !y) return -1;
    Ref result = Ref::steal(PyObject_RichCompare(x.get(), y.get(), op));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// ---------------------------------------------------------------- local time
//
// datetime's own conversions, followed step by step so the digits are the
// same for every instant and zone: the platform's localtime_r under the same
// zone state, the same rounding of float seconds, the same clamping of leap
// seconds.  Instants near the ends of datetime's range, or ones the platform
// refuses, are left to the interpreter, for its exact result or error.

void put_digits(char* out, long long value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// "yymmddHHMMSS" of a POSIX second in local time.
bool local_digits(long long seconds, char* out)
{
    clock::LocalSecond local;
    if (!clock::local_second(seconds, local)) return false;
    if (local.year < 2 || local.year > 9998) return false;
    put_digits(out, local.year % 100, 2);
    put_digits(out + 2, local.month, 2);
    put_digits(out + 4, local.day, 2);
    put_digits(out + 6, local.hour, 2);
    put_digits(out + 8, local.minute, 2);
    put_digits(out + 10, local.second < 59 ? local.second : 59, 2);
    return true;
}

double round_half_even(double x)
{
    double rounded = std::round(x);
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

// The first 15 characters of datetime.fromtimestamp(ms / 1e3).strftime(
// "%y%m%d%H%M%S%f"): year to second, then milliseconds.
bool stamp_of_milliseconds(long long ms, char* out)
{
    constexpr long long exact = 1LL << 53;  // converts to float without rounding
    if (ms > exact || ms < -exact) return false;
    volatile double seconds = static_cast<double>(ms) / 1e3;
    double whole;
    volatile double part = std::modf(seconds, &whole);
    part = part * 1e6;
    part = round_half_even(part);
    if (part >= 1e6) {
        part = part - 1e6;
        whole += 1.0;
    } else if (part < 0) {
        part = part + 1e6;
        whole -= 1.0;
    }
    const long us = static_cast<long>(part);
    if (!local_digits(static_cast<long long>(whole), out)) return false;
    put_digits(out + 12, us / 1000, 3);
    return true;
}

// ---------------------------------------------------------------- helpers

Ref get(PyObject* object, PyObject* name) { return Ref::steal(PyObject_GetAttr(object, name)); }

Ref call_method(PyObject* self, PyObject* name)
{
    PyObject* args[2] = {nullptr, self};
    return Ref::steal(PyObject_VectorcallMethod(name, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A module int, read by name now.
Num epoch(const Call& call) { return Num::object(global(call.module(), call.state<State>().names[kNameEpoch])); }
Num idps(const Call& call) { return Num::object(global(call.module(), call.state<State>().names[kNameIdps])); }

// The context-manager protocol as a `with` statement runs it: both methods
// looked up on the type first, then __enter__ called; __exit__ on every way
// out, with the exception when there is one, which it may suppress.
class With {
public:
    With(const State& state, PyObject* manager) : manager_(manager)
    {
        PyTypeObject* type = Py_TYPE(manager);
        if (reinterpret_cast<PyObject*>(type) == state.lock_type.get()) {
            // The real lock: its type is immutable, so the methods found at
            // load are the ones a look-up would find now.  Its __exit__ is its
            // release, arguments ignored; release is called, without them.
            exit_ = state.lock_release.get();
            unbound_ = true;
            PyObject* args[1] = {manager};
            Ref entered = Ref::steal(PyObject_Vectorcall(state.lock_enter.get(), args, 1, nullptr));
            entered_ = static_cast<bool>(entered);
            return;
        }
        Ref enter = special(type, state.names[kNameEnter], manager);
        if (!enter) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                             type->tp_name);
            return;
        }
        owned_exit_ = special(type, state.names[kNameExit], manager);
        exit_ = owned_exit_.get();
        if (!exit_) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError,
                             "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                             type->tp_name);
            return;
        }
        Ref entered = Ref::steal(PyObject_CallNoArgs(enter.get()));
        entered_ = static_cast<bool>(entered);
    }

    bool entered() const { return entered_; }

    // Leaves the block with `result` (null: an exception is set) and returns
    // what the caller returns.
    Ref leave(Ref result)
    {
        if (result) {
            Ref done = exit(Py_None, Py_None, Py_None);
            if (!done) return done;
            return result;
        }
        Ref error = Ref::steal(PyErr_GetRaisedException());
        Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
        Ref done = exit(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get(),
                        traceback ? traceback.get() : Py_None);
        if (!done) {
            Ref raised = Ref::steal(PyErr_GetRaisedException());
            if (raised.get() != error.get()) PyException_SetContext(raised.get(), error.release());
            PyErr_SetRaisedException(raised.release());
            return Ref();
        }
        const int suppress = PyObject_IsTrue(done.get());
        if (suppress < 0) return Ref();
        if (suppress) return Ref::borrow(Py_None);  // the block is left normally and the method ends
        PyErr_SetRaisedException(error.release());
        return Ref();
    }

private:
    static Ref special(PyTypeObject* type, PyObject* name, PyObject* manager)
    {
        Ref found = type_lookup(type, name);
        if (!found) return found;
        descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
        return get ? Ref::steal(get(found.get(), manager, reinterpret_cast<PyObject*>(type))) : std::move(found);
    }

    Ref exit(PyObject* type, PyObject* value, PyObject* traceback)
    {
        if (unbound_) {
            PyObject* args[1] = {manager_};
            return Ref::steal(PyObject_Vectorcall(exit_, args, 1, nullptr));
        }
        PyObject* args[3] = {type, value, traceback};
        return Ref::steal(PyObject_Vectorcall(exit_, args, 3, nullptr));
    }

    PyObject* manager_;
    PyObject* exit_ = nullptr;  // borrowed from the state, or from owned_exit_
    Ref owned_exit_;
    bool unbound_ = false;
    bool entered_ = false;
};

// ---------------------------------------------------------------- readable form

// One piece of the readable text: C digits when the value allowed it, an
// object otherwise.
struct Piece {
    char digits[24];
    int length = 0;
    Ref text;
};

// f"{value}" or f"{value:02d}" for one field.
bool format_field(const State& state, const Num& value, bool two_wide, Piece& piece)
{
    if (!value.ok()) return false;
    if (value.is_word() && value.value() >= 0) {
        long long v = value.value();
        char reversed[24];
        int n = 0;
        do {
            reversed[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (two_wide && n < 2) reversed[n++] = '0';
        for (int i = 0; i < n; ++i) piece.digits[i] = reversed[n - 1 - i];
        piece.length = n;
        return true;
    }
    Ref object = value.boxed();
    if (!object) return false;
    piece.text = Ref::steal(PyObject_Format(object.get(), two_wide ? state.width_two.get() : state.empty.get()));
    return static_cast<bool>(piece.text);
}

// The readable text of a clock value and three fields: the first 12 stamp
// characters, data-centre id, worker id as "02d", sequence, the 3 millisecond
// characters.  `field(i)` gives the fields in that order, each read only when
// its turn comes.  With `as_int` the text is converted with int().
template <class Field>
Ref readable(const Call& call, const Num& timestamp, Field&& field, bool as_int)
{
    const State& state = call.state<State>();
    Piece pieces[5];
    char stamp[15];
    Ref ts;  // the stamp text, when the interpreter made it
    bool fast = datetime_is_loaded(state) && timestamp.is_word() && stamp_of_milliseconds(timestamp.value(), stamp);
    if (fast) {
        std::copy(stamp, stamp + 12, pieces[0].digits);
        pieces[0].length = 12;
        std::copy(stamp + 12, stamp + 15, pieces[4].digits);
        pieces[4].length = 3;
    } else {
        // datetime.fromtimestamp(timestamp / 1e3).strftime(...)[:-3]
        Ref datetime = global(call.module(), state.names[kNameDatetime]);
        if (!datetime) return Ref();
        Ref ms = timestamp.boxed();
        if (!ms) return Ref();
        Ref seconds = Ref::steal(PyNumber_TrueDivide(ms.get(), state.thousand_f.get()));
        if (!seconds) return Ref();
        Ref dt = Ref::steal(PyObject_CallMethodOneArg(datetime.get(), state.names[kNameFromtimestamp], seconds.get()));
        if (!dt) return Ref();
        Ref text = Ref::steal(PyObject_CallMethodOneArg(dt.get(), state.names[kNameStrftime], state.stamp_format.get()));
        if (!text) return Ref();
        ts = Ref::steal(PySequence_GetSlice(text.get(), 0, -3));
        if (!ts) return Ref();
        Ref head = Ref::steal(PySequence_GetSlice(ts.get(), 0, 12));
        if (!head) return Ref();
        pieces[0].text = Ref::steal(PyObject_Format(head.get(), state.empty.get()));
        if (!pieces[0].text) return Ref();
    }
    for (int i = 0; i < 3; ++i)
        if (!format_field(state, field(i), i == 1, pieces[i + 1])) return Ref();
    if (ts) {
        Ref tail = Ref::steal(PySequence_GetSlice(ts.get(), -3, PY_SSIZE_T_MAX));
        if (!tail) return Ref();
        pieces[4].text = Ref::steal(PyObject_Format(tail.get(), state.empty.get()));
        if (!pieces[4].text) return Ref();
    }

    bool all_digits = true;
    for (const Piece& piece : pieces) all_digits = all_digits && !piece.text;
    if (all_digits) {
        char text[5 * 24 + 1];
        int n = 0;
        for (const Piece& piece : pieces) {
            std::copy(piece.digits, piece.digits + piece.length, text + n);
            n += piece.length;
        }
        text[n] = '\0';
        if (as_int) return Ref::steal(PyLong_FromString(text, nullptr, 10));
        return Ref::steal(PyUnicode_FromStringAndSize(text, n));
    }
    Ref list = Ref::steal(PyList_New(5));
    if (!list) return Ref();
    for (int i = 0; i < 5; ++i) {
        Ref& text = pieces[i].text;
        if (!text) text = Ref::steal(PyUnicode_FromStringAndSize(pieces[i].digits, pieces[i].length));
        if (!text) return Ref();
        PyList_SET_ITEM(list.get(), i, text.release());
    }
    Ref joined = Ref::steal(PyUnicode_Join(state.empty.get(), list.get()));
    if (!joined || !as_int) return joined;
    return Ref::steal(PyNumber_Long(joined.get()));
}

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

PyObject* repr(Call& call) { return Py_NewRef(call.state<State>().repr_text.get()); }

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
constexpr ClassDef kSfid = {.name = "SFID", .members = kSfidMembers, .doc = kSfidDoc};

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

// ---------------------------------------------------------------- strfid

PyObject* strfid(Call& call)
{
    const Num raw = Num::borrowed(call.arg[0]);
    const Num timestamp = add(shift_right(raw, 22), epoch(call));
    if (!timestamp.ok()) return nullptr;
    const Num dcid = bit_and(shift_right(raw, 17), Num::word(31));
    if (!dcid.ok()) return nullptr;
    const Num wid = bit_and(shift_right(raw, 12), Num::word(31));
    if (!wid.ok()) return nullptr;
    const Num sequence = bit_and(raw, idps(call));
    if (!sequence.ok()) return nullptr;
    const Num* fields[3] = {&dcid, &wid, &sequence};
    auto field = [&](int i) -> Num {
        Ref object = fields[i]->boxed();
        return Num::object(std::move(object));
    };
    return readable(call, timestamp, field, false).release();
}

constexpr Param kStrfidParams[] = {{"rawid", Check::Int, "int"}};
constexpr FunctionDef kStrfid = {.name = "strfid", .params = kStrfidParams, .body = strfid};

// ---------------------------------------------------------------- TSID

PyObject* tsid_init(Call& call)
{
    const State& state = call.state<State>();
    PyObject* self = call.arg[0];
    if (PyObject_SetAttr(self, state.names[kNameTsWid], call.arg[1]) < 0 ||
        PyObject_SetAttr(self, state.names[kNameTsLastts], state.empty.get()) < 0)
        return nullptr;
    Ref lock = new_lock(call);
    if (!lock || PyObject_SetAttr(self, state.names[kNameTsLock], lock.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// datetime.now().strftime("%y%m%d%H%M%S%f")
PyObject* tsid_ts(Call& call)
{
    const State& state = call.state<State>();
    if (datetime_is_loaded(state)) {
        PyTime_t now;
        if (PyTime_Time(&now) < 0) return nullptr;
        // Whole microseconds, rounded toward minus infinity as datetime.now does.
        long long us = now / 1000;
        if (now % 1000 < 0) --us;
        long long seconds = us / 1000000;
        long long fraction = us % 1000000;
        if (fraction < 0) {
            fraction += 1000000;
            --seconds;
        }
        char text[18];
        if (local_digits(seconds, text)) {
            put_digits(text + 12, fraction, 6);
            return PyUnicode_FromStringAndSize(text, 18);
        }
    }
    Ref datetime = global(call.module(), state.names[kNameDatetime]);
    if (!datetime) return nullptr;
    Ref dt = call_method(datetime.get(), state.names[kNameNow]);
    if (!dt) return nullptr;
    return PyObject_CallMethodOneArg(dt.get(), state.names[kNameStrftime], state.stamp_format.get());
}

// int(text), for a clock text of digits without building the int from text.
Num to_int(PyObject* text)
{
    if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
        if (n > 0 && n <= 18) {
            long long value = 0;
            Py_ssize_t i = 0;
            for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) value = value * 10 + (s[i] - '0');
            if (i == n) return Num::word(value);
        }
    }
    return Num::object(Ref::steal(PyNumber_Long(text)));
}

Ref tsid_issue(const Call& call, PyObject* self)
{
    const State& state = call.state<State>();
    Ref ts = call_method(self, state.names[kNameTsTs]);
    if (!ts) return ts;
    // Spin, lock held, until the clock text differs from the last one issued.
    for (;;) {
        Ref last = get(self, state.names[kNameTsLastts]);
        if (!last) return last;
        Ref equal = Ref::steal(PyObject_RichCompare(last.get(), ts.get(), Py_EQ));
        if (!equal) return equal;
        const int again = PyObject_IsTrue(equal.get());
        if (again < 0) return Ref();
        if (!again) break;
        ts = call_method(self, state.names[kNameTsTs]);
        if (!ts) return ts;
    }
    if (PyObject_SetAttr(self, state.names[kNameTsLastts], ts.get()) < 0) return Ref();
    Num id = to_int(ts.get());
    if (!id.ok()) return Ref();
    id = add(id, Num::object(get(self, state.names[kNameTsWid])));
    if (!id.ok()) return Ref();
    return id.boxed();
}

PyObject* tsid_getid(Call& call)
{
    const State& state = call.state<State>();
    PyObject* self = call.arg[0];
    Ref lock = get(self, state.names[kNameTsLock]);
    if (!lock) return nullptr;
    With with(state, lock.get());
    if (!with.entered()) return nullptr;
    return with.leave(tsid_issue(call, self)).release();
}

constexpr Param kTsidInitParams[] = {
    {"self"},
    {"wid", Check::Int, "int"},
};
constexpr FunctionDef kTsidInit = {.name = "__init__", .params = kTsidInitParams, .body = tsid_init};
constexpr FunctionDef kTsidRepr = {.name = "__repr__", .params = kSelfParams, .body = repr};
constexpr FunctionDef kTsidTs = {.name = "__ts", .params = kSelfParams, .body = tsid_ts};
constexpr FunctionDef kTsidGetid = {.name = "getid", .params = kSelfParams, .body = tsid_getid};
constexpr MemberDef kTsidMembers[] = {
    {MemberDef::Kind::Method, &kTsidInit},
    {MemberDef::Kind::Method, &kTsidRepr},
    {MemberDef::Kind::Method, &kTsidTs},
    {MemberDef::Kind::Method, &kTsidGetid},
};
constexpr ClassDef kTsid = {.name = "TSID", .members = kTsidMembers};

// ---------------------------------------------------------------- generator

constexpr const char kGeneratorDoc[] =
    "\n    Generates an ID object using the provided worker ID and optional data center ID.\n"
    "    Args:\n"
    "        wid (int): The worker ID.\n"
    "        dcid (int, optional): The data center ID. Defaults to 0.\n"
    "    Returns:\n"
    "        ID: An instance of the ID generator class initialized with the given IDs.\n"
    "    ";

PyObject* generator(Call& call)
{
    const State& state = call.state<State>();
    Ref instance;
    if (PyUnicode_CompareWithASCIIString(call.arg[2], "ts") == 0) {
        Ref tsid = global(call.module(), state.names[kNameTsid]);
        if (!tsid) return nullptr;
        instance = Ref::steal(PyObject_CallOneArg(tsid.get(), call.arg[0]));
    } else {
        Ref sfid = global(call.module(), state.names[kNameSfid]);
        if (!sfid) return nullptr;
        PyObject* args[2] = {call.arg[0], call.arg[1]};
        instance = Ref::steal(PyObject_Vectorcall(sfid.get(), args, 2, nullptr));
    }
    if (!instance) return nullptr;
    return PyObject_GetAttr(instance.get(), state.names[kNameGetid]);
}

constexpr Param kGeneratorParams[] = {
    {"wid", Check::Int, "int", Default::integer_(0)},
    {"dcid", Check::Int, "int", Default::given()},
    {"gtype", Check::Str, "str", Default::str("sf")},
};
constexpr FunctionDef kGenerator = {
    .name = "generator", .params = kGeneratorParams, .body = generator, .doc = kGeneratorDoc};

// ---------------------------------------------------------------- module

// Binds `name` to the attribute `attribute` of a newly imported module (or the
// module itself when `attribute` is null) and returns it.
Ref import_and_bind(PyObject* module, const char* module_name, const char* attribute, const char* name)
{
    Ref imported = Ref::steal(PyImport_ImportModule(module_name));
    if (!imported) return imported;
    Ref value = attribute ? Ref::steal(PyObject_GetAttrString(imported.get(), attribute)) : std::move(imported);
    if (bind(module, name, value) < 0) return Ref();
    return value;
}

// The lock type and its context-manager methods, when the type cannot change.
int find_lock_type(State& state, PyObject* threading)
{
    Ref lock_class = Ref::steal(PyObject_GetAttrString(threading, "Lock"));
    if (!lock_class) return -1;
    Ref lock = Ref::steal(PyObject_CallNoArgs(lock_class.get()));
    if (!lock) return -1;
    PyTypeObject* type = Py_TYPE(lock.get());
    if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) return 0;
    Ref enter = type_lookup(type, state.names[kNameEnter]);
    Ref release = enter ? type_lookup(type, state.names[kNameRelease]) : Ref();
    if (!release) return PyErr_Occurred() ? -1 : 0;
    state.lock_enter = std::move(enter);
    state.lock_release = std::move(release);
    state.lock_type = Ref::borrow(reinterpret_cast<PyObject*>(type));
    return 0;
}

int exec_module(PyObject* module)
{
    State* state = construct_state<State>(module);
    if (state->names.init(kSpelling) < 0) return -1;
    state->function_type = create_function_type(module);
    state->stamp_format = Ref::steal(PyUnicode_InternFromString("%y%m%d%H%M%S%f"));
    state->width_two = Ref::steal(PyUnicode_InternFromString("02d"));
    state->empty = Ref::steal(PyUnicode_InternFromString(""));
    state->repr_text = Ref::steal(PyUnicode_InternFromString("id generator"));
    state->thousand = Ref::steal(PyLong_FromLong(1000));
    state->thousand_f = Ref::steal(PyFloat_FromDouble(1e3));
    if (!state->function_type || !state->stamp_format || !state->width_two || !state->empty || !state->repr_text ||
        !state->thousand || !state->thousand_f)
        return -1;
    PyObject* ftype = state->function_type.get();

    Ref random = import_and_bind(module, "random", nullptr, "random");
    if (!random) return -1;
    Ref threading = import_and_bind(module, "threading", nullptr, "threading");
    if (!threading || find_lock_type(*state, threading.get()) < 0) return -1;
    state->time_module = import_and_bind(module, "time", nullptr, "time");
    if (!state->time_module) return -1;
    state->time_function = Ref::steal(PyObject_GetAttrString(state->time_module.get(), "time"));
    if (!state->time_function) return -1;
    state->datetime_class = import_and_bind(module, "datetime", "datetime", "datetime");
    if (!state->datetime_class) return -1;

    // EPOCH: int(datetime.timestamp(datetime(2024, 4, 1, 0, 0, 0, 0))), local midnight in seconds.
    Ref midnight = Ref::steal(PyObject_CallFunction(state->datetime_class.get(), "iiiiiii", 2024, 4, 1, 0, 0, 0, 0));
    if (!midnight) return -1;
    Ref to_timestamp = Ref::steal(PyObject_GetAttrString(state->datetime_class.get(), "timestamp"));
    if (!to_timestamp) return -1;
    Ref seconds = Ref::steal(PyObject_CallOneArg(to_timestamp.get(), midnight.get()));
    if (!seconds) return -1;
    if (bind(module, "EPOCH", Ref::steal(PyNumber_Long(seconds.get()))) < 0) return -1;
    if (bind(module, "IDPS", Ref::steal(PyLong_FromLong(9))) < 0) return -1;

    Ref no_bases = Ref::steal(PyTuple_New(0));
    if (!no_bases) return -1;
    state->sfid_class = build_class(module, ftype, kSfid, no_bases.get());
    if (bind(module, "SFID", state->sfid_class) < 0) return -1;
    if (bind(module, "strfid", make_function(module, ftype, kStrfid)) < 0) return -1;
    if (bind(module, "TSID", build_class(module, ftype, kTsid, no_bases.get())) < 0) return -1;

    // The data-centre id that callers of generator() get when they give none:
    // drawn once per process.
    Ref drawn = Ref::steal(PyObject_CallMethod(random.get(), "randint", "ii", 0, 9));
    if (!drawn) return -1;
    if (bind(module, "generator", make_function(module, ftype, kGenerator, nullptr, {drawn.get()})) < 0) return -1;

    return arm_guards(*state, module);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vesk.fost",
    nullptr,
    sizeof(State),
    nullptr,
    module_slots,
    traverse_state<State>,
    clear_state<State>,
    destroy_state<State>,
};

}  // namespace

}  // namespace vesk::fost

PyMODINIT_FUNC PyInit_fost() { return PyModuleDef_Init(&vesk::fost::module_def); }
