// The readable form of a snowflake id, shared by SFID.getid and strfid.
#pragma once

#include "fost/fost.hpp"

#include <algorithm>

namespace vesk::fost {

// One piece of the readable text: C digits when the value allowed it, an
// object otherwise.
struct Piece {
    char digits[24];
    int length = 0;
    Ref text;
};

// f"{value}" or f"{value:02d}" for one field.
inline bool format_field(const State& state, const Num& value, bool two_wide, Piece& piece)
{
    if (!value.ok()) return false;
    if (value.is_word() && value.value() >= 0) {
        long long v = value.value();
        char reversed[24];
        int n = 0;
        do {
            reversed[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (two_wide && n < 2) reversed[n++] = '0';
        for (int i = 0; i < n; ++i) piece.digits[i] = reversed[n - 1 - i];
        piece.length = n;
        return true;
    }
    Ref object = value.boxed();
    if (!object) return false;
    piece.text = Ref::steal(PyObject_Format(object.get(), two_wide ? state.width_two.get() : state.empty.get()));
    return static_cast<bool>(piece.text);
}

// The readable text of a clock value and three fields: the first 12 stamp
// characters, data-centre id, worker id as "02d", sequence, the 3 millisecond
// characters.  `field(i)` gives the fields in that order, each read only when
// its turn comes.  With `as_int` the text is converted with int().
template <class Field>
Ref readable(const Call& call, const Num& timestamp, Field&& field, bool as_int)
{
    const State& state = call.state<State>();
    Piece pieces[5];
    char stamp[15];
    Ref ts;  // the stamp text, when the interpreter made it
    bool fast = datetime_is_loaded(state) && timestamp.is_word() && stamp_of_milliseconds(timestamp.value(), stamp);
    if (fast) {
        std::copy(stamp, stamp + 12, pieces[0].digits);
        pieces[0].length = 12;
        std::copy(stamp + 12, stamp + 15, pieces[4].digits);
        pieces[4].length = 3;
    } else {
        // datetime.fromtimestamp(timestamp / 1e3).strftime(...)[:-3]
        Ref datetime = global(call.module(), state.names[kNameDatetime]);
        if (!datetime) return Ref();
        Ref ms = timestamp.boxed();
        if (!ms) return Ref();
        Ref seconds = Ref::steal(PyNumber_TrueDivide(ms.get(), state.thousand_f.get()));
        if (!seconds) return Ref();
        Ref dt = Ref::steal(PyObject_CallMethodOneArg(datetime.get(), state.names[kNameFromtimestamp], seconds.get()));
        if (!dt) return Ref();
        Ref text = Ref::steal(PyObject_CallMethodOneArg(dt.get(), state.names[kNameStrftime], state.stamp_format.get()));
        if (!text) return Ref();
        ts = Ref::steal(PySequence_GetSlice(text.get(), 0, -3));
        if (!ts) return Ref();
        Ref head = Ref::steal(PySequence_GetSlice(ts.get(), 0, 12));
        if (!head) return Ref();
        pieces[0].text = Ref::steal(PyObject_Format(head.get(), state.empty.get()));
        if (!pieces[0].text) return Ref();
    }
    for (int i = 0; i < 3; ++i)
        if (!format_field(state, field(i), i == 1, pieces[i + 1])) return Ref();
    if (ts) {
        Ref tail = Ref::steal(PySequence_GetSlice(ts.get(), -3, PY_SSIZE_T_MAX));
        if (!tail) return Ref();
        pieces[4].text = Ref::steal(PyObject_Format(tail.get(), state.empty.get()));
        if (!pieces[4].text) return Ref();
    }

    bool all_digits = true;
    for (const Piece& piece : pieces) all_digits = all_digits && !piece.text;
    if (all_digits) {
        char text[5 * 24 + 1];
        int n = 0;
        for (const Piece& piece : pieces) {
            std::copy(piece.digits, piece.digits + piece.length, text + n);
            n += piece.length;
        }
        text[n] = '\0';
        if (as_int) return Ref::steal(PyLong_FromString(text, nullptr, 10));
        return Ref::steal(PyUnicode_FromStringAndSize(text, n));
    }
    Ref list = Ref::steal(PyList_New(5));
    if (!list) return Ref();
    for (int i = 0; i < 5; ++i) {
        Ref& text = pieces[i].text;
        if (!text) text = Ref::steal(PyUnicode_FromStringAndSize(pieces[i].digits, pieces[i].length));
        if (!text) return Ref();
        PyList_SET_ITEM(list.get(), i, text.release());
    }
    Ref joined = Ref::steal(PyUnicode_Join(state.empty.get(), list.get()));
    if (!joined || !as_int) return joined;
    return Ref::steal(PyNumber_Long(joined.get()));
}

}  // namespace vesk::fost
