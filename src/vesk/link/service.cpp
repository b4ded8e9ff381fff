// Services: what a remote name reaches, the call, and the answer.
//
// A registered function answers for its own name and nothing else does: a
// registered object or class is never called itself.  A registered object
// answers "name.method" for the functions defined in the class body of its
// class or of a base outside the standard library (plain functions bound to
// the object, static methods, class methods); a registered class answers for
// its static and class methods only.  Finding a method reads class
// namespaces alone, so no descriptor, property or __getattr__ of the object
// runs, and no name beginning with "_" is reached.
//
// A loop keeps what it found per name and checks at every call that it
// still answers: the owner keeps its class, the namespace its entry, and no
// class before it gains the name.  set_services() starts every cache afresh.
#include "service.hpp"

#include <memory>
#include <new>

namespace vesk::link {

// ---------------------------------------------------------------- fault texts

Ref describe(PyObject* error, const char* prefix)
{
    // The result is "TypeName: " followed by `prefix` and the error's own text. An empty Ref means
    // a Python error is set.
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(error)));
    if (!type_name) return {};
    Ref plain = Ref::steal(PyUnicode_New(0, 0));  // format(error, ""), as an f-string formats it
    if (!plain) return {};
    // This can run the error's own Python __format__ or __str__, which may raise. An Exception
    // from it leaves the type name alone as the answer, while a KeyboardInterrupt or SystemExit is
    // passed on to the caller.
    Ref text = Ref::steal(PyObject_Format(error, plain.get()));
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
        PyErr_Clear();
        return type_name;
    }
    return Ref::steal(PyUnicode_FromFormat("%U: %s%U", type_name.get(), prefix, text.get()));
}

namespace {

// Decides what may answer for its own registered name. A class, or an instance that merely has
// __call__, fails this test, and find() then reports it as no method. The last case goes by the
// type's name, not by its identity.
bool is_function(PyObject* target)
{
    return PyFunction_Check(target) || PyCFunction_Check(target) || PyMethod_Check(target) ||
           std::strcmp(Py_TYPE(target)->tp_name, "vesk.function") == 0;
}

}  // namespace

namespace {

constexpr Py_ssize_t kFaultText = 1000;  // characters of a fault's text
constexpr Py_ssize_t kEchoedText = 256;  // characters of a message id given back in a fault

// Whether a fault gives `msgid` back: only an id whose frame stays small.
bool echoed(PyObject* msgid)
{
    // The JSON text of these has a small bound. Booleans need their own test because
    // PyLong_CheckExact is false for True and False.
    if (msgid == Py_None || PyBool_Check(msgid) || PyFloat_CheckExact(msgid)) return true;
    if (PyLong_CheckExact(msgid)) {
        int overflow = 0;
        // Too large an int sets `overflow` to 1 or -1 without raising, so there is no error to
        // clear. An id that fits has at most 20 characters.
        PyLong_AsLongLongAndOverflow(msgid, &overflow);
        return overflow == 0;
    }
    // Any other kind of id, such as a list or a dict, is refused here too, and the fault then
    // carries None in its place.
    return PyUnicode_CheckExact(msgid) && PyUnicode_GET_LENGTH(msgid) <= kEchoedText;
}

}  // namespace

// Made once, and small: the text cut short, an id that could be long left out.
int fault_frame(const State& state, PyObject* msgid, PyObject* text, std::size_t max_frame, Buffer& out)
{
    // `shorter` holds a reference of its own in both cases, so the cut copy and the caller's text
    // are released alike.
    Ref shorter = Ref::borrow(text);
    if (PyUnicode_Check(text) && PyUnicode_GET_LENGTH(text) > kFaultText) {
        shorter = Ref::steal(PyUnicode_Substring(text, 0, kFaultText));
        if (!shorter) return -1;
    }
    // The frame is a triple: the fault mark, the id (None when it is not echoed) and the text.
    Ref message = Ref::steal(PyTuple_Pack(3, state.fault.get(), echoed(msgid) ? msgid : Py_None, shorter.get()));
    if (!message) return -1;
    out.clear();
    if (encode_frame(out, message.get(), max_frame) == 0) return 0;
    // Only a ValueError leads to the second attempt. Anything else, such as a MemoryError, stays
    // set for the caller.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
    // A limit too small for even that: the fault goes out all the same.
    PyErr_Clear();
    // The buffer is emptied again so that nothing of the failed attempt precedes the new frame.
    out.clear();
    return encode_frame(out, message.get(), kMaxFrame);
}

int fault_frame(const State& state, PyObject* msgid, const char* text, std::size_t max_frame, Buffer& out)
{
    Ref value = Ref::steal(PyUnicode_FromString(text));
    return value ? fault_frame(state, msgid, value.get(), max_frame, out) : -1;
}

// Builds a fault from bytes alone: the head prepared in hub_new, the text, and the closing quote
// and bracket. The text is copied without JSON escaping, so callers must pass plain text with no
// quote, backslash or control character. False means no frame was made and no Python error is left
// set.
bool plain_fault(const HubObject* hub, const char* text, Buffer& out)
{
    const Buffer& head = *hub->fault_head;
    const std::size_t n = std::strlen(text);
    // `head` is a header plus the payload up to the text's opening quote. With 10 payload bytes in
    // it and a text of 4, the payload is 10 + 4 + 2 = 16 bytes.
    const std::size_t payload = head.size() - kHeader + n + 2;
    out.clear();
    if (!out.reserve(kHeader + payload)) {
        PyErr_Clear();  // no interpreter here: the caller just loses the connection
        return false;
    }
    out.put(const_cast<Buffer&>(head).data(), head.size());
    // The header copied with `head` carries the length of the empty-text frame it was cut from, so
    // it is overwritten with this payload's length.
    store_header(out.data(), static_cast<std::uint32_t>(payload));
    out.put(text, n);
    out.put("\"]", 2);
    return true;
}

// ---------------------------------------------------------------- finding

namespace {

// A class's MRO, past any metaclass.
Ref mro_of(const State& state, PyObject* cls)
{
    // Calls the descriptor's getter directly with the class as its instance. An ordinary attribute
    // look-up would ask the metaclass first and could run its code.
    descrgetfunc get = Py_TYPE(state.mro_getter.get())->tp_descr_get;
    return Ref::steal(get(state.mro_getter.get(), cls, reinterpret_cast<PyObject*>(Py_TYPE(cls))));
}

// Whether `module` (a namespace's __module__) names the standard library.
int in_stdlib(const State& state, PyObject* module)
{
    // -1 means no dot and -2 an error. "json.decoder" is looked up as "json", and a name without a
    // dot is looked up whole, so "jsonx" does not match "json".
    const Py_ssize_t dot = PyUnicode_FindChar(module, '.', 0, PyUnicode_GET_LENGTH(module), 1);
    if (dot == -2) return -1;
    Ref top = dot < 0 ? Ref::borrow(module) : Ref::steal(PyUnicode_Substring(module, 0, dot));
    if (!top) return -1;
    return PySet_Contains(state.stdlib.get(), top.get());
}

// Fills `found` with what answers `name` on instances of `cls` (how: 0
// bound to the instance, 1 not bound, 2 bound to the class).  0: nothing
// served; 1: found; -1: an error.
int served(const State& state, PyObject* cls, PyObject* name, Answerer::Found& found, int& how)
{
    // Walks the MRO reading each class's own dict, and stops at the first one that holds `name`,
    // whether or not that entry can be served. `found` is filled just before returning 1; `owner`,
    // `cls` and `bind` are left to find().
    Ref mro = mro_of(state, cls);
    if (!mro) return -1;
    if (!PyTuple_Check(mro.get())) return 0;
    std::vector<Ref> before;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* klass = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_Check(klass)) return 0;
        Ref ns = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(klass)));
        if (!ns) return -1;
        PyObject* got = nullptr;
        if (PyDict_GetItemRef(ns.get(), name, &got) < 0) return -1;
        Ref entry = Ref::steal(got);
        if (!entry) {
            // Namespaces passed over are kept so that current() can later notice if one of them
            // gains the name and so shadows this entry.
            before.push_back(std::move(ns));
            continue;
        }
        // The first class that has the name decides, as attribute look-up would.
        if (PyDict_GetItemRef(ns.get(), state.names[kNameModule], &got) < 0) return -1;
        Ref module = Ref::steal(got);
        if (!module || !PyUnicode_CheckExact(module.get())) return 0;  // object's and the built-ins'
        const int stdlib = in_stdlib(state, module.get());
        // A hit in the standard library ends the search with nothing served. A later class in the
        // MRO is not tried, since attribute look-up would not reach it either.
        if (stdlib != 0) return stdlib < 0 ? -1 : 0;
        // `entry` stays the raw object from the namespace, wrapper included, because current()
        // compares identities with it. `function` is what gets called.
        Ref function = entry.copy();
        how = 0;
        // The type must match exactly. An instance of a subclass of staticmethod or classmethod
        // goes on to the plain function test and is refused there.
        if (Py_IS_TYPE(entry.get(), &PyStaticMethod_Type) || Py_IS_TYPE(entry.get(), &PyClassMethod_Type)) {
            how = Py_IS_TYPE(entry.get(), &PyStaticMethod_Type) ? 1 : 2;
            function = Ref::steal(PyObject_GetAttr(entry.get(), state.names[kNameFunc]));
            if (!function) return -1;
        }
        else if (!PyFunction_Check(entry.get())) {
            return 0;  // a property or any other attribute
        }
        // A static or class method may wrap any callable, for instance a built-in or a class.
        // Those are refused here.
        if (!PyFunction_Check(function.get())) return 0;
        found.function = std::move(function);
        found.namespace_ = std::move(ns);
        found.entry = std::move(entry);
        found.name = Ref::borrow(name);
        // When the first class of the MRO holds the name, nothing comes ahead of it to shadow it,
        // so the MRO need not be kept or checked again.
        if (!before.empty()) {
            found.before = std::move(before);
            found.mro = std::move(mro);
            found.mro_of = Ref::borrow(cls);
        }
        return 1;
    }
    return 0;
}

// Fills `found` for `method`; -1 with LookupError (or another error) set.
int find(const State& state, PyObject* services, PyObject* method, Answerer::Found& found)
{
    // The whole name is tried first, so a function registered as "a.b" is found before "a.b" is
    // read as method b of a. Only when the whole name is not a key is it split at its first dot.
    PyObject* got = nullptr;
    if (PyDict_GetItemRef(services, method, &got) < 0) return -1;
    Ref target = Ref::steal(got);
    if (target) {
        // A registered key that is not a function drops through to the LookupError without being
        // split.
        if (is_function(target.get())) {
            found.function = std::move(target);
            return 0;
        }
    }
    else {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(method);
        const Py_ssize_t dot = PyUnicode_FindChar(method, '.', 0, length, 1);
        if (dot == -2) return -1;
        // Both sides of the dot must be non-empty, which also makes reading the attribute's first
        // character below valid. For "files.read", dot is 5 and length 10: the name is characters
        // 0 to 4 and the attribute 6 to 9.
        if (dot > 0 && dot + 1 < length) {
            Ref name = Ref::steal(PyUnicode_Substring(method, 0, dot));
            Ref attribute = name ? Ref::steal(PyUnicode_Substring(method, dot + 1, length)) : Ref();
            if (!attribute) return -1;
            // A second dot refuses the name, so "a.b.c" does not walk from a through b to c. It
            // answers only if it is itself a registered key.
            const Py_ssize_t more = PyUnicode_FindChar(attribute.get(), '.', 0, length - dot - 1, 1);
            if (more == -2) return -1;
            if (PyDict_GetItemRef(services, name.get(), &got) < 0) return -1;
            Ref owner = Ref::steal(got);
            if (owner && more < 0 && PyUnicode_READ_CHAR(attribute.get(), 0) != '_') {
                int how = 0;
                if (PyType_Check(owner.get())) {
                    // A registered class: its static and class methods, never its constructor.
                    const int has = served(state, owner.get(), attribute.get(), found, how);
                    if (has < 0) return -1;
                    // A plain function of the class (how 0) needs an instance, and there is none
                    // here.
                    if (has && how != 0) {
                        // `bind` must be taken before `owner` is moved on the next line. It stays
                        // empty for a static method.
                        found.bind = how == 1 ? Ref() : owner.copy();
                        found.owner = std::move(owner);
                        return 0;
                    }
                }
                else {
                    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(owner.get()));
                    const int has = served(state, cls, attribute.get(), found, how);
                    if (has < 0) return -1;
                    if (has) {
                        found.bind = how == 0 ? owner.copy() : how == 1 ? Ref() : Ref::borrow(cls);
                        // Records the class the object had when found, so that current() notices a
                        // later assignment to its __class__. For a registered class `cls` stays
                        // empty and that check is skipped.
                        found.cls = Ref::borrow(cls);
                        found.owner = std::move(owner);
                        return 0;
                    }
                }
            }
        }
    }
    // served() may have filled `found` with a plain function of a registered class before it was
    // turned down, so everything is dropped before failing.
    found = Answerer::Found{};
    PyErr_Format(PyExc_LookupError, "no method %R on this server", method);
    return -1;
}

// Whether an entry found earlier still answers its name; -1 with an error.
int current(const State& state, const Answerer::Found& found)
{
    // A registered function can change only through set_services(), which clears the caches, so
    // there is nothing more to compare.
    if (!found.namespace_) return 1;  // a registered function
    if (found.cls && reinterpret_cast<PyObject*>(Py_TYPE(found.owner.get())) != found.cls.get()) return 0;
    PyObject* got = nullptr;
    if (PyDict_GetItemRef(found.namespace_.get(), found.name.get(), &got) < 0) return -1;
    Ref now = Ref::steal(got);
    // Identity is enough, because `found` holds a reference to the old entry and its address
    // cannot be reused. A deleted name gives null here and so also counts as changed.
    if (now.get() != found.entry.get()) return 0;
    if (found.before.empty()) return 1;
    Ref mro = mro_of(state, found.mro_of.get());
    if (!mro) return -1;
    // Assigning to __bases__ builds a new MRO tuple. `found` keeps the old one alive, so the same
    // address means the same tuple.
    if (mro.get() != found.mro.get()) return 0;
    // With classes B then A and the method found in A, defining it on B later makes the entry
    // stale, although A's namespace has not changed.
    for (const Ref& ns : found.before) {
        const int has = PyDict_Contains(ns.get(), found.name.get());
        if (has != 0) return has < 0 ? -1 : 0;
    }
    return 1;
}

}  // namespace

// Calls `function` with `bind`, when not null, ahead of the positional arguments. Returns a new
// reference, or null with the error set. `args` must be a list or a tuple, as the macros below
// read its storage unchecked.
PyObject* invoke(PyObject* function, PyObject* bind, PyObject* args, PyObject* kwds)
{
    constexpr Py_ssize_t kStackArgs = 15;  // calls with more positional arguments build a tuple
    const bool bound = bind != nullptr;
    const Py_ssize_t nargs = PySequence_Fast_GET_SIZE(args);
    PyObject** items = PySequence_Fast_ITEMS(args);  // the decoded request's own, which no other thread sees
    if (PyDict_GET_SIZE(kwds) == 0 && nargs <= kStackArgs) {
        // One spare slot, one for `bind`, then up to 15 arguments. The references are borrowed:
        // `args` and the caller's `bind` must outlive the call.
        PyObject* stack[kStackArgs + 2];
        stack[1] = bind;
        for (Py_ssize_t i = 0; i < nargs; ++i) stack[2 + i] = items[i];
        // PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite the slot before `start` for a
        // while, so there must be one. Bound with 3 arguments, they run from stack[1] to stack[4]
        // with stack[0] spare; unbound, they start at stack[2] and the unused bind slot is the
        // spare.
        PyObject** start = bound ? stack + 1 : stack + 2;
        const std::size_t count = static_cast<std::size_t>(nargs + (bound ? 1 : 0));
        return PyObject_Vectorcall(function, start, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    // A plain pointer, not a Ref: this frame is on the stack while the call runs.
    PyObject* positional = PyTuple_New(nargs + (bound ? 1 : 0));
    if (positional == nullptr) return nullptr;
    Py_ssize_t at = 0;
    // PyTuple_SET_ITEM steals a reference, hence a new one for `bind` and for each item.
    if (bound) PyTuple_SET_ITEM(positional, at++, Py_NewRef(bind));
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional, at++, Py_NewRef(items[i]));
    // `kwds` can be empty here, when more than 15 positional arguments ruled out the stack; null
    // then stands for no keywords.
    PyObject* result = PyObject_Call(function, positional, PyDict_GET_SIZE(kwds) ? kwds : nullptr);
    Py_DECREF(positional);
    return result;
}

// ---------------------------------------------------------------- a request's decode budget

namespace {

constexpr std::size_t kGrantStep = 256 * 1024;  // the least taken from the shared count at a time

}  // namespace

// The first kUncounted bytes of a request are not charged to the count shared by the hub, so a
// small request never touches it. Past that, more() takes shares, and the destructor gives them
// back.
RequestBudget::RequestBudget(HubObject* hub)
    : shared_(hub->budget.decoded), limit_(hub->limits.max_decoded), budget_(hub->limits.max_decoded)
{
    budget_.granted = kUncounted < limit_ ? kUncounted : limit_;
    budget_.grant = more;
    // The budget keeps a raw pointer to this object, so it must stay where it was built for as
    // long as the budget is used.
    budget_.owner = this;
}

RequestBudget::~RequestBudget()
{
    // Returns exactly what more() took, however far the decode got.
    if (taken_) Budget::give(shared_, taken_);
}

// Steps of a quarter of what was taken (at least kGrantStep), else just what
// is needed; false when not even that fits.
bool RequestBudget::more(void* owner, std::size_t used, std::size_t& granted)
{
    RequestBudget& r = *static_cast<RequestBudget*>(owner);
    // `used` is the running total, so what is missing is the part past both the free bytes and the
    // shares already taken. It must exceed their sum, or this unsigned subtraction would wrap.
    const std::size_t need = used - kUncounted - r.taken_;
    // A quarter outgrows kGrantStep once more than 1 MiB is taken. With 2 MiB taken and 100 KiB
    // needed, the step is 512 KiB; if that does not fit the shared limit, 100 KiB alone is tried.
    std::size_t step = r.taken_ / 4 > kGrantStep ? r.taken_ / 4 : kGrantStep;
    if (step < need) step = need;
    if (!Budget::take(r.shared_, step, r.limit_)) {
        step = need;
        if (!Budget::take(r.shared_, step, r.limit_)) return false;
    }
    r.taken_ += step;
    // `granted` is the new total allowed, free bytes included, not the size of this step.
    granted = kUncounted + r.taken_;
    return true;
}

Ref RequestBudget::refusal() const
{
    // Tells a shortage in the shared count from a request too large by itself. It is meant for a
    // budget that has stopped: one that has not would still get the second text.
    if (budget_.stopped == DecodeBudget::Stop::Refused) return Ref::steal(PyUnicode_FromString(kBusy));
    return Ref::steal(PyUnicode_FromFormat("ValueError: request would decode to about %zu bytes, past the limit of %zu",
                                           budget_.used, budget_.most));
}

// ---------------------------------------------------------------- answering

Answerer::Answerer(HubObject* hub) : hub_(hub) {}
Answerer::~Answerer() = default;

// The answer is shared, so a caller's entry lives on through its call even if the cache drops it
// meanwhile. Null means a Python error is set; C++ allocation failures are turned into MemoryError
// here.
std::shared_ptr<Answerer::Found> Answerer::lookup(PyObject* method)
{
    try {
        return lookup_cached(method);
    } catch (const std::bad_alloc&) {  // the cache's key or entry
        PyErr_NoMemory();
        return nullptr;
    }
}

std::shared_ptr<Answerer::Found> Answerer::lookup_cached(PyObject* method)
{
    const State& state = *hub_->state;
    // The number is read before the dict. If set_services() comes in between, the newer dict is
    // kept under the older number and the next call merely refreshes once more; in the other order
    // an old dict could pass as current.
    const unsigned long long generation = hub_->generation.load(std::memory_order_acquire);
    if (generation != generation_) {
        cache_.clear();
        {
            Locked hold(hub_->lock);
            // The reference is taken under the lock, since set_services() swaps the pointer and
            // drops the old dict.
            services_ = Ref::borrow(hub_->services);
        }
        generation_ = generation;
    }
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(method, &length);
    // A str with lone surrogates has no UTF-8 form and fails here with the encoding error set.
    if (utf8 == nullptr) return nullptr;
    std::string key(utf8, static_cast<std::size_t>(length));
    auto at = cache_.find(key);
    if (at != cache_.end()) {
        const int good = current(state, *at->second);
        if (good < 0) return nullptr;
        if (good) return at->second;
        // A stale entry is dropped and the name looked up anew below, so a redefined method
        // answers from the next call on.
        cache_.erase(at);
    }
    auto found = std::make_shared<Found>();
    // Failed look-ups are not cached, so unknown names sent by clients do not make the cache grow.
    if (find(state, services_.get(), method, *found) < 0) return nullptr;
    // This must precede the emplace, which moves `key` away.
    found->slot = method_slot(hub_, key.data(), key.size());
    cache_.emplace(std::move(key), found);
    return found;
}

void Answerer::forget()
{
    // Lets go of the functions, objects and namespaces the cache keeps alive. The generation is
    // set to a value the hub's counter, which starts at 0, does not reach in practice, so a later
    // lookup() loads the services again.
    cache_.clear();
    services_.reset();
    generation_ = ~0ull;
}

// The look-up without a cache: a new tuple of the function and what it is bound to, None for
// nothing. Empty with the error set on failure.
Ref find_method(const State& state, PyObject* services, PyObject* method)
{
    Answerer::Found found;
    try {
        if (find(state, services, method, found) < 0) return {};
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return {};
    }
    return Ref::steal(PyTuple_Pack(2, found.function.get(), found.bind ? found.bind.get() : Py_None));
}

// ---------------------------------------------------------------- the Hub type

namespace {

HubObject* as_hub(PyObject* self) { return reinterpret_cast<HubObject*>(self); }

PyObject* hub_new(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    static const char* keywords[] = {"report",       "spawn",      "submit",     "max_frame",
                                     "frame_timeout", "send_timeout", "min_send_rate", "max_buffered",
                                     "max_unsent",   "max_decoded", "max_calls",  "max_connection_calls",
                                     nullptr};
    PyObject *report, *spawn, *submit;
    Limits l;
    // The "n" format writes a Py_ssize_t, so the size limits are parsed into signed locals. They
    // start from the defaults in Limits, which an omitted keyword leaves as they are.
    Py_ssize_t max_frame = static_cast<Py_ssize_t>(l.max_frame), max_buffered = static_cast<Py_ssize_t>(l.max_buffered),
               max_unsent = static_cast<Py_ssize_t>(l.max_unsent), max_decoded = static_cast<Py_ssize_t>(l.max_decoded),
               max_calls = static_cast<Py_ssize_t>(l.max_calls),
               max_connection_calls = static_cast<Py_ssize_t>(l.max_connection_calls);
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO|$nddd" "nnnnn:Hub", const_cast<char**>(keywords), &report,
                                     &spawn, &submit, &max_frame, &l.frame_timeout, &l.send_timeout,
                                     &l.min_send_rate, &max_buffered, &max_unsent, &max_decoded, &max_calls,
                                     &max_connection_calls))
        return nullptr;
    if (!PyCallable_Check(report) || !PyCallable_Check(spawn) || !PyCallable_Check(submit)) {
        PyErr_SetString(PyExc_TypeError, "report, spawn and submit must be callable");
        return nullptr;
    }
    // The negated comparisons also refuse NaN, which `x <= 0` would let through. Zero is accepted
    // for the sizes, max_calls and min_send_rate, but a connection must be allowed at least one
    // call.
    if (max_frame < 0 || max_buffered < 0 || max_unsent < 0 || max_decoded < 0 || max_calls < 0 ||
        max_connection_calls < 1 || !(l.frame_timeout > 0) || !(l.send_timeout > 0) || !(l.min_send_rate >= 0)) {
        PyErr_SetString(PyExc_ValueError, "limits must be positive");
        return nullptr;
    }
    // Capped because the frame header stores the payload length in 32 bits.
    l.max_frame = static_cast<std::size_t>(max_frame) > UINT32_MAX ? UINT32_MAX : static_cast<std::size_t>(max_frame);
    l.max_buffered = static_cast<std::size_t>(max_buffered);
    l.max_unsent = static_cast<std::size_t>(max_unsent);
    l.max_decoded = static_cast<std::size_t>(max_decoded);
    l.max_calls = static_cast<std::size_t>(max_calls);
    l.max_connection_calls = static_cast<std::size_t>(max_connection_calls);
    auto* state = static_cast<State*>(PyType_GetModuleState(type));
    if (state == nullptr) return nullptr;
    Ref services = Ref::steal(PyDict_New());
    if (!services) return nullptr;
    // The fault of our own texts, up to the text: (FAULT, None, "") less its closing '"]'.
    auto* head = new (std::nothrow) Buffer();
    if (head == nullptr) return PyErr_NoMemory();
    Ref empty = Ref::steal(PyUnicode_New(0, 0));
    Ref message = empty ? Ref::steal(PyTuple_Pack(3, state->fault.get(), Py_None, empty.get())) : Ref();
    Buffer whole;
    // Encoding an empty text and cutting the last two bytes leaves a head that ends just after the
    // text's opening quote, where plain_fault() goes on.
    if (!message || encode_frame(whole, message.get(), kMaxFrame) < 0 || !head->append(whole.data(), whole.size() - 2)) {
        delete head;
        return nullptr;
    }
    Pool* pool = new_pool();
    auto* stats = new (std::nothrow) HubStats();
    // The pool, stats and head are raw pointers until the object owns them, so each failure from
    // here on frees them by hand.
    if (pool == nullptr || stats == nullptr) {
        delete head;
        delete stats;
        if (pool != nullptr) delete_pool(pool);
        return PyErr_NoMemory();
    }
    // Nothing after this can fail, so hub_dealloc() does not meet a half-filled hub.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        delete head;
        delete stats;
        delete_pool(pool);
        return nullptr;
    }
    HubObject* hub = as_hub(self);
    hub->state = state;
    // tp_alloc gives zeroed memory and runs no constructors, so the C++ members are constructed in
    // place.
    new (&hub->limits) Limits(l);
    new (&hub->budget) Budget();
    new (&hub->generation) std::atomic<unsigned long long>(0);
    hub->lock = PyMutex{};
    hub->report = Py_NewRef(report);
    hub->spawn = Py_NewRef(spawn);
    hub->submit = Py_NewRef(submit);
    hub->services = services.release();
    hub->pool = pool;
    hub->fault_head = head;
    hub->stats = stats;
    return self;
}

int hub_traverse(PyObject* self, visitproc visit, void* arg)
{
    // An instance of a heap type owns a reference to its type, which the collector must be told
    // of.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_hub(self)->report);
    Py_VISIT(as_hub(self)->spawn);
    Py_VISIT(as_hub(self)->submit);
    Py_VISIT(as_hub(self)->services);
    return 0;
}

int hub_clear(PyObject* self)
{
    HubObject* hub = as_hub(self);
    // The callbacks may lead back to whatever holds the hub; dropping them and the services breaks
    // such a cycle.
    Py_CLEAR(hub->report);
    Py_CLEAR(hub->spawn);
    Py_CLEAR(hub->submit);
    PyObject* services = nullptr;
    {
        Locked hold(hub->lock);
        // Only the swap happens under the lock. Releasing the dict can run finalisers, and one
        // that came back to this hub would wait for a lock its own thread holds.
        services = std::exchange(hub->services, nullptr);
    }
    Py_XDECREF(services);
    return 0;
}

void hub_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection started by the releases below does not visit a hub
    // being taken apart.
    PyObject_GC_UnTrack(self);
    hub_clear(self);
    delete_pool(as_hub(self)->pool);
    delete as_hub(self)->fault_head;
    delete as_hub(self)->stats;
    type->tp_free(self);
    // The type goes last: `self` held a reference to it, and tp_free is read from it just before.
    Py_DECREF(type);
}

// The services now, strong.
Ref services_of(HubObject* hub)
{
    Ref services;
    {
        Locked hold(hub->lock);
        // Copying the pointer and taking the reference must be one step under the lock, or
        // set_services() could free the dict in between. Null means hub_clear() has run.
        services = Ref::borrow(hub->services);
    }
    if (!services) PyErr_SetString(PyExc_RuntimeError, "the hub is cleared");
    return services;
}

PyObject* hub_set_services(PyObject* self, PyObject* services)
{
    if (!PyDict_Check(services)) {
        PyErr_SetString(PyExc_TypeError, "services must be a dict");
        return nullptr;
    }
    // Later changes to the caller's dict do not reach the loops. The copy is shallow, so the
    // registered objects themselves are shared.
    Ref copy = Ref::steal(PyDict_Copy(services));
    if (!copy) return nullptr;
    HubObject* hub = as_hub(self);
    PyObject* old = nullptr;
    {
        Locked hold(hub->lock);
        old = std::exchange(hub->services, copy.release());
        // Raised under the same lock as the swap: a loop that sees the new number must then wait
        // for the lock, and finds the new dict behind it.
        hub->generation.fetch_add(1, std::memory_order_acq_rel);
    }
    // Released outside the lock, as this may run finalisers of the old services.
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

PyObject* hub_find(PyObject* self, PyObject* method)
{
    if (!PyUnicode_Check(method)) {
        PyErr_SetString(PyExc_TypeError, "a method name must be a str");
        return nullptr;
    }
    // Works on the hub's present dict with a strong reference, so a set_services() during the
    // look-up does not disturb it. No loop's cache is read or filled.
    Ref services = services_of(as_hub(self));
    if (!services) return nullptr;
    return find_method(*as_hub(self)->state, services.get(), method).release();
}

// Each count is read by itself while the loops go on changing them, so the three need not belong
// to one moment.
PyObject* hub_get_buffered(PyObject* self, void*) { return PyLong_FromSize_t(as_hub(self)->budget.buffered.load()); }
PyObject* hub_get_unsent(PyObject* self, void*) { return PyLong_FromSize_t(as_hub(self)->budget.unsent.load()); }
PyObject* hub_get_decoded(PyObject* self, void*) { return PyLong_FromSize_t(as_hub(self)->budget.decoded.load()); }

PyMethodDef hub_methods[] = {
    {"set_services", hub_set_services, METH_O,
     PyDoc_STR("set_services(services): serve a copy of this dict from now on; every loop forgets what it found.")},
    {"find", hub_find, METH_O,
     PyDoc_STR("find(method): (function, bound to) answering `method`, None for nothing bound; LookupError.")},
    {"watch", hub_watch, METH_NOARGS,
     PyDoc_STR("watch(): until stop(), hand each loop whose call waits to another thread (run it on a thread of its own).")},
    {"work", hub_work, METH_NOARGS,
     PyDoc_STR("work(): serve as one of the hub's threads, driving the loops that need a driver, until a quiet minute "
               "or stop() (what spawn() starts).")},
    {"stop", hub_stop, METH_NOARGS, PyDoc_STR("stop(): the watcher and the spare threads end.")},
    {"census", hub_census, METH_O,
     PyDoc_STR("census(loops): calls in flight, bytes in and out, per method calls, faults and latencies, and "
               "refusals by kind, summed over the hub's `loops`.")},
    {"events", hub_events, METH_O,
     PyDoc_STR("events(timeout): the refusals queued for logging, as (kind, what, peer, msgid repr, method, "
               "detail); waits up to `timeout` seconds for one.")},
    {"suppressed", hub_suppressed, METH_NOARGS,
     PyDoc_STR("suppressed(): {what: count} of the refusals not queued (past the rate) since the last call.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef hub_getset[] = {
    {"buffered", hub_get_buffered, nullptr, PyDoc_STR("Request bytes held across the server's connections."), nullptr},
    {"unsent", hub_get_unsent, nullptr, PyDoc_STR("Answer bytes waiting for their readers."), nullptr},
    {"decoded", hub_get_decoded, nullptr, PyDoc_STR("Estimated bytes of large requests being decoded or served."),
     nullptr},
    {"threads", hub_get_threads, nullptr,
     PyDoc_STR("(serving, in calls handed off, spare): the threads of the hub now."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot hub_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Hub(report, spawn, submit, *, max_frame, frame_timeout, send_timeout, min_send_rate, max_buffered, "
                    "max_unsent, max_decoded, max_calls, max_connection_calls)\n--\n\n"
                    "What the loops of one server share: its limits, byte budgets, services and threads.\n"
                    "report(method, error, peer, msgid, args, kwds) hears of every exception raised by called\n"
                    "code (the message id as a line shows it); spawn() starts a\n"
                    "thread that runs work(); submit(coroutine, done) runs a coroutine on an event loop,\n"
                    "calls done(ok, result or exception) when it ends and returns a function that cancels it.")},
    {Py_tp_new, reinterpret_cast<void*>(hub_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(hub_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(hub_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(hub_clear)},
    {Py_tp_methods, hub_methods},
    {Py_tp_getset, hub_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so the type hub_new() receives is
// this one and its module state can be read straight from it.
PyType_Spec hub_spec = {
    "vesk._link.Hub",
    sizeof(HubObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    hub_slots,
};

}  // namespace

Ref create_hub_type(PyObject* module)
{
    // Creating the type from the module ties the two together, which is what lets hub_new() reach
    // the State.
    return Ref::steal(PyType_FromModuleAndSpec(module, &hub_spec, nullptr));
}

}  // namespace vesk::link
