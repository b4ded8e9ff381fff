#include "wenda.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <span>
#include <vector>

namespace vesk::wenda {

namespace {

// ---------------------------------------------------------------- text helpers

Ref abbreviate_text(const State& state, PyObject* text, PyObject* limit_object)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    int overflow = 0;
    long long limit = PyLong_AsLongLongAndOverflow(limit_object, &overflow);
    if (limit == -1 && PyErr_Occurred()) return Ref();
    // Short enough when length <= 3 * limit; a negative limit never is.
    if (overflow > 0 || (overflow == 0 && limit >= 0 && (limit > PY_SSIZE_T_MAX / 3 || length <= 3 * limit)))
        return Ref::borrow(text);

    // Python slice bounds of text[:limit] and text[-limit:], clamped.
    Py_ssize_t head_end;
    Py_ssize_t tail_start;
    if (overflow < 0) {
        head_end = 0;
        tail_start = length;
    } else {
        head_end = limit < 0 ? (limit + length > 0 ? static_cast<Py_ssize_t>(limit + length) : 0)
                             : (limit < length ? static_cast<Py_ssize_t>(limit) : length);
        long long start = -limit;
        tail_start = start < 0 ? (start + length > 0 ? static_cast<Py_ssize_t>(start + length) : 0)
                               : (start < length ? static_cast<Py_ssize_t>(start) : length);
    }
    Ref head = Ref::steal(PyUnicode_Substring(text, 0, head_end));
    Ref tail = Ref::steal(PyUnicode_Substring(text, tail_start, length));
    if (!head || !tail) return Ref();
    return concat({head.get(), state.ellipsis.get(), tail.get()});
}

PyObject* abbreviate(Call& call)
{
    return abbreviate_text(call.state<State>(), call.arg[0], call.arg[1]).release();
}

constexpr Param kAbbreviateParams[] = {
    {"text", Check::Str, "str"},
    {"limit", Check::Int, "int", Default::integer_(1024)},
};
constexpr FunctionDef kAbbreviate = {.name = "abbreviate", .params = kAbbreviateParams, .body = abbreviate};

// abbreviate(text of value), with `abbreviate` read from the namespace now.
Ref abbreviated(Call& call, PyObject* value)
{
    const State& state = call.state<State>();
    Ref text = Ref::steal(PyObject_Format(value, state.empty.get()));
    if (!text) return text;
    Ref function = global(call.module(), state.names[kNameAbbreviate]);
    if (!function) return function;
    if (function.get() == state.abbreviate.get()) {
        // Our own function with its declared default limit: skip the call machinery.
        auto* f = reinterpret_cast<FunctionObject*>(function.get());
        return abbreviate_text(state, text.get(), PyTuple_GET_ITEM(f->defaults, 0));
    }
    return Ref::steal(PyObject_CallOneArg(function.get(), text.get()));
}

PyObject* iformat(Call& call)
{
    const State& state = call.state<State>();
    PyObject* method = call.arg[0];
    PyObject* args = call.arg[1];
    PyObject* kwds = call.arg[2];

    // Pieces: "@", method, "(", items joined by ", ", ") \U0001F513 ".
    std::vector<Ref> items;
    auto add = [&](Ref item) -> bool {
        if (!item) return false;
        items.push_back(std::move(item));
        return true;
    };

    if (PyTuple_CheckExact(args) || PyTuple_Check(args)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
            if (!add(abbreviated(call, PyTuple_GET_ITEM(args, i)))) return nullptr;
    } else if (PyList_Check(args)) {
        // The list may change under us: take each element as a strong reference.
        for (Py_ssize_t i = 0;; ++i) {
            Ref element = Ref::steal(PyList_GetItemRef(args, i));
            if (!element) {
                if (PyErr_ExceptionMatches(PyExc_IndexError)) {
                    PyErr_Clear();
                    break;
                }
                return nullptr;
            }
            if (!add(abbreviated(call, element.get()))) return nullptr;
        }
    } else {
        Ref iterator = Ref::steal(PyObject_GetIter(args));
        if (!iterator) return nullptr;
        while (Ref element = Ref::steal(PyIter_Next(iterator.get())))
            if (!add(abbreviated(call, element.get()))) return nullptr;
        if (PyErr_Occurred()) return nullptr;
    }

    // Walk kwds as dict iteration does: its own lock around each fetch, and
    // the size checked before every step.
    Py_ssize_t size;
    {
        CriticalSection lock(kwds);
        size = PyDict_GET_SIZE(kwds);
    }
    Py_ssize_t position = 0;
    for (;;) {
        Ref key;
        Ref value;
        bool changed = false;
        {
            CriticalSection lock(kwds);
            PyObject* borrowed_key = nullptr;
            PyObject* borrowed_value = nullptr;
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
        if (!key) break;
        Ref key_text = Ref::steal(PyObject_Format(key.get(), state.empty.get()));
        if (!key_text) return nullptr;
        Ref value_text = abbreviated(call, value.get());
        if (!value_text) return nullptr;
        Ref equals = Ref::steal(PyUnicode_FromOrdinal('='));
        if (!equals || !add(concat({key_text.get(), equals.get(), value_text.get()}))) return nullptr;
    }

    std::vector<PyObject*> pieces;
    pieces.reserve(2 * items.size() + 4);
    Ref at = Ref::steal(PyUnicode_FromOrdinal('@'));
    Ref open = Ref::steal(PyUnicode_FromOrdinal('('));
    if (!at || !open) return nullptr;
    pieces.push_back(at.get());
    pieces.push_back(method);
    pieces.push_back(open.get());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) pieces.push_back(state.comma.get());
        pieces.push_back(items[i].get());
    }
    pieces.push_back(state.open_lock.get());
    return concat(pieces).release();
}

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
    long number;
};

constexpr StyleEntry kFore[] = {
    {"black", nullptr, 30}, {"red", nullptr, 31},    {"green", nullptr, 32}, {"yellow", nullptr, 33},
    {"blue", nullptr, 34},  {"purple", nullptr, 35}, {"cyan", nullptr, 36},  {"white", nullptr, 37},
};
constexpr StyleEntry kBack[] = {
    {"black", nullptr, 40}, {"red", nullptr, 41},    {"green", nullptr, 42}, {"yellow", nullptr, 43},
    {"blue", nullptr, 44},  {"purple", nullptr, 45}, {"cyan", nullptr, 46},  {"white", nullptr, 47},
};
constexpr StyleEntry kMode[] = {
    {"default", nullptr, 0}, {"bold", nullptr, 1},   {"underline", nullptr, 4},
    {"blink", nullptr, 5},   {"invert", nullptr, 7}, {"hide", nullptr, 8},
};
constexpr StyleEntry kLevel2Color[] = {
    {"DEBUG", "cyan", 0},     {"INFO", "white", 0},   {"WARNING", "yellow", 0},
    {"ERROR", "purple", 0},   {"CRITICAL", "red", 0},
};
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
constexpr StyleEntry kTraceMarks[] = {
    {"trace", "\U0001F47D", 0}, {"files", "\U0001F4CC", 0}, {"lines", "\u2693", 0},
    {"error", "\U0001F41B", 0}, {"split", "\U0001F4A5", 0},
};

struct StyleTable {
    const char* key;
    std::span<const StyleEntry> entries;
};

constexpr StyleTable kStyle[] = {
    {"fore", kFore},
    {"back", kBack},
    {"mode", kMode},
    {"level2color", kLevel2Color},
    {"color2level", kColor2Level},
    {"tb", kTraceMarks},
};

Ref build_style()
{
    Ref style = Ref::steal(PyDict_New());
    if (!style) return style;
    for (const StyleTable& table : kStyle) {
        Ref inner = Ref::steal(PyDict_New());
        if (!inner) return Ref();
        for (const StyleEntry& entry : table.entries) {
            Ref value = Ref::steal(entry.text ? PyUnicode_FromString(entry.text) : PyLong_FromLong(entry.number));
            if (!value || PyDict_SetItemString(inner.get(), entry.key, value.get()) < 0) return Ref();
        }
        if (PyDict_SetItemString(style.get(), table.key, inner.get()) < 0) return Ref();
    }
    return style;
}


// ---------------------------------------------------------------- console printing: iprint

// STYLE[table][key], with STYLE read from the module namespace now.
Ref style_item(PyObject* module, const Console& c, ConsoleName table, PyObject* key)
{
    Ref style = global(module, c.names[kNameStyle]);
    if (!style) return style;
    Ref inner = Ref::steal(PyObject_GetItem(style.get(), c.names[table]));
    if (!inner) return inner;
    return Ref::steal(PyObject_GetItem(inner.get(), key));
}

// The value of module attribute `name`, or `fallback` while the module binds none.
Ref global_or(PyObject* module, PyObject* name, const Ref& fallback)
{
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(PyModule_GetDict(module), name, &value) < 0) return Ref();
    return value ? Ref::steal(value) : fallback.copy();
}

// The current local time as "%Y-%m-%d %H:%M:%S" plus milliseconds, truncated.
Ref local_timestamp()
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return Ref::steal(PyErr_SetFromErrno(PyExc_OSError));
    const time_t seconds = now.tv_sec;
    tm local{};
    errno = 0;
    if (localtime_r(&seconds, &local) == nullptr) {
        if (errno == 0) errno = EINVAL;
        return Ref::steal(PyErr_SetFromErrno(PyExc_OSError));
    }
    char buffer[96];
    const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                static_cast<long>(now.tv_nsec / 1000000));
    return Ref::steal(PyUnicode_FromStringAndSize(buffer, n));
}

// The message of an exception: its text, then each chunk of the traceback
// being handled in this thread, marked by kind, minus the excluded chunks.
Ref render_exception(PyObject* module, const State& state, PyObject* obj, PyObject* pattern)
{
    const Console& c = state.console;
    const auto& n = c.names;
    // sys.exc_info(), spread: type, value, traceback (all None when nothing is handled).
    Ref value = Ref::steal(PyErr_GetHandledException());
    Ref type = value ? Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get()))) : Ref::borrow(Py_None);
    Ref trace = value ? Ref::steal(PyException_GetTraceback(value.get())) : Ref();
    if (!value) value = Ref::borrow(Py_None);
    if (!trace) trace = Ref::borrow(Py_None);

    Ref te_class = Ref::steal(PyObject_GetAttr(c.traceback.get(), n[kNameTracebackException]));
    if (!te_class) return Ref();
    PyObject* te_args[] = {type.get(), value.get(), trace.get(), Py_None};
    Ref te = Ref::steal(PyObject_Vectorcall(te_class.get(), te_args, 3, c.limit_kwnames.get()));
    if (!te) return Ref();

    Ref pieces = Ref::steal(PyList_New(0));
    Ref text = Ref::steal(PyObject_Str(obj));
    if (!pieces || !text) return Ref();
    if (PyList_Append(pieces.get(), text.get()) < 0 || PyList_Append(pieces.get(), n[kNameBang]) < 0) return Ref();

    Ref format = Ref::steal(PyObject_GetAttr(te.get(), n[kNameFormat]));
    if (!format) return Ref();
    PyObject* chain_args[] = {Py_True};
    Ref chunks = Ref::steal(PyObject_Vectorcall(format.get(), chain_args, 0, c.chain_kwnames.get()));
    if (!chunks) return Ref();
    Ref iterator = Ref::steal(PyObject_GetIter(chunks.get()));
    if (!iterator) return Ref();

    auto append = [&](std::initializer_list<PyObject*> items) -> bool {
        for (PyObject* item : items)
            if (PyList_Append(pieces.get(), item) < 0) return false;
        return true;
    };
    auto contains = [](PyObject* chunk, PyObject* word) -> int { return PySequence_Contains(chunk, word); };

    while (Ref chunk = Ref::steal(PyIter_Next(iterator.get()))) {
        PyObject* s = chunk.get();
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
            Ref marked = Ref::steal(PyUnicode_Concat(n[kNameIndent], lines.get()));
            if (!marked) return Ref();
            Ref replacement = Ref::steal(PyUnicode_Concat(marked.get(), n[kNameTwoSpaces]));
            if (!replacement) return Ref();
            Ref one = Ref::steal(PyLong_FromLong(1));
            if (!one) return Ref();
            Ref replaced = Ref::steal(
                PyObject_CallMethod(s, "replace", "OOO", n[kNameIndent], replacement.get(), one.get()));
            Ref files = replaced ? style_item(module, c, kNameTb, n[kNameFiles]) : Ref();
            if (!files || !append({files.get(), replaced.get()})) return Ref();
            continue;
        }
        Ref mark = style_item(module, c, kNameTb, n[kNameError]);
        if (!mark || !append({mark.get(), n[kNameTwoSpaces], s})) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return Ref::steal(PyUnicode_Join(state.empty.get(), pieces.get()));
}

// f"{value}" for an SGR code or the reset sequence.
Ref text_of(const State& state, PyObject* value) { return Ref::steal(PyObject_Format(value, state.empty.get())); }

PyObject* iprint(Call& call)
{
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

    // 1. The level label.
    Ref label = style_item(module, c, kNameColor2Level, foreground);
    if (!label) return nullptr;
    if (!PyUnicode_Check(label.get())) {
        PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(label.get())->tp_name);
        return nullptr;
    }

    // 2. The exclusion pattern, compiled now even when there is no traceback to filter.
    Ref joined = Ref::steal(PyUnicode_Join(n[kNameBar], exclude));
    if (!joined) return nullptr;
    Ref pattern = Ref::steal(PyObject_CallMethodOneArg(c.re.get(), n[kNameCompile], joined.get()));
    if (!pattern) return nullptr;

    // 3. The message.
    const int is_exception = PyObject_IsInstance(obj, PyExc_Exception);
    if (is_exception < 0) return nullptr;
    Ref msg = is_exception ? render_exception(module, state, obj, pattern.get()) : text_of(state, obj);
    if (!msg) return nullptr;

    // 4. The codes.
    Ref mode_code = style_item(module, c, kNameMode, mode);
    if (!mode_code) return nullptr;
    Ref fore_code = style_item(module, c, kNameFore, foreground);
    if (!fore_code) return nullptr;

    // 5. The timestamp.
    Ref ts = local_timestamp();
    if (!ts) return nullptr;

    // 6. The returned text.
    PyObject* flag = nullptr;
    if (PyDict_Pop(kwds, n[kNameTimestamp], &flag) < 0) return nullptr;
    Ref flag_owner = Ref::steal(flag);
    int stamped = flag ? PyObject_IsTrue(flag) : 0;
    if (stamped < 0) return nullptr;
    Ref rmsg = stamped ? concat({n[kNameOpen], ts.get(), n[kNameCloseSpace], msg.get()}) : msg.copy();
    if (!rmsg) return nullptr;

    // 7 and 8. The entry, written with one call of print.
    Ref mode_text = text_of(state, mode_code.get());
    Ref fore_text = mode_text ? text_of(state, fore_code.get()) : Ref();
    if (!fore_text) return nullptr;
    Ref back_text;
    if (PyUnicode_GET_LENGTH(background) != 0) {
        Ref back_code = style_item(module, c, kNameBack, background);
        if (!back_code) return nullptr;
        back_text = text_of(state, back_code.get());
        if (!back_text) return nullptr;
    }
    Ref suffix = global(module, n[kNameSuffix]);
    Ref suffix_text = suffix ? text_of(state, suffix.get()) : Ref();
    if (!suffix_text) return nullptr;

    PyObject* pieces[18];
    std::size_t count = 0;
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
    Ref done = Ref::steal(PyObject_VectorcallDict(c.print.get(), print_args, 1, PyDict_GET_SIZE(kwds) ? kwds : nullptr));
    if (!done) return nullptr;

    // 9.
    return rmsg.release();
}

constexpr const char kIprintDoc[] =
    "Print info with format: \\033[mode;foreground;backgroundm text \\033[0m\n"
    "\n"
    "One coloured entry per call: the SGR sequence, the bracketed timestamp,\n"
    "title and level label, the message, and the reset sequence.\n"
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
    "    obj: the message, or the captured exception: the traceback being\n"
    "        handled is printed, decorated chunk by chunk\n"
    "    title: the error type shown in the first brackets, default empty\n"
    "    exclude: regular expressions; traceback chunks matching any of them\n"
    "        are left out\n"
    "    timestamp: when true, the returned text starts with the timestamp\n"
    "    other keywords: passed on to print (end, sep, file, flush)\n"
    "\n"
    "Returns:\n"
    "    the message without colour, title or label\n";

constexpr Param kIprintParams[] = {
    {"obj", Check::Any, "Exception | str"},
    {"title", Check::Str, "str", Default::str("")},
    {"mode", Check::Str, "str", Default::str("bold")},
    {"foreground", Check::Str, "str", Default::str("red")},
    {"background", Check::Str, "str", Default::str("")},
    {"exclude", Check::List, "list[str]", Default::str_list("vesk")},
};
constexpr FunctionDef kIprint = {
    .name = "iprint", .params = kIprintParams, .body = iprint, .varkw = "kwds", .returns = "str", .doc = kIprintDoc};

// ---------------------------------------------------------------- printer object

// OrbelPrint(title='VESK', exclude=['vesk'], timestamp=False)
PyObject* printer_init(Call& call)
{
    const auto& n = call.state<State>().console.names;
    PyObject* self = call.arg[0];
    if (PyObject_SetAttr(self, n[kNameTitle], call.arg[1]) < 0 ||
        PyObject_SetAttr(self, n[kNameExclude], call.arg[2]) < 0 ||
        PyObject_SetAttr(self, n[kNameTimestamp], call.arg[3]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// The `log` property: partial(iprint, title=..., exclude=..., timestamp=...)
// built afresh from the current attributes at each read.
PyObject* printer_log(Call& call)
{
    const Console& c = call.state<State>().console;
    const auto& n = c.names;
    PyObject* module = call.module();
    PyObject* self = call.arg[0];
    Ref partial = global_or(module, n[kNamePartial], c.partial);
    if (!partial) return nullptr;
    Ref iprint = global(module, n[kNameIprint]);
    if (!iprint) return nullptr;
    Ref title = Ref::steal(PyObject_GetAttr(self, n[kNameTitle]));
    if (!title) return nullptr;
    Ref exclude = Ref::steal(PyObject_GetAttr(self, n[kNameExclude]));
    if (!exclude) return nullptr;
    Ref timestamp = Ref::steal(PyObject_GetAttr(self, n[kNameTimestamp]));
    if (!timestamp) return nullptr;
    PyObject* args[] = {iprint.get(), title.get(), exclude.get(), timestamp.get()};
    return PyObject_Vectorcall(partial.get(), args, 1, c.log_kwnames.get());
}

// A level method: log(message, <own keywords>, **kwds).
PyObject* level_call(Call& call, std::initializer_list<std::pair<ConsoleName, ConsoleName>> own)
{
    const auto& n = call.state<State>().console.names;
    PyObject* self = call.arg[0];
    PyObject* message = call.arg[1];
    PyObject* kwds = call.varkw.get();

    Ref log = Ref::steal(PyObject_GetAttr(self, n[kNameLog]));
    if (!log) return nullptr;

    // kwds is this call's own dict, so walking it needs no guard.
    const Py_ssize_t extra = PyDict_GET_SIZE(kwds);
    const Py_ssize_t total = static_cast<Py_ssize_t>(own.size()) + extra;
    Ref kwnames = Ref::steal(PyTuple_New(total));
    if (!kwnames) return nullptr;
    std::vector<PyObject*> args;
    args.reserve(static_cast<std::size_t>(total) + 1);
    args.push_back(message);
    Py_ssize_t at = 0;
    for (auto [name, value] : own) {
        PyTuple_SET_ITEM(kwnames.get(), at++, Py_NewRef(n[name]));
        args.push_back(n[value]);
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwds, &position, &key, &value)) {
        for (auto [name, unused] : own) {
            (void)unused;
            if (PyUnicode_Compare(key, n[name]) == 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             call.function->def->name, key);
                return nullptr;
            }
        }
        PyTuple_SET_ITEM(kwnames.get(), at++, Py_NewRef(key));
        args.push_back(value);
    }
    return PyObject_Vectorcall(log.get(), args.data(), 1, kwnames.get());
}

PyObject* printer_debug(Call& call) { return level_call(call, {{kNameForeground, kNameCyan}}); }
PyObject* printer_info(Call& call) { return level_call(call, {{kNameMode, kNameBold}, {kNameForeground, kNameWhite}}); }
PyObject* printer_warning(Call& call) { return level_call(call, {{kNameForeground, kNameYellow}}); }
PyObject* printer_error(Call& call) { return level_call(call, {{kNameForeground, kNamePurple}}); }
PyObject* printer_critical(Call& call) { return level_call(call, {{kNameForeground, kNameRed}}); }

constexpr Param kPrinterInitParams[] = {
    {"self"},
    {"title", Check::Str, "str", Default::str("VESK")},
    {"exclude", Check::List, "list[str]", Default::str_list("vesk")},
    {"timestamp", Check::Any, "bool", Default::boolean(false)},
};
constexpr Param kSelfParams[] = {{"self"}};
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

constexpr MemberDef kPrinterMembers[] = {
    {MemberDef::Kind::Method, &kPrinterInit},    {MemberDef::Kind::Property, &kPrinterLog},
    {MemberDef::Kind::Method, &kPrinterDebug},   {MemberDef::Kind::Method, &kPrinterInfo},
    {MemberDef::Kind::Method, &kPrinterWarning}, {MemberDef::Kind::Method, &kPrinterError},
    {MemberDef::Kind::Method, &kPrinterCritical},
};
constexpr ClassDef kPrinterClass = {.name = "OrbelPrint", .members = kPrinterMembers};

// Imports and fixed objects the console printer needs, made at load.
int init_console(PyObject* module, Console& c)
{
    if (c.names.init(kConsoleSpelling) < 0) return -1;
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    Ref functools = Ref::steal(PyImport_ImportModule("functools"));
    c.re = Ref::steal(PyImport_ImportModule("re"));
    c.traceback = Ref::steal(PyImport_ImportModule("traceback"));
    if (!builtins || !functools || !c.re || !c.traceback) return -1;
    c.print = Ref::steal(PyObject_GetAttrString(builtins.get(), "print"));
    c.partial = Ref::steal(PyObject_GetAttrString(functools.get(), "partial"));
    c.limit_kwnames = Ref::steal(Py_BuildValue("(s)", "limit"));
    c.chain_kwnames = Ref::steal(Py_BuildValue("(s)", "chain"));
    c.log_kwnames = Ref::steal(Py_BuildValue("(sss)", "title", "exclude", "timestamp"));
    if (!c.print || !c.partial || !c.limit_kwnames || !c.chain_kwnames || !c.log_kwnames) return -1;
    (void)module;
    return 0;
}

// ---------------------------------------------------------------- module

int exec_module(PyObject* module)
{
    State* state = construct_state<State>(module);
    if (state->names.init(kSpelling) < 0) return -1;
    state->function_type = create_function_type(module);
    state->ellipsis = Ref::steal(PyUnicode_FromString("......"));
    state->comma = Ref::steal(PyUnicode_FromString(", "));
    state->open_lock = Ref::steal(PyUnicode_FromString(") \U0001F513 "));
    state->empty = Ref::steal(PyUnicode_FromString(""));
    if (!state->function_type || !state->ellipsis || !state->comma || !state->open_lock || !state->empty) return -1;
    PyObject* ftype = state->function_type.get();

    if (bind(module, "PREFIX", Ref::steal(PyUnicode_FromString("\x1b[1;"))) < 0) return -1;
    if (bind(module, "SUFFIX", Ref::steal(PyUnicode_FromString("\x1b[0m"))) < 0) return -1;
    if (bind(module, "STYLE", build_style()) < 0) return -1;
    if (init_console(module, state->console) < 0) return -1;
    state->console.iprint = make_function(module, ftype, kIprint);
    if (bind(module, "iprint", state->console.iprint) < 0) return -1;

    state->abbreviate = make_function(module, ftype, kAbbreviate);
    if (bind(module, "abbreviate", state->abbreviate) < 0) return -1;
    if (bind(module, "iformat", make_function(module, ftype, kIformat)) < 0) return -1;
    Ref no_bases = Ref::steal(PyTuple_New(0));
    if (!no_bases) return -1;
    state->console.printer_class = build_class(module, ftype, kPrinterClass, no_bases.get());
    if (bind(module, "OrbelPrint", state->console.printer_class) < 0) return -1;
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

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

PyMODINIT_FUNC PyInit_wenda() { return PyModuleDef_Init(&vesk::wenda::module_def); }
