// The logging classes (ColoredFormatter, _StreamHandler, Filter), the logger
// factory ilog and the logger wrapper OrbelLogger.  They derive from the
// platform's classes and reach the base methods through the built-in super,
// so a patch of a platform class, made before or after import, is honoured.
#include "wenda/wenda.hpp"

namespace vesk::wenda {

namespace {

// super(owner, self).<name>(arg), as the method body `super().name(arg)`
// of a class defined in Python would run it.
Ref call_super(const State& state, PyObject* owner, PyObject* self, PyObject* name, PyObject* arg)
{
    // Two-argument super starts the method search just after owner in the method resolution order
    // of self. Owner must be the class that defines the running method, not the type of self: with
    // the latter, a Python subclass would find this same method again and recurse without end.
    PyObject* super_args[] = {owner, self};
    Ref proxy = Ref::steal(PyObject_Vectorcall(state.super.get(), super_args, 2, nullptr));
    if (!proxy) return proxy;
    return Ref::steal(PyObject_CallMethodOneArg(proxy.get(), name, arg));
}

// The text an f-string field with no format specifier gives.
Ref text_of(const State& state, PyObject* value) { return format_plain(value, state.names[kEmpty]); }

// mapping.get(key, fallback)
Ref lookup_or(PyObject* mapping, PyObject* key, PyObject* fallback)
{
    // Only an exact dict takes the short way; a dict subclass or another mapping goes through its
    // own get, so an overridden lookup is respected. PyDict_GetItemRef hands out a new reference
    // on a hit, which is stolen here, and returns -1 with the exception set on failure.
    if (PyDict_CheckExact(mapping)) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(mapping, key, &found) < 0) return Ref();
        return found ? Ref::steal(found) : Ref::borrow(fallback);
    }
    Ref get = Ref::steal(PyObject_GetAttrString(mapping, "get"));
    if (!get) return get;
    PyObject* args[] = {key, fallback};
    return Ref::steal(PyObject_Vectorcall(get.get(), args, 2, nullptr));
}

// mapping[key]. PyDict_GetItemRef raises nothing on a miss, so a miss in an exact dict falls
// through to PyObject_GetItem, which raises the KeyError. Mappings of other types go straight
// there and keep their own __getitem__.
Ref item(PyObject* mapping, PyObject* key)
{
    if (PyDict_CheckExact(mapping)) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(mapping, key, &found) < 0) return Ref();
        if (found) return Ref::steal(found);
    }
    return Ref::steal(PyObject_GetItem(mapping, key));
}

// Stores the pattern and nothing else. The base initialiser is left to formatter_format, which
// runs it for each record with the colour worked in, so the attributes it sets do not exist before
// the first record is formatted.
PyObject* formatter_init(Call& call)
{
    const State& state = call.state<State>();
    if (PyObject_SetAttr(call.arg[0], state.names[kPattern], call.arg[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Looks up colour and label for the record's level, writes the label into the record, then
// initialises the base formatter with a coloured pattern and lets it render. The style table,
// prefix and suffix are fetched from the module on each call, so rebinding them also affects
// formatters that already exist.
PyObject* formatter_format(Call& call)
{
    const State& state = call.state<State>();
    const auto& n = state.names;
    PyObject* module = call.module();
    PyObject* self = call.arg[0];
    PyObject* record = call.arg[1];

    // The level picks the colour; an unknown level shows as white.
    Ref style = global(module, n[kStyle]);
    if (!style) return nullptr;
    Ref level2color = item(style.get(), n[kLevel2color]);
    if (!level2color) return nullptr;
    Ref levelname = Ref::steal(PyObject_GetAttr(record, n[kLevelname]));
    if (!levelname) return nullptr;
    // A custom level such as NOTICE that is missing from the table yields white, and the two
    // lookups below then use white as their key. Those go through item, so a colour missing from
    // either table raises KeyError instead of falling back.
    Ref color = lookup_or(level2color.get(), levelname.get(), n[kWhite]);
    if (!color) return nullptr;
    Ref fore_table = item(style.get(), n[kFore]);
    if (!fore_table) return nullptr;
    Ref fore = item(fore_table.get(), color.get());
    if (!fore) return nullptr;

    // The record carries the decorated name on to every later handler.
    Ref color2level = item(style.get(), n[kColor2level]);
    if (!color2level) return nullptr;
    Ref label = item(color2level.get(), color.get());
    if (!label) return nullptr;
    label = text_of(state, label.get());
    // This must stay after the colour lookup, which needs the undecorated level name.
    if (!label || PyObject_SetAttr(record, n[kLevelname], label.get()) < 0) return nullptr;

    // The colour goes into the pattern, never into the record, so uncoloured
    // handlers further on get plain text.
    Ref prefix = global(module, n[kPrefix]);
    if (!prefix || !(prefix = text_of(state, prefix.get()))) return nullptr;
    Ref fore_text = text_of(state, fore.get());
    if (!fore_text) return nullptr;
    Ref pattern = Ref::steal(PyObject_GetAttr(self, n[kPattern]));
    if (!pattern || !(pattern = text_of(state, pattern.get()))) return nullptr;
    Ref suffix = global(module, n[kSuffix]);
    if (!suffix || !(suffix = text_of(state, suffix.get()))) return nullptr;
    // The suffix closes the pattern, not the finished output: a traceback that the base format
    // appends after the message line comes out uncoloured.
    Ref line = concat({prefix.get(), fore_text.get(), n[kM], pattern.get(), suffix.get()});
    if (!line) return nullptr;

    // The base is initialised again because the colour belongs to this record, not to the
    // formatter. The line is built from the stored pattern each time, not from the previous
    // coloured line, so colour codes do not pile up.
    PyObject* owner = state.colored_formatter.get();
    if (!call_super(state, owner, self, n[kInit], line.get())) return nullptr;
    return call_super(state, owner, self, n[kFormat], record).release();
}

constexpr Param kFormatterInitParams[] = {{"self"}, {"pattern"}};
constexpr FunctionDef kFormatterInit = {.name = "__init__", .params = kFormatterInitParams, .body = formatter_init};
// Shared by format, emit and filter, so the record is call.arg[1] in all three bodies.
constexpr Param kRecordParams[] = {{"self"}, {"record"}};
constexpr FunctionDef kFormatterFormat = {
    .name = "format",
    .params = kRecordParams,
    .body = formatter_format,
    .doc = "Render the record in the colour of its level, with the decorated level name.",
};
constexpr MemberDef kFormatterMembers[] = {
    {MemberDef::Kind::Method, &kFormatterInit},
    {MemberDef::Kind::Method, &kFormatterFormat},
};

}  // namespace

// The base class is not named here: logging_subclass supplies logging.Formatter. formatter_format
// depends on that, because its super calls need a base with a matching __init__ and format.
const ClassDef kColoredFormatterClass = {
    .name = "ColoredFormatter",
    .members = kFormatterMembers,
    .doc = "Formatter that colours each line by its record's level.",
};

namespace {

// "[!n]" steers text messages only; any other message object (a number, an
// exception passed as the message, a list) is written as the platform writes
// it.
int holds_marker(PyObject* record, PyObject* marker, const State& state, Ref& msg)
{
    // msg is filled before the test so that the caller can reuse the fetched text. The result is
    // 1, 0, or -1 with an exception set. Only the raw message is examined: logging merges the
    // arguments in later, so a marker that arrives through them has no effect.
    msg = Ref::steal(PyObject_GetAttr(record, state.names[kMsg]));
    if (!msg) return -1;
    if (!PyUnicode_Check(msg.get())) return 0;
    return PySequence_Contains(msg.get(), marker);
}

// Adjusts record and handler first, then leaves the writing to the base emit. Handler.handle calls
// emit under the handler's lock, so another thread logging through it cannot change the terminator
// between the assignment and the write.
PyObject* handler_emit(Call& call)
{
    const State& state = call.state<State>();
    PyObject* self = call.arg[0];
    PyObject* record = call.arg[1];

    Ref msg;
    const int stay = holds_marker(record, state.names[kStayMarker], state, msg);
    if (stay < 0) return nullptr;
    if (stay) {
        // The count of -1 sets no limit, so repeated markers all go: "[!n]10%" becomes "10%". A
        // str subclass goes through its own replace method, which may be overridden. The change
        // stays in the record, so handlers that run later get the shortened text too.
        Ref cleaned = PyUnicode_CheckExact(msg.get())
                          ? Ref::steal(PyUnicode_Replace(msg.get(), state.names[kStayMarker], state.names[kEmpty], -1))
                          : Ref::steal(PyObject_CallMethodObjArgs(msg.get(), state.names[kReplace],
                                                                  state.names[kStayMarker], state.names[kEmpty], nullptr));
        if (!cleaned || PyObject_SetAttr(record, state.names[kMsg], cleaned.get()) < 0) return nullptr;
    }
    // Set for unmarked messages as well, because the attribute stays on the handler: after one
    // marked message the following ones would otherwise also end in a carriage return.
    // StreamHandler.emit appends self.terminator to the text it writes.
    PyObject* terminator = stay ? state.names[kCarriageReturn] : state.names[kLineFeed];
    if (PyObject_SetAttr(self, state.names[kTerminator], terminator) < 0) return nullptr;
    return call_super(state, state.stream_handler.get(), self, state.names[kEmit], record).release();
}

constexpr FunctionDef kHandlerEmit = {
    .name = "emit",
    .params = kRecordParams,
    .body = handler_emit,
    .doc = "Write the record; a message holding \"[!n]\" loses the marker and ends with a carriage return.",
};
constexpr MemberDef kHandlerMembers[] = {{MemberDef::Kind::Method, &kHandlerEmit}};

}  // namespace

// There is no __init__ among the members, so construction is that of logging.StreamHandler, which
// writes to sys.stderr when given no stream.
const ClassDef kStreamHandlerClass = {
    .name = "_StreamHandler",
    .members = kHandlerMembers,
    .doc = "Console handler whose messages may ask to stay on the current line.",
};

namespace {

// Every message takes the membership test, so a list, tuple or dict holding
// "!!!" stays off the file as a text does.  A message the test cannot be
// made on (a number, an exception passed as the message) is no container of
// the marker: it passes, and is written as the platform writes it.
PyObject* filter_filter(Call& call)
{
    const State& state = call.state<State>();
    Ref msg = Ref::steal(PyObject_GetAttr(call.arg[1], state.names[kMsg]));
    if (!msg) return nullptr;
    // For a text this is a substring test, for a list an equality test on its elements: "disk !!!"
    // and ["!!!"] are held back, while ["disk !!!"] passes.
    int marked = PySequence_Contains(msg.get(), state.names[kFileMarker]);
    if (marked < 0) {
        // Only TypeError, which an object without membership support raises, counts as unmarked.
        // An error of another kind, raised for instance by a custom __contains__, goes on to the
        // caller.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        PyErr_Clear();
        marked = 0;
    }
    return PyBool_FromLong(!marked);
}

constexpr FunctionDef kFilterFilter = {
    .name = "filter",
    .params = kRecordParams,
    .body = filter_filter,
    .doc = "False for a record whose message holds \"!!!\" (console only).",
};
constexpr MemberDef kFilterMembers[] = {{MemberDef::Kind::Method, &kFilterFilter}};

}  // namespace

const ClassDef kFilterClass = {
    .name = "Filter",
    .members = kFilterMembers,
    .doc = "Keeps records marked \"!!!\" away from the handler that carries it.",
};

namespace {

// Setters such as setLevel return None, so their callers test the result only for null, which
// means that the call raised.
Ref call_method(PyObject* object, PyObject* name, PyObject* arg)
{
    return Ref::steal(PyObject_CallMethodOneArg(object, name, arg));
}

// Each handler gets its level and formatter before addHandler, so no record reaches it half
// configured. Classes are looked up by name at each call, this module's own through the module and
// the platform's through logging, so a replaced class is used from the next call on.
PyObject* ilog(Call& call)
{
    const State& state = call.state<State>();
    PyObject* module = call.module();
    PyObject* name = call.arg[0];
    PyObject* logdir = call.arg[1];
    PyObject* level = call.arg[2];
    PyObject* when = call.arg[3];
    PyObject* count = call.arg[4];

    Ref environ = Ref::steal(PyObject_GetAttr(state.os.get(), state.names[kEnviron]));
    // orbel_init reads its prefix from this variable, so wrappers created after this call hang
    // below this name.
    if (!environ || PyObject_SetItem(environ.get(), state.names[kLogger], name) < 0) return nullptr;
    Ref logger = call_method(state.logging.get(), state.names[kGetLogger], name);
    if (!logger) return nullptr;

    Ref handler_class = global(module, state.names[kStreamHandlerName]);
    if (!handler_class) return nullptr;
    Ref console = Ref::steal(PyObject_CallNoArgs(handler_class.get()));
    if (!console || !call_method(console.get(), state.names[kSetLevel], level)) return nullptr;
    Ref formatter_class = global(module, state.names[kColoredFormatterName]);
    if (!formatter_class) return nullptr;
    Ref colored = Ref::steal(PyObject_CallOneArg(formatter_class.get(), state.names[kLinePattern]));
    if (!colored || !call_method(console.get(), state.names[kSetFormatter], colored.get())) return nullptr;
    // A logger runs its handlers in the order they were added. With the console first, the file
    // handler sees the record as the console left it: with the decorated level name and without
    // the "[!n]" marker.
    if (!call_method(logger.get(), state.names[kAddHandler], console.get())) return nullptr;

    // The length macro needs a real str, which the Check::Str on this parameter asks for.
    // orbel_init passes an empty text to get a console-only logger.
    if (PyUnicode_GET_LENGTH(when) != 0) {
        Ref path_type = Ref::steal(PyObject_GetAttr(state.pathlib.get(), state.names[kPath]));
        if (!path_type) return nullptr;
        Ref folder = Ref::steal(PyObject_CallOneArg(path_type.get(), logdir));
        if (!folder) return nullptr;
        Ref file_name = concat({name, state.names[kLogSuffix]});
        if (!file_name) return nullptr;
        // This is the slash operator of Path. With the default arguments it gives log/Server.log.
        Ref path = Ref::steal(PyNumber_TrueDivide(folder.get(), file_name.get()));
        if (!path) return nullptr;
        Ref exists = Ref::steal(PyObject_CallMethodNoArgs(path.get(), state.names[kExists]));
        if (!exists) return nullptr;
        const int present = PyObject_IsTrue(exists.get());
        if (present < 0) return nullptr;
        // The file handler opens its file on construction and creates no folders, so a missing
        // folder has to be made first. exist_ok covers a folder that is there without the file, or
        // that another process makes in the meantime.
        if (!present) {
            Ref parent = Ref::steal(PyObject_GetAttr(path.get(), state.names[kParent]));
            if (!parent) return nullptr;
            Ref mkdir = Ref::steal(PyObject_GetAttr(parent.get(), state.names[kMkdir]));
            Ref options = Ref::steal(Py_BuildValue("{s:O,s:O}", "parents", Py_True, "exist_ok", Py_True));
            if (!mkdir || !options) return nullptr;
            Ref no_args = Ref::steal(PyTuple_New(0));
            if (!no_args || !Ref::steal(PyObject_Call(mkdir.get(), no_args.get(), options.get()))) return nullptr;
        }

        Ref file_class = Ref::steal(PyObject_GetAttr(state.handlers.get(), state.names[kTimedRotatingFileHandler]));
        if (!file_class) return nullptr;
        // With the defaults "H" and 100 the file turns over hourly and the hundred newest rotated
        // files are kept; a count of 0 turns deletion off.
        Ref options = Ref::steal(Py_BuildValue("{s:O,s:O,s:O,s:O}", "filename", path.get(), "when", when,
                                               "backupCount", count, "encoding", state.names[kUtf8]));
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!options || !no_args) return nullptr;
        Ref file = Ref::steal(PyObject_Call(file_class.get(), no_args.get(), options.get()));
        if (!file) return nullptr;
        // The constructor picks suffix and extMatch to suit its rotation unit, so both are
        // replaced after it has run. They must agree: suffix forms the names of rotated files, and
        // extMatch recognises those names when old files are deleted. A file it does not match is
        // not removed.
        if (PyObject_SetAttr(file.get(), state.names[kSuffixAttr], state.names[kRotatedSuffix]) < 0) return nullptr;
        Ref ext_match = call_method(state.re.get(), state.names[kCompile], state.names[kRotatedMatch]);
        if (!ext_match || PyObject_SetAttr(file.get(), state.names[kExtMatch], ext_match.get()) < 0) return nullptr;
        if (!call_method(file.get(), state.names[kSetLevel], level)) return nullptr;
        Ref plain_class = Ref::steal(PyObject_GetAttr(state.logging.get(), state.names[kFormatter]));
        if (!plain_class) return nullptr;
        // The line pattern is the console's, but the platform's own formatter uses it as it
        // stands, without adding colour codes.
        Ref plain = Ref::steal(PyObject_CallOneArg(plain_class.get(), state.names[kLinePattern]));
        if (!plain || !call_method(file.get(), state.names[kSetFormatter], plain.get())) return nullptr;
        Ref filter_class = global(module, state.names[kFilterName]);
        if (!filter_class) return nullptr;
        // The filter sits on the file handler, not on the logger, so marked records still reach
        // the console. The argument becomes the name of the base Filter, which filter_filter does
        // not consult.
        Ref filter = Ref::steal(PyObject_CallOneArg(filter_class.get(), state.names[kFile]));
        if (!filter || !call_method(file.get(), state.names[kAddFilter], filter.get())) return nullptr;
        if (!call_method(logger.get(), state.names[kAddHandler], file.get())) return nullptr;
    }

    // A logger without a level of its own takes its parent's, by default WARNING from the root,
    // and would drop INFO records before a handler saw them. Child loggers without a level inherit
    // this one.
    if (!call_method(logger.get(), state.names[kSetLevel], level)) return nullptr;
    return logger.release();
}

// The order here fixes the call.arg indices that ilog reads. Default::given() leaves the default
// of level to whoever makes the function: bind_names passes logging.INFO.
constexpr Param kIlogParams[] = {
    {"name", Check::Str, "str", Default::str("Server")},
    {"logdir", Check::Any, "str | Path", Default::str("./log")},
    {"level", Check::Int, "int", Default::given()},
    {"when", Check::Str, "str", Default::str("H")},
    {"count", Check::Int, "int", Default::integer_(100)},
};

}  // namespace

const FunctionDef kIlogDef = {
    .name = "ilog",
    .params = kIlogParams,
    .body = ilog,
    .returns = "logging.Logger",
    .doc = "Return the logger `name` with a coloured console handler and, unless `when` is empty, a file handler\n"
           "rotating `logdir`/`name`.log every `when` and keeping `count` old files; publish `name` in LOGGER.",
};

namespace {

// Takes the main logger's name from LOGGER, or sets one up under parent, then appends child and
// stores the resulting logger on self. Parent counts only while LOGGER is missing: with LOGGER set
// to Server, child "db" gives Server.db whatever parent says.
PyObject* orbel_init(Call& call)
{
    const State& state = call.state<State>();
    PyObject* self = call.arg[0];
    PyObject* child = call.arg[1];
    PyObject* parent = call.arg[2];

    Ref environ = Ref::steal(PyObject_GetAttr(state.os.get(), state.names[kEnviron]));
    if (!environ) return nullptr;
    Ref prefix = Ref::steal(PyObject_GetItem(environ.get(), state.names[kLogger]));
    if (!prefix) {
        // Only a missing variable leads to the fallback; other failures reach the caller.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
        // No main logger yet: this component sets up a console-only one.
        prefix = Ref::borrow(parent);
        if (PyObject_SetItem(environ.get(), state.names[kLogger], parent) < 0) return nullptr;
        Ref setup = global(call.module(), state.names[kIlog]);
        if (!setup) return nullptr;
        Ref options = Ref::steal(Py_BuildValue("{s:O,s:s}", "name", parent, "when", ""));
        Ref no_args = Ref::steal(PyTuple_New(0));
        // The returned logger can be dropped: logging keeps it registered, and getLogger gives the
        // same object for the same name.
        if (!options || !no_args || !Ref::steal(PyObject_Call(setup.get(), no_args.get(), options.get())))
            return nullptr;
    }
    Ref name = PyUnicode_GET_LENGTH(child) == 0
                   ? prefix.copy()
                   : Ref::steal(PyUnicode_Concat(prefix.get(), state.names[kDot]));
    // An empty child means the main logger itself. Otherwise the dotted name makes the new logger
    // its descendant, so records travel up to the handlers that ilog attached and it needs none of
    // its own.
    if (name && PyUnicode_GET_LENGTH(child) != 0) name = Ref::steal(PyUnicode_Concat(name.get(), child));
    if (!name) return nullptr;
    Ref logger = call_method(state.logging.get(), state.names[kGetLogger], name.get());
    if (!logger || PyObject_SetAttr(self, state.names[kLog], logger.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

constexpr Param kOrbelInitParams[] = {
    {"self"},
    {"child", Check::Str, "str"},
    {"parent", Check::Str, "str", Default::str("VESK")},
};
constexpr FunctionDef kOrbelInit = {.name = "__init__", .params = kOrbelInitParams, .body = orbel_init};

// The wrapped logger's method of that level, called with the arguments as
// given; the caller gets its message back.
template <Name Level>
PyObject* orbel_level(Call& call)
{
    const State& state = call.state<State>();
    PyObject* message = call.arg[1];
    Ref logger = Ref::steal(PyObject_GetAttr(call.arg[0], state.names[kLog]));
    if (!logger) return nullptr;
    Ref done;
    // Without extra arguments the call needs no tuple. Both containers are read without a null
    // test, so a function using this body has to declare varargs and varkw, as VESK_LEVEL_METHOD
    // does.
    if (PyTuple_GET_SIZE(call.varargs.get()) == 0 && PyDict_GET_SIZE(call.varkw.get()) == 0) {
        PyObject* args[] = {logger.get(), message};
        // The offset flag lets the call overwrite args[0] for a while. That is allowed because the
        // array is local and the reference is owned by logger, not by the array.
        done = Ref::steal(PyObject_VectorcallMethod(state.names[Level], args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    } else {
        Ref method = Ref::steal(PyObject_GetAttr(logger.get(), state.names[Level]));
        if (!method) return nullptr;
        const Py_ssize_t extra = PyTuple_GET_SIZE(call.varargs.get());
        // The message takes slot 0 and the extras follow: for info("%d of %d", 3, 5), extra is 2
        // and the tuple holds three items. PyTuple_SET_ITEM steals a reference, hence the new one
        // for each item.
        Ref args = Ref::steal(PyTuple_New(extra + 1));
        if (!args) return nullptr;
        PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(message));
        for (Py_ssize_t i = 0; i < extra; ++i)
            PyTuple_SET_ITEM(args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(call.varargs.get(), i)));
        done = Ref::steal(PyObject_Call(method.get(), args.get(), call.varkw.get()));
    }
    if (!done) return nullptr;
    // The message goes back as it was passed, without the arguments merged in.
    return Py_NewRef(message);
}

constexpr Param kMessageParams[] = {{"self"}, {"message"}};
// The first argument gives the Python name, the second selects the logger method that is called,
// so both must stand for the same level.
#define VESK_LEVEL_METHOD(method, level)                                                                    \
    constexpr FunctionDef kOrbel_##method = {                                                               \
        .name = #method, .params = kMessageParams, .body = orbel_level<level>, .varargs = "args",           \
        .varkw = "kwds", .doc = "Log `message` at this level through the wrapped logger; return it.",     \
    };
// A further level needs a line here and an entry in kOrbelMembers, which is what puts the function
// into the class.
VESK_LEVEL_METHOD(debug, kDebug)
VESK_LEVEL_METHOD(info, kInfo)
VESK_LEVEL_METHOD(warning, kWarning)
VESK_LEVEL_METHOD(error, kError)
VESK_LEVEL_METHOD(critical, kCritical)
#undef VESK_LEVEL_METHOD

constexpr MemberDef kOrbelMembers[] = {
    {MemberDef::Kind::Method, &kOrbelInit},
    {MemberDef::Kind::Method, &kOrbel_debug},
    {MemberDef::Kind::Method, &kOrbel_info},
    {MemberDef::Kind::Method, &kOrbel_warning},
    {MemberDef::Kind::Method, &kOrbel_error},
    {MemberDef::Kind::Method, &kOrbel_critical},
};

}  // namespace

// It wraps a logger instead of deriving from one, so other logger methods, such as setLevel, are
// reached through the attribute that orbel_init sets.
const ClassDef kOrbelLoggerClass = {
    .name = "OrbelLogger",
    .members = kOrbelMembers,
    .doc = "A component's logger below the main logger named by LOGGER (set up console-only when missing).",
};

}  // namespace vesk::wenda
