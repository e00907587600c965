// The order qsort gives: a stable merge sort over element indices, so that the elements stay
// where they lie while the comparator runs and move once at the end.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrin::msvcrt {

namespace detail {

template <typename After>
void merge_sort(std::vector<uint32_t>& order, std::vector<uint32_t>& left, uint32_t lo, uint32_t hi, After& after) {
  if (hi - lo < 2) return;
  const uint32_t mid = lo + (hi - lo) / 2;
  merge_sort(order, left, lo, mid, after);
  merge_sort(order, left, mid, hi, after);
  // Runs already in order cost one call, so sorted input takes count - 1 calls.
  if (!after(order[mid - 1], order[mid])) return;
  left.assign(order.begin() + lo, order.begin() + mid);
  const uint32_t left_size = mid - lo;
  uint32_t i = 0, j = mid, out = lo;
  while (i < left_size && j < hi) {
    // The pair just asked comes up again when both runs hold one element each.
    const bool asked = i == left_size - 1 && j == mid;
    if (asked || after(left[i], order[j])) {
      order[out++] = order[j++];
    } else {
      order[out++] = left[i++];
    }
  }
  while (i < left_size) order[out++] = left[i++];
}

}  // namespace detail

// The stable order of count elements: entry i of the result is the index of the element that
// goes to position i. after(a, b) answers whether element a, which lies before element b, goes
// after it (the comparator's answer above 0). Every pair is asked earlier element first, as an
// insertion sort by adjacent swaps asks, so for every comparator that orders consistently the
// result is that sort's, with at most count * ceil(log2 count) calls.
template <typename After>
std::vector<uint32_t> stable_order(uint32_t count, After after) {
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  std::vector<uint32_t> left;
  left.reserve(count / 2 + 1);
  detail::merge_sort(order, left, 0, count, after);
  return order;
}

}  // namespace kavrin::msvcrt
