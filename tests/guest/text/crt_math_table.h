/* The math functions over a table of arguments, one line per call with the argument and result
   doubles as hexadecimal words; a NaN prints as "nan", as the sign of a NaN the host makes differs
   between x86-64 and AArch64. Shared by the guest program crt_math.c (the calls go to the C
   runtime's imports) and the runtime test, which builds the same lines on the host's C library.
   Before including, define MATH_OUT(text) and, for the guest, declare the functions. Arguments
   are volatile so that no compiler folds a call. */

typedef union {
  double d;
  unsigned w[2]; /* little-endian: w[1] is the high word */
} math_bits;

static double math_from(unsigned hi, unsigned lo) {
  math_bits b;
  b.w[1] = hi;
  b.w[0] = lo;
  return b.d;
}

static void math_hex(char *out, double d) {
  math_bits b;
  b.d = d;
  if (d != d) {
    sprintf(out, "nan");
    return;
  }
  sprintf(out, "%08x%08x", b.w[1], b.w[0]);
}

static void math_line1(const char *name, double a, double r) {
  char line[96], ha[24], hr[24];
  math_hex(ha, a);
  math_hex(hr, r);
  sprintf(line, "%s(%s) = %s\n", name, ha, hr);
  MATH_OUT(line);
}

static void math_line2(const char *name, double a, double b, double r) {
  char line[128], ha[24], hb[24], hr[24];
  math_hex(ha, a);
  math_hex(hb, b);
  math_hex(hr, r);
  sprintf(line, "%s(%s, %s) = %s\n", name, ha, hb, hr);
  MATH_OUT(line);
}

#define MATH_INF math_from(0x7FF00000u, 0)
#define MATH_NAN math_from(0x7FF80000u, 0)

static void math_table(void) {
  const double one[] = {0.0,       -0.0,     0.5,      -0.5,       1.0,        -1.0,     2.0,
                        -2.0,      3.14159265358979, 0.7853981633974483, 1e-300, -1e-310,
                        1e22,      -1e22,    1e308,    -1e308,     710.0,      -745.5,   100.25,
                        1048576.5, MATH_INF, -MATH_INF, MATH_NAN};
  const double two[][2] = {{2.0, 10.0},  {-2.0, 3.0},      {-2.0, 0.5},       {0.0, -1.0},
                           {-0.0, -1.0}, {-0.0, -3.0},     {0.0, 0.0},        {1.0, MATH_NAN},
                           {MATH_NAN, 0.0}, {10.0, 400.0}, {2.0, -1100.0},    {-8.0, 1.0 / 3.0},
                           {MATH_INF, -1.0}, {-MATH_INF, 3.0}, {0.5, MATH_INF}, {-7.0, 3.0},
                           {7.0, -3.0},  {5.5, 0.0},       {MATH_INF, 1.0},   {1.0, MATH_INF},
                           {1e308, 3.0}, {-0.0, 1.0},      {1.0, 0.0},        {-1.0, -MATH_INF},
                           {MATH_INF, MATH_INF}, {-1.0, 0.0}, {1e-300, 1e300}, {123.456, -0.001}};
  unsigned i;
  for (i = 0; i < sizeof one / sizeof one[0]; ++i) {
    volatile double a = one[i];
#define MATH_ONE(fn) math_line1(#fn, a, fn(a));
    MATH_ONE(sin) MATH_ONE(cos) MATH_ONE(tan) MATH_ONE(asin) MATH_ONE(acos) MATH_ONE(atan)
    MATH_ONE(exp) MATH_ONE(log) MATH_ONE(log10) MATH_ONE(sqrt) MATH_ONE(floor) MATH_ONE(ceil)
#undef MATH_ONE
    math_line1("fabs", a, MATH_FABS(a));
    {
      char line[64];
      sprintf(line, "_finite(%u) = %d\n", i, MATH_FINITE(a) ? 1 : 0);
      MATH_OUT(line);
    }
  }
  {
    volatile double largest = math_from(0x7FEFFFFFu, 0xFFFFFFFFu);
    char line[64];
    sprintf(line, "_finite(largest) = %d\n", MATH_FINITE(largest) ? 1 : 0);
    MATH_OUT(line);
  }
  for (i = 0; i < sizeof two / sizeof two[0]; ++i) {
    volatile double a = two[i][0], b = two[i][1];
    math_line2("pow", a, b, pow(a, b));
    math_line2("atan2", a, b, atan2(a, b));
    math_line2("fmod", a, b, fmod(a, b));
  }
}
