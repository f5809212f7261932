// Runs the built tool as a user would, over tables of cases, and checks every byte it leaves
// behind: the command line and complete runs, limits, failures, and what reading ahead could change.
#include "Bounds.h"
#include "EntryWalk.h"
#include "RunCases.h"

namespace {

// clang-format off
const RunCase kDocumentCases[] = {
    // The command line, then the folder and the output file, checked in that order.
    {"NoArgument", {}, {kBlockA}, kUsage, 255, Output::kUntouched},
    {"OneArgument", {"@in/"}, {}, kUsage, 255, Output::kUntouched},
    {"ThreeArguments", {"@in/", "@out", "extra"}, {}, kUsage, 255, Output::kUntouched},
    {"MissingFolderTriedFirst", {"@in/missing/", "@in/missing/out.md"}, {}, "Cannot open dir\n", 255, Output::kUntouched},
    {"FolderIsAFile", {"@in/a.txt", "@out"}, {kBlockA}, "Cannot open dir\n", 255, Output::kUntouched},
    {"OutputCannotOpen", {"@in/", "@in/missing/out.md"}, {kBlockA}, "Cannot open output\n", 255, Output::kUntouched},
    {"NewOutputTakesTheUmask", {"@in/", "@out"}, {kBlockA}, "", 0, Output::kDocument, Limited("umask 002"), false, 0664},
    // Complete runs.
    {"EmptyFolder", {"@in/", "@out"}, {}, "", 0, Output::kDocument},
    {"WorkedExample", {"@in/", "@out"}, {{"alpha.txt", Kind::kFile, "/*\nA\nB\n*/\n", "\tA\n\tB\n"}, {"beta.dat", Kind::kFile, "no block\n"}}, "", 0, Output::kDocument},
    {"FolderWithoutSlash", {"@in", "@out"}, {kBlockA}, "", 0, Output::kDocument},
    {"FolderWithPercent", {"@in/%s%d/..", "@out"}, {{"%s%d", Kind::kFolder}}, "", 0, Output::kDocument},
    {"DotSlashFolder", {"./", "@out"}, {kBlockA}, "", 0, Output::kDocument, {}, true},
    {"NamesOfAnyLength", {"@in/", "@out"}, {{".hidden", Kind::kFile, "/*\nH\n*/\n", "\tH\n"}, {"..x", Kind::kFile, "/*\nX\n*/\n", "\tX\n"}, {"...", Kind::kFile}, {"abcd", Kind::kFile}, {"abc", Kind::kFile}, {"a%s.c", Kind::kFile}, {std::string(255, 'n'), Kind::kFile, "/*\nN\n*/\n", "\tN\n"}}, "", 0, Output::kDocument},
    // /proc gives files a size of 0 whatever they hold: the tool's own environment holds a block.
    {"FileWhoseSizeLies", {"@in/", "@out"}, {{"environ", Kind::kLink, "/proc/self/environ", "\tE\n"}}, "", 0, Output::kDocument, Limited("B='\n/*\nE\n*/\n' && export B")},
    {"SubfolderPipeAndDevice", {"@in/", "@out"}, {{"sub", Kind::kFolder}, {"pipe", Kind::kFifo}, {"zero", Kind::kLink, "/dev/zero"}, {"z.txt", Kind::kFile, "/*\nZ\n", "\tZ\n"}}, "", 0, Output::kDocument},
    {"ManyEntries", {"@in/", "@out"}, ManyFiles(40, {{"sub", Kind::kFolder}, {"pipe", Kind::kFifo}}), "", 0, Output::kDocument},
    {"LargeEntries", {"@in/", "@out"}, kLargeEntries, "", 0, Output::kDocument},
    {"BlocksAtTheHeadsOfLargerFiles", {"@in/", "@out"}, ManyFiles(10, {}, std::string(70000, 'x')), "", 0, Output::kDocument},
    {"FilePastFourGiB", {"@in/", "@out"}, {{"huge.txt", Kind::kSparseFile, "\n/*\nH\n*/\n", "\tH\n"}, kBlockA}, "", 0, Output::kDocument},
};
// clang-format on

// \a count files, each with a block of one line of \a size bytes, which the document splits into
// chunks: blocks as large as numbered lines give, and far quicker to make.
std::vector<Entry> LongLineFiles(int count, std::size_t size) {
  std::string body;
  for (std::size_t at = 0; at < size; at += kChunkLimit) {
    body.append("\t").append(std::min(kChunkLimit, size - at), 'x').append("\n");
  }
  std::vector<Entry> files;
  for (int index = 0; index < count; ++index) {
    files.push_back(
        {"long" + std::to_string(index), Kind::kFile, "/*\n" + std::string(size, 'x') + "\n*/\n", body});
  }
  return files;
}

// clang-format off
const RunCase kLimitCases[] = {
    // Limits at which one file at a time still opens and reads.
    {"SixDescriptors", {"@in/", "@out"}, ManyFiles(20, {{"sub", Kind::kFolder}}), "", 0, Output::kDocument, Limited("ulimit -n 6")},
    // Readers hold descriptors while they read larger files, which an open on hand-over needs too.
    {"SixDescriptorsLargerFiles", {"@in/", "@out"}, kLargerFiles, "", 0, Output::kDocument, Limited("ulimit -n 6")},
    {"SevenDescriptorsLargerFiles", {"@in/", "@out"}, kLargerFiles, "", 0, Output::kDocument, Limited("ulimit -n 7")},
    {"EightDescriptorsLargerFiles", {"@in/", "@out"}, kLargerFiles, "", 0, Output::kDocument, Limited("ulimit -n 8")},
    {"SmallStack", {"@in/", "@out"}, kLargeEntries, "", 0, Output::kDocument, Limited("ulimit -s 64")},
    // Blocks past what the pages of lines hold, which readers leave to the main thread.
    {"SevenDescriptorsBlocksPastTheBudget", {"@in/", "@out"}, LongLineFiles(12, 600001), "", 0, Output::kDocument, Limited("ulimit -n 7")},
};
// clang-format on

// clang-format off
const RunCase kFailureCases[] = {
    // Failures part-way keep what was written before them.
    {"EntryCannotOpen", {"@in/", "@out"}, kEntryCannotOpen, "Cannot open file\n", 255, Output::kDocument},
    {"ManyEntriesOneDangling", {"@in/", "@out"}, ManyFiles(40, {{"gone.txt", Kind::kDanglingLink}}), "Cannot open file\n", 255, Output::kDocument},
    {"EntryCannotBeRead", {"@in/", "@out"}, {kBlockA, {"mem.txt", Kind::kProcMemLink}, kBlockB}, "Cannot read file\n", 255, Output::kDocument},
    {"OutputFull", {"@in/", "/dev/full"}, {kBlockA}, "Cannot write output\n", 255, Output::kUntouched},
    {"OpenFailsBeforeWriteFails", {"@in/", "/dev/full"}, {{"gone.txt", Kind::kDanglingLink}}, "Cannot open file\n", 255, Output::kUntouched},
    {"ShortWrite", {"@in/", "@out"}, kLargeEntries, "Cannot write output\n", 255, Output::kPrefix, Limited("trap '' XFSZ && ulimit -f 1")},
    {"SocketDoesNotOpen", {"@in/", "@out"}, {kBlockA, {"socket", Kind::kSocket}, kBlockB}, "Cannot open file\n", 255, Output::kDocument},
    // Closed or full standard streams: the folder or the output takes a closed one's number, and
    // no message goes into it.
    {"ErrorClosed", {"@in/", "@out"}, kEntryCannotOpen, "", 255, Output::kDocument, Limited("exec 2>&-")},
    {"OutputAndErrorClosed", {"@in/", "@out"}, kEntryCannotOpen, "", 255, Output::kDocument, Limited("exec >&- 2>&-")},
    {"AllStreamsClosed", {"@in/", "@out"}, kEntryCannotOpen, "", 255, Output::kDocument, Limited("exec <&- >&- 2>&-")},
    {"AllStreamsClosedOutputFails", {"@in/", "@in/missing/out.md"}, {kBlockA}, "", 255, Output::kUntouched, Limited("exec <&- >&- 2>&-")},
    {"ErrorFull", {"@in/", "@out"}, kEntryCannotOpen, "", 255, Output::kDocument, Limited("exec 2>/dev/full")},
};

const Entry kUnreadA{"a.txt", Kind::kFile, "/*\nA\n*/\n"};
const RunCase kInjectedCases[] = {
    {"OutputCloseFails", {"@in/", "@out"}, {kBlockA, kBlockB}, "Cannot write output\n", 255, Output::kDocument, Injected("close", "error=EIO", {"@out"})},
    {"InterruptedWrite", {"@in/", "@out"}, {kBlockA}, "", 0, Output::kDocument, Injected("write", "error=EINTR:when=1", {"@out"})},
    // The write fails late, while the run meets an entry that does not open: the write failed first.
    {"WriteFailsBeforeALaterOpenFails", {"@in/", "@out"}, ManyFiles(40, {{"gone1", Kind::kLastDanglingLink}, {"gone2", Kind::kLastDanglingLink}, {"gone3", Kind::kLastDanglingLink}}, "", 1000), "Cannot write output\n", 255, Output::kPrefix, Injected("write", "error=ENOSPC:delay_enter=500000:when=2", {"@out"})},
    {"StatxFailsWithEio", {"@in/", "@out"}, {kUnreadA}, "Cannot read file\n", 255, Output::kDocument, Injected("statx", "error=EIO", {"@in/a.txt"})},
    {"StatxFailsWithEnomem", {"@in/", "@out"}, {kUnreadA}, "Cannot read file\n", 255, Output::kDocument, Injected("statx", "error=ENOMEM", {"@in/a.txt"})},
    {"NoStatx", {"@in/", "@out"}, {kBlockA, kBlockB}, "", 0, Output::kDocument, Injected("statx", "error=ENOSYS")},
    {"WriteWritesNothing", {"@in/", "@out"}, {kBlockA}, "Cannot write output\n", 255, Output::kPrefix, Injected("write", "retval=0", {"@out"})},
    // Reads that fail in a row: the first read, then the block copy's tries, eight of them; the
    // eighth passes when eight fail in all, and fails when nine do.
    {"ReadFailsWithEagainForAWhile", {"@in/", "@out"}, {kBlockA}, "", 0, Output::kDocument, Injected("read", "error=EAGAIN:when=1..8", {"@in/a.txt"})},
    {"ReadFailsWithEagainNineTimes", {"@in/", "@out"}, {kUnreadA}, "Cannot read file\n", 255, Output::kDocument, Injected("read", "error=EAGAIN:when=1..9", {"@in/a.txt"})},
    // From the second read of a.txt, the block copy's first (a.txt is longer than the first read).
    {"EightInterruptedReads", {"@in/", "@out"}, kLargeEntries, "", 0, Output::kDocument, Injected("read", "error=EINTR:when=2..9", {"@in/a.txt"})},
    {"InterruptedOpen", {"@in/", "@out"}, {kBlockA, kBlockB}, "", 0, Output::kDocument, Injected("openat", "error=EINTR:when=1", {"a.txt"})},
    // More entries than one read of the listing returns, so that the second read can fail.
    {"ListingFailsPartWay", {"@in/", "@out"}, ManyFiles(3000), "Cannot read dir\n", 255, Output::kEntries, Injected("getdents64", "error=EIO:when=2")},
    {"ThreadsCannotStart", {"@in/", "@out"}, ManyFiles(40), "", 0, Output::kDocument, Injected("clone,clone3", "error=EAGAIN")},
    // Read ahead, the second entry holds the last descriptor while the first waits to open.
    {"SixDescriptorsFirstOpenSlow", {"@in/", "@out"}, ManyFiles(2, {}, std::string(70000, 'x')), "", 0, Output::kDocument, Injected("openat", "delay_enter=100000", {"@first"}, Limited("ulimit -n 6"))},
    // A thread's second read of a.txt fails: the lines read before are kept, the last maybe cut.
    {"ReadFailsPartWay", {"@in/", "@out"}, {kPartlyRead, kBlockB}, "Cannot read file\n", 255, Output::kCutInBlock, Injected("read", "error=EIO:when=2", {"@in/a.txt"})},
    {"NoCloseRange", {"@in/", "@out"}, kEntryCannotOpen, "Cannot open file\n", 255, Output::kDocument, Traced("close,close_range", "close_range:error=ENOSYS", Limited("ulimit -n $(ulimit -Hn)")), false, 0, FewCloses},
    {"AsksWhatItNeeds", {"@in/", "@out"}, ManyFiles(10, {{"gone1", Kind::kLastDanglingLink}, {"gone2", Kind::kLastDanglingLink}, {"gone3", Kind::kLastDanglingLink}}), "", 255, Output::kDocument, Traced("openat,close_range", "close_range:error=ENOSYS", Limited("exec 2>&-")), false, 0, AsksWhatItNeeds},
    {"FewThreads", {"@in/", "@out"}, ManyFiles(40), "", 0, Output::kDocument, Traced("clone,clone3"), false, 0, FewThreads},
    {"NothingReadAfterAFailedWrite", {"@in/", "/dev/full"}, ManyFiles(20, kLargeEntries), "Cannot write output\n", 255, Output::kUntouched, Traced("read,write,openat"), false, 0, NothingReadAfterAFailedWrite},
  };
// clang-format on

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
    // Few descriptors, readers in opens that stall after the first "gone": its open fails at once.
    {"OpenFailsFewDescriptors", {"@in/", "@out"}, ManyFiles(10, Numbered(30, "stall", Kind::kStalled, Numbered(20, "gone", Kind::kLastDanglingLink)), "", 40000), "Cannot open file\n", 255, Output::kDocument, Limited("ulimit -n 7")},
    {"ReadFailsUntaken", {"@in/", "@out"}, ManyFiles(20, Numbered(10, "stall", Kind::kUntaken, {{"mem", Kind::kProcMemLink}})), "Cannot read file\n", 255, Output::kDocument},
    {"WriteFailsUntaken", {"@in/", "/dev/full"}, ManyFiles(300, Numbered(10, "stall", Kind::kUntaken), "", 1000), "Cannot write output\n", 255, Output::kUntouched},
  };
// clang-format on

// Returns the least address space, in KiB to within 100, in which the tool starts and prints its
// usage, or 0 where that takes more than 64 MiB, as under an emulator.
int LeastAddressSpace(const fs::path& scratch) {
  const auto starts = [&](int limit) {
    const RunResult result = RunTool({}, scratch, {}, Limited("ulimit -v " + std::to_string(limit)));
    return result.status == 255 && result.standardError == kUsage;
  };
  int low = 0, high = 65536;
  if (!starts(high)) return 0;
  while (high - low > 100) {
    const int middle = (low + high) / 2;
    (starts(middle) ? high : low) = middle;
  }
  return high;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Document, RunTest, EachCaseInEachMode(kDocumentCases), RunName);
INSTANTIATE_TEST_SUITE_P(Limits, RunTest, EachCaseInEachMode(kLimitCases), RunName);
INSTANTIATE_TEST_SUITE_P(Failures, RunTest, EachCaseInEachMode(kFailureCases), RunName);
INSTANTIATE_TEST_SUITE_P(SystemCallsFail, RunTest, EachCaseInEachMode(kInjectedCases), RunName);
INSTANTIATE_TEST_SUITE_P(FailedRunEndsAtOnce, RunTest, EachCaseInEachMode(kStallingCases), RunName);

TEST_P(RunTest, LeavesItsMessageStatusAndDocument) {
  const RunCase& runCase = *std::get<0>(GetParam());
  const RunMode mode = std::get<1>(GetParam());
  if (std::count(runCase.wrapper.begin(), runCase.wrapper.end(), "strace") > 0) {
    if (const char* why = WhyNoStrace()) GTEST_SKIP() << why;
  }
  for (const Entry& entry : runCase.entries) {
    if ((entry.kind == Kind::kStalled || entry.kind == Kind::kUntaken) &&
        !StallingMount(ScopedTempDir().Path() / "probe", true).Mounted())
      GTEST_SKIP() << "needs a FUSE file system whose opens stall, which cannot be mounted here";
  }
  CheckRun(runCase, mode);
}

namespace {

TEST(RunLimitTest, NoThreadOnOneProcessor) {
  // As the storage follows, not deep and shallow in turn; traced with a filter, so that only these
  // calls stop and the storage stays quick.
  if (const char* why = WhyNoStrace()) GTEST_SKIP() << why;
  for (const RunMode mode : {kRunModes[0], kRunModes[1]}) {
    // clang-format off
    CheckRun({"NoThreadOnOneProcessor", {"@in/", "@out"}, ManyFiles(40), "", 0, Output::kDocument, {"strace", "--seccomp-bpf", "-f", "-o", "@trace", "-e", "trace=clone,clone3", "taskset", "-c", "0"}, false, 0, [](const std::vector<std::string>& trace) { return Calls(trace, {" clone(", " clone3("}) == 0 ? std::string() : "threads started"; }}, mode);
    // clang-format on
  }
}

TEST(RunLimitTest, RunsInASmallAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than these limits";
#endif
  const ScopedTempDir scratch;
  const int least = LeastAddressSpace(scratch.Path());
  if (least == 0)
    GTEST_SKIP() << "the tool needs over 64 MiB of address space to start here, as under an emulator";
  // Address space beyond what the tool needs to start.
  const std::pair<const char*, int> kLimits[] = {{"threads and large buffers partly to be had", 1600},
                                                 {"none of them", 300}};
  for (const RunMode mode : {kRunModes[1], kRunModes[5]}) {
    for (const auto& [name, moreKiB] : kLimits) {
      SCOPED_TRACE(std::string(name) + ", " + mode.name);
      const std::string ulimit = "ulimit -v " + std::to_string(least + moreKiB);
      CheckRun(
          {"SmallAddressSpace", {"@in/", "@out"}, kLargeEntries, "", 0, Output::kDocument, Limited(ulimit)},
          mode);
    }
  }
}

TEST(RunLimitTest, StaysWithinItsMemoryWhileReadersCopyAhead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory is many times the tool's";
#endif
  // The launcher prints the tool's wait status and its peak memory.
  const auto peakKiB = [](const std::vector<std::string>& arguments, RunMode mode, int waitStatus = 0) {
    const RunResult result =
        RunTool(arguments, fs::temp_directory_path(), mode, {DOCGLEANER_PEAK_MEMORY_PATH});
    long status = -1, kib = 0;
    std::istringstream(result.standardOutput) >> status >> kib;
    EXPECT_EQ(status, waitStatus) << mode.name;
    return kib;
  };
  if (peakKiB({}, {}, 255 << 8) > static_cast<long>(kMostMemory / 1024))
    GTEST_SKIP() << "the tool takes more memory to print its usage than it promises, as under an emulator";
  // Files of lines, a block in each or not, beside small files with a block; the readers of a deep
  // walk copy ahead at least kLeast of them, or where that is 0, none, as the pages would not hold them.
  const struct {
    const char* name;
    int files, mebibytes;
    std::string head, tail;
    int smallFiles, least;
  } kShapes[] = {{"64 blocks of 4 MiB", 64, 4, "/*\n", "*/\n", 0, 0},
                 {"8 blocks of 32 MiB that never close", 8, 32, "/*\n", "", 0, 0},
                 {"a 4 MiB block among 100 small files", 1, 4, "/*\n", "*/\n", 100, 50},
                 {"16 files of 16 MiB without a block", 16, 16, "", "", 0, 8}};
  std::string mebibyte;
  while (mebibyte.size() < (1 << 20)) mebibyte += "a line of a block larger than the pages of lines\n";
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const ScopedTempDir scratch;
    for (int file = 0; file < shape.files; ++file) {
      std::ofstream out(scratch.Path() / ("large" + std::to_string(file)), std::ios::binary);
      out << shape.head;
      for (int size = 0; size < shape.mebibytes; ++size) out << mebibyte;
      out << shape.tail;
    }
    for (const Entry& entry : ManyFiles(shape.smallFiles)) MakeEntry(scratch.Path(), entry);
    for (const RunMode mode : {kRunModes[0], kRunModes[1], kRunModes[5]}) {
      for (int run = 0; run < 3; ++run)
        EXPECT_LE(peakKiB({scratch.Path().string() + "/", "/dev/null"}, mode), kMostMemory / 1024)
            << mode.name;
    }
    DIR* const listing = ::opendir(scratch.Path().c_str());
    TestOutput output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    DepthRule deep = DepthRule::Fixed(1, 0);
    int copiedAhead = 0;
    for (EntryWalk walk(listing, output, 1, deep, ReadAheadArea()); const FolderEntry* entry = walk.Next();) {
      copiedAhead += entry->start.done;
      // As a main thread that writes the document would, it leaves the readers time to go ahead.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::closedir(listing);
    EXPECT_GE(copiedAhead, shape.least);
    EXPECT_TRUE(shape.least > 0 || copiedAhead == 0) << copiedAhead << " copied ahead";
  }
}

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
