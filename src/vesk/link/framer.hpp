// The receiving side of a framed stream, shared by the client's Connection,
// the server's Loop and the asyncio client's FrameReader: bytes [start, end) of one buffer that grows to at
// most one frame at the limit, and the header at its front read as what
// comes next.
// The owner guards it (the Connection's lock, the Loop's single thread).
#pragma once

#include "link.hpp"

namespace vesk::link {

// The whole frames that bytes fed in pieces complete (stream.cpp), for
// FrameReader and Channel under their own lock.  The frames are left in
// memory that no one else can change once the lock is let go: the fed bytes
// themselves when nothing was buffered before them and the caller says they
// cannot change (`fixed`: a bytes object, the caller's own stack), else the
// buffer taken out whole (`taken`); only a frame's unfinished rest is copied
// into `buffer`.  Their messages are then decoded one by one with next().
struct Cut {
    enum Result { Ok, NoMemory, Refused };
    Buffer taken;
    const char* frames = nullptr;
    std::size_t whole = 0;       // the bytes of whole frames at `frames`
    std::size_t at = 0;          // where next() reads
    std::uint32_t refused = 0;   // the length a refused header announced

    bool done() const { return at >= whole; }
    // The next frame's message; null with the error set when it does not
    // decode (the stream is then lost: the caller drops the rest).
    Ref next(const State& state, std::size_t max_decoded);
};
Cut::Result cut_frames(Buffer& buffer, std::size_t max_frame, const char* bytes, std::size_t n, bool fixed, Cut& out);

// A reader's max_frame argument: None for the default, a number clamped to
// what a header can announce.  False with an error set.
bool max_frame_arg(PyObject* given, std::size_t& limit);
// A byte count such as max_decoded: None for the default, a negative number as 0.
bool size_arg(PyObject* given, std::size_t& value);

}  // namespace vesk::link
