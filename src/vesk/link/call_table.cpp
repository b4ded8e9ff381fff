// The frames a client writes and the sorting of what it reads (call_table.hpp).
#include "call_table.hpp"

namespace vesk::link {

namespace {

// Identity is tried first, so the text is compared only for a marker that is a different object.
// Both arguments must be str: sort_answer checks the marker's type before it calls this.
bool is_marker(PyObject* marker, PyObject* name)
{
    return marker == name || PyUnicode_Compare(marker, name) == 0;
}

// Builds `message`'s frame behind what `out` holds; on failure nothing of it stays.
int append_frame(Buffer& out, PyObject* message, std::size_t max_frame)
{
    // `out` may already hold earlier frames, so a failed encoding is cut back to this length and
    // not to zero.
    const std::size_t start = out.size();
    if (encode_frame(out, message, max_frame) == 0) return 0;
    out.cut_back(start);
    return -1;
}

}  // namespace

// The marker picks a provisional kind, then the id settles it: a fault may turn into Refused, and
// a result or fault into Hello or Stray.
Answer sort_answer(const State& state, Ref message, long long hello_id, long long first_id, long long last_id)
{
    PyObject* m = message.get();
    // Moves `message` away, so every use returns at once.
    auto stray = [&](const char* why) {
        Answer a{Answer::Stray};
        a.message = std::move(message);
        a.why = why;
        return a;
    };
    // The order matters: the size and item macros check nothing themselves, so the tuple test must
    // come first.
    if (!PyTuple_CheckExact(m) || PyTuple_GET_SIZE(m) != 3 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(m, 0)))
        return stray("is not an answer");
    PyObject* marker = PyTuple_GET_ITEM(m, 0);
    PyObject* id = PyTuple_GET_ITEM(m, 1);
    PyObject* value = PyTuple_GET_ITEM(m, 2);
    Answer a{Answer::Result};
    if (is_marker(marker, state.response.get())) a.kind = Answer::Result;
    else if (is_marker(marker, state.fault.get()) && PyUnicode_CheckExact(value)) a.kind = Answer::Fault;
    else if (is_marker(marker, state.names[kNameGoaway]) && id == Py_None) {
        Answer goaway{Answer::Goaway};
        goaway.message = std::move(message);  // let go by the caller, after its lock
        return goaway;
    }
    else return stray("is not an answer");
    // Only a fault may lack an id. A result with None goes on to the id check, reads as -1 there
    // and ends as stray.
    if (id == Py_None && a.kind == Answer::Fault) a.kind = Answer::Refused;
    else {
        int overflow = 0;
        // An id that is no exact int reads as -1. One too big for long long sets `overflow` and
        // raises no error.
        const long long msgid = PyLong_CheckExact(id) ? PyLong_AsLongLongAndOverflow(id, &overflow) : -1;
        // The kNoHello test is needed because kNoHello is -1 too: without it an id such as "x"
        // would pass for the hello's answer when none is awaited.
        if (msgid == hello_id && hello_id != kNoHello && overflow == 0) {
            a.fault = a.kind == Answer::Fault;
            a.kind = Answer::Hello;
        }
        else if (overflow != 0 || msgid < first_id || msgid > last_id)
            return stray("answers no request of this connection");
        a.msgid = msgid;
    }
    a.value = Ref::borrow(value);
    a.message = std::move(message);
    return a;
}

std::string stray_text(PyObject* message, const char* why)
{
    Ref text = Ref::steal(PyObject_Repr(message));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    std::string shown = utf8 != nullptr ? utf8 : "?";
    // A failed repr or UTF-8 conversion shows as "?", and its error must not stay set behind a
    // text returned normally.
    PyErr_Clear();
    if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
    return "the server's message " + shown + " " + why;
}

// Anything unusable in the body counts as no offer: the result is 0 and no error is left set.
unsigned offered_features(const State& state, PyObject* body)
{
    if (!PyDict_CheckExact(body)) return 0;
    PyObject* features = nullptr;
    // 0 means the key is absent and -1 an error; both end here, before `features` is used.
    if (PyDict_GetItemRef(body, state.names[kNameFeatures], &features) <= 0) {
        PyErr_Clear();
        return 0;
    }
    Ref held = Ref::steal(features);
    if (!PyList_CheckExact(features) && !PyTuple_CheckExact(features)) return 0;
    // The loop borrows its items from this tuple, which cannot change under it as a list could.
    Ref items = Ref::steal(PySequence_Tuple(features));
    if (!items) {
        PyErr_Clear();
        return 0;
    }
    unsigned bits = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(items.get(), i);
        if (!PyUnicode_CheckExact(name)) continue;
        // Names not in kFeatures add no bit, and a repeated name changes nothing.
        for (const auto& f : kFeatures)
            if (PyUnicode_CompareWithASCIIString(name, f.name) == 0) bits |= f.bit;
    }
    return bits;
}

int hello_frame(Buffer& out, const State& state, long long msgid, std::size_t max_frame)
{
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return -1;
    for (const auto& f : kFeatures) {
        Ref name = Ref::steal(PyUnicode_FromString(f.name));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return -1;
    }
    Ref body = Ref::steal(PyDict_New());
    if (!body || PyDict_SetItem(body.get(), state.names[kNameFeatures], names.get()) < 0) return -1;
    Ref id = Ref::steal(PyLong_FromLongLong(msgid));
    // A null `id` passes through as a null `message`, so the first error raised is the one the
    // caller sees.
    Ref message = Ref::steal(id ? PyTuple_Pack(3, state.names[kNameHello], id.get(), body.get()) : nullptr);
    return message ? append_frame(out, message.get(), max_frame) : -1;
}

int request_frame(Buffer& out, const State& state, long long msgid, PyObject* method, PyObject* args, PyObject* kwds,
                  double left, std::size_t max_frame)
{
    Ref id = Ref::steal(PyLong_FromLongLong(msgid));
    if (!id) return -1;
    // A `left` of 0 is still sent as a deadline; only a negative one (or NaN) leaves the sixth
    // element out.
    const bool with_deadline = left >= 0;
    Ref message = Ref::steal(PyTuple_New(with_deadline ? 6 : 5));
    if (!message) return -1;
    // PyTuple_SET_ITEM steals a reference, so borrowed objects get a new one first, while `id`
    // gives up its own.
    PyTuple_SET_ITEM(message.get(), 0, Py_NewRef(state.request.get()));
    PyTuple_SET_ITEM(message.get(), 1, id.release());
    PyTuple_SET_ITEM(message.get(), 2, Py_NewRef(method));
    PyTuple_SET_ITEM(message.get(), 3, Py_NewRef(args));
    PyTuple_SET_ITEM(message.get(), 4, Py_NewRef(kwds));
    if (with_deadline) {
        Ref seconds = Ref::steal(PyFloat_FromDouble(left));
        Ref extra = Ref::steal(seconds ? PyDict_New() : nullptr);
        // Returning here with slot 5 unfilled is fine, as a tuple may be freed with null slots.
        if (!extra || PyDict_SetItem(extra.get(), state.names[kNameDeadlineKey], seconds.get()) < 0) return -1;
        PyTuple_SET_ITEM(message.get(), 5, extra.release());
    }
    return append_frame(out, message.get(), max_frame);
}

// `msgid` must be the one the request carried, since the server finds the call by comparing ids.
int cancel_frame(Buffer& out, const State& state, long long msgid, std::size_t max_frame)
{
    Ref id = Ref::steal(PyLong_FromLongLong(msgid));
    Ref message = Ref::steal(id ? PyTuple_Pack(2, state.names[kNameCancel], id.get()) : nullptr);
    return message ? append_frame(out, message.get(), max_frame) : -1;
}

// Names come in kFeatures order, bits without an entry there are ignored, and 0 gives an empty
// tuple. The caller owns the result; null means an error is set.
PyObject* feature_names(unsigned bits)
{
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return nullptr;
    for (const auto& f : kFeatures) {
        if (!(bits & f.bit)) continue;
        Ref name = Ref::steal(PyUnicode_FromString(f.name));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
    }
    return PyList_AsTuple(names.get());
}

}  // namespace vesk::link
