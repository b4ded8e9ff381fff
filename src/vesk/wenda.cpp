/*
 * Prints coloured console entries, renders calls as one line of text and sets up loggers, as a
 * Python extension module. exec_module builds the state, functions and classes once at load and
 * binds them; later calls read STYLE, SUFFIX and sibling functions back from the module namespace,
 * so rebinding those takes effect. A level method of OrbelPrint leads to iprint, which assembles
 * one entry and passes it to print. OrbelLogger forwards to a logger that ilog fitted with
 * handlers, where the formatter colours the pattern before the record is formatted. Several
 * shortcuts compare objects by identity with ones captured at load.
 */
#include "wenda.hpp"

#include "core/compat.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

namespace vesk::wenda {

namespace {

// ---------------------------------------------------------------- text helpers

Ref abbreviate_text(const State& state, PyObject* text, PyObject* limit_object)
{
    // Lengths and limits count code points, not bytes, so a cut cannot fall inside a character.
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    int overflow = 0;
    long long limit;
    // A compact int holds its value inline and can be read without any error path. Larger ints go
    // through the checked conversion, which reports values outside long long in `overflow` (1
    // above, -1 below) instead of raising.
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(limit_object))) {
        limit = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(limit_object));
    } else {
        limit = PyLong_AsLongLongAndOverflow(limit_object, &overflow);
        // -1 is also a legitimate limit, so it counts as a failure only together with a pending
        // exception.
        if (limit == -1 && PyErr_Occurred()) return Ref();
    }
    // Short enough when length <= 3 * limit; a negative limit never is.
    if (overflow > 0 || (overflow == 0 && limit >= 0 && (limit > PY_SSIZE_T_MAX / 3 || length <= 3 * limit)))
        return Ref::borrow(text);

    // Python slice bounds of text[:limit] and text[-limit:], clamped.
    Py_ssize_t head_end;
    // The test above compares `limit` with PY_SSIZE_T_MAX / 3 first, so that 3 * limit is computed
    // only when it cannot overflow. Anything that reaches this point gets cut.
    Py_ssize_t tail_start;
    // On overflow the converter leaves -1 in `limit`, which says nothing about the real value, so
    // the sign of `overflow` has to decide here. The result is then the ellipsis alone: both
    // slices are empty.
    if (overflow < 0 || limit < -PY_SSIZE_T_MAX) {  // beyond every length; -limit could overflow
        head_end = 0;
        tail_start = length;
    } else {
        // With limit 2 and a text of 10, head_end is 2 and tail_start is 8: two characters from
        // each end are kept. With limit -3 the head is text[:7] and the tail text[3:], so the two
        // overlap, just as the Python slices would.
        head_end = limit < 0 ? (limit + length > 0 ? static_cast<Py_ssize_t>(limit + length) : 0)
                             : (limit < length ? static_cast<Py_ssize_t>(limit) : length);
        // For limit 0 `start` is 0, which is not negative, so the tail is the whole text. That is
        // what text[-0:] means in Python, and the result is the ellipsis followed by the full
        // text.
        long long start = -limit;
        tail_start = start < 0 ? (start + length > 0 ? static_cast<Py_ssize_t>(start + length) : 0)
                               : (start < length ? static_cast<Py_ssize_t>(start) : length);
    }
    // Both substrings are new references owned by the Refs; when either one fails, the other is
    // released on return and the exception stays set.
    Ref head = Ref::steal(PyUnicode_Substring(text, 0, head_end));
    Ref tail = Ref::steal(PyUnicode_Substring(text, tail_start, length));
    if (!head || !tail) return Ref();
    return concat({head.get(), state.ellipsis.get(), tail.get()});
}

// The function table declares the checks for both arguments, so the body reads them as a str and
// an int without testing again. release() hands the new reference to the caller, or null with the
// exception set.
PyObject* abbreviate(Call& call)
{
    return abbreviate_text(call.state<State>(), call.arg[0], call.arg[1]).release();
}

// With the default of 1024, texts of up to 3072 characters come back whole. A longer one shrinks
// to 1024 + 6 + 1024 = 2054 characters, the six being the dots of the ellipsis.
constexpr Param kAbbreviateParams[] = {
    {"text", Check::Str, "str"},
    {"limit", Check::Int, "int", Default::integer_(1024)},
};
constexpr FunctionDef kAbbreviate = {.name = "abbreviate", .params = kAbbreviateParams, .body = abbreviate};

// abbreviate(text of value), with `abbreviate` read from the namespace now.
Ref abbreviated(Call& call, PyObject* value)
{
    const State& state = call.state<State>();
    // The value is turned into text as an f-string field would do it, which can run Python code
    // and raise. The name lookup comes after it, so a rebinding done by that code is already seen.
    Ref text = format_plain(value, state.empty.get());
    if (!text) return text;
    // A caller may have put another function in place of abbreviate, hence the lookup for each
    // value instead of a direct call.
    Ref function = global(call.module(), state.names[kNameAbbreviate]);
    if (!function) return function;
    if (function.get() == state.abbreviate.get()) {
        // Our own function with its declared default limit: skip the call machinery.
        auto* f = reinterpret_cast<FunctionObject*>(function.get());
        // `limit` is the one parameter of abbreviate with a default, so it sits at index 0 of the
        // defaults tuple. Adding a defaulted parameter in front of it would break this index.
        return abbreviate_text(state, text.get(), PyTuple_GET_ITEM(f->defaults, 0));
    }
    return Ref::steal(PyObject_CallOneArg(function.get(), text.get()));
}

// Renders a call for display: method "add", args (1, 2) and kwds {"x": 3} give "@add(1, 2, x=3) "
// followed by the open-lock sign and a space. Pieces are collected in a TextBuilder and joined
// once at the end.
PyObject* iformat(Call& call)
{
    const State& state = call.state<State>();
    PyObject* method = call.arg[0];
    PyObject* args = call.arg[1];
    PyObject* kwds = call.arg[2];

    // "@", method, "(", the items joined by ", ", ") \U0001F513 ".
    TextBuilder text;
    text.add_borrowed(state.at);
    text.add_borrowed(method);
    text.add_borrowed(state.open_paren);
    // Marks how many pieces come before the items. The separator is left out while the builder
    // still has this size, which also covers a call that has keywords but no positional arguments.
    const std::size_t first_item = text.size();
    // Positional and keyword items share this helper, so the comma between the last positional
    // item and the first key needs no case of its own.
    auto add_item = [&](Ref item) -> bool {
        if (text.size() > first_item) text.add_borrowed(state.comma.get());
        return text.add(std::move(item));
    };

    // A tuple cannot change while it is formatted, so its items are used as borrowed references
    // without locking or an extra count.
    if (PyTuple_Check(args)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
            if (!add_item(abbreviated(call, PyTuple_GET_ITEM(args, i)))) return nullptr;
    } else if (PyList_Check(args)) {
        // The list may change under us: take each element as a strong reference.
        for (Py_ssize_t i = 0;; ++i) {
            // Formatting the previous element may have run Python code that resized the list, so
            // the length is not taken in advance. Elements appended meanwhile are visited too.
            Ref element = Ref::steal(PyList_GetItemRef(args, i));
            if (!element) {
                // IndexError is how this fetch reports an index past the end, so it ends the loop
                // and is cleared. Other exceptions are passed on.
                if (!PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
                PyErr_Clear();
                break;
            }
            if (!add_item(abbreviated(call, element.get()))) return nullptr;
        }
    } else {
        // `args` is declared without a type check, so other iterables arrive here. An object that
        // cannot be iterated fails with the TypeError that PyObject_GetIter sets.
        Ref iterator = Ref::steal(PyObject_GetIter(args));
        if (!iterator) return nullptr;
        while (Ref element = Ref::steal(PyIter_Next(iterator.get())))
            if (!add_item(abbreviated(call, element.get()))) return nullptr;
        // PyIter_Next returns null both at the end and on an error; only the pending exception
        // tells them apart.
        if (PyErr_Occurred()) return nullptr;
    }

    // Walk kwds as dict iteration does: its own lock around each fetch, and
    // the size, taken at the first fetch, checked before every later one.
    Py_ssize_t size = -1;
    // The cursor belongs to PyDict_Next and is not an item index; it must be passed back unchanged
    // between fetches.
    Py_ssize_t position = 0;
    for (;;) {
        Ref key;
        Ref value;
        bool changed = false;
        {
            // The lock covers a single fetch and not the formatting below, which can run arbitrary
            // Python code. Key and value are borrowed from the dict, so they must become strong
            // references before the lock is dropped.
            CriticalSection lock(kwds);
            PyObject* borrowed_key = nullptr;
            PyObject* borrowed_value = nullptr;
            if (size < 0) size = PyDict_GET_SIZE(kwds);
            // Replacing the value of an existing key leaves the size alone and is allowed, as in a
            // Python loop over items(). The error itself is raised after the locked block ends.
            if (PyDict_GET_SIZE(kwds) != size) {
                changed = true;
            } else if (PyDict_Next(kwds, &position, &borrowed_key, &borrowed_value)) {
                key = Ref::borrow(borrowed_key);
                value = Ref::borrow(borrowed_value);
            }
        }
        if (changed) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return nullptr;
        }
        // An empty key with `changed` false means that PyDict_Next found no further entry.
        if (!key) break;
        // Keys are shown in full, while values pass through abbreviate like the positional items.
        if (!add_item(format_plain(key.get(), state.empty.get()))) return nullptr;
        text.add_borrowed(state.equals);
        if (!text.add(abbreviated(call, value.get()))) return nullptr;
    }
    // Closes the parenthesis opened above even when there were no items, so an empty call still
    // shows "()".
    text.add_borrowed(state.open_lock.get());
    return text.build().release();
}

// `args` is declared tuple | list for documentation but accepts any object; iformat relies on that
// for its iterator branch. `kwds` has to be a dict, because the walk uses the dict API directly.
constexpr Param kIformatParams[] = {
    {"method", Check::Str, "str"},
    {"args", Check::Any, "tuple | list"},
    {"kwds", Check::Dict, "dict"},
};
constexpr FunctionDef kIformat = {.name = "iformat", .params = kIformatParams, .body = iformat};

// ---------------------------------------------------------------- console printing

// The SGR vocabulary.  Built once at load as ordinary dicts; every function
// reads them from the module namespace at each call, so rebinding or mutating
// them changes later output.
struct StyleEntry {
    const char* key;
    const char* text;  // null: the entry is the integer `number`
    // Read only when `text` is null; entries with a text carry 0 here as filler.
    long number;
};

// Used under "fore". formatter_format also looks colours up here, so a colour named in the level
// table needs an entry in this one.
constexpr StyleEntry kFore[] = {
    {"black", nullptr, 30}, {"red", nullptr, 31},    {"green", nullptr, 32}, {"yellow", nullptr, 33},
    {"blue", nullptr, 34},  {"purple", nullptr, 35}, {"cyan", nullptr, 36},  {"white", nullptr, 37},
};
// The same names in the same order as the foreground table, each code ten higher: red is 31 there
// and 41 here.
constexpr StyleEntry kBack[] = {
    {"black", nullptr, 40}, {"red", nullptr, 41},    {"green", nullptr, 42}, {"yellow", nullptr, 43},
    {"blue", nullptr, 44},  {"purple", nullptr, 45}, {"cyan", nullptr, 46},  {"white", nullptr, 47},
};
constexpr StyleEntry kMode[] = {
    {"default", nullptr, 0}, {"bold", nullptr, 1},   {"underline", nullptr, 4},
    {"blink", nullptr, 5},   {"invert", nullptr, 7}, {"hide", nullptr, 8},
};
// Level name to colour name for the logging formatter. The values are keys of both the foreground
// and the label table: WARNING gives yellow, which leads to code 33 and to the decorated label.
constexpr StyleEntry kLevel2Color[] = {
    {"DEBUG", "cyan", 0},     {"INFO", "white", 0},   {"WARNING", "yellow", 0},
    {"ERROR", "purple", 0},   {"CRITICAL", "red", 0},
};
// Colour name to level label. iprint looks up its foreground here before anything else, so a new
// foreground colour also needs a label or iprint will reject it.
constexpr StyleEntry kColor2Level[] = {
    {"black", "INFO", 0},
    {"red", "CRITICAL\U0001F480", 0},
    {"green", "DEBUG", 0},
    {"yellow", "WARNING\U0001F631", 0},
    {"blue", "RISK", 0},
    {"purple", "ERROR\U0001F92C", 0},
    {"cyan", "DEBUG\U0001F438", 0},
    {"white", "INFO\U0001F50A", 0},
};
// Marks that render_exception puts in front of traceback chunks, by kind of chunk.
constexpr StyleEntry kTraceMarks[] = {
    {"trace", "\U0001F47D", 0}, {"files", "\U0001F4CC", 0}, {"lines", "\u2693", 0},
    {"error", "\U0001F41B", 0}, {"split", "\U0001F4A5", 0},
};

struct StyleTable {
    const char* key;
    // A view of one of the arrays above. They have static storage, so the view stays valid for the
    // life of the module.
    std::span<const StyleEntry> entries;
};

// Maps the outer keys of STYLE to their entries. build_style walks this list, so adding a table
// means adding a row here.
constexpr StyleTable kStyle[] = {
    {"fore", kFore},
    {"back", kBack},
    {"mode", kMode},
    {"level2color", kLevel2Color},
    {"color2level", kColor2Level},
    {"tb", kTraceMarks},
};

// Every printing thread reads these tables: their texts are interned and the
// dicts shared, so the reads leave no reference-count traffic on one cache line.
Ref build_style()
{
    // Builds the nested dicts from the constant tables. Any failure returns an empty Ref with the
    // exception set, and the partly built dicts are released with their Refs.
    Ref style = Ref::steal(PyDict_New());
    if (!style) return style;
    for (const StyleTable& table : kStyle) {
        Ref inner = Ref::steal(PyDict_New());
        if (!inner) return Ref();
        for (const StyleEntry& entry : table.entries) {
            // Interned texts let later lookups and comparisons succeed by identity; codes become
            // Python ints and are turned into digits when they are printed.
            Ref value =
                Ref::steal(entry.text ? PyUnicode_InternFromString(entry.text) : PyLong_FromLong(entry.number));
            if (!value || PyDict_SetItemString(inner.get(), entry.key, value.get()) < 0) return Ref();
        }
        if (PyDict_SetItemString(style.get(), table.key, inner.get()) < 0) return Ref();
        // Sharing comes after the inner dict has been filled, so the writes of the building phase
        // are finished by then. The outer dict follows the same order below.
        share_across_threads(inner.get());
    }
    share_across_threads(style.get());
    return style;
}

// The text defaults of `function` and the texts of its default exclusion
// list are read by every thread that omits them: they are replaced by their
// interned forms, and the list is shared like the functions.  Done at load,
// before the function is reachable from Python.
int share_defaults(PyObject* function)
{
    auto* f = reinterpret_cast<FunctionObject*>(function);
    // A function declared without defaults has no tuple here, and there is nothing to share.
    if (!PyTuple_Check(f->defaults)) return 0;
    const Py_ssize_t count = PyTuple_GET_SIZE(f->defaults);
    // A tuple is not meant to be altered once it is in use, and interning can swap a string for
    // another object, so a new tuple is filled and put in place of the old one.
    Ref defaults = Ref::steal(PyTuple_New(count));
    if (!defaults) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Interning may replace the pointer and consume the reference it was given, so it needs
        // one of its own. For iprint this covers texts such as "bold" and "red" and the exclusion
        // list.
        PyObject* value = Py_NewRef(PyTuple_GET_ITEM(f->defaults, i));
        if (PyUnicode_CheckExact(value)) {
            PyUnicode_InternInPlace(&value);
        } else if (PyList_CheckExact(value)) {
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(value); ++k) {
                PyObject* item = Py_NewRef(PyList_GET_ITEM(value, k));
                if (PyUnicode_CheckExact(item)) PyUnicode_InternInPlace(&item);
                // PyList_SetItem takes over the reference to `item` and drops the old entry, so
                // nothing is released by hand. The list object itself stays the same.
                PyList_SetItem(value, k, item);
            }
            share_across_threads(value);
        }
        // The tuple takes over the reference held by `value`, whether it was interned, shared or
        // left as it was.
        PyTuple_SET_ITEM(defaults.get(), i, value);
    }
    // The macro stores the new tuple before it drops the old one, so the function is not left
    // pointing at a freed object.
    Py_SETREF(f->defaults, defaults.release());
    return 0;
}

// ---------------------------------------------------------------- console printing: iprint

// STYLE[table][key], with STYLE read from the module namespace now.
Ref style_item(PyObject* module, const Console& c, ConsoleName table, PyObject* key)
{
    // Three lookups, each returning a strong reference, so another thread may rebind STYLE or edit
    // its tables meanwhile. With plain dicts, a missing table or key surfaces as KeyError.
    Ref style = global(module, c.names[kNameStyle]);
    if (!style) return style;
    Ref inner = Ref::steal(PyObject_GetItem(style.get(), c.names[table]));
    if (!inner) return inner;
    return Ref::steal(PyObject_GetItem(inner.get(), key));
}

// "|".join(exclude).  The items are read one by one, so a list that every
// thread shares (the default) is neither locked nor has its count touched.
Ref join_patterns(const State& state, PyObject* exclude)
{
    const Console& c = state.console;
    // Strong references keep the items alive even if another thread removes them from the list
    // before the join.
    std::vector<Ref> items;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(exclude); ++i) {
        Ref item = Ref::steal(PyList_GetItemRef(exclude, i));
        if (!item) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) return item;
            PyErr_Clear();  // shrunk by another thread meanwhile
            break;
        }
        // The wording follows the error of str.join, so a wrong item fails as it would in Python,
        // with its index.
        if (!PyUnicode_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", i,
                         Py_TYPE(item.get())->tp_name);
            return Ref();
        }
        items.push_back(std::move(item));
    }
    if (items.empty()) return state.empty.copy();
    // Returning the item itself avoids a copy and keeps its identity: the default list ["vesk"]
    // yields the same interned object at each call, which compile_patterns recognises by pointer.
    if (items.size() == 1 && PyUnicode_CheckExact(items[0].get())) return std::move(items[0]);
    std::vector<PyObject*> pieces;
    // n items need n - 1 bars, so 2 * n slots are enough: ["a", "b"] becomes the pieces a, |, b.
    pieces.reserve(2 * items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) pieces.push_back(c.names[kNameBar]);
        pieces.push_back(items[i].get());
    }
    return concat(pieces);
}

// re.compile(joined), through the `compile` that the re module holds now.
// The original compile is a pure function of the text (it answers repeats
// from its own cache), so each thread keeps the pattern it last got, with the
// text, in its thread-state dict: a repeat then neither calls into re nor
// touches the pattern that all threads share.  A replaced compile is called
// every time.  Returns the owner of `pattern`.
Ref compile_patterns(const Console& c, PyObject* joined, PyObject*& pattern)
{
    const auto& n = c.names;
    // The name is read from the re module at each call, which is how a replaced compile gets
    // noticed.
    Ref compile = Ref::steal(PyObject_GetAttr(c.re.get(), n[kNameCompile]));
    if (!compile) return compile;
    // The memo is used only while compile is the object captured at load. PyThreadState_GetDict
    // can also return null without an exception; the pattern is then compiled without being
    // remembered.
    PyObject* memo = compile.get() == c.compile.get() ? PyThreadState_GetDict() : nullptr;
    if (memo != nullptr) {
        PyObject* held = nullptr;
        // A missing entry leaves `held` null and is no error; the holder test below then fails and
        // the pattern is compiled.
        if (PyDict_GetItemRef(memo, n[kNamePatternMemo], &held) < 0) return Ref();
        Ref holder = Ref::steal(held);
        if (holder && PyTuple_CheckExact(held) && PyTuple_GET_SIZE(held) == 2) {
            PyObject* text = PyTuple_GET_ITEM(held, 0);
            // The pointer comparison settles the usual repeat of the default list. The text
            // comparison catches an equal pattern that was joined afresh into a new string.
            if (text == joined || (PyUnicode_CheckExact(text) && PyUnicode_Compare(text, joined) == 0)) {
                // `pattern` is borrowed from the tuple, so it stays valid only as long as the
                // caller keeps the returned holder.
                pattern = PyTuple_GET_ITEM(held, 1);
                return holder;
            }
        }
    }
    Ref compiled = Ref::steal(PyObject_CallOneArg(compile.get(), joined));
    if (!compiled) return compiled;
    pattern = compiled.get();
    // Without a memo the compiled pattern is its own owner, which still satisfies the contract of
    // the return value.
    if (memo == nullptr) return compiled;
    // Each thread remembers one pair. A different exclusion list overwrites it, so alternating
    // between two lists calls into re every time.
    Ref holder = Ref::steal(PyTuple_Pack(2, joined, compiled.get()));
    if (!holder || PyDict_SetItem(memo, n[kNamePatternMemo], holder.get()) < 0) return Ref();
    return holder;
}

// The current local time as "%Y-%m-%d %H:%M:%S.%f" without its last three
// digits: milliseconds, truncated (the clock is read as datetime.now() reads it).
//
// localtime_r takes the C library's time-zone lock, which every printing
// thread would queue on; each thread keeps the text of the last second it
// converted instead.  Per-thread and plain bytes, so it needs no guard and no
// clean-up.  A time-zone change (TZ and time.tzset()) is seen from the next
// second on.
struct SecondText {
    time_t second = 0;
    // Needed because 0 is a real second: without the flag, a clock reading 0 would match the
    // untouched cache and return an empty text.
    bool valid = false;
    // The usual text has 19 characters. The room beyond that admits years with more than four
    // digits, up to 23 characters in all.
    char text[24] = {};  // "YYYY-MM-DD HH:MM:SS"
    // The text is copied without its terminating zero, so this length must be used to read it.
    std::size_t length = 0;
};
thread_local SecondText t_second_text;

Ref local_timestamp()
{
    timespec now{};
    // PyErr_SetFromErrno returns null after setting the exception, so the Ref made from it is
    // empty and signals the failure.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return Ref::steal(PyErr_SetFromErrno(PyExc_OSError));
    SecondText& cached = t_second_text;
    // Within one second a thread only appends new milliseconds to the text it already has.
    if (!cached.valid || cached.second != now.tv_sec) {
        const time_t seconds = now.tv_sec;
        tm local{};
        // localtime_r may fail without setting errno. Clearing it first lets the code below tell
        // that case apart and report EOVERFLOW instead of a leftover error.
        errno = 0;
        if (localtime_r(&seconds, &local) == nullptr) {
            if (errno == 0) errno = EOVERFLOW;
            return Ref::steal(PyErr_SetFromErrno(PyExc_OSError));
        }
        // Wider than the cached text, so that an overlong result can be measured and refused
        // rather than cut short.
        char buffer[96];
        const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        // The limit of 24 leaves at most 23 characters. The check precedes every write to the
        // cache, so a failure keeps the earlier entry intact.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof cached.text) {
            PyErr_SetString(PyExc_OverflowError, "timestamp out of range");
            return Ref();
        }
        std::memcpy(cached.text, buffer, static_cast<std::size_t>(n));
        cached.length = static_cast<std::size_t>(n);
        cached.second = now.tv_sec;
        cached.valid = true;
    }
    // At most 23 cached characters and 4 for the dot and milliseconds make 27, which fits in 32.
    char text[32];
    std::memcpy(text, cached.text, cached.length);
    // tv_nsec lies below one thousand million, so the quotient is 0 to 999 and has at most three
    // digits. For 45678901 it is 45, written below as ".045".
    const long millis = now.tv_nsec / 1000000;
    char* tail = text + cached.length;
    tail[0] = '.';
    tail[1] = static_cast<char>('0' + millis / 100);
    tail[2] = static_cast<char>('0' + millis / 10 % 10);
    tail[3] = static_cast<char>('0' + millis % 10);
    // The length is passed explicitly, as `text` has no terminating zero.
    return Ref::steal(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(cached.length + 4)));
}

// The message of an exception: its text, then each chunk of the traceback
// being handled in this thread, marked by kind, minus the excluded chunks.
Ref render_exception(PyObject* module, const State& state, PyObject* obj, PyObject* pattern)
{
    // `obj` supplies the leading text, while the traceback comes from the exception being handled
    // in this thread, which may be a different object.
    const Console& c = state.console;
    const auto& n = c.names;
    // sys.exc_info(), spread: type, value, traceback (all None when nothing is handled).
    Ref value = Ref::steal(PyErr_GetHandledException());
    Ref type = value ? Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get()))) : Ref::borrow(Py_None);
    // An exception that was never raised has no traceback; the null returned for it becomes None
    // below.
    Ref trace = value ? Ref::steal(PyException_GetTraceback(value.get())) : Ref();
    if (!value) value = Ref::borrow(Py_None);
    if (!trace) trace = Ref::borrow(Py_None);

    // The class is read from the traceback module at each call, so a replacement there is
    // respected.
    Ref te_class = Ref::steal(PyObject_GetAttr(c.traceback.get(), n[kNameTracebackException]));
    if (!te_class) return Ref();
    PyObject* te_args[] = {type.get(), value.get(), trace.get(), Py_None};
    // Three positional arguments; the fourth array entry, None, is matched to the name in
    // limit_kwnames, so the number of frames is not capped by this call.
    Ref te = Ref::steal(PyObject_Vectorcall(te_class.get(), te_args, 3, c.limit_kwnames.get()));
    if (!te) return Ref();

    Ref pieces = Ref::steal(PyList_New(0));
    Ref text = Ref::steal(PyObject_Str(obj));
    if (!pieces || !text) return Ref();
    // The text of the exception and a fixed separator come before the chunks, so the message is
    // complete even when every chunk is excluded.
    if (PyList_Append(pieces.get(), text.get()) < 0 || PyList_Append(pieces.get(), n[kNameBang]) < 0) return Ref();

    Ref format = Ref::steal(PyObject_GetAttr(te.get(), n[kNameFormat]));
    if (!format) return Ref();
    PyObject* chain_args[] = {Py_True};
    // No positional arguments, just chain=True: exceptions linked as cause or context are rendered
    // along with the main one.
    Ref chunks = Ref::steal(PyObject_Vectorcall(format.get(), chain_args, 0, c.chain_kwnames.get()));
    if (!chunks) return Ref();
    Ref iterator = Ref::steal(PyObject_GetIter(chunks.get()));
    if (!iterator) return Ref();

    // The list takes its own references, so lending borrowed pointers and temporaries is enough
    // here.
    auto append = [&](std::initializer_list<PyObject*> items) -> bool {
        for (PyObject* item : items)
            if (PyList_Append(pieces.get(), item) < 0) return false;
        return true;
    };
    auto contains = [](PyObject* chunk, PyObject* word) -> int { return PySequence_Contains(chunk, word); };

    // Each chunk is handled as the first kind it matches: excluded, link between chained
    // exceptions, header, frame, and otherwise the error text. Reordering the tests would change
    // the mark of chunks that match more than one.
    while (Ref chunk = Ref::steal(PyIter_Next(iterator.get()))) {
        PyObject* s = chunk.get();
        // search finds the pattern anywhere in the chunk, so an exclusion can match a file path, a
        // function name or a source line alike.
        Ref match = Ref::steal(PyObject_CallMethodOneArg(pattern, n[kNameSearch], s));
        if (!match) return Ref();
        int hit = PyObject_IsTrue(match.get());
        if (hit < 0) return Ref();
        if (hit) continue;

        int during = contains(s, n[kNameDuring]);
        if (during < 0) return Ref();
        if (during) {
            Ref split = style_item(module, c, kNameTb, n[kNameSplit]);
            if (!split) return Ref();
            // Leading whitespace is removed because the line break and the doubled mark are put in
            // front of the text.
            Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(s, n[kNameLstrip]));
            if (!stripped || !append({n[kNameCrlf], split.get(), split.get(), stripped.get()})) return Ref();
            continue;
        }
        int header = contains(s, n[kNameTraceback]);
        if (header < 0) return Ref();
        if (header) {
            Ref mark = style_item(module, c, kNameTb, n[kNameTrace]);
            if (!mark || !append({mark.get(), n[kNameTwoSpaces], s})) return Ref();
            continue;
        }
        int frame = contains(s, n[kNameFile]);
        if (frame < 0) return Ref();
        if (frame) {
            Ref lines = style_item(module, c, kNameTb, n[kNameLines]);
            if (!lines) return Ref();
            // The replacement keeps the original indent and adds the line mark and two spaces
            // after it, so the frame stays aligned as before.
            Ref marked = Ref::steal(PyUnicode_Concat(n[kNameIndent], lines.get()));
            if (!marked) return Ref();
            Ref replacement = Ref::steal(PyUnicode_Concat(marked.get(), n[kNameTwoSpaces]));
            if (!replacement) return Ref();
            // The count of 1 limits the replacement to the first occurrence, so later indentation
            // in the same chunk is left as it was.
            Ref one = Ref::steal(PyLong_FromLong(1));
            if (!one) return Ref();
            Ref replaced = Ref::steal(
                PyObject_CallMethod(s, "replace", "OOO", n[kNameIndent], replacement.get(), one.get()));
            // `files` stays empty when the replacement failed, so the one check below covers both
            // steps.
            Ref files = replaced ? style_item(module, c, kNameTb, n[kNameFiles]) : Ref();
            if (!files || !append({files.get(), replaced.get()})) return Ref();
            continue;
        }
        // Whatever matched no earlier kind, such as the closing line with the exception type and
        // text.
        Ref mark = style_item(module, c, kNameTb, n[kNameError]);
        if (!mark || !append({mark.get(), n[kNameTwoSpaces], s})) return Ref();
    }
    // Tells an error raised inside the traceback generator from its normal end.
    if (PyErr_Occurred()) return Ref();
    return Ref::steal(PyUnicode_Join(state.empty.get(), pieces.get()));
}

// f"{value}" for an SGR code or the reset sequence.
Ref text_of(const State& state, PyObject* value) { return format_plain(value, state.empty.get()); }

PyObject* iprint(Call& call)
{
    // Steps run in a fixed order because each one can raise: label, pattern, message, codes,
    // clock. Nothing is printed until the whole entry exists, so a failing call leaves no partial
    // output.
    const State& state = call.state<State>();
    const Console& c = state.console;
    const auto& n = c.names;
    PyObject* module = call.module();
    PyObject* obj = call.arg[0];
    PyObject* title = call.arg[1];
    PyObject* mode = call.arg[2];
    PyObject* foreground = call.arg[3];
    PyObject* background = call.arg[4];
    PyObject* exclude = call.arg[5];
    PyObject* kwds = call.varkw.get();

    // The level label comes first: an unknown colour fails before anything else.
    Ref label = style_item(module, c, kNameColor2Level, foreground);
    if (!label) return nullptr;
    // The label goes into the entry as it is, unlike the codes, which are formatted. A value that
    // is not text therefore has to be refused here.
    if (!PyUnicode_Check(label.get())) {
        PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(label.get())->tp_name);
        return nullptr;
    }

    // The exclusion pattern is compiled even when there is no traceback to filter,
    // so a bad pattern fails on every call.
    Ref joined = join_patterns(state, exclude);
    if (!joined) return nullptr;
    PyObject* pattern = nullptr;
    // `pattern` is borrowed from pattern_owner, which must stay alive until the message has been
    // rendered.
    Ref pattern_owner = compile_patterns(c, joined.get(), pattern);
    if (!pattern_owner) return nullptr;

    // Tests for Exception, so a KeyboardInterrupt or another direct child of BaseException is
    // printed as plain text without a traceback.
    const int is_exception = PyObject_IsInstance(obj, PyExc_Exception);
    if (is_exception < 0) return nullptr;
    Ref msg = is_exception ? render_exception(module, state, obj, pattern) : text_of(state, obj);
    if (!msg) return nullptr;

    Ref mode_code = style_item(module, c, kNameMode, mode);
    if (!mode_code) return nullptr;
    Ref fore_code = style_item(module, c, kNameFore, foreground);
    if (!fore_code) return nullptr;

    // Read once and used twice, so the time on the console and the time in the returned text
    // agree.
    Ref ts = local_timestamp();
    if (!ts) return nullptr;

    // `timestamp` is ours, not print's; kwds is this call's own dict.
    PyObject* flag = nullptr;
    // The keyword has to be taken out of kwds, because the rest goes to print, which raises
    // TypeError for names it does not know. When it is absent, `flag` stays null and the result
    // has no time in front.
    if (PyDict_Pop(kwds, n[kNameTimestamp], &flag) < 0) return nullptr;
    Ref flag_owner = Ref::steal(flag);
    int stamped = flag ? PyObject_IsTrue(flag) : 0;
    if (stamped < 0) return nullptr;
    // The returned text has no colour codes, title or label and can be stored or sent on as it is.
    Ref rmsg = stamped ? concat({n[kNameOpen], ts.get(), n[kNameCloseSpace], msg.get()}) : msg.copy();
    if (!rmsg) return nullptr;

    // The entry, written with one call of print so that it reaches the stream whole.
    Ref mode_text = text_of(state, mode_code.get());
    Ref fore_text = mode_text ? text_of(state, fore_code.get()) : Ref();
    if (!fore_text) return nullptr;
    Ref back_text;
    // An empty background means that no third code is written and the "back" table is not
    // consulted. An unknown name fails with the error of the lookup.
    if (PyUnicode_GET_LENGTH(background) != 0) {
        Ref back_code = style_item(module, c, kNameBack, background);
        if (!back_code) return nullptr;
        back_text = text_of(state, back_code.get());
        if (!back_text) return nullptr;
    }
    // Read from the module rather than fixed, so a rebound SUFFIX ends later entries.
    Ref suffix = global(module, n[kNameSuffix]);
    Ref suffix_text = suffix ? text_of(state, suffix.get()) : Ref();
    if (!suffix_text) return nullptr;

    // Four pieces open the entry, two belong to the optional background and eleven follow: at most
    // 17 of the 18 slots are used. Extending the lists below means checking this size.
    PyObject* pieces[18];
    std::size_t count = 0;
    // Bold red gives the codes 1;31, and with a yellow background 1;31;43. All pieces are borrowed
    // from Refs that live until the end of the function.
    for (PyObject* piece : {n[kNameEscape], mode_text.get(), n[kNameSemicolon], fore_text.get()}) pieces[count++] = piece;
    if (back_text) {
        pieces[count++] = n[kNameSemicolon];
        pieces[count++] = back_text.get();
    }
    for (PyObject* piece : {n[kNameM], n[kNameOpen], ts.get(), n[kNameClose], n[kNameOpen], title,
                            n[kNameCloseOpen], label.get(), n[kNameCloseSpace], msg.get(), suffix_text.get()})
        pieces[count++] = piece;
    Ref entry = concat(std::span<PyObject* const>(pieces, count));
    if (!entry) return nullptr;

    PyObject* print_args[] = {entry.get()};
    // The built-in print captured at load is called. An empty kwds is passed as null, which spares
    // the call an empty keyword dict; keywords such as file or end go through unchanged.
    Ref done = Ref::steal(PyObject_VectorcallDict(c.print.get(), print_args, 1, PyDict_GET_SIZE(kwds) ? kwds : nullptr));
    if (!done) return nullptr;

    return rmsg.release();
}

constexpr const char kIprintDoc[] =
    "Print info with format: \\033[mode;foreground;backgroundm text \\033[0m\n"
    "\n"
    "Prints one coloured entry with a single print call (remaining keywords\n"
    "such as end, sep, file and flush go to print): the SGR sequence, the\n"
    "bracketed timestamp, title and level label, the message, and the reset\n"
    "sequence.  Returns the message without colour, title or label, led by the\n"
    "bracketed timestamp when the keyword timestamp is true.\n"
    "\n"
    "| mode | effect    | foreground | background | color  | level    |\n"
    "|------|-----------|------------|------------|--------|----------|\n"
    "| 0    | default   | 30         | 40         | black  | INFO     |\n"
    "| 1    | bold      | 31         | 41         | red    | CRITICAL |\n"
    "| 4    | underline | 32         | 42         | green  | DEBUG    |\n"
    "| 5    | blink     | 33         | 43         | yellow | WARNING  |\n"
    "| 7    | invert    | 34         | 44         | blue   | RISK     |\n"
    "| 8    | hide      | 35         | 45         | purple | ERROR    |\n"
    "|      |           | 36         | 46         | cyan   | DEBUG    |\n"
    "|      |           | 37         | 47         | white  | INFO     |\n"
    "\n"
    "Args:\n"
    "    obj: the text to print, or the captured exception: its text is\n"
    "        followed by the traceback being handled, decorated chunk by chunk\n"
    "    title: the error type shown in the first brackets, default empty\n"
    "    exclude: regular expressions; traceback chunks that match any of\n"
    "        them are left out\n";

// `obj` is the one parameter that must be given. The defaults are prepared by share_defaults at
// load, and the default exclusion list is the same object for every call that omits it.
constexpr Param kIprintParams[] = {
    {"obj", Check::Any, "Exception | str"},
    {"title", Check::Str, "str", Default::str("")},
    {"mode", Check::Str, "str", Default::str("bold")},
    {"foreground", Check::Str, "str", Default::str("red")},
    {"background", Check::Str, "str", Default::str("")},
    {"exclude", Check::List, "list[str]", Default::str_list("vesk")},
};
// Keywords beyond the declared ones are collected in kwds; iprint takes `timestamp` from there and
// leaves the rest to print.
constexpr FunctionDef kIprint = {
    .name = "iprint", .params = kIprintParams, .body = iprint, .varkw = "kwds", .returns = "str", .doc = kIprintDoc};

// ---------------------------------------------------------------- printer object

// OrbelPrint(title='VESK', exclude=['vesk'], timestamp=False)
PyObject* printer_init(Call& call)
{
    // Stores the three settings as ordinary attributes. They are read again for each entry, so
    // assigning to one later changes the following output without a new printer.
    const auto& n = call.state<State>().console.names;
    PyObject* self = call.arg[0];
    if (PyObject_SetAttr(self, n[kNameTitle], call.arg[1]) < 0 ||
        PyObject_SetAttr(self, n[kNameExclude], call.arg[2]) < 0 ||
        PyObject_SetAttr(self, n[kNameTimestamp], call.arg[3]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// What a read of `log` is made of, looked up in the order the read makes them.
struct LogParts {
    // Present only to keep the module's own object alive; `partial` below is a borrowed pointer to
    // it or to the one in the state.
    Ref bound_partial;          // the module's own `partial`, when it binds one
    PyObject* partial = nullptr;  // that, or functools.partial (held by the state)
    Ref iprint;
    // The order must equal that of Console::log_kwnames, because values and names are paired by
    // index.
    Ref bound[3];  // title, exclude, timestamp
};

int read_log_parts(PyObject* module, const Console& c, PyObject* self, LogParts& parts)
{
    const auto& n = c.names;
    // functools.partial is used while the module binds no `partial` of its
    // own; it is not increfed here, as every thread would contend on its count.
    PyObject* bound = nullptr;
    // A module without its own `partial` is the normal case: `bound` stays null and no exception
    // is set.
    if (PyDict_GetItemRef(PyModule_GetDict(module), n[kNamePartial], &bound) < 0) return -1;
    parts.bound_partial = Ref::steal(bound);
    parts.partial = bound ? bound : c.partial.get();
    // Looked up at each read, so a rebound iprint is used by the level methods too.
    parts.iprint = global(module, n[kNameIprint]);
    if (!parts.iprint) return -1;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        // A deleted attribute fails here with AttributeError, just as building the partial in
        // Python would.
        parts.bound[i] = Ref::steal(PyObject_GetAttr(self, PyTuple_GET_ITEM(c.log_kwnames.get(), i)));
        if (!parts.bound[i]) return -1;
    }
    return 0;
}

Ref make_log(const Console& c, const LogParts& parts)
{
    // One positional argument, the function to wrap, followed by the values for the three names in
    // log_kwnames.
    PyObject* args[] = {parts.iprint.get(), parts.bound[0].get(), parts.bound[1].get(), parts.bound[2].get()};
    return Ref::steal(PyObject_Vectorcall(parts.partial, args, 1, c.log_kwnames.get()));
}

// The `log` property: partial(iprint, title=..., exclude=..., timestamp=...)
// built afresh from the current attributes at each read.
PyObject* printer_log(Call& call)
{
    // Builds a real partial, since Python code that reads the property expects an object it can
    // keep and call.
    const Console& c = call.state<State>().console;
    LogParts parts;
    if (read_log_parts(call.module(), c, call.arg[0], parts) < 0) return nullptr;
    return make_log(c, parts).release();
}

// True when reading `log` on `self` runs printer_log: an OrbelPrint itself
// (not a subclass) whose class still holds the property made at load.
bool reads_own_log(const Console& c, PyObject* self)
{
    // A subclass may define its own `log`, so the exact type is required. On an exact instance, no
    // instance attribute can hide the property, because a property takes precedence over the
    // instance dict.
    if (reinterpret_cast<PyObject*>(Py_TYPE(self)) != c.printer_class.get()) return false;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(Py_TYPE(self)->tp_dict, c.names[kNameLog], &found) < 0) {
        PyErr_Clear();  // the ordinary attribute read below reports it
        return false;
    }
    // Only the identity of `found` matters; the owner releases the reference that the lookup
    // returned.
    Ref owner = Ref::steal(found);
    return found == c.log_property.get();
}

// A level method: log(message, <own keywords>, **kwds).
//
// When `log` would be a fresh functools.partial of the module's own iprint,
// the partial is not built: iprint is called with the keywords merged as the
// partial merges them (the call's keywords over the bound ones).  Building a
// partial per entry costs as much as the entry, and every thread building
// them contends on the partial type's reference count.
PyObject* level_call(Call& call, std::initializer_list<std::pair<ConsoleName, ConsoleName>> own)
{
    // `own` lists the keywords fixed by the level as pairs of name and value. The result is that
    // of log(message, **own, **kwds), whichever route is taken.
    const Console& c = call.state<State>().console;
    const auto& n = c.names;
    PyObject* self = call.arg[0];
    PyObject* message = call.arg[1];
    PyObject* kwds = call.varkw.get();

    Ref log;
    LogParts parts;
    bool direct = false;
    if (reads_own_log(c, self)) {
        if (read_log_parts(call.module(), c, self, parts) < 0) return nullptr;
        // Both identities must hold. When either object has been replaced, the replacement has to
        // see the call as Python would make it, so a real partial is built.
        direct = parts.partial == c.partial.get() && parts.iprint.get() == c.iprint.get();
        if (!direct) {
            // Uses the parts already read, so the attributes are not read a second time for the
            // same entry.
            log = make_log(c, parts);
            if (!log) return nullptr;
        }
    } else {
        // For subclasses and changed classes, the ordinary attribute read decides what `log` is.
        log = Ref::steal(PyObject_GetAttr(self, n[kNameLog]));
        if (!log) return nullptr;
    }

    // Keyword names and values: the bound ones (direct call only), then the
    // method's own, then kwds.  kwds is this call's own dict: no guard needed.
    const Py_ssize_t bound = direct ? 3 : 0;
    const Py_ssize_t extra = PyDict_GET_SIZE(kwds);
    std::vector<PyObject*> names;
    // These are borrowed pointers. Their owners are `parts`, the state and kwds, all of which
    // outlive the call at the end.
    std::vector<PyObject*> args;
    names.reserve(static_cast<std::size_t>(bound + static_cast<Py_ssize_t>(own.size()) + extra));
    // One more than the names, because the message takes the first place. A keyword at names[i]
    // therefore has its value at args[i + 1].
    args.reserve(names.capacity() + 1);
    args.push_back(message);
    for (Py_ssize_t i = 0; i < bound; ++i) {
        names.push_back(PyTuple_GET_ITEM(c.log_kwnames.get(), i));
        args.push_back(parts.bound[i].get());
    }
    // The level's own keywords cannot repeat a bound one: they are mode and foreground, the bound
    // ones title, exclude and timestamp.
    for (auto [name, value] : own) {
        names.push_back(n[name]);
        args.push_back(n[value]);
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwds, &position, &key, &value)) {
        for (auto [name, unused] : own) {
            (void)unused;
            // A keyword fixed by the level cannot be given again: debug("x", foreground="red")
            // raises TypeError. Identity is tried first because keyword names are usually
            // interned.
            if (key == n[name] || PyUnicode_Compare(key, n[name]) == 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             call.function->def->name, key);
                return nullptr;
            }
        }
        bool replaced = false;
        for (Py_ssize_t i = 0; i < bound && !replaced; ++i) {
            if (key == names[i] || PyUnicode_Compare(key, names[i]) == 0) {
                // A call's title, exclude or timestamp takes the place of the bound value, so the
                // name is passed once. On the other route `bound` is 0 and the partial does this
                // merge itself.
                args[i + 1] = value;
                replaced = true;
            }
        }
        if (replaced) continue;
        names.push_back(key);
        args.push_back(value);
    }

    // The names go to the callee as a tuple, which takes its own references. The loops above have
    // kept them unique, as a vectorcall requires.
    Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!kwnames) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i)
        PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i]));
    PyObject* target = direct ? parts.iprint.get() : log.get();
    // The 1 counts the message alone; the values after it are matched to kwnames.
    return PyObject_Vectorcall(target, args.data(), 1, kwnames.get());
}

PyObject* printer_debug(Call& call) { return level_call(call, {{kNameForeground, kNameCyan}}); }
// Fixes the mode as well, so info refuses a `mode` keyword from the caller, while the other levels
// pass it on and otherwise use the default of iprint.
PyObject* printer_info(Call& call) { return level_call(call, {{kNameMode, kNameBold}, {kNameForeground, kNameWhite}}); }
PyObject* printer_warning(Call& call) { return level_call(call, {{kNameForeground, kNameYellow}}); }
PyObject* printer_error(Call& call) { return level_call(call, {{kNameForeground, kNamePurple}}); }
PyObject* printer_critical(Call& call) { return level_call(call, {{kNameForeground, kNameRed}}); }

// `timestamp` is not type-checked; iprint takes its truth value when an entry is printed.
constexpr Param kPrinterInitParams[] = {
    {"self"},
    {"title", Check::Str, "str", Default::str("VESK")},
    {"exclude", Check::List, "list[str]", Default::str_list("vesk")},
    {"timestamp", Check::Any, "bool", Default::boolean(false)},
};
constexpr Param kSelfParams[] = {{"self"}};
// The message is not restricted to text, so an exception can be passed and printed with its
// traceback.
constexpr Param kLevelParams[] = {{"self"}, {"message"}};

constexpr FunctionDef kPrinterInit = {
    .name = "__init__", .params = kPrinterInitParams, .body = printer_init, .returns = "None"};
constexpr FunctionDef kPrinterLog = {.name = "log", .params = kSelfParams, .body = printer_log};
constexpr FunctionDef kPrinterDebug = {.name = "debug", .params = kLevelParams, .body = printer_debug, .varkw = "kwds"};
constexpr FunctionDef kPrinterInfo = {.name = "info", .params = kLevelParams, .body = printer_info, .varkw = "kwds"};
constexpr FunctionDef kPrinterWarning = {
    .name = "warning", .params = kLevelParams, .body = printer_warning, .varkw = "kwds"};
constexpr FunctionDef kPrinterError = {.name = "error", .params = kLevelParams, .body = printer_error, .varkw = "kwds"};
constexpr FunctionDef kPrinterCritical = {
    .name = "critical", .params = kLevelParams, .body = printer_critical, .varkw = "kwds"};

// `log` is a property and the others are methods; share_printer_members relies on finding
// "__init__" and "log" in the built class.
constexpr MemberDef kPrinterMembers[] = {
    {MemberDef::Kind::Method, &kPrinterInit},    {MemberDef::Kind::Property, &kPrinterLog},
    {MemberDef::Kind::Method, &kPrinterDebug},   {MemberDef::Kind::Method, &kPrinterInfo},
    {MemberDef::Kind::Method, &kPrinterWarning}, {MemberDef::Kind::Method, &kPrinterError},
    {MemberDef::Kind::Method, &kPrinterCritical},
};
constexpr ClassDef kPrinterClass = {.name = "OrbelPrint", .members = kPrinterMembers};

// Every level call reads `log` and, when built without arguments, the
// constructor's defaults: share them across threads like the functions.
int share_printer_members(Console& c, PyObject* printer_class)
{
    // Reads the class's own namespace directly, which gives the stored function and property
    // rather than bound forms of them.
    PyObject* ns = reinterpret_cast<PyTypeObject*>(printer_class)->tp_dict;
    PyObject* init = nullptr;
    PyObject* log = nullptr;
    if (PyDict_GetItemStringRef(ns, "__init__", &init) < 0) return -1;
    Ref init_owner = Ref::steal(init);
    if (PyDict_GetItemStringRef(ns, "log", &log) < 0) return -1;
    Ref log_owner = Ref::steal(log);
    // A missing member gives a null without an exception, so one has to be set before -1 is
    // returned.
    if (init == nullptr || log == nullptr) {
        PyErr_SetString(PyExc_SystemError, "OrbelPrint: members missing");
        return -1;
    }
    if (share_defaults(init) < 0) return -1;
    share_across_threads(log);
    // The stored property is the reference that reads_own_log compares with, so it must be the
    // object placed in the class and not a new one.
    c.log_property = std::move(log_owner);
    return 0;
}

// Imports and fixed objects the console printer needs, made at load.
int init_console(PyObject* module, Console& c)
{
    // The names come first, because log_kwnames below is built from them.
    if (c.names.init(kConsoleSpelling) < 0) return -1;
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    Ref functools = Ref::steal(PyImport_ImportModule("functools"));
    c.re = Ref::steal(PyImport_ImportModule("re"));
    c.traceback = Ref::steal(PyImport_ImportModule("traceback"));
    if (!builtins || !functools || !c.re || !c.traceback) return -1;
    // print, compile and partial are captured here. print is called directly later on, while the
    // other two also serve to detect that Python code has replaced them.
    c.print = Ref::steal(PyObject_GetAttrString(builtins.get(), "print"));
    c.compile = Ref::steal(PyObject_GetAttrString(c.re.get(), "compile"));
    c.partial = Ref::steal(PyObject_GetAttrString(functools.get(), "partial"));
    // Keyword names are interned, as the compiler's are: the callee matches
    // them by identity and every thread shares them.
    Ref limit = Ref::steal(PyUnicode_InternFromString("limit"));
    Ref chain = Ref::steal(PyUnicode_InternFromString("chain"));
    if (!limit || !chain) return -1;
    c.limit_kwnames = Ref::steal(PyTuple_Pack(1, limit.get()));
    c.chain_kwnames = Ref::steal(PyTuple_Pack(1, chain.get()));
    // This order is shared by LogParts::bound, make_log and level_call; changing it here alone
    // would attach values to the wrong keywords.
    c.log_kwnames = Ref::steal(
        PyTuple_Pack(3, c.names[kNameTitle], c.names[kNameExclude], c.names[kNameTimestamp]));
    // The results are checked together, as a failed step leaves its Ref empty and the Refs release
    // whatever was made.
    if (!c.print || !c.compile || !c.partial || !c.limit_kwnames || !c.chain_kwnames || !c.log_kwnames) return -1;
    (void)module;
    return 0;
}

// ---------------------------------------------------------------- logging

// What super(owner, self).<name> finds: the first class after `owner` in the
// method order of type(self) whose own namespace holds `name`.
Ref super_lookup(PyObject* owner, PyObject* self, PyObject* name)
{
    // A reference of its own keeps the tuple valid while the lookups run, even if the class bases
    // are reassigned meanwhile.
    Ref mro = Ref::borrow(Py_TYPE(self)->tp_mro);
    const Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro.get()) : 0;
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro.get(), i) != owner) ++i;
    // `owner` is not among the classes of `self`, so there is no position to continue from; the
    // message is the one super() gives.
    if (i == n) {
        PyErr_SetString(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
        return Ref();
    }
    // Starts one past `owner`, which keeps an overriding method from finding itself again. Only
    // class namespaces are searched, so an attribute on the instance has no effect.
    for (++i; i < n; ++i) {
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
        if (!dict) return dict;
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(dict.get(), name, &found) < 0) return Ref();
        if (found != nullptr) return Ref::steal(found);
    }
    PyErr_Format(PyExc_AttributeError, "'super' object has no attribute '%U'", name);
    return Ref();
}

// super(owner, self).<name>(arg): plain functions are called with self in
// front, without a bound method; anything else is bound as super() binds it.
Ref call_super(PyObject* owner, PyObject* self, PyObject* name, PyObject* arg)
{
    Ref attribute = super_lookup(owner, self, name);
    if (!attribute) return attribute;
    PyTypeObject* kind = Py_TYPE(attribute.get());
    // The flag marks types whose objects may be called with self in front in place of being bound,
    // plain Python functions among them. This saves creating a bound method per call.
    if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        PyObject* args[] = {self, arg};
        return Ref::steal(PyObject_Vectorcall(attribute.get(), args, 2, nullptr));
    }
    // Covers static and class methods and other descriptors, which decide themselves what self
    // means. An attribute that is no descriptor is called as it stands.
    if (descrgetfunc get = kind->tp_descr_get) {
        attribute = Ref::steal(get(attribute.get(), self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
        if (!attribute) return attribute;
    }
    return Ref::steal(PyObject_CallOneArg(attribute.get(), arg));
}

// The text an f-string field with no format specifier gives.
Ref text_of(PyObject* value, PyObject* empty)
{
    return format_plain(value, empty);
}

// mapping.get(key, fallback)
Ref lookup_or(PyObject* mapping, PyObject* key, PyObject* fallback)
{
    // Restricted to exact dicts, since a subclass may have its own get.
    if (PyDict_CheckExact(mapping)) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(mapping, key, &found) < 0) return Ref();
        // The lookup returned an owned reference, while the fallback is only borrowed and needs a
        // new one.
        return found ? Ref::steal(found) : Ref::borrow(fallback);
    }
    Ref get = Ref::steal(PyObject_GetAttrString(mapping, "get"));
    if (!get) return get;
    PyObject* args[] = {key, fallback};
    return Ref::steal(PyObject_Vectorcall(get.get(), args, 2, nullptr));
}

Ref item(PyObject* mapping, PyObject* key)
{
    // The short way answers a key that is present. A missing key goes on to PyObject_GetItem,
    // which raises the KeyError, and other mapping types use their own item access from the start.
    if (PyDict_CheckExact(mapping)) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(mapping, key, &found) < 0) return Ref();
        if (found) return Ref::steal(found);
    }
    return Ref::steal(PyObject_GetItem(mapping, key));
}

// The platform's Formatter.format, with the PercentStyle and LogRecord
// methods it calls, run here instead of through four Python frames.  It runs
// only while those classes are as the platform ships them (checked at load,
// then watched: any later change to them or to ColoredFormatter stands it down
// for good) and while the objects involved hold no instance attribute that
// would shadow one of those methods.  Everything else is read as the Python
// code reads it, at each call.
std::atomic<bool> g_logging_classes_changed{false};
// -1 stands for no watcher registered so far. Both variables are process-wide rather than part of
// the module state, because the callback receives nothing but the type.
std::atomic<int> g_type_watcher{-1};

int on_logging_class_change(PyTypeObject*)
{
    // Relaxed order is enough as the flag stands alone and publishes no other data. It goes from
    // false to true and is not set back.
    g_logging_classes_changed.store(true, std::memory_order_relaxed);
    return 0;
}

Ref attribute(PyObject* object, PyObject* name) { return Ref::steal(PyObject_GetAttr(object, name)); }

// An empty Ref means either a missing key or an error, so callers that care must ask
// PyErr_Occurred.
Ref dict_item(PyObject* dict, PyObject* key)
{
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict, key, &found) < 0) return Ref();
    return Ref::steal(found);
}

// Gives the live attribute dict, not a copy: attributes set on the object later show up in it.
Ref instance_dict(PyObject* object) { return Ref::steal(PyObject_GenericGetDict(object, nullptr)); }

// 1 when `dict` holds one of `names`, -1 on error.
int holds_any(PyObject* dict, std::initializer_list<PyObject*> names)
{
    // The first result other than 0 ends the search, which passes a failure on as -1.
    for (PyObject* name : names) {
        const int found = PyDict_Contains(dict, name);
        if (found != 0) return found;
    }
    return 0;
}

// An attribute of an instance of one of the watched classes, which define no
// descriptor for it: the instance dict decides, else the class look-up.
Ref field(PyObject* object, PyObject* dict, PyObject* name)
{
    Ref value = dict_item(dict, name);
    // Stops on a hit and also on an error, so that the second lookup does not run with an
    // exception pending.
    if (value || PyErr_Occurred()) return value;
    return attribute(object, name);
}

int same_text(PyObject* a, PyObject* b)
{
    // Distinct objects are compared only when both are exact strings. A str subclass counts as
    // different, which costs no more than running the constructor again.
    if (a == b) return 1;
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return 0;
    return PyUnicode_Compare(a, b) == 0;
}

// Whether Formatter.__init__(self, line) would leave the base state as it is
// now: only then is the re-initialisation skipped.  A state equal to the one
// the constructor makes was validated when that constructor ran.
int base_state_is(const LogState& log, PyObject* self_dict, PyObject* line)
{
    // Formatter.__init__ picks its style class from this table, so an altered "%" entry would make
    // it build something else. The state then counts as changed.
    Ref styles = attribute(log.logging.get(), log.names[kLogStyles]);
    if (!styles) return -1;
    Ref entry = item(styles.get(), log.names[kLogPercent]);
    if (!entry) return -1;
    if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) < 1 ||
        PyTuple_GET_ITEM(entry.get(), 0) != log.percent_style.get())
        return 0;
    Ref style = dict_item(self_dict, log.names[kLogStyleAttr]);
    Ref fmt = style ? dict_item(self_dict, log.names[kLogFmt]) : Ref();
    Ref datefmt = fmt ? dict_item(self_dict, log.names[kLogDatefmt]) : Ref();
    // The lookups are chained, so one test covers all three: a missing attribute gives 0 and an
    // error gives -1. A formatter that has not formatted yet ends here with 0.
    if (!datefmt) return PyErr_Occurred() ? -1 : 0;
    // `line` is the coloured pattern. Two INFO records in a row build the same line, so the second
    // skips the constructor; an ERROR record after them has another colour and runs it.
    if (Py_TYPE(style.get()) != reinterpret_cast<PyTypeObject*>(log.percent_style.get()) ||
        datefmt.get() != Py_None || !same_text(fmt.get(), line))
        return 0;
    Ref style_dict = instance_dict(style.get());
    if (!style_dict) return -1;
    Ref style_fmt = dict_item(style_dict.get(), log.names[kLogFmt]);
    Ref defaults = style_fmt ? dict_item(style_dict.get(), log.names[kLogDefaults]) : Ref();
    if (!defaults) return PyErr_Occurred() ? -1 : 0;
    // The style object holds its own copy of the pattern and must agree too, because that is the
    // one used for formatting.
    return defaults.get() == Py_None && same_text(style_fmt.get(), line);
}

// The objects one inlined format works on.
struct Inline {
    // Everything here is borrowed. try_inline holds the owning references and must outlive the
    // struct.
    const LogState& log;
    PyObject* self;
    PyObject* self_dict;
    PyObject* fmt;       // the PercentStyle's _fmt and _defaults
    PyObject* defaults;
    PyObject* datefmt;
    PyObject* record;
    // The live dict of the record: `message` and `asctime` are stored on the record during
    // formatting and then read through it.
    PyObject* record_dict;
};

// Formatter.formatTime(record, datefmt)
Ref format_time(const Inline& in)
{
    // The chain stops at the first failure, leaving the later Refs empty, so one check of
    // `strftime` covers all five steps.
    const LogState& log = in.log;
    Ref converter = field(in.self, in.self_dict, log.names[kLogConverter]);
    Ref created = converter ? field(in.record, in.record_dict, log.names[kLogCreated]) : Ref();
    Ref moment = created ? Ref::steal(PyObject_CallOneArg(converter.get(), created.get())) : Ref();
    // Read through the logging module's own `time`, so a replacement made there is respected.
    Ref time = moment ? attribute(log.logging.get(), log.names[kLogTime]) : Ref();
    Ref strftime = time ? attribute(time.get(), log.names[kLogStrftime]) : Ref();
    if (!strftime) return Ref();
    const int dated = PyObject_IsTrue(in.datefmt);
    if (dated < 0) return Ref();
    // A formatter with its own date format gets exactly that format, without milliseconds.
    if (dated) return Ref::steal(PyObject_CallFunctionObjArgs(strftime.get(), in.datefmt, moment.get(), nullptr));
    Ref time_format = field(in.self, in.self_dict, log.names[kLogDefaultTimeFormat]);
    Ref text = time_format ? Ref::steal(PyObject_CallFunctionObjArgs(strftime.get(), time_format.get(), moment.get(),
                                                                     nullptr))
                           : Ref();
    // With the class attributes set in init_logging, a record at 03:04:05 with 7 milliseconds ends
    // in "03:04:05.007".
    Ref msec_format = text ? field(in.self, in.self_dict, log.names[kLogDefaultMsecFormat]) : Ref();
    if (!msec_format) return Ref();
    const int with_msecs = PyObject_IsTrue(msec_format.get());
    // An empty or None format means no milliseconds. Zero and failure share this branch, and the
    // sign separates them.
    if (with_msecs <= 0) return with_msecs < 0 ? Ref() : std::move(text);
    Ref msecs = field(in.record, in.record_dict, log.names[kLogMsecs]);
    Ref pair = msecs ? Ref::steal(PyTuple_Pack(2, text.get(), msecs.get())) : Ref();
    if (!pair) return Ref();
    return Ref::steal(PyNumber_Remainder(msec_format.get(), pair.get()));
}

// PercentStyle.format(record)
Ref style_format(const Inline& in)
{
    const int with_defaults = PyObject_IsTrue(in.defaults);
    if (with_defaults < 0) return Ref();
    // In the union the right side wins, so a default is used only for fields that the record
    // lacks. Without defaults the record's dict is used directly, with no copy.
    Ref values = with_defaults ? Ref::steal(PyNumber_Or(in.defaults, in.record_dict)) : Ref::borrow(in.record_dict);
    Ref text = values ? Ref::steal(PyNumber_Remainder(in.fmt, values.get())) : Ref();
    // Only a KeyError, meaning an unknown field in the pattern, is translated. Other errors, such
    // as a wrong conversion type, go out unchanged.
    if (text || !PyErr_ExceptionMatches(PyExc_KeyError)) return text;
    Ref missing = Ref::steal(PyErr_GetRaisedException());
    Ref message = Ref::steal(PyUnicode_FromFormat("Formatting field not found in record: %S", missing.get()));
    Ref error = message ? Ref::steal(PyObject_CallOneArg(PyExc_ValueError, message.get())) : Ref();
    if (!error) return Ref();
    // Attaching the KeyError as context gives the same chained traceback as raising ValueError
    // inside an except block. The call takes over the reference, hence release().
    PyException_SetContext(error.get(), missing.release());
    PyErr_SetRaisedException(error.release());
    return Ref();
}

// s + "\n" unless s already ends with one, then s + tail.
Ref append_block(PyObject* text, PyObject* tail, PyObject* line_feed)
{
    // "a" and "b" give "a\nb", and so do "a\n" and "b": a newline is inserted only when one is
    // missing.
    int ends_with_newline;
    if (PyUnicode_CheckExact(text)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        // The length is tested first, so an empty text is not read at index -1; it gets the
        // newline.
        ends_with_newline = length > 0 && PyUnicode_READ_CHAR(text, length - 1) == '\n';
    } else {  // whatever the pattern's own % gave: compare s[-1:] as Python does
        Ref minus_one = Ref::steal(PyLong_FromLong(-1));
        Ref last_slice = minus_one ? Ref::steal(PySlice_New(minus_one.get(), nullptr, nullptr)) : Ref();
        Ref last = last_slice ? Ref::steal(PyObject_GetItem(text, last_slice.get())) : Ref();
        if (!last) return last;
        ends_with_newline = PyObject_RichCompareBool(last.get(), line_feed, Py_EQ);
        if (ends_with_newline < 0) return Ref();
    }
    // Addition goes through the number protocol because `text` need not be an exact string here.
    Ref joined = ends_with_newline ? Ref::borrow(text) : Ref::steal(PyNumber_Add(text, line_feed));
    if (!joined) return joined;
    return Ref::steal(PyNumber_Add(joined.get(), tail));
}

// record.getMessage()
Ref record_message(const Inline& in)
{
    const LogState& log = in.log;
    // 1 means that getMessage must really be called: the record is of another class, or the
    // instance carries its own getMessage. 0 allows the inlined form, and -1 is an error.
    const int own = Py_TYPE(in.record) == reinterpret_cast<PyTypeObject*>(log.log_record.get())
                        ? holds_any(in.record_dict, {log.names[kLogGetMessage]})
                        : 1;
    if (own < 0) return Ref();
    if (own) return Ref::steal(PyObject_CallMethodNoArgs(in.record, log.names[kLogGetMessage]));
    Ref msg = field(in.record, in.record_dict, log.names[kLogMsg]);
    // The message may be any object; its str() is taken before arguments are merged.
    Ref message = msg ? Ref::steal(PyObject_Str(msg.get())) : Ref();
    Ref args = message ? field(in.record, in.record_dict, log.names[kLogArgs]) : Ref();
    if (!args) return Ref();
    // Without arguments no % formatting takes place, so a message such as "100%" passes unharmed.
    const int merge = PyObject_IsTrue(args.get());
    if (merge < 0) return Ref();
    return merge ? Ref::steal(PyNumber_Remainder(message.get(), args.get())) : std::move(message);
}

// The truth of a record field, -1 on error.
int truth(const Inline& in, PyObject* name, Ref& value)
{
    // Hands the field itself back in `value` as well, so the caller neither reads it twice nor
    // risks seeing another value.
    value = field(in.record, in.record_dict, name);
    return value ? PyObject_IsTrue(value.get()) : -1;
}

// Formatter.format(record)
Ref inline_format(const Inline& in)
{
    const LogState& log = in.log;
    Ref message = record_message(in);
    // Must precede style_format, since the pattern's %(message)s is filled from the record's dict.
    if (!message || PyObject_SetAttr(in.record, log.names[kLogMessage], message.get()) < 0) return Ref();

    // if self.usesTime(): record.asctime = self.formatTime(record, self.datefmt)
    int uses_time;
    if (PyUnicode_CheckExact(in.fmt)) {
        // The result is the position, -1 when the text is absent and -2 on an error. The time is
        // formatted only for patterns that show it.
        const Py_ssize_t at = PyUnicode_Find(in.fmt, log.asctime_search.get(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) return Ref();
        uses_time = at >= 0;
    } else {
        Ref at = Ref::steal(PyObject_CallMethodOneArg(in.fmt, log.names[kLogFind], log.asctime_search.get()));
        Ref zero = at ? Ref::steal(PyLong_FromLong(0)) : Ref();
        if (!zero) return Ref();
        uses_time = PyObject_RichCompareBool(at.get(), zero.get(), Py_GE);
        if (uses_time < 0) return Ref();
    }
    if (uses_time) {
        Ref asctime = format_time(in);
        // Stored on the record, as the platform does, so that the pattern can read it and later
        // handlers find it.
        if (!asctime || PyObject_SetAttr(in.record, log.names[kLogAsctime], asctime.get()) < 0) return Ref();
    }

    // s = self.formatMessage(record), then the exception and stack texts.
    Ref text = style_format(in);
    if (!text) return text;
    Ref exc_info;
    const int has_exc = truth(in, log.names[kLogExcInfo], exc_info);
    if (has_exc < 0) return Ref();
    if (has_exc) {
        Ref cached;
        const int has_text = truth(in, log.names[kLogExcText], cached);
        if (has_text < 0) return Ref();
        // The rendered traceback is kept on the record, so when several handlers format the same
        // record, the first one does the work and the others reuse its text.
        if (!has_text) {
            Ref rendered =
                Ref::steal(PyObject_CallMethodOneArg(in.self, log.names[kLogFormatException], exc_info.get()));
            if (!rendered || PyObject_SetAttr(in.record, log.names[kLogExcText], rendered.get()) < 0) return Ref();
        }
    }
    Ref exc_text;
    // Read again rather than taken from `cached`: it may have been set just now, or have been
    // present without exc_info.
    const int add_exc = truth(in, log.names[kLogExcText], exc_text);
    if (add_exc < 0) return Ref();
    // The assignment inside the condition replaces `text` and tests the new value, so a failed
    // append returns at once.
    if (add_exc && !(text = append_block(text.get(), exc_text.get(), log.line_feed.get()))) return Ref();
    Ref stack_info;
    const int add_stack = truth(in, log.names[kLogStackInfo], stack_info);
    if (add_stack < 0) return Ref();
    if (add_stack) {
        // Called through self, as formatException is above, so a replacement on the instance is
        // still used. The stack goes after the exception text.
        Ref stack = Ref::steal(PyObject_CallMethodOneArg(in.self, log.names[kLogFormatStack], stack_info.get()));
        if (!stack || !(text = append_block(text.get(), stack.get(), log.line_feed.get()))) return Ref();
    }
    return text;
}

// The base re-initialisation and format of ColoredFormatter.format, inlined
// when the conditions above hold: 1 done, 0 not inlined (nothing done yet),
// -1 on error.
int try_inline(const LogState& log, PyObject* self, PyObject* line, PyObject* record, Ref& result)
{
    // All three conditions are cheap and come first. The exact type is required since a subclass
    // may override any of the steps.
    if (!log.inline_base || Py_TYPE(self) != reinterpret_cast<PyTypeObject*>(log.colored_formatter.get()) ||
        g_logging_classes_changed.load(std::memory_order_relaxed))
        return 0;
    Ref self_dict = instance_dict(self);
    if (!self_dict) return -1;
    const int shadowed = holds_any(
        self_dict.get(), {log.names[kLogUsesTime], log.names[kLogFormatTime], log.names[kLogFormatMessage]});
    // An instance attribute with one of these names would win over the class method, so the
    // platform's own code must run to call it.
    if (shadowed != 0) return shadowed < 0 ? -1 : 0;
    const int unchanged = base_state_is(log, self_dict.get(), line);
    if (unchanged < 0) return -1;
    PyObject* owner = log.colored_formatter.get();
    // Runs the base constructor with the coloured line only when its result would differ from the
    // present state.
    if (!unchanged && !call_super(owner, self, log.names[kLogInit], line)) return -1;

    // From here on the base state is set: what cannot be inlined runs the
    // platform's format.
    auto platform_format = [&]() {
        // Returning 0 is no longer right from here on, as the caller would run the constructor a
        // second time. This finishes the work and reports it as done.
        result = call_super(owner, self, log.names[kLogFormat], record);
        return result ? 1 : -1;
    };
    // Fetched after the constructor, which may have put a new style object in place.
    Ref style = dict_item(self_dict.get(), log.names[kLogStyleAttr]);
    Ref datefmt = style ? dict_item(self_dict.get(), log.names[kLogDatefmt]) : Ref();
    if (PyErr_Occurred()) return -1;
    // A missing attribute or another kind of style is nothing this code can reproduce, so the
    // platform formats the record.
    if (!datefmt || Py_TYPE(style.get()) != reinterpret_cast<PyTypeObject*>(log.percent_style.get()))
        return platform_format();
    Ref style_dict = instance_dict(style.get());
    if (!style_dict) return -1;
    // The style instance can shadow the steps as well, and also the text searched for to decide
    // whether the time is needed.
    const int style_shadowed = holds_any(style_dict.get(), {log.names[kLogUsesTime], log.names[kLogFormat],
                                                            log.names[kLogPrivateFormat], log.names[kLogAsctimeSearch]});
    if (style_shadowed < 0) return -1;
    Ref fmt = style_shadowed ? Ref() : dict_item(style_dict.get(), log.names[kLogFmt]);
    Ref defaults = fmt ? dict_item(style_dict.get(), log.names[kLogDefaults]) : Ref();
    if (PyErr_Occurred()) return -1;
    // `defaults` is also empty when something was shadowed or `fmt` was missing, so this one test
    // covers those cases.
    if (!defaults) return platform_format();
    Ref record_dict = instance_dict(record);
    if (!record_dict) return -1;
    // The struct borrows from the Refs above, which live to the end of this function.
    result = inline_format(Inline{log, self, self_dict.get(), fmt.get(), defaults.get(), datefmt.get(), record,
                                  record_dict.get()});
    return result ? 1 : -1;
}

// Whether the named functions in `type`'s namespace are the platform's own.
bool shipped(PyObject* type, const char* class_name, std::initializer_list<const char*> methods)
{
    // Compares by origin: a function counts when its __module__ is "logging" and its __qualname__
    // is, for instance, "Formatter.format". A replacement defined elsewhere fails one of the two.
    Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
    if (!dict) return false;
    for (const char* method : methods) {
        PyObject* function = nullptr;
        // Both 0, for a missing method, and -1, for an error, mean no; the caller clears a pending
        // exception.
        if (PyDict_GetItemStringRef(dict.get(), method, &function) <= 0) return false;
        Ref owned = Ref::steal(function);
        if (!PyFunction_Check(function)) return false;
        Ref module = Ref::steal(PyObject_GetAttrString(function, "__module__"));
        Ref qualname = Ref::steal(PyObject_GetAttrString(function, "__qualname__"));
        Ref expected = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, method));
        if (!module || !qualname || !expected || !PyUnicode_Check(module.get()) ||
            PyUnicode_CompareWithASCIIString(module.get(), "logging") != 0 ||
            PyUnicode_Compare(qualname.get(), expected.get()) != 0)
            return false;
    }
    return true;
}

// Decides at load whether the base format may be inlined, and watches the
// classes it depends on.  Failing here only turns the inlining off.
int prepare_inline(LogState& log)
{
    // The first base is logging.Formatter, because init_logging builds the class with it as its
    // single base. The class must therefore exist before this runs.
    PyObject* formatter = PyTuple_GET_ITEM(reinterpret_cast<PyTypeObject*>(log.colored_formatter.get())->tp_bases, 0);
    log.percent_style = Ref::steal(PyObject_GetAttrString(log.logging.get(), "PercentStyle"));
    log.log_record = Ref::steal(PyObject_GetAttrString(log.logging.get(), "LogRecord"));
    if (!log.percent_style || !log.log_record) return -1;
    log.asctime_search = Ref::steal(PyObject_GetAttrString(log.percent_style.get(), "asctime_search"));
    if (!log.asctime_search) return -1;
    // Each check guards the next through short-circuiting. The list of methods has to name every
    // platform step that the inlined code replaces.
    const bool ok = PyType_Check(log.percent_style.get()) && PyType_Check(log.log_record.get()) &&
                    PyUnicode_CheckExact(log.asctime_search.get()) &&
                    shipped(formatter, "Formatter", {"__init__", "format", "usesTime", "formatTime", "formatMessage"}) &&
                    shipped(log.percent_style.get(), "PercentStyle", {"usesTime", "format", "_format"}) &&
                    shipped(log.log_record.get(), "LogRecord", {"getMessage"});
    // A failed check may have left an exception; it only answers the question with no and must not
    // reach the import.
    if (PyErr_Occurred()) PyErr_Clear();
    if (!ok) return 0;

    if (!watch_types(g_type_watcher, on_logging_class_change,
                     {log.colored_formatter.get(), formatter, log.percent_style.get(), log.log_record.get()}))
        return 0;
    // Set last, so it is true only when the checks passed and the watcher is in place. Until then
    // try_inline always returns 0.
    log.inline_base = true;
    return 0;
}

PyObject* formatter_init(Call& call)
{
    // Stores the pattern without running the base constructor, because the line to give it depends
    // on the colour of each record. formatter_format catches up on that.
    const LogState& log = call.state<State>().log;
    if (PyObject_SetAttr(call.arg[0], log.names[kLogPattern], call.arg[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* formatter_format(Call& call)
{
    const State& state = call.state<State>();
    const LogState& log = state.log;
    PyObject* module = call.module();
    PyObject* self = call.arg[0];
    PyObject* record = call.arg[1];

    // The level picks the colour; an unknown level shows as white.
    Ref style = global(module, log.names[kLogStyle]);
    if (!style) return nullptr;
    Ref level2color = item(style.get(), log.names[kLogLevel2color]);
    if (!level2color) return nullptr;
    Ref levelname = Ref::steal(PyObject_GetAttr(record, log.names[kLogLevelname]));
    if (!levelname) return nullptr;
    // ERROR leads to purple, then to code 35 and to the purple label. The same colour name indexes
    // both tables, so they must agree on their keys.
    Ref color = lookup_or(level2color.get(), levelname.get(), log.white.get());
    if (!color) return nullptr;
    Ref fore_table = item(style.get(), log.names[kLogFore]);
    if (!fore_table) return nullptr;
    Ref fore = item(fore_table.get(), color.get());
    if (!fore) return nullptr;

    // The record carries the decorated name on to every later handler.
    Ref color2level = item(style.get(), log.names[kLogColor2level]);
    if (!color2level) return nullptr;
    Ref label = item(color2level.get(), color.get());
    if (!label) return nullptr;
    // The label is formatted like an f-string field, so an entry that is not text still works
    // here, unlike in iprint.
    label = text_of(label.get(), state.empty.get());
    if (!label || PyObject_SetAttr(record, log.names[kLogLevelname], label.get()) < 0) return nullptr;

    // The colour goes into the pattern, never into the record, so uncoloured
    // handlers further on get plain text.
    Ref prefix = global(module, log.names[kLogPrefix]);
    if (!prefix || !(prefix = text_of(prefix.get(), state.empty.get()))) return nullptr;
    Ref fore_text = text_of(fore.get(), state.empty.get());
    if (!fore_text) return nullptr;
    // Read from the instance for each record, so a new pattern assigned to it takes effect with
    // the next one.
    Ref pattern = Ref::steal(PyObject_GetAttr(self, log.names[kLogPattern]));
    if (!pattern || !(pattern = text_of(pattern.get(), state.empty.get()))) return nullptr;
    Ref suffix = global(module, log.names[kLogSuffix]);
    if (!suffix || !(suffix = text_of(suffix.get(), state.empty.get()))) return nullptr;
    // For WARNING the line is "\x1b[1;", "33", "m", the pattern and "\x1b[0m". It changes only
    // with the colour, the pattern or the module's PREFIX, SUFFIX and STYLE, which is why
    // base_state_is often finds it unchanged.
    Ref line = concat({prefix.get(), fore_text.get(), log.m.get(), pattern.get(), suffix.get()});
    if (!line) return nullptr;

    Ref text;
    // 1 means `text` holds the result, -1 that an exception is set, and 0 that the base state is
    // untouched and both steps below must still run.
    const int inlined = try_inline(log, self, line.get(), record, text);
    if (inlined < 0) return nullptr;
    if (inlined) return text.release();
    PyObject* owner = log.colored_formatter.get();
    // The constructor must come first: it installs the coloured line that format then uses.
    if (!call_super(owner, self, log.names[kLogInit], line.get())) return nullptr;
    return call_super(owner, self, log.names[kLogFormat], record).release();
}

constexpr Param kFormatterInitParams[] = {{"self"}, {"pattern"}};
constexpr FunctionDef kFormatterInit = {.name = "__init__", .params = kFormatterInitParams, .body = formatter_init};
constexpr Param kRecordParams[] = {{"self"}, {"record"}};
constexpr FunctionDef kFormatterFormat = {
    .name = "format",
    .params = kRecordParams,
    .body = formatter_format,
    .doc = "Render the record in the colour of its level, with the decorated level name.",
};
constexpr MemberDef kFormatterMembers[] = {
    {MemberDef::Kind::Method, &kFormatterInit},
    {MemberDef::Kind::Method, &kFormatterFormat},
};
constexpr ClassDef kColoredFormatter = {
    .name = "ColoredFormatter",
    .members = kFormatterMembers,
    .doc = "Formatter that colours each line by its record's level.",
};

// The markers steer text messages only; any other message object (a number,
// an exception passed as the message) is logged as the platform logs it.
int holds_marker(PyObject* record, PyObject* marker, const LogState& log, Ref& msg)
{
    // Looks at the raw message, before arguments are merged, so a marker inside an argument has no
    // effect. `msg` is handed back to spare the caller a second read.
    msg = Ref::steal(PyObject_GetAttr(record, log.names[kLogMsg]));
    if (!msg) return -1;
    if (!PyUnicode_Check(msg.get())) return 0;
    return PySequence_Contains(msg.get(), marker);
}

PyObject* handler_emit(Call& call)
{
    const State& state = call.state<State>();
    const LogState& log = state.log;
    PyObject* self = call.arg[0];
    PyObject* record = call.arg[1];

    Ref msg;
    const int stay = holds_marker(record, log.stay_marker.get(), log, msg);
    if (stay < 0) return nullptr;
    if (stay) {
        // The -1 asks for every occurrence to be replaced. A str subclass uses its own replace
        // method, which may differ from that of str.
        Ref cleaned = PyUnicode_CheckExact(msg.get())
                          ? Ref::steal(PyUnicode_Replace(msg.get(), log.stay_marker.get(), state.empty.get(), -1))
                          : Ref::steal(PyObject_CallMethodObjArgs(msg.get(), log.names[kLogReplace],
                                                                  log.stay_marker.get(), state.empty.get(), nullptr));
        // The record itself is changed, so handlers that run after this one no longer see the
        // marker.
        if (!cleaned || PyObject_SetAttr(record, log.names[kLogMsg], cleaned.get()) < 0) return nullptr;
    }
    // Set for every record in both directions: after a marked message the next ordinary one gets
    // its newline back. With the carriage return, the following output starts at the beginning of
    // the same line and overwrites it.
    PyObject* terminator = stay ? log.carriage_return.get() : log.line_feed.get();
    if (PyObject_SetAttr(self, log.names[kLogTerminator], terminator) < 0) return nullptr;
    // The owner is the class built here, so the search continues with logging.StreamHandler, which
    // writes the text and the terminator.
    return call_super(log.stream_handler.get(), self, log.names[kLogEmit], record).release();
}

constexpr FunctionDef kHandlerEmit = {
    .name = "emit",
    .params = kRecordParams,
    .body = handler_emit,
    .doc = "Write the record; a message holding \"[!n]\" loses the marker and ends with a carriage return.",
};
constexpr MemberDef kHandlerMembers[] = {{MemberDef::Kind::Method, &kHandlerEmit}};
constexpr ClassDef kStreamHandler = {
    .name = "_StreamHandler",
    .members = kHandlerMembers,
    .doc = "Console handler whose messages may ask to stay on the current line.",
};

// Returns False to keep the record from the handler that carries the filter. A message that is not
// text is let through, since holds_marker gives 0 for it. The record is not altered, so the marker
// stays in the message.
PyObject* filter_filter(Call& call)
{
    const LogState& log = call.state<State>().log;
    Ref msg;
    const int marked = holds_marker(call.arg[1], log.file_marker.get(), log, msg);
    if (marked < 0) return nullptr;
    return PyBool_FromLong(!marked);
}

constexpr FunctionDef kFilterFilter = {
    .name = "filter",
    .params = kRecordParams,
    .body = filter_filter,
    .doc = "False for a record whose message holds \"!!!\" (console only).",
};
constexpr MemberDef kFilterMembers[] = {{MemberDef::Kind::Method, &kFilterFilter}};
constexpr ClassDef kFilter = {
    .name = "Filter",
    .members = kFilterMembers,
    .doc = "Keeps records marked \"!!!\" away from the handler that carries it.",
};

// Callers mostly test just whether the result is empty and let the returned object go.
Ref call_method(PyObject* object, PyObject* name, PyObject* arg)
{
    return Ref::steal(PyObject_CallMethodOneArg(object, name, arg));
}

PyObject* ilog(Call& call)
{
    const State& state = call.state<State>();
    const LogState& log = state.log;
    PyObject* module = call.module();
    PyObject* name = call.arg[0];
    PyObject* logdir = call.arg[1];
    PyObject* level = call.arg[2];
    PyObject* when = call.arg[3];
    PyObject* count = call.arg[4];

    Ref environ = Ref::steal(PyObject_GetAttr(log.os.get(), log.names[kLogEnviron]));
    // Publishes the name for OrbelLogger, which reads it to place its loggers below this one.
    // Through os.environ, child processes started later inherit it as well.
    if (!environ || PyObject_SetItem(environ.get(), log.names[kLogLogger], name) < 0) return nullptr;
    Ref logger = call_method(log.logging.get(), log.names[kLogGetLogger], name);
    if (!logger) return nullptr;

    // The classes are taken from the module namespace, so a rebound _StreamHandler,
    // ColoredFormatter or Filter is used for new loggers.
    Ref handler_class = global(module, log.names[kLogStreamHandlerName]);
    if (!handler_class) return nullptr;
    Ref console = Ref::steal(PyObject_CallNoArgs(handler_class.get()));
    if (!console || !call_method(console.get(), log.names[kLogSetLevel], level)) return nullptr;
    Ref formatter_class = global(module, log.names[kLogColoredFormatterName]);
    if (!formatter_class) return nullptr;
    Ref colored = Ref::steal(PyObject_CallOneArg(formatter_class.get(), log.line_pattern.get()));
    if (!colored || !call_method(console.get(), log.names[kLogSetFormatter], colored.get())) return nullptr;
    // Handlers run in the order they are added. The console comes first, so its decorated level
    // name and the removed stay marker are what the file handler then sees.
    if (!call_method(logger.get(), log.names[kLogAddHandler], console.get())) return nullptr;

    // An empty `when` skips the whole file part, and `logdir` and `count` have no effect then.
    if (PyUnicode_GET_LENGTH(when) != 0) {
        Ref path_type = Ref::steal(PyObject_GetAttr(log.pathlib.get(), log.names[kLogPath]));
        if (!path_type) return nullptr;
        Ref folder = Ref::steal(PyObject_CallOneArg(path_type.get(), logdir));
        if (!folder) return nullptr;
        Ref file_name = concat({name, log.log_suffix.get()});
        if (!file_name) return nullptr;
        // The division is pathlib's joining operator: folder "./log" and name "Server" give
        // log/Server.log.
        Ref path = Ref::steal(PyNumber_TrueDivide(folder.get(), file_name.get()));
        if (!path) return nullptr;
        Ref exists = Ref::steal(PyObject_CallMethodNoArgs(path.get(), log.names[kLogExists]));
        if (!exists) return nullptr;
        const int present = PyObject_IsTrue(exists.get());
        if (present < 0) return nullptr;
        // The log file is looked for, not its folder. When the file exists, so does the folder,
        // and mkdir can be skipped.
        if (!present) {
            Ref parent = Ref::steal(PyObject_GetAttr(path.get(), log.names[kLogParent]));
            if (!parent) return nullptr;
            Ref mkdir = Ref::steal(PyObject_GetAttr(parent.get(), log.names[kLogMkdir]));
            // exist_ok covers a folder that is already there without the log file, or that another
            // process creates at the same moment.
            Ref options = Ref::steal(Py_BuildValue("{s:O,s:O}", "parents", Py_True, "exist_ok", Py_True));
            if (!mkdir || !options) return nullptr;
            Ref no_args = Ref::steal(PyTuple_New(0));
            if (!no_args || !Ref::steal(PyObject_Call(mkdir.get(), no_args.get(), options.get()))) return nullptr;
        }

        Ref file_class = Ref::steal(PyObject_GetAttr(log.handlers.get(), log.names[kLogTimedRotatingFileHandler]));
        if (!file_class) return nullptr;
        Ref options = Ref::steal(Py_BuildValue("{s:O,s:O,s:O,s:O}", "filename", path.get(), "when", when,
                                               "backupCount", count, "encoding", log.utf8.get()));
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!options || !no_args) return nullptr;
        Ref file = Ref::steal(PyObject_Call(file_class.get(), no_args.get(), options.get()));
        if (!file) return nullptr;
        // The suffix names rotated files and extMatch recognises them when old ones are cleaned
        // up. Both must describe the same form, so changing one requires changing the other.
        if (PyObject_SetAttr(file.get(), log.names[kLogSuffixAttr], log.rotated_suffix.get()) < 0) return nullptr;
        Ref ext_match = call_method(log.re.get(), log.names[kLogCompile], log.rotated_match.get());
        if (!ext_match || PyObject_SetAttr(file.get(), log.names[kLogExtMatch], ext_match.get()) < 0) return nullptr;
        if (!call_method(file.get(), log.names[kLogSetLevel], level)) return nullptr;
        Ref plain_class = Ref::steal(PyObject_GetAttr(log.logging.get(), log.names[kLogFormatter]));
        // The plain platform formatter with the same line pattern, so the file gets no colour
        // codes.
        if (!plain_class) return nullptr;
        Ref plain = Ref::steal(PyObject_CallOneArg(plain_class.get(), log.line_pattern.get()));
        if (!plain || !call_method(file.get(), log.names[kLogSetFormatter], plain.get())) return nullptr;
        Ref filter_class = global(module, log.names[kLogFilterName]);
        if (!filter_class) return nullptr;
        // Attached to the file handler alone, which is what makes messages marked "!!!" appear on
        // the console but not in the file.
        Ref filter = Ref::steal(PyObject_CallOneArg(filter_class.get(), log.file_filter_name.get()));
        if (!filter || !call_method(file.get(), log.names[kLogAddFilter], filter.get())) return nullptr;
        if (!call_method(logger.get(), log.names[kLogAddHandler], file.get())) return nullptr;
    }

    // The logger's own level is tested before any handler's, so it is set along with theirs;
    // otherwise lower records might not reach them.
    if (!call_method(logger.get(), log.names[kLogSetLevel], level)) return nullptr;
    return logger.release();
}

// The default of `level` is supplied when the function is made, because its number is read from
// the logging module at load.
constexpr Param kIlogParams[] = {
    {"name", Check::Str, "str", Default::str("Server")},
    {"logdir", Check::Any, "str | Path", Default::str("./log")},
    {"level", Check::Int, "int", Default::given()},
    {"when", Check::Str, "str", Default::str("H")},
    {"count", Check::Int, "int", Default::integer_(100)},
};
constexpr FunctionDef kIlog = {
    .name = "ilog",
    .params = kIlogParams,
    .body = ilog,
    .returns = "logging.Logger",
    .doc = "Return the logger `name` with a coloured console handler and, unless `when` is empty, a file handler\n"
           "rotating `logdir`/`name`.log every `when` and keeping `count` old files; publish `name` in LOGGER.",
};

// `child` is appended to the main logger's name. `parent` matters only when no main logger has
// been announced in the environment.
PyObject* orbel_init(Call& call)
{
    const LogState& log = call.state<State>().log;
    PyObject* self = call.arg[0];
    PyObject* child = call.arg[1];
    PyObject* parent = call.arg[2];

    Ref environ = Ref::steal(PyObject_GetAttr(log.os.get(), log.names[kLogEnviron]));
    if (!environ) return nullptr;
    Ref prefix = Ref::steal(PyObject_GetItem(environ.get(), log.names[kLogLogger]));
    if (!prefix) {
        // KeyError means that no name has been published. Any other failure of the lookup is
        // passed on.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
        // No main logger yet: this component sets up a console-only one.
        prefix = Ref::borrow(parent);
        if (PyObject_SetItem(environ.get(), log.names[kLogLogger], parent) < 0) return nullptr;
        // Taken from the module namespace, so a rebound ilog sets up the fallback logger too.
        Ref setup = global(call.module(), log.names[kLogIlog]);
        if (!setup) return nullptr;
        Ref options = Ref::steal(Py_BuildValue("{s:O,s:s}", "name", parent, "when", ""));
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!options || !no_args || !Ref::steal(PyObject_Call(setup.get(), no_args.get(), options.get())))
            return nullptr;
    }
    // With LOGGER "Server" and child "db" the name becomes "Server.db". The dot makes it a
    // descendant, so its records reach the handlers of "Server". An empty child uses the main
    // logger itself.
    Ref name = PyUnicode_GET_LENGTH(child) == 0
                   ? prefix.copy()
                   : Ref::steal(PyUnicode_Concat(prefix.get(), log.dot.get()));
    if (name && PyUnicode_GET_LENGTH(child) != 0) name = Ref::steal(PyUnicode_Concat(name.get(), child));
    if (!name) return nullptr;
    Ref logger = call_method(log.logging.get(), log.names[kLogGetLogger], name.get());
    // The level methods read this attribute at each call, so assigning another logger redirects
    // them.
    if (!logger || PyObject_SetAttr(self, log.names[kLogLog], logger.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

constexpr Param kOrbelInitParams[] = {
    {"self"},
    {"child", Check::Str, "str"},
    {"parent", Check::Str, "str", Default::str("VESK")},
};
constexpr FunctionDef kOrbelInit = {.name = "__init__", .params = kOrbelInitParams, .body = orbel_init};

// The wrapped logger's method of that level, called with the arguments as
// given; the caller gets its message back.
template <LogName Level>
PyObject* orbel_level(Call& call)
{
    const LogState& log = call.state<State>().log;
    PyObject* message = call.arg[1];
    Ref logger = Ref::steal(PyObject_GetAttr(call.arg[0], log.names[kLogLog]));
    if (!logger) return nullptr;
    Ref done;
    // The common call with a message alone needs no tuple and no bound method.
    if (PyTuple_GET_SIZE(call.varargs.get()) == 0 && PyDict_GET_SIZE(call.varkw.get()) == 0) {
        PyObject* args[] = {logger.get(), message};
        // args[0] is the logger and counts among the two arguments. The flag permits the call to
        // overwrite that slot for a moment, which does no harm as `logger` holds the reference.
        done = Ref::steal(PyObject_VectorcallMethod(log.names[Level], args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    } else {
        Ref method = Ref::steal(PyObject_GetAttr(logger.get(), log.names[Level]));
        if (!method) return nullptr;
        const Py_ssize_t extra = PyTuple_GET_SIZE(call.varargs.get());
        Ref args = Ref::steal(PyTuple_New(extra + 1));
        if (!args) return nullptr;
        // The tuple takes over the references it is given, so the borrowed message and arguments
        // each need a new one.
        PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(message));
        for (Py_ssize_t i = 0; i < extra; ++i)
            PyTuple_SET_ITEM(args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(call.varargs.get(), i)));
        done = Ref::steal(PyObject_Call(method.get(), args.get(), call.varkw.get()));
    }
    if (!done) return nullptr;
    // The message goes back as it came in, without its arguments merged: info("n=%d", 3) returns
    // "n=%d".
    return Py_NewRef(message);
}

constexpr Param kMessageParams[] = {{"self"}, {"message"}};
// One name yields both the variable kOrbel_<method> and the Python method name, so the two cannot
// drift apart; `level` picks the logger method that orbel_level calls.
#define VESK_LEVEL_METHOD(method, level)                                                                    \
    constexpr FunctionDef kOrbel_##method = {                                                               \
        .name = #method, .params = kMessageParams, .body = orbel_level<level>, .varargs = "args",           \
        .varkw = "kwds", .doc = "Log `message` at this level through the wrapped logger; return it.",     \
    };
// Each line defines one FunctionDef that the member table below refers to by its generated name.
VESK_LEVEL_METHOD(debug, kLogDebug)
VESK_LEVEL_METHOD(info, kLogInfo)
VESK_LEVEL_METHOD(warning, kLogWarning)
VESK_LEVEL_METHOD(error, kLogError)
VESK_LEVEL_METHOD(critical, kLogCritical)
#undef VESK_LEVEL_METHOD

constexpr MemberDef kOrbelMembers[] = {
    {MemberDef::Kind::Method, &kOrbelInit},
    {MemberDef::Kind::Method, &kOrbel_debug},
    {MemberDef::Kind::Method, &kOrbel_info},
    {MemberDef::Kind::Method, &kOrbel_warning},
    {MemberDef::Kind::Method, &kOrbel_error},
    {MemberDef::Kind::Method, &kOrbel_critical},
};
constexpr ClassDef kOrbelLogger = {
    .name = "OrbelLogger",
    .members = kOrbelMembers,
    .doc = "A component's logger below the main logger named by LOGGER (set up console-only when missing).",
};

// Imports the platform modules and builds the classes; binding is left to exec.
int init_logging(PyObject* module, State& state)
{
    LogState& log = state.log;
    if (log.names.init(kLogSpelling) < 0) return -1;
    log.logging = Ref::steal(PyImport_ImportModule("logging"));
    log.handlers = Ref::steal(PyImport_ImportModule("logging.handlers"));
    log.os = Ref::steal(PyImport_ImportModule("os"));
    log.re = Ref::steal(PyImport_ImportModule("re"));
    log.pathlib = Ref::steal(PyImport_ImportModule("pathlib"));
    if (!log.logging || !log.handlers || !log.os || !log.re || !log.pathlib) return -1;
    // Shared by the coloured console formatter and the plain file formatter, so both outputs have
    // the same fields.
    log.line_pattern = Ref::steal(PyUnicode_InternFromString("[%(asctime)s][%(name)s][%(levelname)s] %(message)s"));
    log.white = Ref::steal(PyUnicode_InternFromString("white"));
    log.stay_marker = Ref::steal(PyUnicode_InternFromString("[!n]"));
    log.file_marker = Ref::steal(PyUnicode_InternFromString("!!!"));
    log.carriage_return = Ref::steal(PyUnicode_InternFromString("\r"));
    log.line_feed = Ref::steal(PyUnicode_InternFromString("\n"));
    log.m = Ref::steal(PyUnicode_InternFromString("m"));
    log.log_suffix = Ref::steal(PyUnicode_InternFromString(".log"));
    log.dot = Ref::steal(PyUnicode_InternFromString("."));
    log.rotated_suffix = Ref::steal(PyUnicode_InternFromString("%Y-%m-%d_%H-%M-%S.log"));
    // Matches what the rotated suffix produces: date and time, then an optional extension such as
    // ".log".
    log.rotated_match = Ref::steal(PyUnicode_InternFromString(R"(^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(\.\w+)?$)"));
    log.utf8 = Ref::steal(PyUnicode_InternFromString("utf-8"));
    log.file_filter_name = Ref::steal(PyUnicode_InternFromString("file"));
    if (!log.line_pattern || !log.white || !log.stay_marker || !log.file_marker || !log.carriage_return ||
        !log.line_feed || !log.m || !log.log_suffix || !log.dot || !log.rotated_suffix || !log.rotated_match ||
        !log.utf8 || !log.file_filter_name)
        return -1;

    PyObject* ftype = state.function_type.get();
    // Builds a class with one base taken from logging. Nothing is bound here; the state keeps the
    // classes and bind_logging publishes them.
    auto subclass = [&](const ClassDef& def, const char* base_name) -> Ref {
        Ref base = Ref::steal(PyObject_GetAttrString(log.logging.get(), base_name));
        Ref bases = base ? Ref::steal(PyTuple_Pack(1, base.get())) : Ref();
        if (!bases) return Ref();
        return build_class(module, ftype, def, bases.get());
    };
    // Class attributes that format_time and the platform read alike. They put a dot before the
    // milliseconds where logging's own default has a comma.
    Ref time_formats = Ref::steal(Py_BuildValue("{s:s,s:s}", "default_time_format", "%Y-%m-%d %H:%M:%S",
                                                "default_msec_format", "%s.%03d"));
    Ref formatter_base = Ref::steal(PyObject_GetAttrString(log.logging.get(), "Formatter"));
    Ref formatter_bases = formatter_base ? Ref::steal(PyTuple_Pack(1, formatter_base.get())) : Ref();
    if (!time_formats || !formatter_bases) return -1;
    log.colored_formatter = build_class(module, ftype, kColoredFormatter, formatter_bases.get(), time_formats.get());
    log.stream_handler = subclass(kStreamHandler, "StreamHandler");
    log.filter = subclass(kFilter, "Filter");
    if (!log.colored_formatter || !log.stream_handler || !log.filter) return -1;
    // Must come last, as it inspects and watches the finished ColoredFormatter.
    return prepare_inline(log);
}

// Binds the logging names in their order, after the console printer.
int bind_logging(PyObject* module, State& state)
{
    LogState& log = state.log;
    PyObject* ftype = state.function_type.get();
    // copy() gives the module a reference of its own, because the state keeps the class for super
    // calls and identity checks.
    if (bind(module, "ColoredFormatter", log.colored_formatter.copy()) < 0) return -1;
    if (bind(module, "_StreamHandler", log.stream_handler.copy()) < 0) return -1;
    if (bind(module, "Filter", log.filter.copy()) < 0) return -1;
    // Becomes the default of `level`, the one parameter of ilog that is declared without a fixed
    // value.
    Ref info = Ref::steal(PyObject_GetAttrString(log.logging.get(), "INFO"));
    if (!info) return -1;
    if (bind(module, "ilog", make_function(module, ftype, kIlog, nullptr, {info.get()})) < 0) return -1;
    Ref no_bases = Ref::steal(PyTuple_New(0));
    if (!no_bases) return -1;
    return bind(module, "OrbelLogger", build_class(module, ftype, kOrbelLogger, no_bases.get()));
}

// ---------------------------------------------------------------- module

int exec_module(PyObject* module)
{
    // Runs once per module object. Any return of -1 must leave an exception set, which makes the
    // import fail.
    State* state = construct_state<State>(module);
    if (state->names.init(kSpelling) < 0) return -1;
    state->function_type = create_function_type(module);
    state->ellipsis = Ref::steal(PyUnicode_FromString("......"));
    // These texts are the fixed pieces of iformat; the closing piece holds both the parenthesis
    // and the sign after it.
    state->comma = Ref::steal(PyUnicode_FromString(", "));
    state->open_lock = Ref::steal(PyUnicode_FromString(") \U0001F513 "));
    state->empty = Ref::steal(PyUnicode_FromString(""));
    // Single Latin-1 characters are the interpreter's immortal singletons.
    state->at = PyUnicode_FromOrdinal('@');
    // Held as plain pointers rather than Refs, in keeping with their being immortal.
    state->open_paren = PyUnicode_FromOrdinal('(');
    state->equals = PyUnicode_FromOrdinal('=');
    if (!state->function_type || !state->ellipsis || !state->comma || !state->open_lock || !state->empty) return -1;
    PyObject* ftype = state->function_type.get();

    // The formatter appends the foreground code and "m" to this, so bold red starts with
    // "\x1b[1;31m". iprint builds its own start from the chosen mode and does not read PREFIX.
    if (bind(module, "PREFIX", Ref::steal(PyUnicode_InternFromString("\x1b[1;"))) < 0) return -1;
    if (bind(module, "SUFFIX", Ref::steal(PyUnicode_InternFromString("\x1b[0m"))) < 0) return -1;
    if (bind(module, "STYLE", build_style()) < 0) return -1;
    if (init_console(module, state->console) < 0) return -1;
    // Kept in the state as well as bound, so that level_call can tell whether the module still
    // holds this very function.
    state->console.iprint = make_function(module, ftype, kIprint);
    // Comes before the binding, while no other code can call the function and see its defaults
    // being exchanged.
    if (state->console.iprint && share_defaults(state->console.iprint.get()) < 0) return -1;
    if (bind(module, "iprint", state->console.iprint) < 0) return -1;

    // The state keeps it for the identity test in `abbreviated`.
    state->abbreviate = make_function(module, ftype, kAbbreviate);
    if (bind(module, "abbreviate", state->abbreviate) < 0) return -1;
    if (bind(module, "iformat", make_function(module, ftype, kIformat)) < 0) return -1;
    Ref no_bases = Ref::steal(PyTuple_New(0));
    if (!no_bases) return -1;
    state->console.printer_class = build_class(module, ftype, kPrinterClass, no_bases.get());
    // Records the `log` property before the class is bound, so that reads_own_log has something to
    // compare with from the first use.
    if (!state->console.printer_class || share_printer_members(state->console, state->console.printer_class.get()) < 0) return -1;
    if (bind(module, "OrbelPrint", state->console.printer_class) < 0) return -1;

    // The classes must be built before they can be bound, and both steps use the function type
    // created above.
    if (init_logging(module, *state) < 0 || bind_logging(module, *state) < 0) return -1;
    return 0;
}

// One interpreter per process matches the process-wide watcher and flag. The module also declares
// that it runs without the global lock, so shared dicts and lists must be read through calls that
// return strong references or under a lock.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The state lives in memory that the interpreter reserves per module. The last three entries let
// the garbage collector see, clear and destroy the references in it.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vesk.wenda",
    "Coloured console printing, one-line call rendering, and logging set-up.",
    sizeof(State),
    nullptr,
    slots,
    traverse_state<State>,
    clear_state<State>,
    destroy_state<State>,
};

}  // namespace

}  // namespace vesk::wenda

// Returns just the definition; the import machinery then creates the module and runs exec_module.
PyMODINIT_FUNC PyInit_wenda() { return PyModuleDef_Init(&vesk::wenda::module_def); }
