// The numbers that bound a run and that the README quotes, each set here once: how long a chunk of
// a line is, how much is read at once, how far ahead and with how many threads, the descriptors
// left to the main thread, how often a read is tried again, and the memory all of it adds up to.
#pragma once

#include <cstddef>

inline constexpr std::size_t kKiB = 1024;

/// Longest chunk handed over as one line; a longer line is split into chunks of this size. Not a
/// tuning knob: documents that callers have stored and compare against split long lines here.
inline constexpr std::size_t kChunkLimit = 1009;

/// Bytes past the end of what was read that the line scans may look at: they must be readable and
/// set, to any value.
inline constexpr std::size_t kScanSlack = 16;

/// Size of an entry's first read: small, so that a block at the head of a large file costs little
/// (bench/run's "bigtail" row reads no more of a 2 GiB file). No larger than what the kernel reads
/// ahead for a read of 4 KiB: so a run after a cold one, which read 4 KiB of most files, finds all
/// it asks for in the page cache. With 64 KiB, every run after a cold one over 2,000 files of
/// 100 KiB waited on the disk for the rest and went deep, 20 runs in 20, and took 1.47 times as long
/// as with 16 KiB.
inline constexpr std::size_t kFirstReadSize = 16 * kKiB;

/// Size of the main thread's reads after an entry's first: larger reads mean fewer system calls,
/// and reads of 256 KiB keep "bigblock into tmpfs" near cat.
inline constexpr std::size_t kMainReadSize = 256 * kKiB;

/// Size of a reader's reads after an entry's first, for the files that run on past it: with reads
/// of 64 KiB, which take 512 KiB more of memory with sixteen readers, bench/run's "warm large
/// files" took 0.98 of the time, within the noise, and no other row gained.
inline constexpr std::size_t kReaderReadSize = 32 * kKiB;

/// How often a read that met a passing fault (EAGAIN) is tried again. Entries are opened with
/// O_NONBLOCK, so that a pipe cannot stall the run; with it, some network and FUSE file systems
/// fail a regular file's read with EAGAIN for a moment.
inline constexpr int kPassingFaultRetries = 7;

// How far ahead a walk reads.
// Shallow, as from a warm page cache: one reader per processor beyond the first, as the main thread
// does the first entries listed itself, and kShallowAhead entries listed ahead for each reader, so
// that a reader seldom waits for the main thread, held up by a large file at the front of the
// listing, to hand an entry over. Tried in pairs on two processors: a reader for every processor,
// the main thread besides, took longer on warm "small", where the three threads woke each other
// several times as often, and no less on the real tree or the large files; with 16 entries ahead
// for each, the reader stood idle for much of the real tree's run.
inline constexpr int kShallowAhead = 64;
// Deep, as on a cold cache or a network file system, from bench/run's "cold small" rows, paired with
// pairs --cold on a machine of two processors: 8 readers and 32 readers each took about 1.3 times as
// long as 16, and the floor itself gains little past 16 threads.
inline constexpr int kDeepReaders = 16;
/// The most readers a run starts, on any number of processors: their stacks and read buffers count
/// in the memory below, which a reader per processor would not bound.
inline constexpr int kMostReaders = kDeepReaders;
/// How many listed entries a deep walk keeps in flight. The readers wait whenever the window is
/// full, and it is full whenever one slow entry holds the main thread: with 64, the readers stood
/// idle a fifth of their time on "cold small", and beside two busy loops a processor the run took
/// 2.2 times as long as the floor; with 256, 1.0 times.
inline constexpr int kDeepWindow = 256;
/// Descriptors no reader may take: the main thread's for the entry it opens on hand-over, so that
/// the open never fails for want of a descriptor that a reader holds.
inline constexpr int kDescriptorsInReserve = 1;

// Memory. The most a run holds resident, on any number of processors and at any depth, is the sum
// of these parts; the run tests check it on the shapes that press it hardest, in every run.
/// Code, the C library, the main thread's stack and what a run holds before its first read: the
/// peak resident memory of a run over a folder holding one file of 1 KiB, on one processor, worst of
/// 20 runs, was 1,388 KiB on 2026-12-13 (x86-64, Debian 12, glibc 2.36); rounded up.
inline constexpr std::size_t kFixedMemory = 1536 * kKiB;
/// The main thread's read buffer: room for an unfinished chunk carried before a read, the read, and
/// the scans' slack.
inline constexpr std::size_t kMainReadBufferSize = kChunkLimit + kMainReadSize + kScanSlack;
/// The output's buffers, filled and written in turn: writes of 64 KiB and more keep "small: writes
/// to the output file" and "bigblock into tmpfs" near the floor; with two buffers of 512 KiB, the
/// writer thread waited at every hand-over.
inline constexpr std::size_t kOutputBufferSize = 256 * kKiB;
inline constexpr int kOutputBuffers = 4;
/// A thread's stack and thread block, as far as they are written, for each reader and the writer:
/// sixteen readers added up to 372 KiB on the same run, worst of 20, with their first reads.
inline constexpr std::size_t kThreadMemory = 24 * kKiB;
/// The read-ahead's area, taken in one piece as a walk starts: a slot for each entry in flight, a
/// read buffer for each reader, and the pages that readers copy body lines into, one at least for
/// each entry in flight that holds a block.
inline constexpr std::size_t kMostSlotSize = 512;
inline constexpr std::size_t kReaderBufferSize = kChunkLimit + kReaderReadSize + kScanSlack;
inline constexpr std::size_t kLinePagesSize = 1024 * kKiB;
inline constexpr std::size_t kReadAheadSize =
    kDeepWindow * kMostSlotSize + kMostReaders * kReaderBufferSize + kLinePagesSize;
/// What the read-ahead may hold past its area: nothing. A reader takes a page only where one is
/// free, and leaves an entry whose lines the pages will not hold to the main thread, which copies
/// it straight into the output.
inline constexpr std::size_t kPastTheReadAhead = 0;
/// The figure the README and the manual page quote.
inline constexpr std::size_t kMostMemory = 5 * 1024 * kKiB;
static_assert(kFixedMemory + kMainReadBufferSize + kOutputBuffers * kOutputBufferSize +
                      (kMostReaders + 1) * kThreadMemory + kReadAheadSize + kPastTheReadAhead <=
                  kMostMemory,
              "the parts of a run's memory add up to more than the figure users are promised");
