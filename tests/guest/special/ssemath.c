/* Float and double arithmetic as the compiler emits it for SSE (-msse2 -mfpmath=sse), and SSE,
   SSE2 and MMX intrinsics. The lifter tests run it and compare every result bit for bit with
   the same code compiled for the host, so it keeps to defined conversions and leaves out the
   reciprocal estimates, whose precision differs between processors. */
#include <emmintrin.h>
#include <mmintrin.h>
#include <stdint.h>

/* Capacities, not counts: one run fills 26 floats, 9 doubles, 29 ints and 56 words, and nothing
   checks the bounds. */
#define SSEMATH_FLOATS 40
#define SSEMATH_DOUBLES 24
#define SSEMATH_INTS 48
#define SSEMATH_WORDS 64

struct ssemath_results {
  float f[SSEMATH_FLOATS];
  double d[SSEMATH_DOUBLES];
  int32_t i[SSEMATH_INTS];
  uint32_t w[SSEMATH_WORDS]; /* raw register contents */
};

/* Volatile seeds must be loaded at run time, so the compiler cannot fold the arithmetic into
   constants. */
static volatile float fseeds[8] = {1.5f, -2.25f, 3.1415927f, 0.1f, 12345.678f, -7.75f, 2.5f, 1e-5f};
static volatile double dseeds[4] = {0.7, -1.25, 1e10, 3.5};
static volatile int32_t iseeds[4] = {7, -300, 0x12345678, -1};

/* A NaN fails both comparisons and comes back unchanged. */
static float fclamp(float x, float lo, float hi) { return x < lo ? lo : x > hi ? hi : x; }

static float dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* The unaligned store lets results go to any word of w, whatever the alignment of the struct. */
static void store_words(uint32_t* out, __m128i v) { _mm_storeu_si128((__m128i*)out, v); }
static void store_floats(uint32_t* out, __m128 v) { _mm_storeu_ps((float*)out, v); }

void ssemath_run(struct ssemath_results* out) {
  float s[8];
  for (int k = 0; k < 8; ++k) s[k] = fseeds[k];
  int fi = 0, di = 0, ii = 0, wi = 0;

  /* Scalar float code. */
  for (int k = 0; k < 8; ++k) out->f[fi++] = s[k] * s[(k + 3) & 7] + s[(k + 1) & 7] / (s[(k + 5) & 7] + 4.0f);
  for (int k = 0; k < 8; ++k) out->f[fi++] = fclamp(s[k] * 0.5f, -1.0f, 1.5f);
  out->f[fi++] = dot3(s, s + 3);
  out->f[fi++] = __builtin_sqrtf(s[4] * s[4] + s[0]);
  out->f[fi++] = -s[1];
  out->f[fi++] = __builtin_fabsf(s[5]);
  out->f[fi++] = (float)((double)s[2] * dseeds[0]);

  /* Scalar double code. */
  double acc = 0.0;
  for (int k = 0; k < 8; ++k) acc = acc * 0.75 + (double)s[k] / (k + 1);
  out->d[di++] = acc;
  out->d[di++] = __builtin_sqrt(dseeds[2]) - dseeds[3];
  out->d[di++] = dseeds[0] < dseeds[1] ? dseeds[0] : dseeds[1];
  out->d[di++] = dseeds[2] > dseeds[3] ? dseeds[2] : dseeds[3];
  for (int k = 0; k < 4; ++k) out->d[di++] = (double)iseeds[k] * dseeds[k] + (double)s[k];

  /* Conversions and compares. */
  for (int k = 0; k < 8; ++k) out->i[ii++] = (int)(s[k] * 37.0f);
  /* 1e10 * 1000 would not fit an int, which makes the cast undefined; the smaller factor gives
     about 1000000. */
  for (int k = 0; k < 4; ++k) out->i[ii++] = (int)(dseeds[k] * (k == 2 ? 1e-4 : 1000.0));
  /* Rounds by the current SSE mode, by default to nearest with ties to even, where a cast
     truncates: -4.5 gives -4 and -15.5 gives -16. */
  for (int k = 0; k < 8; ++k) out->i[ii++] = _mm_cvtss_si32(_mm_set_ss(s[k] * 2.0f));
  out->i[ii++] = _mm_cvtsd_si32(_mm_set_sd(dseeds[3]));
  out->i[ii++] = _mm_cvttsd_si32(_mm_set_sd(-dseeds[3]));
  int flags = 0;
  /* Each step triples the total and adds its comparisons, the last seed being compared with the
     first; these seeds end at 10666. */
  for (int k = 0; k < 8; ++k) flags = flags * 3 + (s[k] < 1.0f) + 2 * (s[k] == 2.5f) + 4 * (s[k] >= s[(k + 1) & 7]);
  out->i[ii++] = flags;
  out->i[ii++] = _mm_comilt_ss(_mm_set_ss(s[0]), _mm_set_ss(s[1])) + 2 * _mm_ucomige_sd(_mm_set_sd(dseeds[0]), _mm_set_sd(dseeds[3]));
  /* A float holds 24 significant bits, so 0x12345678 (305419896) rounds to 305419904. */
  for (int k = 0; k < 4; ++k) out->f[fi++] = (float)iseeds[k];

  /* Packed single. */
  __m128 a = _mm_loadu_ps(s), b = _mm_loadu_ps(s + 4);
  __m128 sum = _mm_add_ps(a, b), prod = _mm_mul_ps(a, b);
  /* The maximum keeps every divisor at 1 or more: -7.75 and 1e-5 in b both become 1. */
  store_floats(out->w + wi, _mm_div_ps(_mm_sub_ps(sum, prod), _mm_max_ps(b, _mm_set1_ps(1.0f)))); wi += 4;
  store_floats(out->w + wi, _mm_min_ps(a, b)); wi += 4;
  store_floats(out->w + wi, _mm_sqrt_ps(_mm_mul_ps(a, a))); wi += 4;
  /* The compare yields all-ones or all-zero lanes, so the AND keeps the sum only where a < b, here
     lane 0. */
  store_floats(out->w + wi, _mm_and_ps(_mm_cmplt_ps(a, b), sum)); wi += 4;
  /* Picks a[2], a[0], b[3], b[1], from the lowest lane up. */
  store_floats(out->w + wi, _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 3, 0, 2))); wi += 4;
  store_floats(out->w + wi, _mm_unpackhi_ps(a, _mm_unpacklo_ps(a, b))); wi += 4;
  /* The inner move puts a's low half on top and the outer one brings it down again, so the result
     equals a. */
  store_floats(out->w + wi, _mm_movehl_ps(a, _mm_movelh_ps(b, a))); wi += 4;
  __m64 pair;
  __builtin_memcpy(&pair, s + 6, 8);
  store_floats(out->w + wi, _mm_loadh_pi(_mm_add_ss(a, b), &pair)); wi += 4;
  out->f[fi++] = _mm_cvtss_f32(_mm_add_ss(_mm_cvtsi32_ss(a, iseeds[2]), b));

  /* Packed integers (SSE2). */
  int32_t lanes[4];
  for (int k = 0; k < 4; ++k) lanes[k] = iseeds[3 - k];
  __m128i x = _mm_loadu_si128((const __m128i*)lanes);
  __m128i y = _mm_cvtsi32_si128(iseeds[2] ^ 0x0F0F);
  store_words(out->w + wi, _mm_add_epi32(x, _mm_slli_epi32(x, 3))); wi += 4;
  store_words(out->w + wi, _mm_sub_epi16(x, _mm_srai_epi16(x, 2))); wi += 4;
  store_words(out->w + wi, _mm_add_epi8(x, _mm_xor_si128(x, y))); wi += 4;
  store_words(out->w + wi, _mm_srl_epi64(x, _mm_cvtsi32_si128(iseeds[0]))); wi += 4;
  /* A count above 31 fills each lane with its sign: -1, 0x12345678, -300, 7 become -1, 0, -1, 0. */
  store_words(out->w + wi, _mm_sra_epi32(x, _mm_cvtsi32_si128(40))); wi += 4;
  store_words(out->w + wi, _mm_loadl_epi64(&x)); wi += 4;
  /* The AND-NOT leaves only bits already in y, so the OR gives y back: 0x12345977. */
  out->i[ii++] = _mm_cvtsi128_si32(_mm_or_si128(y, _mm_andnot_si128(x, y)));

  /* MMX. */
  __m64 m = _mm_cvtsi32_si64(iseeds[2]);
  __m64 n = _mm_cvtsi32_si64(iseeds[1]);
  /* No carry crosses a 16-bit lane: 0x5678 + 0xFED4 leaves 0x554C, and the low half of r1 is
     0x1233554C. */
  __m64 r1 = _mm_add_pi16(m, n);
  __m64 r2 = _mm_sub_pi8(_mm_slli_pi32(m, 5), n);
  __m64 r3 = _mm_srli_si64(_mm_xor_si64(r1, r2), 7);
  __m64 r4 = _mm_sra_pi16(r2, _mm_cvtsi32_si64(3));
  out->i[ii++] = _mm_cvtsi64_si32(r1);
  out->i[ii++] = _mm_cvtsi64_si32(r2);
  out->i[ii++] = _mm_cvtsi64_si32(r3);
  out->i[ii++] = _mm_cvtsi64_si32(_mm_add_pi32(r4, _mm_srli_si64(r4, 32)));
  /* MMX registers overlay the x87 stack, so they must be released before any x87 code runs. */
  _mm_empty();
  /* Reads the int stored last, so it must stay behind the MMX results. */
  out->d[di++] = acc * (double)out->i[ii - 1];
}

#ifdef _WIN32
__attribute__((section(".results"))) struct ssemath_results ssemath_results;

void __stdcall entry(void) { ssemath_run(&ssemath_results); }
#endif
