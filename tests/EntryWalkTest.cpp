// The walk hands over what the open files are, whatever the listing said or a read ahead met.
//
// The walks here make their system calls through kTrappedCalls, which can tell which thread read
// and make the readers' calls fail or come short.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "CommentBlock.h"
#include "EntryWalk.h"
#include "OutputStream.h"
#include "SummaryDocument.h"
#include "SystemCalls.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The reads, or with kFailStatx, kHalfSize and kMaskless the statx calls, of every thread but
// untrappedThread (with kCountAll, of every thread) are counted and go as readTrap says; with
// kEagainForAWhile, the reads of every thread fail with EAGAIN until eagainUntil, counted; with
// kFailOpen, the opens of every thread but untrappedThread fail with EMFILE, counted. While
// untrappedThread is 0, every call goes as usual.
enum class ReadTrap {
  kCount,
  kCountAll,
  kShort,
  kFailStatx,
  kHalfSize,
  kMaskless,
  kEagainForAWhile,
  kFailOpen
};
std::atomic<pid_t> untrappedThread{0};
std::atomic<ReadTrap> readTrap{ReadTrap::kCount};
std::atomic<long> trappedCalls{0};
std::atomic<std::chrono::steady_clock::time_point> eagainUntil;

bool Trapped(bool statxCall) {
  const pid_t untrapped = untrappedThread;
  const ReadTrap trap = readTrap;
  return untrapped != 0 && (trap == ReadTrap::kCountAll || ::gettid() != untrapped) &&
         statxCall ==
             (trap == ReadTrap::kFailStatx || trap == ReadTrap::kHalfSize || trap == ReadTrap::kMaskless);
}

// Traps the reads of every thread but the calling one, as \a trap says, for the life of the object;
// meanwhile, a walk that hangs, as one whose readers are not woken does, ends the test program and
// names the test.
class ScopedReadTrap {
 public:
  explicit ScopedReadTrap(ReadTrap trap) {
    readTrap = trap;
    trappedCalls = 0;
    untrappedThread = ::gettid();
    eagainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
    static std::string hung;
    hung = std::string("EntryWalkTest.") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           ": the walk hung for 120 s\n";
    std::signal(SIGALRM, [](int) { ::_exit(::write(STDERR_FILENO, hung.data(), hung.size()) < 0 ? 2 : 1); });
    ::alarm(120);
  }
  ScopedReadTrap(const ScopedReadTrap&) = delete;
  ScopedReadTrap& operator=(const ScopedReadTrap&) = delete;
  ~ScopedReadTrap() {
    ::alarm(0);
    untrappedThread = 0;
  }
};

// The flags of the opens and statx calls made through kTrappedCalls, and statx's mask, or -1 once
// two differed.
std::atomic<int> openFlags{0}, statxFlags{0}, statxMask{0};
void Record(std::atomic<int>& seen, int value) {
  int expected = 0;
  if (!seen.compare_exchange_strong(expected, value) && expected != value) seen = -1;
}

int TrappedStatx(int fd, const char* path, int flags, unsigned int mask, struct statx* status) {
  Record(statxFlags, flags);
  Record(statxMask, static_cast<int>(mask));
  const bool trapped = Trapped(true);
  if (trapped && (++trappedCalls, readTrap == ReadTrap::kFailStatx)) {
    errno = ENOMEM;
    return -1;
  }
  const int done = ::statx(fd, path, flags, mask, status);
  if (trapped && readTrap == ReadTrap::kHalfSize) status->stx_size /= 2;
  // What a file system that leaves them out may leave in their place.
  if (trapped && readTrap == ReadTrap::kMaskless) status->stx_mask = status->stx_mode = status->stx_size = 0;
  return done;
}

ssize_t TrappedRead(int fd, void* buffer, std::size_t size) {
  if (readTrap == ReadTrap::kEagainForAWhile) {
    if (untrappedThread != 0 && std::chrono::steady_clock::now() < eagainUntil.load()) {
      ++trappedCalls;
      errno = EAGAIN;
      return -1;
    }
  } else if (Trapped(false)) {
    ++trappedCalls;
    if (readTrap == ReadTrap::kShort) size = std::min<std::size_t>(size, 100);
  }
  return ::read(fd, buffer, size);
}

const SystemCalls kTrappedCalls = {
    [](int folderFd, const char* name, int flags) {
      Record(openFlags, flags);
      if (readTrap == ReadTrap::kFailOpen && Trapped(false)) {
        ++trappedCalls;
        errno = EMFILE;
        return -1;
      }
      return ::openat(folderFd, name, flags);
    },
    TrappedStatx, [](int fd, struct stat* status) { return ::fstat(fd, status); }, TrappedRead};

struct CloseDirectory {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};
using Folder = std::unique_ptr<DIR, CloseDirectory>;

// Writes \a count files fN in \a folder, each holding the line N, after \a lead, in a block; with
// \a targets, the files go there and \a folder holds links to them.
void WriteNumberedFiles(const fs::path& folder, int count, const std::string& lead = "",
                        const fs::path& targets = {}) {
  for (int index = 0; index < count; ++index) {
    const std::string number = std::to_string(index), name = "f" + number;
    WriteWholeFile((targets.empty() ? folder : targets) / name, lead + "/*\n" + number + "\n*/\n");
    if (!targets.empty()) fs::create_symlink(targets / name, folder / name);
  }
}

// Returns the body lines that the walk's entry gives.
std::string BodyLines(const FolderEntry& entry) {
  const ScopedTempDir scratch;
  const fs::path path = scratch.Path() / "body";
  {
    TestOutput output(OutputStream::Open(path.c_str()));
    EXPECT_TRUE(CopyCommentBlock(entry.fd, output, entry.start, kTrappedCalls));
  }
  return ReadWholeFile(path);
}

// Walks \a folder, which holds the files of WriteNumberedFiles(), checking each entry's body lines;
// returns how many entries it handed over.
int WalkNumberedFiles(const fs::path& folder, DepthRule depth, int processors) {
  const Folder listing(::opendir(folder.c_str()));
  // The output beside the folder, on its file system, as a user's often is.
  const fs::path outputPath = folder.string() + ".out";
  TestOutput output(::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The threads the walk starts are those listed once it is made and not before: a count would
  // take in threads joined before and still listed for a while. A sanitizer's runtime may start a
  // thread of its own with the first one, so one is started first.
  std::thread([] {}).join();
  const auto threads = [] {
    std::set<fs::path> ids;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) ids.insert(task.path().filename());
    return ids;
  };
  const std::set<fs::path> before = threads();
  const auto descriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
  const auto held = descriptors();
  auto walk =
      std::make_unique<EntryWalk>(listing.get(), output, processors, depth, ReadAheadArea(), kTrappedCalls);
  const std::set<fs::path> after = threads();
  // Deep from the first entry, as both test depths are, the walk starts its readers at once, and
  // no more than it keeps entries in flight.
  EXPECT_LE(
      std::count_if(after.begin(), after.end(), [&](const fs::path& id) { return before.count(id) == 0; }),
      std::max(kDeepReaders, processors))
      << "readers started deep";
  int taken = 0;
  while (const FolderEntry* entry = walk->Next()) {
    SCOPED_TRACE(entry->name);
    EXPECT_EQ(entry->state, EntryState::kRegularFile);
    EXPECT_EQ(BodyLines(*entry), std::string("\t").append(entry->name + 1).append("\n"));
    ++taken;
  }
  EXPECT_FALSE(walk->ListingFailed());
  walk.reset();
  EXPECT_EQ(descriptors(), held) << "descriptors the walk left open";
  fs::remove(outputPath);
  return taken;
}

TEST(EntryWalkTest, AFileReplacedByADeviceAfterTheListingIsNotRead) {
  const ScopedTempDir scratch;
  for (const char* name : {"a.txt", "b.txt"}) WriteWholeFile(scratch.Path() / name, "/*\nA\n*/\n");
  const Folder folder(::opendir(scratch.Path().c_str()));
  TestOutput output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  DepthRule storage;
  EntryWalk walk(folder.get(), output, 0, storage, ReadAheadArea());

  const FolderEntry* first = walk.Next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->state, EntryState::kRegularFile);
  // Both names are listed now, as regular files; the second becomes a link to a device.
  const std::string second = first->name == std::string("a.txt") ? "b.txt" : "a.txt";
  fs::remove(scratch.Path() / second);
  fs::create_symlink("/dev/zero", scratch.Path() / second);
  const FolderEntry* replaced = walk.Next();
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->name, second);
  EXPECT_EQ(replaced->state, EntryState::kNoLines);
  EXPECT_EQ(walk.Next(), nullptr);
}

TEST(EntryWalkTest, WorkAheadThatFailsOrComesShortLosesNothing) {
  constexpr int kFiles = 40;
  const std::pair<ReadTrap, const char*> kTraps[] = {
      {ReadTrap::kShort, "reads ahead come short"},
      {ReadTrap::kFailStatx, "statx calls ahead fail"},
      {ReadTrap::kHalfSize, "statx calls ahead tell half the size, as of a file that grew"},
      {ReadTrap::kMaskless, "statx calls ahead leave out the type and the size"},
      // For far less time than the block copy waits between its tries of a read.
      {ReadTrap::kEagainForAWhile, "every read fails with EAGAIN for 40 ms"},
      {ReadTrap::kFailOpen, "opens ahead fail for want of descriptors"}};
  for (const auto& [trap, name] : kTraps) {
    SCOPED_TRACE(name);
    // File fN holds the line N in a block that starts past the first 10,000 bytes. Deep, the
    // readers read most entries; this thread reads as usual.
    const ScopedTempDir scratch;
    WriteNumberedFiles(scratch.Path(), kFiles, std::string(10000, '\n'));
    const ScopedReadTrap readsAhead(trap);
    EXPECT_EQ(WalkNumberedFiles(scratch.Path(), DepthRule::Fixed(1, 0), 1), kFiles);
    // The trap acted: reads ahead, or for EAGAIN, reads that failed.
    EXPECT_GE(trappedCalls, trap == ReadTrap::kEagainForAWhile ? 1 : kFiles / 2);
  }
}

TEST(EntryWalkTest, ReadsEachEntryNoMoreThanItNeeds) {
  // Reads over every thread, deep: reading a file once more than it needs, or in small pieces,
  // takes 1.3 to 2.3 times as long and changes nothing else that a test sees.
  const struct {
    const char* name;
    std::string contents;
    int files;
    long reads;
  } kShapes[] = {
      {"2 KiB without a block: one read each", std::string(2047, 'x') + "\n", 50, 50},
      {"4 MiB, the block at its head: none past it", "/*\nA\n*/\n" + std::string(4 << 20, 'x'), 1, 1},
  };
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const ScopedTempDir scratch;
    for (int index = 0; index < shape.files; ++index)
      WriteWholeFile(scratch.Path() / std::to_string(index), shape.contents);
    const Folder listing(::opendir(scratch.Path().c_str()));
    TestOutput output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const ScopedReadTrap counted(ReadTrap::kCountAll);
    {
      DepthRule deep = DepthRule::Fixed(1, 0);
      EntryWalk walk(listing.get(), output, 1, deep, ReadAheadArea(), kTrappedCalls);
      while (const FolderEntry* entry = walk.Next()) BodyLines(*entry);
    }
    EXPECT_EQ(trappedCalls, shape.reads);
  }
  // Entries open without blocking on a pipe or taking a terminal, and statx asks the kernel, not a
  // server, for no more than it needs.
  EXPECT_EQ(openFlags, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  EXPECT_EQ(statxFlags, AT_EMPTY_PATH | AT_STATX_DONT_SYNC);
  EXPECT_EQ(statxMask, STATX_TYPE | STATX_SIZE | STATX_INO);
}

// A fresh ext2 file system, whose listings give no entry types, mounted on a new folder for the life
// of the object; Mounted() is false where that cannot be done (without root or loop devices).
class TypelessFileSystem {
 public:
  explicit TypelessFileSystem(const fs::path& folder) : folder_(folder.string()) {
    fs::create_directory(folder);
    const std::string image = folder_ + ".img";
    const std::string commands = "truncate -s 16M '" + image + "' && mkfs.ext2 -q -F -O ^filetype '" + image +
                                 "' && mount -o loop '" + image + "' '" + folder_ + "'";
    mounted_ = std::system((commands + " 2>/dev/null").c_str()) == 0;
    if (mounted_) fs::remove(folder / "lost+found");
  }
  TypelessFileSystem(const TypelessFileSystem&) = delete;
  TypelessFileSystem& operator=(const TypelessFileSystem&) = delete;
  ~TypelessFileSystem() {
    if (mounted_) {
      EXPECT_EQ(std::system(("umount '" + folder_ + "'").c_str()), 0);
    }
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

TEST(EntryWalkTest, ReadersReadEveryEntryThatMayHoldLines) {
  // Deep, the walk leaves the entries worth reading ahead to its readers: deep throughout, most of
  // them; deep and shallow in turn, many of those handed over while deep. A reader left waiting
  // for work that has come, or for the walk to turn deep again, hangs it.
  constexpr int kFiles = 1000;
  const struct {
    const char* name;
    bool links;     // the folder holds links to the files, which its listing calls links
    bool typeless;  // on a file system whose listings give no entry types
    int turn;       // asks deep, then as many shallow, in turn; 0 for deep throughout
    int processors;
    int leastReads;  // by the readers
  } kWalks[] = {
      {"files, deep", false, false, 0, 1, kFiles / 2},
      {"links, deep", true, false, 0, 1, kFiles / 2},
      {"files, deep and shallow in turn, no reader while shallow", false, false, 16, 1, kFiles / 4},
      {"files, deep and shallow in turn, one reader while shallow", false, false, 16, 2, kFiles / 4},
      // Shallow past what went listed while deep, on one processor.
      {"files, deep for 600, then shallow, no reader while shallow", false, false, 600, 1, kFiles / 4},
      // Last, as it skips where it cannot mount.
      {"files of no listed type, deep", false, true, 0, 1, kFiles / 2},
  };
  for (const auto& walkCase : kWalks) {
    SCOPED_TRACE(walkCase.name);
    const ScopedTempDir scratch;
    const fs::path folder = scratch.Path() / "in", targets = scratch.Path() / "targets";
    std::unique_ptr<TypelessFileSystem> typeless;
    if (walkCase.typeless) {
      typeless = std::make_unique<TypelessFileSystem>(folder);
      if (!typeless->Mounted())
        GTEST_SKIP() << "cannot loop-mount an ext2 file system without entry types here";
    }
    fs::create_directories(folder);
    if (walkCase.links) fs::create_directory(targets);
    WriteNumberedFiles(folder, kFiles, "", walkCase.links ? targets : fs::path());
    const ScopedReadTrap readsAhead(ReadTrap::kCount);
    const DepthRule depth = DepthRule::Fixed(walkCase.turn > 0 ? walkCase.turn : 1, walkCase.turn);
    EXPECT_EQ(WalkNumberedFiles(folder, depth, walkCase.processors), kFiles);
    // Each entry is read once: by a reader, or by this thread.
    EXPECT_GE(trappedCalls, walkCase.leastReads);
    EXPECT_LE(trappedCalls, kFiles);
  }
}

TEST(EntryWalkTest, EndsCleanlyWithAnyNumberOfReaders) {
  // An entry that does not open ends the walk with what it still holds. More readers than a walk
  // runs are asked for too.
  const ScopedTempDir scratch;
  WriteNumberedFiles(scratch.Path(), 30);
  fs::create_symlink(scratch.Path() / "nowhere", scratch.Path() / "gone");
  for (const int processors : {2, 64}) {
    SCOPED_TRACE(std::to_string(processors) + " processors");
    const Folder folder(::opendir(scratch.Path().c_str()));
    TestOutput output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    DepthRule storage;
    EntryWalk walk(folder.get(), output, processors, storage, ReadAheadArea());
    const FolderEntry* entry;
    while ((entry = walk.Next()) != nullptr && entry->state != EntryState::kNotOpened)
      EXPECT_EQ(BodyLines(*entry), std::string("\t").append(entry->name + 1).append("\n"));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, "gone");
  }
}

TEST(EntryWalkTest, BudgetGivesItsPagesAndNoMore) {
  // On a budget of three pages, each step takes a page (T, or x where none is left) or gives the last
  // one taken back (-), then tells whether a page is left (r) or not (.).
  static char area[3 * LinePage::kSize + 100];
  Budget budget(area, sizeof area);
  std::set<LinePage*> held;
  std::vector<LinePage*> taken;
  std::string steps;
  for (const char step : std::string("TTTT-TT---TTTT")) {
    LinePage* const page = step != '-' ? budget.Take() : taken.empty() ? nullptr : taken.back();
    if (step == '-' && page != nullptr) {
      page->next = nullptr;
      budget.Give(page);
      held.erase(page);
      taken.pop_back();
    } else if (page != nullptr && held.insert(page).second && page >= reinterpret_cast<LinePage*>(area) &&
               page + 1 <= reinterpret_cast<LinePage*>(area + sizeof area)) {
      taken.push_back(page);
    }
    steps += step == '-' ? '-' : page != nullptr ? 'T' : 'x';
    steps += budget.HasRoom(LinePage::kSize) ? 'r' : '.';
  }
  EXPECT_EQ(steps, "TrTrT.x.-rT.x.-r-r-rTrTrT.x.");
  EXPECT_EQ(taken.size(), 3u) << "a page given twice, or outside the area";
}

TEST(EntryWalkTest, LinesCopiedAheadFillEachPageToItsLastByte) {
  // Room asked for and filled to its end, as a copy's scan may fill its slack: every byte kept.
  static char area[1 << 20];
  Budget budget(area, sizeof area);
  LineBuffer lines;
  lines.Reset(budget);
  std::string written, held;
  // Body lines that leave 72 bytes of a page, then one that takes 73 with its tab and line feed.
  for (const std::size_t size : {1000, 1000, 1000, 1000, 71}) {
    WriteBlockLine(lines, std::string(size, 'b'));
    written.append("\t").append(size, 'b').append("\n");
  }
  for (int reserved = 0; reserved < 40; ++reserved) {
    char* const at = lines.Reserve(2048);
    std::memset(at, 'a' + reserved % 26, 2048);
    lines.Commit(at + 2048);
    written.append(2048, static_cast<char>('a' + reserved % 26));
  }
  for (const LinePage* page = lines.Pages(); page != nullptr; page = page->next) {
    EXPECT_LE(page->used, sizeof page->bytes) << "lines past their page";
    held.append(page->bytes, page->used);
  }
  EXPECT_TRUE(held == written);
}

}  // namespace
