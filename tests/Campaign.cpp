// A campaign of runs drawn at random, each checked against what must hold whatever the draw. Each
// run draws a folder, one processor or all, the tool's depth or a deep one, a limit on descriptors
// or on address space, and at most one system call that fails; then the tool, run as a user runs
// it, must leave nothing on standard output, end its streams, and either succeed with the whole
// document and no message, or fail with one of its messages and the document cut where it failed.
//
//   docgleaner_campaign [--runs N] [--seed S] [--run K]
//
// The seed is printed. A run that breaks a property prints its draw, and runs again alone with
// --seed S --run K.
#include <random>

#include "RunCases.h"

namespace {

std::uint64_t seed = std::random_device{}();
int runs = 1000, onlyRun = -1;
int leastAddressSpace = 0;

// Text without a marker's bytes, so that the blocks are the draw's alone.
std::string RandomLine(std::mt19937_64& random) {
  const std::size_t size = random() % 20 == 0 ? 1000 + random() % 2100 : random() % 100;
  std::string line(size, ' ');
  static const char kBytes[] = " \tabcdefghijklmnopqrstuvwxyz0123456789{};\r%";
  for (char& byte : line) byte = kBytes[random() % (sizeof kBytes - 1)];
  return line;
}

// A file of lines with a block at any offset, closed, never closed or none, and its body lines,
// each line cut into chunks.
Entry RandomFile(std::mt19937_64& random, const std::string& name, bool large) {
  Entry file{name, Kind::kFile};
  for (std::size_t lead = random() % 3 == 0 ? random() % 40000 : random() % 300; file.contents.size() < lead;)
    file.contents.append(RandomLine(random)).append("\n");
  const int block = static_cast<int>(random() % 4);  // 0: none, 1: never closed, 2 and 3: closed
  if (block > 0) file.contents += "/*\n";
  for (std::size_t size = large ? 1200000 : random() % 3000, written = 0; block > 0 && written < size;) {
    const std::string line = RandomLine(random);
    file.contents.append(line).append("\n");
    written += line.size() + 1;
    std::size_t at = 0;
    // Chunks of 1009 bytes, as documents users have stored cut them.
    for (; line.size() + 1 - at > 1009; at += 1009)
      file.body.append("\t").append(line, at, 1009).append("\n");
    file.body.append("\t").append(line, at).append("\n");
  }
  if (block > 1) file.contents.append("*/\n").append(RandomLine(random)).append("\n");
  return file;
}

// A run as drawn: its entries, how it runs, and whether it must succeed.
struct Draw {
  RunCase runCase{.name = "drawn"};
  RunMode mode;
  bool measured = false;  // its peak memory is told by the launcher
  bool mustSucceed = true;
  std::string described;
};

Draw DrawRun(std::mt19937_64& random) {
  Draw draw;
  const int count = 1 + static_cast<int>(random() % 30);
  const int large = random() % 10 == 0 ? static_cast<int>(random() % count) : -1;
  std::vector<std::string> paths{"@in", "@out"};
  for (int index = 0; index < count; ++index) {
    const std::string name =
        std::string("e").append(std::to_string(index)).append(random() % 2 ? ".txt" : "");
    switch (random() % 12) {
      case 0: draw.runCase.entries.push_back({name, Kind::kFolder}); break;
      case 1: draw.runCase.entries.push_back({name, Kind::kFifo}); break;
      case 2:
        draw.runCase.entries.push_back({name, Kind::kLink, random() % 2 ? "/dev/zero" : "/dev/null"});
        break;
      default: draw.runCase.entries.push_back(RandomFile(random, name, index == large));
    }
    // strace says where a link leads, on its standard error: links are left out.
    if (draw.runCase.entries.back().kind != Kind::kLink) paths.insert(paths.end(), {name, "@in/" + name});
  }
  const bool oneProcessor = random() % 2 == 0;
  draw.mode = {oneProcessor ? "OneProcessor" : "AllProcessors", oneProcessor, random() % 3 == 0};
  std::string limits = "true";
  if (random() % 3 == 0) limits = std::string("ulimit -n ").append(std::to_string(6 + random() % 6));
  if (limits == "true" && leastAddressSpace > 0 && random() % 4 == 0)
    limits = std::string("ulimit -v ").append(std::to_string(leastAddressSpace + 300 + random() % 3000));
  // A call that fails at one of its first few calls on the entries, or on the folder and the
  // output too, or on anything, and whether the tool must take the failure in its stride. The
  // passing faults of opens are the entries' alone: the tool tries only those again.
  enum Where { kEntries, kFolderOutputAndEntries, kAnything };
  const struct {
    const char* call;
    const char* error;
    Where where;
    bool passing;
  } kFaults[] = {{"openat", "EACCES", kFolderOutputAndEntries, false},
                 {"openat", "EINTR", kEntries, true},
                 {"openat", "EMFILE", kEntries, false},
                 {"read", "EIO", kEntries, false},
                 {"read", "EAGAIN", kEntries, true},
                 {"read", "EINTR", kEntries, true},
                 {"statx", "EIO", kEntries, false},
                 {"statx", "ENOSYS", kEntries, true},
                 {"statx", "EINVAL", kEntries, true},
                 {"close", "EIO", kFolderOutputAndEntries, false},
                 {"write", "ENOSPC", kFolderOutputAndEntries, false},
                 {"write", "EINTR", kFolderOutputAndEntries, true},
                 {"getdents64", "EIO", kFolderOutputAndEntries, false},
                 {"clone,clone3", "EAGAIN", kAnything, true},
                 {"close_range", "ENOSYS", kAnything, true}};
  std::vector<std::string>& wrapper = draw.runCase.wrapper;
  const auto& fault = kFaults[random() % std::size(kFaults)];
  // Without a path to name (a folder of links alone), a fault of the entries is not drawn.
  if (random() % 5 < 3 && (fault.where != kEntries || paths.size() > 2)) {
    const std::string how =
        std::string("error=").append(fault.error).append(":when=").append(std::to_string(1 + random() % 6));
    std::vector<std::string> on;
    if (fault.where != kAnything) on.assign(paths.begin() + (fault.where == kEntries ? 2 : 0), paths.end());
    wrapper = Injected(fault.call, how, on, Limited(limits));
    draw.mustSucceed = fault.passing;
    draw.described = std::string(fault.call) + " " + how + ", ";
  } else {
    wrapper = Limited(limits);
    wrapper.insert(wrapper.begin(), DOCGLEANER_PEAK_MEMORY_PATH);
    draw.measured = true;
  }
  draw.described.append(limits)
      .append(", ")
      .append(draw.mode.name)
      .append(draw.mode.alternating ? " deep" : "");
  draw.described.append(", ")
      .append(std::to_string(count))
      .append(large >= 0 ? " entries, one large" : " entries");
  return draw;
}

bool IsPrefix(const std::string& part, const std::string& whole) {
  return whole.compare(0, part.size(), part) == 0;
}

TEST(Campaign, EachRunKeepsWhatMustHoldWhateverItsDraw) {
  std::printf("seed %llu, %d runs\n", static_cast<unsigned long long>(seed), runs);
  if (const char* why = WhyNoStrace()) GTEST_SKIP() << why;
  leastAddressSpace = LeastAddressSpace();
  for (int run = onlyRun < 0 ? 0 : onlyRun; run < (onlyRun < 0 ? runs : onlyRun + 1); ++run) {
    std::mt19937_64 random(seed + static_cast<std::uint64_t>(run));
    const Draw draw = DrawRun(random);
    SCOPED_TRACE(std::string("--seed ")
                     .append(std::to_string(seed))
                     .append(" --run ")
                     .append(std::to_string(run))
                     .append(": ")
                     .append(draw.described));
    CaseFolder made(draw.runCase);
    const std::vector<std::string> arguments = made.Substitute(draw.runCase.arguments);
    const RunResult result =
        RunTool(arguments, made.scratch.Path(), draw.mode, made.Substitute(draw.runCase.wrapper));
    int status = result.status;
    std::string output = result.standardOutput;
    if (draw.measured) {
      long waitStatus = -1, kib = 0;
      std::istringstream(output) >> waitStatus >> kib;
      EXPECT_LE(kib, kPromisedMemoryKiB) << "KiB at the peak";
      status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
      output.erase(0, output.find('\n') + 1);
    }
    EXPECT_EQ(output, "");
    EXPECT_TRUE(result.streamsEnded) << "the standard streams stayed open";
    const std::string clean = ExpectedDocument(arguments[0], made.entries, made.folder);
    const std::string written = ReadWholeFile(made.output);
    if (status == 0 || draw.mustSucceed) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(result.standardError, "");
      EXPECT_TRUE(SameDocument(written, clean));
      continue;
    }
    EXPECT_EQ(status, 255);
    const std::string& error = result.standardError;
    if (error == "Cannot open dir\n" || error == "Cannot open output\n") {
      EXPECT_TRUE(written == kOldOutput) << "the output file was touched";
    } else if (error == "Cannot read file\n") {
      // The entry ends after the lines read before the failure, the last maybe cut.
      EXPECT_TRUE(written.size() >= 3 && written.compare(written.size() - 3, 3, "\n\n\n") == 0);
      EXPECT_TRUE(IsPrefix(written.substr(0, written.size() - 3), clean)) << written.size() << " bytes";
    } else {
      EXPECT_TRUE(error == "Cannot open file\n" || error == "Cannot read dir\n" ||
                  error == "Cannot write output\n")
          << error;
      EXPECT_TRUE(IsPrefix(written, clean)) << written.size() << " bytes";
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int at = 1; at + 1 < argc; at += 2) {
    const std::string flag = argv[at];
    if (flag == "--runs") runs = std::atoi(argv[at + 1]);
    if (flag == "--seed") seed = std::strtoull(argv[at + 1], nullptr, 10);
    if (flag == "--run") onlyRun = std::atoi(argv[at + 1]);
  }
  return RUN_ALL_TESTS();
}
