// The test binary's own operator new (state_test.cpp) also keeps the largest request.
#pragma once

#include <cstddef>

namespace kavrin::test {

// The largest single allocation since the last call.
size_t take_largest_allocation();

}  // namespace kavrin::test
