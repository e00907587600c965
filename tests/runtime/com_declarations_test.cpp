// Every COM interface the runtime hands out, checked against the platform headers a game is
// compiled against (mingw-w64's d3d8.h, dsound.h, dinput.h): the same methods in the same vtable
// order, each popping `this` and as many words as its declaration has parameters, and the IID
// its header defines.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/win32/d3d8.h"
#include "runtime/win32/dinput8.h"
#include "runtime/win32/dsound.h"

namespace kavrin {
namespace {

// Keeps its trailing slash because header file names are appended to it directly.
constexpr const char* kIncludeDir = "/usr/share/mingw-w64/include/";

// Holds one method from either side of the comparison, parsed from a header or copied from the
// runtime's tables. Its index in the surrounding vector is its vtable slot.
struct Declared {
  std::string name;
  uint32_t words = 0;  // `this` and the parameters
};

// Both maps are keyed by the bare interface name, so one name finds the methods and the IID.
struct Header {
  std::map<std::string, std::vector<Declared>> interfaces;
  std::map<std::string, Guid> iids;
};

// A file that can't be opened yields an empty string, which the header test takes as its cue to
// skip.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Text of nothing but whitespace returns early, since substr would throw on a start of npos.
std::string trimmed(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

// `THIS` alone, or `THIS_` and comma-separated parameters.
uint32_t declared_words(const std::string& params) {
  const std::string p = trimmed(params);
  if (p == "THIS" || p == "THIS_ void") return 1;
  uint32_t commas = 0;
  int depth = 0;
  for (char c : p) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Commas inside nested parentheses belong to a function pointer's own parameter list, so only
    // those at depth 0 separate parameters.
    if (c == ',' && depth == 0) ++commas;
  }
  // No comma stands between `THIS_` and the first parameter, so the 2 covers `this` and that
  // parameter: `THIS_ DWORD a, LPVOID *b, DWORD c` has two commas and gives 4.
  return 2 + commas;
}

// The `STDMETHOD(Name)(THIS_ ...) PURE;` and `STDMETHOD_(Type, Name)(...)` lines of a body.
std::vector<Declared> methods_of(const std::string& body) {
  std::vector<Declared> out;
  size_t at = 0;
  while ((at = body.find("STDMETHOD", at)) != std::string::npos) {
    size_t open = body.find('(', at);
    const size_t close = body.find(')', open);
    std::string name = body.substr(open + 1, close - open - 1);
    // The underscore form puts the return type first, so the name starts after the comma; padding
    // around it is trimmed below.
    if (body.compare(at, 10, "STDMETHOD_") == 0) name = name.substr(name.find(',') + 1);
    const size_t params = body.find('(', close);
    const size_t end = body.find("PURE", params);
    // Searching backwards from PURE finds the parenthesis that closes the whole list, where a
    // forward search would stop inside a function pointer parameter.
    const size_t params_end = body.rfind(')', end);
    out.push_back({trimmed(name), declared_words(body.substr(params + 1, params_end - params - 1))});
    at = end;
  }
  return out;
}

// Takes the eleven comma-separated numbers that follow the name in DEFINE_GUID: one of 32 bits,
// two of 16 and eight single bytes.
Guid parse_guid(const std::string& fields) {
  std::istringstream in(fields);
  unsigned long v[11] = {};
  std::string field;
  for (unsigned long& x : v) {
    std::getline(in, field, ',');
    // Base 0 lets stoul read the 0x prefix; a field without digits makes it throw.
    x = std::stoul(trimmed(field), nullptr, 0);
  }
  std::array<uint8_t, 8> tail;
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(v[3 + i]);
  return make_guid(uint32_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), tail);
}

// Interfaces and IIDs are gathered in separate passes, so their relative order in the header
// doesn't matter.
Header parse_header(const std::string& text) {
  Header h;
  size_t at = 0;
  while ((at = text.find("DECLARE_INTERFACE_(", at)) != std::string::npos) {
    // Steps over the 19 characters of the search text, leaving `at` on the interface name, which
    // runs to the comma before its base.
    at += 19;
    const std::string name = trimmed(text.substr(at, text.find(',', at) - at));
    const size_t open = text.find('{', at);
    const size_t close = text.find("};", open);
    h.interfaces[name] = methods_of(text.substr(open + 1, close - open - 1));
    at = close;
  }
  at = 0;
  while ((at = text.find("DEFINE_GUID(IID_", at)) != std::string::npos) {
    // Skipping 16 characters also drops the `IID_` prefix, so the key equals the interface name.
    at += 16;
    const size_t comma = text.find(',', at);
    const size_t end = text.find(')', comma);
    h.iids[trimmed(text.substr(at, comma - at))] = parse_guid(text.substr(comma + 1, end - comma - 1));
  }
  return h;
}

struct Ours {
  std::string header;
  std::string name;  // as the header declares it
  std::vector<Declared> rows;
  Guid iid;
};

// Row order is preserved, because the test compares by position.
std::vector<Declared> rows_of(const win32::ComInterface& iface) {
  std::vector<Declared> rows;
  for (const win32::ComRow& row : iface.rows) rows.push_back({std::string(row.name), row.words});
  return rows;
}

// Pairs each table of the runtime with the header that declares its interfaces; an interface added
// to one of these tables is checked without further change here.
std::vector<Ours> our_interfaces() {
  std::vector<Ours> all;
  for (const win32::ComInterface* iface : dsound::kSoundInterfaces) {
    all.push_back({"dsound.h", std::string(iface->name), rows_of(*iface), iface->iid});
  }
  for (const win32::ComInterface* iface : dinput8::kInputInterfaces) {
    all.push_back({"dinput.h", std::string(iface->name), rows_of(*iface), iface->iid});
  }
  for (const win32::ComInterface* iface : kDirect3DInterfaces) {
    all.push_back({"d3d8.h", std::string(iface->name), rows_of(*iface), iface->iid});
  }
  return all;
}

TEST(ComDeclarations, EveryInterfaceMatchesThePlatformHeader) {
  std::map<std::string, Header> headers;
  for (const char* file : {"d3d8.h", "dsound.h", "dinput.h"}) {
    const std::string text = read_file(std::string(kIncludeDir) + file);
    // One missing header skips the whole test before anything is compared.
    if (text.empty()) GTEST_SKIP() << "mingw-w64's " << file << " not found";
    headers[file] = parse_header(text);
  }
  for (const Ours& ours : our_interfaces()) {
    SCOPED_TRACE(ours.name);
    const Header& h = headers.at(ours.header);
    auto declared = h.interfaces.find(ours.name);
    ASSERT_NE(declared, h.interfaces.end());
    // Equal sizes must hold before the loop indexes both vectors. A failed ASSERT ends the test,
    // so later interfaces go unchecked.
    ASSERT_EQ(ours.rows.size(), declared->second.size());
    for (size_t i = 0; i < ours.rows.size(); ++i) {
      EXPECT_EQ(ours.rows[i].name, declared->second[i].name) << "slot " << i;
      EXPECT_EQ(ours.rows[i].words, declared->second[i].words) << declared->second[i].name;
    }
    auto iid = h.iids.find(ours.name);
    ASSERT_NE(iid, h.iids.end());
    EXPECT_EQ(ours.iid, iid->second);
  }
}

// The parser itself, on declarations shaped as the headers write them.
TEST(ComDeclarations, ParserCountsThisAndEachParameter) {
  // Covers a padded name, a parameter list broken across lines and a function pointer with a comma
  // of its own.
  const Header h = parse_header(
      "DEFINE_GUID(IID_IThing, 0x01020304,0x0506,0x0708,0x09,0x0A,0x0B,0x0C,0x0D,0x0E,0x0F,0x10);\n"
      "DECLARE_INTERFACE_(IThing,IUnknown)\n{\n"
      "    STDMETHOD_(ULONG,AddRef)(THIS) PURE;\n"
      "    STDMETHOD_(UINT,Count             )(THIS) PURE;\n"
      "    STDMETHOD(Lock)(THIS_ DWORD a, LPVOID *b,\n        DWORD c) PURE;\n"
      "    STDMETHOD(Call)(THIS_ void (*f)(int, int), DWORD d) PURE;\n};\n");
  const std::vector<Declared>& m = h.interfaces.at("IThing");
  ASSERT_EQ(m.size(), 4u);
  // Call counts 3, for `this`, `f` and `d`; the comma in `(int, int)` adds nothing.
  const std::pair<const char*, uint32_t> expected[] = {{"AddRef", 1}, {"Count", 1}, {"Lock", 4}, {"Call", 3}};
  for (size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(m[i].name, expected[i].first);
    EXPECT_EQ(m[i].words, expected[i].second) << m[i].name;
  }
  EXPECT_EQ(h.iids.at("IThing"), make_guid(0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}));
}

}  // namespace
}  // namespace kavrin
