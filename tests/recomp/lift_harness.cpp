/*
 * Turns guest x86 code into host code and runs it in a separate runner process, so that tests can
 * compare guest state afterwards. A LiftedProgram comes from snippets or a PE image by way of
 * lift_image, from hand-emitted operations through compile_emitted, or from an existing image file
 * through load_aot_program. run_case, run_cases and run_batch combine its code and function table
 * with guest cases, and run_runner exchanges them with the runner through temporary files.
 * Failures travel back as error strings, except in run_results_program, which uses gtest
 * assertions directly.
 */
#include "tests/recomp/lift_harness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "core/aot_writer.h"
#include "recomp/lifter/mod.h"

namespace kavrin::test {

namespace {

// Creates each target on first use and keeps it for the life of the process, so the returned
// reference stays valid across tests. A target that cannot be created aborts, since no caller
// could go on without it.
cg::Target& target_for(cg::Arch arch) {
  static std::unique_ptr<cg::Target> targets[2];
  auto& t = targets[arch == cg::Arch::X86_64 ? 0 : 1];
  if (!t) {
    auto created = cg::Target::create(arch);
    if (!created) std::abort();
    t = std::move(created.value());
  }
  return *t;
}

// The process id keeps test processes running in parallel apart, and the counter does the same for
// calls within one process.
std::string temp_path(const char* what) {
  static int counter = 0;
  return std::string(KAVRIN_BINARY_DIR) + "/tests/harness_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++) + "_" + what;
}

}  // namespace

const char* arch_name(cg::Arch arch) { return arch == cg::Arch::X86_64 ? "x86_64" : "aarch64"; }

std::vector<cg::Arch> runnable_arches() {
  std::vector<cg::Arch> arches = {cg::Arch::X86_64};
  // AArch64 counts as runnable only if a runner path was configured and that file is executable;
  // otherwise tests looping over this list cover x86_64 alone.
  if (std::string(KAVRIN_GUEST_RUNNER_AARCH64).size() && access(KAVRIN_GUEST_RUNNER_AARCH64, X_OK) == 0) {
    arches.push_back(cg::Arch::AArch64);
  }
  return arches;
}

PeBuilder snippet_builder(const SnippetProgram& program) {
  PeBuilder b;
  b.image_base = kImageBase;
  PeBuilder::Section text;
  text.name = ".text";
  text.rva = kTextVa - kImageBase;
  text.characteristics = kText;
  for (const auto& f : program.functions) text.put(f.va - kImageBase, f.bytes);
  // Data shares the .text section with the functions, so a snippet's jump tables and constants are
  // placed by address just like code.
  for (const auto& [va, bytes] : program.data) text.put(va - kImageBase, bytes);
  b.sections.push_back(text);
  b.imports = program.imports;
  // The first function listed is the entry point, so the order of program.functions matters.
  b.entry_rva = program.functions.empty() ? text.rva : program.functions.front().va - kImageBase;
  return b;
}

std::map<uint32_t, DiscoveredFunction> snippet_functions(const SnippetProgram& program) {
  std::map<uint32_t, DiscoveredFunction> functions;
  for (const auto& f : program.functions) {
    DiscoveredFunction d;
    d.entry = f.va;
    if (f.blocks.empty()) {
      // Without explicit blocks the whole function is one block, with an exclusive end: 7 bytes at
      // va give va to va + 7. A snippet with inner branch targets has to list its blocks itself.
      d.blocks[f.va] = DiscoveredBlock{f.va, f.va + static_cast<uint32_t>(f.bytes.size())};
    } else {
      for (const auto& [start, end] : f.blocks) d.blocks[start] = DiscoveredBlock{start, end};
    }
    functions[f.va] = d;
  }
  return functions;
}

Result<LiftedProgram, std::string> lift_snippets(const SnippetProgram& program, cg::Arch arch) {
  // The snippet goes through a real PE build and parse, but its functions and jump tables come
  // from the program description rather than from discovery.
  auto parsed = parse_pe32(snippet_builder(program).build());
  if (!parsed) return err("snippet executable: " + parsed.error().message());
  return lift_image(parsed.value(), snippet_functions(program), program.jump_tables, arch);
}

Result<LiftedProgram, std::string> lift_image(const PeImage& pe, const std::map<uint32_t, DiscoveredFunction>& functions,
                                              const std::vector<JumpTable>& jump_tables, cg::Arch arch) {
  LiftedProgram out;
  out.pe = pe;
  out.arch = arch;
  JumpTableMap tables;
  // Keyed by the address of the jump, so a second table for the same jump would replace the first.
  for (const auto& t : jump_tables) tables[t.jump_va] = t;
  // As the compile driver does: code several functions reach gets an entry of its own.
  std::map<uint32_t, DiscoveredFunction> all = functions;
  const ProgramGraphs graphs = program_graphs(pe, functions, tables);
  const std::vector<SharedEntry> shared = shared_entries(graphs, tables);
  // emplace leaves an existing function alone if a shared entry has the same address.
  for (const SharedEntry& s : shared) all.emplace(s.entry, shared_function(functions, s));
  EntrySet entries;
  // entries has to include the shared entries added above, because both program_flags and
  // lift_function receive it.
  for (const auto& [va, f] : all) entries.insert(va);
  const ProgramFlags program = program_flags(pe, graphs, shared, tables, entries);

  const std::string path = temp_path("image.bin");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return err(std::string("cannot create ") + path);
  // Closes and deletes the temporary image on every return below. It is declared before the
  // writer, so the descriptor is still open when the writer is destroyed.
  struct Closer {
    int fd;
    std::string path;
    ~Closer() {
      close(fd);
      unlink(path.c_str());
    }
  } closer{fd, path};

  const AotArch aot_arch = arch == cg::Arch::X86_64 ? AotArch::X86_64 : AotArch::AArch64;
  auto writer = AotWriter::create(fd, aot_arch, pe.sha1, pe.entry_va(), pe.image_base);
  if (!writer) return err("writer: " + writer.error().message());
  writer->record_imports(pe.imports);
  cg::CompileContext cctx;
  // The map is ordered, so functions are lifted and appended by ascending address.
  for (const auto& [va, f] : all) {
    auto lifted = lift_function(target_for(arch), cctx, pe, f, tables, entries, nullptr, &program);
    if (!lifted) {
      // A function with nothing decodable is skipped, not treated as an error, so out.compiled can
      // hold fewer functions than were passed in.
      if (std::holds_alternative<LiftError::NoDecodableInstructions>(lifted.error().kind)) continue;
      return err("lift: " + lifted.error().message());
    }
    // Appending must come before the move into out.compiled below, which empties the lifted
    // result.
    auto appended = writer->append_function(va, va == pe.entry_va(), lifted.value());
    if (!appended) return err("append: " + appended.error().message());
    out.compiled.push_back(std::move(lifted.value()));
  }
  auto finished = writer->finish();
  if (!finished) return err("finish: " + finished.error().message());
  auto checked = check_aot_file(fd);
  if (!checked) return err("image check: " + checked.error().message());
  out.contents = std::move(checked.value());
  const auto& code = out.contents.directory.section(AotSectionKind::Code);
  out.code.resize(code.size);
  // The code is copied into memory because the file disappears on return. A short read counts as
  // failure, and an empty section is not read at all.
  if (code.size && pread(fd, out.code.data(), code.size, static_cast<off_t>(code.offset)) != static_cast<ssize_t>(code.size)) {
    return err(std::string("cannot read the code section back"));
  }
  return out;
}

Result<LiftedProgram, std::string> compile_emitted(cg::Arch arch, const std::function<void(FunctionLifter&)>& emit,
                                                   uint32_t va) {
  // The lifter keeps pointers to these, so they are static and outlive it. Emitted code runs
  // without an image, jump tables or other entries.
  static const PeImage empty_pe;
  static const JumpTableMap no_tables;
  static const EntrySet no_entries;
  cg::CompileContext cctx;
  cg::FunctionBuilder b(target_for(arch), "emitted");
  FunctionLifter l;
  l.builder = &b;
  l.pe = &empty_pe;
  l.jump_tables = &no_tables;
  l.entries = &no_entries;
  declare_call_signatures(l);
  // The entry block loads the guest state and jumps to the body, where emit adds its operations.
  // The exit block merely returns: it stores no registers.
  l.exit_block = b.create_block();
  cg::Block body = b.create_block(va);
  b.switch_to_block(b.entry_block());
  emit_entry_loads(l);
  b.jump(body);
  b.switch_to_block(l.exit_block);
  b.ret();
  b.switch_to_block(body);
  emit(l);
  // If emit leaves the block open, pending flags, cached x87 values and general registers are
  // written back before the return; otherwise the runner would report stale state. An emit that
  // ends the block itself must do its own write-back.
  if (!b.is_terminated()) {
    flush_flag_record(l);
    flush_x87_cache(l);
    store_gprs(l);
    b.ret();
  }
  auto compiled = b.compile(cctx);
  if (!compiled) return err("compile: " + compiled.error());
  LiftedProgram out;
  out.arch = arch;
  out.code = cctx.last.code;
  // One function that starts at offset 0 and spans all the code, so function_table works as it
  // does for a lifted image.
  out.contents.functions.push_back({va, 0, static_cast<uint32_t>(out.code.size()), 0});
  return out;
}

harness::GuestCase default_case(uint32_t entry_va) {
  harness::GuestCase c;
  c.entry_va = entry_va;
  // Only registers are set up here. A test whose code returns has to supply the return address at
  // kStackTop itself.
  c.context.gpr[kEsp] = kStackTop;
  c.context.eip = entry_va;
  c.context.fs_base = 0x7E000000;
  return c;
}

harness::ServiceScript script_return(ServiceSlot slot, uint32_t arg, uint32_t pop_bytes, uint32_t eax) {
  harness::ServiceScript s;
  s.slot = static_cast<uint32_t>(slot);
  s.arg = arg;
  s.ret_pop = pop_bytes;
  s.set_eax = eax;
  return s;
}

Result<harness::GuestResult, std::string> run_case(const LiftedProgram& program, harness::GuestCase c) {
  std::vector<harness::GuestCase> one;
  one.push_back(std::move(c));
  auto results = run_cases(program, std::move(one));
  if (!results) return err(results.error());
  // front() exists because run_runner rejects a result count that differs from the number of
  // cases.
  return std::move(results.value().front());
}

namespace {

// Runs the runner on an input file's bytes; the results, or an error.
Result<std::vector<harness::GuestResult>, std::string> run_runner(cg::Arch arch, const std::vector<uint8_t>& input,
                                                                  size_t expected) {
  const std::string case_path = temp_path("cases.bin");
  const std::string result_path = temp_path("results.bin");
  if (!harness::write_file(case_path, input)) return err("cannot write " + case_path);
  std::vector<std::string> argv;
  if (arch == cg::Arch::X86_64) {
    argv = {KAVRIN_GUEST_RUNNER, case_path, result_path};
  } else {
    // The AArch64 runner is started through the emulator, with the same two file arguments.
    argv = {KAVRIN_QEMU_AARCH64, KAVRIN_GUEST_RUNNER_AARCH64, case_path, result_path};
  }
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if exec fails. _exit skips the parent's exit handlers and buffered output,
    // which the forked child has inherited.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(case_path.c_str());
  // Death by a signal fails here as well as a non-zero exit code. The message shows the raw wait
  // status, so on Linux exit code 127 appears as 32512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    unlink(result_path.c_str());
    return err(std::string("runner failed (") + arch_name(arch) + ", status " + std::to_string(status) + ")");
  }
  std::vector<uint8_t> bytes;
  std::vector<harness::GuestResult> results;
  // Checked in order: the file can be read, its contents parse, and there is one result for each
  // case sent.
  const bool ok = harness::read_file(result_path, bytes) && harness::deserialize(bytes, results) &&
                  results.size() == expected;
  unlink(result_path.c_str());
  if (!ok) return err(std::string("cannot read the runner's results"));
  return results;
}

std::vector<harness::FunctionEntry> function_table(const LiftedProgram& program) {
  std::vector<harness::FunctionEntry> out;
  for (const auto& f : program.contents.functions) out.push_back({f.va, f.code_offset});
  return out;
}

}  // namespace

Result<std::vector<harness::GuestResult>, std::string> run_cases(const LiftedProgram& program,
                                                                 std::vector<harness::GuestCase> cases) {
  // Each case carries its own copy of the code and function table. run_batch sends them once for
  // all cases, which keeps the input small when there are many.
  for (auto& c : cases) {
    c.arch = program.arch == cg::Arch::X86_64 ? 1 : 2;
    c.code = program.code;
    c.functions = function_table(program);
  }
  return run_runner(program.arch, harness::serialize(cases), cases.size());
}

Result<std::vector<harness::GuestResult>, std::string> run_batch(const LiftedProgram& program,
                                                                 std::vector<harness::GuestCase> cases) {
  harness::GuestBatch batch;
  batch.arch = program.arch == cg::Arch::X86_64 ? 1 : 2;
  batch.code = program.code;
  batch.functions = function_table(program);
  // Taken before the move, which leaves cases without its elements.
  const size_t count = cases.size();
  batch.cases = std::move(cases);
  return run_runner(program.arch, harness::serialize(batch), count);
}

std::vector<harness::MemoryBlock> image_memory(const PeImage& pe) {
  std::vector<harness::MemoryBlock> out;
  for (const PeSection& s : pe.sections) {
    harness::MemoryBlock m;
    m.address = pe.image_base + s.virtual_address;
    // Sized to the larger of the two and zeroed, so the part not backed by the file reads as zero.
    // A virtual size of 0x3000 with 0x200 raw bytes gives 0x200 bytes from the file and zeros up
    // to 0x3000.
    m.bytes.assign(std::max(s.virtual_size, s.raw_size), 0);
    if (s.raw_size && s.raw_offset < pe.data.size()) {
      // Clamped to the end of the file, so a section that claims more data than there is gets
      // zeros for the rest.
      const size_t n = std::min<size_t>(s.raw_size, pe.data.size() - s.raw_offset);
      std::copy_n(pe.data.begin() + s.raw_offset, n, m.bytes.begin());
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::map<std::string, uint32_t> export_vas(const PeImage& pe) {
  std::map<std::string, uint32_t> out;
  if (pe.data_directories.empty() || pe.data_directories[0].first == 0) return out;
  uint32_t dir[10] = {};
  if (!read_bytes_at_rva(pe, pe.data_directories[0].first, dir, sizeof dir)) return out;
  // Directory 0 is the PE export table: these are its counts of functions and names, then the RVAs
  // of the function, name and ordinal arrays.
  const uint32_t function_count = dir[5], name_count = dir[6], functions = dir[7], names = dir[8], ordinals = dir[9];
  for (uint32_t i = 0; i < name_count; ++i) {
    uint32_t name_rva = 0;
    uint16_t ordinal = 0;
    uint32_t function_rva = 0;
    // Name i selects a 16-bit index, and that index selects the function. For i = 2 the reads are
    // at names + 8 and ordinals + 4; an index of 5 then reads functions + 20. An entry that cannot
    // be read or is out of range is skipped and the rest are kept. Exports without a name do not
    // appear.
    if (!read_bytes_at_rva(pe, names + 4 * i, &name_rva, 4) || !read_bytes_at_rva(pe, ordinals + 2 * i, &ordinal, 2) ||
        ordinal >= function_count || !read_bytes_at_rva(pe, functions + 4 * ordinal, &function_rva, 4)) {
      continue;
    }
    if (auto name = read_cstr_at_rva(pe, name_rva)) out[*name] = pe.image_base + function_rva;
  }
  return out;
}

Result<LiftedProgram, std::string> load_aot_program(const std::string& path, const PeImage& pe) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return err("cannot open " + path);
  auto checked = check_aot_file(fd);
  if (!checked) {
    close(fd);
    return err("image check: " + checked.error().message());
  }
  LiftedProgram out;
  out.pe = pe;
  out.contents = std::move(checked.value());
  // The architecture comes from the file itself, while the PE image is taken from the caller as
  // given.
  out.arch = out.contents.arch() == AotArch::X86_64 ? cg::Arch::X86_64 : cg::Arch::AArch64;
  const auto& code = out.contents.directory.section(AotSectionKind::Code);
  out.code.resize(code.size);
  const bool read_ok =
      !code.size || pread(fd, out.code.data(), code.size, static_cast<off_t>(code.offset)) == static_cast<ssize_t>(code.size);
  // Closed before the check so that both outcomes release the descriptor.
  close(fd);
  if (!read_ok) return err(std::string("cannot read the code section"));
  return out;
}

// Returns void because the ASSERT macros require it, so the bytes come back through results. After
// a fatal failure results is left untouched, and the caller has to check for that.
void run_results_program(const std::string& name, cg::Arch arch, size_t results_size, std::vector<uint8_t>& results) {
  constexpr uint32_t kReturnSentinel = 0xFFFFF000;
  std::vector<uint8_t> file;
  ASSERT_TRUE(harness::read_file(std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe", file));
  auto pe = parse_pe32(file);
  ASSERT_TRUE(pe.ok());
  const CfgResult cfg = discover_functions(pe.value());
  auto lifted = lift_image(pe.value(), cfg.functions, cfg.jump_tables, arch);
  ASSERT_TRUE(lifted.ok()) << lifted.error();
  // An unsupported instruction is reported here by function address, before it can show up as a
  // wrong result.
  for (const auto& f : lifted->compiled) EXPECT_EQ(f.unsupported_count, 0u) << std::hex << f.entry;

  harness::GuestCase c = default_case(pe->entry_va());
  uint32_t results_va = 0;
  for (const PeSection& s : pe->sections) {
    std::vector<uint8_t> bytes(std::max(s.virtual_size, s.raw_size));
    std::memcpy(bytes.data(), pe->data.data() + s.raw_offset, std::min<size_t>(s.raw_size, bytes.size()));
    c.memory.push_back({pe->image_base + s.virtual_address, std::move(bytes)});
    if (s.name == ".results") results_va = pe->image_base + s.virtual_address;
  }
  ASSERT_NE(results_va, 0u);
  // The return address on the stack, 0xFFFFF000 in little-endian order. When the entry function
  // returns it pops this value into eip, which is checked below.
  c.memory.push_back({kStackTop, {0x00, 0xF0, 0xFF, 0xFF}});
  // Asks the runner to return this range after the run; it is the only watch, hence the single
  // memory block expected below.
  c.watches.push_back({results_va, static_cast<uint32_t>(results_size)});
  auto ran = run_case(lifted.value(), c);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->context.eip, kReturnSentinel);
  EXPECT_EQ(ran->context.exit_reason, 0u);
  ASSERT_EQ(ran->memory.size(), 1u);
  ASSERT_GE(ran->memory[0].bytes.size(), results_size);
  results = ran->memory[0].bytes;
}

}  // namespace kavrin::test
