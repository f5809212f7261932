// The document's records: the header, the headings with their display names, the entry ends.
#include <gtest/gtest.h>

#include <string_view>

#include "SummaryDocument.h"
#include "TestSupport.h"

namespace {

// Names shorter than four bytes stay whole, four bytes exactly leave nothing, and the dot is not
// looked for: "notes.md" becomes "note". The 7-byte "caf\xc3\xa9.c" keeps only its first 3 bytes.
TEST(SummaryDocumentTest, DisplayNameDropsTheLastFourBytes) {
  const struct {
    std::string_view entryName;
    std::string_view displayName;
  } kNames[] = {
      {"alpha.txt", "alpha"},   {"notes.md", "note"},
      {"Makefile", "Make"},     {"abcd", ""},
      {"abc", "abc"},           {"", ""},
      {"caf\xc3\xa9.c", "caf"},  // bytes, not characters
  };
  for (const auto& name : kNames)
    EXPECT_EQ(MakeDisplayName(name.entryName), name.displayName) << name.entryName;
}

TEST(SummaryDocumentTest, WritesEachRecordByteForByte) {
  const ScopedTempDir folder;
  const auto path = folder.Path() / "out";
  {
    TestOutput output(OutputStream::Open(path.c_str()));
    // The "%s" and "%d" texts must come out literally.
    WriteHeader(output, "100%s/");
    WriteEntryHeading(output, 1, "alpha.txt");
    WriteBlockLine(output, "%d A");
    WriteBlockLine(output, "");
    WriteEntryEnd(output);
    WriteEntryHeading(output, 2147483647, "abcd");
    WriteEntryEnd(output);
    // Closing inside the block flushes everything before the file is read back.
    ASSERT_TRUE(output.Close());
  }
  // Each block line gains a leading tab, so the empty one becomes "\t\n".
  EXPECT_EQ(ReadWholeFile(path),
            "\n\n### Files in 100%s/\n\n\t1.\talpha:\n\t%d A\n\t\n\n\n\t2147483647.\t:\n\n\n");
}

}  // namespace
