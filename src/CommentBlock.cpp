#include "CommentBlock.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "LineScan.h"
#include "SummaryDocument.h"

namespace {

char mainBuffer[kMainReadBufferSize];

enum class Marker : unsigned char { kNone, kOpening, kClosing };

/// Returns which marker a chunk whose text is \a text is. A marker fills its line alone: "/*\r" or
/// "*/ " is an ordinary line.
inline Marker MarkerOf(std::string_view text) noexcept {
  if (text == "/*") return Marker::kOpening;
  return text == "*/" ? Marker::kClosing : Marker::kNone;
}

/// Cuts an entry's bytes into chunks: a line with its line feed, or the next kChunkLimit bytes of a
/// longer line.
class ChunkReader {
 public:
  ChunkReader(const SystemCalls& calls, int entryFd, ReadBuffer buffer, const EntryStart& start) noexcept
      : calls_(calls),
        entryFd_(entryFd),
        buffer_(buffer),
        atEnd_(start.whole),
        statedSize_(start.statedSize),
        read_(start.firstBytes.size()),
        unread_(start.sizeLimit - start.firstBytes.size()),
        readSize_(start.firstBytes.empty() && kFirstReadSize < buffer.readSize ? kFirstReadSize
                                                                               : buffer.readSize) {
    pending_ = pendingEnd_ = buffer_.ReadArea();
    if (start.firstBytes.empty()) return;
    pending_ = start.firstBytes.data();
    pendingEnd_ = pending_ + start.firstBytes.size();
  }

  /// Sets \a text to the next chunk's text, up to its first NUL and less a final line feed; returns
  /// false at the end of input, or, \a inside the block, where \a sink may not hold the lines of
  /// what is left to read.
  template <typename Sink>
  bool Next(std::string_view& text, Sink& sink, bool inside) noexcept {
    for (;;) {
      const std::size_t available = static_cast<std::size_t>(pendingEnd_ - pending_);
      const std::size_t window = available < kChunkLimit ? available : kChunkLimit;
      const char* stop = FindLineFeedOrNul(pending_, window);
      // A line's text ends at its first NUL byte; its chunk still runs on to the line feed.
      const char* lineFeed = stop == nullptr || *stop == '\n'
                                 ? stop
                                 : FindLineFeed(stop, window - static_cast<std::size_t>(stop - pending_));
      std::size_t chunkSize = window;
      if (lineFeed != nullptr) {
        chunkSize = static_cast<std::size_t>(lineFeed - pending_) + 1;
      } else if (available < kChunkLimit && !atEnd_) {
        if (inside && !sink.MayHold(Left())) {
          stopped_ = true;
          return false;
        }
        Refill();
        continue;
      } else if (available == 0) {
        return false;
      }
      const std::size_t textSize = stop != nullptr ? static_cast<std::size_t>(stop - pending_) : chunkSize;
      text = std::string_view(pending_, textSize);
      pending_ += chunkSize;
      return true;
    }
  }

  /// Inside a block, copies the ordinary lines that come next straight into \a sink as body lines.
  /// Stops before the first line that Next() must see: one that may be a marker, may hold a NUL
  /// byte, is longer than a chunk or is not wholly read yet.
  template <typename Sink>
  void CopyOrdinaryLines(Sink& sink) noexcept {
    for (;;) {
      const std::size_t available = static_cast<std::size_t>(pendingEnd_ - pending_);
      char* const text = BeginBlockLine(sink, kChunkLimit + kScanSlack);
      const std::size_t lineSize =
          CopyPlainLine(pending_, available < kChunkLimit ? available : kChunkLimit, text);
      if (lineSize == 0 || MayBeMarker(pending_)) return;
      EndBlockLine(sink, text + lineSize - 1);
      pending_ += lineSize;
    }
  }

  /// Outside a block, passes over the chunks that come next up to the first that may be a marker or
  /// is not wholly read yet, rather than cutting each one.
  void SkipOrdinaryChunks() noexcept { pending_ = ::SkipOrdinaryChunks(pending_, pendingEnd_); }

  /// Returns true if reading stopped on an error rather than at the end of input.
  bool ReadFailed() const noexcept { return readFailed_; }
  /// Returns true if Next() stopped where the sink would not hold what is left.
  bool Stopped() const noexcept { return stopped_; }

 private:
  /// Returns how many bytes are left to read, as far as the stated size and the size limit tell.
  std::uint64_t Left() const noexcept {
    const std::uint64_t stated = statedSize_ > read_ ? statedSize_ - read_ : 0;
    return stated < unread_ ? stated : unread_;
  }

  void Refill() noexcept {
    // The unfinished chunk moves into the reserve just before the read area, so that every read
    // is a whole read size and no chunk straddles two reads.
    const std::size_t carried = static_cast<std::size_t>(pendingEnd_ - pending_);
    char* const readArea = buffer_.ReadArea();
    std::memmove(readArea - carried, pending_, carried);
    pending_ = readArea - carried;
    const std::size_t wanted = readSize_ < unread_ ? readSize_ : static_cast<std::size_t>(unread_);
    const ssize_t got = wanted > 0 ? CallWithRetries([&] { return calls_.read(entryFd_, readArea, wanted); },
                                                     kPassingFaultRetries)
                                   : 0;
    readSize_ = buffer_.readSize;
    const std::size_t gotSize = got > 0 ? static_cast<std::size_t>(got) : 0;
    unread_ -= gotSize;
    read_ += gotSize;
    pendingEnd_ = readArea + gotSize;
    // Defined bytes for the searches that look past the end; none is a line feed.
    std::memset(readArea + gotSize, 0, kScanSlack);
    // A regular file gives less than asked for only at its end, which its size confirms; where the
    // size lies, as of /proc and sysfs files (0 or 4096), reading goes on to a read that gives 0.
    atEnd_ = got <= 0 || (gotSize < wanted && read_ == statedSize_);
    readFailed_ = got < 0;
  }

  const SystemCalls& calls_;
  const int entryFd_;
  const ReadBuffer buffer_;
  bool atEnd_;
  bool readFailed_ = false;
  bool stopped_ = false;
  const std::uint64_t statedSize_;
  std::uint64_t read_;    // bytes read of the entry, first bytes included
  std::uint64_t unread_;  // bytes the size limit still lets be read
  std::size_t readSize_;
  const char* pending_;
  const char* pendingEnd_;
};

/// Copies the block's lines from \a reader into \a sink, until the block closes, the input ends,
/// \a sink fails, or the reader stops where \a sink would not hold what is left.
template <typename Sink>
void CopyBlockLines(ChunkReader& reader, Sink& sink) noexcept {
  bool inside = false;
  std::string_view text;
  // Once the sink has failed, nothing more of this entry can reach it: nothing more is read.
  while (!sink.Failed() && reader.Next(text, sink, inside)) {
    const Marker marker = MarkerOf(text);
    if (marker == Marker::kClosing) return;
    if (marker == Marker::kOpening) {
      inside = true;
    } else if (inside) {
      WriteBlockLine(sink, text);
    }
    if (inside) {
      reader.CopyOrdinaryLines(sink);
    } else {
      reader.SkipOrdinaryChunks();
    }
  }
}

}  // namespace

ReadBuffer MainReadBuffer() noexcept {
  return {mainBuffer, kMainReadSize};
}

bool CopyCommentBlock(int entryFd, OutputStream& output, const EntryStart& start, const SystemCalls& calls) {
  if (start.done) {
    for (const LinePage* page = start.copiedLines; page != nullptr; page = page->next) {
      output.Append(page->bytes, page->used);
    }
    return !start.readFailed;
  }
  ChunkReader reader(calls, entryFd, MainReadBuffer(), start);
  CopyBlockLines(reader, output);
  return !reader.ReadFailed();
}

bool CopyCommentBlockAhead(int entryFd, const EntryStart& start, ReadBuffer buffer, LineBuffer& lines,
                           const SystemCalls& calls, bool& readFailed) {
  ChunkReader reader(calls, entryFd, buffer, start);
  CopyBlockLines(reader, lines);
  readFailed = reader.ReadFailed();
  return !reader.Stopped() && !lines.Failed();
}
