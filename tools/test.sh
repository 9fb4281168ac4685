#!/usr/bin/env bash
# Runs every test: the C++ kernel tests, the check for fused multiply-adds in
# the built library, then the R test suite against a fresh build of the
# package in a temporary library. Each step passes or fails by its exit
# status; the last line counts the steps, and the script exits 1 if any
# failed. What each step compares, and how strictly: tests/README.md.
#
# `--quick` is for the edit-test loop: the long tables against peers and the
# tests that start workers or child processes skip (VELQUOR_QUICK is set for
# the R suite; see tests/testthat/helper-quick.R). CI runs it without.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

case "${1:-}" in
  --quick) export VELQUOR_QUICK=true ;;
  "") ;;
  *) echo "usage: bash tools/test.sh [--quick]" >&2; exit 2 ;;
esac

# What the package imports, and testthat.
bash tools/setup.sh Rcpp testthat generics tibble || exit 1
# The peers and the suggested packages are optional: the tests that use one
# skip when it is absent.
bash tools/setup.sh lme4 broom sandwich lmtest future future.apply progressr ||
  echo "setup: some suggested packages unavailable; their tests will be skipped"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
# step NAME COMMAND...: runs the command and counts it by its exit status.
step() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "step $name: FAILED"
  fi
}

# The kernel sources: everything in src/ that does not include R.
kernel_sources="src/dense.cpp src/banded.cpp src/dispatch.cpp src/paths.cpp"
cxx=$(R CMD config CXX)
cxxflags=$(R CMD config CXXFLAGS)
cpp_test() {
  local bin="$work/$(basename "$1" .cpp)"
  # shellcheck disable=SC2086
  $cxx $cxxflags -Isrc -o "$bin" "$1" $kernel_sources && "$bin"
}
for src in tests/cpp/test_*.cpp; do
  step "$src" cpp_test "$src"
done

mkdir -p "$work/lib"
if ! R CMD INSTALL --no-multiarch --library="$work/lib" . >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "tests: $passed passed, $((failed + 1)) failed"
  exit 1
fi

# No kernel may fuse a multiply with an add: look for FMA instructions in the
# built library (x86 objdump only).
no_fma() {
  local so="$work/lib/velquor/libs/velquor.so" fused
  fused=$(objdump -d "$so" 2>/dev/null | grep -ciE 'vf(n)?m(add|sub)[0-9]' || true)
  echo "fma: ${fused:-0} fused multiply-add instructions in velquor.so"
  [ "${fused:-0}" -eq 0 ]
}
if command -v objdump >/dev/null 2>&1 && [ -f "$work/lib/velquor/libs/velquor.so" ]; then
  step fma no_fma
fi

# The R suite exits 1 when an expectation failed or a test raised an error.
r_suite() {
  NOT_CRAN=true R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript -e '
    options(warn = 1)
    res <- testthat::test_dir("tests/testthat", package = "velquor",
                              load_package = "installed", stop_on_failure = FALSE,
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE, max_failures = Inf))
    df <- as.data.frame(res)
    bad <- sum(df$failed) + sum(df$error)
    cat(sprintf("R: %d passed, %d failed, %d skipped\n", sum(df$passed), bad, sum(df$skipped)))
    quit(status = if (bad > 0) 1 else 0)
  ' 2>&1
}
step "R suite" r_suite

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
