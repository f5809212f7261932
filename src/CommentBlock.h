// Comment block extraction: the lines between a line "/*" and a line "*/", copied as body lines
// into the output, or ahead of it into pages of lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Bounds.h"
#include "EntryStart.h"
#include "LineBuffer.h"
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

/// Writes the lines \a start says a reader copied, if it copied all; else reads \a entryFd, a regular
/// file, with \a calls, after the first bytes \a start holds of it and no further than its size
/// limit, until the block's closing marker or the end of input, writing each line inside the block
/// as a body line; returns false if reading failed. Its first bytes, if any, lie in MainReadBuffer()
/// or apart from it. On the main thread only.
bool CopyCommentBlock(int entryFd, OutputStream& output, const EntryStart& start = {},
                      const SystemCalls& calls = kLibraryCalls);

/// Reads \a entryFd as CopyCommentBlock() does, after the first bytes \a start holds of it in
/// \a buffer's read area, copying the block's lines into \a lines: returns true once it copied all
/// there is, and sets \a readFailed if reading failed where it stopped; returns false where the
/// lines outgrew what \a lines could hold, or would before more is read.
bool CopyCommentBlockAhead(int entryFd, const EntryStart& start, ReadBuffer buffer, LineBuffer& lines,
                           const SystemCalls& calls, bool& readFailed);
