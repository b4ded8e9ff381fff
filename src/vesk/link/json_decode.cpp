// The link's JSON decoder: it reads every document json.loads reads, as it
// reads it, and refuses the rest; it keeps no stack of its own calls, so
// depth costs it only memory, which its budget counts (an estimate made
// before each object is).
#include "link.hpp"
#include "scan.hpp"

#include <cmath>
#include <limits>

namespace vesk::link {

namespace {

// ---------------------------------------------------------------- decoding

// What decoding makes, as the interpreter lays it out: each object's size
// rounded up to the allocator's 16 bytes, a collected object's header, and
// the slot that holds it.
constexpr std::size_t kSlot = sizeof(PyObject*);
constexpr std::size_t kCollected = 16;  // the collector's part of a container
constexpr std::size_t kDictEntry = 64;  // an entry of a dict's table, with the room it grows into
constexpr std::size_t kMemoSlots = 512; // strings told apart per frame
constexpr std::size_t kMemoWays = 4;    // ... and the slots one may take
static_assert(kMemoSlots == 512, "the memo takes the top 9 bits of a hash");
constexpr std::size_t kMemoLongest = 64;     // ... of keys
constexpr std::size_t kMemoShortValue = 16;  // ... of other strings

constexpr std::size_t rounded(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

inline std::size_t str_cost(std::size_t n, Py_UCS4 widest)
{
    if (widest < 0x80) return rounded(sizeof(PyASCIIObject) + n + 1);
    const std::size_t unit = widest < 0x100 ? 1 : widest < 0x10000 ? 2 : 4;
    return rounded(sizeof(PyCompactUnicodeObject) + (n + 1) * unit);
}

// The decoder: JSON as json.loads reads it (every document it accepts, read
// the same; every one it refuses, refused), without recursion, within a
// budget counted before each allocation, and at most kMaxDepth containers deep.
class Parser {
public:
    Parser(const char* data, std::size_t size, DecodeBudget& budget)
        : start_(reinterpret_cast<const unsigned char*>(data)), at_(start_), end_(start_ + size), budget_(budget)
    {
    }
    ~Parser()
    {
        if (interpreter_here()) {
            for (std::size_t i = 0; i < items_count_; ++i) Py_DECREF(items_[i]);
            if (memo_ != nullptr)
                for (std::size_t i = 0; i < memo_->count; ++i) Py_DECREF(memo_->texts[memo_->filled[i]]);
        }
        if (items_ != small_items_) std::free(items_);
        if (open_ != small_open_) delete[] open_;
        delete memo_;
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The document's value; null with an error set.
    Ref document();

private:
    struct Open {
        Ref dict;           // null for a list
        Ref key;            // the key whose value comes next
        std::size_t first;  // a list's first item in items_
    };

    const unsigned char* const start_;
    const unsigned char* at_;
    const unsigned char* const end_;
    DecodeBudget& budget_;
    Open small_open_[8];
    Open* open_ = small_open_;  // the containers open now, outermost first
    std::size_t depth_ = 0;
    std::size_t open_capacity_ = 8;
    PyObject* small_items_[32];
    PyObject** items_ = small_items_;  // the items of every open list, strong
    std::size_t items_count_ = 0;
    std::size_t items_capacity_ = 32;
    // Plain strings already made, by a hash of their bytes: a few slots
    // from the one the hash names are tried, so that strings whose hashes
    // meet do not keep replacing each other.
    // Only the slots with a hash hold a string (strong), so only the
    // hashes start cleared; those filled are listed, for the end.
    struct Memo {
        std::uint32_t hashes[kMemoSlots];
        PyObject* texts[kMemoSlots];
        std::uint16_t filled[kMemoSlots];
        std::size_t count;
    };
    Memo* memo_ = nullptr;

    // ---- failing

    // A fault at at_; a byte there that is not UTF-8 is told as such, as
    // the interpreter's decoder (which json.loads needs first) tells it.
    Ref invalid(const char* what)
    {
        Py_UCS4 unused;
        const unsigned char* at = at_;
        if (at < end_ && *at >= 0x80 && !utf8(at, unused)) return Ref();
        PyErr_Format(PyExc_ValueError, "%s at byte %zd", what, static_cast<Py_ssize_t>(at_ - start_));
        return Ref();
    }

    // One UTF-8 sequence at `at` as the interpreter's strict decoder takes
    // it, read into `value` and passed; else false with its error set.
    bool utf8(const unsigned char*& at, Py_UCS4& value)
    {
        const unsigned char c = *at;
        int more = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            value = c & 0x1F;
        }
        else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            value = c & 0x0F;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;  // no encoded surrogates
        }
        else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            value = c & 0x07;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        else {
            not_utf8(at, 1, "invalid start byte");
            return false;
        }
        for (int i = 1; i <= more; ++i) {
            if (at + i == end_) {
                not_utf8(at, static_cast<std::size_t>(i), "unexpected end of data");
                return false;
            }
            const unsigned char next = at[i];
            if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
                not_utf8(at, static_cast<std::size_t>(i), "invalid continuation byte");
                return false;
            }
            value = (value << 6) | (next & 0x3F);
        }
        at += more + 1;
        return true;
    }

    // The error the interpreter's strict UTF-8 decoder gives at `bad`.
    Ref not_utf8(const unsigned char* bad, std::size_t length, const char* reason)
    {
        const auto from = static_cast<Py_ssize_t>(bad - start_);
        PyObject* error = PyUnicodeDecodeError_Create("utf-8", reinterpret_cast<const char*>(start_),
                                                      from + static_cast<Py_ssize_t>(length), from,
                                                      from + static_cast<Py_ssize_t>(length), reason);
        if (error != nullptr) PyErr_SetObject(PyExc_UnicodeDecodeError, error);
        Py_XDECREF(error);
        return Ref();
    }

    bool spend(std::size_t n)
    {
        budget_.used += n;
        return budget_.used <= budget_.granted || budget_.more();
    }
    void give_back(std::size_t n) { budget_.used -= n; }

    // ---- the structure

    void skip_space()
    {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    bool open(Ref dict)
    {
        if (depth_ == kMaxDepth) {
            PyErr_Format(PyExc_ValueError, "nesting deeper than %d levels at byte %zd", static_cast<int>(kMaxDepth),
                         static_cast<Py_ssize_t>(at_ - start_));
            return false;
        }
        if (depth_ == open_capacity_) {
            const std::size_t grown = open_capacity_ * 2;
            if (!spend((grown - open_capacity_) * sizeof(Open))) return false;
            Open* moved = new (std::nothrow) Open[grown];
            if (moved == nullptr) {
                PyErr_NoMemory();
                return false;
            }
            for (std::size_t i = 0; i < depth_; ++i) {
                moved[i].dict = std::move(open_[i].dict);
                moved[i].key = std::move(open_[i].key);
                moved[i].first = open_[i].first;
            }
            if (open_ != small_open_) delete[] open_;
            open_ = moved;
            open_capacity_ = grown;
        }
        Open& level = open_[depth_++];
        level.dict = std::move(dict);
        level.key.reset();
        level.first = items_count_;
        return true;
    }

    bool push_item(PyObject* item)  // steals `item`
    {
        if (items_count_ == items_capacity_) {
            const std::size_t grown = items_capacity_ * 2;
            if (!spend((grown - items_capacity_) * kSlot)) {
                Py_DECREF(item);
                return false;
            }
            auto* moved = static_cast<PyObject**>(
                items_ == small_items_ ? std::malloc(grown * kSlot) : std::realloc(items_, grown * kSlot));
            if (moved == nullptr) {
                Py_DECREF(item);
                PyErr_NoMemory();
                return false;
            }
            if (items_ == small_items_) std::memcpy(moved, small_items_, items_count_ * kSlot);
            items_ = moved;
            items_capacity_ = grown;
        }
        items_[items_count_++] = item;
        return true;
    }

    // The innermost list, made of its items; a top-level one is a tuple.
    Ref close_list()
    {
        Open& level = open_[--depth_];
        const std::size_t n = items_count_ - level.first;
        const bool top = depth_ == 0;
        if (!spend(rounded((top ? PyTuple_Type.tp_basicsize : PyList_Type.tp_basicsize) + kCollected + n * kSlot)))
            return Ref();
        Ref list = Ref::steal(top ? PyTuple_New(static_cast<Py_ssize_t>(n)) : PyList_New(static_cast<Py_ssize_t>(n)));
        if (!list) return list;
        PyObject** from = items_ + level.first;
        for (std::size_t i = 0; i < n; ++i) {
            if (top) PyTuple_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), from[i]);
            else PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), from[i]);
        }
        items_count_ = level.first;
        return list;
    }

    // After a dict's "{" or ",": the key and its ":".
    bool key()
    {
        skip_space();
        if (at_ == end_ || *at_ != '"') {
            invalid("expected a key in double quotes");
            return false;
        }
        Ref key = string(true);
        if (!key) return false;
        skip_space();
        if (at_ == end_ || *at_ != ':') {
            invalid("expected ':'");
            return false;
        }
        ++at_;
        skip_space();
        open_[depth_ - 1].key = std::move(key);
        return true;
    }

    // One value, or the start of a container (then `value` stays null and
    // the next value is its first).  False with an error set.
    bool begin(Ref& value);
    // Gives `value` to the innermost container.  1: a value is wanted next;
    // 0: the container is complete and is now `value`; -1: failed.
    int give(Ref& value);

    // ---- scalars

    bool literal(const char* word, std::size_t n)
    {
        if (static_cast<std::size_t>(end_ - at_) < n || std::memcmp(at_, word, n) != 0) return false;
        at_ += n;
        return true;
    }
    Ref small_float(double value)
    {
        if (!spend(rounded(PyFloat_Type.tp_basicsize) + kSlot)) return Ref();
        return Ref::steal(PyFloat_FromDouble(value));
    }
    Ref number();
    Ref string(bool key);
    Ref escaped_string();
    template <bool Write>
    bool walk_string(const unsigned char* from, std::size_t& count, Py_UCS4& widest, PyObject* into);
    Ref memo_lookup(const unsigned char* text, std::size_t n);

    static int hex_value(unsigned char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    long hex4(const unsigned char* at) const
    {
        if (end_ - at < 4) return -1;
        long value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(at[i]);
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    }
    static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
};

bool Parser::begin(Ref& value)
{
    if (at_ == end_) {
        invalid("expected a value");
        return false;
    }
    switch (*at_) {
    case '"': value = string(false); return static_cast<bool>(value);
    case '[':
        if (!open(Ref())) return false;
        ++at_;
        skip_space();
        if (at_ < end_ && *at_ == ']') {
            ++at_;
            value = close_list();
            return static_cast<bool>(value);
        }
        return true;
    case '{': {
        if (!spend(rounded(PyDict_Type.tp_basicsize + kCollected) + kSlot)) return false;
        Ref dict = Ref::steal(PyDict_New());
        if (!dict || !open(std::move(dict))) return false;
        ++at_;
        skip_space();
        if (at_ < end_ && *at_ == '}') {
            ++at_;
            value = std::move(open_[--depth_].dict);
            return true;
        }
        return key();
    }
    case 't':
        if (literal("true", 4)) value = Ref::borrow(Py_True);
        break;
    case 'f':
        if (literal("false", 5)) value = Ref::borrow(Py_False);
        break;
    case 'n':
        if (literal("null", 4)) value = Ref::borrow(Py_None);
        break;
    case 'N':
        if (literal("NaN", 3)) value = small_float(std::numeric_limits<double>::quiet_NaN());
        else invalid("expected a value");
        return static_cast<bool>(value);
    case 'I':
        if (literal("Infinity", 8)) value = small_float(std::numeric_limits<double>::infinity());
        else invalid("expected a value");
        return static_cast<bool>(value);
    default: value = number(); return static_cast<bool>(value);
    }
    if (!value) {
        invalid("expected a value");
        return false;
    }
    return spend(kSlot);
}

int Parser::give(Ref& value)
{
    Open& level = open_[depth_ - 1];
    skip_space();
    if (!level.dict) {
        if (!push_item(value.release())) return -1;
        if (at_ < end_ && *at_ == ',') {
            ++at_;
            skip_space();
            return 1;
        }
        if (at_ < end_ && *at_ == ']') {
            ++at_;
            value = close_list();
            return value ? 0 : -1;
        }
        invalid("expected ',' or ']'");
        return -1;
    }
    const Py_ssize_t before = PyDict_GET_SIZE(level.dict.get());
    if (PyDict_SetItem(level.dict.get(), level.key.get(), value.get()) < 0) return -1;
    value.reset();
    level.key.reset();
    // A repeated key takes no new entry.
    if (PyDict_GET_SIZE(level.dict.get()) != before && !spend(kDictEntry)) return -1;
    if (at_ < end_ && *at_ == ',') {
        ++at_;
        return key() ? 1 : -1;
    }
    if (at_ < end_ && *at_ == '}') {
        ++at_;
        value = std::move(level.dict);
        --depth_;
        return 0;
    }
    invalid("expected ',' or '}'");
    return -1;
}

Ref Parser::document()
{
    skip_space();
    while (true) {
        Ref value;
        if (!begin(value)) return Ref();
        if (!value) continue;  // a container was opened: its first value comes next
        // The value completes what holds it, and perhaps that completes more.
        int given = 0;
        while (given == 0) {
            if (depth_ == 0) {
                skip_space();
                if (at_ != end_) return invalid("extra data");
                return value;
            }
            given = give(value);
            if (given < 0) return Ref();
        }
    }
}

// True when the n bytes at a and b are the same (n small: no call).
inline bool same_bytes(const unsigned char* a, const unsigned char* b, std::size_t n)
{
    for (; n >= 8; a += 8, b += 8, n -= 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return false;
    }
    for (; n > 0; ++a, ++b, --n)
        if (*a != *b) return false;
    return true;
}

Ref Parser::memo_lookup(const unsigned char* text, std::size_t n)
{
    // One character of ASCII is the interpreter's own string of it.
    if (n == 1) return Ref::steal(PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(text), 1));
    // FNV-1a over the bytes (never 0, which marks a free slot).
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ text[i]) * 16777619u;
    hash |= 1;
    if (memo_ == nullptr) {
        if (!spend(sizeof(Memo))) return Ref();
        memo_ = new (std::nothrow) Memo;
        if (memo_ == nullptr) return Ref::steal(PyErr_NoMemory());
        std::memset(memo_->hashes, 0, sizeof memo_->hashes);
        memo_->count = 0;
    }
    const std::size_t home = (hash * 0x9E3779B1u) >> 23;  // the top 9 bits: kMemoSlots
    std::size_t free = home;
    for (std::size_t i = 0; i < kMemoWays; ++i) {
        const std::size_t at = (home + i) % kMemoSlots;
        const std::uint32_t held = memo_->hashes[at];
        if (held == 0) {
            free = at;
            break;
        }
        if (held == hash) {
            PyObject* slot = memo_->texts[at];
            if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == n &&
                same_bytes(PyUnicode_1BYTE_DATA(slot), text, n))
                return Ref::borrow(slot);
        }
    }
    if (!spend(str_cost(n, 0))) return Ref();
    Ref made = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
    if (!made) return made;
    std::memcpy(PyUnicode_1BYTE_DATA(made.get()), text, n);
    // A free slot, or else the first: the last of the strings that meet there is kept.
    if (memo_->hashes[free] != 0) Py_DECREF(memo_->texts[free]);
    else memo_->filled[memo_->count++] = static_cast<std::uint16_t>(free);
    memo_->hashes[free] = hash;
    memo_->texts[free] = Py_NewRef(made.get());
    return made;
}

Ref Parser::string(bool key)
{
    const unsigned char* start = at_ + 1;
    const unsigned char* stop = scan::plain(start, end_);
    if (stop == end_) return invalid("unterminated string");
    if (*stop != '"') return escaped_string();
    // Plain ASCII: the usual case.  Keys, and short values once a key has
    // made the memo (a frame of a few values is not worth one), that repeat
    // in a frame are made once: a string is immutable, so what holds it
    // cannot tell a shared one from its own.
    const auto n = static_cast<std::size_t>(stop - start);
    at_ = stop + 1;
    if (!key && !spend(kSlot)) return Ref();
    if (key ? n <= kMemoLongest : n <= 1 || (n <= kMemoShortValue && memo_ != nullptr)) return memo_lookup(start, n);
    if (!spend(str_cost(n, 0))) return Ref();
    Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
    if (text) std::memcpy(PyUnicode_1BYTE_DATA(text.get()), start, n);
    return text;
}

// A string with escapes or other than ASCII: read twice, first for its
// length and widest character (and every fault), then into a string made
// at its final size and width.
Ref Parser::escaped_string()
{
    std::size_t count = 0;
    Py_UCS4 widest = 0;
    const unsigned char* start = at_ + 1;
    if (!walk_string<false>(start, count, widest, nullptr)) return Ref();
    const unsigned char* after = at_;
    if (!spend(str_cost(count, widest) + kSlot)) return Ref();
    Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(count), widest));
    if (!text) return text;
    at_ = start;
    std::size_t written = 0;
    Py_UCS4 unused = 0;
    walk_string<true>(start, written, unused, text.get());
    at_ = after;
    return text;
}

// Reads the string whose first character is at `from`, up to and past its
// closing quote (at_ is left there): counts its code points and finds the
// widest, or, with Write, stores them into `into`.  The first reading
// checks everything; the second meets no fault.
template <bool Write>
bool Parser::walk_string(const unsigned char* from, std::size_t& count, Py_UCS4& widest, PyObject* into)
{
    const unsigned char* at = from;
    [[maybe_unused]] const int kind = Write ? PyUnicode_KIND(into) : 0;
    [[maybe_unused]] void* data = Write ? PyUnicode_DATA(into) : nullptr;
    auto store = [&](Py_UCS4 c) {
        if constexpr (Write) PyUnicode_WRITE(kind, data, static_cast<Py_ssize_t>(count), c);
        else if (c > widest) widest = c;
        ++count;
    };
    while (true) {
        const unsigned char* stop = scan::plain(at, end_);
        if constexpr (Write) {
            if (kind == PyUnicode_1BYTE_KIND) {
                std::memcpy(static_cast<Py_UCS1*>(data) + count, at, static_cast<std::size_t>(stop - at));
                count += static_cast<std::size_t>(stop - at);
            }
            else
                for (const unsigned char* p = at; p < stop; ++p) store(*p);
        }
        else {
            count += static_cast<std::size_t>(stop - at);
            if (stop > at && widest < 0x7f) widest = 0x7f;
        }
        at = stop;
        if (at == end_) {
            at_ = from - 1;
            invalid("unterminated string");
            return false;
        }
        const unsigned char c = *at;
        if (c == '"') {
            at_ = at + 1;
            return true;
        }
        if (c < 0x20) {
            at_ = at;
            invalid("control character in string");
            return false;
        }
        if (c >= 0x80) {
            Py_UCS4 value = 0;
            if (!utf8(at, value)) return false;
            store(value);
            continue;
        }
        // A backslash.
        if (end_ - at < 2) {
            at_ = from - 1;
            invalid("unterminated string");
            return false;
        }
        const unsigned char e = at[1];
        long code = -1;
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
            code = hex4(at + 2);
            if (code < 0) break;
            at += 4;
            // A high surrogate joins a low one that follows at once; a lone
            // one stays as it is, as json reads it.
            if (code >= 0xD800 && code <= 0xDBFF && end_ - at >= 8 && at[2] == '\\' && at[3] == 'u') {
                const long low = hex4(at + 4);
                if (low < 0) {
                    at += 2;
                    code = -1;
                    break;
                }
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    at += 6;
                }
            }
            break;
        default: break;
        }
        if (code < 0) {
            at_ = at;
            invalid(e == 'u' ? "invalid \\uXXXX escape" : "invalid escape");
            return false;
        }
        at += 2;
        store(static_cast<Py_UCS4>(code));
    }
}

constexpr std::uint64_t kExactMantissa = std::uint64_t{1} << 53;

Ref Parser::number()
{
    const unsigned char* start = at_;
    const unsigned char* at = at_;
    const bool negative = at < end_ && *at == '-';
    if (negative) {
        ++at;
        if (static_cast<std::size_t>(end_ - at) >= 8 && std::memcmp(at, "Infinity", 8) == 0) {
            at_ = at + 8;
            return small_float(-std::numeric_limits<double>::infinity());
        }
    }
    if (at == end_ || !digit(*at)) return invalid("expected a value");
    // The digits are read as they are passed: the first 19 of them fit.
    std::uint64_t mantissa = 0;
    std::size_t digits = 0;
    if (*at == '0') ++at;
    else
        for (; at < end_ && digit(*at); ++at, ++digits) mantissa = mantissa * 10 + (*at - '0');
    bool real = false;
    std::ptrdiff_t scale = 0;  // the power of ten the mantissa is to be taken at
    if (end_ - at >= 2 && *at == '.' && digit(at[1])) {
        real = true;
        const unsigned char* fraction = ++at;
        for (; at < end_ && digit(*at); ++at, ++digits) mantissa = mantissa * 10 + (*at - '0');
        scale = fraction - at;
    }
    if (at < end_ && (*at == 'e' || *at == 'E')) {
        const unsigned char* exponent = at + 1;
        const bool down = exponent < end_ && *exponent == '-';
        if (exponent < end_ && (*exponent == '+' || *exponent == '-')) ++exponent;
        if (exponent < end_ && digit(*exponent)) {
            real = true;
            std::ptrdiff_t power = 0;
            for (at = exponent; at < end_ && digit(*at); ++at)
                if (power < 100000) power = power * 10 + (*at - '0');
            scale += down ? -power : power;
        }
    }
    const auto n = static_cast<std::size_t>(at - start);
    at_ = at;
    if (real) {
        if (!spend(rounded(PyFloat_Type.tp_basicsize) + kSlot)) return Ref();
        // A mantissa and a power of ten that doubles hold exactly make the
        // correctly rounded value in one operation.
        if (digits <= 19 && mantissa <= kExactMantissa && scale >= -22 && scale <= 22) {
            double value = static_cast<double>(mantissa);
            value = scale < 0 ? value / kExact[-scale] : value * kExact[scale];
            return Ref::steal(PyFloat_FromDouble(negative ? -value : value));
        }
    }
    else {
        // Digits of 30 bits hold nine decimal digits each.
        if (!spend(rounded(PyLong_Type.tp_basicsize + (n / 9 + 1) * PyLong_Type.tp_itemsize) + kSlot)) return Ref();
        if (digits <= 18) {
            const auto value = static_cast<long long>(mantissa);
            return Ref::steal(PyLong_FromLongLong(negative ? -value : value));
        }
    }
    // The interpreter's own conversions read the rest, with their limits.
    char small[64];
    const bool heap = n >= sizeof small;
    if (heap && !spend(n + 1)) return Ref();
    char* text = heap ? static_cast<char*>(std::malloc(n + 1)) : small;
    if (text == nullptr) return Ref::steal(PyErr_NoMemory());
    std::memcpy(text, start, n);
    text[n] = '\0';
    Ref value;
    if (real) {
        const double d = PyOS_string_to_double(text, nullptr, nullptr);
        if (!(d == -1.0 && PyErr_Occurred())) value = Ref::steal(PyFloat_FromDouble(d));
    }
    else value = Ref::steal(PyLong_FromString(text, nullptr, 10));
    if (heap) {
        std::free(text);
        give_back(n + 1);
    }
    return value;
}

// The error of a payload that is not JSON, as the link reports it.
void raise_undecodable(const State& state)
{
    PyObject* error = PyErr_GetRaisedException();
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(error)));
    if (name) PyErr_Format(state.protocol_error.get(), "undecodable frame (%U: %S)", name.get(), error);
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {  // formatting failed: let that error out, with the original as context
        Py_DECREF(error);
        return;
    }
    PyException_SetContext(raised, Py_NewRef(error));
    PyException_SetCause(raised, error);
    PyErr_SetRaisedException(raised);
}

}  // namespace

bool DecodeBudget::more()
{
    if (used > most) {
        stopped = Stop::Limit;
        return false;
    }
    if (grant != nullptr && !grant(owner, used, granted)) {
        stopped = Stop::Refused;
        return false;
    }
    return true;
}

namespace {

// The parser's estimate is at most this many bytes a byte of payload ("[],"
// is the worst: an empty list and its slot for three bytes): a payload under
// its budget by that factor needs no look ahead.
constexpr std::size_t kMostPerByte = 32;

// At least what the parser will count for the containers of a payload:
// its brackets outside strings, each at the least a list, tuple or dict is
// counted.  A quick pass (strings are skipped whole), so that a payload of
// brackets that can only end past its budget is refused before anything of
// it is made.
std::size_t least_cost(const char* data, std::size_t size)
{
    const std::size_t list = rounded(std::min(PyList_Type.tp_basicsize, PyTuple_Type.tp_basicsize) + kCollected);
    const std::size_t dict = rounded(PyDict_Type.tp_basicsize + kCollected) + kSlot;
    std::size_t lists = 0, dicts = 0;
    const char* at = data;
    const char* const end = data + size;
    while (at < end) {
        const char c = *at++;
        if (c == '[') ++lists;
        else if (c == '{') ++dicts;
        else if (c == '"') {
            // To the quote that ends the string: one not escaped by an odd
            // run of backslashes.
            while (true) {
                const auto* quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
                if (quote == nullptr) return lists * list + dicts * dict;
                std::size_t slashes = 0;
                while (quote - slashes > at && quote[-1 - static_cast<std::ptrdiff_t>(slashes)] == '\\') ++slashes;
                at = quote + 1;
                if (slashes % 2 == 0) break;
            }
        }
    }
    return lists * list + dicts * dict;
}

}  // namespace

Ref decode_payload(const State& state, const char* data, std::size_t size, DecodeBudget& budget)
{
    if (size > budget.most / kMostPerByte) {
        const std::size_t least = least_cost(data, size);
        if (least > budget.most) {
            budget.used = least;
            budget.stopped = DecodeBudget::Stop::Limit;
            PyErr_Format(state.protocol_error.get(), "incoming message decodes to more than %zu bytes, past the limit of %zu",
                         least, budget.most);
            return Ref();
        }
    }
    Ref value = Parser(data, size, budget).document();
    if (value) return value;
    if (budget.stopped != DecodeBudget::Stop::None) {
        PyErr_Clear();
        PyErr_Format(state.protocol_error.get(), "incoming message decodes to more than %zu bytes, past the limit of %zu",
                     budget.used, budget.most);
        return value;
    }
    // Anything but a fault of the payload (MemoryError) is the caller's.
    if (PyErr_ExceptionMatches(PyExc_ValueError)) raise_undecodable(state);
    return value;
}

Ref decode_payload(const State& state, const char* data, std::size_t size, std::size_t most)
{
    DecodeBudget budget(most);
    return decode_payload(state, data, size, budget);
}

}  // namespace vesk::link
