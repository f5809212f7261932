// Depth rules for tests: deep throughout, and deep and shallow in turn. Deep, the walk leaves its
// readers every entry they may fetch, so that which thread fetches an entry is certain.
#pragma once

#include <cstdint>

#include "DepthPolicy.h"

/// Deep throughout.
inline constexpr DepthRule kDeepThroughout{nullptr, [](void*, std::int64_t) noexcept {},
                                           [](void*) noexcept { return true; }};

/// Deep for the first \a asksEach asks of the one walk it is handed to, then shallow and deep in turn.
class DeepAndShallowInTurn {
 public:
  explicit DeepAndShallowInTurn(std::uint64_t asksEach = 16) noexcept : asksEach_(asksEach) {}
  DepthRule Rule() noexcept {
    return {this, [](void*, std::int64_t) noexcept {},
            [](void* self) noexcept {
              auto& rule = *static_cast<DeepAndShallowInTurn*>(self);
              return rule.asked_++ / rule.asksEach_ % 2 == 0;
            }};
  }

 private:
  const std::uint64_t asksEach_;
  std::uint64_t asked_ = 0;
};
