// Building texts from pieces with one allocation.
#pragma once

#include "ref.hpp"

#include <span>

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
