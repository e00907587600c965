// The test binary's own operator new (state_test.cpp) also keeps the largest request.
#pragma once

#include <cstddef>

namespace kavrin::test {

// The largest single allocation since the last call.
size_t take_largest_allocation();
// Requests larger than `bytes` fail from now on, as on a host out of memory; 0 lifts the limit.
void fail_allocations_above(size_t bytes);

}  // namespace kavrin::test
