#!/usr/bin/env bash
# The checks that trusted compiled R packages pass, beyond the tests:
#   cran        R CMD check --as-cran on the built tarball: no ERROR or WARNING
#   sanitizers  the test suite and a fuzz run on an AddressSanitizer and
#               UndefinedBehaviorSanitizer build, under Debian's own R
#   valgrind    every routine on sound, odd and failing inputs under valgrind
#   gctorture   the same cases under gctorture(TRUE)
#   constants   the same cases with arguments held as byte-code constants,
#               under R_CHECK_CONSTANTS=5
#   fuzz        random R objects of every kind through the .Call boundary, in
#               a child R process
#   flags       results identical to the bit under -O3 -march=native and clang
#   growth      resident memory flat over thousands of calls, errors included
# Every build goes into a temporary library, compiled from a copy of the
# sources with a private Makevars file: ~/.R/Makevars is never read or changed.
#
#   bash tools/check.sh              runs every check
#   bash tools/check.sh fuzz flags   runs the named ones
#
# Ends with the line "checks: N passed, N failed"; exits 1 on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all_checks="cran sanitizers valgrind gctorture constants fuzz flags growth"
checks=${*:-$all_checks}
for c in $checks; do
  case " $all_checks " in
    *" $c "*) ;;
    *) echo "check.sh: unknown check '$c'; known: $all_checks"
       echo "checks: 0 passed, 1 failed"
       exit 1 ;;
  esac
done

bash tools/setup.sh Rcpp testthat generics tibble || { echo "checks: 0 passed, 1 failed"; exit 1; }

# need COMMAND DEBIAN_PACKAGE: installs the package when the command is missing.
apt_updated=
need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    if [ -z "$apt_updated" ]; then
      apt-get update -qq >/dev/null 2>&1
      apt_updated=1
    fi
    echo "check.sh: installing $2"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$2" >/dev/null 2>&1
  fi
  command -v "$1" >/dev/null 2>&1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/velquor-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
export MAKEFLAGS="-j$(nproc 2>/dev/null || echo 2)"
std=$(R CMD config CXX | grep -o -- '-std=[^ ]*' || true)

# build NAME CXX CXXFLAGS: installs the package into $work/NAME/lib, compiled
# by the command CXX with CXXFLAGS, or with R's own compiler and flags when
# CXX is empty. A build is made once per run.
build() {
  local name=$1 cxx=$2 flags=$3 dir="$work/$1"
  [ -f "$dir/done" ] && return 0
  rm -rf "$dir"
  mkdir -p "$dir/pkg" "$dir/lib"
  # A copy of the sources, so that no object file passes between builds.
  tar -c --exclude=./.git --exclude=./tools --exclude=./tests --exclude=./.ci \
      --exclude=./bench --exclude='*.Rcheck' --exclude='*.o' --exclude='*.so' . |
    tar -x -C "$dir/pkg"
  : >"$dir/Makevars"
  if [ -n "$cxx" ]; then
    for v in CXX CXX11 CXX14 CXX17; do
      printf '%s = %s\n%sFLAGS = %s\n' "$v" "$cxx" "$v" "$flags"
    done >"$dir/Makevars"
  fi
  if ! R_MAKEVARS_USER="$dir/Makevars" R CMD INSTALL --no-test-load --no-multiarch \
      --library="$dir/lib" "$dir/pkg" >"$dir/install.log" 2>&1; then
    tail -n 40 "$dir/install.log"
    echo "build $name: failed"
    return 1
  fi
  if [ -n "$cxx" ] && ! grep -F -- "$cxx" "$dir/install.log" | grep -qF -- "$flags"; then
    grep -F -- ' -c ' "$dir/install.log" | head -n 3
    echo "build $name: the compiler did not get '$cxx' with '$flags'"
    return 1
  fi
  touch "$dir/done"
}

# with NAME COMMAND...: runs the command against the build NAME.
with() {
  local name=$1
  shift
  R_LIBS="$work/$name/lib${R_LIBS:+:$R_LIBS}" "$@"
}

check_cran() {
  local dir="$work/cran" tarball status=0
  rm -rf "$dir"
  mkdir -p "$dir"
  : >"$dir/Makevars"
  if ! (cd "$dir" && R CMD build --no-build-vignettes --no-manual "$root") >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    return 1
  fi
  tarball=$(ls "$dir"/velquor_*.tar.gz)
  # Remote look-ups (the CRAN incoming feasibility, the clock) are left out:
  # they test the network, not the package.
  (cd "$dir" && R_MAKEVARS_USER="$dir/Makevars" _R_CHECK_CRAN_INCOMING_REMOTE_=false \
     _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_SYSTEM_CLOCK_=false \
     _R_CHECK_FORCE_SUGGESTS_=false R CMD check --as-cran --no-manual "$tarball") \
    >"$dir/check.log" 2>&1 || status=1
  # Every finding with its details, then R's verdict.
  awk '/^\* .*\.\.\. (NOTE|WARNING|ERROR)/ { show = 1; print; next }
       /^\* / { show = 0 } show' "$dir/check.log"
  grep '^Status:' "$dir/check.log" || tail -n 20 "$dir/check.log"
  grep -qE '^Status: .*(WARNING|ERROR)' "$dir/check.log" && status=1
  grep -q '^Status:' "$dir/check.log" || status=1
  return $status
}

check_sanitizers() {
  local asan ubsan log="$work/sanitizers.out" status=0
  asan=$(gcc -print-file-name=libasan.so)
  ubsan=$(gcc -print-file-name=libubsan.so)
  if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
    echo "sanitizers: gcc has no sanitizer runtime"
    return 1
  fi
  build asan "g++ $std -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
    "-g -O1" || return 1
  # R itself is not instrumented: its leaks and its globals are not ours to
  # judge. An allocation too large to meet must reach the library as
  # std::bad_alloc, as without the sanitizer.
  local run=(env LD_PRELOAD="$asan $ubsan"
             ASAN_OPTIONS=detect_leaks=0:detect_odr_violation=0:allocator_may_return_null=1
             UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  with asan "${run[@]}" Rscript tools/check/testsuite.R >"$log" 2>&1 || status=1
  with asan "${run[@]}" Rscript tools/check/fuzz.R 300 11 "$work/sanitizers.progress" >>"$log" 2>&1 || {
    status=1
    echo "fuzz under the sanitizers stopped at: $(cat "$work/sanitizers.progress")" >>"$log"
  }
  # Frames deep inside R's evaluator and the map of shadow memory say
  # nothing about the library.
  awk '/^Shadow bytes around/ { skip = 1 } /^==[0-9]+==ABORTING/ { skip = 0 }
       !skip && (!/^ +#[0-9]+ 0x/ || $1 ~ /^#[0-9]$/)' "$log"
  if grep -qE 'runtime error|ERROR: AddressSanitizer|SUMMARY: [A-Za-z]*Sanitizer' "$log"; then
    echo "sanitizers: reports above"
    status=1
  fi
  return $status
}

check_valgrind() {
  need valgrind valgrind || { echo "valgrind: cannot be installed"; return 1; }
  build default "" "" || return 1
  rm -f "$work/valgrind.xml"
  local status=0
  with default R -d "valgrind --track-origins=yes --leak-check=full --xml=yes --xml-file=$work/valgrind.xml" \
    --vanilla --slave -f tools/check/memcheck-cases.R || status=1
  Rscript tools/check/valgrind-report.R "$work/valgrind.xml" || status=1
  return $status
}

check_gctorture() {
  build default "" "" || return 1
  with default Rscript tools/check/gctorture.R
}

check_constants() {
  build default "" "" || return 1
  local out="$work/constants.out"
  with default env R_CHECK_CONSTANTS=5 Rscript tools/check/constants.R >"$out" 2>&1
  local status=$?
  if grep -q 'modification of compiler constant' "$out"; then
    # R prints whole function bodies around a modified constant; its verdicts
    # name the routine and the argument.
    grep -E '^(ERROR: (modification|detected)|NOTE:|Fatal error)' "$out" | sort -u
    return 1
  fi
  cat "$out"
  [ "$status" -eq 0 ]
}

check_fuzz() {
  build default "" "" || return 1
  local progress="$work/fuzz.progress"
  with default Rscript tools/check/fuzz.R 1500 "${VELQUOR_FUZZ_SEED:-20261216}" "$progress"
  local status=$?
  if [ "$status" -gt 1 ]; then
    echo "fuzz: the R process died (status $status) at: $(cat "$progress")"
  fi
  [ "$status" -eq 0 ]
}

check_flags() {
  local status=0 variants="gcc-O3-native"
  build default "" "" || return 1
  build gcc-O3-native "g++ $std" "-O3 -march=native" || return 1
  if need clang++ clang; then
    build clang-O3-native "clang++ $std" "-O3 -march=native" || return 1
    variants="$variants clang-O3-native"
  else
    echo "flags: clang cannot be installed; comparing the gcc builds only"
  fi
  with default Rscript tools/check/exact.R "$work/default.rds" || return 1
  for v in $variants; do
    echo "flags: $v against R's default flags"
    with "$v" Rscript tools/check/exact.R "$work/$v.rds" &&
      Rscript tools/check/compare.R "$work/default.rds" "$work/$v.rds" || status=1
  done
  return $status
}

check_growth() {
  build default "" "" || return 1
  with default Rscript tools/check/growth.R 5000
}

passed=0
failed=0
start_all=$SECONDS
for c in $checks; do
  echo "== check $c"
  start=$SECONDS
  if "check_$c"; then
    passed=$((passed + 1))
    echo "== check $c: passed ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    echo "== check $c: FAILED ($((SECONDS - start)) s)"
  fi
done
echo "checks took $((SECONDS - start_all)) s"
echo "checks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
