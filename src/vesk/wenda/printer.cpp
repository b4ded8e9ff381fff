// OrbelPrint: a printer with a title, exclusion patterns and a timestamp
// flag, printing at five levels through iprint.
#include "wenda/wenda.hpp"

#include "core/compat.hpp"

namespace vesk::wenda {

namespace {

// OrbelPrint(title='VESK', exclude=['vesk'], timestamp=False)
PyObject* printer_init(Call& call)
{
    const auto& n = call.state<State>().names;
    PyObject* self = call.arg[0];
    if (PyObject_SetAttr(self, n[kTitle], call.arg[1]) < 0 || PyObject_SetAttr(self, n[kExclude], call.arg[2]) < 0 ||
        PyObject_SetAttr(self, n[kTimestamp], call.arg[3]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// What a read of `log` is made of, looked up in the order the read makes them.
struct LogParts {
    Ref partial;
    Ref iprint;
    Ref bound[3];  // title, exclude, timestamp
};

int read_log_parts(PyObject* module, const State& state, PyObject* self, LogParts& parts)
{
    const auto& n = state.names;
    parts.partial = global(module, n[kPartial]);
    if (!parts.partial) return -1;
    parts.iprint = global(module, n[kIprint]);
    if (!parts.iprint) return -1;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        parts.bound[i] = Ref::steal(PyObject_GetAttr(self, PyTuple_GET_ITEM(state.log_kwnames.get(), i)));
        if (!parts.bound[i]) return -1;
    }
    return 0;
}

Ref make_log(const State& state, const LogParts& parts)
{
    PyObject* args[] = {parts.iprint.get(), parts.bound[0].get(), parts.bound[1].get(), parts.bound[2].get()};
    return Ref::steal(PyObject_Vectorcall(parts.partial.get(), args, 1, state.log_kwnames.get()));
}

// The `log` property: partial(iprint, title=..., exclude=..., timestamp=...)
// built afresh from the current attributes at each read.
PyObject* printer_log(Call& call)
{
    const State& state = call.state<State>();
    LogParts parts;
    if (read_log_parts(call.module(), state, call.arg[0], parts) < 0) return nullptr;
    return make_log(state, parts).release();
}

// True when reading `log` on `self` runs printer_log: an OrbelPrint itself
// (not a subclass), read by the generic attribute look-up (no __getattribute__
// assigned to the class), whose class still holds the property made at load.
// The property is a data descriptor, so no instance attribute can shadow it.
bool reads_own_log(const State& state, PyObject* self)
{
    if (reinterpret_cast<PyObject*>(Py_TYPE(self)) != state.printer_class.get() ||
        PyType_GetSlot(Py_TYPE(self), Py_tp_getattro) != reinterpret_cast<void*>(PyObject_GenericGetAttr))
        return false;
    Ref ns = Ref::steal(PyType_GetDict(Py_TYPE(self)));
    PyObject* found = nullptr;
    if (!ns || PyDict_GetItemRef(ns.get(), state.names[kLog], &found) < 0) {
        PyErr_Clear();  // the ordinary attribute read reports it
        return false;
    }
    Ref owner = Ref::steal(found);
    return found == state.log_property.get();
}

// Room for one call's arguments: on the stack for the usual few, else from
// the interpreter's allocator.
class Arguments {
public:
    ~Arguments()
    {
        if (items_ != inline_ && interpreter_here()) PyMem_Free(items_);
    }
    bool reserve(std::size_t count)
    {
        if (count <= kInline) return true;
        items_ = static_cast<PyObject**>(PyMem_Malloc(count * sizeof(PyObject*)));
        if (items_ == nullptr) {
            items_ = inline_;
            PyErr_NoMemory();
            return false;
        }
        return true;
    }
    PyObject*& operator[](std::size_t i) { return items_[i]; }
    PyObject** data() { return items_; }

private:
    static constexpr std::size_t kInline = 16;
    PyObject* inline_[kInline];
    PyObject** items_ = inline_;
};

// A level method: log(message, <own keywords>, **kwds).
//
// When `log` would be a fresh functools.partial of the module's own iprint,
// the partial is not built: iprint is called with the keywords merged as the
// partial merges them (the call's keywords over the bound ones).  That holds
// while the namespace's `partial` is the functools.partial bound at load and
// its `iprint` is ours, both read afresh here.
PyObject* level_call(Call& call, std::initializer_list<std::pair<Name, Name>> own)
{
    const State& state = call.state<State>();
    const auto& n = state.names;
    PyObject* self = call.arg[0];
    PyObject* message = call.arg[1];
    PyObject* kwds = call.varkw.get();

    Ref log;
    LogParts parts;
    bool direct = false;
    if (reads_own_log(state, self)) {
        if (read_log_parts(call.module(), state, self, parts) < 0) return nullptr;
        direct = parts.partial.get() == state.partial.get() && parts.iprint.get() == state.iprint.get();
        if (!direct && !(log = make_log(state, parts))) return nullptr;
    } else {
        log = Ref::steal(PyObject_GetAttr(self, n[kLog]));
        if (!log) return nullptr;
    }

    // Keyword names and values: the bound ones (direct call only), then the
    // method's own, then kwds.  kwds is this call's own dict: no guard needed.
    const Py_ssize_t bound = direct ? 3 : 0;
    const std::size_t most = static_cast<std::size_t>(bound) + own.size() + PyDict_GET_SIZE(kwds);
    Arguments names;
    Arguments args;  // message first
    if (!names.reserve(most) || !args.reserve(most + 1)) return nullptr;
    std::size_t count = 0;
    args[0] = message;
    for (Py_ssize_t i = 0; i < bound; ++i, ++count) {
        names[count] = PyTuple_GET_ITEM(state.log_kwnames.get(), i);
        args[count + 1] = parts.bound[i].get();
    }
    for (auto [name, value] : own) {
        names[count] = n[name];
        args[++count] = n[value];
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwds, &position, &key, &value)) {
        for (auto [name, unused] : own) {
            (void)unused;
            if (key == n[name] || PyUnicode_Compare(key, n[name]) == 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             call.function->def->name, key);
                return nullptr;
            }
        }
        bool replaced = false;
        for (Py_ssize_t i = 0; i < bound && !replaced; ++i) {
            if (key == names[i] || PyUnicode_Compare(key, names[i]) == 0) {
                args[i + 1] = value;
                replaced = true;
            }
        }
        if (replaced) continue;
        names[count] = key;
        args[++count] = value;
    }

    Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!kwnames) return nullptr;
    for (std::size_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i]));
    PyObject* target = direct ? parts.iprint.get() : log.get();
    return PyObject_Vectorcall(target, args.data(), 1, kwnames.get());
}

PyObject* printer_debug(Call& call) { return level_call(call, {{kForeground, kCyan}}); }
PyObject* printer_info(Call& call) { return level_call(call, {{kMode, kBold}, {kForeground, kWhite}}); }
PyObject* printer_warning(Call& call) { return level_call(call, {{kForeground, kYellow}}); }
PyObject* printer_error(Call& call) { return level_call(call, {{kForeground, kPurple}}); }
PyObject* printer_critical(Call& call) { return level_call(call, {{kForeground, kRed}}); }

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

}  // namespace

const ClassDef kOrbelPrintClass = {.name = "OrbelPrint", .members = kPrinterMembers};

// Every level call reads `log` and, when built without arguments, the
// constructor's defaults: share them across threads like the functions, and
// keep the property to recognise it.  Done once the class is built.
int prepare_printer(State& state)
{
    Ref ns = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(state.printer_class.get())));
    if (!ns) return -1;
    PyObject* init = nullptr;
    PyObject* log = nullptr;
    if (PyDict_GetItemStringRef(ns.get(), "__init__", &init) < 0) return -1;
    Ref init_owner = Ref::steal(init);
    if (PyDict_GetItemStringRef(ns.get(), "log", &log) < 0) return -1;
    Ref log_owner = Ref::steal(log);
    if (init == nullptr || log == nullptr) {
        PyErr_SetString(PyExc_SystemError, "OrbelPrint: members missing");
        return -1;
    }
    if (share_defaults(init) < 0) return -1;
    share_across_threads(log);
    state.log_property = std::move(log_owner);
    state.log_kwnames =
        Ref::steal(PyTuple_Pack(3, state.names[kTitle], state.names[kExclude], state.names[kTimestamp]));
    return state.log_kwnames ? 0 : -1;
}

}  // namespace vesk::wenda
