// Memory for the read-ahead, from one budget for the run: the pages that readers copy body lines
// into ahead of the document, the slots the walk takes as it starts, and each reader's buffer.
//
// All the memory the read-ahead holds beyond what the main thread needs alone comes from one
// Budget: the walk's slots, taken as it starts, each reader's read buffer, taken as that reader
// starts, and the pages of lines. Pages go back to the budget's free list once their lines are written, and
// are taken again from there, so that a run touches as many pages as it holds at once. A reader that finds
// the budget spent takes pages past it for the lines in hand and stops before it reads more: the budget is
// passed by at most twice what one read of each reader gives (each line gains a tab), and a page. Where
// memory cannot be had, the one fallback is the main thread's: it does the work itself, as it would alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Threads.h"

/// A page of body lines, as the document holds them.
struct LinePage {
  static constexpr std::size_t kSize = 16 * 1024;  ///< with its header
  LinePage* next;
  std::size_t used;
  char bytes[kSize - sizeof(LinePage*) - sizeof(std::size_t)];
};

/// Bytes the run may hold for reading ahead, shared by every thread, and the pages of lines that
/// are free to take again.
class Budget {
 public:
  explicit Budget(std::size_t limit) noexcept : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  /// Frees the pages on the free list.
  ~Budget();

  /// Returns \a size bytes, or nullptr where the budget or the system has none.
  void* Take(std::size_t size) noexcept EXCLUDES(mutex_);
  /// Gives back \a memory, of \a size bytes, taken with Take(); nullptr is ignored.
  void Give(void* memory, std::size_t size) noexcept EXCLUDES(mutex_);
  /// Returns a free page, or a fresh one within the budget or, if \a pastLimit, beyond it; nullptr
  /// where none can be had.
  LinePage* TakePage(bool pastLimit) noexcept EXCLUDES(mutex_);
  /// Gives back the pages from \a first on, to be taken again, or freed while the budget is passed.
  void GivePages(LinePage* first) noexcept EXCLUDES(mutex_);
  /// Returns true if \a size bytes could be taken now, free pages counted.
  bool HasRoom(std::size_t size) noexcept EXCLUDES(mutex_);

 private:
  const std::size_t limit_;
  Mutex mutex_;
  std::size_t taken_ GUARDED_BY(mutex_) = 0;  // bytes taken, free pages included
  LinePage* freePages_ GUARDED_BY(mutex_) = nullptr;
  std::size_t freeCount_ GUARDED_BY(mutex_) = 0;
};

/// The body lines of one entry, copied ahead by one thread at a time into pages of a Budget.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  /// Gives the pages back to the budget, which must still be there.
  ~LineBuffer() {
    if (budget_ != nullptr) budget_->GivePages(first_);
  }

  /// Gives the pages back to the budget, and makes the buffer empty, to take pages of \a budget.
  void Reset(Budget& budget) noexcept;

  /// Adds \a size bytes at \a data, at most 2 KiB.
  void Append(const char* data, std::size_t size) noexcept {
    std::memcpy(Reserve(size), data, size);
    at_ += size;
  }
  /// Returns where at least \a size free bytes start, in one page; what is put there counts once
  /// Commit() is called. \a size is at most 2 KiB.
  char* Reserve(std::size_t size) noexcept {
    if (size > static_cast<std::size_t>(end_ - at_)) NewPage();
    return at_;
  }
  /// Takes the bytes put after Reserve() up to \a end.
  void Commit(char* end) noexcept { at_ = end; }

  /// Returns true once a page could not be had: the lines held are not all there.
  bool Failed() const noexcept { return failed_; }
  /// Returns true once a page came from past the budget: the buffer holds all its lines, but a copy
  /// should stop before it reads more.
  bool Full() const noexcept { return full_; }
  /// Returns the first page, its lines added up to the last byte committed.
  const LinePage* Pages() noexcept;

 private:
  void NewPage() noexcept;

  Budget* budget_ = nullptr;
  LinePage* first_ = nullptr;
  LinePage* last_ = nullptr;
  char* at_ = nullptr;   // where the next byte goes, in last_ or, once failed, in a scratch area
  char* end_ = nullptr;  // the end of that page or area
  bool full_ = false;
  bool failed_ = false;
};
