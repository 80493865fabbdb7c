# coupling adds into `cf_values` in place. Every test builds that vector with a
# call (numeric(), rep(), c() of computed values) so that each run gets a fresh
# object: a constant written into the code itself would be changed in place and
# carry the additions into the next run.

call_coupling <- function(positions, bin_size, bin_positions, cf_values, reach, max_distance,
                          weights) {
  .Call("coupling", positions, bin_size, bin_positions, cf_values, reach, max_distance, weights,
        PACKAGE = "TOLVAR")
}

# 0-based bins a position scans: with every bin recorded at the position itself
# and a single weight of 1 for distance 0, exactly the scanned bins get 1.
scanned <- function(p, reach, n = 20L, bin_size = 50L) {
  cf <- call_coupling(p, bin_size, rep(p, n), numeric(n), reach, 1L, 1)
  which(cf == 1) - 1L
}

test_that("the window spans reach + 1 bins below the home bin and reach above, clipped", {
  cases <- list(
    list(p = 500L, reach = 2L, bins = 7:12),
    list(p = 120L, reach = 2L, bins = 0:4),
    list(p = 990L, reach = 2L, bins = 16:19),
    list(p = 500L, reach = 0L, bins = 9:10),
    list(p = 0L, reach = 0L, bins = 0L),
    list(p = -1L, reach = 2L, bins = 0:2),     # home 0: truncation, not floor
    list(p = -50L, reach = 2L, bins = 0:1),    # home -1
    list(p = -51L, reach = 2L, bins = 0:1),    # home -1 as well
    list(p = -100000L, reach = 2L, bins = 0L), # far before: bin 0 alone
    list(p = 1000L, reach = 0L, bins = 19L),   # home n: bin n - 1 alone
    list(p = 100000L, reach = 3L, bins = 19L), # far beyond: bin n - 1 alone
    list(p = 500L, reach = -1L, bins = integer()),
    list(p = 500L, reach = 25L, bins = 0:19)
  )
  for (cs in cases) {
    expect_identical(scanned(cs$p, cs$reach), as.integer(cs$bins),
                     label = sprintf("bins scanned for position %d, reach %d", cs$p, cs$reach))
  }
})

test_that("only distances strictly below max_distance count, weighted by distance", {
  w <- c(1, 10, 100, 1000)
  # Bin 10 is the home bin of 500; its recorded position decides the weight.
  cases <- list(
    list(bp = 500L, max = 4L, add = 1),      # same position: weights[0]
    list(bp = 503L, max = 4L, add = 1000),   # distance max - 1
    list(bp = 497L, max = 4L, add = 1000),
    list(bp = 504L, max = 4L, add = 0),      # distance max: nothing
    list(bp = 501L, max = 0L, add = 0),
    list(bp = 500L, max = -3L, add = 0),
    list(bp = 500L, max = NA_integer_, add = 0)
  )
  for (cs in cases) {
    bins <- rep(100000L, 20)
    bins[11] <- cs$bp
    cf <- call_coupling(500L, 50L, bins, rep(0.5, 20), 2L, cs$max, w)
    expect_identical(cf, replace(rep(0.5, 20), 11, 0.5 + cs$add),
                     label = sprintf("bin at %d, max_distance %s", cs$bp, cs$max))
  }
})

test_that("a bin within max_distance but outside the window gets nothing", {
  bins <- seq(0L, by = 50L, length.out = 20)
  cf <- call_coupling(500L, 50L, bins, numeric(20), 1L, 1000L, rep(1, 1000))
  expect_identical(which(cf > 0) - 1L, 8:11)
  expect_identical(cf[13], 0)  # bin 12 lies 100 bases away, within max_distance
})

test_that("additions accumulate on what is there, once per listed position", {
  bins <- seq(0L, by = 50L, length.out = 20)
  w <- seq(1, 2, length.out = 200)
  cf <- seq(0.25, 5, length.out = 20)
  start <- cf + 0
  call_coupling(c(500L, 500L, 510L), 50L, bins, cf, 2L, 200L, w)
  once <- coupling_ref(c(500L, 500L, 510L), 50L, bins, start, 2L, 200L, w)
  expect_identical(cf, once)
  call_coupling(c(500L, 500L, 510L), 50L, bins, cf, 2L, 200L, w)
  expect_identical(cf, coupling_ref(c(500L, 500L, 510L), 50L, bins, once, 2L, 200L, w))
})

test_that("cf_values is changed in place and is itself the result", {
  bins <- seq(0L, by = 50L, length.out = 20)
  x <- numeric(20)
  alias <- x
  res <- call_coupling(500L, 50L, bins, x, 2L, 100L, rep(1, 100))
  expect_identical(res, x)
  expect_identical(alias, x)  # every binding of the vector sees the additions
  expect_identical(which(x > 0) - 1L, 9:11)
  # A second call on x also changes res: they are one object.
  call_coupling(500L, 50L, bins, x, 2L, 100L, rep(1, 100))
  expect_identical(res[11], 2)

  empty <- numeric(20) + 1
  expect_identical(call_coupling(integer(), 50L, bins, empty, 2L, 100L, rep(1, 100)), rep(1, 20))
  expect_identical(call_coupling(500L, 50L, bins, empty, 2L, 0L, numeric()), rep(1, 20))
})

test_that("random inputs match the step-by-step reference", {
  set.seed(31)
  for (trial in 1:60) {
    n <- sample(1:40, 1)
    bin_size <- sample(c(1L, 7L, 50L), 1)
    bins <- sort(sample(-200:(n * bin_size + 200), n, replace = TRUE))
    if (trial %% 3 == 0) bins <- sample(bins)  # order plays no part
    if (trial %% 5 == 0) bins[sample(n, 2, replace = TRUE)] <- NA_integer_
    positions <- sample(-300:(n * bin_size + 300), sample(0:30, 1), replace = TRUE)
    reach <- sample(-2:6, 1)
    max_distance <- sample(c(-1L, 0L, 1L, 5L, 60L, 400L), 1)
    w <- runif(max(max_distance, 0))
    cf <- runif(n)
    expected <- coupling_ref(positions, bin_size, bins, cf, reach, max_distance, w)
    expect_identical(call_coupling(positions, bin_size, bins, cf + 0, reach, max_distance, w),
                     expected, label = sprintf("trial %d", trial))
  }
})

test_that("positions, reach and distances at the 32-bit limits stay exact", {
  big <- .Machine$integer.max
  bins <- c(-big, -5L, 0L, big - 1L, big)
  w <- seq_len(300) + 0
  cases <- list(
    list(p = c(big, -big), reach = 1L),
    list(p = c(big, -big, 3L), reach = big),   # every bin, no overflow
    list(p = c(big, -big), reach = -big),      # no bin
    list(p = c(0L, big - 2L), reach = 2L)
  )
  for (cs in cases) {
    expect_identical(call_coupling(cs$p, 1L, bins, numeric(5), cs$reach, 300L, w),
                     coupling_ref(cs$p, 1L, bins, numeric(5), cs$reach, 300L, w),
                     label = sprintf("reach %d", cs$reach))
  }
  # Bins more than 2^31 bases away are far, not wrapped around to near.
  expect_identical(call_coupling(big, 1L, rep(-big, 3), numeric(3), big, 300L, w), numeric(3))
  # A bin without a recorded position (NA, stored as -2^31) is at no distance
  # from anything, not 1 base from -(2^31 - 1).
  # Bin size 2^30 puts the home bin of -(2^31 - 1) at -1, so that both bins
  # are scanned.
  expect_identical(call_coupling(-big, 1073741824L, c(NA, -big), numeric(2), 2L, 300L, w), c(0, 1))
})

test_that("input the routine cannot honour is refused before anything changes", {
  n <- 300L
  bins <- seq(0L, by = 50L, length.out = n)
  good <- list(positions = c(500L, 14000L), bin_size = 50L, bin_positions = bins,
               cf_values = numeric(n), reach = 2L, max_distance = 300L, weights = rep(1, 300))
  cases <- list(
    list(set = list(bin_size = 0L), error = "`bin_size` must be at least 1"),
    list(set = list(bin_size = -50L), error = "`bin_size` must be at least 1"),
    list(set = list(bin_size = NA_integer_), error = "`bin_size` must be a whole number, not NA"),
    list(set = list(bin_size = integer()), error = "`bin_size` must be a single number"),
    list(set = list(reach = NA), error = "`reach` must be a whole number, not NA"),
    list(set = list(bin_positions = integer()), error = "`bin_positions` is empty"),
    list(set = list(cf_values = numeric(n - 1)),
         error = "`cf_values` must be a double vector of at least 300 values \\(it has 299\\)"),
    list(set = list(weights = rep(1, 299)),
         error = "`weights` must be a double vector of at least 300 values \\(it has 299\\)"),
    list(set = list(positions = c(500L, NA, 600L)),
         error = "`positions` must not be NA \\(element 2 is\\)"),
    list(set = list(positions = c(500, 600)), error = "`positions` must be an integer vector"),
    list(set = list(bin_positions = as.double(bins)),
         error = "`bin_positions` must be an integer vector"),
    list(set = list(cf_values = integer(n)), error = "`cf_values` must be a double vector"),
    list(set = list(weights = rep(1L, 300)), error = "`weights` must be a double vector")
  )
  for (cs in cases) {
    args <- utils::modifyList(good, cs$set)
    before <- unserialize(serialize(args$cf_values, NULL))
    expect_error(do.call(call_coupling, args), paste0("^coupling: ", cs$error),
                 label = names(cs$set))
    expect_identical(args$cf_values, before)
  }
  # A short weights vector is fine when no weight is ever read.
  expect_identical(do.call(call_coupling, utils::modifyList(good, list(max_distance = NA,
                                                                       weights = numeric()))),
                   numeric(n))
})
