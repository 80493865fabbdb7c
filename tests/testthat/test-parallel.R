# Profiles through BiocParallel: the same matrix as the serial call, whatever
# the workers.

skip_if_not_installed("BiocParallel")

par_fixture <- function() {
  set.seed(21)
  lens <- c(chrA = 120, chrB = 101, chrC = 60, chrD = 100)
  nb <- sum(ceiling(lens / 10))
  list(s1 = genome_set(10, lens, stats::rpois(nb, 6), stats::runif(nb), stats::runif(nb, 0.5, 2)),
       s2 = genome_set(10, lens, stats::rpois(nb, 9), stats::runif(nb)),
       aux = stats::rnorm(nb))
}

quietly <- function(expr) suppressWarnings(expr)

# Under valgrind this process computes long doubles at double precision, while
# socket workers, fresh processes outside valgrind, do not: their means differ
# in the last bits. Forked workers stay under valgrind and agree.
skip_if_valgrind <- function() {
  skip_if(under_valgrind(),
          "socket workers run outside valgrind's arithmetic")
}

# The backends every result is compared on: params the caller started (which
# stay started from call to call), shared by the file's tests, and with
# `fresh`, params of each kind that the call starts and stops itself (with
# `forked`, a MulticoreParam of the call, whose workers read the caller's data
# in place).
shared <- new.env()
if (!under_valgrind()) {
  shared$multicore <- started_param(BiocParallel::MulticoreParam(2))
  shared$snow <- started_param(BiocParallel::SnowParam(2))
  if (requireNamespace("batchtools", quietly = TRUE)) {
    shared$batchtools <- BiocParallel::bpstart(fast_batchtools("multicore"))
  }
}
backends <- function(fresh = FALSE, forked = fresh) {
  out <- list(serial = BiocParallel::SerialParam())
  if (forked) out$fresh_multicore <- BiocParallel::MulticoreParam(2)
  if (under_valgrind()) return(out)
  if (fresh) out$fresh_snow <- BiocParallel::SnowParam(2)
  c(out, as.list(shared))
}

test_that("window profiles are identical on every backend", {
  f <- par_fixture()
  cases <- list(
    list(set2 = NULL, width = 50, step = 10),
    list(set2 = f$s2, width = 50, step = 20, aux_values = f$aux, values = "raw"),
    # Closures of R's own (median; t.test as test_b) and the native defaults.
    list(set2 = f$s2, width = 30, math = stats::median, test_b = stats::t.test),
    list(set2 = f$s2, width = 50, step = 10))
  for (case in cases) {
    args <- c(list(f$s1, progress = FALSE), case)
    serial <- quietly(do.call(window_profile, args))
    first <- identical(case, cases[[1]])
    params <- backends(fresh = first, forked = first || !under_valgrind())
    for (name in names(params)) {
      expect_identical(quietly(do.call(window_profile, c(args, BPPARAM = params[[name]]))), serial,
                       info = name)
    }
  }
})

test_that("region profiles keep the caller's row order and NA rows on every backend", {
  f <- par_fixture()
  regions <- data.frame(
    chr = c("chrD", "chrA", NA, "chrB", "chrA", "chrZ", "chrC", "chrB", "chrD", "chrC", "chrD"),
    start = c(1, 21, 5, 51, 60, 1, 11.5, 30, 41, 1, 1),
    stop = c(95, 80, 50, 101, 60, 9, 40.2, 90, 90, 60, 100))
  for (set2 in list(NULL, f$s2)) {
    params <- backends(fresh = is.null(set2), forked = is.null(set2) || !under_valgrind())
    args <- list(f$s1, set2, regions = regions, aux_values = f$aux, unknown_chr = "na",
                 progress = FALSE)
    serial <- quietly(do.call(roi_profile, args))
    for (name in names(params)) {
      expect_identical(quietly(do.call(roi_profile, c(args, BPPARAM = params[[name]]))), serial,
                       info = name)
    }
  }
  multi <- BiocParallel::MulticoreParam(2)
  expect_identical(roi_profile(f$s1, regions = regions[0, ], BPPARAM = multi, progress = FALSE),
                   roi_profile(f$s1, regions = regions[0, ], progress = FALSE))
  only_na <- regions[3, ]
  expect_identical(roi_profile(f$s1, regions = only_na, BPPARAM = multi, progress = FALSE),
                   roi_profile(f$s1, regions = only_na, progress = FALSE))
})

test_that("read_bins and window_counts count the same on every backend, from relative paths", {
  files <- demo_files()
  # Relative paths, from a directory that no batchtools job starts in.
  old <- setwd(dirname(files$bam[1]))
  on.exit(setwd(old), add = TRUE)
  bams <- basename(files$bam)
  reps <- basename(files$replicates[c(1, 2, 4)])
  bins <- function(...) read_bins(bams, 500, extend = 150, progress = FALSE, ...)
  windows <- function(...) {
    window_counts(reps, width = 300, spacing = 100, background = 5000, min_count = 3,
                  extend = 150, progress = FALSE, ...)
  }
  want_bins <- bins()
  want_windows <- windows()
  expect_gt(nrow(want_windows), 1000)
  params <- backends(fresh = TRUE)
  for (name in names(params)) {
    expect_identical(bins(BPPARAM = params[[name]]), want_bins, info = name)
    if (!startsWith(name, "fresh")) {
      expect_identical(windows(BPPARAM = params[[name]]), want_windows, info = name)
    }
  }
})

test_that("reading runs on the threads in force here, and in tasks with any param", {
  files <- demo_files()
  seen <- count_calls("count_reads", quote(threads))
  on.exit(untrace_calls("count_reads"), add = TRUE)
  # (Two threads: R CMD check allows no more.)
  old <- options(TOLVAR.threads = 2L)
  on.exit(options(old), add = TRUE)
  here <- read_bins(files$bam, 1000, progress = FALSE)
  expect_identical(seen$values, list(2L))
  # A MulticoreParam, as any param, runs the chromosomes as tasks.
  for (param in list(BiocParallel::SerialParam(), BiocParallel::MulticoreParam(2))) {
    expect_identical(read_bins(files$bam, 1000, progress = FALSE, BPPARAM = param), here)
  }
  expect_identical(seen$n, 1)
})

test_that("a chromosome's bins are cut when its task is handed out, on the task's threads", {
  f <- par_fixture()
  cut <- count_calls("slice_task", quote(task$chr))
  on.exit(untrace_calls("slice_task"), add = TRUE)
  seen <- count_calls("native_profile", quote(cb$threads))
  on.exit(untrace_calls("native_profile"), add = TRUE)
  old <- options(TOLVAR.threads = 2L)
  on.exit(options(old), add = TRUE)
  args <- list(f$s1, f$s2, width = 50, step = 20, aux_values = f$aux, progress = FALSE)
  serial <- quietly(do.call(window_profile, args))
  # In this process: one call on the genome, on the threads in force.
  expect_identical(seen$values, list(2L))
  expect_identical(cut$n, 0)
  expect_identical(quietly(do.call(window_profile, c(args, BPPARAM = BiocParallel::SerialParam()))),
                   serial)
  # One slice per chromosome, the largest first (12, 11, 10 and 6 bins), and
  # one call per chromosome on the threads shared among the workers (the one
  # worker of SerialParam, two of MulticoreParam(2)).
  expect_identical(unlist(cut$values), c(1L, 2L, 4L, 3L))
  expect_identical(seen$values[-1], rep(list(2L), 4))
  expect_identical(TOLVAR:::task_threads(BiocParallel::MulticoreParam(2)), 1L)
  expect_identical(TOLVAR:::task_threads(BiocParallel::MulticoreParam(3)), 1L)
  regions <- data.frame(chr = c("chrD", "chrA", "chrB", "chrD"), start = 1, stop = c(95, 101, 100, 50))
  roi_args <- list(f$s1, f$s2, regions = regions, progress = FALSE)
  cut$values <- list()
  expect_identical(quietly(do.call(roi_profile, c(roi_args, BPPARAM = BiocParallel::SerialParam()))),
                   quietly(do.call(roi_profile, roi_args)))
  # The chromosome with most regions first.
  expect_identical(unlist(cut$values), c(4, 1, 2))
})

test_that("an error in a worker names the chromosome and returns nothing", {
  f <- par_fixture()
  s1 <- f$s1
  s1@genome_raw[26] <- -999  # a bin of chrC
  picky <- function(x) if (any(x == -999)) stop("a negative count") else mean(x)
  multi <- BiocParallel::MulticoreParam(2)
  res <- "untouched"
  expect_error(res <- window_profile(s1, width = 50, math = picky, progress = FALSE,
                                     BPPARAM = multi),
               "window_profile: chromosome chrC: a negative count")
  expect_error(res <- roi_profile(s1, regions = data.frame(chr = c("chrA", "chrC"), start = 1,
                                                           stop = 60),
                                  math = picky, progress = FALSE, BPPARAM = multi),
               "roi_profile: chromosome chrC: a negative count")
  expect_identical(res, "untouched")
})

test_that("a worker that dies is named by the chromosomes it did not return", {
  skip_if_valgrind()
  f <- par_fixture()
  s1 <- f$s1
  s1@genome_raw[26] <- -999  # a bin of chrC
  killer <- function(x) {
    if (any(x == -999)) tools::pskill(Sys.getpid(), tools::SIGKILL)
    mean(x)
  }
  res <- "untouched"
  expect_error(suppressWarnings(res <- window_profile(s1, width = 50, math = killer,
                                                      progress = FALSE,
                                                      BPPARAM = BiocParallel::MulticoreParam(2))),
               "^window_profile: [^:]*chromosome chrC[^:]*: .*ended without a result")
  expect_identical(res, "untouched")
  # The next call gets its own workers' results, not those the failed call's
  # other worker delivered late.
  med <- list(f$s1, width = 50, math = stats::median, progress = FALSE)
  expect_identical(do.call(window_profile, c(med, BPPARAM = BiocParallel::MulticoreParam(2))),
                   do.call(window_profile, med))
  expect_identical(do.call(window_profile, c(med, BPPARAM = BiocParallel::MulticoreParam(2))),
                   do.call(window_profile, med))
})

test_that("random statistics are reproducible with a seeded param, whatever the workers", {
  f <- par_fixture()
  noisy <- function(x) mean(x) + stats::runif(1)
  run <- function(param) {
    window_profile(f$s1, f$s2, width = 50, step = 10, math = noisy, progress = FALSE,
                   BPPARAM = param)
  }
  one <- quietly(run(BiocParallel::SerialParam(RNGseed = 7)))
  two <- quietly(run(BiocParallel::MulticoreParam(2, RNGseed = 7)))
  expect_identical(two, one)
  expect_identical(quietly(run(BiocParallel::MulticoreParam(2, RNGseed = 7))), two)
  expect_false(identical(quietly(run(BiocParallel::MulticoreParam(2, RNGseed = 8)))[, "cf"],
                         two[, "cf"]))
  # The caller's own stream is left where it was.
  set.seed(99)
  state <- .Random.seed
  quietly(run(BiocParallel::SerialParam(RNGseed = 7)))
  expect_identical(.Random.seed, state)
  regions <- data.frame(chr = c("chrB", "chrA", "chrD"), start = 1, stop = 60)
  roi <- function(param) {
    roi_profile(f$s1, regions = regions, math = noisy, progress = FALSE, BPPARAM = param)
  }
  expect_identical(roi(BiocParallel::MulticoreParam(2, RNGseed = 3)),
                   roi(BiocParallel::SerialParam(RNGseed = 3)))
  # The seed alone decides: also a param of another kind, in processes of its own.
  skip_if_valgrind()
  expect_identical(quietly(run(BiocParallel::SnowParam(2, RNGseed = 7))), two)
})

test_that("batchtools jobs give the seeded random profile of any other param", {
  skip_if_valgrind()
  skip_if_not_installed("batchtools")
  f <- par_fixture()
  noisy <- function(x) mean(x) + stats::runif(1)
  seeded <- list(f$s1, f$s2, width = 50, step = 10, progress = FALSE, math = noisy)
  expect_identical(
    quietly(do.call(window_profile, c(seeded, BPPARAM = fast_batchtools(RNGseed = 4)))),
    quietly(do.call(window_profile, c(seeded, BPPARAM = BiocParallel::MulticoreParam(2, RNGseed = 4)))))
})

for (param in as.list(shared)) BiocParallel::bpstop(param)
