# Hostile input: whatever reaches the library from R, a call ends in a value
# or an R error, never in a crash or a read outside an object. Vectors hold a
# few hundred values so that an overrun reaches the sanitizers.

# Dim attributes that do not describe their vector, with the message each gets.
lying_dims <- list(
  list(dim = c(400L, 4L), msg = "claims 400 rows and 4 columns \\(1600 values\\) but holds 1200"),
  list(dim = c(299L, 4L), msg = "claims 299 rows and 4 columns \\(1196 values\\) but holds 1200"),
  list(dim = c(2147483647L, 4L), msg = "claims 2147483647 rows and 4 columns"),
  list(dim = c(-5L, 4L), msg = "must have a whole, non-negative number of rows and columns \\(its dim attribute is -5 x 4\\)"),
  list(dim = c(NA, 4L), msg = "must have a whole, non-negative .* \\(its dim attribute is NA x 4\\)"),
  list(dim = c(300L, NA), msg = "must have a whole, non-negative .* \\(its dim attribute is 300 x NA\\)"),
  list(dim = c(-300L, -4L), msg = "must have a whole, non-negative .* \\(its dim attribute is -300 x -4\\)"),
  list(dim = c(300L, 4L, 1L), msg = "must be a double matrix"),
  list(dim = c(300, 4), msg = "must be a double matrix"),
  list(dim = 1200L, msg = "must be a double matrix"))

test_that("a matrix whose dim attribute lies is refused by every reader", {
  good_f <- cbind(0, seq(1, 2991, by = 10), seq(8, 2998, by = 10), 1:300)
  good_r <- cbind(1:300, seq(5, 2995, by = 10), seq(12, 3002, by = 10), 0)
  s1 <- make_set(c(2000, 1500))
  good_rois <- cbind(rep(c(1, 2), 150), rep(c(1, 11), 150), rep(c(500, 900), 150), 0)
  readers <- list(
    features = function(x) .Call("annotate", x, good_r, PACKAGE = "TOLVAR"),
    regions = function(x) .Call("annotate", good_f, x, PACKAGE = "TOLVAR"),
    rois = function(x) call_roiprofile(s1, NULL, x, c(1, 2), 200L))
  entry <- c(features = "annotate", regions = "annotate", rois = "roiprofile")
  good <- list(features = good_f, regions = good_r, rois = good_rois)
  for (arg in names(readers)) {
    # The true shape reads as ever.
    expect_identical(outcome_of(readers[[arg]](lying_matrix(good[[arg]], dim(good[[arg]])))),
                     "value", info = arg)
    for (case in lying_dims) {
      bad <- lying_matrix(good[[arg]], case$dim)
      out <- utils::capture.output(expect_error(
        readers[[arg]](bad), sprintf("^%s: `%s` %s", entry[[arg]], arg, case$msg),
        info = paste(arg, paste(case$dim, collapse = " x "))))
      expect_identical(out, character(), info = arg)
    }
  }
})

test_that("the package's .C call of calibration never passes a count its vectors lack", {
  keys <- rep(0:9, 30)
  values <- seq_len(300)
  cases <- list(
    list(m = 9L, keys = keys, values = values, n = 301L),
    list(m = 9L, keys = keys, values = values[1:299], n = 300L),
    list(m = 9L, keys = keys[1:200], values = values, n = 300),
    list(m = NA_integer_, keys = keys, values = values, n = 300L),
    list(m = -1L, keys = keys, values = values, n = 300L),
    list(m = 9, keys = keys, values = values, n = 300L),
    list(m = c(9L, 9L), keys = keys, values = values, n = 300L),
    list(m = .Machine$integer.max, keys = keys, values = values, n = 300L),
    list(m = 9L, keys = as.double(keys), values = values, n = 300L),
    list(m = 9L, keys = keys, values = as.character(values), n = 300L),
    list(m = 9L, keys = replace(keys, 17, NA), values = values, n = 300L),
    list(m = 9L, keys = keys, values = values, n = NA_integer_),
    list(m = 9L, keys = keys, values = values, n = -1L),
    list(m = 9L, keys = keys, values = values, n = 3e9),
    list(m = 9L, keys = keys, values = values, n = integer()))
  for (cs in cases) {
    expect_error(native_calibration(cs$m, cs$keys, cs$values, cs$n), info = deparse(cs[-(2:3)]))
  }
  # True counts go through, and give the per-key means.
  out <- native_calibration(9L, keys, values, 300L)
  expect_equal(out$means, as.vector(tapply(values, keys, mean)))
  expect_identical(out$key_out, 0:9)
})

test_that("NA or negative counts reaching the routine read and write nothing they should not", {
  keys <- rep(0:2, 100)
  values <- seq_len(300)
  before <- list(means = runif(3), key_out = c(11L, 12L, 13L))
  direct <- function(m, n) {
    .C("calibration", m, keys, integer(1), values, n, before$means, before$key_out,
       NAOK = TRUE, PACKAGE = "TOLVAR")[6:7]
  }
  for (m in c(NA_integer_, -1L, -.Machine$integer.max)) {
    expect_identical(unname(direct(m, 300L)), unname(before), info = m)
  }
  # An NA or negative entry count is no entry: every key gets the marker 2 + 5.
  for (n in c(NA_integer_, -1L, -.Machine$integer.max)) {
    expect_identical(unname(direct(2L, n)), list(rep(7, 3), rep(7L, 3)), info = n)
  }
})

test_that("a seeded storm of hostile calls ends each call in a value or an R error", {
  n <- fuzz_call_count()
  storm <- fuzz_storm_apart(n, fuzz_seed())
  # Every call of the storm ran, once.
  expect_identical(storm$index, seq_len(n))
  expect_false(any(grepl("imbalance", storm$stream)), info = paste(storm$stream, collapse = "\n"))
  # Sound calls are never refused.
  expect_null(storm$first_bad, info = storm$first_bad)
  # The storm reached both outcomes on every kind of call.
  for (t in unique(storm$target)) {
    expect_true(all(c("value", "error") %in% storm$outcome[storm$target == t]) ||
                  sum(storm$target == t) < 10, info = t)
  }
  # And the library computes as before.
  expect_identical(storm$after, storm$reference)
})

test_that("genome_set checks the given series before building a vector per bin", {
  # 300 chromosomes of 2^31 - 1 bases would take 6e10 bins; the 300 values
  # given refute the claim before any of them is built.
  lens <- rep(.Machine$integer.max, 300)
  expect_error(genome_set(10, lens, stats::runif(300), stats::runif(300)),
               "`genome_raw` must hold one value per bin, 64424509500, not 300")
  expect_error(genome_set(10, lens[1:3], rep(NA, 300), "a"),
               "`genome_raw` must hold one value per bin")
})
