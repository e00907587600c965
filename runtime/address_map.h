// A flat hash map from nonzero 32-bit keys (guest addresses, sizes) to 32-bit values: the heap's
// per-call lookups without a node allocation or a tree walk each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

namespace kavrin {

class AddressMap {
 public:
  AddressMap() : slots_(16) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  size_t count(uint32_t key) const { return find(key) != nullptr ? 1 : 0; }

  const uint32_t* find(uint32_t key) const {
    for (size_t i = home(key);; i = next(i)) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == 0) return nullptr;
    }
  }
  uint32_t* find(uint32_t key) { return const_cast<uint32_t*>(static_cast<const AddressMap*>(this)->find(key)); }

  uint32_t at(uint32_t key) const {
    const uint32_t* value = find(key);
    if (value == nullptr) throw std::out_of_range("AddressMap::at");
    return *value;
  }

  // Key 0 is the empty-slot marker and cannot be stored.
  void set(uint32_t key, uint32_t value) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t i = home(key);
    for (; slots_[i].key != 0; i = next(i)) {
      if (slots_[i].key == key) {
        slots_[i].value = value;
        return;
      }
    }
    slots_[i] = Slot{key, value};
    ++count_;
  }

  bool erase(uint32_t key) {
    size_t i = home(key);
    for (; slots_[i].key != key; i = next(i)) {
      if (slots_[i].key == 0) return false;
    }
    // Backward-shift deletion keeps every probe chain unbroken without tombstones.
    for (size_t j = next(i);; j = next(j)) {
      if (slots_[j].key == 0) break;
      const size_t h = home(slots_[j].key);
      const bool movable = (j > i) ? (h <= i || h > j) : (h <= i && h > j);
      if (movable) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --count_;
    return true;
  }

  // Key order, for reports and comparisons.
  std::map<uint32_t, uint32_t> sorted() const {
    std::map<uint32_t, uint32_t> out;
    for (const Slot& s : slots_) {
      if (s.key != 0) out.emplace(s.key, s.value);
    }
    return out;
  }

 private:
  struct Slot {
    uint32_t key = 0;
    uint32_t value = 0;
  };
  size_t home(uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }
  size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    count_ = 0;
    for (const Slot& s : old) {
      if (s.key != 0) set(s.key, s.value);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  int shift_ = 28;  // 32 - log2(slot count)
};

}  // namespace kavrin
