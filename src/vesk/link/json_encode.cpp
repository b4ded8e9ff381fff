// The link's JSON encoder: it writes exactly what the interpreter's json
// package writes for our settings (compact separators, ASCII escapes, NaN
// and the infinities allowed, no circularity markers), and stops at the
// frame's limit (or its grant of the unsent budget) while it writes.
#include "link.hpp"
#include "scan.hpp"

#include <cmath>
#include <limits>

namespace vesk::link {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr const char* kRecursion = " while encoding a JSON object";
constexpr std::size_t kReserveAhead = 16;  // the most the encoder reserves past what it then writes

// ---------------------------------------------------------------- encoding

// One character as json's ASCII escape writes it (at most 12 bytes).
inline void put_escaped(Buffer& out, Py_UCS4 c)
{
    out.put('\\');
    switch (c) {
    case '\\': out.put('\\'); return;
    case '"': out.put('"'); return;
    case '\b': out.put('b'); return;
    case '\f': out.put('f'); return;
    case '\n': out.put('n'); return;
    case '\r': out.put('r'); return;
    case '\t': out.put('t'); return;
    default: break;
    }
    if (c >= 0x10000) {
        const Py_UCS4 high = 0xD800 | ((c - 0x10000) >> 10);
        out.put('u');
        for (int shift = 12; shift >= 0; shift -= 4) out.put(kHex[(high >> shift) & 0xf]);
        out.put('\\');
        c = 0xDC00 | ((c - 0x10000) & 0x3ff);
    }
    out.put('u');
    for (int shift = 12; shift >= 0; shift -= 4) out.put(kHex[(c >> shift) & 0xf]);
}

inline bool plain_char(Py_UCS4 c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

// Plain runs go out whole, found many bytes at a time (scan.hpp).
int encode_bytes(Buffer& out, const unsigned char* at, const unsigned char* end)
{
    while (true) {
        const unsigned char* stop = scan::unescaped(at, end);
        out.put(reinterpret_cast<const char*>(at), static_cast<std::size_t>(stop - at));
        if (stop == end) return 0;
        // The rest at worst as it stands, and the escape with the closing quote.
        if (!out.reserve(static_cast<std::size_t>(end - stop) + 8)) return -1;
        put_escaped(out, *stop);
        at = stop + 1;
    }
}

int encode_str(Buffer& out, PyObject* text)
{
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (!out.reserve(static_cast<std::size_t>(n) + 2)) return -1;
    out.put('"');
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) {
        const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(text));
        if (encode_bytes(out, data, data + n) < 0) return -1;
    }
    else {
        const void* data = PyUnicode_DATA(text);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (plain_char(c)) {
                if (!out.push(static_cast<char>(c))) return -1;
            }
            else {
                if (!out.reserve(12)) return -1;
                put_escaped(out, c);
            }
        }
    }
    return out.push('"') ? 0 : -1;
}

// int.__repr__, whatever the class says: what json writes for int subclasses.
int encode_int(Buffer& out, PyObject* number)
{
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) {
        if (value == -1 && PyErr_Occurred()) return -1;
        // Two digits a step.
        static constexpr char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        char digits[24];
        char* end = digits + sizeof digits;
        char* at = end;
        unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value);
        while (magnitude >= 100) {
            const unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
            magnitude /= 100;
            *--at = kPairs[pair + 1];
            *--at = kPairs[pair];
        }
        if (magnitude >= 10) {
            const unsigned pair = static_cast<unsigned>(magnitude) * 2;
            *--at = kPairs[pair + 1];
            *--at = kPairs[pair];
        }
        else *--at = static_cast<char>('0' + magnitude);
        if (value < 0) *--at = '-';
        return out.append(at, static_cast<std::size_t>(end - at)) ? 0 : -1;
    }
    // Long integers go through the interpreter's conversion, which also
    // enforces its limit on digits.
    Ref text = Ref::steal(PyLong_Type.tp_repr(number));
    if (!text) return -1;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) return -1;
    return out.append(data, static_cast<std::size_t>(size)) ? 0 : -1;
}

// float.__repr__ of a value of at most 15 significant digits that repr
// writes without an exponent (1e-4 <= |value| < 1e15), else false.  Such a
// value is m / 10**k for the least k at which m = round(|value| * 10**k)
// gives it back: m < 10**15 is within a quarter of the product, so no k is
// missed, and two decimals of 15 digits never round to one double, so the
// least k gives repr's own digits.
bool encode_short_double(Buffer& out, double value)
{
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-4 && magnitude < 1e15)) return false;
    std::uint64_t m = 0;
    std::size_t k = 0;
    for (;; ++k) {
        const double scaled = magnitude * kExact[k];
        if (k > 19 || scaled >= 1e15) return false;
        m = static_cast<std::uint64_t>(scaled + 0.5);
        if (static_cast<double>(m) / kExact[k] == magnitude) break;
    }
    char digits[24];
    char* end = digits + sizeof digits;
    char* at = end;
    for (std::uint64_t rest = m; rest != 0 || end - at <= static_cast<std::ptrdiff_t>(k); rest /= 10)
        *--at = static_cast<char>('0' + rest % 10);
    const auto n = static_cast<std::size_t>(end - at);  // more than k: one digit at least before the point
    if (!out.reserve(n + 3)) return false;
    if (value < 0) out.put('-');
    out.put(at, n - k);
    out.put('.');
    if (k == 0) out.put('0');
    else out.put(end - k, k);
    return true;
}

// float.__repr__, or the names json gives the values JSON has none for.
int encode_double(Buffer& out, double value)
{
    if (!std::isfinite(value)) {
        if (std::isnan(value)) return out.append("NaN", 3) ? 0 : -1;
        return (value > 0 ? out.append("Infinity", 8) : out.append("-Infinity", 9)) ? 0 : -1;
    }
    if (encode_short_double(out, value)) return 0;
    if (PyErr_Occurred()) return -1;
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) return -1;
    const bool ok = out.append(text, std::strlen(text));
    PyMem_Free(text);
    return ok ? 0 : -1;
}

int encode_value(Buffer& out, PyObject* value);

int encode_key(Buffer& out, PyObject* key)
{
    if (PyUnicode_Check(key)) return encode_str(out, key);
    // Other keys become texts first, then are written as texts.
    if (PyFloat_Check(key)) {
        const double number = PyFloat_AS_DOUBLE(key);
        if (!out.push('"') || encode_double(out, number) < 0) return -1;
        return out.push('"') ? 0 : -1;
    }
    if (key == Py_True) return out.append("\"true\"", 6) ? 0 : -1;
    if (key == Py_False) return out.append("\"false\"", 7) ? 0 : -1;
    if (key == Py_None) return out.append("\"null\"", 6) ? 0 : -1;
    if (PyLong_Check(key)) {
        if (!out.push('"') || encode_int(out, key) < 0) return -1;
        return out.push('"') ? 0 : -1;
    }
    PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(key)->tp_name);
    return -1;
}

int encode_pair(Buffer& out, PyObject* key, PyObject* value, bool first)
{
    if (!first && !out.push(',')) return -1;
    if (encode_key(out, key) < 0 || !out.push(':')) return -1;
    return encode_value(out, value);
}

int encode_dict(Buffer& out, PyObject* dict)
{
    if (PyDict_GET_SIZE(dict) == 0) return out.append("{}", 2) ? 0 : -1;
    if (!out.push('{')) return -1;
    if (PyDict_CheckExact(dict)) {
        CriticalSection lock(dict);
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        bool first = true;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            // Held while encoding: a nested value may run code that changes the dict.
            Ref k = Ref::borrow(key);
            Ref v = Ref::borrow(value);
            if (encode_pair(out, k.get(), v.get(), first) < 0) return -1;
            first = false;
        }
    }
    else {
        // A subclass is read through its items(), as json does.
        Ref items = Ref::steal(PyMapping_Items(dict));
        if (!items) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                return -1;
            }
            if (encode_pair(out, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), i == 0) < 0) return -1;
        }
    }
    return out.push('}') ? 0 : -1;
}

int encode_items(Buffer& out, PyObject* const* items, Py_ssize_t n)
{
    if (n == 0) return out.append("[]", 2) ? 0 : -1;
    if (!out.push('[')) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i != 0 && !out.push(',')) return -1;
        if (encode_value(out, items[i]) < 0) return -1;
    }
    return out.push(']') ? 0 : -1;
}

int encode_sequence(Buffer& out, PyObject* sequence)
{
    if (PyTuple_CheckExact(sequence))
        return encode_items(out, PySequence_Fast_ITEMS(sequence), PyTuple_GET_SIZE(sequence));
    if (!PyList_CheckExact(sequence)) {
        // A subclass is read through its iterator, as json does.
        Ref fast = Ref::steal(PySequence_Fast(sequence, "_iterencode_list needs a sequence"));
        if (!fast) return -1;
        if (PyTuple_CheckExact(fast.get()))
            return encode_items(out, PySequence_Fast_ITEMS(fast.get()), PyTuple_GET_SIZE(fast.get()));
        return encode_sequence(out, fast.get());  // a new list of its own
    }
    if (PyList_GET_SIZE(sequence) == 0) return out.append("[]", 2) ? 0 : -1;
    if (!out.push('[')) return -1;
    // As a dict is read: under the list's lock, each item held while it is
    // written, and the length read again at each step (code an item runs
    // suspends the lock, and may change the list).
    CriticalSection lock(sequence);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(sequence, i));
        if (i != 0 && !out.push(',')) return -1;
        if (encode_value(out, item.get()) < 0) return -1;
    }
    return out.push(']') ? 0 : -1;
}

int refuse(PyObject* value)
{
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    if (name) PyErr_Format(PyExc_TypeError, "Object of type %U is not JSON serializable", name.get());
    return -1;
}

// The order of the tests is json's: it decides what a bool, an int subclass
// or a str subclass becomes.
int encode_value(Buffer& out, PyObject* value)
{
    if (value == Py_None) return out.append("null", 4) ? 0 : -1;
    if (value == Py_True) return out.append("true", 4) ? 0 : -1;
    if (value == Py_False) return out.append("false", 5) ? 0 : -1;
    if (PyUnicode_Check(value)) return encode_str(out, value);
    if (PyLong_Check(value)) return encode_int(out, value);
    if (PyFloat_Check(value)) return encode_double(out, PyFloat_AS_DOUBLE(value));
    const bool sequence = PyList_Check(value) || PyTuple_Check(value);
    if (sequence || PyDict_Check(value)) {
        // Circular structures end here, as they do in json without markers.
        if (Py_EnterRecursiveCall(kRecursion)) return -1;
        const int done = sequence ? encode_sequence(out, value) : encode_dict(out, value);
        Py_LeaveRecursiveCall();
        return done;
    }
    return refuse(value);
}

}  // namespace

int encode_frame(Buffer& out, PyObject* message, std::size_t max_frame, Grant* grant, std::size_t free)
{
    // The header holds 32 bits, whatever limit the caller asked for.
    if (max_frame > UINT32_MAX) max_frame = UINT32_MAX;
    const std::size_t start = out.size();
    // Writing stops as soon as what it must write passes the limit (with a
    // little room for what is reserved ahead of being written): a message
    // too long is refused before it is built whole.  With a grant, the
    // bound starts at `free` bytes and grows as the budget lets it.
    const std::size_t most = start + kHeader + max_frame + kReserveAhead;
    if (grant != nullptr && free < max_frame) {
        grant->most = most;
        out.bound(start + kHeader + free + kReserveAhead, grant);
    }
    else {
        out.bound(most);
    }
    const bool written = out.append("\0\0\0\0", kHeader) && encode_value(out, message) == 0;
    const bool over = out.over();
    out.unbound();
    if (!written) {
        if (over) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "outgoing message of more than %zu bytes exceeds the frame limit of %zu bytes",
                         max_frame, max_frame);
        }
        return -1;
    }
    const std::size_t size = out.size() - start - kHeader;
    if (size > max_frame) {
        PyErr_Format(PyExc_ValueError, "outgoing message of %zu bytes exceeds the frame limit of %zu bytes", size,
                     max_frame);
        return -1;
    }
    store_header(out.data() + start, static_cast<std::uint32_t>(size));
    return 0;
}

}  // namespace vesk::link
