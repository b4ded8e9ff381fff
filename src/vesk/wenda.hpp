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
    kNamePatternMemo,  // key of the per-thread pattern memo
    kConsoleNameCount,
};

inline constexpr std::array<const char*, kConsoleNameCount> kConsoleSpelling = {
    "STYLE", "SUFFIX", "iprint", "partial", "color2level", "mode", "fore", "back", "tb", "trace", "files", "lines",
    "error", "split", "compile", "search", "lstrip", "TracebackException", "format", "timestamp", "title", "exclude",
    "log", "foreground", "background", "During", "Traceback", "File", "\n    ", "|", "  ", "\r\n", "!\r\n", "\x1b[",
    ";", "m", "[", "]", "][", "] ", "cyan", "white", "yellow", "purple", "red", "bold", "vesk.wenda.iprint.pattern",
};

struct Console {
    Names<kConsoleNameCount> names;
    Ref print;            // the built-in print, bound at load
    Ref re;               // the re module
    Ref compile;          // re.compile as loaded, whose results may be kept per thread
    Ref traceback;        // the traceback module
    Ref partial;          // functools.partial, used while the module binds no `partial` of its own
    Ref limit_kwnames;    // ("limit",)
    Ref chain_kwnames;    // ("chain",)
    Ref log_kwnames;      // ("title", "exclude", "timestamp")
    Ref iprint;           // the module's own iprint, recognised for a direct call
    Ref printer_class;    // OrbelPrint, as built at load
    Ref log_property;     // its `log` property, as built at load

    int init();
    int traverse(visitproc visit, void* arg)
    {
        Py_VISIT(print.get());
        Py_VISIT(re.get());
        Py_VISIT(compile.get());
        Py_VISIT(traceback.get());
        Py_VISIT(partial.get());
        Py_VISIT(iprint.get());
        Py_VISIT(printer_class.get());
        Py_VISIT(log_property.get());
        return 0;
    }
    void clear()
    {
        print.reset();
        re.reset();
        compile.reset();
        traceback.reset();
        partial.reset();
        iprint.reset();
        printer_class.reset();
        log_property.reset();
    }
};

// ---------------------------------------------------------------- logging
// Names the logging classes read, and the platform objects they build on.
enum LogName : std::size_t {
    kLogStyle,
    kLogPrefix,
    kLogSuffix,
    kLogLevel2color,
    kLogFore,
    kLogColor2level,
    kLogLevelname,
    kLogMsg,
    kLogPattern,
    kLogTerminator,
    kLogInit,
    kLogFormat,
    kLogEmit,
    kLogGet,
    kLogReplace,
    kLogEnviron,
    kLogLogger,
    kLogGetLogger,
    kLogSetLevel,
    kLogSetFormatter,
    kLogAddHandler,
    kLogAddFilter,
    kLogFormatter,
    kLogStreamHandlerName,
    kLogColoredFormatterName,
    kLogFilterName,
    kLogIlog,
    kLogPath,
    kLogExists,
    kLogParent,
    kLogMkdir,
    kLogTimedRotatingFileHandler,
    kLogSuffixAttr,
    kLogExtMatch,
    kLogCompile,
    kLogLog,
    kLogDebug,
    kLogInfo,
    kLogWarning,
    kLogError,
    kLogCritical,
    kLogStyleAttr,
    kLogFmt,
    kLogDatefmt,
    kLogDefaults,
    kLogAsctimeSearch,
    kLogUsesTime,
    kLogFormatTime,
    kLogFormatMessage,
    kLogPrivateFormat,
    kLogGetMessage,
    kLogMessage,
    kLogAsctime,
    kLogConverter,
    kLogCreated,
    kLogDefaultTimeFormat,
    kLogDefaultMsecFormat,
    kLogMsecs,
    kLogTime,
    kLogStrftime,
    kLogExcInfo,
    kLogExcText,
    kLogFormatException,
    kLogStackInfo,
    kLogFormatStack,
    kLogDict,
    kLogArgs,
    kLogFind,
    kLogStyles,
    kLogPercent,
    kLogNameCount,
};

inline constexpr std::array<const char*, kLogNameCount> kLogSpelling = {
    "STYLE", "PREFIX", "SUFFIX", "level2color", "fore", "color2level", "levelname", "msg", "pattern",
    "terminator", "__init__", "format", "emit", "get", "replace", "environ", "LOGGER", "getLogger", "setLevel",
    "setFormatter", "addHandler", "addFilter", "Formatter", "_StreamHandler", "ColoredFormatter", "Filter", "ilog",
    "Path", "exists", "parent", "mkdir", "TimedRotatingFileHandler", "suffix", "extMatch", "compile", "log",
    "debug", "info", "warning", "error", "critical", "_style", "_fmt", "datefmt", "_defaults", "asctime_search",
    "usesTime", "formatTime", "formatMessage", "_format", "getMessage", "message", "asctime", "converter", "created",
    "default_time_format", "default_msec_format", "msecs", "time", "strftime", "exc_info", "exc_text",
    "formatException", "stack_info", "formatStack", "__dict__", "args", "find", "_STYLES", "%",
};

struct LogState {
    Names<kLogNameCount> names;
    Ref logging;            // the platform modules, imported at load
    Ref handlers;           // logging.handlers
    Ref os;
    Ref re;
    Ref pathlib;
    Ref colored_formatter;  // our classes, as super() inside their methods sees them
    Ref stream_handler;
    Ref filter;
    Ref line_pattern;       // "[%(asctime)s][%(name)s][%(levelname)s] %(message)s"
    Ref white;              // colour of a level without one of its own
    Ref stay_marker;        // "[!n]"
    Ref file_marker;        // "!!!"
    Ref carriage_return;
    Ref line_feed;
    Ref m;                  // "m", closing an SGR sequence
    Ref log_suffix;         // ".log"
    Ref dot;
    Ref rotated_suffix;     // the rotated files' date suffix, and its pattern
    Ref rotated_match;
    Ref utf8;
    Ref file_filter_name;   // "file"
    Ref percent_style;      // logging.PercentStyle and logging.LogRecord, as loaded
    Ref log_record;
    Ref asctime_search;     // PercentStyle.asctime_search, as loaded
    bool inline_base = false;  // the base format may run inlined (see formatter_format)

    int traverse(visitproc visit, void* arg)
    {
        Py_VISIT(colored_formatter.get());
        Py_VISIT(stream_handler.get());
        Py_VISIT(filter.get());
        return 0;
    }
    void clear()
    {
        colored_formatter.reset();
        stream_handler.reset();
        filter.reset();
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
    PyObject* at = nullptr;          // "@", "(" and "=": immortal, never released
    PyObject* open_paren = nullptr;
    PyObject* equals = nullptr;
    LogState log;

    int traverse(visitproc visit, void* arg)
    {
        Py_VISIT(function_type.get());
        Py_VISIT(abbreviate.get());
        if (int error = console.traverse(visit, arg)) return error;
        return log.traverse(visit, arg);
    }
    void clear()
    {
        function_type.reset();
        abbreviate.reset();
        console.clear();
        log.clear();
    }
};

}  // namespace vesk::wenda
