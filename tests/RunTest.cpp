// Runs the built tool as a user would, over tables of cases, and checks every byte it leaves
// behind: the command line and complete runs, limits, failures, and what reading ahead could change.
#include "Bounds.h"
#include "EntryWalk.h"
#include "RunCases.h"

namespace {

const RunCase kDocumentCases[] = {
    // The command line, then the folder and the output file, checked in that order.
    {.name = "NoArgument",
     .arguments = {},
     .entries = {kBlockA},
     .failure = kUsage,
     .output = Output::kUntouched,
     .beforeTheWalk = true},
    {.name = "OneArgument",
     .arguments = {"@in/"},
     .failure = kUsage,
     .output = Output::kUntouched,
     .beforeTheWalk = true},
    {.name = "ThreeArguments",
     .arguments = {"@in/", "@out", "extra"},
     .failure = kUsage,
     .output = Output::kUntouched,
     .beforeTheWalk = true},
    {.name = "MissingFolderTriedFirst",
     .arguments = {"@in/missing/", "@in/missing/out.md"},
     .failure = "Cannot open dir\n",
     .output = Output::kUntouched,
     .beforeTheWalk = true},
    {.name = "FolderIsAFile",
     .arguments = {"@in/a.txt", "@out"},
     .entries = {kBlockA},
     .failure = "Cannot open dir\n",
     .output = Output::kUntouched,
     .beforeTheWalk = true},
    {.name = "OutputCannotOpen",
     .arguments = {"@in/", "@in/missing/out.md"},
     .entries = {kBlockA},
     .failure = "Cannot open output\n",
     .output = Output::kUntouched,
     .beforeTheWalk = true},
    // A user would find a new document closed to, or open to, the wrong people.
    {.name = "NewOutputTakesTheUmask",
     .entries = {kBlockA},
     .wrapper = Limited("umask 002"),
     .newOutputMode = 0664},
    // Complete runs.
    {.name = "EmptyFolder"},
    {.name = "FolderWithoutSlash", .arguments = {"@in", "@out"}, .entries = {kBlockA}},
    {.name = "FolderWithPercent", .arguments = {"@in/%s%d/..", "@out"}, .entries = {{"%s%d", Kind::kFolder}}},
    {.name = "DotSlashFolder", .arguments = {"./", "@out"}, .entries = {kBlockA}, .insideFolder = true},
    {.name = "NamesOfAnyLength",
     .entries = {{".hidden", Kind::kFile, "/*\nH\n*/\n", "\tH\n"},
                 {"..x", Kind::kFile, "/*\nX\n*/\n", "\tX\n"},
                 {"...", Kind::kFile},
                 {"abcd", Kind::kFile},
                 {"abc", Kind::kFile},
                 {"a%s.c", Kind::kFile},
                 {std::string(255, 'n'), Kind::kFile, "/*\nN\n*/\n", "\tN\n"}}},
    // /proc gives files a size of 0 whatever they hold: the tool's own environment holds a block. A
    // user would lose what such a file holds.
    {.name = "FileWhoseSizeLies",
     .entries = {{"environ", Kind::kLink, "/proc/self/environ", "\tE\n"}},
     .wrapper = Limited("B='\n/*\nE\n*/\n' && export B")},
    {.name = "SubfolderPipeAndDevice",
     .entries = {{"sub", Kind::kFolder},
                 {"pipe", Kind::kFifo},
                 {"zero", Kind::kLink, "/dev/zero"},
                 {"z.txt", Kind::kFile, "/*\nZ\n", "\tZ\n"}}},
    {.name = "ManyEntries", .entries = ManyFiles(40, {{"sub", Kind::kFolder}, {"pipe", Kind::kFifo}})},
    {.name = "LargeEntries", .entries = kLargeEntries},
    {.name = "BlocksAtTheHeadsOfLargerFiles", .entries = ManyFiles(10, {}, 70000)},
    {.name = "FilePastFourGiB",
     .entries = {{"huge.txt", Kind::kSparseFile, "\n/*\nH\n*/\n", "\tH\n"}, kBlockA}},
};

// Limits at which one file at a time still opens and reads: a user would see a run that fails, or
// loses lines, where one file at a time would have done.
const RunCase kLimitCases[] = {
    {.name = "SixDescriptors",
     .entries = ManyFiles(20, {{"sub", Kind::kFolder}}),
     .wrapper = Limited("ulimit -n 6")},
    // Readers hold descriptors while they read larger files, which an open on hand-over needs too.
    {.name = "SixDescriptorsLargerFiles", .entries = kLargerFiles, .wrapper = Limited("ulimit -n 6")},
    {.name = "SevenDescriptorsLargerFiles", .entries = kLargerFiles, .wrapper = Limited("ulimit -n 7")},
    {.name = "EightDescriptorsLargerFiles", .entries = kLargerFiles, .wrapper = Limited("ulimit -n 8")},
    {.name = "SmallStack", .entries = kLargeEntries, .wrapper = Limited("ulimit -s 64")},
    // Blocks past what the pages of lines hold, which readers leave to the main thread.
    {.name = "SevenDescriptorsBlocksPastTheBudget",
     .entries = LongLineFiles(12, 600001),
     .wrapper = Limited("ulimit -n 7")},
    // With three descriptors free, strace slowing every call so that the walk goes deep: two readers
    // and the main thread's one. A user would see "Cannot open file" where readers took that one.
    {.name = "ReadersLeaveTheMainThreadADescriptor",
     .entries = ManyFiles(40),
     .wrapper = Traced("clone,clone3", "", Limited("ulimit -n 8")),
     .traceRule = ReadersAndTheWriter<2>},
};

// Failures part-way keep what was written before them.
const RunCase kFailureCases[] = {
    {.name = "EntryCannotOpen", .entries = kEntryCannotOpen, .failure = "Cannot open file\n"},
    {.name = "ManyEntriesOneDangling",
     .entries = ManyFiles(40, {{"gone.txt", Kind::kDanglingLink}}),
     .failure = "Cannot open file\n"},
    {.name = "EntryCannotBeRead",
     .entries = {kBlockA, {"mem.txt", Kind::kProcMemLink}, kBlockB},
     .failure = "Cannot read file\n"},
    {.name = "OutputFull",
     .arguments = {"@in/", "/dev/full"},
     .entries = {kBlockA},
     .failure = "Cannot write output\n",
     .output = Output::kUntouched},
    {.name = "OpenFailsBeforeWriteFails",
     .arguments = {"@in/", "/dev/full"},
     .entries = {{"gone.txt", Kind::kDanglingLink}},
     .failure = "Cannot open file\n",
     .output = Output::kUntouched},
    // A user would see a document cut short reported as whole.
    {.name = "ShortWrite",
     .entries = kLargeEntries,
     .failure = "Cannot write output\n",
     .output = Output::kPrefix,
     .wrapper = Limited("trap '' XFSZ && ulimit -f 1")},
    {.name = "SocketDoesNotOpen",
     .entries = {kBlockA, {"socket", Kind::kSocket}, kBlockB},
     .failure = "Cannot open file\n"},
    // Closed or full standard streams: the folder or the output takes a closed one's number, and
    // no message goes into it; a user would find the message in the document.
    {.name = "ErrorClosed", .entries = kEntryCannotOpen, .failure = "", .wrapper = Limited("exec 2>&-")},
    {.name = "OutputAndErrorClosed",
     .entries = kEntryCannotOpen,
     .failure = "",
     .wrapper = Limited("exec >&- 2>&-")},
    {.name = "AllStreamsClosed",
     .entries = kEntryCannotOpen,
     .failure = "",
     .wrapper = Limited("exec <&- >&- 2>&-")},
    {.name = "AllStreamsClosedOutputFails",
     .arguments = {"@in/", "@in/missing/out.md"},
     .entries = {kBlockA},
     .failure = "",
     .output = Output::kUntouched,
     .wrapper = Limited("exec <&- >&- 2>&-"),
     .beforeTheWalk = true},
    {.name = "ErrorFull", .entries = kEntryCannotOpen, .failure = "", .wrapper = Limited("exec 2>/dev/full")},
};

// System calls that fail, under strace: a user would see a failure reported as success, a passing
// fault taken for a failure, or a failure reported as another.
const Entry kUnreadA{"a.txt", Kind::kFile, "/*\nA\n*/\n"};
const RunCase kInjectedCases[] = {
    {.name = "OutputCloseFails",
     .entries = {kBlockA, kBlockB},
     .failure = "Cannot write output\n",
     .wrapper = Injected("close", "error=EIO", {"@out"})},
    {.name = "InterruptedWrite",
     .entries = {kBlockA},
     .wrapper = Injected("write", "error=EINTR:when=1", {"@out"})},
    // The second write fails half a second late, when the main thread has met an entry that does not
    // open: the write failed first, and is what the run reports.
    {.name = "WriteFailsBeforeALaterOpenFails",
     .entries = ManyFiles(40, Numbered(3, "gone", Kind::kLastDanglingLink), 0, 1000),
     .failure = "Cannot write output\n",
     .output = Output::kPrefix,
     .wrapper = Injected("write", "error=ENOSPC:delay_enter=500000:when=2", {"@out"})},
    {.name = "StatxFailsWithEio",
     .entries = {kUnreadA},
     .failure = "Cannot read file\n",
     .wrapper = Injected("statx", "error=EIO", {"@in/a.txt"})},
    {.name = "StatxFailsWithEnomem",
     .entries = {kUnreadA},
     .failure = "Cannot read file\n",
     .wrapper = Injected("statx", "error=ENOMEM", {"@in/a.txt"})},
    {.name = "NoStatx", .entries = {kBlockA, kBlockB}, .wrapper = Injected("statx", "error=ENOSYS")},
    {.name = "WriteWritesNothing",
     .entries = {kBlockA},
     .failure = "Cannot write output\n",
     .output = Output::kPrefix,
     .wrapper = Injected("write", "retval=0", {"@out"})},
    // Reads that fail in a row: the first read, then the block copy's tries, eight of them; the
    // eighth passes when eight fail in all, and fails when nine do.
    {.name = "ReadFailsWithEagainForAWhile",
     .entries = {kBlockA},
     .wrapper = Injected("read", "error=EAGAIN:when=1..8", {"@in/a.txt"})},
    {.name = "ReadFailsWithEagainNineTimes",
     .entries = {kUnreadA},
     .failure = "Cannot read file\n",
     .wrapper = Injected("read", "error=EAGAIN:when=1..9", {"@in/a.txt"})},
    // From the second read of a.txt, the block copy's first (a.txt is longer than the first read).
    {.name = "EightInterruptedReads",
     .entries = kLargeEntries,
     .wrapper = Injected("read", "error=EINTR:when=2..9", {"@in/a.txt"})},
    {.name = "InterruptedOpen",
     .entries = {kBlockA, kBlockB},
     .wrapper = Injected("openat", "error=EINTR:when=1", {"a.txt"})},
    // More entries than one read of the listing returns, so that the second read can fail.
    {.name = "ListingFailsPartWay",
     .entries = ManyFiles(3000),
     .failure = "Cannot read dir\n",
     .output = Output::kEntries,
     .wrapper = Injected("getdents64", "error=EIO:when=2")},
    {.name = "ThreadsCannotStart",
     .entries = ManyFiles(40),
     .wrapper = Injected("clone,clone3", "error=EAGAIN")},
    // Read ahead, the second entry holds the last descriptor while the first waits to open.
    {.name = "SixDescriptorsFirstOpenSlow",
     .entries = ManyFiles(2, {}, 70000),
     .wrapper = Injected("openat", "delay_enter=100000", {"@first"}, Limited("ulimit -n 6"))},
    // A thread's second read of a.txt fails: the lines read before are kept, the last maybe cut.
    {.name = "ReadFailsPartWay",
     .entries = {kPartlyRead, kBlockB},
     .failure = "Cannot read file\n",
     .output = Output::kCutInBlock,
     .wrapper = Injected("read", "error=EIO:when=2", {"@in/a.txt"})},
    // Without close_range, a script reading the standard streams of a failed run would wait on them.
    {.name = "NoCloseRange",
     .entries = kEntryCannotOpen,
     .failure = "Cannot open file\n",
     .wrapper =
         Traced("close,close_range,execve", "close_range:error=ENOSYS", Limited("ulimit -n $(ulimit -Hn)")),
     .traceRule = FewCloses},
    // A user would see a run that reads what it must not (a terminal, a pipe that blocks) or holds
    // descriptors past exec.
    {.name = "AsksWhatItNeeds",
     .entries = ManyFiles(10, Numbered(3, "gone", Kind::kLastDanglingLink)),
     .failure = "",
     .wrapper = Traced("openat,close_range", "close_range:error=ENOSYS", Limited("exec 2>&-")),
     .traceRule = AsksWhatItNeeds},
    // Deep from the start, strace slowing every call: a user would pay for threads the run never needs.
    {.name = "DeepReadersAndTheWriter",
     .entries = ManyFiles(40),
     .wrapper = Traced("clone,clone3"),
     .traceRule = ReadersAndTheWriter<kDeepReaders>},
    // A user would wait on reads of a document that can no longer be written.
    {.name = "NothingReadAfterAFailedWrite",
     .arguments = {"@in/", "/dev/full"},
     .entries = ManyFiles(20, kLargeEntries),
     .failure = "Cannot write output\n",
     .output = Output::kUntouched,
     .wrapper = Traced("read,write,openat"),
     .traceRule = NothingReadAfterAFailedWrite},
};

// However many readers are stuck on entries listed after the failure, the run reports it and
// closes its streams at once, as it does on one processor, where it opens none of them; where
// no open was taken by the server, the process ends at once too, while a reader inside an open
// that the server took holds the exit back until the mount is released. Where the output fails
// part-way through large blocks, no later entry is opened. A script reading the streams of a run
// that failed would wait on a server that never answers.
const RunCase kStallingCases[] = {
    {.name = "OpenFails",
     .entries =
         ManyFiles(20, Numbered(10, "stall", Kind::kStalled, Numbered(10, "gone", Kind::kDanglingLink))),
     .failure = "Cannot open file\n"},
    {.name = "ReadFails",
     .entries = ManyFiles(20, Numbered(10, "stall", Kind::kStalled, Numbered(10, "mem", Kind::kProcMemLink))),
     .failure = "Cannot read file\n"},
    {.name = "WriteFails",
     .arguments = {"@in/", "/dev/full"},
     .entries = ManyFiles(300, Numbered(10, "stall", Kind::kStalled), 0, 1000),
     .failure = "Cannot write output\n",
     .output = Output::kUntouched},
    {.name = "OpenFailsUntaken",
     .entries =
         ManyFiles(20, Numbered(10, "stall", Kind::kUntaken, Numbered(10, "gone", Kind::kDanglingLink))),
     .failure = "Cannot open file\n"},
    {.name = "ReadFailsUntaken",
     .entries = ManyFiles(20, Numbered(10, "stall", Kind::kUntaken, Numbered(10, "mem", Kind::kProcMemLink))),
     .failure = "Cannot read file\n"},
    {.name = "WriteFailsUntaken",
     .arguments = {"@in/", "/dev/full"},
     .entries = ManyFiles(300, Numbered(10, "stall", Kind::kUntaken), 0, 1000),
     .failure = "Cannot write output\n",
     .output = Output::kUntouched},
    // Few descriptors, and readers in opens that stall, listed after the entry that ends the run,
    // while the main thread reads large blocks before it: the open of that entry fails at once.
    {.name = "OpenFailsFewDescriptors",
     .entries = ManyFiles(
         10, Numbered(30, "stall", Kind::kStalled, Numbered(20, "gone", Kind::kLastDanglingLink)), 0, 40000),
     .failure = "Cannot open file\n",
     .wrapper = Limited("ulimit -n 7")},
};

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
  if (std::any_of(runCase.entries.begin(), runCase.entries.end(),
                  [](const Entry& entry) { return Stalls(entry.kind); }) &&
      !StallingMount(ScopedTempDir().Path() / "probe", true).Mounted())
    GTEST_SKIP() << "needs a FUSE file system whose opens stall, which cannot be mounted here";
  CheckRun(runCase, mode);
}

namespace {

TEST(RunDocumentTest, WritesTheWorkedExampleOfTheReadme) {
  // The README's example, byte for byte, in either order the listing gives its two files.
  const ScopedTempDir scratch;
  fs::create_directory(scratch.Path() / "docs");
  WriteWholeFile(scratch.Path() / "docs/alpha.txt",
                 "some code\n/*\nAlpha does the first thing.\n  It keeps its indentation.\n*/\nmore code\n");
  WriteWholeFile(scratch.Path() / "docs/beta.dat", "no block\n");
  const bool alphaFirst = ListingOrder(scratch.Path() / "docs").at(0) == "alpha.txt";
  EXPECT_EQ(RunTool({"docs/", "summary.md"}, scratch.Path()).status, 0);
  EXPECT_EQ(
      ReadWholeFile(scratch.Path() / "summary.md"),
      alphaFirst
          ? "\n\n### Files in docs/\n\n\t1.\talpha:\n\tAlpha does the first thing.\n\t  It keeps its "
            "indentation.\n\n\n\t2.\tbeta:\n\n\n"
          : "\n\n### Files in docs/\n\n\t1.\tbeta:\n\n\n\t2.\talpha:\n\tAlpha does the first thing.\n\t  "
            "It keeps its indentation.\n\n\n");
}

TEST(RunLimitTest, NoThreadOnOneProcessor) {
  // As the storage follows, not deep and shallow in turn; traced with a filter, so that only these
  // calls stop and the storage stays quick. A user pinning the tool would pay for threads.
  if (const char* why = WhyNoStrace()) GTEST_SKIP() << why;
  for (const RunMode mode : {kRunModes[0], kRunModes[1]}) {
    CheckRun({.name = "NoThreadOnOneProcessor",
              .entries = ManyFiles(40),
              .wrapper = {"strace", "--seccomp-bpf", "-f", "-o", "@trace", "-e", "trace=clone,clone3",
                          "taskset", "-c", "0"},
              .traceRule =
                  [](const std::vector<std::string>& trace, int) {
                    return Calls(trace, {" clone(", " clone3("}) == 0 ? std::string() : "threads started";
                  }},
             mode);
  }
}

TEST(RunLimitTest, RunsInASmallAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than these limits";
#endif
  const int least = LeastAddressSpace();
  if (least == 0)
    GTEST_SKIP() << "the tool needs over 64 MiB of address space to start here, as under an emulator";
  // Beyond the least the tool starts in, which holds all its buffers: room for some of the threads'
  // stacks, or for none.
  for (const int moreKiB : {1600, 300}) {
    for (const RunMode mode : {kRunModes[1], kRunModes[3]}) {
      SCOPED_TRACE(std::to_string(moreKiB) + " KiB more, " + mode.name);
      CheckRun({.name = "SmallAddressSpace",
                .entries = kLargeEntries,
                .wrapper = Limited("ulimit -v " + std::to_string(least + moreKiB))},
               mode);
    }
  }
}

TEST(RunLimitTest, StaysWithinItsMemoryWhileReadersCopyAhead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory is many times the tool's";
#endif
  if (PeakMemory({}, {}, 255 << 8) > kPromisedMemoryKiB)
    GTEST_SKIP() << "the tool takes more memory to print its usage than it promises, as under an emulator";
  // Files of lines, a block in each or not, beside small files with a block; the readers of a deep
  // walk copy ahead at least `least` of them, or where that is 0, none, as the pages would not hold
  // them.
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
    for (const Entry& entry : Spread(ManyFiles(shape.smallFiles))) MakeEntry(scratch.Path(), entry);
    for (const RunMode mode : {kRunModes[0], kRunModes[1], kRunModes[3]}) {
      for (int run = 0; run < 3; ++run)
        EXPECT_LE(PeakMemory({scratch.Path().string() + "/", "/dev/null"}, mode), kPromisedMemoryKiB)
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
  // the folder under three names, listed after entries that fill it well past its first writes. A
  // run that fed on its own lines would stop at the file size limit rather than fill the disk.
  const ScopedTempDir scratch;
  const fs::path folder = scratch.Path() / "in\n" / "*\n";
  fs::create_directories(folder);
  std::vector<Entry> entries = Spread(ManyFiles(16, {}, 0, 5000));
  for (const Entry& entry : entries) MakeEntry(folder, entry);
  WriteWholeFile(folder / "out.md", "");
  std::vector<std::string> links;
  for (int link = 0; link < 6; ++link) {
    links.push_back("out" + std::to_string(link) + ".txt");
    fs::create_hard_link(folder / "out.md", folder / links.back());
  }
  KeepLastListed(folder, links, 2);
  for (const std::string& name : ListingOrder(folder)) {
    if (name.rfind("out", 0) == 0) entries.push_back({name, Kind::kFile});
  }
  // Each name of the output copies, as body lines, all the run had written before its heading,
  // from the line after the header's "/*"; in listing order, each from the document expected so far.
  const std::string folderText = folder.string() + "/";
  for (Entry& entry : entries) {
    if (entry.name.rfind("out", 0) != 0) continue;
    const std::string document = ExpectedDocument(folderText, entries, folder);
    const std::string shown = ".\t" + entry.name.substr(0, entry.name.size() - 4).append(":\n");
    const std::size_t heading = document.rfind('\n', document.find(shown)) + 1;
    for (std::size_t line = document.find("\n/*\n") + 4; line < heading; line = document.find('\n', line) + 1)
      entry.body.append("\t").append(document, line, document.find('\n', line) + 1 - line);
  }
  const std::string expected = ExpectedDocument(folderText, entries, folder);
  for (const RunMode mode : kRunModes) {
    SCOPED_TRACE(mode.name);
    const RunResult result = RunTool({folderText, folderText + "out.md"}, scratch.Path(), mode,
                                     Limited("trap '' XFSZ && ulimit -f 131072"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standardError, "");
    EXPECT_TRUE(SameDocument(ReadWholeFile(folder / "out.md"), expected));
  }
}

}  // namespace
