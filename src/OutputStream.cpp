#include "OutputStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

OutputStream::OutputStream(int fd, char* buffers, int count, bool writeBehind, bool emptyFirst) noexcept
    : fd_(fd), buffer_(buffers) {
  struct stat status;
  if (::fstat(fd_, &status) == 0) {
    device_ = status.st_dev;
    inode_ = status.st_ino;
    // As O_TRUNC would: other files, a pipe or a device, are not emptied.
    emptyFirst_ = emptyFirst && S_ISREG(status.st_mode);
  }
  // Several buffers let the writer go from one to the next without waiting for this thread.
  if (writeBehind && count == kOutputBuffers) {
    ring_ = buffers;
    if (StartThread(writer_, RunWriter, this)) return;
    ring_ = nullptr;
  }
  Empty();
}

int OutputStream::Open(const char* path, bool emptyLater) noexcept {
  return ::open(path, O_WRONLY | O_CREAT | (emptyLater ? 0 : O_TRUNC) | O_CLOEXEC, 0666);
}

void OutputStream::Empty() noexcept {
  if (emptyFirst_ && ::ftruncate(fd_, 0) != 0) failed_.store(true, std::memory_order_relaxed);
  emptyFirst_ = false;
}

void* OutputStream::RunWriter(void* stream) noexcept {
  OutputStream& output = *static_cast<OutputStream*>(stream);
  output.Empty();
  int writing = 0;
  ScopedLock lock(output.mutex_);
  for (;;) {
    while (output.queued_ == 0 && !output.stopping_) output.changed_.Wait(output.mutex_);
    if (output.queued_ == 0) return nullptr;
    const std::size_t size = output.queuedSizes_[writing];
    output.mutex_.Unlock();
    output.WriteOut(output.ring_ + writing * output.capacity_, size);
    output.mutex_.Lock();
    writing = (writing + 1) % kOutputBuffers;
    --output.queued_;
    output.changed_.Signal();
  }
}

void OutputStream::AppendPastEnd(const char* data, std::size_t size) noexcept {
  // Top the buffer up before writing it, so that every write but the last is a full buffer.
  while (size > capacity_ - used_) {
    const std::size_t room = capacity_ - used_;
    std::memcpy(buffer_ + used_, data, room);
    used_ = capacity_;
    WriteOutBuffer();
    data += room;
    size -= room;
  }
  std::memcpy(buffer_ + used_, data, size);
  used_ += size;
}

void OutputStream::WriteOutBuffer() noexcept {
  if (ring_ == nullptr) {
    WriteOut(buffer_, used_);
    used_ = 0;
    return;
  }
  ScopedLock lock(mutex_);
  queuedSizes_[filling_] = used_;
  ++queued_;
  // The writer waits only for a buffer, and this thread only for a free one: never both at once.
  changed_.Signal();
  while (queued_ == kOutputBuffers) changed_.Wait(mutex_);
  filling_ = (filling_ + 1) % kOutputBuffers;
  buffer_ = ring_ + filling_ * capacity_;
  used_ = 0;
}

void OutputStream::WriteOut(const char* data, std::size_t size) noexcept {
  while (size > 0 && !Failed()) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      failed_.store(true, std::memory_order_relaxed);
      break;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

bool OutputStream::Drain() noexcept {
  if (ring_ != nullptr) {
    ScopedLock lock(mutex_);
    while (queued_ > 0) changed_.Wait(mutex_);
  }
  return !Failed();
}

bool OutputStream::Close() noexcept {
  if (fd_ < 0) return !Failed();
  WriteOutBuffer();
  if (ring_ != nullptr) {
    {
      // The writer ends only once every buffer handed over is written.
      ScopedLock lock(mutex_);
      stopping_ = true;
      changed_.Signal();
    }
    JoinThread(writer_);
  }
  // The close is checked too: some file systems report a failed write only here.
  if (::close(fd_) != 0) failed_.store(true, std::memory_order_relaxed);
  fd_ = -1;
  return !Failed();
}
