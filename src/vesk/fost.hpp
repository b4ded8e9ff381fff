// vesk.fost: Unique integer ids: snowflake and timestamp generators, decoding, a factory.
#pragma once

#include "core/classes.hpp"
#include "core/module.hpp"

namespace vesk::fost {

struct State {
    Ref function_type;

    int traverse(visitproc visit, void* arg)
    {
        Py_VISIT(function_type.get());
        return 0;
    }
    void clear() { function_type.reset(); }
};

}  // namespace vesk::fost
