#include "wenda.hpp"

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

    // "@", method, "(", the items joined by ", ", ") \U0001F513 ".
    TextBuilder text;
    text.add_borrowed(state.at);
    text.add_borrowed(method);
    text.add_borrowed(state.open_paren);
    const std::size_t first_item = text.size();
    auto add_item = [&](Ref item) -> bool {
        if (text.size() > first_item) text.add_borrowed(state.comma.get());
        return text.add(std::move(item));
    };

    if (PyTuple_Check(args)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
            if (!add_item(abbreviated(call, PyTuple_GET_ITEM(args, i)))) return nullptr;
    } else if (PyList_Check(args)) {
        // The list may change under us: take each element as a strong reference.
        for (Py_ssize_t i = 0;; ++i) {
            Ref element = Ref::steal(PyList_GetItemRef(args, i));
            if (!element) {
                if (!PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
                PyErr_Clear();
                break;
            }
            if (!add_item(abbreviated(call, element.get()))) return nullptr;
        }
    } else {
        Ref iterator = Ref::steal(PyObject_GetIter(args));
        if (!iterator) return nullptr;
        while (Ref element = Ref::steal(PyIter_Next(iterator.get())))
            if (!add_item(abbreviated(call, element.get()))) return nullptr;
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
        if (!add_item(Ref::steal(PyObject_Format(key.get(), state.empty.get())))) return nullptr;
        text.add_borrowed(state.equals);
        if (!text.add(abbreviated(call, value.get()))) return nullptr;
    }
    text.add_borrowed(state.open_lock.get());
    return text.build().release();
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
    // Single Latin-1 characters are the interpreter's immortal singletons.
    state->at = PyUnicode_FromOrdinal('@');
    state->open_paren = PyUnicode_FromOrdinal('(');
    state->equals = PyUnicode_FromOrdinal('=');
    if (!state->function_type || !state->ellipsis || !state->comma || !state->open_lock || !state->empty) return -1;
    PyObject* ftype = state->function_type.get();

    if (bind(module, "PREFIX", Ref::steal(PyUnicode_FromString("\x1b[1;"))) < 0) return -1;
    if (bind(module, "SUFFIX", Ref::steal(PyUnicode_FromString("\x1b[0m"))) < 0) return -1;
    if (bind(module, "STYLE", build_style()) < 0) return -1;

    state->abbreviate = make_function(module, ftype, kAbbreviate);
    if (bind(module, "abbreviate", state->abbreviate) < 0) return -1;
    if (bind(module, "iformat", make_function(module, ftype, kIformat)) < 0) return -1;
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
