// vesk.client: RPC client for vesk servers: message ids, one resend, class and method proxies.
#pragma once

#include "core/classes.hpp"
#include "core/module.hpp"

namespace vesk::client {

struct State {
    Ref function_type;

    int traverse(visitproc visit, void* arg)
    {
        Py_VISIT(function_type.get());
        return 0;
    }
    void clear() { function_type.reset(); }
};

}  // namespace vesk::client
