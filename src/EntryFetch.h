// Fetching an entry of a folder through a table of system calls: opening it, learning what it is,
// reading its first bytes and, ahead of the main thread, copying its block's lines.
//
// Any thread may fetch: a slot belongs to one thread at a time, which the caller decides.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "CommentBlock.h"
#include "EntryStart.h"
#include "LineBuffer.h"
#include "OutputStream.h"
#include "SystemCalls.h"

/// What an entry turned out to be when it was opened.
enum class EntryState : unsigned char {
  kNotFetched,   ///< nobody fetched it yet, or a reader left it to the fetch on hand-over
  kNotOpened,    ///< it did not open
  kUnexamined,   ///< it opened, but statx failed, and fstat too where tried: it cannot be told from a device
  kNoLines,      ///< not a regular file (a folder, pipe or device): it holds no lines to read
  kRegularFile,  ///< a regular file, open for reading where more of it may be read
};

/// An entry of the listing as the walk hands it over.
struct FolderEntry {
  const char* name = nullptr;  ///< the entry name as the listing gives it
  EntryState state = EntryState::kNotFetched;
  int fd = -1;       ///< open for reading while a regular file may hold more to read, else -1
  EntryStart start;  ///< what was read and copied of it already, and how far it may be read
};

/// An entry's name, what a fetch made of it, and the lines a reader copied of it.
struct EntrySlot {
  char name[sizeof(dirent::d_name)];
  FolderEntry entry;  ///< named after name; reset by Drop()
  LineBuffer lines;   ///< the block's lines copied ahead
};

/// Fetches the entries of one open folder into slots.
class EntryFetcher {
 public:
  /// Where the file that \a output writes is an entry, it is read no further than what the run
  /// had written when it is fetched on hand-over.
  EntryFetcher(int folderFd, OutputStream& output, const SystemCalls& calls) noexcept
      : folderFd_(folderFd), output_(output), calls_(calls) {}

  /// The least a first read asks for, where the size is known and smaller: some files (of /proc
  /// and sysfs) say a size of 0 or 4096 whatever they hold. Less only where a size limit says so.
  static constexpr std::size_t kSmallestFirstRead = 4096;

  /// For a reader: fetches \a slot's entry ahead, copies all its block's lines into its buffer of
  /// lines and closes it, reading into \a buffer, whose pages are \a fresh if never written. An
  /// entry that did not open or could not be examined, the output file, and one whose lines its
  /// buffer would not hold are dropped, left to the fetch on hand-over. Returns how long opening,
  /// examining and the first read took, in nanoseconds, or DepthPolicy::kNotTimed where the time
  /// went to fresh pages.
  std::int64_t FetchAhead(EntrySlot& slot, ReadBuffer buffer, bool fresh) noexcept;
  /// For the main thread, as it hands \a slot's entry over: fetches it, its first read going into
  /// MainReadBuffer(), whose pages are \a fresh if never written; the block copy does the rest.
  /// Returns the time as FetchAhead() does, or kNotTimed for the output file, whose fetch waits for
  /// the output.
  std::int64_t FetchOnHandOver(EntrySlot& slot, bool fresh) noexcept;
  /// For the owner of \a slot: closes and forgets what a fetch did, and gives back the lines it
  /// copied, for another to redo.
  void Drop(EntrySlot& slot) noexcept;

 private:
  /// Fetches \a slot's entry, ahead or on hand-over, making its first read into \a buffer.
  std::int64_t Fetch(EntrySlot& slot, ReadBuffer buffer, bool ahead, bool fresh) noexcept;
  /// Opens \a slot's entry and learns what it is, setting \a size for a regular file; returns false
  /// if it did not open or, \a ahead, must be left to the fetch on hand-over.
  bool Open(EntrySlot& slot, bool ahead, off_t& size) noexcept;

  // Set once.
  const int folderFd_;
  OutputStream& output_;
  const SystemCalls& calls_;
};
