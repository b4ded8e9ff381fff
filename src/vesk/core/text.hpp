// Building texts from pieces with one allocation.
#pragma once

#include "ref.hpp"

#include <array>
#include <span>
#include <vector>

namespace vesk {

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
    Py_ssize_t at = 0;
    for (PyObject* piece : pieces) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        if (n && PyUnicode_CopyCharacters(result.get(), at, piece, 0, n) < 0) return Ref();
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
// Owned pieces are kept alive by the builder; borrowed ones must outlive it.
class TextBuilder {
public:
    void add_borrowed(PyObject* piece) { push(piece, Ref()); }
    bool add(Ref piece)
    {
        if (!piece) return false;
        PyObject* raw = piece.get();
        push(raw, std::move(piece));
        return true;
    }
    std::size_t size() const { return count_; }
    Ref build() const
    {
        return concat(std::span<PyObject* const>(count_ <= kInline ? inline_.data() : spill_.data(), count_));
    }

private:
    static constexpr std::size_t kInline = 32;
    void push(PyObject* piece, Ref owner)
    {
        if (count_ < kInline) {
            inline_[count_] = piece;
        } else {
            if (count_ == kInline) spill_.assign(inline_.begin(), inline_.end());
            spill_.push_back(piece);
        }
        ++count_;
        if (!owner) return;
        if (owned_ < kInline) owned_inline_[owned_++] = std::move(owner);
        else owned_spill_.push_back(std::move(owner));
    }
    std::array<PyObject*, kInline> inline_{};
    std::vector<PyObject*> spill_;
    std::array<Ref, kInline> owned_inline_;
    std::vector<Ref> owned_spill_;
    std::size_t count_ = 0;
    std::size_t owned_ = 0;
};

}  // namespace vesk
