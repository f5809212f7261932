#include "EntryWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// Where the readers' buffers and the pages lie in the read-ahead's area, after the slots.
constexpr std::size_t kBuffersAt = kDeepWindow * kMostSlotSize;
constexpr std::size_t kPagesAt = kBuffersAt + kMostReaders * kReaderBufferSize;
static_assert(kPagesAt + kLinePagesSize == kReadAheadSize);

// Returns how many descriptors, up to \a most, the process may open now: it opens them, as copies
// of \a fd, and closes them again.
int FreeDescriptors(int fd, int most) noexcept {
  int copies[kMostReaders + kDescriptorsInReserve];
  int count = 0;
  while (count < most && (copies[count] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0) ++count;
  for (int index = 0; index < count; ++index) ::close(copies[index]);
  return count;
}

}  // namespace

EntryWalk::EntryWalk(DIR* folder, OutputStream& output, int processors, DepthRule& depth,
                     const SystemCalls& calls) noexcept
    : folder_(folder),
      depth_(depth),
      shallowReaders_(std::clamp(processors - 1, 0, kMostReaders)),
      deepReaders_(kDeepReaders),
      fetcher_(::dirfd(folder), output, calls),
      area_(static_cast<char*>(std::malloc(kReadAheadSize))),
      budget_(area_ != nullptr ? area_ + kPagesAt : nullptr, kLinePagesSize),
      readers_(*this) {
  static_assert(sizeof(Slot) <= kMostSlotSize, "the slots outgrow their part of the read-ahead's area");
  slots_ = area_ != nullptr ? reinterpret_cast<Slot*>(area_) : &fallbackSlot_;
  slotCount_ = area_ != nullptr ? kDeepWindow : 1;
  for (int index = 0; index < slotCount_; ++index) {
    if (slots_ != &fallbackSlot_) new (&slots_[index]) Slot();
    slots_[index].lines.Reset(budget_);
    freeSlots_[freeCount_++] = &slots_[index];
  }
  UpdateDepth(true);
}

EntryWalk::~EntryWalk() {
  readers_.Stop();
  for (std::uint64_t sequence = next_ - (callerHolds_ ? 1 : 0); sequence < listedEnd_; ++sequence) {
    if (SlotOf(sequence).entry.fd >= 0) ::close(SlotOf(sequence).entry.fd);
  }
  if (area_ != nullptr) {
    for (int index = 0; index < slotCount_; ++index) slots_[index].~Slot();
    std::free(area_);
  }
}

ReadBuffer EntryWalk::BufferOf(int reader) const noexcept {
  return {area_ + kBuffersAt + static_cast<std::size_t>(reader) * kReaderBufferSize, kReaderReadSize};
}

void EntryWalk::DoJob(int reader, std::uint64_t sequence) noexcept {
  Slot& slot = SlotOf(sequence);
  Reader& own = readerState_[reader];
  slot.fetchTime = fetcher_.FetchAhead(slot, BufferOf(reader), !own.used);
  own.used = own.used || slot.entry.state == EntryState::kRegularFile;
}

std::uint64_t EntryWalk::Ahead() const noexcept {
  if (readers_.Started() == 0) return 1;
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
    fetcher_.Drop(slot);
  }
}

void EntryWalk::UpdateDepth(bool starting) noexcept {
  const bool deep = depth_.Deep();
  if (deep == deep_ && !starting) return;
  deep_ = deep;
  StartReaders(deep_ ? deepReaders_ : shallowReaders_);
}

void EntryWalk::StartReaders(int wanted) noexcept {
  if (area_ == nullptr || wanted <= readers_.Started()) return;
  // Counted once, before any reader holds one: each reader holds at most one at a time.
  if (mostReaders_ < 0) {
    const int free = FreeDescriptors(::dirfd(folder_), deepReaders_ + kDescriptorsInReserve);
    mostReaders_ = std::max(free - kDescriptorsInReserve, 0);
  }
  readers_.Start(std::min(wanted, mostReaders_));
}

const FolderEntry* EntryWalk::Next() noexcept {
  if (callerHolds_) {
    Slot& held = SlotOf(next_ - 1);
    if (held.entry.fd >= 0) ::close(held.entry.fd);
    held.entry.fd = -1;
    held.lines.Clear();
    freeSlots_[freeCount_++] = &held;
    callerHolds_ = false;
  }
  depth_.Count(handOverFetchTime_);
  handOverFetchTime_ = DepthPolicy::kNotTimed;
  UpdateDepth(false);
  ListAhead();
  if (next_ == listedEnd_) return nullptr;
  Slot& slot = SlotOf(next_);
  // Readers may take what is listed past this entry; this one, if none took it, is this thread's.
  if (readers_.TakeBack(next_, listedEnd_)) handOverFetchTime_ = slot.fetchTime;
  ++next_;
  callerHolds_ = true;
  // An entry no reader took is fetched now; so is one a reader left, as it did not open, say, and
  // only that fetch decides whether it opens.
  if (slot.entry.state == EntryState::kNotFetched) {
    handOverFetchTime_ = fetcher_.FetchOnHandOver(slot, !mainBufferUsed_);
    mainBufferUsed_ = mainBufferUsed_ || slot.entry.state == EntryState::kRegularFile;
  }
  return &slot.entry;
}
