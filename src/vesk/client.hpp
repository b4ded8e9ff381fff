// vesk.client: RPC client for vesk servers: message ids, one resend, class and method proxies.
#pragma once

#include "core/classes.hpp"
#include "core/module.hpp"
#include "core/text.hpp"

namespace vesk::client {

// Interned names: module attributes read at each use, instance attributes
// and the methods called on connections, sockets and printers.
enum Name : std::size_t {
    // module attributes
    kNameSocket,
    kNameRequest,
    kNameResponse,
    kNameConnection,
    kNameGetPort,
    kNameOrbelPrint,
    kNameIformat,
    kNameClient,
    kNameRemoteMethod,
    kNameRemoteClass,
    // client state
    kNameHost,
    kNamePort,
    kNameTimeoutState,
    kNameMsgid,
    kNameConnectionState,
    kNameLog,
    kNameAlias,
    // proxy state
    kNameClientState,
    kNameMethodState,
    kNameClassState,
    // methods and attributes of collaborators
    kNameClosed,
    kNameFlush,
    kNameSend,
    kNameRecv,
    kNameClear,
    kNameClose,
    kNameSocketState,
    kNameSettimeout,
    kNameGetsockname,
    kNameGetpeername,
    kNameTimeout,
    kNameConnect,
    kNameOpenConnection,
    kNameRequestMethod,
    kNameParse,
    kNameCritical,
    kNameError,
    kNameCall,
    kNameInit,
    kNameSelf,
    kNameMethodParam,
    kNameExclude,
    kNameCount,
};

inline constexpr std::array<const char*, kNameCount> kSpelling = {
    "socket", "REQUEST", "RESPONSE", "Connection", "get_port", "OrbelPrint", "iformat",
    "Client", "_RemoteMethod", "_RemoteClass",
    "_host", "_port", "_timeout", "_msgid", "_connection", "log", "alias",
    "_client", "_method", "_class",
    "closed", "flush", "send", "recv", "clear", "close", "_socket", "settimeout", "getsockname", "getpeername",
    "timeout", "connect", "open_connection", "_request", "_parse", "critical", "error", "call", "__init__",
    "self", "method",
    "exclude",
};

struct State {
    Ref function_type;
    Names<kNameCount> names;
    Ref client_base_class;  // the classes as built, for super()
    Ref client_class;
    Ref method_class;       // _RemoteMethod as built, recognised for a direct construction
    Ref class_class;        // _RemoteClass as built
    bool plain_classes = false;  // the classes above are watched for changes
    Ref request;                 // REQUEST and RESPONSE as bound at load
    Ref response;
    bool bindings_watched = false;  // the module namespace is watched for rebinding
    Ref one;                // 1
    Ref dot;                // "."
    Ref status_text;        // "VESK.Client"
    Ref exclude_kwnames;    // ("exclude",)
    Ref send_errors;        // the failures that make a call reconnect and resend
    Ref recv_errors;        // the failures that end a receive

    int traverse(visitproc visit, void* arg)
    {
        Py_VISIT(function_type.get());
        Py_VISIT(client_base_class.get());
        Py_VISIT(client_class.get());
        Py_VISIT(method_class.get());
        Py_VISIT(class_class.get());
        return 0;
    }
    void clear()
    {
        function_type.reset();
        client_base_class.reset();
        client_class.reset();
        method_class.reset();
        class_class.reset();
    }
};

}  // namespace vesk::client
