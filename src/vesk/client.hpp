// vesk.client: RPC client for vesk servers: message ids, one resend, class and method proxies.
#pragma once

#include "core/classes.hpp"
#include "core/module.hpp"
#include "core/text.hpp"

namespace vesk::client {

// Interned names: module attributes read at each use, instance attributes
// and the methods called on connections, sockets and printers.  One list
// gives both the enum and the spellings.
#define VESK_CLIENT_NAMES(X)                                  \
    /* module attributes */                                    \
    X(Socket, "socket")                                        \
    X(Request, "REQUEST")                                      \
    X(Response, "RESPONSE")                                    \
    X(Connection, "Connection")                                \
    X(GetPort, "get_port")                                     \
    X(OrbelPrint, "OrbelPrint")                                \
    X(Iformat, "iformat")                                      \
    X(Client, "Client")                                        \
    X(RemoteMethod, "_RemoteMethod")                           \
    X(RemoteClass, "_RemoteClass")                             \
    /* client state */                                         \
    X(Host, "_host")                                           \
    X(Port, "_port")                                           \
    X(TimeoutState, "_timeout")                                \
    X(Msgid, "_msgid")                                         \
    X(ConnectionState, "_connection")                          \
    X(Log, "log")                                              \
    X(Alias, "alias")                                          \
    /* proxy state */                                          \
    X(ClientState, "_client")                                  \
    X(MethodState, "_method")                                  \
    X(ClassState, "_class")                                    \
    /* methods and attributes of collaborators */              \
    X(Closed, "closed")                                        \
    X(Flush, "flush")                                          \
    X(Send, "send")                                            \
    X(Recv, "recv")                                            \
    X(Clear, "clear")                                          \
    X(Close, "close")                                          \
    X(SocketState, "_socket")                                  \
    X(Settimeout, "settimeout")                                \
    X(Getsockname, "getsockname")                              \
    X(Getpeername, "getpeername")                              \
    X(Timeout, "timeout")                                      \
    X(Connect, "connect")                                      \
    X(OpenConnection, "open_connection")                       \
    X(RequestMethod, "_request")                               \
    X(Parse, "_parse")                                         \
    X(Critical, "critical")                                    \
    X(Error, "error")                                          \
    X(Call, "call")                                            \
    X(Init, "__init__")                                        \
    /* parameter names of call */                              \
    X(Self, "self")                                            \
    X(MethodParam, "method")

enum Name : std::size_t {
#define VESK_NAME_ENUM(id, text) kName##id,
    VESK_CLIENT_NAMES(VESK_NAME_ENUM)
#undef VESK_NAME_ENUM
    kNameCount,
};

inline constexpr std::array<const char*, kNameCount> kSpelling = {
#define VESK_NAME_TEXT(id, text) text,
    VESK_CLIENT_NAMES(VESK_NAME_TEXT)
#undef VESK_NAME_TEXT
};

// The objects the module state owns, one list for the members and for the
// collector's traverse and clear.
#define VESK_CLIENT_STATE_REFS(X)                                   \
    X(function_type)                                                \
    X(client_base_class) /* the classes as built, for super() */    \
    X(client_class)                                                 \
    X(one)               /* 1 */                                    \
    X(dot)               /* "." */                                  \
    X(status_text)       /* "VESK.Client" */                        \
    X(exclude_kwnames)   /* ("exclude",) */                         \
    X(send_errors)       /* the failures that make a call resend */ \
    X(recv_errors)       /* the failures that end a receive */

struct State {
    Names<kNameCount> names;
#define VESK_STATE_MEMBER(member) Ref member;
    VESK_CLIENT_STATE_REFS(VESK_STATE_MEMBER)
#undef VESK_STATE_MEMBER

    int traverse(visitproc visit, void* arg)
    {
#define VESK_STATE_VISIT(member) Py_VISIT(member.get());
        VESK_CLIENT_STATE_REFS(VESK_STATE_VISIT)
#undef VESK_STATE_VISIT
        return 0;
    }
    void clear()
    {
#define VESK_STATE_CLEAR(member) member.reset();
        VESK_CLIENT_STATE_REFS(VESK_STATE_CLEAR)
#undef VESK_STATE_CLEAR
    }
};

}  // namespace vesk::client
