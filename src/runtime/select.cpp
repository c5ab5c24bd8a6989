/*
 * Keeps one generator per thread, seeded on first use, so shuffling branches needs no lock.
 */
#include <random>

#include "runtime/select.hpp"

namespace tarnwick::runtime::detail {

std::minstd_rand& select_rng() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng;
}

}  // namespace tarnwick::runtime::detail
