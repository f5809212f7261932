// The walk over a folder's listing: its entries handed over one at a time, in listing order, each
// fetched (EntryFetch.h), and where a reader went ahead, with its block's lines copied.
//
// The main thread lists entries into slots and hands them over in listing order. Readers of a
// ReaderPool take the entries that the listing says may hold lines (a regular file, a link, or no
// type given) and do each one's whole work ahead: open, examine, read to the end of its block or of
// the file, copy the block's lines into pages, and close it. The main thread fetches, as it hands
// it over, an entry that no reader took (it never waits for an entry nobody holds) or that a reader
// left: one that did not open or could not be examined, the output file, or one whose lines the
// pages would not hold; it copies that one's block straight into the output. Only that fetch
// decides whether an entry opens, and the main thread never opens an entry before it hands it over,
// so that, as on one thread, nothing listed after an entry that ends the run can hold the run up; a
// run that fails ends the process without waiting for the readers.
// Entries that the listing calls a folder, pipe, socket or device are opened only as they are
// handed over.
//
// Descriptors. A reader holds a descriptor only while it works on an entry, and no more readers
// start than leave the main thread kDescriptorsInReserve free: its open on hand-over never fails,
// and never waits, for a descriptor a reader holds.
//
// Memory. One area that the caller hands over holds the slots, a read buffer for each reader and
// the pages of lines (Bounds.h sets their sizes). Readers claim entries only while the pages have
// room for a first read's lines and a page more, and a reader leaves an entry, giving back what it
// copied, once the pages would not hold what is left of the block: leaving it only once no page is
// left (bench/run --baseline 31e1ba0) took longer on "warm 8 blocks of 32 MiB that never close".
//
// Depth. Every fetch is timed, whoever makes it, and the main thread hands the times to the
// DepthRule as it hands the entries over; the rule says whether the walk is deep or shallow (the
// tool's follows the storage). Turning deep or shallow moves how far ahead of the entry it hands
// over the main thread lists, which bounds how far ahead readers may take entries; turning deep
// starts readers; and it changes the order in which readers claim:
// - shallow, as from a warm page cache: one reader per processor beyond the first (none on one),
//   kShallowAhead entries listed ahead for each; the readers take the last listed entries first
//   and the main thread does the first ones itself, so that the two seldom wait for each other;
// - deep, as on a cold cache or a network file system: kDeepReaders readers, started then on any
//   number of processors, since a thread that waits on the storage costs no processor; as far
//   ahead as the slots reach; the readers take the entries in listing order, and the main thread
//   mostly waits. Readers once started stay; shallow again, the shorter listing bounds how many
//   work at once.
//
// Ownership, by sequence number in the listing:
//   [next_ - 1]            the entry handed over, the caller's until the next Next();
//   [next_, listedEnd_)    listed: while a reader holds one (ReaderPool), only that reader touches
//                          its slot; otherwise only the main thread.
// Slots come from a stack of free ones, so that a shallow walk reuses the same few buffers; only
// the main thread takes and frees them.
//
// With no reader, on one processor with quick storage or where no thread can be had, the same code
// runs on the main thread alone: it lists and fetches each entry as it hands it over.
#pragma once

#include <dirent.h>

#include <cstdint>

#include "Bounds.h"
#include "DepthPolicy.h"
#include "EntryFetch.h"
#include "LineBuffer.h"
#include "OutputStream.h"
#include "ReaderPool.h"
#include "SystemCalls.h"

/// Hands over a folder's entries in listing order, "." and ".." left out.
class EntryWalk {
 public:
  /// Walks \a folder, which must stay open for as long as the walk, on \a processors processors,
  /// as deep as \a depth says, in the kReadAheadSize bytes at \a area, making its system calls
  /// through \a calls. Where the file that \a output writes is an entry, it is read no further
  /// than what the run had written when it is handed over.
  EntryWalk(DIR* folder, OutputStream& output, int processors, DepthRule& depth, char* area,
            const SystemCalls& calls = kLibraryCalls) noexcept;
  EntryWalk(const EntryWalk&) = delete;
  EntryWalk& operator=(const EntryWalk&) = delete;
  /// Stops the readers and closes every file the walk still holds open.
  ~EntryWalk();

  /// Returns the next entry, valid until the next call, or nullptr where the listing ends or cannot
  /// be read further.
  const FolderEntry* Next() noexcept;

  /// Returns true if Next() returned nullptr because the listing could not be read.
  bool ListingFailed() const noexcept { return listingFailed_ && next_ == listedEnd_; }

  // The readers' work, which only the pool calls.
  /// With the pool's lock held: whether a reader may take entry \a sequence.
  bool ForReaders(std::uint64_t sequence) const noexcept { return SlotOf(sequence).forReaders; }
  /// With the pool's lock held: whether the pages have room for a first read's lines and a page.
  bool MayClaim() noexcept { return budget_.HasRoom(kFirstReadSize + LinePage::kSize); }
  /// Reader \a reader fetches entry \a sequence ahead.
  void DoJob(int reader, std::uint64_t sequence) noexcept;

 private:
  struct Slot : EntrySlot {
    bool forReaders = false;  // the listing may call it a regular file
    std::int64_t fetchTime = DepthPolicy::kNotTimed;
  };
  struct Reader {
    bool used = false;  // whether a read wrote its buffer's pages
  };

  Slot& SlotOf(std::uint64_t sequence) const noexcept { return *ring_[sequence % kDeepWindow]; }
  /// Returns reader \a reader's read buffer, in the area.
  ReadBuffer BufferOf(int reader) const noexcept;
  /// How far ahead of next_ to list.
  std::uint64_t Ahead() const noexcept;
  /// Lists entries up to Ahead() past next_.
  void ListAhead() noexcept;
  /// Goes deep or shallow as the depth rule says, starting the readers that needs as the walk is
  /// \a starting or turns deep.
  void UpdateDepth(bool starting) noexcept;
  /// Starts readers until \a wanted run, as far as threads and descriptors allow.
  void StartReaders(int wanted) noexcept;

  // Set once.
  DIR* const folder_;
  DepthRule& depth_;
  const int shallowReaders_;
  const int deepReaders_;
  EntryFetcher fetcher_;
  char* const area_;
  Budget budget_;
  Slot* const slots_;     // kDeepWindow of them, at the area's start
  int mostReaders_ = -1;  // that leave the main thread its descriptors; -1 until counted

  // The main thread only, but for what the pool's lock hands over.
  Slot* freeSlots_[kDeepWindow];  // a stack of the slots not in the ring
  int freeCount_ = 0;
  Slot* ring_[kDeepWindow] = {};  // the slot of each listed sequence number, by its remainder
  std::uint64_t next_ = 0;        // the entry to hand over next
  std::uint64_t listedEnd_ = 0;   // the first entry not listed yet
  bool callerHolds_ = false;      // whether the caller still holds the slot before next_
  bool listingEnded_ = false;     // readdir() returned nullptr...
  bool listingFailed_ = false;    // ...and set errno
  bool deep_ = false;
  bool mainBufferUsed_ = false;  // whether a fetch on hand-over wrote MainReadBuffer()'s pages
  std::int64_t handOverFetchTime_ = DepthPolicy::kNotTimed;  // counted at the next Next()
  Reader readerState_[kMostReaders];                         // each reader's own

  // Last, so that it stops its readers before the state they use goes.
  ReaderPool<EntryWalk, kMostReaders> readers_;
};
