# `bash tools/test.sh --quick` sets VELQUOR_QUICK for the edit-test loop: the
# long tables against peers and the tests that start workers or child
# processes skip. CI runs the full suite, without it.
skip_if_quick <- function() {
  if (nzchar(Sys.getenv("VELQUOR_QUICK"))) testthat::skip("quick run (VELQUOR_QUICK is set)")
}
