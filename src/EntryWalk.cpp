#include "EntryWalk.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Entries the listing calls a regular file, a link or nothing yet may hold lines; folders, pipes,
// sockets and devices do not, and are only opened when handed over.
bool MayHoldLines(unsigned char type) {
  return type == DT_REG || type == DT_LNK || type == DT_UNKNOWN;
}

// A reader's reads share half the budget with kDeepReaders readers or more, whether or not all of
// them run (128 KiB each with 16), never more than 256 KiB and never less than a first read.
constexpr std::size_t kMostReadSize = 256 * 1024;

}  // namespace

EntryWalk::EntryWalk(DIR* folder, OutputStream& output, int processors, DepthRule depth,
                     const SystemCalls& calls) noexcept
    : folder_(folder),
      depth_(depth),
      shallowReaders_(std::clamp(processors - 1, 0, ReaderPool<EntryWalk>::kMostReaders)),
      deepReaders_(std::max(kDeepReaders, shallowReaders_)),
      readSize_(std::clamp(kReadAheadBudget / 2 / static_cast<std::size_t>(deepReaders_), kFirstReadSize,
                           kMostReadSize)),
      fetcher_(::dirfd(folder), output, calls),
      budget_(kReadAheadBudget),
      readers_(*this, kMostHeldAhead) {
  // Where memory for the slots cannot be had, the walk lists and fetches one entry at a time, in
  // a slot of its own, without readers.
  void* const memory = budget_.Take(kDeepWindow * sizeof(Slot));
  slots_ = memory != nullptr ? static_cast<Slot*>(memory) : &fallbackSlot_;
  slotCount_ = memory != nullptr ? kDeepWindow : 1;
  prefetchStopped_ = memory == nullptr;
  for (int index = 0; index < slotCount_; ++index) {
    if (slots_ != &fallbackSlot_) new (&slots_[index]) Slot();
    freeSlots_[freeCount_++] = &slots_[index];
  }
  UpdateDepth(true);
}

EntryWalk::~EntryWalk() {
  readers_.Stop();
  for (std::uint64_t sequence = next_ - (callerHolds_ ? 1 : 0); sequence < listedEnd_; ++sequence) {
    if (SlotOf(sequence).entry.fd >= 0) ::close(SlotOf(sequence).entry.fd);
  }
  if (slots_ != &fallbackSlot_) {
    for (int index = 0; index < slotCount_; ++index) slots_[index].~Slot();
    budget_.Give(slots_, kDeepWindow * sizeof(Slot));
  }
  for (Reader& reader : readerState_) budget_.Give(reader.buffer.data, kChunkLimit + readSize_ + kScanSlack);
}

bool EntryWalk::DoJob(int reader, std::uint64_t sequence) noexcept {
  Slot& slot = SlotOf(sequence);
  Reader& own = readerState_[reader];
  slot.fetchTime = fetcher_.FetchAhead(slot, own.buffer, !own.used);
  own.used = own.used || slot.entry.state == EntryState::kRegularFile;
  return slot.entry.fd >= 0;
}

std::uint64_t EntryWalk::Ahead() const noexcept {
  if (prefetchStopped_ || readers_.Started() == 0) return 1;
  const std::uint64_t slots = static_cast<std::uint64_t>(slotCount_);
  // Shallow without readers of its own, as on one processor once deep, it lists one at a time.
  return deep_ ? slots : std::clamp<std::uint64_t>(kShallowAhead * shallowReaders_, 1, slots);
}

void EntryWalk::ListAhead() noexcept {
  // The slots past the listed ones belong to this thread alone until the pool lets readers take
  // them.
  const std::uint64_t ahead = Ahead();
  while (!listingEnded_ && listedEnd_ - next_ < ahead) {
    errno = 0;
    const dirent* found = ::readdir(folder_);
    if (found == nullptr) {
      listingEnded_ = true;
      listingFailed_ = errno != 0;
      break;
    }
    if (IsDotOrDotDot(found->d_name)) continue;
    Slot& slot = *freeSlots_[--freeCount_];
    ring_[listedEnd_++ % kDeepWindow] = &slot;
    std::memcpy(slot.name, found->d_name, std::strlen(found->d_name) + 1);
    slot.forReaders = MayHoldLines(found->d_type);
    slot.lines.Reset(budget_);
    fetcher_.Drop(slot);
  }
}

void EntryWalk::UpdateDepth(bool starting) noexcept {
  if (prefetchStopped_) return;
  const bool deep = depth_.deep(depth_.context);
  if (deep == deep_ && !starting) return;
  deep_ = deep;
  StartReaders(deep_ ? deepReaders_ : shallowReaders_);
}

void EntryWalk::StartReaders(int wanted) noexcept {
  int buffered = readers_.Started();
  const std::size_t bufferSize = kChunkLimit + readSize_ + kScanSlack;
  for (; buffered < wanted; ++buffered) {
    Reader& reader = readerState_[buffered];
    if (reader.buffer.data == nullptr) {
      reader.buffer = {static_cast<char*>(budget_.Take(bufferSize)), readSize_};
      if (reader.buffer.data == nullptr) break;
    }
  }
  if (buffered > readers_.Started()) readers_.Start(buffered);
}

void EntryWalk::FetchOnHandOver(Slot& slot) noexcept {
  handOverFetchTime_ = fetcher_.FetchOnHandOver(slot, !mainBufferUsed_);
  mainBufferUsed_ = mainBufferUsed_ || slot.entry.state == EntryState::kRegularFile;
  if (slot.entry.state != EntryState::kNotOpened || readers_.Started() == 0 ||
      !ForWantOfResources(slot.openError))
    return;
  // Files that readers hold open may hold the last descriptors or the memory the open needed: they
  // are given up, and the open is made once more as it would be without readers.
  StopPrefetching();
  fetcher_.FetchOnHandOver(slot, false);
}

void EntryWalk::StopPrefetching() noexcept {
  prefetchStopped_ = true;
  readers_.Stop();
  // What was copied to its end holds no descriptor and stays; the rest is fetched again on hand-over.
  for (std::uint64_t sequence = next_; sequence < listedEnd_; ++sequence) {
    Slot& slot = SlotOf(sequence);
    if (slot.entry.fd >= 0) fetcher_.Drop(slot);
  }
}

const FolderEntry* EntryWalk::Next() noexcept {
  if (callerHolds_) {
    Slot& held = SlotOf(next_ - 1);
    if (held.entry.fd >= 0) ::close(held.entry.fd);
    held.entry.fd = -1;
    held.lines.Reset(budget_);
    freeSlots_[freeCount_++] = &held;
    callerHolds_ = false;
  }
  depth_.count(depth_.context, handOverFetchTime_);
  handOverFetchTime_ = DepthPolicy::kNotTimed;
  UpdateDepth(false);
  ListAhead();
  if (next_ == listedEnd_) return nullptr;
  Slot& slot = SlotOf(next_);
  // Readers may take what is listed past this entry; this one, if none took it, is this thread's.
  if (readers_.TakeBack(next_, listedEnd_, !deep_)) handOverFetchTime_ = slot.fetchTime;
  ++next_;
  callerHolds_ = true;
  // An entry no reader took is fetched now; so is one a reader left, as it did not open, say, and
  // only that fetch decides whether it opens.
  if (slot.entry.state == EntryState::kNotFetched) FetchOnHandOver(slot);
  return &slot.entry;
}
