// Comment block extraction: the lines between a line "/*" and a line "*/", copied as body lines,
// from an entry's start or from where a reader left it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "EntryStart.h"
#include "LineBuffer.h"
#include "LineScan.h"
#include "OutputStream.h"
#include "SystemCalls.h"

/// Where an entry is read into: kChunkLimit bytes of reserve, then readSize bytes that reads fill,
/// then kScanSlack.
struct ReadBuffer {
  char* data;
  std::size_t readSize;

  /// Returns where reads go.
  char* ReadArea() const noexcept { return data + kChunkLimit; }
};

/// Returns the main thread's read buffer, which only the main thread may use.
ReadBuffer MainReadBuffer() noexcept;

/// Writes what \a start says a reader copied, then, unless it copied all, reads \a entryFd, a
/// regular file, with \a calls, after what \a start holds of it and no further than its size limit,
/// until the block's closing marker or the end of input, writing each line inside the block as a
/// body line; returns false if reading failed. Its first bytes, if any, lie in MainReadBuffer() or
/// apart from it. On the main thread only.
bool CopyCommentBlock(int entryFd, OutputStream& output, const EntryStart& start = {},
                      const SystemCalls& calls = kLibraryCalls);

/// Reads \a entryFd as CopyCommentBlock() does, after what \a start holds of it in \a buffer's read
/// area, copying the block's lines into \a lines, until the block ends, the input ends or reading
/// fails (then done), or \a lines is full when more must be read (then paused, the bytes read and
/// not cut kept in \a lines after them); returns where it stopped, its views into \a lines.
EntryStart CopyCommentBlockAhead(int entryFd, const EntryStart& start, ReadBuffer buffer, LineBuffer& lines,
                                 const SystemCalls& calls);
