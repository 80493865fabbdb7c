# Runs the testthat suite against the package installed in the library given by
# TOLVAR_LIB (or the default library) and ends with the line
# "N passed, N failed" that CI reads.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(testthat)
  library(TOLVAR)
})
filter <- Sys.getenv("TOLVAR_TEST_FILTER", "")
res <- testthat::test_dir(
  file.path("tests", "testthat"),
  package = "TOLVAR", load_package = "installed",
  filter = if (nzchar(filter)) filter else NULL,
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
