// The tool run as a user runs it: the command line, and the documents of complete runs.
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

}  // namespace

// The RunTest body below runs once for each case paired with each RunMode: the test reads the case
// pointer with std::get<0> and the mode with std::get<1>, and RunName names each pair.
INSTANTIATE_TEST_SUITE_P(Document, RunTest, EachCaseInEachMode(kDocumentCases), RunName);

// This one test body also serves the Failures and SystemCallsFail suites, so it skips a case that
// this machine cannot run before running it, and hands the rest to CheckRun.
TEST_P(RunTest, LeavesItsMessageStatusAndDocument) {
  const RunCase& runCase = *std::get<0>(GetParam());
  const RunMode mode = std::get<1>(GetParam());
  // Only wrappers built by Injected or Traced begin with "strace"; Limited ones begin with "sh"
  // and need no check. The empty() test keeps a case with no wrapper from indexing past its end.
  if (!runCase.wrapper.empty() && runCase.wrapper[0] == "strace") {
    if (const char* why = WhyNoStrace()) GTEST_SKIP() << why;
  }
  // One stalled or untaken entry is enough to need the probe, and the first failed probe skips the
  // whole test.
  for (const Entry& entry : runCase.entries) {
    // The probe mount lives only until the end of this condition, and its destructor releases it.
    // Mounted() is false without root or FUSE.
    if ((entry.kind == Kind::kStalled || entry.kind == Kind::kUntaken) &&
        !StallingMount(ScopedTempDir().Path() / "probe", true).Mounted())
      GTEST_SKIP() << "needs a FUSE file system whose opens stall, which cannot be mounted here";
  }
  // The tool runs only after every skip check has passed, so a skipped case never starts it.
  CheckRun(runCase, mode);
}
