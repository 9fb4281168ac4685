/* Machine floor probe for bench/run.R: single-core read bandwidth (the best
 * of one, four and eight streams read side by side) and the
 * throughput of separate multiply and add instructions (no FMA), for SSE2,
 * AVX2 and AVX-512 where the CPU has them. Prints "name value" lines. */
#pragma GCC optimize("fp-contract=off")
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

/* Eight independent running sums of a streaming read, over `streams` equal
 * parts of v read side by side, as a pass over the columns of a matrix
 * does; one stream alone leaves the prefetchers underused. */
static double read_pass(const double* v, size_t n, int streams) {
  double s[8] = {0};
  size_t len = n / streams / 8 * 8;
  for (size_t i = 0; i < len; i += 8)
    for (int c = 0; c < streams; ++c)
      for (int k = 0; k < 8; ++k) s[k] += v[c * len + i + k];
  return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}

#if defined(__x86_64__)
/* The same with 256-bit loads, which keep more reads in flight. */
__attribute__((target("avx2"))) static double read_pass_avx2(const double* v, size_t n,
                                                            int streams) {
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
  size_t len = n / streams / 8 * 8;
  for (size_t i = 0; i < len; i += 8)
    for (int c = 0; c < streams; ++c) {
      s0 = _mm256_add_pd(s0, _mm256_loadu_pd(v + c * len + i));
      s1 = _mm256_add_pd(s1, _mm256_loadu_pd(v + c * len + i + 4));
    }
  double out[4];
  _mm256_storeu_pd(out, _mm256_add_pd(s0, s1));
  return out[0] + out[1] + out[2] + out[3];
}
#endif

#define MADD_LOOP(T, SET1, ADD, MUL, ACC, LANES)                           \
  T a[ACC], b[ACC];                                                        \
  T x = SET1(1.0000001);                                                   \
  _Pragma("GCC unroll 16")                                                 \
  for (int k = 0; k < ACC; ++k) { a[k] = SET1(k); b[k] = SET1(0.5 + k); }  \
  for (long i = 0; i < iters; ++i) {                                       \
    __asm__ volatile("" : "+v"(x));                                        \
    _Pragma("GCC unroll 16")                                               \
    for (int k = 0; k < ACC; ++k) a[k] = ADD(a[k], MUL(b[k], x));          \
  }                                                                        \
  double out[LANES], s = 0;                                                \
  for (int k = 0; k < ACC; ++k) { memcpy(out, &a[k], sizeof out); s += out[0]; } \
  return s;

#if defined(__x86_64__)
static double madd_sse2(long iters) { MADD_LOOP(__m128d, _mm_set1_pd, _mm_add_pd, _mm_mul_pd, 12, 2) }
__attribute__((target("avx2"))) static double madd_avx2(long iters) {
  MADD_LOOP(__m256d, _mm256_set1_pd, _mm256_add_pd, _mm256_mul_pd, 12, 4)
}
__attribute__((target("avx512f"))) static double madd_avx512(long iters) {
  MADD_LOOP(__m512d, _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd, 16, 8)
}
#endif

static double best_rate(double (*f)(long), long iters, double per_iter) {
  double best = 0;
  for (int r = 0; r < 5; ++r) {
    double t = now();
    volatile double s = f(iters);
    (void)s;
    double rate = iters * per_iter / (now() - t);
    if (rate > best) best = rate;
  }
  return best;
}

int main(void) {
  size_t n = (size_t)1 << 26; /* 512 MiB */
  double* v = malloc(n * sizeof(double));
  if (!v) return 1;
  for (size_t i = 0; i < n; ++i) v[i] = (double)(i & 1023);
  double best = 0;
  static const int streams[] = {1, 4, 8};
  for (int r = 0; r < 5; ++r)
    for (int k = 0; k < 3; ++k) {
      size_t used = n / streams[k] / 8 * 8 * streams[k];
      double t = now();
      volatile double s = read_pass(v, n, streams[k]);
      (void)s;
      double bw = used * sizeof(double) / (now() - t);
      if (bw > best) best = bw;
#if defined(__x86_64__)
      if (__builtin_cpu_supports("avx2")) {
        t = now();
        s = read_pass_avx2(v, n, streams[k]);
        bw = used * sizeof(double) / (now() - t);
        if (bw > best) best = bw;
      }
#endif
    }
  free(v);
  printf("read_bandwidth_GBps %.3f\n", best / 1e9);
#if defined(__x86_64__)
  __builtin_cpu_init();
  printf("madd_sse2_G %.3f\n", best_rate(madd_sse2, 20000000, 12.0 * 2) / 1e9);
  if (__builtin_cpu_supports("avx2"))
    printf("madd_avx2_G %.3f\n", best_rate(madd_avx2, 20000000, 12.0 * 4) / 1e9);
  if (__builtin_cpu_supports("avx512f"))
    printf("madd_avx512_G %.3f\n", best_rate(madd_avx512, 20000000, 16.0 * 8) / 1e9);
#endif
  return 0;
}
