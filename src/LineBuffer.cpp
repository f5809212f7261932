#include "LineBuffer.h"

#include <cstddef>
#include <cstdint>

LinePage* Budget::Take() noexcept {
  ScopedLock lock(mutex_);
  if (taken_ + LinePage::kSize > limit_) return nullptr;
  taken_ += LinePage::kSize;
  if (given_ != nullptr) {
    LinePage* const page = given_;
    given_ = page->next;
    return page;
  }
  // Every page up to touched_ is taken or given back: the next one has never been written.
  LinePage* const page = reinterpret_cast<LinePage*>(area_ + touched_);
  touched_ += LinePage::kSize;
  return page;
}

void Budget::Give(LinePage* first) noexcept {
  if (first == nullptr) return;
  ScopedLock lock(mutex_);
  while (first != nullptr) {
    LinePage* const page = first;
    first = page->next;
    page->next = given_;
    given_ = page;
    taken_ -= LinePage::kSize;
  }
}

bool Budget::HasRoom(std::uint64_t size) noexcept {
  ScopedLock lock(mutex_);
  return taken_ + size <= limit_;
}

void LineBuffer::Reset(Budget& budget) noexcept {
  if (budget_ != nullptr) budget_->Give(first_);
  budget_ = &budget;
  first_ = last_ = nullptr;
  at_ = end_ = nullptr;
  failed_ = false;
}

const LinePage* LineBuffer::Pages() noexcept {
  if (last_ != nullptr && !failed_) last_->used = static_cast<std::size_t>(at_ - last_->bytes);
  return first_;
}

void LineBuffer::NewPage() noexcept {
  if (!failed_) {
    if (last_ != nullptr) last_->used = static_cast<std::size_t>(at_ - last_->bytes);
    LinePage* const page = budget_->Take();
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
  // scratch area of its own thread until it checks Failed().
  thread_local char scratch[2048];
  at_ = scratch;
  end_ = scratch + sizeof scratch;
}
