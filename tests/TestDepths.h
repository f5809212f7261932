// Depth rules for tests: deep throughout, and deep and shallow in turn. Deep, the walk leaves its
// readers every entry they may fetch, so that which thread fetches an entry is certain.
#pragma once

#include <cstdint>

#include "DepthPolicy.h"

/// Deep throughout.
inline constexpr DepthRule kDeepThroughout{nullptr, [](void*, std::int64_t) noexcept {},
                                           [](void*) noexcept { return true; }};

/// Deep for the first 16 asks of the one walk it is handed to, then shallow and deep in turn.
class DeepAndShallowInTurn {
 public:
  DepthRule Rule() noexcept {
    return {&asked_, [](void*, std::int64_t) noexcept {},
            [](void* asked) noexcept { return (*static_cast<std::uint64_t*>(asked))++ / 16 % 2 == 0; }};
  }

 private:
  std::uint64_t asked_ = 0;
};
