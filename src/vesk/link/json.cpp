// The link's JSON: an encoder that writes exactly what the interpreter's json
// package writes for our settings (compact separators, ASCII escapes, NaN and
// the infinities allowed, no circularity markers), and a decoder for the
// compact documents peers send, which hands anything it does not take to
// json.loads, so every document json.loads accepts is accepted and every one
// it refuses is refused.
#include "link.hpp"

#include <cmath>
#include <limits>

namespace vesk::link {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr const char* kRecursion = " while encoding a JSON object";

// ---------------------------------------------------------------- encoding

// One character as json's ASCII escape writes it (at most 12 bytes).
inline void put_escaped(Buffer& out, Py_UCS4 c)
{
    // Writes through put, which gives no result to test, so the caller must have reserved room for
    // the longest escape its characters can need.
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

// Writes the text in quotes. ASCII text is copied in runs between the characters that need an
// escape; other text goes out one character at a time, since each may need a different width.
int encode_str(Buffer& out, PyObject* text)
{
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // Covers both quotes and a text with nothing to escape, so the unchecked puts below have their
    // room in that case.
    if (!out.reserve(static_cast<std::size_t>(n) + 2)) return -1;
    out.put('"');
    if (PyUnicode_IS_ASCII(text)) {
        const char* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
        // Start of the plain characters seen but not yet copied; those from run up to i are still
        // owed to the buffer.
        Py_ssize_t run = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (plain_char(c)) continue;
            if (!out.reserve(static_cast<std::size_t>(i - run) + 8 + static_cast<std::size_t>(n - i))) return -1;
            out.put(data + run, static_cast<std::size_t>(i - run));
            put_escaped(out, c);
            run = i + 1;
        }
        out.put(data + run, static_cast<std::size_t>(n - run));
    }
    else {
        const int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (plain_char(c)) {
                if (!out.push(static_cast<char>(c))) return -1;
            }
            else {
                // 12 bytes is a surrogate pair, the longest that put_escaped writes.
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
    // Reads the stored number directly, so a subclass with its own __repr__ or __str__ has no say
    // in what is written.
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) {
        // -1 is both a legal value and the error mark; only a pending exception tells them apart.
        if (value == -1 && PyErr_Occurred()) return -1;
        // Digits are filled in from the end backwards, lowest first. The longest case, the
        // smallest long long, takes 19 digits and a sign, so 24 is enough.
        char digits[24];
        char* end = digits + sizeof digits;
        char* at = end;
        // Negated as unsigned, since -value would overflow for the smallest long long, whose
        // magnitude has no signed counterpart.
        unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value);
        // A do loop, so that zero still yields its one digit.
        do {
            *--at = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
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

// float.__repr__, or the names json gives the values JSON has none for.
int encode_double(Buffer& out, double value)
{
    if (!std::isfinite(value)) {
        // NaN is tested apart because it compares false with everything: value > 0 below would
        // send it out as -Infinity.
        if (std::isnan(value)) return out.append("NaN", 3) ? 0 : -1;
        return (value > 0 ? out.append("Infinity", 8) : out.append("-Infinity", 9)) ? 0 : -1;
    }
    // Mode 'r' gives the shortest text that reads back as the same double, and the flag keeps
    // whole values floats: 1.0 goes out as 1.0, not 1. The text is allocated by the interpreter
    // and must go back through PyMem_Free.
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) return -1;
    const bool ok = out.append(text, std::strlen(text));
    PyMem_Free(text);
    return ok ? 0 : -1;
}

// Declared ahead because containers and their values call each other.
int encode_value(Buffer& out, PyObject* value);

// Writes a dict key, which JSON allows only as a string: 1 becomes "1", 1.5 becomes "1.5" and None
// becomes "null". Two different keys, such as 1 and "1", can therefore come out as the same name,
// and both are written.
int encode_key(Buffer& out, PyObject* key)
{
    if (PyUnicode_Check(key)) return encode_str(out, key);
    // Other keys become texts first, then are written as texts.
    if (PyFloat_Check(key)) {
        const double number = PyFloat_AS_DOUBLE(key);
        if (!out.push('"') || encode_double(out, number) < 0) return -1;
        return out.push('"') ? 0 : -1;
    }
    // The bools come before the int test because bool is a subclass of int: True would otherwise
    // be written as "1".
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

// Writes one member. first holds back the comma, so each caller has to pass true for the opening
// member alone.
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
        // Keeps other threads from changing the dict between steps of PyDict_Next on builds
        // without the GIL; the lock ends with this block, on the early return too.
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
            // An overridden items() may yield anything, so the shape is checked before the
            // unchecked tuple macros read two fields.
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                return -1;
            }
            if (encode_pair(out, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), i == 0) < 0) return -1;
        }
    }
    return out.push('}') ? 0 : -1;
}

// Writes n values from a bare array. The caller must keep the array's owner alive and unchanged
// throughout, which is why tuples come here and lists, which can be resized, do not.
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
        // An exact list, so this second call passes the subclass test and goes no deeper; fast
        // keeps the list alive until it is written.
        return encode_sequence(out, fast.get());  // a new list of its own
    }
    if (PyList_GET_SIZE(sequence) == 0) return out.append("[]", 2) ? 0 : -1;
    if (!out.push('[')) return -1;
    // The length is read again at each step: the list may change under us.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i) {
        // Takes a strong reference, so the item survives even if encoding it removes it from the
        // list.
        Ref item = Ref::steal(PyList_GetItemRef(sequence, i));
        if (!item) {
            // The list shrank between the length test and the fetch: that counts as its end, and
            // the IndexError is dropped. Other errors are passed on.
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) return -1;
            PyErr_Clear();
            break;
        }
        // Written only once the next item is in hand, so a list that shrinks at this point leaves
        // no trailing comma.
        if (i != 0 && !out.push(',')) return -1;
        if (encode_value(out, item.get()) < 0) return -1;
    }
    return out.push(']') ? 0 : -1;
}

// Sets the TypeError json raises for a value it cannot write, and returns -1 so that callers can
// return the result directly. If even the type's name cannot be had, that error stands instead.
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
    // Tested by identity before the int check, since True and False are ints too and would come
    // out as 1 and 0.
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

// ---------------------------------------------------------------- decoding

// A parser for JSON that reports "not mine" (null, no error set) for anything
// it does not take; decode_payload then asks json.loads.  It must never accept
// a document json.loads refuses, nor read one differently.
class Parser {
public:
    Parser(const char* data, std::size_t size)
        : at_(reinterpret_cast<const unsigned char*>(data)), end_(at_ + size)
    {
    }

    // The document's value, or null: with an error set (a real failure) or
    // without (hand the document to json.loads).
    Ref document()
    {
        skip_space();
        Ref value = parse(0, true);
        if (!value) return value;
        skip_space();
        // Anything left after the value, as in "1 2", makes the whole document not ours, even
        // though a value was read.
        return at_ == end_ ? std::move(value) : Ref();
    }

private:
    // Bounds the C stack that array and object use by calling parse again. 200 nested containers
    // are read here; the 201st returns null without an error, which leaves the document to
    // json.loads.
    static constexpr int kMaxDepth = 200;

    const unsigned char* at_;
    const unsigned char* end_;

    void skip_space()
    {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // Compares only the word itself. For "nullx" it succeeds and leaves the x, which the caller
    // then refuses, as it is neither a comma, a closing bracket nor the end.
    bool literal(const char* word, std::size_t n)
    {
        if (static_cast<std::size_t>(end_ - at_) < n || std::memcmp(at_, word, n) != 0) return false;
        at_ += n;
        return true;
    }

    // Reads one value starting at at_, with no space before it. top is true for the document's
    // outermost value alone and makes an outermost list a tuple. After a null result at_ may be
    // anywhere, so callers give up rather than try again.
    Ref parse(int depth, bool top)
    {
        if (at_ == end_) return Ref();
        switch (*at_) {
        case '"': return string();
        case '[': return depth < kMaxDepth ? array(depth + 1, top) : Ref();
        case '{': return depth < kMaxDepth ? object(depth + 1) : Ref();
        case 't': return literal("true", 4) ? Ref::borrow(Py_True) : Ref();
        case 'f': return literal("false", 5) ? Ref::borrow(Py_False) : Ref();
        case 'n': return literal("null", 4) ? Ref::borrow(Py_None) : Ref();
        case 'N': return literal("NaN", 3) ? Ref::steal(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN())) : Ref();
        case 'I':
            return literal("Infinity", 8) ? Ref::steal(PyFloat_FromDouble(std::numeric_limits<double>::infinity()))
                                          : Ref();
        default: return number();
        }
    }

    // Reads a list from its "[" on. A null result carries an error only when something really
    // failed, such as memory; bad syntax and too much depth leave none set.
    Ref array(int depth, bool top)
    {
        ++at_;
        // Items gather here, so the list (or the top level's tuple) is made
        // once at its final size.
        Ref small[16];
        Ref* items = small;
        std::size_t count = 0;
        std::size_t capacity = 16;
        Ref* heap = nullptr;
        auto release_heap = [&] {
            if (heap != nullptr) {
                for (std::size_t i = 0; i < count; ++i) heap[i].reset();
                delete[] heap;
            }
        };
        skip_space();
        bool ok = true;
        if (at_ < end_ && *at_ == ']') ++at_;
        else {
            while (true) {
                skip_space();
                Ref item = parse(depth, false);
                if (!item) {
                    ok = false;
                    break;
                }
                if (count == capacity) {
                    Ref* grown = new (std::nothrow) Ref[capacity * 2];
                    if (grown == nullptr) {
                        PyErr_NoMemory();
                        ok = false;
                        break;
                    }
                    for (std::size_t i = 0; i < count; ++i) grown[i] = std::move(items[i]);
                    if (heap != nullptr) delete[] heap;
                    heap = items = grown;
                    capacity *= 2;
                }
                items[count++] = std::move(item);
                skip_space();
                if (at_ < end_ && *at_ == ',') {
                    // Another value must follow: in "[1,]" the parse after the comma meets "]",
                    // finds no number there and the list is refused.
                    ++at_;
                    continue;
                }
                if (at_ < end_ && *at_ == ']') {
                    ++at_;
                    break;
                }
                ok = false;
                break;
            }
        }
        Ref result;
        if (ok) {
            const auto n = static_cast<Py_ssize_t>(count);
            result = Ref::steal(top ? PyTuple_New(n) : PyList_New(n));
            if (result) {
                for (std::size_t i = 0; i < count; ++i) {
                    // The SET_ITEM macros take over the reference, hence release(): an item still
                    // owned here would be dropped twice.
                    if (top) PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), items[i].release());
                    else PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), items[i].release());
                }
            }
        }
        release_heap();
        return result;
    }

    // Reads an object from its "{" on, putting each member into the dict as soon as it is
    // complete.
    Ref object(int depth)
    {
        ++at_;
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return dict;
        skip_space();
        if (at_ < end_ && *at_ == '}') {
            ++at_;
            return dict;
        }
        while (true) {
            skip_space();
            // Checked after a comma as well, so {"a":1,} is refused at its closing brace.
            if (at_ == end_ || *at_ != '"') return Ref();
            Ref key = string();
            if (!key) return key;
            skip_space();
            if (at_ == end_ || *at_ != ':') return Ref();
            ++at_;
            skip_space();
            Ref value = parse(depth, false);
            // A repeated key overwrites, so {"a":1,"a":2} gives 2, as with json.loads. A missing
            // value leaves no error set, whereas a failed insertion does.
            if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return Ref();
            skip_space();
            if (at_ < end_ && *at_ == ',') {
                ++at_;
                continue;
            }
            if (at_ < end_ && *at_ == '}') {
                ++at_;
                return dict;
            }
            return Ref();
        }
    }

    static int hex_value(unsigned char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u" at `at`, or -1.
    long hex4(const unsigned char* at) const
    {
        if (end_ - at < 4) return -1;
        // Built from the highest digit down: "00e9" gives 14 * 16 + 9 = 233. Both cases of the
        // letters are taken.
        long value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(at[i]);
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    // One UTF-8 sequence as the interpreter's strict decoder takes it, or -1.
    long utf8(const unsigned char*& at) const
    {
        const unsigned char lead = *at;
        int more = 0;
        long value = 0;
        // The range allowed for the second byte, which some leads narrow: 0xE0 and 0xF0 to shut
        // out overlong forms, 0xED surrogates, and 0xF4 values past U+10FFFF. Later bytes have the
        // full 0x80 to 0xBF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            value = lead & 0x1F;
        }
        else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            value = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no encoded surrogates
        }
        else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            value = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        else return -1;
        // The lead and all its followers must lie before the end, or the loop would read past the
        // payload.
        if (end_ - at <= more) return -1;
        for (int i = 1; i <= more; ++i) {
            const unsigned char c = at[i];
            if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return -1;
            // Each follower adds six bits: E2 82 AC starts as 2, becomes 0x82 and then 0x20AC, the
            // euro sign.
            value = (value << 6) | (c & 0x3F);
        }
        // The caller's position moves only on success, past the whole sequence.
        at += more + 1;
        return value;
    }

    Ref string()
    {
        // Steps over the opening quote. The scan then stops at the first byte that is not plain
        // ASCII text: a quote, a backslash, a control character or a byte of 0x80 and up.
        const unsigned char* start = ++at_;
        const unsigned char* scan = start;
        while (scan < end_ && *scan != '"' && *scan != '\\' && *scan >= 0x20 && *scan < 0x80) ++scan;
        if (scan == end_) return Ref();
        if (*scan == '"') {  // plain ASCII: the usual case
            const auto n = static_cast<Py_ssize_t>(scan - start);
            Ref text = Ref::steal(PyUnicode_New(n, 127));
            if (!text) return text;
            std::memcpy(PyUnicode_1BYTE_DATA(text.get()), start, static_cast<std::size_t>(n));
            at_ = scan + 1;
            return text;
        }
        // Starts over from the first character, so the plain part already scanned is read again
        // rather than carried over.
        return escaped_string(start);
    }

    Ref escaped_string(const unsigned char* start)
    {
        // Code points gather as UCS-4; the interpreter narrows the result.
        Py_UCS4 small[256];
        Py_UCS4* chars = small;
        std::size_t count = 0;
        std::size_t capacity = 256;
        Py_UCS4* heap = nullptr;
        auto add = [&](Py_UCS4 c) {
            if (count == capacity) {
                // The first growth has a null heap, for which realloc acts as malloc; the 256
                // characters must then be copied from the stack array. Later growths keep the
                // contents themselves.
                auto* grown = static_cast<Py_UCS4*>(std::realloc(heap, capacity * 2 * sizeof(Py_UCS4)));
                if (grown == nullptr) return false;
                if (heap == nullptr) std::memcpy(grown, small, count * sizeof(Py_UCS4));
                heap = chars = grown;
                capacity *= 2;
            }
            chars[count++] = c;
            return true;
        };
        const unsigned char* at = start;
        bool ok = false;
        bool memory = true;
        while (at < end_) {
            const unsigned char c = *at;
            long code;
            if (c == '"') {
                ok = true;
                ++at;
                break;
            }
            if (c < 0x20) break;  // json refuses raw control characters
            if (c < 0x80 && c != '\\') {
                code = c;
                ++at;
            }
            else if (c >= 0x80) {
                code = utf8(at);
                if (code < 0) break;
            }
            else {
                // A backslash as the last byte has nothing after it to read.
                if (end_ - at < 2) break;
                const unsigned char e = at[1];
                at += 2;
                switch (e) {
                case '"': code = '"'; break;
                case '\\': code = '\\'; break;
                case '/': code = '/'; break;
                case 'b': code = '\b'; break;
                case 'f': code = '\f'; break;
                case 'n': code = '\n'; break;
                case 'r': code = '\r'; break;
                case 't': code = '\t'; break;
                case 'u':
                    code = hex4(at);
                    // Leaves only the switch; the test of code after it ends the loop. Every bad
                    // escape takes this route, with code at -1.
                    if (code < 0) break;
                    at += 4;
                    // A high surrogate joins a low one that follows at once;
                    // a lone one stays as it is, as json reads it.
                    if (code >= 0xD800 && code <= 0xDBFF && end_ - at >= 6 && at[0] == '\\' && at[1] == 'u') {
                        // If the second escape is well formed but no low surrogate, at stays
                        // before it and the next turn reads it as a character of its own.
                        const long low = hex4(at + 2);
                        if (low < 0) {
                            code = -1;
                            break;
                        }
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            // Undoes the split that put_escaped makes: d83d and de00 give 0x10000
                            // + (0x3D << 10) + 0x200 = 0x1F600.
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                            at += 6;
                        }
                    }
                    break;
                default: code = -1; break;
                }
                if (code < 0) break;
            }
            if (!add(static_cast<Py_UCS4>(code))) {
                memory = false;
                break;
            }
        }
        Ref text;
        if (!memory) PyErr_NoMemory();
        else if (ok) {
            text = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, static_cast<Py_ssize_t>(count)));
            at_ = at;
        }
        // Does nothing when the text fitted the stack array, as heap is then still null.
        std::free(heap);
        return text;
    }

    static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // Reads the longest number json's grammar allows from at_ and leaves the rest to the caller.
    // parse sends every unknown first byte here, so input that starts no number, such as "]" or
    // "x", must return null without an error.
    Ref number()
    {
        const unsigned char* start = at_;
        const unsigned char* at = at_;
        if (at < end_ && *at == '-') {
            ++at;
            if (literal_at(at, "Infinity", 8)) {
                at_ = at + 8;
                return Ref::steal(PyFloat_FromDouble(-std::numeric_limits<double>::infinity()));
            }
        }
        if (at == end_ || !digit(*at)) return Ref();
        // A leading zero stands alone: "01" reads as 0 and leaves the 1, which no caller accepts
        // after a value.
        if (*at == '0') ++at;
        else
            while (at < end_ && digit(*at)) ++at;
        bool real = false;
        // A point counts only with a digit after it. "1." reads as the integer 1 with the point
        // left over, and the document is then refused.
        if (end_ - at >= 2 && *at == '.' && digit(at[1])) {
            real = true;
            at += 2;
            while (at < end_ && digit(*at)) ++at;
        }
        if (at < end_ && (*at == 'e' || *at == 'E')) {
            const unsigned char* exponent = at + 1;
            if (exponent < end_ && (*exponent == '+' || *exponent == '-')) ++exponent;
            // The same holds for the exponent: at moves only once a digit is found, so "1e+"
            // leaves everything from the e on unread.
            if (exponent < end_ && digit(*exponent)) {
                real = true;
                at = exponent;
                while (at < end_ && digit(*at)) ++at;
            }
        }
        const auto n = static_cast<std::size_t>(at - start);
        at_ = at;
        // n counts the sign as well, so at most 18 digits come here, and any such value fits a
        // long long.
        if (!real && n <= 18) {
            long long value = 0;
            // Skips the minus sign, if there is one, by adding the comparison's 0 or 1.
            const unsigned char* d = start + (*start == '-');
            for (; d < at; ++d) value = value * 10 + (*d - '0');
            return Ref::steal(PyLong_FromLongLong(*start == '-' ? -value : value));
        }
        // The interpreter's own conversions read the rest, with their limits.
        char small[64];
        // The payload has no terminator that the conversions could stop at, so the number is
        // copied and given one. Up to 63 characters fit the stack array along with it.
        char* text = n < sizeof small ? small : static_cast<char*>(std::malloc(n + 1));
        if (text == nullptr) return Ref::steal(PyErr_NoMemory());
        std::memcpy(text, start, n);
        text[n] = '\0';
        Ref value;
        if (real) {
            // With no overflow exception named, a number too large such as 1e999 comes back as
            // infinity, without an error. -1.0 may be a real value, so the pending exception
            // decides.
            const double d = PyOS_string_to_double(text, nullptr, nullptr);
            if (!(d == -1.0 && PyErr_Occurred())) value = Ref::steal(PyFloat_FromDouble(d));
        }
        else value = Ref::steal(PyLong_FromString(text, nullptr, 10));
        if (text != small) std::free(text);
        return value;
    }

    bool literal_at(const unsigned char* at, const char* word, std::size_t n) const
    {
        return static_cast<std::size_t>(end_ - at) >= n && std::memcmp(at, word, n) == 0;
    }
};

// The error of a payload json cannot read, as the link reports it.
void raise_undecodable(const State& state)
{
    // Needs an error to be set. This takes it out of the thread's state and owns it, which clears
    // the way for the new one.
    PyObject* error = PyErr_GetRaisedException();
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(error)));
    if (name) PyErr_Format(state.protocol_error.get(), "undecodable frame (%U: %S)", name.get(), error);
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {  // formatting failed: let that error out, with the original as context
        Py_DECREF(error);
        return;
    }
    // Both setters steal their argument, so the context gets a reference of its own and the cause
    // takes the one held here. The result looks like a raise ... from error.
    PyException_SetContext(raised, Py_NewRef(error));
    PyException_SetCause(raised, error);
    PyErr_SetRaisedException(raised);
}

}  // namespace

// Appends a blank header and then the JSON, and fills the header in once the length is known. out
// must be empty on entry, since both the length and the header's place are counted from its start.
// After a failure it may hold part of a frame that must not be sent.
int encode_frame(Buffer& out, PyObject* message, std::size_t max_frame)
{
    // The header holds 32 bits, whatever limit the caller asked for.
    if (max_frame > UINT32_MAX) max_frame = UINT32_MAX;
    if (!out.append("\0\0\0\0", kHeader) || encode_value(out, message) < 0) return -1;
    const std::size_t size = out.size() - kHeader;
    // Checked only after the whole message is encoded; a payload of exactly max_frame bytes still
    // passes. The clamp above also makes the cast to 32 bits below exact.
    if (size > max_frame) {
        PyErr_Format(PyExc_ValueError, "outgoing message of %zu bytes exceeds the frame limit of %zu bytes", size,
                     max_frame);
        return -1;
    }
    store_header(out.data(), static_cast<std::uint32_t>(size));
    return 0;
}

Ref decode_payload(const State& state, const char* data, std::size_t size)
{
    // First try: a value here is final. Null without an error means the parser did not take the
    // document, and json.loads decides.
    Ref value = Parser(data, size).document();
    if (value) return value;
    if (PyErr_Occurred()) {
        // An integer past the interpreter's digit limit: json.loads says it
        // in its own words below.  Anything else (MemoryError) is real.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return value;
        PyErr_Clear();
    }
    // Bytes that are not UTF-8 fail here with UnicodeDecodeError, a kind of ValueError, and so end
    // up as the link's own error like bad JSON does.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict"));
    Ref loads = text ? Ref::steal(PyObject_GetAttr(state.json.get(), state.names[kNameLoads])) : Ref();
    if (loads) value = Ref::steal(PyObject_CallOneArg(loads.get(), text.get()));
    if (!value) {
        // Faults of the document, nesting too deep for json.loads among them, become the protocol
        // error; others, such as MemoryError, go to the caller unchanged.
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_RecursionError))
            raise_undecodable(state);
        return value;
    }
    // The parser makes an outermost list a tuple, so this does the same for json.loads: callers
    // get the same type whichever of the two read the document.
    if (PyList_CheckExact(value.get())) return Ref::steal(PyList_AsTuple(value.get()));
    return value;
}

}  // namespace vesk::link
