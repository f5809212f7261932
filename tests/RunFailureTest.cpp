// The tool run where something fails: an entry that does not open or cannot be read, an output
// that cannot be written, closed standard streams, and system calls made to fail under strace.
#include "RunCases.h"

namespace {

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
    {"ReadKeepsFailingWithEagain", {"@in/", "@out"}, {kUnreadA}, "Cannot read file\n", 255, Output::kDocument, Injected("read", "error=EAGAIN", {"@in/a.txt"})},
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
    {"NoThreadOnOneProcessor", {"@in/", "@out"}, ManyFiles(40), "", 0, Output::kDocument, Traced("clone,clone3", "", {"taskset", "-c", "0"}), false, 0, [](const std::vector<std::string>& trace) { return Calls(trace, {" clone(", " clone3("}) == 0 ? std::string() : "threads started"; }},
    {"NothingReadAfterAFailedWrite", {"@in/", "/dev/full"}, ManyFiles(20, kLargeEntries), "Cannot write output\n", 255, Output::kUntouched, Traced("read,write,openat"), false, 0, NothingReadAfterAFailedWrite},
  };
// clang-format on

}  // namespace

INSTANTIATE_TEST_SUITE_P(Failures, RunTest, EachCaseInEachMode(kFailureCases), RunName);
INSTANTIATE_TEST_SUITE_P(SystemCallsFail, RunTest, EachCaseInEachMode(kInjectedCases), RunName);
