// Building texts from pieces with one allocation.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstring>
#include <span>

namespace vesk {

// format(value, "") as an f-string field gives it.  The built-in types below
// answer an empty specifier with str(value) and cannot be changed, so their
// __format__ is not looked up and bound on every call.
inline Ref format_plain(PyObject* value, PyObject* empty_spec)
{
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) return Ref::borrow(value);
    if (type == &PyFloat_Type || type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type ||
        type == &PyBool_Type || value == Py_None)
        return Ref::steal(PyObject_Str(value));
    return Ref::steal(PyObject_Format(value, empty_spec));
}

// Concatenates exact str pieces.  Each piece is a canonical text, so the widest
// piece's kind is the kind of the result.
inline Ref concat(std::span<PyObject* const> pieces)
{
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (PyObject* piece : pieces) {
        length += PyUnicode_GET_LENGTH(piece);
        Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(piece);
        if (piece_max > max_char) max_char = piece_max;
    }
    Ref result = Ref::steal(PyUnicode_New(length, max_char));
    if (!result) return result;
    // The result is new and of the widest kind, so every piece fits: same
    // kinds are copied as bytes, narrower ones widened character by character.
    const int kind = PyUnicode_KIND(result.get());
    void* data = PyUnicode_DATA(result.get());
    Py_ssize_t at = 0;
    for (PyObject* piece : pieces) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        const int piece_kind = PyUnicode_KIND(piece);
        const void* piece_data = PyUnicode_DATA(piece);
        if (piece_kind == kind) {
            std::memcpy(static_cast<char*>(data) + at * kind, piece_data, static_cast<std::size_t>(n) * kind);
        } else {
            for (Py_ssize_t i = 0; i < n; ++i)
                PyUnicode_WRITE(kind, data, at + i, PyUnicode_READ(piece_kind, piece_data, i));
        }
        at += n;
    }
    return result;
}

inline Ref concat(std::initializer_list<PyObject*> pieces)
{
    return concat(std::span<PyObject* const>(pieces.begin(), pieces.size()));
}

}  // namespace vesk

namespace vesk {

// Collects pieces of a text and joins them with one allocation at the end.
// Owned pieces are released by the builder; borrowed ones must outlive it.
// Short texts stay in inline storage that is never cleared up front; longer
// ones spill to the interpreter's allocator, so nothing here throws: a failed
// growth is a MemoryError, reported by add/add_borrowed returning false.
class TextBuilder {
public:
    TextBuilder() = default;
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;
    ~TextBuilder()
    {
        PyObject* const* pieces = data();
        const unsigned char* owned = spill_ ? spill_owned_ : inline_owned_;
        for (std::size_t i = 0; i < count_; ++i)
            if (owned[i]) Py_DECREF(pieces[i]);
        PyMem_Free(spill_);
        PyMem_Free(spill_owned_);
    }

    bool add_borrowed(PyObject* piece) { return push(piece, false); }
    bool add(Ref piece)
    {
        if (!piece) return false;
        PyObject* object = piece.release();
        if (push(object, true)) return true;
        Py_DECREF(object);
        return false;
    }
    std::size_t size() const { return count_; }
    Ref build() const { return concat(std::span<PyObject* const>(data(), count_)); }

private:
    static constexpr std::size_t kInline = 32;
    PyObject* const* data() const { return spill_ ? spill_ : inline_; }
    bool push(PyObject* piece, bool owned)
    {
        if (count_ == capacity_ && !grow()) return false;
        PyObject** pieces = spill_ ? spill_ : inline_;
        unsigned char* owners = spill_ ? spill_owned_ : inline_owned_;
        pieces[count_] = piece;
        owners[count_] = owned;
        ++count_;
        return true;
    }
    bool grow()
    {
        const std::size_t capacity = 2 * capacity_;
        auto* pieces = static_cast<PyObject**>(PyMem_Malloc(capacity * sizeof(PyObject*)));
        auto* owners = static_cast<unsigned char*>(PyMem_Malloc(capacity));
        if (pieces == nullptr || owners == nullptr) {
            PyMem_Free(pieces);
            PyMem_Free(owners);
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(pieces, data(), count_ * sizeof(PyObject*));
        std::memcpy(owners, spill_ ? spill_owned_ : inline_owned_, count_);
        PyMem_Free(spill_);
        PyMem_Free(spill_owned_);
        spill_ = pieces;
        spill_owned_ = owners;
        capacity_ = capacity;
        return true;
    }
    PyObject* inline_[kInline];
    unsigned char inline_owned_[kInline];
    PyObject** spill_ = nullptr;
    unsigned char* spill_owned_ = nullptr;
    std::size_t capacity_ = kInline;
    std::size_t count_ = 0;
};

}  // namespace vesk
