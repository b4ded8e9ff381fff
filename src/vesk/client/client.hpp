// vesk.client: RPC client for vesk servers: message ids, one resend, class and
// method proxies.  The module state, its names, and what each unit gives the
// set-up in module.cpp.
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
    X(client_base_class) /* the classes as built, for super() */    \
    X(client_class)                                                 \
    X(one)               /* 1 */                                    \
    X(dot)               /* "." */                                  \
    X(status_text)       /* "VESK.Client" */                        \
    X(exclude_kwnames)   /* ("exclude",) */                         \
    X(send_errors)       /* the failures that make a call resend */ \
    X(recv_errors)       /* the failures that end a receive */

struct State : ModuleState<State, kNameCount> {
    VESK_STATE_REFS(VESK_CLIENT_STATE_REFS)
};

// ---------------------------------------------------------------- helpers the units share

inline const State& state_of(Call& call) { return call.state<State>(); }

inline Ref get(PyObject* object, PyObject* name) { return Ref::steal(PyObject_GetAttr(object, name)); }

// object.name(args...), without a bound-method object in between.
template <class... Args>
Ref call_method(PyObject* object, PyObject* name, Args... args)
{
    PyObject* stack[] = {object, args...};
    return Ref::steal(PyObject_VectorcallMethod(name, stack, sizeof...(Args) + 1, nullptr));
}

// ---------------------------------------------------------------- what the units give the set-up

// lock.cpp: the call lock of each client, and what a fork leaves of them.
struct CallLock;
CallLock* lock_of(PyObject* client);  // null with an error set

// Holds a client's call lock for one scope, once acquire() succeeded.
class CallLockHeld {
public:
    explicit CallLockHeld(CallLock& lock) : lock_(lock) {}
    // False, with the error set, when a signal handler raised while waiting.
    bool acquire();
    ~CallLockHeld();
    CallLockHeld(const CallLockHeld&) = delete;
    CallLockHeld& operator=(const CallLockHeld&) = delete;

private:
    CallLock& lock_;
    bool held_ = false;
};

// Registers, with os.register_at_fork, what a child process does first:
// every call lock starts free and every client forgets the connection it
// inherited.  -1 on failure.
int watch_forks();

// call.cpp: ClientBase and Client, and Client.call for the proxies.
extern const ClassDef kClientBaseClass;
extern const ClassDef kClientClass;
extern const FunctionDef kClientCall;
PyObject* client_call(Call& call);

// proxies.cpp: _RemoteStatus, _RemoteMethod, _RemoteClass.
extern const ClassDef kStatusClass;
extern const ClassDef kMethodClass;
extern const ClassDef kClassClass;

// connect.cpp
extern const FunctionDef kConnect;

}  // namespace vesk::client
