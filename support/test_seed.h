// The seed of a test program's random inputs: read once, printed once, so that a failing run can
// be replayed. ALAC_TEST_SEED=N (or a program's own --seed N, through set_test_seed) gives it;
// otherwise it comes from std::random_device.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace alac_test {

namespace detail {
struct SeedSlot {
  bool set = false;
  uint32_t value = 0;
};
inline SeedSlot& seed_slot() {
  static SeedSlot slot;
  return slot;
}
}  // namespace detail

// Fixes the seed before the first test_seed() call.
inline void set_test_seed(uint32_t seed) {
  detail::seed_slot() = {true, seed};
}

inline uint32_t test_seed() {
  detail::SeedSlot& slot = detail::seed_slot();
  static bool printed = false;
  if (!slot.set) {
    const char* text = std::getenv("ALAC_TEST_SEED");
    slot = {true, text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0))
                                  : std::random_device{}()};
  }
  if (!printed) {
    printed = true;
    std::printf("random seed %u (replay with ALAC_TEST_SEED=%u)\n", slot.value, slot.value);
    std::fflush(stdout);
  }
  return slot.value;
}

}  // namespace alac_test
