/* Console start-up shaped like the game's C runtime: arguments from __getmainargs, static
   initialisers through _initterm, then main and exit. Initialisers go in ".CRT$XCU". */
typedef void(__cdecl *crt_init_fn)(void);
typedef struct {
  int newmode;
} crt_startupinfo;

__declspec(dllimport) int __cdecl __getmainargs(int *, char ***, char ***, int, crt_startupinfo *);
__declspec(dllimport) void __cdecl _initterm(crt_init_fn *, crt_init_fn *);
__declspec(dllimport) void __cdecl exit(int);
int main(int, char **, char **);

__attribute__((section(".CRT$XCA"), used)) static crt_init_fn crt_xc_a[1] = {0};
__attribute__((section(".CRT$XCZ"), used)) static crt_init_fn crt_xc_z[1] = {0};

void __cdecl start(void) {
  int argc = 0;
  char **argv = 0, **envp = 0;
  crt_startupinfo info = {0};
  __getmainargs(&argc, &argv, &envp, 0, &info);
  _initterm(crt_xc_a, crt_xc_z);
  exit(main(argc, argv, envp));
}

/* ld references the pseudo-relocation runner of mingw's own start-up; we have none to run. */
void _pei386_runtime_relocator(void) {}

/* gcc calls __main at the top of main to run constructors; _initterm above has run them. */
void __main(void) {}
