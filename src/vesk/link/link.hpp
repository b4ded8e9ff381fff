// vesk._link: the framed message link under vesk.ring.  A frame is a 4-byte
// big-endian payload length and the payload, compact ASCII JSON; Connection
// carries frames over a connected stream socket, and a server's Loops serve
// them to its Hub's services.
#pragma once

#include "core/module.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

namespace vesk::link {

inline constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;
inline constexpr std::size_t kHeader = 4;

// Interned names: the methods called on sockets and futures, and the
// attributes read on classes' entries.  One list gives both the enum and the
// spellings.
#define VESK_LINK_NAMES(X)                  \
    X(Fileno, "fileno")                     \
    X(Gettimeout, "gettimeout")             \
    X(Close, "close")                       \
    X(Module, "__module__")                 \
    X(Func, "__func__")                     \
    X(Done, "done")                         \
    X(SetResult, "set_result")              \
    X(SetException, "set_exception")        \
    X(AddDoneCallback, "add_done_callback") \
    X(Cancelled, "cancelled")               \
    X(ChannelSlot, "_channel")              \
    X(MsgidSlot, "_msgid")                  \
    X(RecvInto, "recv_into")                \
    X(Send, "send")                         \
    X(Hello, "hello")                       \
    X(Cancel, "cancel")                     \
    X(Goaway, "goaway")                     \
    X(Features, "features")                 \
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
    X(done_type)                                                                 \
    X(protocol_error) /* vesk.ring.ProtocolError, a ConnectionAbortedError */    \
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

// A byte budget's share for a bounded writer that grows (an answer being
// encoded): a Buffer that reaches its bound takes more of `counter` before
// it refuses, up to `most` bytes in all.  What it took is the writer's to
// give back.
struct Grant {
    std::atomic<std::size_t>* counter;  // the budget's bytes in use
    std::size_t limit;                  // ... and its limit
    std::size_t most = 0;               // the bound it may reach, whatever the budget has
    std::size_t taken = 0;              // held of the budget now
    bool partial = false;               // the budget gave less than asked: the next ask is refused
    bool refused = false;               // the budget, not `most`, stopped the writer ...
    std::size_t wanted = 0;             // ... when it needed this many bytes in all

    // Takes `most` bytes of the budget, or what it has left if that is at
    // least `least`; how many (0: none).
    std::size_t take(std::size_t least, std::size_t most)
    {
        std::size_t now = counter->load(std::memory_order_relaxed);
        std::size_t n;
        do {
            const std::size_t left = now < limit ? limit - now : 0;
            if (left < least) return 0;
            n = left < most ? left : most;
        } while (!counter->compare_exchange_weak(now, now + n, std::memory_order_relaxed));
        taken += n;
        return n;
    }
};

// The link's one growable run of bytes: bytes [start, end) of one block, for
// frames being written (the encoder appends at the end) and frames being
// read (the framer takes them off the front).
//
// A small block lives on the C heap; one past kMapped bytes is a mapping of
// its own, so that a large frame's memory goes back to the system whole when
// the frame is done: freed through the C heap, one would raise the C
// library's threshold for mappings, and every later large frame would stay
// in a thread's arena after it is freed.  Not thread-safe: the owner guards
// it.  Never throws.
//
// A writer may set a bound: a reserve() that would take the bytes written
// past it fails, so a frame known to be too long stops at once instead of
// being built whole first; with a Grant, the bound first grows as far as
// the grant lets it.
class Buffer {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer does not follow pages that mremap() moves: what
    // it saw at the old place would be charged to the next mapping there.
    static constexpr bool kMoveMappings = false;
#else
    static constexpr bool kMoveMappings = true;
#endif

public:
    static constexpr std::size_t kFirst = 16 * 1024;    // the first size, and the smallest growth
    static constexpr std::size_t kMapped = 256 * 1024;  // larger blocks are mappings of their own

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    char* data() { return data_ + start_; }
    const char* data() const { return data_ + start_; }
    std::size_t size() const { return end_ - start_; }
    char* tail() { return data_ + end_; }
    std::size_t room() const { return capacity_ - end_; }
    std::size_t capacity() const { return capacity_; }

    void commit(std::size_t n) { end_ += n; }

    // ---- writing: each sets MemoryError (or, past the bound, ValueError) and returns false when it fails

    // Bytes past which reserve() refuses (0: none), and whether it did
    // (kept once the bound is lifted, until the next is set).
    void bound(std::size_t most, Grant* grant = nullptr)
    {
        bound_ = most;
        grant_ = grant;
        over_ = false;
    }
    void unbound()
    {
        bound_ = 0;
        grant_ = nullptr;
    }
    bool over() const { return over_; }

    bool reserve(std::size_t extra)
    {
        if (capacity_ - end_ >= extra) {
            if (bound_ == 0 || size() + extra <= bound_) return true;
        }
        if (bound_ != 0 && (extra > bound_ || size() > bound_ - extra) && !widen(extra)) {
            over_ = true;
            PyErr_SetString(PyExc_ValueError, "outgoing message exceeds the frame limit");
            return false;
        }
        if (!make_room(extra, bound_ != 0 ? bound_ : SIZE_MAX)) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }
    bool append(const char* text, std::size_t n)
    {
        if (!reserve(n)) return false;
        put(text, n);
        return true;
    }
    bool push(char c)
    {
        if (!reserve(1)) return false;
        put(c);
        return true;
    }
    // After reserve(): writes without checking.
    void put(char c) { data_[end_++] = c; }
    void put(const char* text, std::size_t n)
    {
        if (n != 0) std::memcpy(data_ + end_, text, n);
        end_ += n;
    }
    // Forgets what it holds, keeping the memory for the next frame.
    void clear() { start_ = end_ = dropped_ = 0; }
    // Forgets what was written past its first `n` bytes (a frame that failed).
    void cut_back(std::size_t n)
    {
        if (n < size()) end_ = start_ + n;
    }

    // ---- reading: each returns false when memory ran out, with no error set

    // Appends `n` bytes (growing within `limit` when that is room enough).
    bool append_within(const char* from, std::size_t n, std::size_t limit)
    {
        if (n == 0) return true;
        if (!make_room(n, limit)) return false;
        put(from, n);
        return true;
    }
    // Takes `n` bytes off the front; an emptied buffer starts again at 0,
    // and one larger than `keep` is given back.
    // A mapping also gives back the pages already taken off its front
    // (a large answer sent bit by bit holds only what is still unsent).
    void consume(std::size_t n, std::size_t keep)
    {
        start_ += n;
        if (start_ == end_) {
            start_ = end_ = 0;
            if (capacity_ > keep) release();
        }
        else if (capacity_ > kMapped && start_ - dropped_ >= kMapped) {
            static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            const std::size_t upto = start_ / page * page;
            ::madvise(data_ + dropped_, upto - dropped_, MADV_DONTNEED);
            dropped_ = upto;
        }
    }
    void clear(std::size_t keep) { consume(size(), keep); }

    // At least `need` free bytes after the end, without growing past
    // `limit` (one whole frame at the connection's limit) when that is
    // room enough: doubling alone would let one announced frame take twice
    // its size.
    bool make_room(std::size_t need, std::size_t limit)
    {
        if (capacity_ - end_ >= need) return true;
        if (start_ > 0) {
            std::memmove(data_, data_ + start_, size());
            end_ -= start_;
            start_ = dropped_ = 0;
            if (capacity_ - end_ >= need) return true;
        }
        std::size_t want = capacity_ < kFirst ? kFirst : capacity_ * 2;
        if (want < end_ + need) want = end_ + need;
        if (want > limit && end_ + need <= limit) want = limit;
        return resize(want);
    }

    // Exactly `size` bytes of room for a frame whose length is known, so a
    // large one is read straight into memory of its own size.
    bool fit(std::size_t size)
    {
        if (size <= this->size()) return true;  // holds that much already: never cut below what it holds
        if (size <= capacity_ - start_) return make_room(size - this->size(), size);
        if (start_ > 0) {
            std::memmove(data_, data_ + start_, this->size());
            end_ -= start_;
            start_ = dropped_ = 0;
        }
        return resize(size);
    }

    // The length announced by the header at the front (the buffer holds at
    // least a header).
    std::uint32_t announced() const;
    bool has_header() const;
    bool has_frame() const { return has_header() && size() - kHeader >= announced(); }

    void swap(Buffer& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(start_, other.start_);
        std::swap(end_, other.end_);
        std::swap(capacity_, other.capacity_);
        std::swap(dropped_, other.dropped_);
        std::swap(bound_, other.bound_);
        std::swap(grant_, other.grant_);
        std::swap(over_, other.over_);
    }

    void release()
    {
        if (data_ != nullptr) {
            if (capacity_ > kMapped) ::munmap(data_, capacity_);
            else std::free(data_);
        }
        data_ = nullptr;
        start_ = end_ = capacity_ = dropped_ = 0;
    }

private:
    // Raises the bound from the grant, for `extra` more bytes: to twice
    // what it was, or as far as the budget has left (once, then it refuses:
    // growing by the few bytes each write needs would copy the whole
    // buffer every time).
    bool widen(std::size_t extra)
    {
        if (grant_ == nullptr || extra > grant_->most || size() > grant_->most - extra) return false;
        const std::size_t need = size() + extra;
        const std::size_t want = std::min(grant_->most, std::max(need, bound_ * 2));
        const std::size_t got = grant_->partial ? 0 : grant_->take(need - bound_, want - bound_);
        if (got < want - bound_) grant_->partial = true;
        if (got == 0) {
            grant_->refused = true;
            grant_->wanted = need;
            return false;
        }
        bound_ += got;
        return true;
    }

    bool resize(std::size_t want)
    {
        if (want <= kMapped && capacity_ <= kMapped) {
            char* grown = static_cast<char*>(std::realloc(data_, want));
            if (grown == nullptr) return false;
            data_ = grown;
            capacity_ = want;
            return true;
        }
        if (kMoveMappings && want > kMapped && capacity_ > kMapped) {
            // The kernel moves the pages already written: no copy, and no
            // fresh page to fault in for what the buffer holds.
            void* grown = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) return false;
            data_ = static_cast<char*>(grown);
            capacity_ = want;
            return true;
        }
        char* moved = nullptr;
        if (want > kMapped) {
            void* mapped = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) return false;
            moved = static_cast<char*>(mapped);
        }
        else {
            moved = static_cast<char*>(std::malloc(want));
            if (moved == nullptr) return false;
        }
        if (end_ > 0) std::memcpy(moved, data_, end_);
        const std::size_t start = start_, end = end_;
        release();
        data_ = moved;
        start_ = start;
        end_ = end;
        capacity_ = want;
        dropped_ = 0;
        return true;
    }

    char* data_ = nullptr;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t capacity_ = 0;
    std::size_t dropped_ = 0;  // the front of a mapping given back (page-aligned, at most start_)
    std::size_t bound_ = 0;
    Grant* grant_ = nullptr;
    bool over_ = false;
};

// The protocol's extensions, which a client asks for in its hello and a
// server offers in the answer (all of them, by this one), by the bits a
// client keeps.
enum Feature : unsigned { kDeadline = 1, kCancel = 2, kGoaway = 4 };
inline constexpr struct {
    const char* name;
    unsigned bit;
} kFeatures[] = {{"deadline", kDeadline}, {"cancel", kCancel}, {"goaway", kGoaway}};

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

// The buffer a thread builds its outgoing frames in, kept from one frame to
// the next so that a large frame's pages are not faulted in afresh each
// time; memory past one frame at the default limit is let go after use.  A
// frame begun while the thread's buffer is in use (an encoder running code
// that sends) is built in a buffer of its own.
class ThreadFrame {
public:
    ThreadFrame() : slot_(slot())
    {
        if (slot_ != nullptr && slot_->busy) slot_ = nullptr;
        if (slot_ != nullptr) slot_->busy = true;
    }
    ~ThreadFrame()
    {
        if (slot_ == nullptr) return;
        slot_->buffer.clear();
        if (slot_->buffer.capacity() > kKeep) slot_->buffer.release();
        slot_->busy = false;
    }
    ThreadFrame(const ThreadFrame&) = delete;
    ThreadFrame& operator=(const ThreadFrame&) = delete;

    Buffer& get() { return slot_ != nullptr ? slot_->buffer : own_; }

private:
    // One frame at the default limit, with what the encoder reserves ahead.
    static constexpr std::size_t kKeep = kHeader + kMaxFrame + 64;
    struct Slot {
        Buffer buffer;
        bool busy = false;
    };
    // The thread's slot, null when there is no memory for one.  It is on
    // the heap, the thread's own pointer to it trivial, and a key's
    // destructor frees it as the thread ends: nothing reads the thread's
    // static storage while the thread that joins it gives that back.
    static Slot* slot()
    {
        thread_local Slot* kept = nullptr;
        if (kept != nullptr) return kept;
        static const pthread_key_t key = [] {
            pthread_key_t made;
            pthread_key_create(&made, [](void* slot) { delete static_cast<Slot*>(slot); });
            return made;
        }();
        kept = new (std::nothrow) Slot();
        if (kept != nullptr) pthread_setspecific(key, kept);
        return kept;
    }
    Slot* slot_;
    Buffer own_;
};

// A non-blocking recv() or send() on a socket, the same way in every unit: one
// that a signal interrupted is tried again at once (it waited for nothing,
// so nothing is lost by going on; the handlers run at the caller's next
// wait).  The count, or -errno.
template <class Call>
ssize_t nonblocking(Call call)
{
    ssize_t n;
    do n = call();
    while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
}

inline std::uint32_t Buffer::announced() const { return load_header(data()); }
inline bool Buffer::has_header() const { return size() >= kHeader; }

// Powers of ten that a double holds exactly: the short ways of both the
// encoder and the decoder with numbers.
inline constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// JSON (json_encode.cpp, json_decode.cpp).  Builds the frame of `message` into `out`: the header,
// then the payload, compact ASCII JSON byte for byte as
// json.dumps(message, separators=(",", ":"), check_circular=False) writes
// it, with its errors; ValueError when the payload is longer than
// `max_frame`.  -1 with the error set.
//
// Writing stops as soon as the payload passes `max_frame` (nothing more is
// built or allocated), and out.over() then says that it was the bound that
// stopped it.  With a `grant`, the first `free` bytes are written as
// they come and the rest only as the grant's budget lets the bound grow:
// a server counts the answers it is building against its unsent bytes
// that way, and answers "server busy" when grant->refused says the budget
// stopped one.  What the grant took is the caller's to give back.
int encode_frame(Buffer& out, PyObject* message, std::size_t max_frame, Grant* grant = nullptr,
                 std::size_t free = 0);

// What decoding one payload may make: the objects as the interpreter lays
// them out (each string at its widest character, every container, number
// and slot) and the decoder's own stacks, counted before each is made.
// Past `most` the payload is refused.  `grant`, when set, is asked each time
// `used` passes `granted` (the server takes its shared budget in steps): it
// raises `granted` to cover `used`, or refuses.
struct DecodeBudget {
    enum class Stop { None, Limit, Refused };
    explicit DecodeBudget(std::size_t most) : most(most), granted(most) {}
    std::size_t most;
    std::size_t used = 0;
    std::size_t granted;
    bool (*grant)(void* owner, std::size_t used, std::size_t& granted) = nullptr;
    void* owner = nullptr;
    Stop stopped = Stop::None;  // why the payload was refused, when the budget did it

    bool more();  // used has passed granted: whether it may go on
};

// The decode budget of a client's connection unless it is given one.
inline constexpr std::size_t kMaxDecoded = 64 * 1024 * 1024;
// How deep containers may nest in a message.
inline constexpr std::size_t kMaxDepth = 2000;

// The message of one payload; a top-level list becomes a tuple.  What is not
// JSON (or nests past kMaxDepth, or holds an integer too long to read) is a
// ProtocolError "undecodable frame (...)"; a message past its budget, a
// ProtocolError saying so (budget.stopped tells which).
Ref decode_payload(const State& state, const char* data, std::size_t size, DecodeBudget& budget);
Ref decode_payload(const State& state, const char* data, std::size_t size, std::size_t most);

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
