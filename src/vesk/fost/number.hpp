// The integer helper of vesk.fost: an interpreter value on its way through
// the arithmetic of an id.
#pragma once

#include "core/ref.hpp"

#include <utility>

namespace vesk::fost {

// An interpreter value on its way through the arithmetic of an id.  Exact ints
// that fit a machine word are computed in the word; anything else (a value
// assigned from outside, a subclass's clock, a result past 64 bits) goes
// through the number protocol, so results and errors are the interpreter's.

inline bool word_of(PyObject* object, long long& word)
{
    if (!PyLong_CheckExact(object)) return false;
    int overflow = 0;
    word = PyLong_AsLongLongAndOverflow(object, &overflow);
    return overflow == 0;
}

class Num {
public:
    Num() = default;  // an error, already set
    static Num word(long long value)
    {
        Num n;
        n.is_word_ = true;
        n.word_ = value;
        return n;
    }
    // Takes the object (null for an error set).
    static Num object(Ref object)
    {
        Num n;
        if (object && word_of(object.get(), n.word_)) n.is_word_ = true;
        n.object_ = std::move(object);
        return n;
    }
    static Num borrowed(PyObject* object) { return Num::object(Ref::borrow(object)); }

    bool ok() const { return is_word_ || object_; }
    bool is_word() const { return is_word_; }
    long long value() const { return word_; }
    // The value as an object: the one it came from, if any.
    Ref boxed() const
    {
        if (object_) return object_.copy();
        if (!is_word_) return Ref();
        return Ref::steal(PyLong_FromLongLong(word_));
    }

private:
    bool is_word_ = false;
    long long word_ = 0;
    Ref object_;
};

template <class WordOp, class ObjectOp>
Num binary(const Num& a, const Num& b, WordOp word_op, ObjectOp object_op)
{
    if (!a.ok() || !b.ok()) return Num();
    if (a.is_word() && b.is_word()) {
        long long result;
        if (word_op(a.value(), b.value(), result)) return Num::word(result);
    }
    Ref x = a.boxed();
    Ref y = b.boxed();
    if (!x || !y) return Num();
    return Num::object(Ref::steal(object_op(x.get(), y.get())));
}

inline Num add(const Num& a, const Num& b)
{
    return binary(a, b, [](long long x, long long y, long long& r) { return !__builtin_add_overflow(x, y, &r); },
                  PyNumber_Add);
}

inline Num subtract(const Num& a, const Num& b)
{
    return binary(a, b, [](long long x, long long y, long long& r) { return !__builtin_sub_overflow(x, y, &r); },
                  PyNumber_Subtract);
}

inline Num bit_or(const Num& a, const Num& b)
{
    return binary(a, b, [](long long x, long long y, long long& r) { return r = x | y, true; }, PyNumber_Or);
}

inline Num bit_and(const Num& a, const Num& b)
{
    return binary(a, b, [](long long x, long long y, long long& r) { return r = x & y, true; }, PyNumber_And);
}

// `a << shift` for the small constant shifts of the layout.
inline Num shift_left(const Num& a, int shift)
{
    const long long limit = 1LL << (62 - shift);
    return binary(a, Num::word(shift),
                  [limit](long long x, long long s, long long& r) {
                      if (x >= limit || x < -limit) return false;
                      r = static_cast<long long>(static_cast<unsigned long long>(x) << s);
                      return true;
                  },
                  PyNumber_Lshift);
}

inline Num shift_right(const Num& a, int shift)
{
    return binary(a, Num::word(shift), [](long long x, long long s, long long& r) { return r = x >> s, true; },
                  PyNumber_Rshift);
}

// The truth of `a <op> b`, as an `if` or `while` takes it; -1 on error.
inline int compare(const Num& a, const Num& b, int op)
{
    if (!a.ok() || !b.ok()) return -1;
    if (a.is_word() && b.is_word()) {
        switch (op) {
        case Py_EQ: return a.value() == b.value();
        case Py_LE: return a.value() <= b.value();
        default: break;
        }
    }
    Ref x = a.boxed();
    Ref y = b.boxed();
    if (!x || !y) return -1;
    Ref result = Ref::steal(PyObject_RichCompare(x.get(), y.get(), op));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

}  // namespace vesk::fost
