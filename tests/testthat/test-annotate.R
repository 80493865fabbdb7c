call_annotate <- function(features, regions) {
  .Call("annotate", features, regions, PACKAGE = "TOLVAR")
}
# The result alone, its progress lines kept off the test log.
quiet_annotate <- function(features, regions) {
  result <- NULL
  utils::capture.output(result <- call_annotate(features, regions))
  result
}

# Tables as annotate reads them: features (chromosome, start, end, identifier),
# regions (label, start, end). The chromosome column is never read.
feature_table <- function(start, end, id = seq_along(start)) {
  cbind(chr = rep(1, length(start)), start = start, end = end, id = id) + 0
}
region_table <- function(start, end, label = seq_along(start)) {
  cbind(label = label, start = start, end = end) + 0
}

# The all-pairs scan: every region against every feature, in row order. A
# comparison with NA is NA in R; which() drops those, as the strict comparisons
# of the routine, false with NA, do.
truncated <- function(x) {
  y <- trunc(x)
  y[is.na(y) | y < -2^31 | y > 2^31 - 1] <- NA
  y
}
annotate_ref <- function(features, regions) {
  fs <- features[, 2]
  fe <- features[, 3]
  hits <- lapply(seq_len(nrow(regions)), function(r) {
    rs <- regions[r, 2]
    re <- regions[r, 3]
    f <- which((rs < fs & fs < re) | (fs < rs & re < fe) | (rs < fe & fe < re))
    cbind(rep(r, length(f)), f)
  })
  pairs <- do.call(rbind, c(list(matrix(integer(), 0, 2)), hits))
  out <- cbind(regions[pairs[, 1], 1], regions[pairs[, 1], 2], regions[pairs[, 1], 3],
               features[pairs[, 2], 4])
  out <- matrix(truncated(out), ncol = 4)
  list(result = out, console = annotate_console(nrow(regions), nrow(out)))
}
annotate_console <- function(n_regions, found) {
  paste0(paste0(sprintf("analysed: %i/%i\r", seq_len(n_regions) - 1L, n_regions), collapse = ""),
         sprintf("analysed: %i/%i found: %i", n_regions, n_regions, found))
}
annotate_run <- function(features, regions) {
  result <- NULL
  console <- console_of(result <- call_annotate(features, regions))
  list(result = result, console = console)
}

test_that("the strict predicate: inside, around, identical, touching, shared endpoints", {
  cases <- read.table(header = TRUE, text = "
    what                         fs   fe   rs   re   hit
    feature_inside               12   18   10   20   TRUE
    feature_around                5   25   10   20   TRUE
    start_inside                 15   25   10   20   TRUE
    end_inside                    5   15   10   20   TRUE
    identical                    10   20   10   20   FALSE
    touching_below                1   10   10   20   FALSE
    touching_above               20   30   10   20   FALSE
    shared_start_end_inside      10   20   10   30   TRUE
    shared_start_end_beyond      10   30   10   20   FALSE
    shared_end_start_below        5   20   10   20   FALSE
    shared_end_start_inside      15   20   10   20   TRUE
    disjoint                     30   40   10   20   FALSE
    empty_region_inside_feature   5   25   10   10   TRUE
    reversed_region_in_feature    5   25   20   10   TRUE
    reversed_feature_in_region   18   12   10   20   TRUE
    reversed_both_nested         15   12   20   10   TRUE
    reversed_both_equal          20   10   20   10   FALSE
    feature_end_na_start_inside  15   NA   10   20   TRUE
    feature_start_na_end_inside  NA   15   10   20   TRUE
    feature_start_na_end_beyond  NA   25   10   20   FALSE
    region_start_na              12   18   NA   20   FALSE
    region_end_nan              5   25   10   NaN  FALSE
    infinite_feature           -Inf  Inf   10   20   TRUE
    infinite_region              12   18 -Inf  Inf   TRUE
  ")
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    res <- quiet_annotate(feature_table(cs$fs, cs$fe, 7), region_table(cs$rs, cs$re, 3))
    expect_identical(nrow(res), as.integer(cs$hit), label = cs$what)
    expect_identical(res, annotate_ref(feature_table(cs$fs, cs$fe, 7),
                                       region_table(cs$rs, cs$re, 3))$result, label = cs$what)
  }
})

test_that("the console shows one progress line per region and a summary", {
  none <- annotate_run(feature_table(1, 2), region_table(numeric(), numeric()))
  expect_identical(none$console, "analysed: 0/0 found: 0")
  expect_identical(dim(none$result), c(0L, 4L))

  no_features <- annotate_run(feature_table(numeric(), numeric()), region_table(1:3, 4:6))
  expect_identical(no_features$console,
                   "analysed: 0/3\ranalysed: 1/3\ranalysed: 2/3\ranalysed: 3/3 found: 0")
  expect_identical(dim(no_features$result), c(0L, 4L))
})

test_that("values are truncated toward zero; those without a 32-bit value become NA", {
  res <- quiet_annotate(feature_table(150, 160, 42.5), region_table(100.9, 200.2, 3.7))
  expect_identical(res, matrix(c(3, 100, 200, 42), 1))

  res <- quiet_annotate(feature_table(c(-20, -20, -20, -20), c(-5, -5, -5, -5),
                                     c(-12.9, NA, 2^31, -2^31 - 0.5)),
                       region_table(-10.5, -9.5, NaN))
  expect_identical(res, cbind(NA, -10, -9, c(-12, NA, NA, -2^31)))
})

test_that("rows come by region row, then feature row", {
  features <- feature_table(c(40, 12, 15, 0), c(50, 30, 18, 11), c(100, 200, 300, 400))
  regions <- region_table(c(14, 10), c(20, 16), c(1, 2))
  expect_identical(quiet_annotate(features, regions),
                   cbind(rep(c(1, 2), c(2, 3)), rep(c(14, 10), c(2, 3)), rep(c(20, 16), c(2, 3)),
                         c(200, 300, 200, 300, 400)))
})

test_that("random tables with ties, touching, reversed and missing intervals match all-pairs", {
  set.seed(53)
  coordinate <- function(n, pool) {
    x <- sample(pool, n, replace = TRUE)
    x[sample(n, n %/% 15)] <- sample(c(NA, NaN, Inf, -Inf), n %/% 15, replace = TRUE)
    x
  }
  for (trial in 1:50) {
    pool <- if (trial %% 2) 0:12 else seq(-5, 5, by = 0.5)
    nf <- sample(c(0:5, 40, 300), 1)
    nr <- sample(c(0:5, 40, 200), 1)
    features <- feature_table(coordinate(nf, pool), coordinate(nf, pool),
                              sample(c(-3.5, 0:50, NA), nf, replace = TRUE))
    regions <- region_table(coordinate(nr, pool), coordinate(nr, pool),
                            sample(c(1:20, 2.9, -2.9), nr, replace = TRUE))
    expect_identical(annotate_run(features, regions), annotate_ref(features, regions),
                     label = sprintf("trial %d (%d features, %d regions)", trial, nf, nr))
  }
})

test_that("random continuous intervals match all-pairs", {
  set.seed(59)
  for (trial in 1:10) {
    nf <- 400
    nr <- 300
    fs <- runif(nf, 0, 1000)
    features <- feature_table(fs, fs + rexp(nf, 1 / 30), sample(1e6, nf))
    rs <- runif(nr, 0, 1000)
    regions <- region_table(rs, rs + rexp(nr, 1 / 10) * sample(c(-1, 1), nr, replace = TRUE))
    expect_identical(annotate_run(features, regions), annotate_ref(features, regions),
                     label = sprintf("trial %d", trial))
  }
})

test_that("sorted tables, signed zeros and many hits per region match all-pairs", {
  set.seed(61)
  # Tables that arrive sorted by start, with ties and with -0 next to 0.
  fs <- sort(sample(c(-0, 0, 1:6), 300, replace = TRUE))
  features <- feature_table(fs, fs + sample(c(-1, 0, -0, 1, 3), 300, replace = TRUE))
  rs <- sort(sample(c(-0, 0, 1:6), 250, replace = TRUE))
  regions <- region_table(rs, rs + sample(c(-0, 0, 2, 4), 250, replace = TRUE))
  expect_identical(annotate_run(features, regions), annotate_ref(features, regions))

  # Every region inside every long feature: 30 000 rows, each region's in
  # feature order although the features are listed by descending start.
  features <- feature_table(-(1:150), 1000 + 1:150, sample(150))
  regions <- region_table(runif(200, 0, 500), 500 + runif(200, 0, 500))
  got <- annotate_run(features, regions)
  expect_identical(nrow(got$result), 30000L)
  expect_identical(got, annotate_ref(features, regions))
})

test_that("the tables are only read", {
  features <- feature_table(c(5, 1, 3), c(9, 4, 8), c(2.5, 7, 1))
  regions <- region_table(c(2, 6), c(7, 8.5))
  f_copy <- unserialize(serialize(features, NULL))
  r_copy <- unserialize(serialize(regions, NULL))
  quiet_annotate(features, regions)
  expect_identical(features, f_copy)
  expect_identical(regions, r_copy)
})

test_that("tables of the wrong shape or storage are refused", {
  f <- feature_table(seq(0, 2990, by = 10), seq(5, 2995, by = 10))
  r <- region_table(seq(0, 1990, by = 10), seq(5, 1995, by = 10))
  cases <- list(
    list(f = f[, 1:3], r = r, error = "`features` must have at least 4 columns \\(it has 3\\)"),
    list(f = f, r = r[, 1:2], error = "`regions` must have at least 3 columns \\(it has 2\\)"),
    list(f = f[, 2:4, drop = FALSE][, 0], r = r, error = "`features` must have at least 4"),
    list(f = array(as.integer(f), dim(f)), r = r, error = "`features` must be a double matrix"),
    list(f = f, r = array(as.integer(r), dim(r)), error = "`regions` must be a double matrix"),
    list(f = as.data.frame(f), r = r, error = "`features` must be a double matrix"),
    list(f = f, r = as.vector(r), error = "`regions` must be a double matrix"),
    list(f = NULL, r = r, error = "`features` must be a double matrix")
  )
  for (cs in cases) {
    expect_error(call_annotate(cs$f, cs$r), paste0("^annotate: ", cs$error), label = cs$error)
  }
})
