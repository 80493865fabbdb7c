# The native statistics: the package's rank tests against stats::wilcox.test,
# R's exact p-values from the library's own table of counts, the NaN R's mean
# returns, and pt() over the arguments the t-test gives it.

ties <- "cannot compute exact p-value with ties"

test_that("wilcox_test_quiet is wilcox.test without the ties warning", {
  set.seed(11)
  for (i in seq_len(if (under_valgrind()) 20 else 200)) {
    nx <- sample(c(1:60), 1); ny <- sample(c(1:60), 1)
    x <- sample_values(nx); y <- sample_values(ny)
    r <- tryCatch(with_warnings(stats::wilcox.test(x, y)), error = conditionMessage)
    q <- tryCatch(with_warnings(wilcox_test_quiet(x, y)), error = conditionMessage)
    if (is.character(r)) {
      expect_identical(q, r)
      next
    }
    expect_identical(q$value, r$value)
    expect_identical(q$warnings, setdiff(r$warnings, ties))
    n <- with_warnings(wilcox_test_normal(x, y))
    expect_identical(n$value, with_warnings(stats::wilcox.test(x, y, exact = FALSE))$value)
    expect_identical(n$warnings, character())
  }
  a <- c(1, 2, 2, 5); b <- c(3, 4, 4, 8)
  expect_identical(wilcox_test_quiet(a, b)$data.name, "a and b")
  expect_identical(wilcox_test_normal(a, b)$data.name, "a and b")
})

# Rows of two samples each, the sizes given, through roiprofile with the
# tests given and through closures that R evaluates.
rank_rows <- function(sizes, test) {
  layout <- regions_of(sizes)
  s1 <- make_set(layout$nbins * 10, raw = series_over(layout))
  s2 <- make_set(layout$nbins * 10, raw = series_over(layout))
  run <- function(t) {
    observed(call_roiprofile(s1, s2, layout$rois, chr_ids = 1, chr_offsets = 0L,
                             cb = callbacks(test_a = t, test_b = t)))
  }
  list(native = run(test), closure = run(function(x, y) test(x, y)))
}

test_that("the rank tests give R's p-values and warnings, exact ones included", {
  set.seed(12)
  # Under valgrind a few regions serve: the numbers are not compared there.
  sizes <- sample(c(0:60, 5:49, 5:49), if (under_valgrind()) 100 else 1200, replace = TRUE)
  for (test in list(wilcox_test_quiet, wilcox_test_normal, stats::wilcox.test)) {
    r <- rank_rows(sizes, test)
    expect_bits(r$native$value, r$closure$value)
    expect_identical(r$native$warnings, r$closure$warnings)
    expect_identical(r$native$console, r$closure$console)
  }
})

test_that("exact p-values are R's for every statistic of small samples", {
  # Without ties, continuous values: every p-value comes from the table of
  # counts, for sizes over the whole range of the exact test.
  set.seed(13)
  sizes <- rep(c(5:49), each = 10)
  layout <- regions_of(sizes)
  s1 <- make_set(layout$nbins * 10, raw = stats::runif(layout$nbins))
  s2 <- make_set(layout$nbins * 10, raw = stats::runif(layout$nbins) + stats::runif(1) / 3)
  cb <- callbacks(test_a = wilcox_test_quiet, test_b = wilcox_test_quiet)
  native <- quiet(call_roiprofile(s1, s2, layout$rois, chr_ids = 1, chr_offsets = 0L, cb = cb))
  want <- vapply(seq_along(sizes), function(k) {
    idx <- layout$first[k] + seq_len(sizes[k])
    stats::wilcox.test(s1@genome_raw[idx], s2@genome_raw[idx])$p.value
  }, 0)
  expect_bits(native[, 19], want)
  expect_gt(length(unique(want)), 300)
})

test_that("the package's rank tests are recognised only as they are", {
  set1 <- make_set(60, raw = c(1, 5, 2, 8, 3, 9))
  set2 <- make_set(60, raw = c(4, 2, 7, 1, 6, 3))
  calls <- 0
  suppressMessages(trace("wilcox_test_quiet", function() calls <<- calls + 1, print = FALSE,
                         where = asNamespace("TOLVAR")))
  on.exit(suppressMessages(untrace("wilcox_test_quiet", where = asNamespace("TOLVAR"))))
  traced <- get("wilcox_test_quiet", envir = asNamespace("TOLVAR"))
  m <- quiet(call_profile(set1, set2, width = 60, cb = callbacks(test_b = traced)))
  expect_identical(calls, 1)
  expect_identical(m[1, 19], wilcox_test_quiet(set1@genome_raw, set2@genome_raw)$p.value)
  # A method for numbers seen from the package namespace is dispatched to.
  m <- with_s3_method("stats", "wilcox.test.numeric", function(x, y, ...) list(1, 2, -10),
                   quiet(call_profile(set1, set2, width = 60,
                                      cb = callbacks(test_b = wilcox_test_normal))))
  expect_identical(m[1, 19], -10)
})

test_that("mean returns the NaN R's mean returns, payload and sign included", {
  set.seed(14)
  nan_with <- function(low, negative) {
    r <- writeBin(NaN, raw())
    r[1:2] <- as.raw(low)
    if (negative) r[8] <- as.raw(0xff)
    readBin(r, "double")
  }
  pool <- c(NA, NaN, -NaN, 0 / 0, nan_with(c(7, 1), FALSE), nan_with(c(200, 3), TRUE),
            Inf, -Inf, 1, -2.5, 1.7e308, -1.7e308)
  sizes <- sample(1:60, 800, replace = TRUE)
  layout <- regions_of(sizes)
  vals <- lapply(sizes, function(n) {
    v <- stats::runif(n)
    hit <- sample.int(n, sample(0:min(n, 4), 1))
    v[hit] <- sample(pool, length(hit), replace = TRUE)
    v
  })
  s <- rep(1, layout$nbins)
  for (k in seq_along(sizes)) s[layout$first[k] + seq_len(sizes[k])] <- vals[[k]]
  set1 <- make_set(layout$nbins * 10, raw = s, norm = s, cf = s)
  m <- quiet(call_roiprofile(set1, NULL, layout$rois, chr_ids = 1, chr_offsets = 0L))
  expect_bits(m[, 5], vapply(vals, mean, 0))
  expect_bits(m[, 13], vapply(vals, stats::var, 0))
  # Some of them are NaNs that the plain identical() cannot tell apart.
  expect_gt(sum(is.nan(m[, 5])), 50)
})

test_that("pt raises no warning over the arguments the native t-test gives it", {
  # The domain the kernel keeps to: df from 1 to 1e9, |t| 0 or from 1e-100 to 1e50.
  set.seed(15)
  n <- 20000
  df <- 10^stats::runif(n, 0, 9)
  t <- sample(c(-1, 1), n, replace = TRUE) * 10^stats::runif(n, -100, 50)
  t[1:20] <- 0
  df[21:40] <- 1
  df[41:60] <- 1e9
  got <- with_warnings(stats::pt(-abs(t), df))
  expect_identical(got$warnings, character())
  expect_false(anyNA(got$value))
})

test_that("profiles test with wilcox_test_quiet by default, without the ties warnings", {
  set.seed(16)
  lens <- c(chr1 = 3000, chr2 = 1000)
  s1 <- genome_set(50, lens, stats::rpois(80, 4), stats::runif(80))
  s2 <- genome_set(50, lens, stats::rpois(80, 5), stats::runif(80))
  quiet_default <- with_warnings(window_profile(s1, s2, width = 500, step = 250, progress = FALSE))
  expect_identical(quiet_default$warnings, character())
  loud <- with_warnings(window_profile(s1, s2, width = 500, step = 250, progress = FALSE,
                                test_b = stats::wilcox.test))
  expect_gt(length(loud$warnings), 5)
  expect_true(all(loud$warnings == ties))
  expect_identical(quiet_default$value, loud$value)
  regions <- data.frame(chr = c("chr1", "chr2"), start = c(1, 101), stop = c(2000, 900))
  r <- with_warnings(roi_profile(s1, s2, regions = regions, progress = FALSE))
  expect_identical(r$warnings, character())
  wrapped <- roi_profile(s1, s2, regions = regions, progress = FALSE,
                         test_b = function(x, y) wilcox_test_quiet(x, y))
  expect_identical(r$value, wrapped)
})
