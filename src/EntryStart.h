// What the walk hands the block copy of an entry: either every line a reader copied ahead, or the
// bytes of the entry's first read, and how far on the entry may be read.
#pragma once

#include <cstdint>
#include <string_view>

#include "LineBuffer.h"

/// What is known of an entry before the block copy goes on with it.
struct EntryStart {
  const LinePage* copiedLines = nullptr;  ///< with done: the block's lines, as the document holds them
  std::string_view firstBytes = {};  ///< the first bytes of the entry, not cut yet; kScanSlack more readable
  bool whole = false;                ///< nothing follows firstBytes: the entry is not read
  bool done = false;                 ///< a reader copied all there is: nothing is read or cut
  bool readFailed = false;           ///< with done: reading failed where the copy ended
  std::uint64_t statedSize =
      UINT64_MAX;                        ///< the size statx told: a short read that reaches it ends the entry
  std::uint64_t sizeLimit = UINT64_MAX;  ///< how many bytes of the entry may be read in all
};
