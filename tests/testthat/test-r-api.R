# window_profile and roi_profile against direct entry-point calls.

fixture <- function(seed = 11) {
  set.seed(seed)
  lens <- c(chrA = 100, chrB = 101, chrC = 45)
  nb <- sum(ceiling(lens / 10))
  list(s1 = genome_set(10, lens, stats::rpois(nb, 6), stats::runif(nb), stats::runif(nb, 0.5, 2)),
       s2 = genome_set(10, lens, stats::rpois(nb, 8), stats::runif(nb)),
       aux = stats::rnorm(nb), nb = nb)
}

# The entry point's matrix as the package's function gives it: named, and NA
# where the tests were not run.
named <- function(m) {
  dimnames(m) <- list(NULL, stats_columns)
  untested_as_na(m)
}

test_that("window_profile gives the entry point's numbers under the column names", {
  f <- fixture()
  expect_identical(stats_columns[c(1, 4, 17, 19)], c("chr", "bins", "ratio", "p_test_b"))
  cases <- list(
    list(args = list(width = 50, step = 10), direct = list(width = 50, step = 10)),
    list(args = list(width = 30), direct = list(width = 30, step = 30)),
    list(args = list(width = 50, step = 20, values = "raw", aux_values = f$aux),
         direct = list(width = 50, step = 20, value_kind = 1, aux = f$aux)),
    list(args = list(width = 40, math = stats::median, variance = function(x) sum(abs(x)),
                     test_a = function(x, y) list(0, 0, 0.25), test_b = stats::t.test),
         direct = list(width = 40, cb = callbacks(math = stats::median,
                                                  variance = function(x) sum(abs(x)),
                                                  test_a = function(x, y) list(0, 0, 0.25),
                                                  test_b = stats::t.test)))
  )
  for (case in cases) {
    for (set2 in list(NULL, f$s2)) {
      got <- suppressWarnings(do.call(window_profile,
                                      c(list(f$s1, set2, progress = FALSE), case$args)))
      direct <- utils::modifyList(list(set1 = f$s1, set2 = set2), case$direct)
      utils::capture.output(want <- suppressWarnings(do.call(call_profile, direct)))
      expect_identical(got, named(want))
    }
  }
  p <- suppressWarnings(window_profile(f$s1, f$s2, width = 50, progress = FALSE))
  expect_identical(colnames(p), stats_columns)
  expect_identical(unique(p[, "chr"]), c(1, 2, 3))
})

test_that("roi_profile builds chromosome ids and offsets from names, in the caller's row order", {
  f <- fixture()
  regions <- data.frame(
    chr = c("chrC", "chrA", NA, "chrB", "chrA", "chrB"),
    start = c(1, 21, 5, 51, 60, 11.7),
    stop = c(45, 80, 50, 101, 60, 40.2))
  # Each region's bins, from the one holding its first base to the one holding
  # its last, start and stop at a bin's first base: for such coordinates the
  # entry point takes exactly those bins.
  g <- ref_region_ranges(f$s1, regions)
  first_bases <- c(0, cumsum(chromosome_bins(f$s1)))
  at <- function(bin) (bin - first_bases[g$id]) * 10 + 1
  rois <- cbind(c(3, 1, NA, 2, 1, 2), ifelse(is.na(g$first), regions$start, at(g$first)),
                ifelse(is.na(g$first), regions$stop, at(g$last)))
  cb <- closure_callbacks()
  for (set2 in list(NULL, f$s2)) {
    got <- suppressWarnings(roi_profile(f$s1, set2, regions = regions, aux_values = f$aux,
                                        progress = FALSE))
    utils::capture.output(want <- suppressWarnings(call_roiprofile(
      f$s1, set2, rois = rois, chr_ids = c(1, 2, 3), chr_offsets = c(10L, 21L, 26L),
      aux = f$aux)))
    want[, 2:3] <- cbind(trunc(regions$start), trunc(regions$stop))
    expect_identical(got, named(want))
    got <- suppressWarnings(roi_profile(f$s1, set2, regions = regions, aux_values = f$aux,
                                        math = cb$math, variance = cb$variance,
                                        test_a = cb$test_a, test_b = cb$test_b,
                                        progress = FALSE))
    expect_identical(got, suppressWarnings(ref_roi_profile(f$s1, set2, regions, aux = f$aux,
                                                           cb = cb)))
  }
  expect_identical(unname(got[, "bins"]), c(5, 6, NA, 6, NA, 3))
  # A stop column may be called end; factors match by their labels.
  alt <- data.frame(chr = factor(regions$chr), start = regions$start, end = regions$stop)
  expect_identical(suppressWarnings(roi_profile(f$s1, regions = alt, progress = FALSE)),
                   suppressWarnings(roi_profile(f$s1, regions = regions, progress = FALSE)))
  # Unknown chromosomes can be turned into NA rows, like an NA chromosome.
  odd <- data.frame(chr = c("chrZ", NA), start = c(1, 1), stop = c(20, 20))
  na_rows <- roi_profile(f$s1, regions = odd, unknown_chr = "na", progress = FALSE)
  expect_identical(na_rows[1, ], na_rows[2, ])
  expect_true(all(is.na(na_rows[, -(2:3)])))
  expect_identical(dim(roi_profile(f$s1, regions = odd[0, ], progress = FALSE)), c(0L, 19L))
})

test_that("progress = FALSE silences the entry point; TRUE shows its lines exactly", {
  f <- fixture()
  regions <- data.frame(chr = "chrA", start = 1, stop = 50)
  quiet <- function(expr) console_of(invisible(expr))
  expect_identical(quiet(window_profile(f$s1, width = 50, progress = FALSE)), "")
  expect_identical(quiet(roi_profile(f$s1, regions = regions, progress = FALSE)), "")
  # Outside an interactive session progress is a line now and then, on the
  # message stream; the library's own lines come with TOLVAR.progress_bar = FALSE.
  expect_identical(quiet(window_profile(f$s1, width = 50, progress = TRUE)), "")
  old <- options(TOLVAR.progress_bar = FALSE)
  on.exit(options(old), add = TRUE)
  expect_identical(quiet(window_profile(f$s1, width = 50, progress = TRUE)),
                   quiet(call_profile(f$s1, width = 50)))
  expect_match(quiet(window_profile(f$s1, width = 50, progress = TRUE)),
               "chrA start: 1 stop: 50 (chromosome length: 100)     \r ", fixed = TRUE)
  expect_identical(quiet(roi_profile(f$s1, regions = regions, progress = TRUE)),
                   quiet(call_roiprofile(f$s1, rois = cbind(1, 1, 50), chr_ids = c(1, 2, 3),
                                         chr_offsets = c(10L, 21L, 26L))))
})

test_that("an error inside a silenced call reaches the caller and restores the console", {
  f <- fixture()
  depth <- sink.number()
  failing <- function(x) stop("no level today")
  expect_error(window_profile(f$s1, width = 50, math = failing, progress = FALSE),
               "no level today")
  expect_error(roi_profile(f$s1, regions = data.frame(chr = "chrA", start = 1, stop = 50),
                           math = failing, progress = FALSE), "no level today")
  expect_identical(sink.number(), depth)
})

test_that("window_profile refuses wrong input before calling the library", {
  f <- fixture()
  other <- genome_set(10, c(chrA = 100, chrB = 101, chrC = 46), 1:26, 1:26)
  broken <- f$s1
  broken@genome_raw <- 1:3 + 0
  cases <- list(
    list(quote(window_profile(1, width = 50)), "window_profile: `set1` must be a genome_set"),
    list(quote(window_profile(broken, width = 50)), "`set1` is not a valid genome_set: `genome_raw` must hold one value per bin"),
    list(quote(window_profile(f$s1, "x", width = 50)), "`set2` must be a genome_set"),
    list(quote(window_profile(f$s1, other, width = 50)), "`set2` must have the bins of `set1`"),
    list(quote(window_profile(f$s1)), "`width`, the window width in bases, is missing"),
    list(quote(window_profile(f$s1, width = 5)), "`width` must be a single whole number at least 10"),
    list(quote(window_profile(f$s1, width = 50.5)), "`width` must be a single whole number"),
    list(quote(window_profile(f$s1, width = c(50, 60))), "`width` must be a single whole number"),
    list(quote(window_profile(f$s1, width = 50, step = 0)), "`step` must be a single whole number at least 1"),
    list(quote(window_profile(f$s1, width = 50, step = 15)), "`step` \\(15\\) must be a multiple of the bin size \\(10\\)"),
    list(quote(window_profile(f$s1, width = 50, aux_values = 1:3)), "`aux_values` must be NULL or a numeric vector with one value per bin, 26"),
    list(quote(window_profile(f$s1, width = 50, values = "log")), "`values` must be \"normalised\" or \"raw\""),
    list(quote(window_profile(f$s1, width = 50, math = "mean")), "`math` must be a function"),
    list(quote(window_profile(f$s1, width = 50, variance = NULL)), "`variance` must be a function"),
    list(quote(window_profile(f$s1, width = 50, test_a = 1)), "`test_a` must be a function"),
    list(quote(window_profile(f$s1, width = 50, test_b = list())), "`test_b` must be a function"),
    list(quote(window_profile(f$s1, width = 50, envir = list())), "`envir` must be an environment"),
    list(quote(window_profile(f$s1, width = 50, progress = NA)), "`progress` must be TRUE or FALSE"),
    list(quote(window_profile(f$s1, width = 50, BPPARAM = 2)), "`BPPARAM` must be NULL or a BiocParallel param")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("roi_profile refuses wrong regions with the row at fault", {
  f <- fixture()
  ok <- data.frame(chr = "chrA", start = 1, stop = 50)
  cases <- list(
    list(quote(roi_profile(f$s1)), "`regions`, a data frame of chr, start and stop, is missing"),
    list(quote(roi_profile(f$s1, regions = as.matrix(ok))), "`regions` must be a data frame"),
    list(quote(roi_profile(f$s1, regions = ok[, c("chr", "stop")])), "`regions` must have the column `start`"),
    list(quote(roi_profile(f$s1, regions = ok[, c("chr", "start")])), "`regions` must have a column `stop` \\(or `end`\\)"),
    list(quote(roi_profile(f$s1, regions = transform(ok, start = "1"))), "`regions\\$start` must be numeric"),
    list(quote(roi_profile(f$s1, regions = data.frame(chr = c("chrA", "chr1"), start = 1, stop = 9))),
         "`regions` row 2 has the chromosome \"chr1\", which `set1` does not have \\(it has chrA, chrB, chrC\\)"),
    list(quote(roi_profile(f$s1, regions = data.frame(chr = "chrC", start = 1, stop = 46))),
         "`regions` row 1 \\(chrC:1-46\\) lies outside its chromosome of 45 bases"),
    list(quote(roi_profile(f$s1, regions = data.frame(chr = "chrB", start = 0, stop = 20))),
         "`regions` row 1 \\(chrB:0-20\\) lies outside its chromosome"),
    list(quote(roi_profile(f$s1, regions = ok, unknown_chr = "drop")), "`unknown_chr` must be one of \"error\", \"na\""),
    list(quote(roi_profile(f$s1, regions = ok, values = 1)), "`values` must be"),
    list(quote(roi_profile(f$s1, regions = ok, math = NULL)), "`math` must be a function"),
    list(quote(roi_profile(f$s1, regions = ok, BPPARAM = "multicore")), "`BPPARAM` must be NULL or a BiocParallel param")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  # Rows the library does not analyse are not checked against the chromosome.
  skipped <- data.frame(chr = "chrC", start = c(500, NA), stop = c(400, 10))
  expect_true(all(is.na(roi_profile(f$s1, regions = skipped, progress = FALSE)[, "bins"])))
})

test_that("a region ending at the genome's last base is profiled like one between chromosomes", {
  # chrB's 60 bases fill its 6 bins exactly, so the region's stop ends a bin.
  s <- genome_set(10, c(chrA = 100, chrB = 60), as.double(1:16), as.double(16:1))
  got <- roi_profile(s, regions = data.frame(chr = "chrB", start = 1, stop = 60),
                     progress = FALSE)
  # The same chromosome followed by another one: the library takes bins 10 to 15.
  longer <- genome_set(10, c(chrA = 100, chrB = 60, chrC = 10), c(1:16, 0), c(16:1, 0))
  utils::capture.output(want <- call_roiprofile(longer, rois = cbind(2, 1, 60),
                                                chr_ids = c(1, 2, 3),
                                                chr_offsets = c(10L, 16L, 17L)))
  expect_identical(got, named(want))
  expect_identical(got[, "bins"], c(bins = 6))
})

test_that("the profiles give NA where the tests were not run, the entry points 0", {
  # chr1's windows of 5 bins: the second holds two constant series, the third
  # one constant series only; chr2's one window has 4 bins.
  raw1 <- c(1, 4, 2, 6, 3, rep(5, 5), rep(2, 5), 3, 3, 2, 8)
  raw2 <- c(2, 2, 7, 1, 9, rep(3, 5), 4, 1, 6, 2, 5, 1, 2, 2, 4)
  lens <- c(chr1 = 150, chr2 = 40)
  s1 <- genome_set(10, lens, raw1, raw1 / 10)
  s2 <- genome_set(10, lens, raw2, raw2 / 10)
  p <- window_profile(s1, s2, width = 50, progress = FALSE)
  cb <- callbacks(test_b = wilcox_test_quiet)
  want <- ref_profile(s1, s2, width = 50, cb = cb, untested = NA_real_)
  expect_identical(unname(p), want)
  # Not run: the constant window and the short ones; run: the others.
  expect_identical(unname(is.na(p[, "p_test_a"])), c(FALSE, TRUE, FALSE, TRUE))
  expect_identical(is.na(p[, "p_test_b"]), is.na(p[, "p_test_a"]))
  utils::capture.output(direct <- call_profile(s1, s2, width = 50, step = 50, cb = cb))
  expect_identical(unname(direct), ref_profile(s1, s2, width = 50, cb = cb))
  expect_identical(unname(direct[is.na(p[, "p_test_a"]), 18:19]), matrix(0, 2, 2))
  # The same for regions, whatever route a region takes to the library.
  regions <- data.frame(chr = c("chr1", "chr1", "chr2", "chr1"), start = c(1, 51, 1, 11),
                        stop = c(50, 100, 40, 12))
  r <- roi_profile(s1, s2, regions = regions, progress = FALSE)
  expect_identical(r, ref_roi_profile(s1, s2, regions, cb = cb))
  expect_identical(unname(is.na(r[, "p_test_a"])), c(FALSE, TRUE, TRUE, TRUE))
})
