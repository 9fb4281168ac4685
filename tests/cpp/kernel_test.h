// Shared by the C++ test programs: one check() that counts, bit-for-bit
// comparison of doubles, and the closing summary whose return value is the
// program's exit status (0 when every check passed).
#ifndef VELQUOR_KERNEL_TEST_H
#define VELQUOR_KERNEL_TEST_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kernel_test {

struct Tally {
  int passed = 0;
  int failed = 0;
};

inline Tally& tally() {
  static Tally t;
  return t;
}

// Counts one check; the first 30 failures are printed with `what`.
inline void check(bool ok, const std::string& what) {
  Tally& t = tally();
  if (ok) {
    ++t.passed;
  } else {
    ++t.failed;
    if (t.failed <= 30) std::printf("FAILED: %s\n", what.c_str());
  }
}

// The same 64 bits: +0 and -0 differ, and so do NaNs of different payloads.
inline bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline bool same_bits(const std::vector<double>& a,
                      const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Prints "<name>: N passed, N failed" and returns the exit status.
inline int finish(const char* name) {
  const Tally& t = tally();
  std::printf("%s: %d passed, %d failed\n", name, t.passed, t.failed);
  return t.failed == 0 ? 0 : 1;
}

}  // namespace kernel_test

#endif
