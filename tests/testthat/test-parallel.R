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

test_that("window profiles in workers are identical to the serial profile", {
  f <- par_fixture()
  # Native statistics would run in this process; these comparisons are of the
  # workers.
  old <- options(TOLVAR.native_in_process = FALSE)
  on.exit(options(old), add = TRUE)
  multi <- BiocParallel::MulticoreParam(2)
  cases <- list(
    list(set2 = NULL, width = 50, step = 10),
    list(set2 = f$s2, width = 50, step = 20, aux_values = f$aux, values = "raw"),
    list(set2 = f$s2, width = 30, math = stats::median, test_b = stats::t.test)
  )
  for (case in cases) {
    args <- c(list(f$s1, progress = FALSE), case)
    serial <- quietly(do.call(window_profile, args))
    expect_identical(quietly(do.call(window_profile, c(args, BPPARAM = multi))), serial)
  }
  # A param with its own number of tasks splits one chromosome per element.
  args <- list(f$s1, f$s2, width = 50, step = 10, progress = FALSE)
  expect_identical(quietly(do.call(window_profile,
                                   c(args, BPPARAM = BiocParallel::MulticoreParam(2, tasks = 3)))),
                   quietly(do.call(window_profile, args)))
  # Socket workers are fresh R processes: they load the installed package.
  skip_if_valgrind()
  snow <- BiocParallel::SnowParam(2)
  expect_identical(quietly(do.call(window_profile, c(args, BPPARAM = snow))),
                   quietly(do.call(window_profile, args)))
})

test_that("region profiles in workers keep the caller's row order and NA rows", {
  f <- par_fixture()
  old <- options(TOLVAR.native_in_process = FALSE)
  on.exit(options(old), add = TRUE)
  regions <- data.frame(
    chr = c("chrD", "chrA", NA, "chrB", "chrA", "chrZ", "chrC", "chrB", "chrD", "chrC", "chrD"),
    start = c(1, 21, 5, 51, 60, 1, 11.5, 30, 41, 1, 1),
    stop = c(95, 80, 50, 101, 60, 9, 40.2, 90, 90, 60, 100))
  multi <- BiocParallel::MulticoreParam(2)
  for (set2 in list(NULL, f$s2)) {
    args <- list(f$s1, set2, regions = regions, aux_values = f$aux, unknown_chr = "na",
                 progress = FALSE)
    serial <- quietly(do.call(roi_profile, args))
    expect_identical(quietly(do.call(roi_profile, c(args, BPPARAM = multi))), serial)
  }
  expect_identical(roi_profile(f$s1, regions = regions[0, ], BPPARAM = multi, progress = FALSE),
                   roi_profile(f$s1, regions = regions[0, ], progress = FALSE))
  only_na <- regions[3, ]
  expect_identical(roi_profile(f$s1, regions = only_na, BPPARAM = multi, progress = FALSE),
                   roi_profile(f$s1, regions = only_na, progress = FALSE))
})

test_that("shares are balanced and cut their chromosomes' bins only when handed out", {
  f <- par_fixture()
  src <- TOLVAR:::genome_source(f$s1, f$s2, f$aux)
  tasks <- TOLVAR:::chromosome_tasks(1:4, f$s1@chr_names)
  # Bins per chromosome 12, 11, 6 and 10: 12 + 6 against 11 + 10.
  shares <- TOLVAR:::balanced_shares(vapply(tasks, function(t) src$bins[t$chr] + 1, 1), 2)
  expect_identical(shares, list(c(1L, 3L), c(2L, 4L)))
  # A task names its chromosome and carries none of its data.
  expect_identical(names(tasks[[2]]), c("chr", "chr_name"))

  cut <- count_calls("slice_task")
  on.exit(untrace_calls("slice_task"), add = TRUE)
  next_share <- TOLVAR:::share_iterator(tasks, shares, src, in_memory = FALSE)
  expect_identical(cut$n, 0)
  second <- {
    next_share()
    next_share()
  }
  expect_identical(cut$n, 4)
  expect_null(next_share())
  expect_identical(vapply(second$tasks, function(t) length(t$set1@genome_raw), 1L), c(11L, 10L))
  expect_identical(second$tasks[[2]]$set2@genome_norm, f$s2@genome_norm[30:39])
  expect_identical(second$tasks[[1]]$aux_values, f$aux[13:23])
  expect_identical(second$tasks[[1]]$set1@chr_names, "chrB")
  expect_null(second$source)
  # Shares for tasks that read the caller's memory hold the caller's objects.
  shared <- TOLVAR:::share_iterator(tasks, shares, src, in_memory = TRUE)()
  expect_identical(cut$n, 4)
  expect_identical(shared$source$set1, f$s1)
  expect_identical(lapply(shared$tasks, names), list(c("chr", "chr_name"), c("chr", "chr_name")))
})

test_that("the caller cuts no slice for forked workers and one per chromosome for sockets", {
  f <- par_fixture()
  cut <- count_calls("slice_task")
  on.exit(untrace_calls("slice_task"), add = TRUE)
  old <- options(TOLVAR.native_in_process = FALSE)
  on.exit(options(old), add = TRUE)
  args <- list(f$s1, f$s2, width = 50, step = 20, aux_values = f$aux, progress = FALSE)
  serial <- quietly(do.call(window_profile, args))
  expect_identical(quietly(do.call(window_profile,
                                   c(args, BPPARAM = BiocParallel::MulticoreParam(2)))), serial)
  expect_identical(cut$n, 0)
  # Forked workers hand their parts back through files, which are gone after
  # the call, also after a failed one.
  expect_length(dir(tempdir(), pattern = "^tolvar-parts-"), 0)
  expect_error(window_profile(f$s1, width = 50, math = function(x) stop("no"), progress = FALSE,
                              BPPARAM = BiocParallel::MulticoreParam(2)), "chromosome chrA: no")
  expect_length(dir(tempdir(), pattern = "^tolvar-parts-"), 0)
  regions <- data.frame(chr = c("chrD", "chrA", "chrB"), start = 1, stop = c(95, 101, 100))
  roi_args <- list(f$s1, f$s2, regions = regions, progress = FALSE)
  expect_identical(quietly(do.call(roi_profile,
                                   c(roi_args, BPPARAM = BiocParallel::MulticoreParam(2)))),
                   quietly(do.call(roi_profile, roi_args)))
  expect_identical(cut$n, 0)
  # A started param keeps its workers, which have to be sent the slices.
  started <- BiocParallel::bpstart(BiocParallel::MulticoreParam(2))
  on.exit(BiocParallel::bpstop(started), add = TRUE)
  expect_identical(quietly(do.call(window_profile, c(args, BPPARAM = started))), serial)
  expect_identical(cut$n, 4)
  skip_if_valgrind()
  expect_identical(quietly(do.call(window_profile, c(args, BPPARAM = BiocParallel::SnowParam(2)))),
                   serial)
  expect_identical(cut$n, 8)
})

test_that("native statistics with a MulticoreParam run here on its number of threads", {
  f <- par_fixture()
  seen <- count_calls("native_profile", quote(cb$threads))
  on.exit(untrace_calls("native_profile"), add = TRUE)
  old <- options(TOLVAR.threads = 1L)
  on.exit(options(old), add = TRUE)
  args <- list(f$s1, f$s2, width = 50, step = 10, progress = FALSE)
  serial <- quietly(do.call(window_profile, args))
  seen$n <- 0
  seen$values <- list()
  expect_identical(quietly(do.call(window_profile,
                                   c(args, BPPARAM = BiocParallel::MulticoreParam(2)))), serial)
  expect_identical(seen$values, list(2L))
  expect_identical(getOption("TOLVAR.threads"), 1L)
  # A closure of the caller's own goes to the workers.
  seen$n <- 0
  med <- c(args, math = stats::median)
  expect_identical(quietly(do.call(window_profile, c(med, BPPARAM = BiocParallel::MulticoreParam(2)))),
                   quietly(do.call(window_profile, med)))
  expect_identical(seen$n, 1)
  expect_identical(TOLVAR:::all_native(TOLVAR:::callback_block(base::mean, stats::var,
    stats::wilcox.test, stats::t.test, globalenv(), "f")$codes), TRUE)
  expect_identical(TOLVAR:::all_native(TOLVAR:::callback_block(stats::var, stats::var,
    stats::t.test, stats::t.test, globalenv(), "f")$codes), FALSE)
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
               "window_profile: the worker for chromosomes? [^:]*chrC[^:]* failed")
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

test_that("batchtools workers give the serial profile and the seeded random one", {
  skip_if_valgrind()
  skip_if_not_installed("batchtools")
  f <- par_fixture()
  old <- options(TOLVAR.native_in_process = FALSE)
  on.exit(options(old), add = TRUE)
  noisy <- function(x) mean(x) + stats::runif(1)
  args <- list(f$s1, f$s2, width = 50, step = 10, progress = FALSE)
  expect_identical(quietly(do.call(window_profile, c(args, BPPARAM = BiocParallel::BatchtoolsParam(2)))),
                   quietly(do.call(window_profile, args)))
  seeded <- c(args, math = noisy)
  expect_identical(
    quietly(do.call(window_profile, c(seeded, BPPARAM = BiocParallel::BatchtoolsParam(2, RNGseed = 4)))),
    quietly(do.call(window_profile, c(seeded, BPPARAM = BiocParallel::MulticoreParam(2, RNGseed = 4)))))
})
