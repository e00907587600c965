/*
 * Runs rand, qsort and time and prints values from which order, stability and the number of
 * comparisons can be read. SORT_CASE is fixed when the program is built: cases 1 and 2 each make a
 * single qsort call, and the default runs random_numbers, sorting and calendar. The comparators
 * share the counter calls, which sorting clears before the sorts it counts.
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

/* The C runtime's 32-bit time, which mingw's time.h would send to _time64. */
__declspec(dllimport) long __cdecl time(long *);

/* rand, qsort and time as a game calls them; every result is printed and the test compares the
   output. SORT_CASE 1: the comparator calls ExitProcess(77); SORT_CASE 2: the comparator is an
   address with no compiled code. Built with -fno-builtin. */

#ifndef SORT_CASE
#define SORT_CASE 0
#endif

static int calls;

/* The difference has the right sign only while it fits an int; the values sorted here are 1 to 5. */
static int __cdecl ascending(const void *a, const void *b) {
  ++calls;
  return *(const int *)a - *(const int *)b;
}

static int __cdecl always_equal(const void *a, const void *b) {
  (void)a;
  (void)b;
  ++calls;
  return 0;
}

/* seq is the starting position. by_key ignores it, so the order of seq among equal keys shows
   whether the sort was stable. */
typedef struct {
  int key;
  int seq;
} record;

static int __cdecl by_key(const void *a, const void *b) {
  ++calls;
  return ((const record *)a)->key - ((const record *)b)->key;
}

static int __cdecl exit_inside(const void *a, const void *b) {
  (void)a;
  (void)b;
  ExitProcess(77);
  return 0;
}

/* Written by the worker thread and read by the main thread only after the wait. */
static int worker_value;

static DWORD WINAPI worker(LPVOID p) {
  (void)p;
  worker_value = rand();
  return 0;
}

static record many[1000];

static void random_numbers(void) {
  HANDLE h;
  /* Separate initialisers run in order; as arguments of one printf, the three calls could run in
     any order. */
  int a = rand(), b = rand(), c = rand();
  printf("rand %d %d %d\n", a, b, c);
  h = CreateThread(0, 0, worker, 0, 0, 0);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  printf("worker %d main %d\n", worker_value, rand());
  /* In standard C, seed 1 restarts the sequence a program gets without srand, so this line should
     repeat the first. */
  srand(1);
  a = rand();
  b = rand();
  c = rand();
  printf("srand(1) %d %d %d\n", a, b, c);
  srand(12345);
  printf("srand(12345) %d\n", rand());
}

static void sorting(void) {
  int three[3] = {3, 1, 2};
  int five[5] = {5, 4, 3, 2, 1};
  record recs[6] = {{2, 0}, {1, 1}, {2, 2}, {1, 3}, {0, 4}, {2, 5}};
  unsigned i, hash = 2166136261u, x = 12345;

  calls = 0;
  qsort(three, 3, sizeof(int), ascending);
  printf("qsort {3,1,2} -> %d %d %d after %d calls\n", three[0], three[1], three[2], calls);
  calls = 0;
  qsort(five, 5, sizeof(int), always_equal);
  printf("equal -> %d %d %d %d %d after %d calls\n", five[0], five[1], five[2], five[3], five[4], calls);
  calls = 0;
  qsort(five, 5, sizeof(int), ascending);
  printf("reversed -> %d %d %d %d %d after %d calls\n", five[0], five[1], five[2], five[3], five[4], calls);
  calls = 0;
  /* None of these calls has anything to order, so one count covers all three. */
  qsort(three, 0, sizeof(int), ascending);
  qsort(three, 1, sizeof(int), ascending);
  qsort(three, 3, 0, ascending);
  printf("count 0, 1, width 0: %d calls\n", calls);
  /* A stable sort gives 0/4 1/1 1/3 2/0 2/2 2/5. */
  qsort(recs, 6, sizeof(record), by_key);
  printf("stable:");
  for (i = 0; i < 6; ++i) printf(" %d/%d", recs[i].key, recs[i].seq);
  printf("\n");

  /* The test makes the same records and sorts them with the host's stable sort. */
  for (i = 0; i < 1000; ++i) {
    /* The unsigned product wraps modulo 2^32, so the records are the same on every run. Keys lie
       in 0 to 99, so 1000 records must contain ties. */
    x = x * 1103515245u + 12345u;
    many[i].key = (int)((x >> 16) % 100);
    many[i].seq = (int)i;
  }
  calls = 0;
  qsort(many, 1000, sizeof(record), by_key);
  for (i = 0; i < 1000; ++i) {
    /* Each step depends on the hash so far, so two records in swapped places change the result. */
    hash = (hash ^ (unsigned)many[i].key) * 16777619u;
    hash = (hash ^ (unsigned)many[i].seq) * 16777619u;
  }
  printf("1000 records: hash %08x after %d calls\n", hash, calls);
}

static void calendar(void) {
  long t = 0;
  long a = time(0);
  long b = time(&t);
  printf("time %u %u %u\n", (unsigned)a, (unsigned)b, (unsigned)t);
}

int main(void) {
  /* Two elements are enough to make qsort call its comparator. */
  int pair[2] = {2, 1};
  if (SORT_CASE == 1) {
    printf("before\n");
    qsort(pair, 2, sizeof(int), exit_inside);
    printf("after\n");
    return 0;
  }
  if (SORT_CASE == 2) {
    printf("before\n");
    qsort(pair, 2, sizeof(int), (int(__cdecl *)(const void *, const void *))0x12345678);
    printf("after\n");
    return 0;
  }
  random_numbers();
  sorting();
  calendar();
  return 0;
}
