// The output stream keeps every byte, appended or put in room reserved, written here or behind,
// and reports a failed write.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "OutputStream.h"
#include "TestSupport.h"

namespace {

TEST(OutputStreamTest, KeepsEveryByteOfALargeFile) {
  // Written on this thread, and behind it by a writer thread.
  for (const bool writeBehind : {false, true}) {
    SCOPED_TRACE(writeBehind ? "written behind" : "written here");
    const ScopedTempDir folder;
    const auto path = folder.Path() / "out";
    std::string expected;
    {
      TestOutput output(OutputStream::Open(path.c_str()), writeBehind);
      for (int index = 0; index < 30000; ++index) {
        const std::string line(static_cast<std::size_t>(index % 1010), static_cast<char>('a' + index % 26));
        if (index % 2 == 0) {
          output.Append(line);
        } else {
          // Room reserved is all written, as a line scan may, and only the line kept.
          char* const at = output.Reserve(2048);
          std::memset(at, '#', 2048);
          output.Commit(std::copy(line.begin(), line.end(), at));
        }
        expected += line;
      }
      ASSERT_TRUE(output.Close());
    }
    EXPECT_TRUE(SameDocument(ReadWholeFile(path), expected));
  }
}

TEST(OutputStreamTest, GivesRoomReservedWithinItsBuffer) {
  // Room asked for as the buffer's end nears lies within it, or past a write of what it holds.
  std::vector<char> buffer(kOutputBufferSize);
  for (std::size_t filled = buffer.size() - 2100; filled <= buffer.size() - 2000; ++filled) {
    OutputStream output(::open("/dev/null", O_WRONLY | O_CLOEXEC), buffer.data(), 1);
    output.Append(std::string(filled, 'x'));
    char* const at = output.Reserve(2048);
    EXPECT_TRUE(at >= buffer.data() && at + 2048 <= buffer.data() + buffer.size())
        << filled << " bytes filled";
  }
}

TEST(OutputStreamTest, ReportsAFailedWrite) {
  for (const bool writeBehind : {false, true}) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{2000000}}) {
      TestOutput output(OutputStream::Open("/dev/full"), writeBehind);
      output.Append(std::string(size, 'x'));
      EXPECT_FALSE(output.Close()) << size << " bytes" << (writeBehind ? ", written behind" : "");
    }
  }
}

}  // namespace
