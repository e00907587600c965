// The PE reader and SHA-1 against the host's reference tools (objdump of the mingw toolchain,
// sha1sum); host builds only.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/pe.h"
#include "tests/support/files.h"

namespace kavrin {
namespace {

const char kObjdump[] = "i686-w64-mingw32-objdump";

// One import as objdump lists it. The slot address is not printed per member but worked out from
// the descriptor.
struct ObjdumpImport {
  std::string dll;
  std::string name;  // empty for an ordinal
  uint16_t ordinal = 0;
  uint32_t slot_va = 0;
};

// A tls_dir_rva of zero means the image has no TLS directory.
struct ObjdumpView {
  uint32_t image_base = 0;
  uint32_t entry_rva = 0;
  uint32_t tls_dir_rva = 0;
  std::vector<ObjdumpImport> imports;
  std::vector<uint32_t> export_rvas;
};

// Reads the dump line by line, carrying state forward: a descriptor line sets the thunk base, a
// DLL line sets the name, and the member lines after them use both. ImageBase has to be printed
// before the imports, since each slot address adds it.
ObjdumpView objdump_private_headers(const std::string& path) {
  int status = 0;
  std::string text = test::run_command(std::string(kObjdump) + " -p '" + path + "'", &status);
  // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value.
  EXPECT_EQ(status, 0) << text;
  ObjdumpView v;
  std::regex field(R"(^(ImageBase|AddressOfEntryPoint)\s+([0-9a-fA-F]+)$)");
  // Data directory 9 is the TLS directory. The line goes on with a label after the two numbers,
  // hence regex_search instead of a full match.
  std::regex dir9(R"(^Entry 9 ([0-9a-f]{8}) ([0-9a-f]{8}) )");
  // Six hex columns, of which only the last, the FirstThunk RVA, is captured.
  std::regex descriptor(R"(^\s*[0-9a-f]{8}\s+[0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} ([0-9a-f]{8})$)");
  std::regex dll(R"(^\s*DLL Name: (.*)$)");
  std::regex member(R"(^\s*([0-9a-f]+)\s+(\d+)\s+(\S+)$)");
  std::regex export_rva(R"(^\s*\[\s*\d+\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA$)");
  std::istringstream in(text);
  std::string line, current_dll;
  uint32_t first_thunk = 0, thunk_index = 0;
  bool in_imports = false;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, field)) {
      uint32_t value = uint32_t(std::stoul(m[2], nullptr, 16));
      (m[1] == "ImageBase" ? v.image_base : v.entry_rva) = value;
    } else if (std::regex_search(line, m, dir9)) {
      v.tls_dir_rva = uint32_t(std::stoul(m[1], nullptr, 16));
    } else if (line.find("The Import Tables") != std::string::npos) {
      in_imports = true;
    } else if (line.find("The Export Tables") != std::string::npos) {
      in_imports = false;
    } else if (in_imports && std::regex_match(line, m, descriptor)) {
      first_thunk = uint32_t(std::stoul(m[1], nullptr, 16));
      // Slots are counted from zero again for each descriptor.
      thunk_index = 0;
    } else if (in_imports && std::regex_match(line, m, dll)) {
      current_dll = m[1];
    } else if (in_imports && !current_dll.empty() && std::regex_match(line, m, member)) {
      ObjdumpImport imp;
      imp.dll = current_dll;
      if (m[3] == "<none>") {
        imp.ordinal = uint16_t(std::stoul(m[2]));
      } else {
        imp.name = m[3];
      }
      // PE32 slots are 4 bytes wide. With base 0x400000 and first thunk 0x6100, the third member
      // gets 0x400000 + 0x6100 + 4 * 2 = 0x406108.
      imp.slot_va = v.image_base + first_thunk + 4 * thunk_index++;
      v.imports.push_back(imp);
    } else if (std::regex_match(line, m, export_rva)) {
      v.export_rvas.push_back(uint32_t(std::stoul(m[1], nullptr, 16)));
    }
  }
  return v;
}

// Bytes at a VA as objdump's section dump shows them.
std::vector<uint8_t> objdump_bytes(const std::string& path, uint32_t va, uint32_t size) {
  char cmd[512];
  std::snprintf(cmd, sizeof cmd, "%s -s --start-address=0x%x --stop-address=0x%x '%s'", kObjdump, va,
                va + size, path.c_str());
  std::istringstream in(test::run_command(cmd));
  // Two spaces separate the hex groups from the text column, which keeps printable characters from
  // being read as bytes.
  std::regex row(R"(^ ([0-9a-f]+) ((?:[0-9a-f]{2,8} ?)+)  .*$)");
  std::vector<uint8_t> out;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!std::regex_match(line, m, row)) continue;
    std::istringstream groups(m[2].str());
    std::string g;
    while (groups >> g) {
      // The dump shows bytes in memory order, so a group is split in pairs without swapping:
      // 00104000 gives 00 10 40 00, which u32_of reads as 0x00401000.
      for (size_t i = 0; i + 1 < g.size(); i += 2) out.push_back(uint8_t(std::stoul(g.substr(i, 2), nullptr, 16)));
    }
  }
  return out;
}

// Little-endian read; the caller makes sure that at + 3 is inside the vector.
uint32_t u32_of(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(PeReference, ImportsExportsAndTlsCallbacksAgreeWithObjdump) {
  for (const char* name : {"hello", "exit7", "rich", "smalldll"}) {
    SCOPED_TRACE(name);
    std::string path = test::guest_exe(name);
    auto parsed = parse_pe32(test::read_file(path));
    ASSERT_TRUE(parsed.ok());
    const PeImage& image = *parsed;
    ObjdumpView ref = objdump_private_headers(path);

    EXPECT_EQ(image.image_base, ref.image_base);
    EXPECT_EQ(image.entry_rva, ref.entry_rva);
    // Fatal on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(image.imports.size(), ref.imports.size());
    for (size_t i = 0; i < ref.imports.size(); ++i) {
      const PeImport& got = image.imports[i];
      EXPECT_EQ(got.dll, ref.imports[i].dll);
      if (ref.imports[i].name.empty()) {
        ASSERT_TRUE(got.name.is_ordinal());
        EXPECT_EQ(got.name.ordinal(), ref.imports[i].ordinal);
      } else {
        ASSERT_FALSE(got.name.is_ordinal());
        EXPECT_EQ(got.name.name(), ref.imports[i].name);
      }
      EXPECT_EQ(got.iat_va, ref.imports[i].slot_va);
      // Compares pointers: the lookup has to return the very element of image.imports, not an
      // equal copy.
      EXPECT_EQ(import_at_iat(image, ref.imports[i].slot_va), &got);
    }

    std::vector<uint32_t> exports;
    // objdump gives RVAs while the reader keeps full addresses, so the base is added first. The
    // order has to agree too.
    for (uint32_t rva : ref.export_rvas) exports.push_back(image.image_base + rva);
    EXPECT_EQ(image.exports, exports);

    std::vector<uint32_t> callbacks;
    if (ref.tls_dir_rva) {
      std::vector<uint8_t> dir = objdump_bytes(path, image.image_base + ref.tls_dir_rva, 24);
      ASSERT_EQ(dir.size(), 24u);
      // Offset 12 of the 24-byte PE32 TLS directory holds the address of the callback array. It is
      // already a VA, so no base is added, unlike for the directory itself. The read is capped at
      // 64 entries.
      std::vector<uint8_t> array = objdump_bytes(path, u32_of(dir, 12), 64 * 4);
      // A zero entry ends the array. The size test comes first so that u32_of never reads past a
      // short dump.
      for (size_t at = 0; at + 4 <= array.size() && u32_of(array, at); at += 4) {
        callbacks.push_back(u32_of(array, at));
      }
    }
    EXPECT_EQ(image.tls_callbacks, callbacks);
  }
  // The fixture really has what the comparison is about.
  auto rich = parse_pe32(test::read_file(test::guest_exe("rich")));
  // Without these checks, empty lists on both sides would let the comparison above pass without
  // testing anything.
  ASSERT_TRUE(rich.ok());
  EXPECT_EQ(rich->tls_callbacks.size(), 2u);
  EXPECT_EQ(rich->exports.size(), 2u);
  bool has_ordinal = false;
  for (const PeImport& imp : rich->imports) has_ordinal |= imp.name.is_ordinal();
  EXPECT_TRUE(has_ordinal);
}

TEST(PeReference, Sha1AgreesWithSha1sum) {
  std::string dir = test::scratch_dir("sha1");
  std::vector<std::string> paths;
  // The lengths sit around SHA-1's padding limits. Padding needs 9 bytes, so 55 fills one 64-byte
  // block exactly and 56 spills into a second; 119 and 120 do the same one block later.
  for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4097}) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 131 + n);
    paths.push_back(dir + "/len" + std::to_string(n));
    test::write_file(paths.back(), bytes);
  }
  for (const char* name : {"hello", "rich"}) paths.push_back(test::guest_exe(name));
  for (const std::string& path : paths) {
    std::string out = test::run_command("sha1sum '" + path + "'");
    // The digest is the first 40 characters of the output. Shorter output means the command
    // failed, and stops the test here.
    ASSERT_GE(out.size(), 40u) << path;
    EXPECT_EQ(sha1_hex(sha1(test::read_file(path))), out.substr(0, 40)) << path;
  }
}

}  // namespace
}  // namespace kavrin
