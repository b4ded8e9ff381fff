// Finding the end of a run of plain text in a JSON string, many bytes at a
// time: the encoder and the decoder both spend most of a large payload here.
//
// A byte stops a run when it is a quote, a backslash, a control character
// or not ASCII; the encoder also stops at DEL, which json writes escaped.
// Each scanner returns the first stopping byte at or after `at`, or `end`.
//
// Two ways, with one answer: SSE2 (on every x86-64) sixteen bytes at a
// time, and a portable one that reads eight-byte words.  The second is used
// where SSE2 is not, and everywhere when VESK_PORTABLE_SCAN is set in the
// environment at import (so the tests check both against json).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk::link::scan {

// Set once at module exec.
inline std::atomic<bool> portable{false};

namespace detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `word` that equals `byte` (the lowest one
// exactly; a byte above a true one may be marked falsely, which is harmless
// for finding the first).
inline std::uint64_t equal(std::uint64_t word, unsigned char byte)
{
    const std::uint64_t x = word ^ (kOnes * byte);
    return (x - kOnes) & ~x & kHighs;
}

// ... of each byte below `n` (n <= 128), or with its own high bit set.
inline std::uint64_t below_or_high(std::uint64_t word, unsigned char n) { return ((word - kOnes * n) | word) & kHighs; }

template <bool Del>
inline const unsigned char* words(const unsigned char* at, const unsigned char* end)
{
    while (end - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);  // the first byte the least significant, as the marks and ctz assume
#endif
        std::uint64_t stops = below_or_high(word, 0x20) | equal(word, '"') | equal(word, '\\');
        if constexpr (Del) stops |= equal(word, 0x7f);
        if (stops != 0) return at + (__builtin_ctzll(stops) >> 3);
        at += 8;
    }
    return at;
}

#if defined(__SSE2__)
template <bool Del>
inline const unsigned char* vectors(const unsigned char* at, const unsigned char* end)
{
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    [[maybe_unused]] const __m128i del = _mm_set1_epi8(0x7f);
    while (end - at >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // Signed: bytes of 0x80 and above are negative, so below the space too.
        __m128i stops = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if constexpr (Del) stops = _mm_or_si128(stops, _mm_cmpeq_epi8(v, del));
        const int mask = _mm_movemask_epi8(stops);
        if (mask != 0) return at + __builtin_ctz(static_cast<unsigned>(mask));
        at += 16;
    }
    return at;
}
#endif

inline bool stops(unsigned char c, bool del) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (del && c == 0x7f); }

template <bool Del>
inline const unsigned char* run(const unsigned char* at, const unsigned char* end)
{
#if defined(__SSE2__)
    if (!portable.load(std::memory_order_relaxed)) at = vectors<Del>(at, end);
    else
#endif
        at = words<Del>(at, end);
    // What a whole word might have stopped at is found in it; the tail here.
    while (at < end && !stops(*at, Del)) ++at;
    return at;
}

}  // namespace detail

// The decoder's: a run of a JSON string's plain bytes.
inline const unsigned char* plain(const unsigned char* at, const unsigned char* end)
{
    return detail::run<false>(at, end);
}

// The encoder's: a run of bytes json writes as they are.
inline const unsigned char* unescaped(const unsigned char* at, const unsigned char* end)
{
    return detail::run<true>(at, end);
}

}  // namespace vesk::link::scan
