/*
 * Drives the stdio calls on real files and prints return values, stream flags and positions after
 * each step. main's order matters: writing creates the file that reading opens, and reading
 * compares it with whole. The other functions use files of their own or ones made beforehand. Many
 * results are saved in a variable before they are printed, because C does not fix the order in
 * which arguments are evaluated and these calls change the stream.
 */
#include <stdio.h>
#include <string.h>

/* The C runtime's streams as a game uses them, in a game directory the test prepares (ten.bin,
   data/sub/file.txt, a directory adir, full.bin -> /dev/full). Every result is printed and the
   test compares the output byte for byte, then the files left behind. Built with -fno-builtin,
   so that gcc turns no printf into puts and no fputs into fwrite. */

static const unsigned char raw[] = {0x00, 0x0A, 0xE9, 0xFF, 'A'};
/* The 15 bytes that writing produces: five from fwrite, five from fputs and five from fprintf.
   Change this array together with those calls. */
static const unsigned char whole[] = {0x00, 0x0A, 0xE9, 0xFF, 'A', 'x', 0xE9, 0xFF,
                                      'y',  '\n', 0xFF, 0xE9, '|', '4', '2'};

/* Reads the field straight from the FILE structure, so the runtime must keep its flags there. */
static unsigned flags(FILE *f) { return (unsigned)f->_flag; }

static void dump(const char *what, const unsigned char *p, int n) {
  int i;
  printf("%s:", what);
  for (i = 0; i < n; ++i) printf(" %02x", p[i]);
  printf("\n");
}

static void writing(void) {
  FILE *f = fopen("Out.BIN", "wb");
  int n;
  printf("open wb %d flags %02x\n", f != 0, flags(f));
  printf("fwrite %u\n", (unsigned)fwrite(raw, 1, sizeof raw, f));
  printf("fputs %d\n", fputs("x\xE9\xFFy\n", f));
  printf("fprintf %d\n", fprintf(f, "%c%s|%d", 0xFF, "\xE9", 42));
  /* Items of size 0 transfer nothing, so the file does not grow. */
  printf("fwrite size 0 %u\n", (unsigned)fwrite(raw, 0, 10, f));
  printf("flags %02x ferror %d\n", flags(f), ferror(f));
  n = fclose(f);
  printf("fclose %d again %d\n", n, fclose(f));
}

static void reading(void) {
  unsigned char buf[64];
  char line[16];
  /* writing made this file as Out.BIN, so the open relies on names matching without regard to
     case. */
  FILE *f = fopen("out.bin", "rb");
  printf("open rb %d flags %02x\n", f != 0, flags(f));
  int a, b, c;
  a = fgetc(f);
  b = fgetc(f);
  printf("fgetc %d %d", a, b);
  /* The next two bytes are 0xE9 and 0xFF; the second must come back as 255 and not be taken for
     EOF, which is -1. */
  a = getc(f);
  printf(" getc %d", a);
  printf(" fgetc %d\n", fgetc(f));
  printf("ftell %ld\n", ftell(f));
  /* From offset 4, fgets stores six characters up to the newline and a terminator, so the eighth
     byte keeps its fill. */
  memset(line, '#', sizeof line);
  printf("fgets %d\n", fgets(line, 8, f) == line);
  dump("  line", (unsigned char *)line, 8);
  /* Five bytes remain, fewer than asked for, so this read also sets the end-of-file flag. */
  a = (int)fread(buf, 1, sizeof buf, f);
  printf("fread %d flags %02x feof %d\n", a, flags(f), feof(f));
  dump("  tail", buf, 5);
  a = fgetc(f);
  printf("fgetc at end %d fgets at end %d\n", a, fgets(line, 8, f) != 0);
  a = fseek(f, 2, SEEK_SET);
  printf("fseek set %d flags %02x feof %d", a, flags(f), feof(f));
  printf(" -> %d\n", fgetc(f));
  a = fseek(f, -1, SEEK_END);
  printf("fseek end %d -> %d\n", a, fgetc(f));
  /* The read moves from 3 to 4, the seek adds 2, and the next read takes the byte at 6, leaving
     ftell at 7. */
  fseek(f, 3, SEEK_SET);
  printf("fgetc %d", fgetc(f));
  a = fseek(f, 2, SEEK_CUR);
  b = fgetc(f);
  printf(" fseek cur %d -> %d ftell %ld\n", a, b, ftell(f));
  a = fseek(f, -100, SEEK_SET);
  printf("fseek before start %d ferror %d flags %02x\n", a, ferror(f), flags(f));
  clearerr(f);
  printf("clearerr ferror %d flags %02x\n", ferror(f), flags(f));
  /* Seeking to the end does not set the end-of-file flag; the failed read after it does. */
  fseek(f, 0, SEEK_END);
  fgetc(f);
  printf("feof %d ", feof(f));
  rewind(f);
  printf("rewind feof %d flags %02x ftell %ld\n", feof(f), flags(f), ftell(f));
  memset(buf, 0, sizeof buf);
  a = (int)fread(buf, 1, sizeof buf, f);
  printf("fread whole %d same %d\n", a, memcmp(buf, whole, sizeof whole) == 0);
  rewind(f);
  a = (int)fwrite(raw, 1, 2, f);
  printf("fwrite to r %d flags %02x ferror %d\n", a, flags(f), ferror(f));
  a = fflush(f);
  printf("fflush %d fflush all %d\n", a, fflush(0));
  fclose(f);

  f = fopen("ten.bin", "rb");
  memset(buf, '#', sizeof buf);
  /* fread counts whole items only: ten bytes would give 2, with the two spare bytes visible in the
     dump before the fill. */
  a = (int)fread(buf, 4, 3, f);
  c = (int)flags(f);
  printf("fread 4x3 %d flags %02x feof %d\n", a, c, feof(f));
  dump("  ten", buf, 12);
  fclose(f);
}

static void opening(void) {
  char line[32];
  FILE *f;
  int a;
  printf("missing %d\n", fopen("missing.bin", "rb") != 0);
  /* The second open shows whether the unusual mode created a file. */
  a = fopen("new.bin", "x") != 0;
  printf("mode x %d then %d\n", a, fopen("new.bin", "rb") != 0);
  a = fopen("adir", "rb") != 0;
  printf("directory %d %d\n", a, fopen("ADIR", "r+") != 0);
  f = fopen("ten.bin", "r+b");
  printf("r+b flags %02x\n", flags(f));
  fclose(f);
  f = fopen("append.bin", "ab");
  printf("ab flags %02x\n", flags(f));
  fclose(f);
  f = fopen("DATA\\Sub\\File.TXT", "rt");
  printf("data path %d ", f != 0);
  printf("fgets %s", fgets(line, sizeof line, f) ? line : "none\n");
  fclose(f);
}

/* A stream read and written in turns: each write lands at the position the game has read to. */
static void updating(void) {
  char line[32];
  FILE *f = fopen("mix.bin", "w+b");
  int a;
  printf("w+b flags %02x", flags(f));
  printf(" fputs %d", fputs("abcdef", f));
  rewind(f);
  printf(" fgetc %c", fgetc(f));
  /* The text becomes aXYdef, so the next fgetc gives d and ftell 4. */
  fputs("XY", f);
  a = fgetc(f);
  printf(" fgetc %c ftell %ld", a, ftell(f));
  fseek(f, 0, SEEK_END);
  fputs("gh", f);
  rewind(f);
  printf(" fgets %s\n", fgets(line, sizeof line, f));
  fclose(f);
  f = fopen("mix.bin", "a+b");
  printf("a+b fgetc %c", fgetc(f));
  /* Append mode writes at the end even though only one byte was read: aXYdefgh becomes aXYdefghZ,
     and ftell gives 9. */
  fputs("Z", f);
  printf(" ftell %ld", ftell(f));
  rewind(f);
  printf(" fgets %s\n", fgets(line, sizeof line, f));
  fclose(f);
}

/* full.bin is /dev/full: every write fails, and the run goes on. */
static void failing(void) {
  FILE *f = fopen("full.bin", "wb");
  printf("full open %d", f != 0);
  int a = (int)fwrite(raw, 1, sizeof raw, f);
  printf(" fwrite %d ferror %d", a, ferror(f));
  /* Clearing the error here ties the flags printed next to the fputs call alone. */
  clearerr(f);
  a = fputs("abc", f);
  printf(" fputs %d flags %02x", a, flags(f));
  clearerr(f);
  a = fprintf(f, "%d", 12345);
  printf(" fprintf %d flags %02x\n", a, flags(f));
  fclose(f);
}

/* A pointer fopen did not return names no stream. */
static char nothing[32];
static void unknown(void) {
  /* The pointer leads to readable memory, so it is the calls' own check of the stream that is
     tested. */
  FILE *f = (FILE *)nothing;
  printf("unknown fputs %d", fputs("abc", f));
  printf(" fwrite %u", (unsigned)fwrite(raw, 1, 2, f));
  printf(" fprintf %d", fprintf(f, "%s", "four"));
  printf(" fgetc %d", fgetc(f));
  printf(" fgets %d", fgets(nothing, 8, f) != 0);
  printf(" fclose %d feof %d ftell %ld\n", fclose(f), feof(f), ftell(f));
}

int main(void) {
  writing();
  reading();
  opening();
  updating();
  failing();
  unknown();
  /* printf adds no newline and puts does, so this prints "ab", an empty line and "c". */
  printf("a");
  puts("b");
  puts("");
  printf("c\n");
  return 0;
}
