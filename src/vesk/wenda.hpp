// vesk.wenda: coloured console printing, text helpers, the printer object and
// the logging classes.
#pragma once

#include "core/classes.hpp"
#include "core/module.hpp"
#include "core/text.hpp"

namespace vesk::wenda {

// Interned names the module reads from its own namespace or passes around.
enum Name : std::size_t {
    kNameAbbreviate,
    kNameCount,
};

inline constexpr std::array<const char*, kNameCount> kSpelling = {
    "abbreviate",
};

// ---------------------------------------------------------------- console printing

// Interned texts of the console printer and the printer object.
enum ConsoleName : std::size_t {
    kNameStyle,
    kNameSuffix,
    kNameIprint,
    kNamePartial,
    kNameColor2Level,
    kNameMode,
    kNameFore,
    kNameBack,
    kNameTb,
    kNameTrace,
    kNameFiles,
    kNameLines,
    kNameError,
    kNameSplit,
    kNameCompile,
    kNameSearch,
    kNameLstrip,
    kNameTracebackException,
    kNameFormat,
    kNameTimestamp,
    kNameTitle,
    kNameExclude,
    kNameLog,
    kNameForeground,
    kNameBackground,
    kNameDuring,
    kNameTraceback,
    kNameFile,
    kNameIndent,       // "\n    "
    kNameBar,          // "|"
    kNameTwoSpaces,    // "  "
    kNameCrlf,         // "\r\n"
    kNameBang,         // "!\r\n"
    kNameEscape,       // "\x1b["
    kNameSemicolon,    // ";"
    kNameM,            // "m"
    kNameOpen,         // "["
    kNameClose,        // "]"
    kNameCloseOpen,    // "]["
    kNameCloseSpace,   // "] "
    kNameCyan,
    kNameWhite,
    kNameYellow,
    kNamePurple,
    kNameRed,
    kNameBold,
    kConsoleNameCount,
};

inline constexpr std::array<const char*, kConsoleNameCount> kConsoleSpelling = {
    "STYLE", "SUFFIX", "iprint", "partial", "color2level", "mode", "fore", "back", "tb", "trace", "files", "lines",
    "error", "split", "compile", "search", "lstrip", "TracebackException", "format", "timestamp", "title", "exclude",
    "log", "foreground", "background", "During", "Traceback", "File", "\n    ", "|", "  ", "\r\n", "!\r\n", "\x1b[",
    ";", "m", "[", "]", "][", "] ", "cyan", "white", "yellow", "purple", "red", "bold",
};

struct Console {
    Names<kConsoleNameCount> names;
    Ref print;            // the built-in print, bound at load
    Ref re;               // the re module
    Ref traceback;        // the traceback module
    Ref partial;          // functools.partial, used while the module binds no `partial` of its own
    Ref limit_kwnames;    // ("limit",)
    Ref chain_kwnames;    // ("chain",)
    Ref log_kwnames;      // ("title", "exclude", "timestamp")
    Ref iprint;           // the module's own iprint, recognised for a direct call
    Ref printer_class;    // OrbelPrint, as built at load

    int init();
    int traverse(visitproc visit, void* arg)
    {
        Py_VISIT(print.get());
        Py_VISIT(re.get());
        Py_VISIT(traceback.get());
        Py_VISIT(partial.get());
        Py_VISIT(iprint.get());
        Py_VISIT(printer_class.get());
        return 0;
    }
    void clear()
    {
        print.reset();
        re.reset();
        traceback.reset();
        partial.reset();
        iprint.reset();
        printer_class.reset();
    }
};

struct State {
    Ref function_type;
    Names<kNameCount> names;
    Ref abbreviate;   // the module's own abbreviate, recognised for a direct call
    Ref ellipsis;     // "......"
    Ref comma;        // ", "
    Ref open_lock;    // ") " U+1F513 " "
    Ref empty;        // ""
    Console console;

    int traverse(visitproc visit, void* arg)
    {
        Py_VISIT(function_type.get());
        Py_VISIT(abbreviate.get());
        return console.traverse(visit, arg);
    }
    void clear()
    {
        function_type.reset();
        abbreviate.reset();
        console.clear();
    }
};

}  // namespace vesk::wenda
