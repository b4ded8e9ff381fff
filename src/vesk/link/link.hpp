// vesk._link: the framed message link under vesk.ring.  A frame is a 4-byte
// big-endian payload length and the payload, compact ASCII JSON; Connection
// carries frames over a connected stream socket, and a server's Loops serve
// them to its Hub's services.
#pragma once

#include "core/module.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace vesk::link {

inline constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;
inline constexpr std::size_t kHeader = 4;

// Interned names: the methods called on sockets and json, and the
// attributes read on classes' entries.  One list gives both the enum and the
// spellings.
#define VESK_LINK_NAMES(X)      \
    X(Fileno, "fileno")         \
    X(Gettimeout, "gettimeout") \
    X(Close, "close")           \
    X(Loads, "loads")           \
    X(Module, "__module__")     \
    X(Func, "__func__")         \
    X(Done, "done")             \
    X(SetResult, "set_result")  \
    X(RecvInto, "recv_into")    \
    X(Send, "send")             \
    X(Hello, "hello")           \
    X(Cancel, "cancel")         \
    X(Goaway, "goaway")         \
    X(Features, "features")     \
    X(DeadlineKey, "deadline")

enum Name : std::size_t {
#define VESK_NAME_ENUM(id, text) kName##id,
    VESK_LINK_NAMES(VESK_NAME_ENUM)
#undef VESK_NAME_ENUM
    kNameCount,
};

inline constexpr std::array<const char*, kNameCount> kSpelling = {
#define VESK_NAME_TEXT(id, text) text,
    VESK_LINK_NAMES(VESK_NAME_TEXT)
#undef VESK_NAME_TEXT
};

// The module's references beside the names and function types every module
// of the package has, each made at exec.
#define VESK_LINK_REFS(X)                                                        \
    X(connection_type)                                                           \
    X(hub_type)                                                                  \
    X(loop_type)                                                                 \
    X(protocol_error) /* vesk.ring.ProtocolError, a ConnectionAbortedError */    \
    X(json)           /* the json module: the decoder's fall-back */             \
    X(request)        /* the markers of the three messages (vesk.protocol) */    \
    X(response)                                                                  \
    X(fault)                                                                     \
    X(mro_getter)     /* type.__dict__["__mro__"]: a class's MRO past any metaclass */ \
    X(stdlib)         /* sys.stdlib_module_names */                              \
    X(remote_fault)   /* vesk.errors.fault: a fault's text as its exception */   \
    X(connection_lost) /* vesk.errors.ConnectionLost */                          \
    X(not_sent)       /* vesk.errors.NotSent */

struct State : ModuleState<State, kNameCount> {
    VESK_STATE_REFS(VESK_LINK_REFS)
};

// A growable run of bytes that starts in the object itself, so that a small
// frame is built without touching the allocator.  Past kMapped bytes it is a
// mapping of its own, so that a large frame's memory goes back to the system
// when the frame is done: freed through the C heap, one would raise the C
// library's threshold for mappings, and every later large frame would stay
// in a thread's arena after it is freed.  Never throws: a failed growth sets
// MemoryError and returns false.
template <std::size_t Inline>
class Bytes {
public:
    static constexpr std::size_t kMapped = 256 * 1024;

    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes()
    {
        if (capacity_ > kMapped) ::munmap(data_, capacity_);
        else if (data_ != small_) std::free(data_);
    }

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }

    bool reserve(std::size_t extra)
    {
        if (capacity_ - size_ >= extra) return true;
        std::size_t want = capacity_ * 2;
        if (want < size_ + extra) want = size_ + extra;
        char* grown;
        if (want > kMapped) {
            void* mapped = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            grown = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
            if (grown != nullptr) {
                std::memcpy(grown, data_, size_);
                if (capacity_ > kMapped) ::munmap(data_, capacity_);
                else if (data_ != small_) std::free(data_);
            }
        }
        else {
            grown = data_ == small_ ? static_cast<char*>(std::malloc(want))
                                    : static_cast<char*>(std::realloc(data_, want));
            if (grown != nullptr && data_ == small_) std::memcpy(grown, small_, size_);
        }
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        data_ = grown;
        capacity_ = want;
        return true;
    }
    bool append(const char* text, std::size_t n)
    {
        if (n == 0) return true;
        if (!reserve(n)) return false;
        std::memcpy(data_ + size_, text, n);
        size_ += n;
        return true;
    }
    bool push(char c)
    {
        if (size_ == capacity_ && !reserve(1)) return false;
        data_[size_++] = c;
        return true;
    }
    // After reserve(): writes without checking.
    void put(char c) { data_[size_++] = c; }
    void put(const char* text, std::size_t n)
    {
        std::memcpy(data_ + size_, text, n);
        size_ += n;
    }

private:
    char small_[Inline];
    char* data_ = small_;
    std::size_t size_ = 0;
    std::size_t capacity_ = Inline;
};

// Where an outgoing frame is built: the header's four bytes, then the payload.
using FrameBytes = Bytes<1024>;

inline void store_header(char* at, std::uint32_t size)
{
    at[0] = static_cast<char>(size >> 24);
    at[1] = static_cast<char>(size >> 16);
    at[2] = static_cast<char>(size >> 8);
    at[3] = static_cast<char>(size);
}

inline std::uint32_t load_header(const char* at)
{
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// JSON (json.cpp).  Builds the frame of `message` into `out`: the header,
// then the payload, compact ASCII JSON byte for byte as
// json.dumps(message, separators=(",", ":"), check_circular=False) writes
// it, with its errors; ValueError when the payload is longer than
// `max_frame`.  -1 with the error set.
int encode_frame(FrameBytes& out, PyObject* message, std::size_t max_frame);

// The message of one payload; a top-level list becomes a tuple.  What is not
// JSON (or nests too deeply, or holds an integer too long to read) is a
// ProtocolError.
Ref decode_payload(const State& state, const char* data, std::size_t size);

// Connection (connection.cpp): its type, made at module exec.
Ref create_connection_type(PyObject* module);

// FrameReader (stream.cpp): frames cut from bytes fed in pieces, made at module exec.
Ref create_frame_reader_type(PyObject* module);

// Channel (channel.cpp): the asyncio client's socket, read by its event loop's
// reader callback and written without blocking, made at module exec.
Ref create_channel_type(PyObject* module);

// How many forks this process descends through (channel.cpp, which watches
// for them at module exec): a connection made before a fork is the parent's
// in the child, which must never read, write or shut it down.
std::atomic<unsigned long>& fork_counter();
unsigned long fork_generation_now();

// Mux (mux.cpp): one connection shared by many threads, calls in flight
// matched to their answers by message id, made at module exec.
Ref create_mux_type(PyObject* module);

// The server's side (service.cpp, loop.cpp): Hub and Loop, made at module exec.
Ref create_hub_type(PyObject* module);
Ref create_loop_type(PyObject* module);

// The module's definition (module.cpp): how a Connection finds its state.
extern PyModuleDef module_def;

}  // namespace vesk::link
