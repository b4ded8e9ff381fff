// The receiving side of a framed stream, shared by the client's Connection,
// the server's Loop and the asyncio client's FrameReader: bytes [start, end) of one buffer that grows to at
// most one frame at the limit, and the header at its front read as what
// comes next.
//
// A small buffer lives on the C heap; one past kMapped bytes is a mapping of
// its own, so that a large frame's memory goes back to the system whole when
// the frame is done, whatever the allocator keeps.  Not thread-safe: the
// owner guards it (the Connection's lock, the Loop's single thread).
#pragma once

#include "link.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace vesk::link {

class InBuffer {
public:
    static constexpr std::size_t kFirst = 16 * 1024;    // the first size, and the smallest growth
    static constexpr std::size_t kMapped = 256 * 1024;  // larger buffers are mappings of their own

    InBuffer() = default;
    InBuffer(const InBuffer&) = delete;
    InBuffer& operator=(const InBuffer&) = delete;
    ~InBuffer() { release(); }

    const char* data() const { return data_ + start_; }
    std::size_t size() const { return end_ - start_; }
    char* tail() { return data_ + end_; }
    std::size_t room() const { return capacity_ - end_; }
    std::size_t capacity() const { return capacity_; }

    void commit(std::size_t n) { end_ += n; }
    // Appends `n` bytes (growing within `limit` when that is room enough).
    bool append(const char* from, std::size_t n, std::size_t limit)
    {
        if (n == 0) return true;
        if (!make_room(n, limit)) return false;
        std::memcpy(tail(), from, n);
        commit(n);
        return true;
    }
    void swap(InBuffer& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(start_, other.start_);
        std::swap(end_, other.end_);
        std::swap(capacity_, other.capacity_);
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
    // its size.  False when memory ran out (no error set).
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
    std::uint32_t announced() const { return load_header(data()); }
    bool has_header() const { return size() >= kHeader; }
    bool has_frame() const { return has_header() && size() - kHeader >= announced(); }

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
    bool resize(std::size_t want)
    {
        if (want <= kMapped && capacity_ <= kMapped) {
            char* grown = static_cast<char*>(std::realloc(data_, want));
            if (grown == nullptr) return false;
            data_ = grown;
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
};

// The whole frames that bytes fed in pieces complete (stream.cpp), for
// FrameReader and Channel under their own lock.  The frames are left in
// memory the caller owns once the lock is let go: the fed bytes themselves
// when nothing was buffered before them, else the buffer taken out whole
// (`taken`); only a frame's unfinished rest is copied into `buffer`.
struct Cut {
    enum Result { Ok, NoMemory, Refused };
    InBuffer taken;
    const char* frames = nullptr;
    std::size_t whole = 0;       // the bytes of whole frames at `frames`
    std::uint32_t refused = 0;   // the length a refused header announced
};
Cut::Result cut_frames(InBuffer& buffer, std::size_t max_frame, const char* bytes, std::size_t n, Cut& out);

// A reader's max_frame argument: None for the default, a number clamped to
// what a header can announce.  False with an error set.
bool max_frame_arg(PyObject* given, std::size_t& limit);

}  // namespace vesk::link
