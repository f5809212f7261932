// The run tests' cases: what a folder holds, how the tool is run over it, and what it must leave
// behind. Each case of a table is a test of its own in each mode that can change its outcome
// (RunTest), named after both, so that one runs alone with --gtest_filter; the tables stand in
// RunTest.cpp.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "RunHarness.h"
#include "TestSupport.h"

inline const std::string kUsage = "\nUsage: docgleaner [target folder] [output file]\n\n";
// The memory the README promises, in KiB: its own figure here, so that a slip in src/Bounds.h shows.
inline constexpr long kPromisedMemoryKiB = 5 * 1024;

// Of a case's kLastDanglingLink entries, only the one listed last is made: it follows most others.
// kStalled and kUntaken entries are links into a StallingMount, whose opens wait until it is
// released; those listed before the entry that ends the run, or where none does, all but the one
// listed last, are removed, so that a run on one processor opens none of them.
enum class Kind {
  kFile,
  kManyFiles,   // files made as the run needs them (ManyFiles)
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
  // Of kManyFiles: how many files, each with a block of lineCount numbered lines, or with one line
  // of lineSize bytes where that is set, then padding bytes past the block.
  int count = 0, lineCount = 1;
  std::size_t lineSize = 0, padding = 0;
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

// \a count files, each with a block of \a lineCount numbered lines followed by \a padding bytes,
// and \a extra entries among them; made only as a run needs them, so that a test program, which
// builds every table as it starts, starts at once.
inline std::vector<Entry> ManyFiles(int count, std::vector<Entry> extra = {}, std::size_t padding = 0,
                                    int lineCount = 1) {
  extra.push_back(
      {.name = "file", .kind = Kind::kManyFiles, .count = count, .lineCount = lineCount, .padding = padding});
  return extra;
}
// \a count files, each with a block of one line of \a size bytes, which the document splits into
// chunks: blocks as large as numbered lines give, and far quicker to make.
inline std::vector<Entry> LongLineFiles(int count, std::size_t size) {
  return {{.name = "long", .kind = Kind::kManyFiles, .count = count, .lineSize = size}};
}
// Returns \a entries with each of kind kManyFiles spread into its files.
inline std::vector<Entry> Spread(const std::vector<Entry>& entries) {
  std::vector<Entry> spread;
  for (const Entry& entry : entries) {
    if (entry.kind != Kind::kManyFiles) {
      spread.push_back(entry);
      continue;
    }
    std::string rest, restCopied;
    if (entry.lineSize > 0) {
      rest = std::string(entry.lineSize, 'x') + "\n*/\n";
      for (std::size_t at = 0; at < entry.lineSize; at += 1009)
        restCopied.append("\t").append(std::min<std::size_t>(1009, entry.lineSize - at), 'x').append("\n");
    } else {
      rest = NumberedLines(entry.lineCount - 1, "") + "*/\n" + std::string(entry.padding, 'x');
      restCopied = NumberedLines(entry.lineCount - 1, "\t");
    }
    for (int index = 0; index < entry.count; ++index) {
      const std::string first = entry.lineSize > 0 ? "" : "line of file " + std::to_string(index) + "\n";
      spread.push_back({entry.name + std::to_string(index) + ".txt", Kind::kFile, "/*\n" + first + rest,
                        (first.empty() ? "" : "\t" + first) + restCopied});
    }
  }
  return spread;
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

// A run of the tool and what it must leave. "@in" stands for the target folder and "@out" for the
// output file, both in the test's own folder; "@trace" for the trace a wrapper of strace writes,
// "@first" for the name listed first. Fields left out take the defaults below.
struct RunCase {
  const char* name;
  std::vector<std::string> arguments = {"@in/", "@out"};
  std::vector<Entry> entries = {};
  // Where set, the run fails: its status is 255 and standard error holds this; else both are empty.
  std::optional<std::string> failure = {};
  Output output = Output::kDocument;
  std::vector<std::string> wrapper = {};  // words before the tool's: a shell that sets limits, strace
  bool insideFolder = false;              // run in the target folder itself
  int newOutputMode = 0;  // where set, the output file does not exist before, and gets this mode
  // What the run's trace must keep, on the processors the run had.
  std::string (*traceRule)(const std::vector<std::string>& trace, int processors) = nullptr;
  bool beforeTheWalk = false;  // ends before the walk, and any thread, starts
};

inline const Entry kBlockA{"a.txt", Kind::kFile, "/*\nA\n*/\n", "\tA\n"};
inline const Entry kBlockB{"b.txt", Kind::kFile, "/*\nB\n*/\n", "\tB\n"};
// Files larger than a first read, which readers hold open while they read them, among folders.
inline const std::vector<Entry> kLargerFiles = ManyFiles(30, Numbered(10, "sub", Kind::kFolder), 70000);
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
/// A failed run closes what it holds open, each standard stream once, and not every descriptor it
/// might hold; counted from the tool's start (its execve), as the shell before it closes descriptors
/// of its own. A call another thread's cuts short shows as "close(1 <unfinished".
inline std::string FewCloses(const std::vector<std::string>& trace, int) {
  auto start = trace.begin();
  for (auto line = trace.begin(); line != trace.end(); ++line)
    start = line->find(" execve(") != line->npos ? line : start;
  const std::vector<std::string> tool(start, trace.end());
  std::string closed;
  for (const char* fd : {"0", "1", "2"}) {
    const std::string call = " close(" + std::string(fd);
    closed += std::to_string(Calls(tool, {(call + ")").c_str()}) + Calls(tool, {(call + " <").c_str()}));
  }
  const long closes = Calls(tool, {" close("});
  return closed == "111" && closes <= 64 ? "" : std::to_string(closes) + " closes, of 0, 1 and 2: " + closed;
}
/// Every descriptor the run opens is opened with the flags it needs and no more, as strace shows
/// the flags of the first open of a path that ends as each below: the stand-in for a closed stream,
/// the output, an entry, and the listing of descriptors where close_range fails; and close_range
/// closes all from 0.
inline std::string AsksWhatItNeeds(const std::vector<std::string>& trace, int) {
  // Where a long has 32 bits, the C library adds the flag that lets an open reach past 2 GiB.
  const std::string large = sizeof(long) == 4 ? "|O_LARGEFILE" : "";
  // The flags, in whatever order strace shows them; the output is emptied at its open on one
  // processor, and by the writer thread on more.
  const auto sorted = [](const std::string& flags) {
    std::vector<std::string> names;
    std::istringstream words(flags);
    for (std::string name; std::getline(words, name, '|');) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::pair<std::string, std::vector<std::string>> kOpens[] = {
      {"\"/\", ", {"O_RDONLY|O_CLOEXEC|O_PATH"}},
      {"/out.md\", ", {"O_WRONLY|O_CREAT|O_CLOEXEC", "O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC"}},
      {".txt\", ", {"O_RDONLY|O_NOCTTY|O_NONBLOCK|O_CLOEXEC"}},
      {"/proc/self/fd\", ", {"O_RDONLY|O_CLOEXEC|O_DIRECTORY"}}};
  std::string broken;
  for (const auto& open : kOpens) {
    const std::string& path = open.first;
    const std::vector<std::string>& allowed = open.second;
    const auto line =
        std::find_if(trace.begin(), trace.end(), [&](auto& call) { return call.find(path) != call.npos; });
    const std::string shown =
        line == trace.end() ? "never opened" : line->substr(line->find(path) + path.size());
    const auto flags = sorted(shown.substr(0, shown.find_first_of(",) ")));
    if (std::none_of(allowed.begin(), allowed.end(), [&](auto& one) { return sorted(one + large) == flags; }))
      broken += path + shown + "; ";
  }
  // strace 5.10, as Debian 11 has it, shows the last descriptor as -1.
  const long fromZero = Calls(trace, {"close_range(0, 4294967295, 0", "close_range(0, -1, 0"});
  return fromZero == 1 ? broken : broken + " close_range not from 0";
}
/// A walk starts a reader per processor beyond the first while shallow, \a kReaders once it goes deep
/// (from the start in turn, as the storage says otherwise), its writer on more than one processor,
/// and no other thread.
template <long kReaders>
std::string ReadersAndTheWriter(const std::vector<std::string>& trace, int processors) {
  const long clones = Calls(trace, {" clone(", " clone3("});
#if defined(__SANITIZE_THREAD__)
  const long started =
      clones - (clones > 0);  // ThreadSanitizer starts one of its own beside the tool's first
#else
  const long started = clones;
#endif
  const long writer = processors > 1, shallow = std::min(processors - 1, kMostReaders);
  return started == kReaders + writer || started == shallow + writer
             ? ""
             : std::to_string(started) + " threads started";
}
/// Once a write of the output fails, the thread that made it reads and opens nothing more.
inline std::string NothingReadAfterAFailedWrite(const std::vector<std::string>& trace, int) {
  std::string writer;  // the thread whose write failed, as its lines start
  int after = 0;
  for (const std::string& line : trace) {
    if (writer.empty() && line.find("= -1 ENOSPC") != line.npos) writer = line.substr(0, line.find(' ') + 1);
    after += !writer.empty() && line.rfind(writer, 0) == 0 &&
             (line.find(" read(") != line.npos || line.find(" openat(") != line.npos);
  }
  return after == 0 ? "" : std::to_string(after) + " reads and opens after the failed write";
}

/// Writes \a entry, not of kind kManyFiles, into \a folder.
inline void MakeEntry(const fs::path& folder, const Entry& entry) {
  const fs::path path = folder / entry.name;
  switch (entry.kind) {
    case Kind::kFile:
    case Kind::kManyFiles:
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
inline bool DoesNotOpen(Kind kind) {
  return kind == Kind::kDanglingLink || kind == Kind::kLastDanglingLink || kind == Kind::kSocket;
}
inline bool CannotBeRead(Kind kind) {
  return kind == Kind::kProcMemLink || kind == Kind::kReadFailsLater;
}
inline bool Stalls(Kind kind) {
  return kind == Kind::kStalled || kind == Kind::kUntaken;
}
inline const Entry& Named(const std::vector<Entry>& entries, const std::string& name) {
  return *std::find_if(entries.begin(), entries.end(),
                       [&](const Entry& entry) { return entry.name == name; });
}

/// Returns the document a run over \a entries in \a folder, given as \a folderText, should leave:
/// the walk goes in listing order and stops at an entry that does not open, or after one that
/// cannot be read. The run tests' one statement of the document's format.
inline std::string ExpectedDocument(const std::string& folderText, const std::vector<Entry>& entries,
                                    const fs::path& folder) {
  std::string document = "\n\n### Files in " + folderText + "\n\n";
  int number = 0;
  for (const std::string& name : ListingOrder(folder)) {
    const Entry& entry = Named(entries, name);
    if (DoesNotOpen(entry.kind)) break;
    const std::string shown = name.substr(0, name.size() < 4 ? name.size() : name.size() - 4);
    document.append("\t").append(std::to_string(++number)).append(".\t").append(shown).append(":\n");
    document.append(entry.body).append("\n\n");
    if (CannotBeRead(entry.kind)) break;
  }
  return document;
}

/// Returns the peak resident memory, in KiB, of the tool run with \a arguments as \a mode says,
/// as the launcher tells it, and checks that the tool's wait status was \a waitStatus.
inline long PeakMemory(const std::vector<std::string>& arguments, RunMode mode, int waitStatus = 0) {
  const RunResult result = RunTool(arguments, fs::temp_directory_path(), mode, {DOCGLEANER_PEAK_MEMORY_PATH});
  long status = -1, kib = 0;
  std::istringstream(result.standardOutput) >> status >> kib;
  EXPECT_EQ(status, waitStatus) << mode.name;
  return kib;
}
/// Returns the least address space, in KiB to within 100, in which the tool starts and prints its
/// usage, or 0 where that takes more than 64 MiB, as under an emulator.
inline int LeastAddressSpace() {
  const auto starts = [](int limit) {
    const RunResult result =
        RunTool({}, fs::temp_directory_path(), {}, Limited("ulimit -v " + std::to_string(limit)));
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

/// A case's folder, with the old output file beside it, in a scratch folder of its own.
struct CaseFolder {
  ScopedTempDir scratch;
  fs::path folder = scratch.Path() / "in", output = scratch.Path() / "out.md";
  std::vector<Entry> entries;
  std::optional<StallingMount> stalling;  // where entries stall, the mount their links lead into
  bool untaken = false;                   // whether its server takes no open

  /// Makes \a runCase's entries, and the old output file unless the case wants a new one.
  explicit CaseFolder(const RunCase& runCase) : entries(Spread(runCase.entries)) {
    fs::create_directory(folder);
    if (runCase.newOutputMode == 0) WriteWholeFile(output, kOldOutput);
    std::vector<std::string> lastDanglingLinks;
    for (const Entry& entry : entries) {
      MakeEntry(folder, entry);
      if (entry.kind == Kind::kLastDanglingLink) lastDanglingLinks.push_back(entry.name);
      if (Stalls(entry.kind) && !stalling)
        stalling.emplace(scratch.Path() / "stalled", !(untaken = entry.kind == Kind::kUntaken));
    }
    KeepLastListed(folder, lastDanglingLinks, 1);
  }
  /// Removes the entries that stall where a run on one processor would open them: those listed
  /// before the entry that ends the run, or where none does, all but the one listed last.
  void KeepStallsPastTheEnd() {
    std::vector<std::string> stalled;
    bool ends = false;
    for (const std::string& name : ListingOrder(folder)) {
      const Kind kind = Named(entries, name).kind;
      if ((ends = DoesNotOpen(kind) || CannotBeRead(kind))) break;
      if (Stalls(kind)) stalled.push_back(name);
    }
    if (!ends && !stalled.empty()) stalled.pop_back();
    for (const std::string& name : stalled) fs::remove(folder / name);
  }
  /// Returns \a word with "@in", "@out", "@trace" and "@first" as they stand for.
  std::string Substitute(std::string word) const {
    if (word.rfind("@in", 0) == 0) return folder.string().append(word, 3);
    if (word == "@out") return output.string();
    if (word == "@trace") return (scratch.Path() / "trace").string();
    if (word == "@first") return ListingOrder(folder).at(0);
    return word;
  }
  std::vector<std::string> Substitute(std::vector<std::string> words) const {
    for (std::string& word : words) word = Substitute(word);
    return words;
  }
};

/// Checks what the run left on its standard streams, that they ended, and its status.
inline void CheckStreamsAndStatus(const RunCase& runCase, const RunResult& result) {
  EXPECT_EQ(result.status, runCase.failure ? 255 : 0);
  EXPECT_EQ(result.standardError, runCase.failure.value_or(""));
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_TRUE(result.streamsEnded) << "the standard streams stayed open";
}
/// Checks the trace the case's wrapper wrote against its rule.
inline void CheckTrace(const RunCase& runCase, const CaseFolder& made, RunMode mode) {
  if (runCase.traceRule == nullptr) return;
  std::vector<std::string> trace;
  std::ifstream traceFile(made.scratch.Path() / "trace");
  for (std::string line; std::getline(traceFile, line);) trace.push_back(line);
  cpu_set_t processors;
  const int count = ::sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
  EXPECT_EQ(runCase.traceRule(trace, mode.oneProcessor ? 1 : count), "");
}
/// Checks the output file: its mode where it is new, and what it holds.
inline void CheckOutputFile(const RunCase& runCase, const CaseFolder& made,
                            const std::vector<std::string>& arguments) {
  const int mode = static_cast<int>(fs::status(made.output).permissions());
  EXPECT_TRUE(runCase.newOutputMode == 0 || mode == runCase.newOutputMode)
      << "mode, in octal: " << std::oct << mode;
  const std::string written = ReadWholeFile(made.output);
  if (runCase.output == Output::kUntouched) {
    EXPECT_TRUE(written == kOldOutput) << "the output file was touched";
    return;
  }
  const std::string expected = ExpectedDocument(arguments.at(0), made.entries, made.folder);
  if (runCase.output == Output::kDocument) {
    EXPECT_TRUE(SameDocument(written, expected));
    return;
  }
  EXPECT_LT(written.size(), expected.size());
  // Cut in a block, the document ends with the last line's end and the entry's.
  const std::size_t cut = written.size() - (runCase.output == Output::kCutInBlock ? 3 : 0);
  EXPECT_TRUE(SameDocument(written.substr(0, cut), expected.substr(0, cut)));
  if (runCase.output != Output::kPrefix) {
    EXPECT_EQ(written.substr(written.size() - 3), "\n\n\n");
  }
}

/// Runs \a runCase in a folder of its own, as \a mode says, and checks all it leaves.
inline void CheckRun(const RunCase& runCase, RunMode mode) {
  CaseFolder made(runCase);
  made.KeepStallsPastTheEnd();
  const std::vector<std::string> arguments = made.Substitute(runCase.arguments);
  // Where no open was taken, the process ends before the mount is released, and so does the run.
  const RunResult result = RunTool(
      arguments, runCase.insideFolder ? made.folder : made.scratch.Path(), mode,
      made.Substitute(runCase.wrapper),
      [&] {
        if (made.stalling) made.stalling->Release();
      },
      made.untaken);
  CheckStreamsAndStatus(runCase, result);
  CheckTrace(runCase, made, mode);
  CheckOutputFile(runCase, made, arguments);
}

// Runs of each case: on one processor, where a run on quick storage does all its work on one
// thread; with every processor, where threads read ahead and write behind as timing has it; and
// deep and shallow in turn, on one processor and on all. Where threads start, and at release speed,
// every processor twice more, as a lost or reordered line may show only now and then.
inline constexpr RunMode kRunModes[] = {
    {"OneProcessor", true, false},        {"AllProcessors", false, false},
    {"InTurnOneProcessor", true, true},   {"InTurn", false, true},
    {"AllProcessorsAgain", false, false}, {"AllProcessorsOnceMore", false, false}};
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kModesWithThreads = 6;
#else
inline constexpr std::size_t kModesWithThreads = 4;
#endif

/// A case of a table, which outlives the tests, in a mode.
class RunTest : public ::testing::TestWithParam<std::tuple<const RunCase*, RunMode>> {};
/// Returns the name of a test of RunTest: its case's, then its mode's.
inline std::string RunName(const ::testing::TestParamInfo<RunTest::ParamType>& info) {
  return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
}
/// Returns each case of \a table in each mode that can change its outcome, as RunTest's parameters.
template <std::size_t kSize>
auto EachCaseInEachMode(const RunCase (&table)[kSize]) {
  std::vector<std::tuple<const RunCase*, RunMode>> runs;
  for (const RunCase& runCase : table) {
    for (std::size_t mode = 0; mode < (runCase.beforeTheWalk ? 1 : kModesWithThreads); ++mode)
      runs.emplace_back(&runCase, kRunModes[mode]);
  }
  return ::testing::ValuesIn(runs);
}
/// Prints a case as its name, where a test names its parameters.
inline void PrintTo(const RunCase* runCase, std::ostream* stream) {
  *stream << runCase->name;
}
inline void PrintTo(RunMode mode, std::ostream* stream) {
  *stream << mode.name;
}
