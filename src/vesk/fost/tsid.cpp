// TSID: ids from the local time's digits plus the worker id.
#include "fost/fost.hpp"
#include "fost/with.hpp"

namespace vesk::fost {

namespace {

// Issues integer ids, each made from an 18-digit local clock text with the worker id added to it.
// The init body stores the worker id, the last issued text and a lock on the Python instance, and
// getid reads them all back, so it depends on init having run. getid enters the lock and runs
// tsid_issue, which asks for clock texts until one is new, records it, converts it with to_int and
// adds the worker id.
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
        // Division truncates toward zero, so a negative remainder needs one step down: -1500 ns
        // gives -1, then -2 microseconds.
        if (now % 1000 < 0) --us;
        long long seconds = us / 1000000;
        long long fraction = us % 1000000;
        // Borrows a second so the fraction fits six digits: -2 microseconds becomes second -1,
        // fraction 999998.
        if (fraction < 0) {
            fraction += 1000000;
            --seconds;
        }
        // Twelve digits of date and time, then six of microseconds, with no terminator since the
        // length is passed. If local_digits fails, the Python calls below produce the text.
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
        // Eighteen nines still fit in a long long, so the loop cannot overflow. Other lengths, or
        // a non-digit, go to PyNumber_Long.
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
    // Recorded before the conversion, so a text whose conversion or addition fails still counts as
    // used.
    if (PyObject_SetAttr(self, state.names[kNameTsLastts], ts.get()) < 0) return Ref();
    Num id = to_int(ts.get());
    if (!id.ok()) return Ref();
    // Arithmetic, not appended digits: 240102030405000006 with worker id 7 gives
    // 240102030405000013.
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
    // With keeps a bare pointer to the lock, so the Ref above must outlive it.
    With with(state, lock.get());
    if (!with.entered()) return nullptr;
    // A null result carries its exception into the lock's exit; if that suppresses it, getid
    // returns None.
    return with.leave(tsid_issue(call, self)).release();
}

constexpr Param kSelfParams[] = {{"self"}};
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
}  // namespace

const ClassDef kTsid = {.name = "TSID", .members = kTsidMembers};

}  // namespace vesk::fost
