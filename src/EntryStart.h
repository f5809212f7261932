// What the walk hands the block copy of an entry: the lines a reader copied ahead, the bytes read
// and not cut into chunks yet, and how far on the entry may be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "LineBuffer.h"

/// Size of an entry's first read: small, so that a block at the head of a large file costs little
/// (bench/run's "bigtail" row reads no more of a 2 GiB file). No larger than what the kernel reads
/// ahead for a read of 4 KiB: so a run after a cold one, which read 4 KiB of most files, finds all
/// it asks for in the page cache. With 64 KiB, every run after a cold one over 2,000 files of
/// 100 KiB waited on the disk for the rest and went deep, 20 runs in 20, and took 1.47 times as long
/// as with 16 KiB.
inline constexpr std::size_t kFirstReadSize = 16 * 1024;

/// What is known of an entry before the block copy goes on with it.
struct EntryStart {
  const LinePage* copiedLines = nullptr;  ///< body lines a reader copied ahead, as the document holds them
  std::string_view firstBytes = {};  ///< read and not cut yet, from a chunk's start; kScanSlack more readable
  bool inside = false;               ///< the bytes after copiedLines lie inside the block
  bool whole = false;                ///< nothing follows firstBytes: the entry is not read
  bool done = false;                 ///< a reader copied all there is: nothing more is read or cut
  bool readFailed = false;           ///< with done: reading failed where the copy ended
  std::uint64_t statedSize =
      UINT64_MAX;                        ///< the size statx told: a short read that reaches it ends the entry
  std::uint64_t sizeLimit = UINT64_MAX;  ///< how many bytes of the entry may be read in all
};
