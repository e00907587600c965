// File format shared by the lifter test harness and the guest runner: a case (compiled code,
// its function table, the initial context and guest memory, scripted service behaviour) and
// its result (final context, the recorded service calls, watched memory).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/guest_abi.h"

namespace kavrin::harness {

inline constexpr uint32_t kNoValue = 0xFFFFFFFFu;

struct FunctionEntry {
  uint32_t va = 0;
  uint32_t offset = 0;  // within the code blob
};

struct MemoryBlock {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

struct MemoryWatch {
  uint32_t address = 0;
  uint32_t length = 0;
};

// What a service does when called with (slot, first argument). Fields at kNoValue are left alone.
struct ServiceScript {
  uint32_t slot = 0;
  uint32_t arg = kNoValue;  // kNoValue matches any argument
  uint32_t ret_pop = kNoValue;  // return like RET n: eip := [esp], esp += 4 + ret_pop
  uint32_t set_exit_reason = kNoValue;
  uint32_t set_eip = kNoValue;
  uint32_t set_esp = kNoValue;
  uint32_t set_eax = kNoValue;
  uint32_t set_ebx = kNoValue;
};

struct ServiceCall {
  uint32_t slot = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t exit_reason = 0;  // on entry
  uint32_t gpr[8] = {};      // the context's registers on entry
};

struct GuestCase {
  uint32_t arch = 1;  // AotArch code: 1 x86-64, 2 AArch64
  // Its call_first and call_count give the range of run-time call entries, which the runner
  // fills with the case's functions (by default none: every such call goes to call_va).
  GuestContext context;
  uint32_t entry_va = 0;
  std::vector<FunctionEntry> functions;
  std::vector<uint8_t> code;
  std::vector<MemoryBlock> memory;
  std::vector<MemoryWatch> watches;
  std::vector<ServiceScript> scripts;
};

struct GuestResult {
  GuestContext context;
  std::vector<ServiceCall> calls;
  std::vector<MemoryBlock> memory;  // one per watch
};

namespace detail {

inline void put(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) { put(out, &v, 4); }

struct Reader {
  const std::vector<uint8_t>& in;
  size_t pos = 0;
  bool ok = true;
  void get(void* p, size_t n) {
    if (!ok || in.size() - pos < n) {
      ok = false;
      std::memset(p, 0, n);
      return;
    }
    std::memcpy(p, in.data() + pos, n);
    pos += n;
  }
  uint32_t u32() {
    uint32_t v = 0;
    get(&v, 4);
    return v;
  }
  std::vector<uint8_t> bytes(uint32_t n) {
    if (!ok || in.size() - pos < n) {
      ok = false;
      return {};
    }
    std::vector<uint8_t> v(in.begin() + pos, in.begin() + pos + n);
    pos += n;
    return v;
  }
};

}  // namespace detail

inline std::vector<uint8_t> serialize(const GuestCase& c) {
  std::vector<uint8_t> out;
  detail::put32(out, 0x4354564Bu);
  detail::put32(out, c.arch);
  detail::put(out, &c.context, sizeof c.context);
  detail::put32(out, c.entry_va);
  detail::put32(out, static_cast<uint32_t>(c.functions.size()));
  for (const auto& f : c.functions) detail::put(out, &f, sizeof f);
  detail::put32(out, static_cast<uint32_t>(c.code.size()));
  detail::put(out, c.code.data(), c.code.size());
  detail::put32(out, static_cast<uint32_t>(c.memory.size()));
  for (const auto& m : c.memory) {
    detail::put32(out, m.address);
    detail::put32(out, static_cast<uint32_t>(m.bytes.size()));
    detail::put(out, m.bytes.data(), m.bytes.size());
  }
  detail::put32(out, static_cast<uint32_t>(c.watches.size()));
  for (const auto& w : c.watches) detail::put(out, &w, sizeof w);
  detail::put32(out, static_cast<uint32_t>(c.scripts.size()));
  for (const auto& s : c.scripts) detail::put(out, &s, sizeof s);
  return out;
}

inline bool deserialize(const std::vector<uint8_t>& in, GuestCase& c) {
  detail::Reader r{in};
  if (r.u32() != 0x4354564Bu) return false;
  c.arch = r.u32();
  r.get(&c.context, sizeof c.context);
  c.entry_va = r.u32();
  c.functions.resize(r.u32() & 0xFFFFF);
  for (auto& f : c.functions) r.get(&f, sizeof f);
  c.code = r.bytes(r.u32());
  c.memory.resize(r.u32() & 0xFFFF);
  for (auto& m : c.memory) {
    m.address = r.u32();
    m.bytes = r.bytes(r.u32());
  }
  c.watches.resize(r.u32() & 0xFFFF);
  for (auto& w : c.watches) r.get(&w, sizeof w);
  c.scripts.resize(r.u32() & 0xFFFF);
  for (auto& s : c.scripts) r.get(&s, sizeof s);
  return r.ok;
}

inline std::vector<uint8_t> serialize(const GuestResult& res) {
  std::vector<uint8_t> out;
  detail::put(out, &res.context, sizeof res.context);
  detail::put32(out, static_cast<uint32_t>(res.calls.size()));
  for (const auto& call : res.calls) detail::put(out, &call, sizeof call);
  detail::put32(out, static_cast<uint32_t>(res.memory.size()));
  for (const auto& m : res.memory) {
    detail::put32(out, m.address);
    detail::put32(out, static_cast<uint32_t>(m.bytes.size()));
    detail::put(out, m.bytes.data(), m.bytes.size());
  }
  return out;
}

inline bool deserialize(const std::vector<uint8_t>& in, GuestResult& res) {
  detail::Reader r{in};
  r.get(&res.context, sizeof res.context);
  res.calls.resize(r.u32() & 0xFFFFF);
  for (auto& call : res.calls) r.get(&call, sizeof call);
  res.memory.resize(r.u32() & 0xFFFF);
  for (auto& m : res.memory) {
    m.address = r.u32();
    m.bytes = r.bytes(r.u32());
  }
  return r.ok;
}

// A batch: the count, then each serialised case (or result) behind its byte length.
template <typename T>
std::vector<uint8_t> serialize(const std::vector<T>& items) {
  std::vector<uint8_t> out;
  detail::put32(out, static_cast<uint32_t>(items.size()));
  for (const T& item : items) {
    const std::vector<uint8_t> one = serialize(item);
    detail::put32(out, static_cast<uint32_t>(one.size()));
    detail::put(out, one.data(), one.size());
  }
  return out;
}

template <typename T>
bool deserialize(const std::vector<uint8_t>& in, std::vector<T>& items) {
  detail::Reader r{in};
  items.resize(r.u32() & 0xFFFFF);
  for (T& item : items) {
    const std::vector<uint8_t> one = r.bytes(r.u32());
    if (!r.ok || !deserialize(one, item)) return false;
  }
  return r.ok;
}

// Many cases over one code blob, run one after another in one runner process on one guest
// memory: each case brings the memory it reads; what earlier cases left elsewhere stays. For
// tables of thousands of cases, where a copy of the code per case would not do.
struct GuestBatch {
  uint32_t arch = 1;
  std::vector<FunctionEntry> functions;
  std::vector<uint8_t> code;
  std::vector<GuestCase> cases;  // their own code and function lists are ignored
};

inline constexpr uint32_t kBatchMagic = 0x4254564Bu;

inline std::vector<uint8_t> serialize(const GuestBatch& batch) {
  std::vector<uint8_t> out;
  detail::put32(out, kBatchMagic);
  detail::put32(out, batch.arch);
  detail::put32(out, static_cast<uint32_t>(batch.functions.size()));
  for (const auto& f : batch.functions) detail::put(out, &f, sizeof f);
  detail::put32(out, static_cast<uint32_t>(batch.code.size()));
  detail::put(out, batch.code.data(), batch.code.size());
  detail::put32(out, static_cast<uint32_t>(batch.cases.size()));
  for (const auto& c : batch.cases) {
    GuestCase bare;
    bare.arch = c.arch;
    bare.context = c.context;
    bare.entry_va = c.entry_va;
    bare.memory = c.memory;
    bare.watches = c.watches;
    bare.scripts = c.scripts;
    const std::vector<uint8_t> one = serialize(bare);
    detail::put32(out, static_cast<uint32_t>(one.size()));
    detail::put(out, one.data(), one.size());
  }
  return out;
}

inline bool deserialize(const std::vector<uint8_t>& in, GuestBatch& batch) {
  detail::Reader r{in};
  if (r.u32() != kBatchMagic) return false;
  batch.arch = r.u32();
  batch.functions.resize(r.u32() & 0xFFFFF);
  for (auto& f : batch.functions) r.get(&f, sizeof f);
  batch.code = r.bytes(r.u32());
  batch.cases.resize(r.u32() & 0xFFFFFF);
  for (auto& c : batch.cases) {
    const std::vector<uint8_t> one = r.bytes(r.u32());
    if (!r.ok || !deserialize(one, c)) return false;
  }
  return r.ok;
}

inline bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

inline bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace kavrin::harness
