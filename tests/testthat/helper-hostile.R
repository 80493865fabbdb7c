# Tools for hostile input: objects R itself would never build, and a way to
# run a call that may only give a value or an R condition.

# A double vector of `values` whose dim attribute is `dim`, whatever it claims.
# R checks dim against the length when it is assigned, but not when an object
# is read back from a serialisation: the attribute is written under another
# name of three letters and renamed in the serialised text (which records the
# name's length), as an edited file would carry it.
lying_matrix <- function(values, dim) {
  x <- as.double(values)
  attr(x, "dmi") <- dim
  text <- rawToChar(serialize(x, NULL, ascii = TRUE))
  text <- sub("\ndmi\n", "\ndim\n", text, fixed = TRUE)
  y <- unserialize(charToRaw(text))
  stopifnot(identical(attr(y, "dim"), dim))
  y
}

# The outcome of a call that may give anything: "value", or the class of the
# condition that ended it. Warnings and messages are muffled, console output
# is swallowed; an error and an interrupt are both outcomes, never a crash.
outcome_of <- function(expr) {
  res <- "value"
  utils::capture.output(res <- withCallingHandlers(
    tryCatch({
      force(expr)
      "value"
    }, error = function(e) "error"),
    warning = function(w) invokeRestart("muffleWarning"),
    message = function(m) invokeRestart("muffleMessage")))
  res
}

# Calls R makes from the top level in a fresh process, where R checks that a
# .Call leaves the protection stack as it found it; the lines it printed.
run_in_fresh_r <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(TOLVAR))",
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-genome.R")))),
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-hostile.R")))),
    lines), script)
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
}
