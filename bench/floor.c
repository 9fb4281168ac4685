/* Machine floor probe for bench/run.R: single-core read bandwidth and the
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

/* Eight independent running sums of one streaming read. */
static double read_pass(const double* v, size_t n) {
  double s[8] = {0};
  for (size_t i = 0; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) s[k] += v[i + k];
  return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}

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
  for (int r = 0; r < 5; ++r) {
    double t = now();
    volatile double s = read_pass(v, n);
    (void)s;
    double bw = n * sizeof(double) / (now() - t);
    if (bw > best) best = bw;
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
