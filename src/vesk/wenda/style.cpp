// The SGR vocabulary: the STYLE tables, and the sharing of the texts and
// lists every printing thread reads.
#include "wenda/wenda.hpp"

#include "core/compat.hpp"

namespace vesk::wenda {

namespace {

// Built once at load as ordinary dicts; every function reads them from the
// module namespace at each call, so rebinding or mutating them changes later
// output.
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
    {"DEBUG", "cyan", 0},   {"INFO", "white", 0},   {"WARNING", "yellow", 0},
    {"ERROR", "purple", 0}, {"CRITICAL", "red", 0},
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

constexpr StyleTable kStyleTables[] = {
    {"fore", kFore},
    {"back", kBack},
    {"mode", kMode},
    {"level2color", kLevel2Color},
    {"color2level", kColor2Level},
    {"tb", kTraceMarks},
};

}  // namespace

// Every printing thread reads these tables: their texts are interned and the
// dicts shared, so the reads leave no reference-count traffic on one cache line.
Ref build_style()
{
    Ref style = Ref::steal(PyDict_New());
    if (!style) return style;
    for (const StyleTable& table : kStyleTables) {
        Ref inner = Ref::steal(PyDict_New());
        if (!inner) return Ref();
        for (const StyleEntry& entry : table.entries) {
            Ref value =
                Ref::steal(entry.text ? PyUnicode_InternFromString(entry.text) : PyLong_FromLong(entry.number));
            if (!value || PyDict_SetItemString(inner.get(), entry.key, value.get()) < 0) return Ref();
        }
        if (PyDict_SetItemString(style.get(), table.key, inner.get()) < 0) return Ref();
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
    if (!PyTuple_Check(f->defaults)) return 0;
    const Py_ssize_t count = PyTuple_GET_SIZE(f->defaults);
    Ref defaults = Ref::steal(PyTuple_New(count));
    if (!defaults) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* value = Py_NewRef(PyTuple_GET_ITEM(f->defaults, i));
        if (PyUnicode_CheckExact(value)) {
            PyUnicode_InternInPlace(&value);
        } else if (PyList_CheckExact(value)) {
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(value); ++k) {
                PyObject* item = Py_NewRef(PyList_GET_ITEM(value, k));
                if (PyUnicode_CheckExact(item)) PyUnicode_InternInPlace(&item);
                PyList_SetItem(value, k, item);
            }
            share_across_threads(value);
        }
        PyTuple_SET_ITEM(defaults.get(), i, value);
    }
    Py_SETREF(f->defaults, defaults.release());
    return 0;
}

Ref style_item(PyObject* module, const State& state, Name table, PyObject* key)
{
    Ref style = global(module, state.names[kStyle]);
    if (!style) return style;
    Ref inner = Ref::steal(PyObject_GetItem(style.get(), state.names[table]));
    if (!inner) return inner;
    return Ref::steal(PyObject_GetItem(inner.get(), key));
}

}  // namespace vesk::wenda
