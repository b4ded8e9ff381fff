// abbreviate and iformat: short one-line texts of values and calls.
#include "wenda/wenda.hpp"

namespace vesk::wenda {

namespace {

Ref abbreviate_text(const State& state, PyObject* text, PyObject* limit_object)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    int overflow = 0;
    const long long limit = PyLong_AsLongLongAndOverflow(limit_object, &overflow);
    if (limit == -1 && PyErr_Occurred()) return Ref();
    // Short enough when length <= 3 * limit; a negative limit never is.
    if (overflow > 0 || (overflow == 0 && limit >= 0 && (limit > PY_SSIZE_T_MAX / 3 || length <= 3 * limit)))
        return Ref::borrow(text);

    // Python slice bounds of text[:limit] and text[-limit:], clamped.
    Py_ssize_t head_end;
    Py_ssize_t tail_start;
    if (overflow < 0 || limit < -PY_SSIZE_T_MAX) {  // beyond every length; -limit could overflow
        head_end = 0;
        tail_start = length;
    } else {
        head_end = limit < 0 ? (limit + length > 0 ? static_cast<Py_ssize_t>(limit + length) : 0)
                             : (limit < length ? static_cast<Py_ssize_t>(limit) : length);
        const long long start = -limit;
        tail_start = start < 0 ? (start + length > 0 ? static_cast<Py_ssize_t>(start + length) : 0)
                               : (start < length ? static_cast<Py_ssize_t>(start) : length);
    }
    Ref head = Ref::steal(PyUnicode_Substring(text, 0, head_end));
    Ref tail = Ref::steal(PyUnicode_Substring(text, tail_start, length));
    if (!head || !tail) return Ref();
    return concat({head.get(), state.names[kEllipsis], tail.get()});
}

PyObject* abbreviate(Call& call)
{
    return abbreviate_text(call.state<State>(), call.arg[0], call.arg[1]).release();
}

constexpr Param kAbbreviateParams[] = {
    {"text", Check::Str, "str"},
    {"limit", Check::Int, "int", Default::integer_(1024)},
};

// abbreviate(text of value), with `abbreviate` read from the namespace now.
Ref abbreviated(Call& call, PyObject* value)
{
    const State& state = call.state<State>();
    Ref text = format_plain(value, state.names[kEmpty]);
    if (!text) return text;
    Ref function = global(call.module(), state.names[kAbbreviate]);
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
    const auto& n = state.names;
    PyObject* method = call.arg[0];
    PyObject* args = call.arg[1];
    PyObject* kwds = call.arg[2];

    // "@", method, "(", the items joined by ", ", ") \U0001F513 ".
    TextBuilder text;
    if (!text.add_borrowed(n[kAt]) || !text.add_borrowed(method) || !text.add_borrowed(n[kOpenParen]))
        return nullptr;
    const std::size_t first_item = text.size();
    auto add_item = [&](Ref item) -> bool {
        if (!item) return false;
        if (text.size() > first_item && !text.add_borrowed(n[kComma])) return false;
        return text.add(std::move(item));
    };
    // A rebound abbreviate may answer with anything.  The positional pieces
    // are joined as texts, so the first that is none fails the join, once
    // every piece has been made; a keyword's value is formatted into its
    // "key=value" text.
    Py_ssize_t position_index = 0;
    Py_ssize_t bad_index = -1;
    PyTypeObject* bad_type = nullptr;
    auto add_positional = [&](Ref item) -> bool {
        if (!item) return false;
        const Py_ssize_t index = position_index++;
        if (PyUnicode_Check(item.get())) return bad_index >= 0 || add_item(std::move(item));
        if (bad_index < 0) {
            bad_index = index;
            bad_type = Py_TYPE(item.get());
            Py_INCREF(bad_type);
        }
        return true;
    };
    struct TypeHeld {
        PyTypeObject*& type;
        ~TypeHeld()
        {
            if (interpreter_here()) Py_XDECREF(type);
        }
    } bad_type_held{bad_type};

    // Exact tuples and lists are walked over their storage; anything else,
    // their subclasses included, is iterated as Python iterates it.
    if (PyTuple_CheckExact(args)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
            if (!add_positional(abbreviated(call, PyTuple_GET_ITEM(args, i)))) return nullptr;
    } else if (PyList_CheckExact(args)) {
        // The list may change under us: take each element as a strong reference.
        for (Py_ssize_t i = 0;; ++i) {
            Ref element = Ref::steal(PyList_GetItemRef(args, i));
            if (!element) {
                if (!PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
                PyErr_Clear();
                break;
            }
            if (!add_positional(abbreviated(call, element.get()))) return nullptr;
        }
    } else {
        Ref iterator = Ref::steal(PyObject_GetIter(args));
        if (!iterator) return nullptr;
        while (Ref element = Ref::steal(PyIter_Next(iterator.get())))
            if (!add_positional(abbreviated(call, element.get()))) return nullptr;
        if (PyErr_Occurred()) return nullptr;
    }

    // Walk kwds as dict iteration does: its own lock around each fetch, and
    // the size, taken at the first fetch, checked before every later one.
    Py_ssize_t size = -1;
    Py_ssize_t position = 0;
    for (;;) {
        Ref key;
        Ref value;
        bool changed = false;
        {
            CriticalSection lock(kwds);
            PyObject* borrowed_key = nullptr;
            PyObject* borrowed_value = nullptr;
            if (size < 0) size = PyDict_GET_SIZE(kwds);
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
        Ref key_text = format_plain(key.get(), n[kEmpty]);
        if (!key_text) return nullptr;
        Ref shown = abbreviated(call, value.get());
        if (shown && !PyUnicode_CheckExact(shown.get())) shown = format_plain(shown.get(), n[kEmpty]);
        if (!shown) return nullptr;
        if (bad_index >= 0) continue;  // the join fails below; the pieces are still all made
        if (!add_item(std::move(key_text)) || !text.add_borrowed(n[kEquals]) || !text.add(std::move(shown)))
            return nullptr;
    }
    if (bad_index >= 0) {
        PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", bad_index,
                     bad_type->tp_name);
        return nullptr;
    }
    if (!text.add_borrowed(n[kOpenLock])) return nullptr;
    return text.build().release();
}

constexpr Param kIformatParams[] = {
    {"method", Check::Str, "str"},
    {"args", Check::Any, "tuple | list"},
    {"kwds", Check::Dict, "dict"},
};

}  // namespace

const FunctionDef kAbbreviateDef = {.name = "abbreviate", .params = kAbbreviateParams, .body = abbreviate};
const FunctionDef kIformatDef = {.name = "iformat", .params = kIformatParams, .body = iformat};

}  // namespace vesk::wenda
