// The pages that readers copy body lines into ahead of the document: a fixed number of them, shared
// by every thread, each taken while one is free and given back once its lines are written.
//
// The pages lie in an area the caller hands over (the read-ahead's, Bounds.h): a page is written
// only once taken, so that a run touches no more of the area than it holds at once, and pages given
// back are taken again first. A copy that finds no page free fails: the lines held are not all
// there, and it goes on writing into a scratch area of its own thread until it checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Threads.h"

/// A page of body lines, as the document holds them.
struct LinePage {
  static constexpr std::size_t kSize = 4 * 1024;  ///< with its header
  LinePage* next;
  std::size_t used;
  char bytes[kSize - sizeof(LinePage*) - sizeof(std::size_t)];
};

/// The pages in an area, shared by every thread.
class Budget {
 public:
  /// Pages in the \a size bytes at \a area, which outlives the budget; none where \a area is nullptr.
  Budget(void* area, std::size_t size) noexcept
      : area_(static_cast<char*>(area)),
        limit_(area != nullptr ? size / LinePage::kSize * LinePage::kSize : 0) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  /// Returns a page, or nullptr where every page is taken.
  LinePage* Take() noexcept EXCLUDES(mutex_);
  /// Gives back the pages from \a first on, to be taken again.
  void Give(LinePage* first) noexcept EXCLUDES(mutex_);
  /// Returns true if \a size bytes of pages are free now.
  bool HasRoom(std::uint64_t size) noexcept EXCLUDES(mutex_);

 private:
  char* const area_;
  const std::size_t limit_;  // bytes of pages in the area
  Mutex mutex_;
  std::size_t taken_ GUARDED_BY(mutex_) = 0;      // bytes of pages taken and not given back
  std::size_t touched_ GUARDED_BY(mutex_) = 0;    // bytes from the area's start that pages have used
  LinePage* given_ GUARDED_BY(mutex_) = nullptr;  // pages given back, the last first
};

/// The body lines of one entry, copied ahead by one thread at a time into pages of a Budget.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  /// Gives the pages back and makes the buffer empty, to take pages of \a budget.
  void Reset(Budget& budget) noexcept;
  /// Gives the pages back, if any, and makes the buffer empty.
  void Clear() noexcept {
    if (budget_ != nullptr) Reset(*budget_);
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
  /// Returns true if the budget has room for the lines of \a size bytes more, as a guess: a read
  /// that would not fit is better left to the main thread.
  bool MayHold(std::uint64_t size) noexcept { return budget_->HasRoom(size); }
  /// Returns the first page, its lines added up to the last byte committed.
  const LinePage* Pages() noexcept;

 private:
  void NewPage() noexcept;

  Budget* budget_ = nullptr;
  LinePage* first_ = nullptr;
  LinePage* last_ = nullptr;
  char* at_ = nullptr;   // where the next byte goes, in last_ or, once failed, in a scratch area
  char* end_ = nullptr;  // the end of that page or area
  bool failed_ = false;
};
