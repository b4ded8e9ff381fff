// A client's calls on one connection, as both clients keep them: the table
// of calls in flight by message id and the id counter (CallTable), the
// frames a client writes (its hello, a request, a cancel), and the sorting
// of each message the server sends back (sort_answer).  Mux keeps a waiting
// thread in each entry (mux.cpp, turns.cpp); the Channel of vesk.aio an
// asyncio future (channel.cpp).  Frames and ids are written here only.
//
// Nothing here locks: the owner guards its table.
#pragma once

#include "framer.hpp"

#include <string>
#include <unordered_map>

namespace vesk::link {

// One message of the server's, sorted by its shape.
struct Answer {
    enum Kind {
        Result,   // the result of the call `msgid`
        Fault,    // the fault of the call `msgid`: `value` is its text
        Hello,    // the answer to our hello (`fault` when the server knows none)
        Goaway,   // the server asks us to move on
        Refused,  // a fault without an id: the server refused the connection
        Stray,    // no call can be given it: `why` says so
    } kind;
    long long msgid = 0;
    bool fault = false;   // Hello: answered by a fault
    Ref value;            // the result, the fault's text or the hello's body
    Ref message;          // the whole message, to show when it is stray
    const char* why = nullptr;
};

inline constexpr long long kNoHello = -1;  // a hello_id: none awaited

// `message` as the answer it is, for a connection whose calls took the ids
// first_id..last_id and whose hello, while awaited, `hello_id`.
Answer sort_answer(const State& state, Ref message, long long hello_id, long long first_id, long long last_id);

// The calls of one connection, keyed by message id, and its ids: calls take
// first_id, first_id + 1, ...; the hello its own (`hello_id`, awaited until
// answered).  An answer for an id outside what this connection sent is stray.
template <class Entry, class Map = std::unordered_map<long long, Entry>>
struct CallTable {
    using Calls = Map;
    Map calls;
    long long first_id = 1;      // ids below this one never travelled on this connection
    long long last_id = 0;       // the latest id given
    long long hello_id = kNoHello;

    long long next_id() { return ++last_id; }
    // The message sorted against this table's ids.
    Answer sort(const State& state, Ref message) const
    {
        return sort_answer(state, std::move(message), hello_id, first_id, last_id);
    }
};

// The text that ends a connection on a stray message: "the server's message
// ... why", the message's repr cut at 200 characters.
std::string stray_text(PyObject* message, const char* why);

// The features a hello's answer offers (its body), as bits.
unsigned offered_features(const State& state, PyObject* body);
// Those bits as a tuple of the features' names (what `offered` shows).
PyObject* feature_names(unsigned bits);

// Frames appended to `out`; -1 with an error set (and nothing appended).
// A request carries {"deadline": left} when `left` is not negative.
int hello_frame(Buffer& out, const State& state, long long msgid, std::size_t max_frame);
int request_frame(Buffer& out, const State& state, long long msgid, PyObject* method, PyObject* args, PyObject* kwds,
                  double left, std::size_t max_frame);
int cancel_frame(Buffer& out, const State& state, long long msgid, std::size_t max_frame);

}  // namespace vesk::link
