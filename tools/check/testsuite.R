# The package's test suite against the installed build that R_LIBS names;
# exits with status 1 when a test fails.
options(warn = 1)
res <- testthat::test_dir("tests/testthat", package = "velquor", load_package = "installed",
                          stop_on_failure = FALSE,
                          reporter = testthat::SummaryReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("test suite: %d passed, %d failed, %d skipped\n", sum(df$passed), failed,
            sum(df$skipped)))
quit(status = failed > 0L)
