// Small guest programs for whole-runtime tests. Each guest function is an AOT image entry whose
// host code is a trampoline into a C++ body in this test binary; the bodies use the context and
// the service table exactly as generated code does (push the return address, call the service,
// check the exit reason, RET pops into EIP).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/aot_writer.h"
#include "core/guest_abi.h"
#include "core/pe.h"
#include "runtime/loader.h"
#include "tests/support/pe_builder.h"

namespace kavrin::test {

using GuestBody = void (*)(GuestContext*);

inline constexpr uint32_t kImageBase = 0x400000;
inline constexpr uint32_t kDataVa = 0x402000;  // a writable .data section of 4 KiB

// Host code that jumps to `body` with the context pointer untouched.
inline std::vector<uint8_t> trampoline_to(GuestBody body) {
  uint64_t target = reinterpret_cast<uint64_t>(body);
  std::vector<uint8_t> code;
#if defined(__aarch64__)
  for (uint32_t word : {0x58000050u, 0xd61f0200u}) {  // ldr x16, #8; br x16
    for (int i = 0; i < 4; ++i) code.push_back(uint8_t(word >> (8 * i)));
  }
#else
  code = {0x48, 0xb8};  // movabs rax, target; jmp rax
#endif
  for (int i = 0; i < 8; ++i) code.push_back(uint8_t(target >> (8 * i)));
#if !defined(__aarch64__)
  code.push_back(0xff);
  code.push_back(0xe0);
#endif
  return code;
}

// ---- What generated code does ---------------------------------------------------------------

inline uint8_t* guest_mem(GuestContext* c, uint32_t address) {
  return reinterpret_cast<uint8_t*>(c->memory_base) + address;
}
inline uint32_t load32(GuestContext* c, uint32_t address) {
  uint32_t v;
  std::memcpy(&v, guest_mem(c, address), 4);
  return v;
}
inline void store32(GuestContext* c, uint32_t address, uint32_t v) { std::memcpy(guest_mem(c, address), &v, 4); }
inline void push(GuestContext* c, uint32_t v) {
  c->gpr[kEsp] -= 4;
  store32(c, c->gpr[kEsp], v);
}
inline uint32_t pop(GuestContext* c) {
  uint32_t v = load32(c, c->gpr[kEsp]);
  c->gpr[kEsp] += 4;
  return v;
}
// RET imm16.
inline void ret(GuestContext* c, uint32_t imm = 0) {
  c->eip = pop(c);
  c->gpr[kEsp] += imm;
}
// CALL r/m: push the return address, call_va, exit check. True when the caller goes on.
inline bool call_indirect(GuestContext* c, uint32_t target, uint32_t return_address) {
  push(c, return_address);
  c->services->call_va(c, target);
  return c->exit_reason == 0;
}
// CALL [import slot].
inline bool call_import_slot(GuestContext* c, uint32_t index, uint32_t return_address) {
  push(c, return_address);
  c->services->call_import(c, index);
  return c->exit_reason == 0;
}
// JMP r/m: the transfer, then return at once.
inline void jump_indirect(GuestContext* c, uint32_t target) { c->services->call_va(c, target); }

// Guest memory shared between threads: atomic accesses, so that spinning loops see stores.
inline uint32_t vload(GuestContext* c, uint32_t a) {
  return __atomic_load_n(reinterpret_cast<uint32_t*>(guest_mem(c, a)), __ATOMIC_SEQ_CST);
}
inline void vstore(GuestContext* c, uint32_t a, uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(guest_mem(c, a)), v, __ATOMIC_SEQ_CST);
}
inline void vadd(GuestContext* c, uint32_t a, uint32_t v) {
  __atomic_fetch_add(reinterpret_cast<uint32_t*>(guest_mem(c, a)), v, __ATOMIC_SEQ_CST);
}

// A stdcall import call from 0x401F00; false when the thread is to stop.
inline bool api(GuestContext* c, uint32_t slot, std::initializer_list<uint32_t> args) {
  std::vector<uint32_t> words(args);
  for (auto it = words.rbegin(); it != words.rend(); ++it) push(c, *it);
  return call_import_slot(c, slot, 0x401F00);
}
#define API(...)                       \
  do {                                 \
    if (!api(c, __VA_ARGS__)) return;  \
  } while (0)

inline uint32_t eax(GuestContext* c) { return c->gpr[kEax]; }

// The exit report of a main function that returned `value` in EAX.
inline std::string returned_with(uint32_t value) {
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "Exit reason: Returned (detail=0x00000000, EAX=0x%08x, EIP=0xfffff000, ESP=0x7f7ffff0)\n", value);
  return buf;
}

// ---- Building the executable and its image --------------------------------------------------

struct GuestFunction {
  uint32_t va;
  GuestBody body;
};

struct GuestProgram {
  std::vector<PeBuilder::Import> imports;
  std::vector<GuestFunction> functions;  // the first is the entry point
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> data;  // placed in .data at their VAs
  std::vector<uint8_t> text = {0xC3};  // the file's .text at 0x401000 (never run)
};

inline std::vector<uint8_t> le32_bytes(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  }
  return out;
}
inline std::vector<uint8_t> cstr_bytes(const std::string& text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

inline PeBuilder::Import import_of(std::string dll, std::vector<std::string> names) {
  PeBuilder::Import imp{std::move(dll), {}};
  for (auto& n : names) imp.thunks.push_back(PeBuilder::Thunk::named(n));
  return imp;
}

// Writes `dir`/game.exe and `dir`/game.aot; answers their paths.
inline std::pair<std::string, std::string> write_program(const std::string& dir, const GuestProgram& program) {
  PeBuilder b;
  PeBuilder::Section text;
  text.name = ".text";
  text.rva = 0x1000;
  text.data = program.text;
  b.sections.push_back(text);
  PeBuilder::Section data;
  data.name = ".data";
  data.rva = kDataVa - kImageBase;
  data.characteristics = kData;
  data.data.assign(0x1000, 0);
  for (const auto& [va, bytes] : program.data) data.put(va - kImageBase, bytes);
  b.sections.push_back(data);
  b.entry_rva = program.functions.front().va - kImageBase;
  b.imports = program.imports;
  std::vector<uint8_t> exe = b.build();
  std::string exe_path = dir + "/game.exe";
  std::ofstream(exe_path, std::ios::binary).write(reinterpret_cast<const char*>(exe.data()), exe.size());

  auto pe = parse_pe32(exe);
  EXPECT_TRUE(pe.ok());
  std::string aot_path = dir + "/game.aot";
  int fd = ::open(aot_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  uint32_t entry = program.functions.front().va;
  auto writer = AotWriter::create(fd, host_aot_arch().value(), pe->sha1, entry, pe->image_base);
  EXPECT_TRUE(writer.ok());
  writer->record_imports(pe->imports);
  std::vector<GuestFunction> sorted = program.functions;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.va < b.va; });
  for (const GuestFunction& f : sorted) {
    CompiledFunction fn;
    fn.code = trampoline_to(f.body);
    fn.entry = f.va;
    EXPECT_TRUE(writer->append_function(f.va, f.va == entry, fn).ok());
  }
  EXPECT_TRUE(writer->finish().ok());
  ::close(fd);
  return {exe_path, aot_path};
}

}  // namespace kavrin::test
