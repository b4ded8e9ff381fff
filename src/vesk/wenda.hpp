// vesk.wenda: coloured console printing, text helpers, the printer object and
// the logging classes.
#pragma once

#include "core/classes.hpp"
#include "core/module.hpp"
#include "core/text.hpp"

namespace vesk::wenda {

// Interned names the module reads from its own namespace or passes around.
enum Name : std::size_t {
    kNameAbbreviate,
    kNameCount,
};

inline constexpr std::array<const char*, kNameCount> kSpelling = {
    "abbreviate",
};

struct State {
    Ref function_type;
    Names<kNameCount> names;
    Ref abbreviate;   // the module's own abbreviate, recognised for a direct call
    Ref ellipsis;     // "......"
    Ref comma;        // ", "
    Ref open_lock;    // ") " U+1F513 " "
    Ref empty;        // ""
    PyObject* at = nullptr;          // "@", "(" and "=": immortal, never released
    PyObject* open_paren = nullptr;
    PyObject* equals = nullptr;

    int traverse(visitproc visit, void* arg)
    {
        Py_VISIT(function_type.get());
        Py_VISIT(abbreviate.get());
        return 0;
    }
    void clear()
    {
        function_type.reset();
        abbreviate.reset();
    }
};

}  // namespace vesk::wenda
