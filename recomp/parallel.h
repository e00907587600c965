// A parallel loop for the recompiler's per-function passes: each index runs once, on one of up to
// `jobs` threads; what each writes goes to its own index, so results never depend on the count.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace kavrin {

// The threads to use for `count` pieces of work: `jobs`, or one per core for 0; never more
// threads than pieces, and at least one.
inline unsigned worker_count(unsigned jobs, size_t count) {
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(jobs, count)));
}

// Calls fn(i) for every i below `count` and returns when all calls have. One thread runs the
// loop itself; each other thread is started only for `grain` more indices, so small images (a
// test's few functions, lifted thousands of times) start no threads at all.
template <typename Fn>
void parallel_for(size_t count, unsigned jobs, Fn&& fn, size_t grain = 32) {
  const unsigned workers = worker_count(jobs, (count + grain - 1) / grain);
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) fn(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned t = 1; t < workers; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
}

}  // namespace kavrin
