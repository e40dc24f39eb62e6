// Counts heap allocations of the whole program: a benchmark links this in to show that a code path
// allocates nothing.
#pragma once
#include <atomic>
#include <cstddef>

namespace torv::bench {
extern std::atomic<std::size_t> g_allocations;
}
