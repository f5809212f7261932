// The tool run under small limits: descriptors, stack and address space, where one file at a time
// still opens and reads.
#include "LineScan.h"
#include "RunCases.h"

namespace {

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
    // Files prefetched only in part hold descriptors, which an open on hand-over may need.
    {"SixDescriptorsLargerFiles", {"@in/", "@out"}, kPartlyReadFiles, "", 0, Output::kDocument, Limited("ulimit -n 6")},
    {"SevenDescriptorsLargerFiles", {"@in/", "@out"}, kPartlyReadFiles, "", 0, Output::kDocument, Limited("ulimit -n 7")},
    {"EightDescriptorsLargerFiles", {"@in/", "@out"}, kPartlyReadFiles, "", 0, Output::kDocument, Limited("ulimit -n 8")},
    {"SmallStack", {"@in/", "@out"}, kLargeEntries, "", 0, Output::kDocument, Limited("ulimit -s 64")},
    // Blocks past what readers may hold: they stop part-way, holding their files open.
    {"SevenDescriptorsBlocksPastTheBudget", {"@in/", "@out"}, LongLineFiles(12, 600001), "", 0, Output::kDocument, Limited("ulimit -n 7")},
};
// clang-format on

}  // namespace

INSTANTIATE_TEST_SUITE_P(Limits, RunTest, EachCaseInEachMode(kLimitCases), RunName);

namespace {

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

}  // namespace
