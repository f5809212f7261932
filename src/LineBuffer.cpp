#include "LineBuffer.h"

#include <cstddef>
#include <cstdlib>

Budget::~Budget() {
  while (freePages_ != nullptr) {
    LinePage* const page = freePages_;
    freePages_ = page->next;
    std::free(page);
  }
}

void* Budget::Take(std::size_t size) noexcept {
  {
    ScopedLock lock(mutex_);
    if (taken_ + size > limit_) return nullptr;
    taken_ += size;
  }
  void* const memory = std::malloc(size);
  if (memory == nullptr) {
    ScopedLock lock(mutex_);
    taken_ -= size;
  }
  return memory;
}

void Budget::Give(void* memory, std::size_t size) noexcept {
  if (memory == nullptr) return;
  std::free(memory);
  ScopedLock lock(mutex_);
  taken_ -= size;
}

LinePage* Budget::TakePage(bool pastLimit) noexcept {
  {
    ScopedLock lock(mutex_);
    if (freePages_ != nullptr) {
      LinePage* const page = freePages_;
      freePages_ = page->next;
      --freeCount_;
      return page;
    }
    if (taken_ + LinePage::kSize > limit_ && !pastLimit) return nullptr;
    taken_ += LinePage::kSize;
  }
  void* const page = std::malloc(LinePage::kSize);
  if (page == nullptr) {
    ScopedLock lock(mutex_);
    taken_ -= LinePage::kSize;
  }
  return static_cast<LinePage*>(page);
}

void Budget::GivePages(LinePage* first) noexcept {
  LinePage* freed = nullptr;
  {
    ScopedLock lock(mutex_);
    while (first != nullptr) {
      LinePage* const page = first;
      first = page->next;
      // Pages taken past the limit are freed; the others are kept for the next lines.
      if (taken_ > limit_) {
        taken_ -= LinePage::kSize;
        page->next = freed;
        freed = page;
      } else {
        page->next = freePages_;
        freePages_ = page;
        ++freeCount_;
      }
    }
  }
  while (freed != nullptr) {
    LinePage* const page = freed;
    freed = page->next;
    std::free(page);
  }
}

void LineBuffer::Reset(Budget& budget) noexcept {
  if (budget_ != nullptr) budget_->GivePages(first_);
  budget_ = &budget;
  first_ = last_ = nullptr;
  at_ = end_ = nullptr;
  full_ = failed_ = false;
}

const LinePage* LineBuffer::Pages() noexcept {
  if (last_ != nullptr && !failed_) last_->used = static_cast<std::size_t>(at_ - last_->bytes);
  return first_;
}

void LineBuffer::NewPage() noexcept {
  if (!failed_) {
    if (last_ != nullptr) last_->used = static_cast<std::size_t>(at_ - last_->bytes);
    LinePage* page = budget_->TakePage(false);
    if (page == nullptr) {
      // Past the budget, the line still goes in: a copy checks Full() only before it reads more,
      // so the budget is passed by at most the lines of one read.
      full_ = true;
      page = budget_->TakePage(true);
    }
    if (page != nullptr) {
      page->next = nullptr;
      page->used = 0;
      (last_ != nullptr ? last_->next : first_) = page;
      last_ = page;
      at_ = page->bytes;
      end_ = page->bytes + sizeof page->bytes;
      return;
    }
    failed_ = true;
  }
  // What cannot be held goes nowhere: the lines are dropped, and whoever copies on writes into a
  // scratch area of its own thread.
  thread_local char scratch[4096];
  at_ = scratch;
  end_ = scratch + sizeof scratch;
}

bool Budget::HasRoom(std::size_t size) noexcept {
  ScopedLock lock(mutex_);
  return taken_ + size <= limit_ + freeCount_ * LinePage::kSize;
}
