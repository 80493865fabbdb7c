# Samples for comparing natively computed statistics with R's closures.

# identical() itself: testthat's comparison takes NA and NaN for the same.
# Under valgrind long doubles are computed at double precision, so the
# numbers are not R's; the native code has run for memcheck when this is
# reached.
expect_bits <- function(object, expected, ...) {
  if (under_valgrind()) skip("valgrind does not compute long doubles as the processor does")
  same <- identical(object, expected, num.eq = FALSE, single.NA = FALSE)
  first <- if (!same && length(object) == length(expected)) {
    which(!mapply(identical, as.list(object), as.list(expected),
                  MoreArgs = list(num.eq = FALSE, single.NA = FALSE)))[1]
  }
  expect(same, sprintf("not identical() to the bit; the first difference is at %s", format(first)),
         ...)
  invisible(object)
}

# n values of a random kind: counts (ties), continuous, constant runs, with NA
# and NaN at times.
sample_values <- function(n) {
  kind <- sample(c("counts", "counts", "continuous", "constant", "run"), 1)
  v <- switch(kind,
    counts = as.double(stats::rpois(n, sample(c(0.5, 3, 20), 1))),
    continuous = stats::rnorm(n, sample(c(0, 5), 1), sample(c(1, 1e-3), 1)),
    constant = rep(sample(c(0, 2, 7.5), 1), n),
    run = c(rep(3, n %/% 2), stats::rpois(n - n %/% 2, 3)))
  if (n > 0 && stats::runif(1) < 0.3) {
    hit <- stats::runif(n) < 0.1
    v[hit] <- sample(c(NA, NaN), sum(hit), replace = TRUE)
  }
  v
}

# Regions of the given numbers of bins, one after another on one chromosome
# of bin size 10, as rois of roiprofile; a region of no bins still takes a
# bin's place.
regions_of <- function(sizes) {
  slots <- pmax(sizes, 1)
  first <- c(0, cumsum(slots))[seq_along(sizes)]
  start <- ifelse(sizes == 0, first * 10 + 5, first * 10 + 1)
  stop <- ifelse(sizes == 0, first * 10 + 9,
                 ifelse(sizes == 1, first * 10 + 5, (first + sizes - 1) * 10 + 1))
  list(rois = cbind(1, start, stop), nbins = sum(slots), first = first, sizes = sizes)
}

# One series over the regions: region k's bins hold fresh sample values.
series_over <- function(layout) {
  s <- rep(1, layout$nbins)
  for (k in seq_along(layout$sizes)) {
    n <- layout$sizes[k]
    if (n > 0) s[layout$first[k] + seq_len(n)] <- sample_values(n)
  }
  s
}

# Console bytes, value and warnings of an expression.
observed <- function(expr) {
  f <- tempfile()
  on.exit(unlink(f))
  warnings <- character()
  con <- file(f, open = "wb")
  sink(con)
  value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) structure(conditionMessage(e), class = "observed_error"), finally = {
    sink()
    close(con)
  })
  list(value = value, console = readBin(f, "raw", file.size(f)), warnings = warnings)
}

# The expression evaluated with the given number of threads.
with_threads <- function(n, expr) {
  old <- options(TOLVAR.threads = n)
  on.exit(options(old))
  expr
}

# The value of expr and the warnings it raised, in order.
with_warnings <- function(expr) {
  msgs <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

# expr evaluated with an S3 method registered in the methods table of the
# namespace `ns`, removed again at once.
with_s3_method <- function(ns, name, fn, expr) {
  table <- get(".__S3MethodsTable__.", envir = asNamespace(ns))
  assign(name, fn, envir = table)
  on.exit(rm(list = name, envir = table))
  expr
}

# The error message of expr stopped by a time limit (which R enforces where a
# user interrupt would be seen), or "finished".
interrupted_call <- function(expr) {
  sink(nullfile()); on.exit(sink())
  setTimeLimit(elapsed = 0.05, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  tryCatch({ force(expr); "finished" }, error = function(e) conditionMessage(e))
}
