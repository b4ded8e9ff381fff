// vesk.wenda: coloured console printing, text helpers, the printer object and
// the logging classes.  The module's state, and what each unit of the module
// hands to the module set-up (module.cpp).
//
// Units: text.cpp (abbreviate, iformat), style.cpp (the SGR tables),
// console.cpp (iprint), printer.cpp (OrbelPrint), logging.cpp
// (ColoredFormatter, _StreamHandler, Filter, ilog, OrbelLogger).
#pragma once

#include "core/classes.hpp"
#include "core/module.hpp"
#include "core/text.hpp"

namespace vesk::wenda {

// Interned texts the module reads from namespaces, passes as keyword names or
// builds its output from: one entry each, enum and spelling made from this list.
#define VESK_WENDA_NAMES(X)                                                   \
    /* module namespace */                                                    \
    X(Abbreviate, "abbreviate")                                               \
    X(Iprint, "iprint")                                                       \
    X(Partial, "partial")                                                     \
    X(Prefix, "PREFIX")                                                       \
    X(Suffix, "SUFFIX")                                                       \
    X(Style, "STYLE")                                                         \
    X(ColoredFormatterName, "ColoredFormatter")                               \
    X(StreamHandlerName, "_StreamHandler")                                    \
    X(FilterName, "Filter")                                                   \
    X(Ilog, "ilog")                                                           \
    /* text helpers */                                                        \
    X(Empty, "")                                                              \
    X(Ellipsis, "......")                                                     \
    X(Comma, ", ")                                                            \
    X(At, "@")                                                                \
    X(OpenParen, "(")                                                         \
    X(Equals, "=")                                                            \
    X(OpenLock, ") \U0001F513 ")                                              \
    /* STYLE's tables and keys */                                             \
    X(Fore, "fore")                                                           \
    X(Back, "back")                                                           \
    X(Mode, "mode")                                                           \
    X(Level2color, "level2color")                                             \
    X(Color2level, "color2level")                                             \
    X(Tb, "tb")                                                               \
    X(Trace, "trace")                                                         \
    X(Files, "files")                                                         \
    X(Lines, "lines")                                                         \
    X(Error, "error")                                                         \
    X(Split, "split")                                                         \
    X(Cyan, "cyan")                                                           \
    X(White, "white")                                                         \
    X(Yellow, "yellow")                                                       \
    X(Purple, "purple")                                                       \
    X(Red, "red")                                                             \
    X(Bold, "bold")                                                           \
    /* iprint: parameters, print's keywords, the objects it calls */          \
    X(Title, "title")                                                         \
    X(Exclude, "exclude")                                                     \
    X(Timestamp, "timestamp")                                                 \
    X(Foreground, "foreground")                                               \
    X(Background, "background")                                               \
    X(Sep, "sep")                                                             \
    X(End, "end")                                                             \
    X(File, "file")                                                           \
    X(Flush, "flush")                                                         \
    X(Stdout, "stdout")                                                       \
    X(Write, "write")                                                         \
    X(Compile, "compile")                                                     \
    X(Search, "search")                                                       \
    X(Lstrip, "lstrip")                                                       \
    X(Replace, "replace")                                                     \
    X(TracebackException, "TracebackException")                               \
    X(Format, "format")                                                       \
    X(Limit, "limit")                                                         \
    X(Chain, "chain")                                                         \
    X(PatternMemo, "vesk.wenda.iprint.pattern")                               \
    /* iprint: pieces of the entry and of a decorated traceback */            \
    X(During, "During")                                                       \
    X(TracebackWord, "Traceback")                                             \
    X(FileWord, "File")                                                       \
    X(Indent, "\n    ")                                                       \
    X(Bar, "|")                                                               \
    X(TwoSpaces, "  ")                                                        \
    X(Crlf, "\r\n")                                                           \
    X(Bang, "!\r\n")                                                          \
    X(Escape, "\x1b[")                                                        \
    X(Semicolon, ";")                                                         \
    X(M, "m")                                                                 \
    X(Open, "[")                                                              \
    X(Close, "]")                                                             \
    X(CloseOpen, "][")                                                        \
    X(CloseSpace, "] ")                                                       \
    X(LineFeed, "\n")                                                         \
    X(CarriageReturn, "\r")                                                   \
    /* the printer object */                                                  \
    X(Log, "log")                                                             \
    X(Debug, "debug")                                                         \
    X(Info, "info")                                                           \
    X(Warning, "warning")                                                     \
    X(Critical, "critical")                                                   \
    /* the logging classes and ilog */                                        \
    X(Init, "__init__")                                                       \
    X(Emit, "emit")                                                           \
    X(Levelname, "levelname")                                                 \
    X(Msg, "msg")                                                             \
    X(Pattern, "pattern")                                                     \
    X(Terminator, "terminator")                                               \
    X(Environ, "environ")                                                     \
    X(Logger, "LOGGER")                                                       \
    X(GetLogger, "getLogger")                                                 \
    X(SetLevel, "setLevel")                                                   \
    X(SetFormatter, "setFormatter")                                           \
    X(AddHandler, "addHandler")                                               \
    X(AddFilter, "addFilter")                                                 \
    X(Formatter, "Formatter")                                                 \
    X(Path, "Path")                                                           \
    X(Exists, "exists")                                                       \
    X(Parent, "parent")                                                       \
    X(Mkdir, "mkdir")                                                         \
    X(TimedRotatingFileHandler, "TimedRotatingFileHandler")                   \
    X(SuffixAttr, "suffix")                                                   \
    X(ExtMatch, "extMatch")                                                   \
    X(LinePattern, "[%(asctime)s][%(name)s][%(levelname)s] %(message)s")     \
    X(StayMarker, "[!n]")                                                     \
    X(FileMarker, "!!!")                                                      \
    X(LogSuffix, ".log")                                                      \
    X(Dot, ".")                                                               \
    X(RotatedSuffix, "%Y-%m-%d_%H-%M-%S.log")                                 \
    X(RotatedMatch, R"(^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(\.\w+)?$)")       \
    X(Utf8, "utf-8")

// Each value is the entry's position in the list above: kAbbreviate is 0, kIprint 1, kPartial 2.
// They index State's names, so inserting an entry renumbers those after it, and a stored number
// would go stale. The enum is unscoped so that a Name serves directly as an index, which also puts
// the enumerators into vesk::wenda itself. A unit may hide one inside its unnamed namespace, as
// style.cpp does with its kMode table, but outside that namespace a plain kMode is ambiguous
// there.
enum Name : std::size_t {
// Only the identifier is used here, so identifiers must be unique even where the texts differ just
// in case: kFile is "file" and kFileWord is "File", kSuffix is "SUFFIX" and kSuffixAttr is
// "suffix".
#define VESK_NAME_ENUM(id, text) k##id,
    // Each expansion ends in a comma, so kNameCount follows the last entry and equals the number
    // of entries. It has to stay last, because it sizes both kSpelling and the base of State.
    VESK_WENDA_NAMES(VESK_NAME_ENUM)
#undef VESK_NAME_ENUM
        kNameCount,
};

// Expanding the same list keeps both orders equal, so kSpelling[kTitle] is "title". A second list
// kept by hand could drift unnoticed: std::array accepts too few initialisers and fills the rest
// with null pointers. Commas and parentheses inside the string literals, as in the line and
// rotation patterns, do not split the macro's arguments.
inline constexpr std::array<const char*, kNameCount> kSpelling = {
#define VESK_NAME_SPELLING(id, text) text,
    VESK_WENDA_NAMES(VESK_NAME_SPELLING)
#undef VESK_NAME_SPELLING
};

// The objects the module holds: each is a member, visited and cleared, from
// this one list.
#define VESK_WENDA_REFS(X)                                                                    \
    X(print)             /* the built-in print, bound at load */                              \
    X(super)             /* the built-in super, bound at load */                              \
    X(partial)           /* functools.partial, as bound at load */                            \
    X(sys)               /* the platform modules the bodies use */                            \
    X(re)                                                                                     \
    X(traceback)                                                                              \
    X(logging)                                                                                \
    X(handlers)                                                                               \
    X(os)                                                                                     \
    X(pathlib)                                                                                \
    X(compile)           /* re.compile as loaded, whose results a thread may keep */          \
    X(limit_kwnames)     /* ("limit",) */                                                     \
    X(chain_kwnames)     /* ("chain",) */                                                     \
    X(log_kwnames)       /* ("title", "exclude", "timestamp") */                              \
    X(abbreviate)        /* the module's own functions and classes, recognised by identity */ \
    X(iprint)                                                                                 \
    X(printer_class)                                                                          \
    X(log_property)      /* OrbelPrint's `log`, as built at load */                           \
    X(colored_formatter) /* the logging classes, as super() inside their methods sees them */ \
    X(stream_handler)                                                                         \
    X(filter)

// Several members serve as identity marks. level_call and abbreviated look a name up in the module
// namespace at each call and take their short path only if the result is the very object held
// here; after a rebinding the test fails and the new object is called instead. These members must
// therefore keep the objects from load and not follow the namespace. If state.iprint were updated
// to a replacement, level_call would treat that replacement as the module's own function.
struct State : ModuleState<State, kNameCount> {
    // The set-up has to fill these in order: printer_class before prepare_printer, which reads
    // that class to fill log_property and log_kwnames. Both must be set before the first level
    // call. If `log` has been deleted from the class, reads_own_log finds null, and a log_property
    // that was still null would count as a match. log_kwnames also fixes the meaning of
    // LogParts::bound: index 0 is title, 1 exclude, 2 timestamp.
    VESK_STATE_REFS(VESK_WENDA_REFS)
};

// ---------------------------------------------------------------- what the units give the set-up

// text.cpp
extern const FunctionDef kAbbreviateDef;
// The extern matters: a const at namespace scope is otherwise private to its own unit, and the
// set-up could not link to it. iformat("get", ("a", "b"), {"k": "v"}) gives "@get(a, b, k=v"
// followed by the kOpenLock text. Values pass through abbreviate, which keeps up to 3 * limit
// characters unchanged: with the default 1024, a text of 3072 stays whole, while one of 3073
// becomes 1024 + 6 + 1024 = 2054. With a small limit the result can grow: "abcdefg" at limit 2
// becomes "ab......fg".
extern const FunctionDef kIformatDef;

// style.cpp: the STYLE table, and the sharing of a function's defaults
Ref build_style();
// Returns 0, or -1 with an exception set. The argument is cast to FunctionObject without a check,
// so pass only functions built from a FunctionDef. If its defaults are not a tuple, nothing is
// changed. Otherwise a new tuple replaces the old one, with the values in the same order, which
// abbreviated relies on when it reads its limit at index 0. A default list stays the same object
// and has its items replaced in place, so this must run before another thread can see it.
int share_defaults(PyObject* function);

// console.cpp
extern const FunctionDef kIprintDef;
int init_console(State& state);

// printer.cpp
extern const ClassDef kOrbelPrintClass;
// Returns 0, or -1 with an exception set. Both members are looked up in the class's own dict, so
// an inherited __init__ cannot stand in for a missing one; that case raises SystemError. The order
// packed into log_kwnames lets level_call overwrite a bound value by index: info("hi", title="X")
// starts with title, exclude, timestamp, mode, foreground, and the caller's title then replaces
// args[1] instead of being added, which would pass the keyword twice. A caller's own foreground
// raises TypeError instead, since the method sets it itself.
int prepare_printer(State& state);

// logging.cpp
extern const ClassDef kColoredFormatterClass;
// The spelling has a leading underscore: the namespace name is "_StreamHandler", reached through
// kStreamHandlerName, while the class held at load is state.stream_handler.
extern const ClassDef kStreamHandlerClass;
extern const ClassDef kFilterClass;
// A function object points to its FunctionDef and does not copy it: level_call reads
// call.function->def->name when it reports a duplicate keyword. Definitions therefore need static
// storage, as these have.
extern const FunctionDef kIlogDef;
// Unlike the other logging classes, this one has neither a Name entry nor a member in State. Code
// that has to look it up or recognise it by identity needs a line added to the matching list
// first.
extern const ClassDef kOrbelLoggerClass;

// STYLE[table][key], with STYLE read from the module namespace now.
Ref style_item(PyObject* module, const State& state, Name table, PyObject* key);

}  // namespace vesk::wenda
