// The line scans of the block copy: where a chunk's text ends, where, outside a block, the next
// chunk that may be a marker starts, and, inside one, a plain line copied as its end is sought.
// Inline, as they run over every byte read. They lean on the C library's memchr, which is
// vectorised on every architecture; only the copy of a plain line has a scan of its own, with SSE2
// where it is there, which finds the line's end as it copies: bench/run's "portable line scans" rows
// weigh it, on one processor above all. A skip of its own, SSE2 sixty-four bytes at a time, made
// the large files slower, and cutting chunks with SSE2 gained nothing beyond the noise.
#pragma once

#include <cstddef>
#include <cstring>

#include "Bounds.h"

#if defined(__SSE2__) && !defined(DOCGLEANER_PORTABLE_SCAN)
#define DOCGLEANER_SSE2_SCAN 1
#include <emmintrin.h>
#endif

/// Returns the first line feed among the \a size bytes at \a from, or nullptr.
inline const char* FindLineFeed(const char* from, std::size_t size) noexcept {
  return static_cast<const char*>(std::memchr(from, '\n', size));
}

/// Returns the first NUL byte among the \a size bytes at \a from, or nullptr.
inline const char* FindNul(const char* from, std::size_t size) noexcept {
  return static_cast<const char*>(std::memchr(from, '\0', size));
}

#if defined(DOCGLEANER_SSE2_SCAN)
/// Returns a mask with bit i set where byte i of \a bytes is a line feed or a NUL byte.
inline int LineFeedOrNulMask(__m128i bytes) noexcept {
  const __m128i lineFeeds = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'));
  return _mm_movemask_epi8(_mm_or_si128(lineFeeds, _mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
}

/// Returns the index of the lowest bit set in \a mask, which is not 0.
inline std::size_t LowestBit(int mask) noexcept {
  return static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
}
#endif

/// Returns the first line feed or NUL byte among the \a size bytes at \a from, or nullptr.
inline const char* FindLineFeedOrNul(const char* from, std::size_t size) noexcept {
  const char* lineFeed = FindLineFeed(from, size);
  const char* nul = FindNul(from, lineFeed != nullptr ? static_cast<std::size_t>(lineFeed - from) : size);
  return nul != nullptr ? nul : lineFeed;
}

/// Where a line of at most \a scanLimit bytes at \a from ends in a line feed: copies the line, less
/// its line feed, to \a to, which has room for scanLimit and kScanSlack bytes, and returns its size
/// with the line feed. Returns 0, having copied any part of it, where no line feed comes within
/// \a scanLimit bytes or a NUL byte comes first, or where no scan copies as it goes.
inline std::size_t CopyPlainLine(const char* from, std::size_t scanLimit, char* to) noexcept {
#if defined(DOCGLEANER_SSE2_SCAN)
  // One pass over the text instead of a search and then a copy.
  for (std::size_t scanned = 0; scanned < scanLimit; scanned += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + scanned));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + scanned), bytes);
    const int found = LineFeedOrNulMask(bytes);
    if (found != 0) {
      const std::size_t lineSize = scanned + LowestBit(found) + 1;
      return lineSize <= scanLimit && from[lineSize - 1] == '\n' ? lineSize : 0;
    }
  }
#else
  (void)from, (void)scanLimit, (void)to;
#endif
  return 0;
}

/// Returns true if the chunk starting at \a chunk, of which at least two bytes are read, may be a
/// marker: it starts with "/*" or "*/".
inline bool MayBeMarker(const char* chunk) noexcept {
  return (chunk[0] == '/' && chunk[1] == '*') || (chunk[0] == '*' && chunk[1] == '/');
}

/// Outside a block, passes over the chunks from \a chunk, a chunk's start, up to \a end: returns
/// the first chunk start that may be a marker, or from which fewer than kChunkLimit bytes are read
/// and hold no line feed, so that the chunk is not wholly read yet. A chunk starts after each line
/// feed and, in a line longer than a chunk, every kChunkLimit bytes; the bytes in between are only
/// searched for line feeds.
inline const char* SkipOrdinaryChunks(const char* chunk, const char* end) noexcept {
  for (;;) {
    const std::size_t available = static_cast<std::size_t>(end - chunk);
    if (available < 2 || MayBeMarker(chunk)) return chunk;
    const char* lineFeed = FindLineFeed(chunk, available < kChunkLimit ? available : kChunkLimit);
    if (lineFeed != nullptr) {
      chunk = lineFeed + 1;
    } else if (available >= kChunkLimit) {
      chunk += kChunkLimit;
    } else {
      return chunk;
    }
  }
}
