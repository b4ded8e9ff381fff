// FrameReader: frames cut from a byte stream that arrives in pieces of any
// size, as an event loop's protocol receives it (vesk.aio feeds it from
// data_received).  Each feed() returns the messages of the frames it
// completed, decoded.
//
// Locks: `lock` guards the buffer and `failed`; it is held only while bytes
// are appended and headers are read (cut_frames, shared with Channel), never
// while a payload is decoded (making objects may run a collection, and a
// finaliser any code).  The payloads of whole frames are decoded after the
// lock is let go, from memory no one else can change: a bytes object given
// to feed() when nothing was buffered before it (the common case: no copy at
// all), or the buffer itself, taken out of the reader whole; any other
// buffer the caller could still write to is copied first.  Only a frame's
// unfinished rest is copied, into the reader's fresh buffer.
#include "framer.hpp"

#include <climits>
#include <new>
#include <utility>

namespace vesk::link {

namespace {

constexpr std::size_t kKeepBuffer = 1024 * 1024;  // an emptied buffer larger than this is let go

struct ReaderObject {
    PyObject_HEAD
    State* state;  // of the module that made the type; the type keeps it alive
    std::size_t max_frame;
    std::size_t max_decoded;
    PyMutex lock;
    // Guarded by `lock`:
    Buffer buffer;  // the start of a frame whose rest has not arrived
    bool failed;   // a frame was refused: the stream's framing is lost
};

ReaderObject* as_reader(PyObject* self) { return reinterpret_cast<ReaderObject*>(self); }

// Where the whole frames at the start of `data` end; `size` is the first
// refused header's, when there is one (then the result is SIZE_MAX).
std::size_t whole_frames(const char* data, std::size_t n, std::size_t max_frame, std::uint32_t& size)
{
    std::size_t at = 0;
    while (n - at >= kHeader) {
        size = load_header(data + at);
        if (size > max_frame) return SIZE_MAX;
        if (n - at - kHeader < size) break;
        at += kHeader + size;
    }
    return at;
}

PyObject* reader_feed(PyObject* self, PyObject* data)
{
    ReaderObject* r = as_reader(self);
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    struct Release {
        Py_buffer& view;
        ~Release()
        {
            if (interpreter_here()) PyBuffer_Release(&view);
        }
    } release{view};

    Cut cut;
    {
        Locked hold(r->lock);
        if (r->failed) {
            PyErr_SetString(r->state->protocol_error.get(), "the stream lost its framing at an earlier frame");
            return nullptr;
        }
        // Bytes cannot change under us; anything else the caller may still
        // write to while its frames are decoded, so those are copied.
        const Cut::Result result = cut_frames(r->buffer, r->max_frame, static_cast<const char*>(view.buf),
                                              static_cast<std::size_t>(view.len), PyBytes_CheckExact(data), cut);
        if (result != Cut::Ok) {
            r->failed = true;  // what was cut is lost with the memory: so is the framing
            r->buffer.release();
            if (result == Cut::NoMemory) return PyErr_NoMemory();
            PyErr_Format(r->state->protocol_error.get(), "incoming frame of %lu bytes exceeds the limit of %zu bytes",
                         static_cast<unsigned long>(cut.refused), r->max_frame);
            return nullptr;
        }
    }

    Ref messages = Ref::steal(PyList_New(0));
    if (!messages) return nullptr;
    while (!cut.done()) {
        Ref message = cut.next(*r->state, r->max_decoded);
        if (!message) {
            Locked hold(r->lock);
            r->failed = true;
            r->buffer.release();
            return nullptr;
        }
        if (PyList_Append(messages.get(), message.get()) < 0) return nullptr;
    }
    return messages.release();
}

PyObject* reader_get_buffered(PyObject* self, void*)
{
    ReaderObject* r = as_reader(self);
    std::size_t n;
    {
        Locked hold(r->lock);
        n = r->buffer.size();
    }
    return PyLong_FromSize_t(n);
}

PyObject* reader_get_max_frame(PyObject* self, void*) { return PyLong_FromSize_t(as_reader(self)->max_frame); }
PyObject* reader_get_max_decoded(PyObject* self, void*) { return PyLong_FromSize_t(as_reader(self)->max_decoded); }

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    static const char* keywords[] = {"max_frame", "max_decoded", nullptr};
    PyObject* max_frame = Py_None;
    PyObject* max_decoded = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO:FrameReader", const_cast<char**>(keywords), &max_frame,
                                     &max_decoded))
        return nullptr;
    std::size_t limit = kMaxFrame;
    std::size_t most = kMaxDecoded;
    if (!max_frame_arg(max_frame, limit) || !size_arg(max_decoded, most)) return nullptr;
    PyObject* module = PyType_GetModuleByDef(type, &module_def);
    if (module == nullptr) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    ReaderObject* r = as_reader(self);
    r->state = static_cast<State*>(PyModule_GetState(module));
    r->max_frame = limit;
    r->max_decoded = most;
    r->lock = PyMutex{};
    new (&r->buffer) Buffer();
    r->failed = false;
    return self;
}

void reader_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    as_reader(self)->buffer.~Buffer();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* reader_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<FrameReader max_frame=%zu>", as_reader(self)->max_frame);
}

PyMethodDef reader_methods[] = {
    {"feed", reader_feed, METH_O,
     PyDoc_STR("feed(data): the messages of the frames `data` completes, in order; ProtocolError for a header\n"
               "over max_frame, a payload that is not a message or one past max_decoded, after which every\n"
               "feed raises.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"buffered", reader_get_buffered, nullptr, PyDoc_STR("Bytes held of a frame not yet whole."), nullptr},
    {"max_frame", reader_get_max_frame, nullptr, PyDoc_STR("The longest payload accepted."), nullptr},
    {"max_decoded", reader_get_max_decoded, nullptr,
     PyDoc_STR("The most one message's objects may take, in bytes, as the decoder estimates them."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("FrameReader(max_frame=None, max_decoded=None)\n--\n\n"
                                  "Cuts frames from a byte stream fed in pieces of any size, and decodes them.")},
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(reader_repr)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {0, nullptr},
};

PyType_Spec reader_spec = {
    "vesk._link.FrameReader",
    sizeof(ReaderObject),
    0,
    Py_TPFLAGS_DEFAULT,
    reader_slots,
};

}  // namespace

bool size_arg(PyObject* given, std::size_t& value)
{
    if (given == Py_None) return true;
    const Py_ssize_t n = PyNumber_AsSsize_t(given, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return false;
    value = n < 0 ? 0 : static_cast<std::size_t>(n);
    return true;
}

bool max_frame_arg(PyObject* given, std::size_t& limit)
{
    if (given == Py_None) return true;
    Py_ssize_t n = PyNumber_AsSsize_t(given, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return false;
    if (n < 0) n = 0;
    limit = static_cast<std::size_t>(n) > UINT32_MAX ? UINT32_MAX : static_cast<std::size_t>(n);
    return true;
}

Cut::Result cut_frames(Buffer& b, std::size_t max_frame, const char* bytes, std::size_t n, bool fixed, Cut& out)
{
    const std::size_t limit = kHeader + max_frame;
    std::size_t whole = 0;
    if (b.size() == 0 && fixed) {
        whole = whole_frames(bytes, n, max_frame, out.refused);
        if (whole == SIZE_MAX) return Cut::Refused;
        out.frames = bytes;
        if (!b.append_within(bytes + whole, n - whole, limit)) return Cut::NoMemory;
    }
    else {
        if (!b.append_within(bytes, n, b.size() == 0 ? n : SIZE_MAX)) return Cut::NoMemory;
        whole = whole_frames(b.data(), b.size(), max_frame, out.refused);
        if (whole == SIZE_MAX) return Cut::Refused;
        if (whole > 0) {
            // The whole frames leave with the buffer; the rest starts a new one.
            Buffer rest;
            if (!rest.append_within(b.data() + whole, b.size() - whole, limit)) return Cut::NoMemory;
            out.taken.swap(b);
            b.swap(rest);
            out.frames = out.taken.data();
        }
    }
    out.whole = whole;
    // A frame's start is held at the size its header announces, so the
    // rest does not grow the buffer by doubling.
    if (b.has_header()) {
        if (!b.fit(kHeader + b.announced())) return Cut::NoMemory;
    }
    else if (b.size() == 0) {
        b.clear(kKeepBuffer);
    }
    return Cut::Ok;
}

Ref Cut::next(const State& state, std::size_t max_decoded)
{
    const std::uint32_t size = load_header(frames + at);
    Ref message = decode_payload(state, frames + at + kHeader, size, max_decoded);
    at += kHeader + std::size_t{size};
    return message;
}

Ref create_frame_reader_type(PyObject* module)
{
    return Ref::steal(PyType_FromModuleAndSpec(module, &reader_spec, nullptr));
}

}  // namespace vesk::link
