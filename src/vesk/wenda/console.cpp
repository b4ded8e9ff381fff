// iprint: one coloured console entry, or one exception with its decorated
// traceback.
#include "wenda/wenda.hpp"

#include "core/clock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vesk::wenda {

namespace {

// "|".join(exclude).  The items are copied one by one into a list of this
// call's own, so a list that every thread shares (the default) is neither
// locked nor has its count touched.
Ref join_patterns(const State& state, PyObject* exclude)
{
    const Py_ssize_t size = PyList_GET_SIZE(exclude);
    if (size == 1) {
        Ref only = Ref::steal(PyList_GetItemRef(exclude, 0));
        if (only && PyUnicode_CheckExact(only.get())) return only;
        if (!only) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) return only;
            PyErr_Clear();  // emptied by another thread meanwhile
            return Ref::borrow(state.names[kEmpty]);
        }
    }
    Ref items = Ref::steal(PyList_New(0));
    if (!items) return items;
    for (Py_ssize_t i = 0;; ++i) {
        Ref item = Ref::steal(PyList_GetItemRef(exclude, i));
        if (!item) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) return item;
            PyErr_Clear();
            break;
        }
        if (PyList_Append(items.get(), item.get()) < 0) return Ref();
    }
    return Ref::steal(PyUnicode_Join(state.names[kBar], items.get()));
}

// re.compile(joined), through the `compile` that the re module holds now.
// The original compile is a pure function of the text (it answers repeats
// from its own cache), so each thread keeps the pattern it last got, with the
// text, in its thread-state dict: a repeat then neither calls into re nor
// touches the pattern that all threads share.  A replaced compile is called
// every time.  Returns the owner of `pattern`.
Ref compile_patterns(const State& state, PyObject* joined, PyObject*& pattern)
{
    const auto& n = state.names;
    Ref compile = Ref::steal(PyObject_GetAttr(state.re.get(), n[kCompile]));
    if (!compile) return compile;
    PyObject* memo = compile.get() == state.compile.get() ? PyThreadState_GetDict() : nullptr;
    if (memo != nullptr) {
        PyObject* held = nullptr;
        if (PyDict_GetItemRef(memo, n[kPatternMemo], &held) < 0) return Ref();
        Ref holder = Ref::steal(held);
        if (holder && PyTuple_CheckExact(held) && PyTuple_GET_SIZE(held) == 2) {
            PyObject* text = PyTuple_GET_ITEM(held, 0);
            if (text == joined || (PyUnicode_CheckExact(text) && PyUnicode_Compare(text, joined) == 0)) {
                pattern = PyTuple_GET_ITEM(held, 1);
                return holder;
            }
        }
    }
    Ref compiled = Ref::steal(PyObject_CallOneArg(compile.get(), joined));
    if (!compiled) return compiled;
    pattern = compiled.get();
    if (memo == nullptr) return compiled;
    Ref holder = Ref::steal(PyTuple_Pack(2, joined, compiled.get()));
    if (!holder || PyDict_SetItem(memo, n[kPatternMemo], holder.get()) < 0) return Ref();
    return holder;
}

// The current local time as "%Y-%m-%d %H:%M:%S.%f" without its last three
// digits: milliseconds, truncated (the clock is read as datetime.now() reads
// it, and a leap second reads 59 as it does there).  The date and second come
// from the core's per-thread clock cache.
Ref local_timestamp()
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return Ref::steal(PyErr_SetFromErrno(PyExc_OSError));
    clock::LocalSecond local;
    errno = 0;
    if (!clock::local_second(static_cast<long long>(now.tv_sec), local)) {
        if (errno == 0) errno = EOVERFLOW;
        return Ref::steal(PyErr_SetFromErrno(PyExc_OSError));
    }
    const long millis = now.tv_nsec / 1000000;
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d.%03ld", local.year, local.month,
                                local.day, local.hour, local.minute, local.second < 59 ? local.second : 59, millis);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) {
        PyErr_SetString(PyExc_OverflowError, "timestamp out of range");
        return Ref();
    }
    return Ref::steal(PyUnicode_FromStringAndSize(text, n));
}

// The message of an exception: its text, then each chunk of the traceback
// being handled in this thread, marked by kind, minus the excluded chunks.
Ref render_exception(PyObject* module, const State& state, PyObject* obj, PyObject* pattern)
{
    const auto& n = state.names;
    // sys.exc_info(), spread: type, value, traceback (all None when nothing is handled).
    Ref value = Ref::steal(PyErr_GetHandledException());
    Ref type = value ? Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get()))) : Ref::borrow(Py_None);
    Ref trace = value ? Ref::steal(PyException_GetTraceback(value.get())) : Ref();
    if (!value) value = Ref::borrow(Py_None);
    if (!trace) trace = Ref::borrow(Py_None);

    Ref te_class = Ref::steal(PyObject_GetAttr(state.traceback.get(), n[kTracebackException]));
    if (!te_class) return Ref();
    PyObject* te_args[] = {type.get(), value.get(), trace.get(), Py_None};
    Ref te = Ref::steal(PyObject_Vectorcall(te_class.get(), te_args, 3, state.limit_kwnames.get()));
    if (!te) return Ref();

    Ref pieces = Ref::steal(PyList_New(0));
    Ref text = Ref::steal(PyObject_Str(obj));
    if (!pieces || !text) return Ref();
    if (PyList_Append(pieces.get(), text.get()) < 0 || PyList_Append(pieces.get(), n[kBang]) < 0) return Ref();

    Ref format = Ref::steal(PyObject_GetAttr(te.get(), n[kFormat]));
    if (!format) return Ref();
    PyObject* chain_args[] = {Py_True};
    Ref chunks = Ref::steal(PyObject_Vectorcall(format.get(), chain_args, 0, state.chain_kwnames.get()));
    if (!chunks) return Ref();
    Ref iterator = Ref::steal(PyObject_GetIter(chunks.get()));
    if (!iterator) return Ref();

    auto append = [&](std::initializer_list<PyObject*> items) -> bool {
        for (PyObject* item : items)
            if (PyList_Append(pieces.get(), item) < 0) return false;
        return true;
    };
    auto mark = [&](Name key) { return style_item(module, state, kTb, n[key]); };

    while (Ref chunk = Ref::steal(PyIter_Next(iterator.get()))) {
        PyObject* s = chunk.get();
        Ref match = Ref::steal(PyObject_CallMethodOneArg(pattern, n[kSearch], s));
        if (!match) return Ref();
        const int hit = PyObject_IsTrue(match.get());
        if (hit < 0) return Ref();
        if (hit) continue;

        const int during = PySequence_Contains(s, n[kDuring]);
        if (during < 0) return Ref();
        if (during) {
            Ref split = mark(kSplit);
            if (!split) return Ref();
            Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(s, n[kLstrip]));
            if (!stripped || !append({n[kCrlf], split.get(), split.get(), stripped.get()})) return Ref();
            continue;
        }
        const int header = PySequence_Contains(s, n[kTracebackWord]);
        if (header < 0) return Ref();
        if (header) {
            Ref trace_mark = mark(kTrace);
            if (!trace_mark || !append({trace_mark.get(), n[kTwoSpaces], s})) return Ref();
            continue;
        }
        const int frame = PySequence_Contains(s, n[kFileWord]);
        if (frame < 0) return Ref();
        if (frame) {
            Ref lines = mark(kLines);
            if (!lines) return Ref();
            Ref replacement = concat({n[kIndent], lines.get(), n[kTwoSpaces]});
            Ref one = replacement ? Ref::steal(PyLong_FromLong(1)) : Ref();
            if (!one) return Ref();
            Ref replaced = Ref::steal(
                PyObject_CallMethodObjArgs(s, n[kReplace], n[kIndent], replacement.get(), one.get(), nullptr));
            Ref files = replaced ? mark(kFiles) : Ref();
            if (!files || !append({files.get(), replaced.get()})) return Ref();
            continue;
        }
        Ref error_mark = mark(kError);
        if (!error_mark || !append({error_mark.get(), n[kTwoSpaces], s})) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return Ref::steal(PyUnicode_Join(n[kEmpty], pieces.get()));
}

// print(entry, **kwds), with the entry and its `end` in one write, so that
// entries from many threads reach the stream whole.  Everything else is as
// print does it: `file` None means sys.stdout read now (nothing is written
// when that is None too), `sep` and `end` None or a text, `flush` calls the
// stream's flush.  A keyword print does not know goes to print itself, for
// print's own refusal.
int write_entry(const State& state, PyObject* entry, PyObject* kwds)
{
    const auto& n = state.names;
    PyObject* found[4] = {};  // sep, end, file, flush: borrowed from this call's own dict
    const Name keys[4] = {kSep, kEnd, kFile, kFlush};
    Py_ssize_t known = 0;
    for (int i = 0; i < 4; ++i) {
        found[i] = PyDict_GetItemWithError(kwds, n[keys[i]]);
        if (found[i] != nullptr) ++known;
        else if (PyErr_Occurred()) return -1;
    }
    if (known != PyDict_GET_SIZE(kwds)) {
        PyObject* args[] = {entry};
        Ref done = Ref::steal(PyObject_VectorcallDict(state.print.get(), args, 1, kwds));
        return done ? 0 : -1;
    }
    PyObject* sep = found[0];
    PyObject* end = found[1];
    const int flush = found[3] ? PyObject_IsTrue(found[3]) : 0;
    if (flush < 0) return -1;

    Ref file = found[2] && found[2] != Py_None ? Ref::borrow(found[2]) : Ref();
    if (!file) {
        file = Ref::steal(PyObject_GetAttr(state.sys.get(), n[kStdout]));
        if (!file) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
            return -1;
        }
        if (file.get() == Py_None) return 0;  // no stream to write to
    }
    for (auto [value, what] : {std::pair{sep, "sep"}, std::pair{end, "end"}}) {
        if (value != nullptr && value != Py_None && !PyUnicode_Check(value)) {
            PyErr_Format(PyExc_TypeError, "%s must be None or a string, not %.200s", what, Py_TYPE(value)->tp_name);
            return -1;
        }
    }
    Ref end_text = end != nullptr && end != Py_None ? Ref::steal(PyObject_Str(end)) : Ref::borrow(n[kLineFeed]);
    if (!end_text) return -1;
    Ref text = concat({entry, end_text.get()});
    if (!text) return -1;
    PyObject* write_args[] = {file.get(), text.get()};
    Ref written = Ref::steal(
        PyObject_VectorcallMethod(n[kWrite], write_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!written) return -1;
    if (flush && !Ref::steal(PyObject_CallMethodNoArgs(file.get(), n[kFlush]))) return -1;
    return 0;
}

// f"{value}" for an SGR code or the reset sequence.
Ref text_of(const State& state, PyObject* value) { return format_plain(value, state.names[kEmpty]); }

PyObject* iprint(Call& call)
{
    const State& state = call.state<State>();
    const auto& n = state.names;
    PyObject* module = call.module();
    PyObject* obj = call.arg[0];
    PyObject* title = call.arg[1];
    PyObject* mode = call.arg[2];
    PyObject* foreground = call.arg[3];
    PyObject* background = call.arg[4];
    PyObject* exclude = call.arg[5];
    PyObject* kwds = call.varkw.get();

    // The level label comes first: an unknown colour fails before anything else.
    Ref label = style_item(module, state, kColor2level, foreground);
    if (!label) return nullptr;
    if (!PyUnicode_Check(label.get())) {
        PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(label.get())->tp_name);
        return nullptr;
    }

    // The exclusion pattern is compiled even when there is no traceback to filter,
    // so a bad pattern fails on every call.
    Ref joined = join_patterns(state, exclude);
    if (!joined) return nullptr;
    PyObject* pattern = nullptr;
    Ref pattern_owner = compile_patterns(state, joined.get(), pattern);
    if (!pattern_owner) return nullptr;

    const int is_exception = PyObject_IsInstance(obj, PyExc_Exception);
    if (is_exception < 0) return nullptr;
    Ref msg = is_exception ? render_exception(module, state, obj, pattern) : text_of(state, obj);
    if (!msg) return nullptr;

    Ref mode_code = style_item(module, state, kMode, mode);
    if (!mode_code) return nullptr;
    Ref fore_code = style_item(module, state, kFore, foreground);
    if (!fore_code) return nullptr;

    Ref ts = local_timestamp();
    if (!ts) return nullptr;

    // `timestamp` is ours, not print's; kwds is this call's own dict.
    PyObject* flag = nullptr;
    if (PyDict_Pop(kwds, n[kTimestamp], &flag) < 0) return nullptr;
    Ref flag_owner = Ref::steal(flag);
    const int stamped = flag ? PyObject_IsTrue(flag) : 0;
    if (stamped < 0) return nullptr;
    Ref rmsg = stamped ? concat({n[kOpen], ts.get(), n[kCloseSpace], msg.get()}) : msg.copy();
    if (!rmsg) return nullptr;

    Ref mode_text = text_of(state, mode_code.get());
    Ref fore_text = mode_text ? text_of(state, fore_code.get()) : Ref();
    if (!fore_text) return nullptr;
    Ref back_text;
    if (PyUnicode_GET_LENGTH(background) != 0) {
        Ref back_code = style_item(module, state, kBack, background);
        if (!back_code) return nullptr;
        back_text = text_of(state, back_code.get());
        if (!back_text) return nullptr;
    }
    Ref suffix = global(module, n[kSuffix]);
    Ref suffix_text = suffix ? text_of(state, suffix.get()) : Ref();
    if (!suffix_text) return nullptr;

    PyObject* pieces[18];
    std::size_t count = 0;
    for (PyObject* piece : {n[kEscape], mode_text.get(), n[kSemicolon], fore_text.get()}) pieces[count++] = piece;
    if (back_text) {
        pieces[count++] = n[kSemicolon];
        pieces[count++] = back_text.get();
    }
    for (PyObject* piece : {n[kM], n[kOpen], ts.get(), n[kClose], n[kOpen], title, n[kCloseOpen], label.get(),
                            n[kCloseSpace], msg.get(), suffix_text.get()})
        pieces[count++] = piece;
    Ref entry = concat(std::span<PyObject* const>(pieces, count));
    if (!entry || write_entry(state, entry.get(), kwds) < 0) return nullptr;
    return rmsg.release();
}

constexpr const char kIprintDoc[] =
    "Print info with format: \\033[mode;foreground;backgroundm text \\033[0m\n"
    "\n"
    "Prints one coloured entry with a single write (remaining keywords end,\n"
    "sep, file and flush mean what they mean to print): the SGR sequence, the\n"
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

constexpr Param kIprintParams[] = {
    {"obj", Check::Any, "Exception | str"},
    {"title", Check::Str, "str", Default::str("")},
    {"mode", Check::Str, "str", Default::str("bold")},
    {"foreground", Check::Str, "str", Default::str("red")},
    {"background", Check::Str, "str", Default::str("")},
    {"exclude", Check::List, "list[str]", Default::str_list("vesk")},
};

}  // namespace

const FunctionDef kIprintDef = {
    .name = "iprint", .params = kIprintParams, .body = iprint, .varkw = "kwds", .returns = "str", .doc = kIprintDoc};

// The built-ins and platform modules iprint calls, bound at load.
int init_console(State& state)
{
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    state.sys = Ref::steal(PyImport_ImportModule("sys"));
    state.re = Ref::steal(PyImport_ImportModule("re"));
    state.traceback = Ref::steal(PyImport_ImportModule("traceback"));
    if (!builtins || !state.sys || !state.re || !state.traceback) return -1;
    state.print = Ref::steal(PyObject_GetAttrString(builtins.get(), "print"));
    state.compile = Ref::steal(PyObject_GetAttrString(state.re.get(), "compile"));
    // Keyword names are interned, as the compiler's are: the callee matches
    // them by identity and every thread shares them.
    state.limit_kwnames = Ref::steal(PyTuple_Pack(1, state.names[kLimit]));
    state.chain_kwnames = Ref::steal(PyTuple_Pack(1, state.names[kChain]));
    if (!state.print || !state.compile || !state.limit_kwnames || !state.chain_kwnames) return -1;
    return 0;
}

}  // namespace vesk::wenda
