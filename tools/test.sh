#!/usr/bin/env bash
# Runs every test: the C++ kernel tests, then the R test suite against a fresh
# build of the package in a temporary library. Ends with one summary line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash tools/setup.sh Rcpp testthat || exit 1
# lme4 is optional: the tests that compare with it skip when it is absent.
bash tools/setup.sh lme4 || echo "setup: lme4 unavailable; its comparisons will be skipped"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cxx=$(R CMD config CXX)
cxxflags=$(R CMD config CXXFLAGS)
# The kernel sources: everything in src/ that does not include R.
kernel_sources="src/dense.cpp src/banded.cpp src/dispatch.cpp src/paths.cpp"
cpp_passed=0
cpp_failed=0
status=0
for src in tests/cpp/test_*.cpp; do
  bin="$work/$(basename "$src" .cpp)"
  if $cxx $cxxflags -Isrc -o "$bin" "$src" $kernel_sources && out=$("$bin"); then :; else status=1; fi
  echo "${out:-}"
  p=$(echo "${out:-}" | sed -n 's/.* \([0-9]*\) passed, \([0-9]*\) failed$/\1/p' | tail -1)
  f=$(echo "${out:-}" | sed -n 's/.* \([0-9]*\) passed, \([0-9]*\) failed$/\2/p' | tail -1)
  cpp_passed=$((cpp_passed + ${p:-0}))
  cpp_failed=$((cpp_failed + ${f:-1}))
done

mkdir -p "$work/lib"
if ! R CMD INSTALL --no-multiarch --library="$work/lib" . >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "tests: $cpp_passed passed, $((cpp_failed + 1)) failed"
  exit 1
fi

# No kernel may fuse a multiply with an add: look for FMA instructions in the
# built library (x86 objdump only).
so="$work/lib/velquor/libs/velquor.so"
if command -v objdump >/dev/null 2>&1 && [ -f "$so" ]; then
  fused=$(objdump -d "$so" 2>/dev/null | grep -ciE 'vf(n)?m(add|sub)[0-9]' || true)
  if [ "${fused:-0}" -eq 0 ]; then
    echo "fma: 1 passed, 0 failed"
    cpp_passed=$((cpp_passed + 1))
  else
    echo "fma: 0 passed, 1 failed ($fused fused multiply-add instructions in velquor.so)"
    cpp_failed=$((cpp_failed + 1))
  fi
fi

VELQUOR_WORK="$work" R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript -e '
  options(warn = 1)
  res <- testthat::test_dir("tests/testthat", package = "velquor",
                            load_package = "installed", stop_on_failure = FALSE,
                            reporter = testthat::ProgressReporter$new(show_praise = FALSE, max_failures = Inf))
  df <- as.data.frame(res)
  cat(sprintf("R: %d passed, %d failed, %d skipped\n", sum(df$passed),
              sum(df$failed) + sum(df$error), sum(df$skipped)),
      file = file.path(Sys.getenv("VELQUOR_WORK"), "r-summary"))
' 2>&1
summary=$(cat "$work/r-summary" 2>/dev/null || echo "R: 0 passed, 1 failed, 0 skipped")
echo "$summary"
r_passed=$(echo "$summary" | sed -n 's/^R: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped$/\1/p')
r_failed=$(echo "$summary" | sed -n 's/^R: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped$/\2/p')
r_skipped=$(echo "$summary" | sed -n 's/^R: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped$/\3/p')

failed=$((cpp_failed + ${r_failed:-1}))
[ "$failed" -eq 0 ] && [ "$status" -eq 0 ] || status=1
echo "tests: $((cpp_passed + ${r_passed:-0})) passed, $failed failed, ${r_skipped:-0} skipped"
exit $status
