// Reader threads that do numbered jobs ahead of the thread that owns them, which takes the jobs back
// in their order.
//
// Jobs are numbered from 0 in the order the owner takes them back. Under the pool's own lock, a
// claim counter and a state per job: a reader claims the lowest job below the limit that is meant
// for readers and not claimed yet, or, where the owner asks for the last first, the highest, while
// the worker says jobs may be claimed; does it without the lock; and marks it done.
// The owner takes the jobs back in order: a job no reader claimed becomes its own, so that it never
// waits for a job nobody took; for a job a reader holds, it waits until the reader is done. The
// owner never does a job ahead itself: a job it took back may end the run, and one thread would
// never have begun the jobs after it.
//
// The limit is one value, moved only by the owner as it takes jobs back.
//
// Waits, each for one condition under the pool's lock:
// - a reader waits on jobCame_ until a job is there to claim (or the pool stops). Whoever may have
//   made one claimable wakes one idle reader where one is: the owner as it takes a job back (it
//   moves the limit, and the worker may have room again), and a reader as it claims one, for the
//   next;
// - the owner waits on jobDone_ until the job it takes back is done; the reader that finishes that
//   job wakes it.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstdint>

#include "Bounds.h"
#include "Threads.h"

/// Up to kMostReaders threads that do the jobs of a Worker, which has
///   bool ForReaders(std::uint64_t job) const noexcept;  // whether readers may do the job
///   bool MayClaim() noexcept;  // whether readers may claim a job now
///   void DoJob(int reader, std::uint64_t job) noexcept;  // does it
/// ForReaders() and MayClaim() are called with the pool's lock held, the first for a job below the
/// limit; DoJob() without it, by reader 0, 1, ... as numbered when they start.
template <typename Worker, int kMostReaders>
class ReaderPool {
 public:
  /// How many jobs past the last one taken back readers may claim: as far as a deep walk lists.
  static constexpr std::uint64_t kMostAhead = kDeepWindow;

  /// Readers for \a worker, none started yet.
  explicit ReaderPool(Worker& worker) noexcept : worker_(worker) {}
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;
  /// Stops the readers.
  ~ReaderPool() { Stop(); }

  // The owner's calls.

  /// Starts readers, where threads can be had, until \a wanted run (at most kMostReaders), unless
  /// the pool was stopped; returns how many run.
  int Start(int wanted) noexcept EXCLUDES(mutex_) {
    wanted = std::min(wanted, kMostReaders);
    ScopedLock lock(mutex_);
    // A reader started here waits for the lock, then takes its number.
    while (started_ < wanted && !stopping_ && StartThread(threads_[started_], Run, this)) ++started_;
    return started_;
  }
  /// Returns how many readers run.
  int Started() const noexcept { return started_; }

  /// Takes job \a job back, the jobs before it taken back already, while readers may claim jobs
  /// below \a limit, the last first if \a fromLast: returns true once a reader has done it, false if
  /// none claimed it, which makes it the owner's.
  bool TakeBack(std::uint64_t job, std::uint64_t limit, bool fromLast) noexcept EXCLUDES(mutex_) {
    ScopedLock lock(mutex_);
    if (fromLast != fromLast_) {
      fromLast_ = fromLast;
      claimNext_ = taken_;
    }
    // No job is claimed as far ahead as kMostAhead, whose state would be this one's.
    limit_ = std::min(limit, job + kMostAhead);
    WakeLocked();
    State& state = states_[job % kMostAhead];
    const bool claimed = state != State::kOpen;
    while (state == State::kClaimed) {
      waitingFor_ = job;
      jobDone_.Wait(mutex_);
    }
    waitingFor_ = kNoJob;
    // The state is the next job's that falls on it, which is not claimed yet.
    state = State::kOpen;
    taken_ = job + 1;
    limit_ = std::min(limit, taken_ + kMostAhead);
    WakeLocked();
    return claimed;
  }

  /// Ends every reader once it has done its job, and waits for it.
  void Stop() noexcept EXCLUDES(mutex_) {
    {
      ScopedLock lock(mutex_);
      stopping_ = true;
      jobCame_.Broadcast();
    }
    for (int reader = 0; reader < started_; ++reader) JoinThread(threads_[reader]);
    started_ = 0;
  }

 private:
  enum class State : unsigned char { kOpen, kClaimed, kDone };
  static constexpr std::uint64_t kNoJob = UINT64_MAX;

  /// Returns true if a job is there to claim, and sets claimNext_ to it: the first or the last
  /// not claimed yet that is for readers.
  bool ClaimableLocked() noexcept REQUIRES(mutex_) {
    if (!worker_.MayClaim()) return false;
    if (fromLast_) {
      for (std::uint64_t job = limit_; job > taken_;) {
        if (OpenForReadersLocked(--job)) {
          claimNext_ = job;
          return true;
        }
      }
      return false;
    }
    claimNext_ = std::max(claimNext_, taken_);
    while (claimNext_ < limit_ && !OpenForReadersLocked(claimNext_)) ++claimNext_;
    return claimNext_ < limit_;
  }
  /// Returns true if \a job, below the limit, is not claimed and is for readers.
  bool OpenForReadersLocked(std::uint64_t job) const noexcept REQUIRES(mutex_) {
    return states_[job % kMostAhead] == State::kOpen && worker_.ForReaders(job);
  }

  /// Wakes an idle reader, where one is, if a job is there to claim.
  void WakeLocked() noexcept REQUIRES(mutex_) {
    if (idle_ > 0 && ClaimableLocked()) jobCame_.Signal();
  }

  /// Claims the job at claimNext_, which ClaimableLocked() found, and does it as \a reader, without
  /// the lock.
  void DoJobLocked(int reader) noexcept REQUIRES(mutex_) {
    const std::uint64_t job = claimNext_;
    if (!fromLast_) ++claimNext_;
    State& state = states_[job % kMostAhead];
    state = State::kClaimed;
    mutex_.Unlock();
    worker_.DoJob(reader, job);
    mutex_.Lock();
    state = State::kDone;
    if (waitingFor_ == job) jobDone_.Signal();
  }

  static void* Run(void* pool) noexcept {
    ReaderPool& self = *static_cast<ReaderPool*>(pool);
    ScopedLock lock(self.mutex_);
    const int reader = self.numbered_++;
    for (;;) {
      while (!self.stopping_ && !self.ClaimableLocked()) {
        ++self.idle_;
        self.jobCame_.Wait(self.mutex_);
        --self.idle_;
      }
      if (self.stopping_) return nullptr;
      self.DoJobLocked(reader);
    }
  }

  Worker& worker_;
  // The owner only.
  pthread_t threads_[kMostReaders];
  int started_ = 0;

  Mutex mutex_;
  Condition jobCame_;  // idle readers wait here for a job to claim
  Condition jobDone_;  // the owner waits here for the job it takes back
  State states_[kMostAhead] GUARDED_BY(mutex_) = {};
  std::uint64_t taken_ GUARDED_BY(mutex_) = 0;            // the jobs before it are taken back
  std::uint64_t limit_ GUARDED_BY(mutex_) = 0;            // readers claim jobs below it
  std::uint64_t claimNext_ GUARDED_BY(mutex_) = 0;        // no job below it is left to claim
  std::uint64_t waitingFor_ GUARDED_BY(mutex_) = kNoJob;  // the job the owner waits for
  int idle_ GUARDED_BY(mutex_) = 0;                       // readers waiting on jobCame_
  int numbered_ GUARDED_BY(mutex_) = 0;                   // readers that have taken their number
  bool fromLast_ GUARDED_BY(mutex_) = false;              // readers claim the last claimable job first
  bool stopping_ GUARDED_BY(mutex_) = false;
};
