// A pthread call that fails ends the run with the internal error's message, as the README says.
#include <gtest/gtest.h>

#include <cerrno>

#include "Threads.h"

namespace {

TEST(ThreadsTest, AFailedThreadCallEndsTheRunWithItsMessage) {
  EXPECT_EXIT(CheckThreadCall(EINVAL, "pthread_mutex_lock"), ::testing::KilledBySignal(SIGABRT),
              "^docgleaner: internal error: pthread_mutex_lock failed\n");
  CheckThreadCall(0, "pthread_mutex_lock");
}

}  // namespace
