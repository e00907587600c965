// The handler tables against the Windows exports they answer: every registered key in order,
// the stub each generic name is bound to, the aliases, the calling conventions, and (when
// mingw-w64 is installed) every stdcall pop count against the @N decoration of the same function
// in mingw's import libraries.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/win32/program.h"
#include "runtime/win32/table.h"

namespace kavrin {
namespace {

using win32::Convention;
using win32::Row;

// name; the stub it is bound to; or the name whose handler it shares.
struct Expected {
  // Compared with the built row at the same index, so a row that moves in the built table has to
  // move here as well.
  const char* name;
  // When set, the row's handler and pop count must be the stub's too. Null is also a claim: the
  // row must then carry no stub at all.
  const win32::Stub* stub;
  // Looked at only when stub is null. With both null, expect_rows checks the name and that the row
  // has neither data nor a stub; it says nothing about which handler is bound, or whether one is
  // bound yet.
  const char* alias_of;
};

// These are 117 names in table order. An alias is resolved by name over the whole table, so its
// target may stand before or after it. A new handler needs its row here at the same position and
// raises the key count in the registry test by one.
const Expected kKernel32[] = {
    {"CreateFileA", nullptr, nullptr},
    {"ReadFile", nullptr, nullptr},
    {"WriteFile", nullptr, nullptr},
    {"SetFilePointer", nullptr, nullptr},
    {"GetFileSize", nullptr, nullptr},
    {"CloseHandle", nullptr, nullptr},
    {"DeleteFileA", nullptr, nullptr},
    {"CreateDirectoryA", nullptr, nullptr},
    {"GetFileAttributesA", nullptr, nullptr},
    {"FindFirstFileA", nullptr, nullptr},
    {"FindNextFileA", nullptr, nullptr},
    {"FindClose", nullptr, nullptr},
    {"GetCurrentDirectoryA", nullptr, nullptr},
    {"SetCurrentDirectoryA", nullptr, nullptr},
    {"GetModuleFileNameA", nullptr, nullptr},
    {"GetFullPathNameA", nullptr, nullptr},
    {"VirtualAlloc", nullptr, nullptr},
    {"VirtualFree", nullptr, nullptr},
    {"VirtualProtect", nullptr, nullptr},
    {"GetProcessHeap", nullptr, nullptr},
    {"HeapCreate", nullptr, nullptr},
    {"HeapDestroy", nullptr, nullptr},
    {"HeapAlloc", nullptr, nullptr},
    {"HeapReAlloc", nullptr, nullptr},
    {"HeapFree", nullptr, nullptr},
    {"HeapSize", nullptr, nullptr},
    {"GlobalAlloc", nullptr, nullptr},
    {"GlobalFree", nullptr, nullptr},
    {"GlobalLock", nullptr, nullptr},
    {"GlobalUnlock", &win32::stub_ret1_1arg, nullptr},
    {"LocalAlloc", nullptr, "GlobalAlloc"},
    {"LocalFree", nullptr, "GlobalFree"},
    {"InitializeCriticalSection", &win32::stub_ret0_1arg, nullptr},
    {"EnterCriticalSection", nullptr, nullptr},
    {"LeaveCriticalSection", nullptr, nullptr},
    {"DeleteCriticalSection", nullptr, nullptr},
    {"CreateEventA", nullptr, nullptr},
    {"SetEvent", nullptr, nullptr},
    {"ResetEvent", nullptr, nullptr},
    {"WaitForSingleObject", nullptr, nullptr},
    {"TlsAlloc", nullptr, nullptr},
    {"TlsGetValue", nullptr, nullptr},
    {"TlsSetValue", nullptr, nullptr},
    {"TlsFree", nullptr, nullptr},
    {"GetCurrentThreadId", nullptr, nullptr},
    {"GetCurrentProcessId", nullptr, nullptr},
    {"GetCurrentProcess", nullptr, nullptr},
    {"GetCurrentThread", nullptr, nullptr},
    {"InterlockedIncrement", nullptr, nullptr},
    {"InterlockedDecrement", nullptr, nullptr},
    {"InterlockedExchange", nullptr, nullptr},
    {"QueryPerformanceFrequency", nullptr, nullptr},
    {"QueryPerformanceCounter", nullptr, nullptr},
    {"GetTickCount", nullptr, nullptr},
    {"Sleep", nullptr, nullptr},
    {"GetLocalTime", nullptr, nullptr},
    {"GetSystemTime", nullptr, nullptr},
    {"GetModuleHandleA", nullptr, nullptr},
    {"LoadLibraryA", nullptr, nullptr},
    {"FreeLibrary", &win32::stub_ret1_1arg, nullptr},
    {"GetProcAddress", nullptr, nullptr},
    {"GetStartupInfoA", nullptr, nullptr},
    {"GetCommandLineA", nullptr, nullptr},
    {"GetVersion", nullptr, nullptr},
    {"GetVersionExA", nullptr, nullptr},
    {"GetSystemInfo", nullptr, nullptr},
    {"GetACP", nullptr, nullptr},
    {"GetStdHandle", nullptr, nullptr},
    {"GetFileType", nullptr, nullptr},
    {"GetEnvironmentStrings", nullptr, nullptr},
    {"GetEnvironmentStringsA", nullptr, "GetEnvironmentStrings"},
    {"FreeEnvironmentStringsA", &win32::stub_ret1_1arg, nullptr},
    {"MultiByteToWideChar", nullptr, nullptr},
    {"WideCharToMultiByte", nullptr, nullptr},
    {"GetLastError", nullptr, nullptr},
    {"SetLastError", nullptr, nullptr},
    {"SetUnhandledExceptionFilter", nullptr, nullptr},
    {"IsProcessorFeaturePresent", nullptr, nullptr},
    {"OutputDebugStringA", nullptr, nullptr},
    {"ExitProcess", nullptr, nullptr},
    {"lstrlenA", nullptr, nullptr},
    {"lstrcpyA", nullptr, nullptr},
    {"lstrcatA", nullptr, nullptr},
    {"lstrcmpiA", nullptr, nullptr},
    {"CreateFileW", nullptr, nullptr},
    {"GlobalMemoryStatus", nullptr, nullptr},
    {"CreateMutexA", nullptr, nullptr},
    {"ReleaseMutex", nullptr, nullptr},
    {"GetSystemTimeAsFileTime", nullptr, nullptr},
    {"FileTimeToLocalFileTime", nullptr, nullptr},
    {"FileTimeToSystemTime", nullptr, nullptr},
    {"SystemTimeToFileTime", nullptr, nullptr},
    {"GetThreadLocale", nullptr, nullptr},
    {"GetLocaleInfoA", nullptr, nullptr},
    {"GetDriveTypeA", nullptr, nullptr},
    {"GetDiskFreeSpaceExA", nullptr, nullptr},
    {"CreateFileMappingA", nullptr, nullptr},
    {"MapViewOfFile", nullptr, nullptr},
    {"UnmapViewOfFile", nullptr, nullptr},
    {"FindResourceA", nullptr, nullptr},
    {"FindResourceW", nullptr, "FindResourceA"},
    {"LoadResource", &win32::stub_ret0_2args, nullptr},
    {"LockResource", &win32::stub_ret0_1arg, nullptr},
    {"SizeofResource", &win32::stub_ret0_2args, nullptr},
    {"SetFileAttributesA", &win32::stub_ret1_2args, nullptr},
    {"CopyFileA", nullptr, nullptr},
    {"RemoveDirectoryA", nullptr, nullptr},
    {"GetOverlappedResult", nullptr, nullptr},
    {"CreateThread", nullptr, nullptr},
    {"ExitThread", nullptr, nullptr},
    {"GetExitCodeThread", nullptr, nullptr},
    {"SetThreadPriority", nullptr, nullptr},
    {"GetThreadPriority", nullptr, nullptr},
    {"SetThreadPriorityBoost", &win32::stub_ret1_2args, nullptr},
    {"ResumeThread", nullptr, nullptr},
    {"SuspendThread", nullptr, nullptr},
    {"PulseEvent", nullptr, nullptr},
};
const Expected kMsvcrt[] = {
    {"malloc", nullptr, nullptr},
    {"calloc", nullptr, nullptr},
    {"realloc", nullptr, nullptr},
    {"free", nullptr, nullptr},
    {"memcpy", nullptr, nullptr},
    {"memmove", nullptr, "memcpy"},
    {"memset", nullptr, nullptr},
    {"memcmp", nullptr, nullptr},
    {"??2@YAPAXI@Z", nullptr, "malloc"},
    {"??3@YAXPAX@Z", nullptr, "free"},
    {"strlen", nullptr, nullptr},
    {"strcpy", nullptr, nullptr},
    {"strncpy", nullptr, nullptr},
    {"strcmp", nullptr, nullptr},
    {"strncmp", nullptr, nullptr},
    {"_stricmp", nullptr, nullptr},
    {"_strnicmp", nullptr, nullptr},
    {"strcat", nullptr, nullptr},
    {"strncat", nullptr, nullptr},
    {"strchr", nullptr, nullptr},
    {"strrchr", nullptr, nullptr},
    {"strstr", nullptr, nullptr},
    {"atoi", nullptr, nullptr},
    {"atol", nullptr, "atoi"},
    {"strtol", nullptr, nullptr},
    {"strtoul", nullptr, nullptr},  // clamps to its own range
    {"sprintf", nullptr, nullptr},
    {"_snprintf", nullptr, nullptr},
    {"vsprintf", nullptr, nullptr},
    {"_vsnprintf", nullptr, nullptr},
    {"sscanf", nullptr, nullptr},
    {"fopen", nullptr, nullptr},
    {"fread", nullptr, nullptr},
    {"fwrite", nullptr, nullptr},
    {"fseek", nullptr, nullptr},
    {"ftell", nullptr, nullptr},
    {"feof", nullptr, nullptr},
    {"ferror", nullptr, nullptr},
    {"clearerr", nullptr, nullptr},
    {"rewind", nullptr, nullptr},
    {"fgetc", nullptr, nullptr},
    {"getc", nullptr, "fgetc"},
    {"fflush", nullptr, nullptr},
    {"fclose", nullptr, nullptr},
    {"fgets", nullptr, nullptr},
    {"sin", nullptr, nullptr},
    {"cos", nullptr, nullptr},
    {"tan", nullptr, nullptr},
    {"asin", nullptr, nullptr},
    {"acos", nullptr, nullptr},
    {"atan", nullptr, nullptr},
    {"atan2", nullptr, nullptr},
    {"sqrt", nullptr, nullptr},
    {"pow", nullptr, nullptr},
    {"exp", nullptr, nullptr},
    {"log", nullptr, nullptr},
    {"log10", nullptr, nullptr},
    {"floor", nullptr, nullptr},
    {"ceil", nullptr, nullptr},
    {"fabs", nullptr, nullptr},
    {"fmod", nullptr, nullptr},
    {"_ftol", nullptr, nullptr},
    {"_setjmp3", nullptr, nullptr},
    {"setjmp", nullptr, "_setjmp3"},
    {"longjmp", nullptr, nullptr},
    {"_initterm", nullptr, nullptr},
    {"__set_app_type", &win32::stub_cdecl_ret0, nullptr},
    {"_controlfp", nullptr, nullptr},
    {"atexit", nullptr, nullptr},
    {"exit", nullptr, nullptr},
    {"_exit", nullptr, "exit"},
    {"srand", nullptr, nullptr},
    {"rand", nullptr, nullptr},
    {"clock", nullptr, "GetTickCount"},
    {"time", nullptr, nullptr},
    {"qsort", nullptr, nullptr},
    {"__p__fmode", nullptr, nullptr},
    {"__p__commode", nullptr, nullptr},
    {"__getmainargs", nullptr, nullptr},
    {"__setusermatherr", &win32::stub_cdecl_ret0, nullptr},
    {"_onexit", nullptr, nullptr},
    {"__dllonexit", nullptr, nullptr},
    {"_cexit", &win32::stub_cdecl_ret0, nullptr},
    {"_c_exit", &win32::stub_cdecl_ret0, nullptr},
    {"_amsg_exit", nullptr, "exit"},
    {"_XcptFilter", &win32::stub_cdecl_ret0, nullptr},
    {"__security_error_handler", nullptr, "exit"},
    {"_except_handler3", &win32::stub_cdecl_ret1, nullptr},
    {"__CxxFrameHandler", &win32::stub_cdecl_ret1, nullptr},
    {"?terminate@@YAXXZ", nullptr, nullptr},
    {"_CxxThrowException", nullptr, nullptr},
    {"??_U@YAPAXI@Z", nullptr, "malloc"},
    {"??_V@YAXPAX@Z", nullptr, "free"},
    {"_aligned_malloc", nullptr, nullptr},
    {"_aligned_free", nullptr, nullptr},
    {"wcslen", nullptr, nullptr},
    {"isspace", nullptr, nullptr},
    {"isdigit", nullptr, nullptr},
    {"iswascii", nullptr, nullptr},
    {"_finite", nullptr, nullptr},
    {"puts", nullptr, nullptr},
    {"fputs", nullptr, nullptr},
    {"fprintf", nullptr, nullptr},
    {"printf", nullptr, nullptr},
    {"strtok", nullptr, nullptr},
    {"_beginthread", nullptr, nullptr},
    {"??0exception@@QAE@XZ", &win32::stub_return_this, nullptr},
    {"??0exception@@QAE@ABV0@@Z", nullptr, nullptr},
    {"??1exception@@UAE@XZ", &win32::stub_return_this, nullptr},
    {"??1type_info@@UAE@XZ", &win32::stub_return_this, nullptr},
    {"_CIasin", nullptr, nullptr},
    {"_CIacos", nullptr, nullptr},
    {"_CIpow", nullptr, nullptr},
    {"_CIfmod", nullptr, nullptr},
};
// These are 39 names. GetActiveWindow and GetWindowRect must share the handlers of
// GetForegroundWindow and GetClientRect, so a change to either of those handlers changes its alias
// too.
const Expected kUser32[] = {
    {"RegisterClassA", nullptr, nullptr},
    {"RegisterClassExA", nullptr, nullptr},
    {"UnregisterClassA", nullptr, nullptr},
    {"CreateWindowExA", nullptr, nullptr},
    {"DestroyWindow", nullptr, nullptr},
    {"ShowWindow", nullptr, nullptr},
    {"UpdateWindow", &win32::stub_ret1_1arg, nullptr},
    {"SetFocus", nullptr, nullptr},
    {"SetForegroundWindow", nullptr, nullptr},
    {"MoveWindow", nullptr, nullptr},
    {"SetWindowPos", nullptr, nullptr},
    {"IsIconic", &win32::stub_ret0_1arg, nullptr},
    {"GetForegroundWindow", nullptr, nullptr},
    {"GetActiveWindow", nullptr, "GetForegroundWindow"},
    {"GetClientRect", nullptr, nullptr},
    {"GetWindowRect", nullptr, "GetClientRect"},
    {"AdjustWindowRect", nullptr, nullptr},
    {"AdjustWindowRectEx", nullptr, nullptr},
    {"GetSystemMetrics", nullptr, nullptr},
    {"PeekMessageA", nullptr, nullptr},
    {"GetMessageA", nullptr, nullptr},
    {"TranslateMessage", &win32::stub_ret0_1arg, nullptr},
    {"DispatchMessageA", nullptr, nullptr},
    {"DefWindowProcA", nullptr, nullptr},
    {"SendMessageA", nullptr, nullptr},
    {"PostMessageA", nullptr, nullptr},
    {"PostQuitMessage", nullptr, nullptr},
    {"SetWindowLongA", nullptr, nullptr},
    {"GetWindowLongA", nullptr, nullptr},
    {"SetCursor", nullptr, nullptr},
    {"ShowCursor", nullptr, nullptr},
    {"LoadCursorA", nullptr, nullptr},
    {"LoadIconA", nullptr, nullptr},
    {"GetKeyState", nullptr, nullptr},
    {"GetAsyncKeyState", nullptr, nullptr},
    {"MessageBoxA", nullptr, nullptr},
    {"wsprintfA", nullptr, nullptr},
    {"BeginPaint", nullptr, nullptr},
    {"EndPaint", &win32::stub_ret1_2args, nullptr},
};
// The three rows come from two built tables, so their order follows gdi32_rows: the extras kept
// with user32 first, then those kept with kernel32.
const Expected kGdi32[] = {
    {"GetStockObject", nullptr, nullptr},
    {"GetDeviceCaps", nullptr, nullptr},
    {"DeleteObject", &win32::stub_ret1_1arg, nullptr},
};
// timeGetTime names GetTickCount, which this table lacks, so the check finds it in the kernel32
// table. Both are stdcall, so here the two handlers must be identical.
const Expected kWinmm[] = {
    {"timeGetTime", nullptr, "GetTickCount"},
    {"timeBeginPeriod", &win32::stub_ret0_1arg, nullptr},
    {"timeEndPeriod", &win32::stub_ret0_1arg, nullptr},
    {"timeSetEvent", nullptr, nullptr},
    {"timeKillEvent", nullptr, nullptr},
};

// Pairs one built table with its expected list, under the DLL name used both in failure messages
// and in registry lookups.
struct TableCase {
  const char* dll;
  // A view and not a copy, so the storage behind the table functions has to outlive the case.
  std::span<const Row> rows;
  std::span<const Expected> expected;
};

// gdi32 is absent because its rows must first be joined in a vector, and a span over a local
// vector would dangle after the return. msvcr70.dll is absent because it has no table of its own;
// the registry test runs the msvcrt rows a second time under that name.
std::vector<TableCase> table_cases() {
  return {{"kernel32.dll", win32::kernel32_table(), kKernel32},
          {"msvcrt.dll", win32::msvcrt_table(), kMsvcrt},
          {"user32.dll", win32::user32_table(), kUser32},
          {"winmm.dll", win32::kernel32_winmm_extras(), kWinmm}};
}

// Puts the user32 extras before the kernel32 extras because kGdi32 is compared by index. The rows
// are copies, so a span over the result is valid only while the caller keeps the vector.
std::vector<Row> gdi32_rows() {
  std::vector<Row> rows;
  for (const Row& r : win32::user32_gdi32_extras()) rows.push_back(r);
  for (const Row& r : win32::kernel32_gdi32_extras()) rows.push_back(r);
  return rows;
}

// Linear search for an exact, case-sensitive name; the first match wins. The result points into
// the storage behind the span, and null means the name is not there.
const Row* find_row(std::span<const Row> rows, std::string_view name) {
  for (const Row& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// A failed ASSERT returns from this helper only: the remaining rows of that DLL go unchecked,
// while the calling test goes on with the next DLL.
void expect_rows(const char* dll, std::span<const Row> rows, std::span<const Expected> expected,
                 std::span<const Row> alias_fallback) {
  // Has to come before the loop, which uses one index for both spans and would read past the end
  // of the expected list if the built table were longer.
  ASSERT_EQ(rows.size(), expected.size()) << dll;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Expected& e = expected[i];
    // One inserted or dropped row shifts all the names after it, so the lowest row number reported
    // is the place to look.
    EXPECT_EQ(row.name, e.name) << dll << " row " << i;
    // The rows compared here must be functions. Variables such as _acmdln are fetched through
    // lookup_data_import instead.
    EXPECT_EQ(row.data, nullptr) << e.name;
    // A stubbed row must agree with its stub in three places. GlobalUnlock takes one argument, so
    // it needs a stub that pops one slot; the right handler with another pop count would leave the
    // guest stack off by at least four bytes.
    if (e.stub != nullptr) {
      EXPECT_EQ(row.stub, e.stub) << e.name;
      EXPECT_EQ(row.handler, e.stub->handler) << e.name;
      EXPECT_EQ(row.pops, e.stub->pops) << e.name;
      continue;
    }
    // Catches a real handler replaced by a generic stub, and a stub bound without being listed
    // here.
    EXPECT_EQ(row.stub, nullptr) << e.name;
    if (e.alias_of == nullptr) continue;
    // The DLL's own table is searched first, so a name present in both tables resolves to the
    // local row.
    const Row* target = find_row(rows, e.alias_of);
    if (target == nullptr) target = find_row(alias_fallback, e.alias_of);
    // Stops before the null pointer is dereferenced, which would happen once an alias target was
    // renamed or removed.
    ASSERT_NE(target, nullptr) << e.name;
    // Across conventions the adapters differ, but both rows must be handlers.
    if (target->convention == row.convention) {
      EXPECT_EQ(row.handler, target->handler) << e.name << " shares " << e.alias_of;
    } else {
      EXPECT_NE(row.handler, nullptr) << e.name;
      EXPECT_NE(target->handler, nullptr) << e.alias_of;
    }
  }
}

TEST(HandlerTables, ListEveryNameInOrderWithItsStubsAndAliases) {
  // Each case gets kernel32 as its fallback, though only clock and timeGetTime need it; the other
  // aliases name a row of their own table.
  for (const TableCase& c : table_cases()) expect_rows(c.dll, c.rows, c.expected, win32::kernel32_table());
  std::vector<Row> gdi32 = gdi32_rows();
  // An empty fallback is enough, since kGdi32 has no aliases. The vector is a named local so that
  // the span over it stays valid during the call.
  expect_rows("gdi32.dll", gdi32, kGdi32, {});
}

// The convention decides who removes the arguments, so a wrong one leaves the guest with a wrong
// stack pointer after the call, often failing far from the cause.
TEST(HandlerTables, ConventionsFollowTheLibrary) {
  for (const Row& r : win32::msvcrt_table()) {
    // This is the copy constructor of exception. The object pointer travels in ecx and the callee
    // pops the single stack argument, which for the stack is the same as stdcall. The default
    // constructor and the destructors in this table take no stack arguments, so they can stay
    // cdecl.
    if (r.name == "??0exception@@QAE@ABV0@@Z") {
      EXPECT_EQ(r.convention, Convention::Stdcall) << "thiscall pops its argument";
      continue;
    }
    if (r.name == "_CxxThrowException") {  // _CxxThrowException@8 in the import library
      EXPECT_EQ(r.convention, Convention::Stdcall);
      // The 8 in the decoration counts bytes: two arguments of four bytes each make two pops.
      EXPECT_EQ(r.pops, 2u);
      continue;
    }
    EXPECT_EQ(r.convention, Convention::Cdecl) << r.name;
    // A cdecl caller removes the arguments itself, so any pop by the handler would remove them
    // twice.
    EXPECT_EQ(r.pops, 0u) << r.name;
  }
  for (std::span<const Row> rows : {win32::kernel32_table(), win32::user32_table(), win32::kernel32_winmm_extras(),
                                    win32::kernel32_gdi32_extras(), win32::user32_gdi32_extras()}) {
    for (const Row& r : rows) {
      // wsprintfA is variadic, so its caller pops.
      EXPECT_EQ(r.convention, r.name == "wsprintfA" ? Convention::Cdecl : Convention::Stdcall) << r.name;
    }
  }
}

// Every built row of the five DLLs is registered, under the DLL name in any letter case, and
// nothing else is: 392 keys once every handler exists.
TEST(HandlerTables, RegistryHoldsEveryBuiltRowAndNothingElse) {
  ImportRegistry registry;
  build_import_registry(registry);
  // msvcr70.dll is a second name for the msvcrt rows. The set also filters the reverse count
  // below, where keys of any other DLL are passed over.
  std::set<std::string> dlls = {"kernel32.dll", "msvcrt.dll", "msvcr70.dll", "user32.dll", "gdi32.dll", "winmm.dll"};
  size_t keys = 0, built = 0;
  // Checks the direction from table to registry. A row whose handler is still null must be looked
  // up as null as well; it counts as a key but not as built, and the second lookup with an
  // upper-case DLL name is left out for it.
  auto check = [&](std::string dll, const Row& row) {
    ++keys;
    ImportHandler h = lookup_import_handler(registry, dll, ImportName{std::string(row.name)});
    EXPECT_EQ(h, row.handler) << dll << "!" << row.name;
    if (row.handler == nullptr) return;
    ++built;
    std::string upper = dll;
    // toupper is defined only for EOF and values that fit an unsigned char, so a negative plain
    // char must be converted first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lookup_import_handler(registry, upper, ImportName{std::string(row.name)}), h) << row.name;
  };
  for (const TableCase& c : table_cases()) {
    for (const Row& r : c.rows) check(c.dll, r);
  }
  for (const Row& r : win32::msvcrt_table()) check("msvcr70.dll", r);
  for (const Row& r : gdi32_rows()) check("gdi32.dll", r);
  // The sum is 117 for kernel32, 114 for msvcrt, 39 for user32, 5 for winmm, 114 again for msvcr70
  // and 3 for gdi32. Rows with a null handler are included, so the number changes with the tables
  // and not with the progress of the handlers.
  EXPECT_EQ(keys, 392u);
  size_t registered = 0;
  // Checks the opposite direction, from registry to tables, which the lookups above cannot do:
  // they would not notice a key that no table lists.
  for (const auto& [key, handler] : registry.handlers) {
    if (dlls.count(key.dll) != 0) {
      ++registered;
      EXPECT_FALSE(key.name.is_ordinal()) << key.dll;
    }
  }
  // Each built row was already found by lookup, so equal counts leave no room for an additional
  // key under these DLL names.
  EXPECT_EQ(registered, built);

  // Function names are exact; GetStockObject and GetDeviceCaps exist under gdi32 only.
  EXPECT_NE(lookup_import_handler(registry, "KERNEL32.DLL", ImportName{std::string("ExitProcess")}), nullptr);
  EXPECT_EQ(lookup_import_handler(registry, "kernel32.dll", ImportName{std::string("exitprocess")}), nullptr);
  // An ordinal is a different kind of key from a name. It must find nothing here, and must not be
  // taken as a position in the table.
  EXPECT_EQ(lookup_import_handler(registry, "kernel32.dll", ImportName{uint16_t{1}}), nullptr);
  for (const char* name : {"GetStockObject", "GetDeviceCaps"}) {
    EXPECT_EQ(lookup_import_handler(registry, "user32.dll", ImportName{std::string(name)}), nullptr) << name;
  }
  // Variables have a lookup separate from functions. The two lines also cover a DLL name in mixed
  // case and the second runtime name.
  EXPECT_NE(lookup_data_import(registry, "MSVCRT.dll", ImportName{std::string("_acmdln")}), nullptr);
  EXPECT_NE(lookup_data_import(registry, "msvcr70.dll", ImportName{std::string("_adjust_fdiv")}), nullptr);
}

// name -> @N of the stdcall exports of a mingw-w64 import library, as the build read them.
std::map<std::string, uint32_t> decorations(const std::string& library) {
  std::map<std::string, uint32_t> out;
  // A missing file is no error at this point: the stream fails, the loop does not run, and the
  // empty map makes the caller skip its test.
  std::ifstream in(std::string(KAVRIN_GUEST_DIR) + "/mingw_decorations.txt");
  std::string lib, name;
  uint32_t n = 0;
  // A record is three fields split by white space, the last a decimal number. Reading ends at the
  // first record that does not fit, so the file can hold no headings or remarks.
  while (in >> lib >> name >> n) {
    if (lib == library) out[name] = n;
  }
  return out;
}

TEST(HandlerTables, StdcallPopsMatchMingwDecorations) {
  // Owns copies of the rows, because the gdi32 rows exist only as a returned vector that nothing
  // else keeps alive.
  struct Library {
    const char* file;
    std::vector<Row> rows;
  };
  // begin and end come from two separate calls, so a table function has to hand out the same
  // storage each time it is called.
  std::vector<Library> libraries = {
      {"libkernel32.a", {win32::kernel32_table().begin(), win32::kernel32_table().end()}},
      {"libuser32.a", {win32::user32_table().begin(), win32::user32_table().end()}},
      {"libgdi32.a", gdi32_rows()},
      {"libwinmm.a", {win32::kernel32_winmm_extras().begin(), win32::kernel32_winmm_extras().end()}},
  };
  size_t checked = 0;
  for (const Library& lib : libraries) {
    std::map<std::string, uint32_t> decorated = decorations(lib.file);
    // The skip returns from the whole test, so one library without entries also leaves the
    // libraries after it unchecked.
    if (decorated.empty()) GTEST_SKIP() << "no decorations of " << lib.file << " (mingw-w64 not installed)";
    for (const Row& r : lib.rows) {
      auto it = decorated.find(std::string(r.name));
      // Of the rows in these tables only wsprintfA is expected to be cdecl. The map holds stdcall
      // exports, so finding a cdecl row in it means that the row has the wrong convention.
      if (r.convention == Convention::Cdecl) {
        EXPECT_EQ(it, decorated.end()) << r.name << " is decorated, so stdcall";
        continue;
      }
      // The Interlocked functions are compiler intrinsics to mingw, absent from its library.
      if (it == decorated.end() && r.name.starts_with("Interlocked")) continue;
      // Must be an ASSERT, because the next check dereferences the iterator.
      ASSERT_NE(it, decorated.end()) << r.name << " has no @N in " << lib.file;
      // pops counts stack slots of four bytes, while N counts bytes. CreateFileA has seven
      // arguments and is decorated @28, so its row needs 7 pops: 4 * 7 = 28.
      EXPECT_EQ(4 * r.pops, it->second) << lib.file << " " << r.name;
      ++checked;
    }
  }
  // Without this the test could pass after comparing nothing, for example if all the rows had been
  // exempted.
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace kavrin
