// Module set-up of vesk.wenda: the state, then the names in the order a
// reader of the module sees them bound.
#include "wenda/wenda.hpp"

#include <new>

namespace vesk::wenda {

namespace {

// A class deriving from logging.<base_name>.
Ref logging_subclass(PyObject* module, const State& state, const ClassDef& def, const char* base_name,
                     PyObject* extra = nullptr)
{
    // The base is read once, at load, so the new class keeps it even if the name in logging is
    // rebound later. Changes made to the base class itself still show through.
    Ref base = Ref::steal(PyObject_GetAttrString(state.logging.get(), base_name));
    Ref bases = base ? Ref::steal(PyTuple_Pack(1, base.get())) : Ref();
    if (!bases) return Ref();
    return build_class(module, state.method_type.get(), def, bases.get(), extra);
}

// The imports and built-ins the bodies use, bound at load.
int init_state(PyObject* module, State& state)
{
    if (state.init(module, kSpelling) < 0) return -1;
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    Ref functools = Ref::steal(PyImport_ImportModule("functools"));
    if (!builtins || !functools) return -1;
    state.super = Ref::steal(PyObject_GetAttrString(builtins.get(), "super"));
    state.partial = Ref::steal(PyObject_GetAttrString(functools.get(), "partial"));
    state.logging = Ref::steal(PyImport_ImportModule("logging"));
    // Imported separately, because importing logging alone does not load this submodule.
    state.handlers = Ref::steal(PyImport_ImportModule("logging.handlers"));
    state.os = Ref::steal(PyImport_ImportModule("os"));
    state.pathlib = Ref::steal(PyImport_ImportModule("pathlib"));
    if (!state.super || !state.partial || !state.logging || !state.handlers || !state.os || !state.pathlib) return -1;
    return init_console(state);
}

// State comes first, because the steps below take the function and method types and the imported
// modules from it. A failing step returns -1 at once, which makes the import fail.
int bind_names(PyObject* module)
{
    State& state = *construct_state<State>(module);
    if (init_state(module, state) < 0) return -1;
    PyObject* ftype = state.function_type.get();
    PyObject* mtype = state.method_type.get();
    Ref no_bases = Ref::steal(PyTuple_New(0));
    if (!no_bases) return -1;

    // Imports: what the printer object builds its `log` with.
    if (bind(module, "partial", state.partial.copy()) < 0) return -1;

    // Styled console printing.
    if (bind(module, "PREFIX", Ref::steal(PyUnicode_InternFromString("\x1b[1;"))) < 0) return -1;
    // The reset sequence. PREFIX above is left open after the bold code so that a colour can
    // follow; formatter_format puts the level's colour between the two.
    if (bind(module, "SUFFIX", Ref::steal(PyUnicode_InternFromString("\x1b[0m"))) < 0) return -1;
    if (bind(module, "STYLE", build_style()) < 0) return -1;
    state.iprint = make_function(module, ftype, kIprintDef);
    if (!state.iprint || share_defaults(state.iprint.get()) < 0) return -1;
    if (bind(module, "iprint", state.iprint.copy()) < 0) return -1;

    // Text helpers.
    state.abbreviate = make_function(module, ftype, kAbbreviateDef);
    if (bind(module, "abbreviate", state.abbreviate.copy()) < 0) return -1;
    if (bind(module, "iformat", make_function(module, ftype, kIformatDef)) < 0) return -1;

    // The console printer object.
    state.printer_class = build_class(module, mtype, kOrbelPrintClass, no_bases.get());
    if (!state.printer_class || prepare_printer(state) < 0) return -1;
    if (bind(module, "OrbelPrint", state.printer_class.copy()) < 0) return -1;

    // Log record rendering.
    Ref time_formats = Ref::steal(Py_BuildValue("{s:s,s:s}", "default_time_format", "%Y-%m-%d %H:%M:%S",
                                                "default_msec_format", "%s.%03d"));
    if (!time_formats) return -1;
    // State keeps its own reference beside the module's, because formatter_format hands this class
    // to super and must get it even if the module's name is rebound. The time formats replace the
    // platform's: 7 ms after 10:20:30 reads 10:20:30.007 on the console, while the file's plain
    // formatter keeps the platform's comma.
    state.colored_formatter = logging_subclass(module, state, kColoredFormatterClass, "Formatter", time_formats.get());
    if (bind(module, "ColoredFormatter", state.colored_formatter.copy()) < 0) return -1;
    // handler_emit needs this reference as the owner in its super call.
    state.stream_handler = logging_subclass(module, state, kStreamHandlerClass, "StreamHandler");
    if (bind(module, "_StreamHandler", state.stream_handler.copy()) < 0) return -1;
    state.filter = logging_subclass(module, state, kFilterClass, "Filter");
    if (bind(module, "Filter", state.filter.copy()) < 0) return -1;

    // The logger factory, its default level read once, now.
    Ref info = Ref::steal(PyObject_GetAttrString(state.logging.get(), "INFO"));
    if (!info) return -1;
    // The value in braces fills the one Default::given() slot in kIlogParams, the level.
    if (bind(module, "ilog", make_function(module, ftype, kIlogDef, nullptr, {info.get()})) < 0) return -1;

    // The logger wrapper.
    return bind(module, "OrbelLogger", build_class(module, mtype, kOrbelLoggerClass, no_bases.get()));
}

// Kept at namespace scope because Python goes on using the definition after the init function has
// returned.
PyModuleDef module_def = module_definition<State, bind_names>(
    "vesk.wenda", "Coloured console printing, one-line call rendering, and logging set-up.");

}  // namespace

}  // namespace vesk::wenda

// Returns only the definition; the import system then creates the module and has bind_names fill
// it. The part after PyInit_ must equal the last component of vesk.wenda, or the import finds no
// entry point.
PyMODINIT_FUNC PyInit_wenda() { return PyModuleDef_Init(&vesk::wenda::module_def); }
