// The run tests' cases: what a folder holds, how the tool is run over it, and what it must leave
// behind. Each case of a table is a test of its own in each mode (RunTest), named after both, so
// that one runs alone with --gtest_filter; the tables stand in RunTest.cpp.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "RunHarness.h"
#include "TestSupport.h"

inline const std::string kUsage = "\nUsage: docgleaner [target folder] [output file]\n\n";

// Of a case's kLastDanglingLink entries, only the one listed last is made: it follows most others.
// kStalled and kUntaken entries are links into a StallingMount, whose opens wait until it is
// released; those listed before the entry that ends the run, or where none does, all but the one
// listed last, are removed, so that a run on one processor opens none of them.
enum class Kind {
  kFile,
  kSparseFile,  // a hole past the first GiB, its contents, then a hole up to 5 GiB
  kFolder,
  kFifo,
  kSocket,
  kLink,
  kDanglingLink,
  kLastDanglingLink,
  kProcMemLink,
  kReadFailsLater,  // a file, whose reads after its first the case makes fail
  kStalled,         // the mount's server takes the open and never answers
  kUntaken,         // the mount's server never takes the open
};

struct Entry {
  std::string name;
  Kind kind = Kind::kFile;
  std::string contents = {};  // a file's bytes, or a link's target
  std::string body = {};      // the body lines the entry should give
};

// \a count numbered lines, each after \a prefix.
inline std::string NumberedLines(int count, const std::string& prefix) {
  std::string lines;
  lines.reserve(static_cast<std::size_t>(count) * (prefix.size() + 32));
  for (int index = 0; index < count; ++index) {
    char number[16];
    lines.append(prefix).append("line ").append(number, std::to_chars(number, number + 16, index).ptr);
    lines.append(" of a long block\n");
  }
  return lines;
}

// \a count files, each with a block of \a blockLines lines followed by \a padding, and \a extra
// entries among them.
inline std::vector<Entry> ManyFiles(int count, std::vector<Entry> extra = {}, const std::string& padding = "",
                                    int blockLines = 1) {
  const std::string rest = NumberedLines(blockLines - 1, "") + "*/\n" + padding;
  const std::string restCopied = NumberedLines(blockLines - 1, "\t");
  for (int index = 0; index < count; ++index) {
    const std::string line = "line of file " + std::to_string(index);
    extra.push_back({"file" + std::to_string(index) + ".txt", Kind::kFile, "/*\n" + line + "\n" + rest,
                     "\t" + line + "\n" + restCopied});
  }
  return extra;
}

// \a count entries of \a kind named \a prefix and a number, after \a others.
inline std::vector<Entry> Numbered(int count, const std::string& prefix, Kind kind,
                                   std::vector<Entry> others = {}) {
  for (int index = 0; index < count; ++index) others.push_back({prefix + std::to_string(index), kind});
  return others;
}

// What a run leaves in the output file, which holds kOldOutput before it.
enum class Output {
  kUntouched,   // the old contents
  kDocument,    // the whole expected document, up to where the walk stops
  kPrefix,      // a part of the expected document, from its start
  kEntries,     // the expected document's header and first whole entries, not all of them
  kCutInBlock,  // the expected document up to a byte in an entry's block, then the entry's end
};
inline const std::string kOldOutput(100000, 'o');

// "@in" stands for the target folder and "@out" for the output file, both in the test's own folder.
struct RunCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<Entry> entries;
  std::string expectedError;
  int expectedStatus;
  Output output;
  std::vector<std::string> wrapper = {};
  bool runInsideFolder = false;
  int newOutputMode = 0;  // where set, the output file does not exist before, and gets this mode
  std::string (*traceRule)(const std::vector<std::string>& trace) = nullptr;  // kept by the run's trace
};

inline const Entry kBlockA{"a.txt", Kind::kFile, "/*\nA\n*/\n", "\tA\n"};
inline const Entry kBlockB{"b.txt", Kind::kFile, "/*\nB\n*/\n", "\tB\n"};
// Files larger than a first read, which readers hold open while they read them, among folders.
inline const std::vector<Entry> kLargerFiles =
    ManyFiles(30, Numbered(10, "sub", Kind::kFolder), std::string(70000, 'x'));
inline const std::vector<Entry> kEntryCannotOpen = {kBlockA, {"gone.txt", Kind::kDanglingLink}, kBlockB};
inline const std::vector<Entry> kLargeEntries = {
    {"a.txt", Kind::kFile, "/*\n" + NumberedLines(20000, "") + "*/\n", NumberedLines(20000, "\t")},
    {"b.txt", Kind::kFile, "x\n" + NumberedLines(5000, "") + "/*\nB\n", "\tB\n"}};
// A block of 600 KB, more than the first read and the next one take.
inline const Entry kPartlyRead{"a.txt", Kind::kReadFailsLater, kLargeEntries[0].contents,
                               kLargeEntries[0].body};

// Rules on the calls a run makes, from the lines of a trace ("PID call(...) = result"): each returns
// what breaks it, or "" where the run kept it.
/// Returns how many lines of \a trace hold any of \a calls, each "call(" as strace writes it.
inline long Calls(const std::vector<std::string>& trace, std::initializer_list<const char*> calls) {
  return std::count_if(trace.begin(), trace.end(), [&](const std::string& line) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const char* call) { return line.find(call) != line.npos; });
  });
}
/// A failed run closes what it holds open, its standard streams among them, not every descriptor it
/// might hold.
inline std::string FewCloses(const std::vector<std::string>& trace) {
  // A call another thread's call cuts short is shown as "close(1 <unfinished ...>".
  const long closes = Calls(trace, {" close("}),
             streams =
                 Calls(trace, {" close(0)", " close(1)", " close(2)", " close(0 ", " close(1 ", " close(2 "});
  return streams == 3 && closes <= 64
             ? ""
             : std::to_string(closes) + " closes, " + std::to_string(streams) + " of streams";
}
/// Returns "" where \a trace shows the first open of a path ending in \a path with the flags of one
/// of \a flags, each a "|"-separated set of names in any order.
inline std::string Asked(const std::vector<std::string>& trace, const std::string& path,
                         std::initializer_list<std::string> flags) {
  const auto names = [](std::string set) {
    std::replace(set.begin(), set.end(), '|', ' ');
    std::istringstream words(set);
    std::multiset<std::string> split(std::istream_iterator<std::string>(words), {});
    return split;
  };
  const auto at = std::find_if(trace.begin(), trace.end(), [&](const std::string& line) {
    return line.find(path + "\", ") != line.npos;
  });
  if (at == trace.end()) return path + " never opened";
  const std::string shown = at->substr(at->find(path + "\", ") + path.size() + 3);
  const std::string set = shown.substr(0, shown.find_first_of(",) "));
  return std::any_of(flags.begin(), flags.end(),
                     [&](const std::string& wanted) { return names(set) == names(wanted); })
             ? ""
             : path + " opened with " + set;
}
/// Every descriptor the run opens is opened with the flags it needs and no more: the stand-in for a
/// closed stream, the output, an entry, and the listing of descriptors where close_range fails; and
/// close_range closes all from 0.
inline std::string AsksWhatItNeeds(const std::vector<std::string>& trace) {
  // Where a long has 32 bits, the C library adds the flag that lets an open reach past 2 GiB.
  const std::string large = sizeof(long) == 4 ? "|O_LARGEFILE" : "";
  std::string broken =
      Asked(trace, "\"/", {"O_RDONLY|O_CLOEXEC|O_PATH" + large}) +
      Asked(trace, "/out.md",
            {"O_WRONLY|O_CREAT|O_CLOEXEC" + large, "O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC" + large}) +
      Asked(trace, ".txt", {"O_RDONLY|O_NOCTTY|O_NONBLOCK|O_CLOEXEC" + large}) +
      Asked(trace, "/proc/self/fd", {"O_RDONLY|O_CLOEXEC|O_DIRECTORY" + large});
  // strace 5.10, as Debian 11 has it, shows the last descriptor as -1.
  const long fromZero = Calls(trace, {"close_range(0, 4294967295, 0", "close_range(0, -1, 0"});
  return fromZero == 1 ? broken : broken + " close_range not from 0";
}
/// A run starts no more threads than readers while deep, and its writer.
inline std::string FewThreads(const std::vector<std::string>& trace) {
#if defined(__SANITIZE_THREAD__)
  const long runtime = 1;  // ThreadSanitizer starts one of its own beside the tool's first
#else
  const long runtime = 0;
#endif
  const long started = Calls(trace, {" clone(", " clone3("}) - runtime;
  return started <= std::max(16L, static_cast<long>(std::thread::hardware_concurrency())) + 1
             ? ""
             : std::to_string(started) + " threads started";
}
/// Once a write of the output fails, the thread that made it reads and opens nothing more.
inline std::string NothingReadAfterAFailedWrite(const std::vector<std::string>& trace) {
  std::string writer;  // the thread whose write failed, as its lines start
  int after = 0;
  for (const std::string& line : trace) {
    if (writer.empty() && line.find("= -1 ENOSPC") != line.npos) writer = line.substr(0, line.find(' ') + 1);
    after += !writer.empty() && line.rfind(writer, 0) == 0 &&
             (line.find(" read(") != line.npos || line.find(" openat(") != line.npos);
  }
  return after == 0 ? "" : std::to_string(after) + " reads and opens after the failed write";
}

/// Writes \a entry into \a folder.
inline void MakeEntry(const fs::path& folder, const Entry& entry) {
  const fs::path path = folder / entry.name;
  switch (entry.kind) {
    case Kind::kFile:
    case Kind::kReadFailsLater: WriteWholeFile(path, entry.contents); break;
    case Kind::kStalled:
    case Kind::kUntaken: fs::create_symlink(folder.parent_path() / "stalled" / entry.name, path); break;
    case Kind::kSparseFile:
      // Past where a size of 5 GiB kept in 32 bits would stop the reading.
      std::ofstream(path, std::ios::binary).seekp((std::streamoff{1} << 30) + 4096) << entry.contents;
      fs::resize_file(path, std::uintmax_t{5} << 30);
      break;
    case Kind::kSocket: ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0600, 0), 0); break;
    case Kind::kFolder: fs::create_directory(path); break;
    case Kind::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::kLink: fs::create_symlink(entry.contents, path); break;
    case Kind::kDanglingLink:
    case Kind::kLastDanglingLink: fs::create_symlink(folder / "nowhere", path); break;
    case Kind::kProcMemLink: fs::create_symlink("/proc/self/mem", path); break;
  }
}
/// Returns the names in \a folder as its listing yields them, "." and ".." left out.
inline std::vector<std::string> ListingOrder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}
/// Removes from \a folder all of \a names but the \a kept ones listed last. Removing an entry moves
/// no other in the listing.
inline void KeepLastListed(const fs::path& folder, const std::vector<std::string>& names, std::size_t kept) {
  std::vector<std::string> listed;
  for (const std::string& name : ListingOrder(folder)) {
    if (std::find(names.begin(), names.end(), name) != names.end()) listed.push_back(name);
  }
  for (std::size_t index = 0; index + kept < listed.size(); ++index) fs::remove(folder / listed[index]);
}
inline std::string Heading(int entryNumber, const std::string& name) {
  std::string heading(1, '\t');
  heading.append(std::to_string(entryNumber)).append(".\t");
  return heading.append(name, 0, name.size() < 4 ? name.size() : name.size() - 4).append(":\n");
}
inline bool DoesNotOpen(Kind kind) {
  return kind == Kind::kDanglingLink || kind == Kind::kLastDanglingLink || kind == Kind::kSocket;
}
inline bool CannotBeRead(Kind kind) {
  return kind == Kind::kProcMemLink || kind == Kind::kReadFailsLater;
}
inline const Entry& Named(const std::vector<Entry>& entries, const std::string& name) {
  return *std::find_if(entries.begin(), entries.end(),
                       [&](const Entry& entry) { return entry.name == name; });
}
inline std::string Substitute(std::string argument, const fs::path& folder, const fs::path& output) {
  if (argument.rfind("@in", 0) == 0) return folder.string().append(argument, 3);
  if (argument == "@out") return output.string();
  if (argument == "@trace") return (output.parent_path() / "trace").string();
  if (argument == "@first") return ListingOrder(folder).at(0);
  return argument;
}

/// Returns the document a run over \a entries in \a folder, given as \a folderText, should leave:
/// the walk goes in listing order and stops at an entry that does not open, or after one that
/// cannot be read.
inline std::string ExpectedDocument(const std::string& folderText, const std::vector<Entry>& entries,
                                    const fs::path& folder) {
  std::string document = "\n\n### Files in " + folderText + "\n\n";
  int entryNumber = 0;
  for (const std::string& name : ListingOrder(folder)) {
    const Entry& entry = Named(entries, name);
    if (DoesNotOpen(entry.kind)) break;
    document += Heading(++entryNumber, name) + entry.body + "\n\n";
    if (CannotBeRead(entry.kind)) break;
  }
  return document;
}
/// Runs \a runCase in a folder of its own, as \a mode says, and checks its message, status and
/// output file.
inline void CheckRun(const RunCase& runCase, RunMode mode) {
  const ScopedTempDir scratch;
  const fs::path folder = scratch.Path() / "in", output = scratch.Path() / "out.md";
  fs::create_directory(folder);
  if (runCase.newOutputMode == 0) WriteWholeFile(output, kOldOutput);
  std::vector<std::string> lastDanglingLinks;
  std::optional<StallingMount> stalling;
  bool untaken = false;  // whether the server of the case's mount takes no open
  for (const Entry& entry : runCase.entries) {
    MakeEntry(folder, entry);
    if (entry.kind == Kind::kLastDanglingLink) lastDanglingLinks.push_back(entry.name);
    if ((entry.kind == Kind::kStalled || entry.kind == Kind::kUntaken) && !stalling) {
      untaken = entry.kind == Kind::kUntaken;
      stalling.emplace(scratch.Path() / "stalled", !untaken);
    }
  }
  KeepLastListed(folder, lastDanglingLinks, 1);
  std::vector<std::string> stalled;
  bool ends = false;
  for (const std::string& name : ListingOrder(folder)) {
    const Kind kind = Named(runCase.entries, name).kind;
    if ((ends = DoesNotOpen(kind) || CannotBeRead(kind))) break;
    if (kind == Kind::kStalled || kind == Kind::kUntaken) stalled.push_back(name);
  }
  if (!ends && !stalled.empty()) stalled.pop_back();
  for (const std::string& name : stalled) fs::remove(folder / name);
  const auto substitute = [&](std::vector<std::string> words) {
    for (std::string& word : words) word = Substitute(word, folder, output);
    return words;
  };
  const std::vector<std::string> arguments = substitute(runCase.arguments);
  const fs::path workingFolder = runCase.runInsideFolder ? folder : scratch.Path();
  // Where no open was taken, the process ends before the mount is released, and so does the run.
  const RunResult result = RunTool(
      arguments, workingFolder, mode, substitute(runCase.wrapper),
      [&] {
        if (stalling) stalling->Release();
      },
      untaken);

  EXPECT_EQ(result.status, runCase.expectedStatus);
  EXPECT_EQ(result.standardError, runCase.expectedError);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_TRUE(result.streamsEnded) << "the standard streams stayed open";
  if (runCase.traceRule != nullptr) {
    std::vector<std::string> trace;
    std::ifstream traceFile(scratch.Path() / "trace");
    for (std::string line; std::getline(traceFile, line);) trace.push_back(line);
    EXPECT_EQ(runCase.traceRule(trace), "");
  }
  const int outputMode = static_cast<int>(fs::status(output).permissions());
  EXPECT_TRUE(runCase.newOutputMode == 0 || outputMode == runCase.newOutputMode)
      << "the output's mode, in octal: " << std::oct << outputMode;
  const std::string written = ReadWholeFile(output);
  if (runCase.output == Output::kUntouched) {
    EXPECT_TRUE(written == kOldOutput) << "the output file was touched";
    return;
  }
  const std::string expected = ExpectedDocument(arguments[0], runCase.entries, folder);
  if (runCase.output == Output::kDocument) {
    EXPECT_TRUE(SameDocument(written, expected));
  } else {
    EXPECT_LT(written.size(), expected.size());
    // Cut in a block, the document ends with the last line's end and the entry's.
    const std::size_t cut = written.size() - (runCase.output == Output::kCutInBlock ? 3 : 0);
    EXPECT_TRUE(SameDocument(written.substr(0, cut), expected.substr(0, cut)));
    if (runCase.output != Output::kPrefix) {
      EXPECT_EQ(written.substr(written.size() - 3), "\n\n\n");
    }
  }
}

// Runs of each case: on one processor, where a run on quick storage does all its work on one
// thread; a few times with every processor, where threads read ahead and write behind as timing
// has it; and deep and shallow in turn, on one processor and on all.
inline constexpr RunMode kRunModes[] = {
    {"OneProcessor", true, false},        {"AllProcessors", false, false},
    {"AllProcessorsAgain", false, false}, {"AllProcessorsOnceMore", false, false},
    {"InTurnOneProcessor", true, true},   {"InTurn", false, true}};

/// A case of a table, which outlives the tests, in a mode.
class RunTest : public ::testing::TestWithParam<std::tuple<const RunCase*, RunMode>> {};
/// Returns the name of a test of RunTest: its case's, then its mode's.
inline std::string RunName(const ::testing::TestParamInfo<RunTest::ParamType>& info) {
  return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
}
/// Returns each case of \a table in each mode, as RunTest's parameters.
template <std::size_t kSize>
auto EachCaseInEachMode(const RunCase (&table)[kSize]) {
  std::vector<const RunCase*> cases;
  for (const RunCase& runCase : table) cases.push_back(&runCase);
  return ::testing::Combine(::testing::ValuesIn(cases), ::testing::ValuesIn(kRunModes));
}
/// Prints a case as its name, where a test names its parameters.
inline void PrintTo(const RunCase* runCase, std::ostream* stream) {
  *stream << runCase->name;
}
inline void PrintTo(RunMode mode, std::ostream* stream) {
  *stream << mode.name;
}
