/* Process, modules and environment: module handles, procedure addresses, the module file name,
   command line, environment, version and system values, and one last-error cell for all
   threads. main answers one bit per check that held. */
#include <windows.h>

extern IMAGE_DOS_HEADER __ImageBase;

enum {
  kSelfHandle = 1 << 0,     /* NULL and the name in capitals give the image base */
  kKernelHandle = 1 << 1,   /* KERNEL32, kernel32.dll and LoadLibraryA give 0x76000000 */
  kProcCalled = 1 << 2,     /* the GetTickCount pointer is a thunk, called, and works */
  kProcMissing = 1 << 3,    /* an unknown name: NULL and 127 */
  kFileNameCut = 1 << 4,    /* nSize 5: "C:\p", 4, error 122 */
  kFileNameWhole = 1 << 5,  /* the whole name, error 0 */
  kEnvironment = 1 << 6,    /* PATH=C:\ block and command line, stable */
  kVersion = 1 << 7,        /* GetVersion, GetVersionExA */
  kVersionEx = 1 << 8,      /* an OSVERSIONINFOEXA is cleared whole: service pack 0, workstation */
  kSystem = 1 << 9,         /* GetSystemInfo, processor features, process id and handle */
  kThreadError = 1 << 10,   /* SetLastError on a worker is read by the main thread */
  kFilter = 1 << 11,        /* SetUnhandledExceptionFilter answers the previous filter */
  kResource = 1 << 12,      /* FindResourceA: NULL, error 2 */
};

static int same_bytes(const char *a, const char *b, int n) {
  for (int i = 0; i < n; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

static DWORD WINAPI set_error(void *arg) {
  (void)arg;
  SetLastError(0x1234);
  return 0;
}

int main(void) {
  unsigned bits = 0;
  HMODULE base = (HMODULE)&__ImageBase;
  if (GetModuleHandleA(NULL) == base && GetModuleHandleA("PROCESS_CHECKS.EXE") == base) bits |= kSelfHandle;

  HMODULE k = GetModuleHandleA("KERNEL32");
  if (k == (HMODULE)0x76000000 && GetModuleHandleA("kernel32.dll") == k && LoadLibraryA("kernel32.dll") == k)
    bits |= kKernelHandle;

  FARPROC tick = GetProcAddress(k, "GetTickCount");
  if ((DWORD)tick >= 0x70000000 && (DWORD)tick < 0x70800000) {
    DWORD before = GetTickCount();
    DWORD through = ((DWORD(WINAPI *)(void))tick)();
    DWORD after = GetTickCount();
    if (through >= before && through <= after && GetProcAddress(k, "GetTickCount") == tick) bits |= kProcCalled;
  }
  SetLastError(0);
  if (GetProcAddress(k, "NoSuchFunction") == NULL && GetLastError() == 127) bits |= kProcMissing;

  char name[64];
  for (int i = 0; i < 64; ++i) name[i] = 'x';
  if (GetModuleFileNameA(NULL, name, 5) == 4 && same_bytes(name, "C:\\p\0x", 6) && GetLastError() == 122)
    bits |= kFileNameCut;
  if (GetModuleFileNameA(NULL, name, sizeof name) == 21 && same_bytes(name, "C:\\process_checks.exe", 22) &&
      GetLastError() == 0)
    bits |= kFileNameWhole;

  char *env = GetEnvironmentStrings();
  char *cmd = GetCommandLineA();
  if (env && same_bytes(env, "PATH=C:\\\0", 10) && GetEnvironmentStrings() == env && cmd &&
      same_bytes(cmd, "process_checks.exe", 19) && GetCommandLineA() == cmd)
    bits |= kEnvironment;

  OSVERSIONINFOA v;
  v.dwOSVersionInfoSize = sizeof v;
  v.szCSDVersion[0] = 'x';
  if (GetVersion() == 0x0A280105 && GetVersionExA(&v) && v.dwOSVersionInfoSize == sizeof v &&
      v.dwMajorVersion == 5 && v.dwMinorVersion == 1 && v.dwBuildNumber == 2600 && v.dwPlatformId == 2 &&
      v.szCSDVersion[0] == 0)
    bits |= kVersion;

  OSVERSIONINFOEXA ex;
  unsigned char *raw = (unsigned char *)&ex;
  for (unsigned i = 0; i < sizeof ex; ++i) raw[i] = 0xAB;
  ex.dwOSVersionInfoSize = sizeof ex;
  if (GetVersionExA((OSVERSIONINFOA *)&ex) && ex.dwOSVersionInfoSize == 156 && ex.wServicePackMajor == 0 &&
      ex.wServicePackMinor == 0 && ex.wSuiteMask == 0 && ex.wProductType == 1 && ex.wReserved == 0 &&
      ex.dwMajorVersion == 5)
    bits |= kVersionEx;

  SYSTEM_INFO si;
  GetSystemInfo(&si);
  if (si.dwPageSize == 4096 && si.dwNumberOfProcessors == 1 && si.dwAllocationGranularity == 0x10000 &&
      si.wProcessorLevel == 6 && IsProcessorFeaturePresent(10) && !IsProcessorFeaturePresent(1) &&
      GetCurrentProcessId() == 1000 && GetCurrentProcess() == (HANDLE)-1)
    bits |= kSystem;

  SetLastError(0);
  HANDLE worker = CreateThread(NULL, 0, set_error, NULL, 0, NULL);
  if (worker && WaitForSingleObject(worker, INFINITE) == WAIT_OBJECT_0 && GetLastError() == 0x1234)
    bits |= kThreadError;

  LPTOP_LEVEL_EXCEPTION_FILTER f = (LPTOP_LEVEL_EXCEPTION_FILTER)0x401000;
  if (SetUnhandledExceptionFilter(f) == NULL && SetUnhandledExceptionFilter(NULL) == f) bits |= kFilter;

  if (FindResourceA(NULL, "X", "Y") == NULL && GetLastError() == 2) bits |= kResource;
  return (int)bits;
}
