/* The C runtime start-up as the game's runs it: arguments, static initialisers, _fmode and
   _commode cells, exit functions and the x87 control word. main answers one bit per check that
   held; exit passes it to the exit report. */
typedef void(__cdecl *crt_init_fn)(void);

__declspec(dllimport) int *__cdecl __p__fmode(void);
__declspec(dllimport) int *__cdecl __p__commode(void);
__declspec(dllimport) crt_init_fn __cdecl _onexit(crt_init_fn);
__declspec(dllimport) int __cdecl atexit(crt_init_fn);
__declspec(dllimport) unsigned __cdecl _controlfp(unsigned, unsigned);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);

enum {
  kArgc = 1 << 0,         /* argc is 1 */
  kArgv0 = 1 << 1,        /* argv[0] is the executable's file name */
  kArgvEnd = 1 << 2,      /* argv[1] is NULL */
  kEnvEmpty = 1 << 3,     /* envp[0] is NULL */
  kInitOrder = 1 << 4,    /* both initialisers ran, in order, before main */
  kFmode = 1 << 5,        /* __p__fmode stable, apart from __p__commode */
  kOnexit = 1 << 6,       /* _onexit(f) answers f, atexit 0; f never runs */
  kControlfp = 1 << 7,    /* _controlfp(0, 0) answers 0x027F */
};

static volatile int init_trace;

static void __cdecl first_init(void) { init_trace = init_trace * 10 + 1; }
static void __cdecl second_init(void) { init_trace = init_trace * 10 + 2; }
__attribute__((section(".CRT$XCU"), used)) static crt_init_fn init_a = first_init;
__attribute__((section(".CRT$XCV"), used)) static crt_init_fn init_b = second_init;

/* Would change the exit code if the runtime ran exit functions. */
static void __cdecl never_runs(void) { ExitProcess(0xDEAD); }

static int same_text(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

int main(int argc, char **argv, char **envp) {
  unsigned bits = 0;
  if (init_trace == 12) bits |= kInitOrder;
  if (argc == 1) bits |= kArgc;
  if (argv && argv[0] && same_text(argv[0], "startup_checks.exe")) bits |= kArgv0;
  if (argv && argv[1] == 0) bits |= kArgvEnd;
  if (envp && envp[0] == 0) bits |= kEnvEmpty;
  int *fmode = __p__fmode();
  int *commode = __p__commode();
  if (fmode && commode && fmode == __p__fmode() && commode == __p__commode() && fmode != commode) bits |= kFmode;
  if (_onexit(never_runs) == never_runs && atexit(never_runs) == 0 && _onexit(0) == 0) bits |= kOnexit;
  if (_controlfp(0, 0) == 0x027F) bits |= kControlfp;
  return (int)bits;
}
