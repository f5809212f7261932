// The tool run where reading ahead could change what it does: a failed run that readers stuck on
// later entries must not hold up, and the output read as an entry of its own folder.
#include "RunCases.h"

namespace {

// However many readers are stuck on entries listed after the failure, the run reports it and
// closes its streams at once, as it does on one processor, where it opens none of them; where
// no open was taken by the server, the process ends at once too, while a reader inside an open
// that the server took holds the exit back until the mount is released. Where the output fails
// part-way through large blocks, no later entry is opened.
// clang-format off
const RunCase kStallingCases[] = {
    {"OpenFails", {"@in/", "@out"}, ManyFiles(20, Numbered(10, "stall", Kind::kStalled, {{"gone", Kind::kDanglingLink}})), "Cannot open file\n", 255, Output::kDocument},
    {"ReadFails", {"@in/", "@out"}, ManyFiles(20, Numbered(10, "stall", Kind::kStalled, {{"mem", Kind::kProcMemLink}})), "Cannot read file\n", 255, Output::kDocument},
    {"WriteFails", {"@in/", "/dev/full"}, ManyFiles(300, Numbered(10, "stall", Kind::kStalled), "", 1000), "Cannot write output\n", 255, Output::kUntouched},
    {"OpenFailsUntaken", {"@in/", "@out"}, ManyFiles(20, Numbered(10, "stall", Kind::kUntaken, {{"gone", Kind::kDanglingLink}})), "Cannot open file\n", 255, Output::kDocument},
    {"ReadFailsUntaken", {"@in/", "@out"}, ManyFiles(20, Numbered(10, "stall", Kind::kUntaken, {{"mem", Kind::kProcMemLink}})), "Cannot read file\n", 255, Output::kDocument},
    {"WriteFailsUntaken", {"@in/", "/dev/full"}, ManyFiles(300, Numbered(10, "stall", Kind::kUntaken), "", 1000), "Cannot write output\n", 255, Output::kUntouched},
  };
// clang-format on

}  // namespace

INSTANTIATE_TEST_SUITE_P(FailedRunEndsAtOnce, RunTest, EachCaseInEachMode(kStallingCases), RunName);

namespace {

TEST(RunReadAheadTest, ReadsItsOwnOutputOnlyAsFarAsWritten) {
  // The folder's name holds a line "/*", so the header opens a block, and the output file lies in
  // the folder under several names, listed after entries that fill it well past its first writes.
  const ScopedTempDir scratch;
  const fs::path folder = scratch.Path() / "in\n" / "*\n";
  fs::create_directories(folder);
  std::vector<Entry> entries = ManyFiles(16, {}, "", 5000);
  for (const Entry& entry : entries) MakeEntry(folder, entry);
  WriteWholeFile(folder / "out.md", "");
  entries.push_back({"out.md", Kind::kFile});
  // Each name of the output may copy all that was written before it, so two more suffice.
  std::vector<std::string> links;
  for (int link = 0; link < 6; ++link) {
    links.push_back("out" + std::to_string(link) + ".md");
    fs::create_hard_link(folder / "out.md", folder / links.back());
    entries.push_back({links.back(), Kind::kFile});
  }
  KeepLastListed(folder, links, 2);
  const std::string folderText = folder.string() + "/";
  // A run that fed on itself would stop at 64 MiB here rather than fill the disk.
  const auto run = [&](RunMode mode) {
    const RunResult result = RunTool({folderText, folderText + "out.md"}, scratch.Path(), mode,
                                     Limited("trap '' XFSZ && ulimit -f 131072"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standardError, "");
    return ReadWholeFile(folder / "out.md");
  };

  // Each of the output's own entries holds, as body lines, the lines after the header's "/*" line
  // up to its heading: all that the run had written before, whatever the buffers held.
  const std::string written = run(kRunModes[0]);
  const std::string expected = ExpectedDocument(folderText, entries, folder);
  const std::size_t blockStart = written.find("\n/*\n") + 4;
  std::size_t at = 0, expectedAt = 0;
  for (std::size_t name = expected.find(".\tou"); name != std::string::npos;
       name = expected.find(".\tou", name + 1)) {
    // Up to the end of the heading, the document is as expected; then come the body lines.
    const std::size_t bodyStart = expected.find('\n', name) + 1;
    ASSERT_TRUE(SameDocument(written.substr(at, bodyStart - expectedAt),
                             expected.substr(expectedAt, bodyStart - expectedAt)));
    at += bodyStart - expectedAt;
    expectedAt = bodyStart;
    const std::size_t headingEnd = at;
    std::string copied;
    while (at < written.size() && written[at] == '\t') {
      const std::size_t lineEnd = written.find('\n', at);
      copied += written.substr(at + 1, lineEnd - at);
      at = lineEnd + 1;
    }
    const std::size_t headingStart = written.rfind('\n', headingEnd - 2) + 1;
    EXPECT_TRUE(SameDocument(copied, written.substr(blockStart, headingStart - blockStart)));
  }
  EXPECT_TRUE(SameDocument(written.substr(at), expected.substr(expectedAt)));

  // With threads, however they go, the run copies exactly as much of itself as on one.
  for (const RunMode mode : kRunModes) {
    SCOPED_TRACE(mode.name);
    EXPECT_TRUE(run(mode) == written) << "differs from the run on one processor";
  }
}

}  // namespace
