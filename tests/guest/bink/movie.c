/* Bink movies through binkw32.dll, without a C runtime. The case is the first byte of case.txt in
   the current directory:
     'p'  records and pixels of movie.bik, alpha.bik and h.bik, as lines in bink_lines.txt;
     'a'  plays sound.bik paced by BinkWait with the audio device open;
     'w'  plays pace.bik paced by BinkWait without sound; its time in ms as a line. */
#include <windows.h>

typedef struct {
  unsigned w[14];
} BINK;

BINK *__stdcall BinkOpen(const char *name, unsigned flags);
void __stdcall BinkClose(BINK *b);
int __stdcall BinkDoFrame(BINK *b);
void __stdcall BinkNextFrame(BINK *b);
int __stdcall BinkWait(BINK *b);
int __stdcall BinkPause(BINK *b, int pause);
int __stdcall BinkSetSoundOnOff(BINK *b, int on);
int __stdcall BinkSetSoundTrack(unsigned count, unsigned *ids);
int __stdcall BinkOpenDirectSound(unsigned param);
int __stdcall BinkCopyToBuffer(BINK *b, void *dest, int pitch, unsigned height, int x, int y, unsigned flags);
int __stdcall BinkSetSoundSystem(void *open, void *param);

static HANDLE out_file;
static char line[1024];
/* Next free position in `line`: the put functions append here and end_line writes the bytes out
   and resets it. Nothing checks the bound, so a line and its newline must fit in 1024 bytes. */
static int at;
static unsigned char surface[64 * 32 * 4];

static void put_text(const char *s) {
  while (*s) line[at++] = *s++;
}
/* Fixed width, highest digit first: put_hex(0xAB, 2) appends "ab", and bits above the asked digits
   are dropped. */
static void put_hex(unsigned long v, int digits) {
  for (int i = digits - 1; i >= 0; --i) line[at++] = "0123456789abcdef"[(v >> (4 * i)) & 15];
}
/* Digits come out lowest first and are appended in reverse; the do loop makes 0 print as "0". */
static void put_dec(unsigned long v) {
  char d[12];
  int n = 0;
  do {
    d[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) line[at++] = d[--n];
}
static void end_line(void) {
  DWORD written = 0;
  line[at++] = '\n';
  WriteFile(out_file, line, at, &written, NULL);
  at = 0;
}
static void record(const char *what, BINK *b) {
  put_text(what);
  for (int i = 0; i < 14; ++i) {
    line[at++] = ' ';
    put_hex(b->w[i], 8);
  }
  end_line();
}
/* The fill shows up as "ab" in the output wherever a copy left a byte untouched. */
static void clear(void) {
  for (unsigned i = 0; i < sizeof surface; ++i) surface[i] = 0xAB;
}
/* Bytes of pixel (x, y) of a surface of the given pitch. */
static void pixel(int x, int y, int pitch, int bpp) {
  line[at++] = ' ';
  for (int i = 0; i < bpp; ++i) put_hex(surface[y * pitch + x * bpp + i], 2);
}
/* Bytes per pixel, indexed by the copy type 1 to 10; entry 0 only fills the gap. */
static const int bpp_of[11] = {0, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2};

static void pixels(BINK *b) {
  for (unsigned type = 1; type <= 10; ++type) {
    /* Rows are packed at 32 pixels, so pixel (31, 15) ends exactly at pitch * 16, which is 2048
       for 4 bytes per pixel. */
    int pitch = 32 * bpp_of[type];
    clear();
    put_text("type ");
    put_dec(type);
    line[at++] = ' ';
    put_dec((unsigned)BinkCopyToBuffer(b, surface, pitch, 16, 0, 0, type));
    pixel(3, 3, pitch, bpp_of[type]);
    pixel(12, 4, pitch, bpp_of[type]);
    pixel(31, 15, pitch, bpp_of[type]);
    end_line();
  }
}

static void case_pixels(void) {
  BINK *b = BinkOpen("movie.bik", 0);
  if (!b) ExitProcess(2);
  record("open", b);
  /* A copy before the first BinkDoFrame; only its return value is recorded. */
  put_text("early ");
  put_dec((unsigned)BinkCopyToBuffer(b, surface, 128, 16, 0, 0, 3));
  end_line();
  for (int f = 0; f < 3; ++f) {
    BinkDoFrame(b);
    record("doframe", b);
    pixels(b);
    BinkNextFrame(b);
    record("nextframe", b);
  }
  BinkDoFrame(b);
  record("loop", b);
  clear();
  BinkCopyToBuffer(b, surface, 128, 16, 0, 0, 4);
  put_text("loop");
  pixel(3, 3, 128, 4);
  end_line();
  /* Clipping: negative y, large x, negative pitch. */
  clear();
  put_text("clip ");
  /* For a picture 16 rows high, y = -10 leaves source rows 10 to 15 for rows 0 to 5, so row 6 lies
     just past them. */
  put_dec((unsigned)BinkCopyToBuffer(b, surface, 128, 16, 0, -10, 4));
  pixel(3, 0, 128, 4);
  pixel(3, 6, 128, 4);
  line[at++] = ' ';
  /* The surface still holds the previous copy. A row is 32 pixels here, so an unclipped write at x
     = 40 + 27 in row 5 would land on pixel (3, 7). */
  put_dec((unsigned)BinkCopyToBuffer(b, surface, 128, 16, 40, 0, 4));
  pixel(3, 7, 128, 4);
  clear();
  line[at++] = ' ';
  /* Starts at row 15 and steps upwards, so source row 0 belongs in surface row 15 and source row
     15 in row 0. */
  put_dec((unsigned)BinkCopyToBuffer(b, surface + 128 * 15, -128, 16, 0, 0, 4));
  pixel(3, 15, 128, 4);
  pixel(3, 0, 128, 4);
  end_line();
  BinkClose(b);

  b = BinkOpen("alpha.bik", 0);
  BinkDoFrame(b);
  for (unsigned type = 3; type <= 6; ++type) {
    clear();
    BinkCopyToBuffer(b, surface, 128, 16, 0, 0, type);
    put_text("alpha ");
    put_dec(type);
    pixel(3, 3, 128, 4);
    pixel(12, 3, 128, 4);
    end_line();
  }
  BinkClose(b);
  b = BinkOpen("h.bik", 0);
  BinkDoFrame(b);
  clear();
  BinkCopyToBuffer(b, surface, 128, 16, 0, 0, 4);
  record("h", b);
  put_text("h");
  pixel(3, 3, 128, 4);
  end_line();
  BinkClose(b);
  put_text("sound system ");
  put_dec((unsigned)BinkSetSoundSystem(0, 0));
  end_line();
}

static void play(const char *name, int sound) {
  if (sound) BinkOpenDirectSound(0);
  BINK *b = BinkOpen(name, 0);
  if (!b) ExitProcess(2);
  DWORD start = GetTickCount();
  /* Word 2 of the record serves as the number of frames to play. */
  for (unsigned f = 0; f < b->w[2]; ++f) {
    while (BinkWait(b)) Sleep(1);
    BinkDoFrame(b);
    BinkNextFrame(b);
  }
  /* Taken before the sleep below, so the time covers the frame loop alone. */
  put_text("ms ");
  put_dec(GetTickCount() - start);
  end_line();
  if (sound) Sleep(1500); /* let the queued movie audio play out before the close drops it */
  BinkClose(b);
}

void __stdcall entry(void) {
  /* Stays 0 when case.txt is missing or empty; then no case runs and bink_lines.txt is left empty. */
  char which = 0;
  DWORD got = 0;
  HANDLE c = CreateFileA("case.txt", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (c != INVALID_HANDLE_VALUE) {
    ReadFile(c, &which, 1, &got, NULL);
    CloseHandle(c);
  }
  out_file = CreateFileA("bink_lines.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (which == 'p') case_pixels();
  if (which == 'a') play("sound.bik", 1);
  if (which == 'w') play("pace.bik", 0);
  CloseHandle(out_file);
  ExitProcess(0);
}
