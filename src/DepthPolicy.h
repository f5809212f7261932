// How deep a walk reads ahead: the policy that follows the storage from how long the work on each
// recent entry took, and the rule a walk is handed, which follows the policy or a fixed schedule.
//
// The policy holds no thread and reads no clock. The fetcher times its work on each entry (open,
// statx and first read, on whichever thread fetches it), and the walk hands the policy that time,
// or kNotTimed where the time went to something else: a fresh buffer's first page faults, or
// waiting for the output to be written.
//
// The numbers were measured on this project's test machine with bench/run:
// - kSlowNanoseconds: on the warm "small" corpus, 99.5% of entries took 10 µs or less, and a few up
//   to 250 µs when the machine was busy; after the caches were emptied ("cold small" rows), every
//   entry took over 50 µs, most 100 to 250 µs.
// - kWindow, kSlowToGoDeep and kSlowToGoShallow: a cold walk goes deep within a few dozen entries,
//   which the "cold small" rows need to stay near the floor with 16 threads, while the odd slow
//   call of a busy machine does not take a warm one deep and back ("small" rows); the gap between
//   the two keeps it from switching back and forth.
#pragma once

#include <cstddef>
#include <cstdint>

/// Says whether the walk should read ahead deep, from the times of the recent entries.
class DepthPolicy {
 public:
  /// Stands for an entry whose time says nothing of the storage.
  static constexpr std::int64_t kNotTimed = -1;
  /// Work on an entry that takes longer than this waited on the storage.
  static constexpr std::int64_t kSlowNanoseconds = 50000;
  /// How many of the last timed entries count.
  static constexpr int kWindow = 32;
  /// Slow entries among them that take a shallow walk deep...
  static constexpr int kSlowToGoDeep = 8;
  /// ...and that a deep walk must come down to before it turns shallow.
  static constexpr int kSlowToGoShallow = 1;

  /// Counts one more entry, whose work took \a nanoseconds, or kNotTimed.
  void Count(std::int64_t nanoseconds) noexcept;

  /// Returns true while the entries counted ask for a deep walk; false before any.
  bool Deep() const noexcept { return deep_; }

 private:
  static_assert(kWindow == 32, "the window is the bits of recentSlow_");
  std::uint32_t recentSlow_ = 0;  // a bit for each of the last kWindow timed entries: set if slow
  // The bits set in recentSlow_, counted as they come: a builtin popcount can be a call into
  // libgcc_s, a library the tool must not need.
  int recentSlowCount_ = 0;
  bool deep_ = false;
};

/// What decides how deep a walk reads ahead, asked by the main thread alone: the policy that follows
/// the storage, as the tool's run does, or a fixed schedule, which tests and bench/run's fixed
/// designs hand a run instead.
class DepthRule {
 public:
  /// Follows the storage.
  DepthRule() noexcept = default;
  /// Deep for \a deepAsks asks, then shallow for \a shallowAsks, in turn; deep throughout where
  /// \a shallowAsks is 0, shallow throughout where \a deepAsks is 0.
  static DepthRule Fixed(std::uint64_t deepAsks, std::uint64_t shallowAsks) noexcept {
    DepthRule rule;
    rule.fixed_ = true;
    rule.deepAsks_ = deepAsks;
    rule.shallowAsks_ = shallowAsks;
    return rule;
  }

  /// Counts one more entry, whose work took \a nanoseconds, or DepthPolicy::kNotTimed.
  void Count(std::int64_t nanoseconds) noexcept {
    if (!fixed_) policy_.Count(nanoseconds);
  }
  /// Returns true if the walk is to read ahead deep; asked as the walk starts and before it hands
  /// over each entry.
  bool Deep() noexcept {
    if (!fixed_) return policy_.Deep();
    // Counted round each turn, without a division: on 32-bit processors one of 64 bits is a call
    // into libgcc_s, a library the tool must not need.
    if (asked_ == deepAsks_ + shallowAsks_) asked_ = 0;
    return asked_++ < deepAsks_;
  }

 private:
  DepthPolicy policy_;
  bool fixed_ = false;
  std::uint64_t deepAsks_ = 0;
  std::uint64_t shallowAsks_ = 0;
  std::uint64_t asked_ = 0;
};
