# Profiles on two threads against one thread and against closures: the same
# matrix to the bit, the same console bytes, the same warnings in the same
# order, the same errors.

same_observation <- function(a, b) {
  expect_bits(a$value, b$value)
  expect_identical(a$console, b$console)
  expect_identical(a$warnings, b$warnings)
}

wrapped_cb <- function(test_b = wilcox_test_quiet) {
  callbacks(math = function(x) mean(x), variance = function(x) stats::var(x),
            test_a = function(x, y) stats::t.test(x, y), test_b = function(x, y) test_b(x, y))
}

test_that("regions on two threads are those of one thread and of the closures", {
  set.seed(21)
  # Enough regions for several blocks of rows on each thread.
  sizes <- sample(0:60, if (under_valgrind()) 400 else 5000, replace = TRUE)
  layout <- regions_of(sizes)
  aux <- series_over(layout)
  s1 <- make_set(layout$nbins * 10, raw = series_over(layout), norm = series_over(layout),
                 cf = series_over(layout))
  s2 <- make_set(layout$nbins * 10, raw = series_over(layout), norm = series_over(layout))
  for (test_b in list(wilcox_test_quiet, wilcox_test_normal, stats::wilcox.test)) {
    run <- function(cb, vk) {
      observed(call_roiprofile(s1, s2, layout$rois, chr_ids = 1, chr_offsets = 0L,
                               value_kind = vk, aux = aux, cb = cb))
    }
    vk <- sample(1:2, 1)
    cb <- callbacks(test_b = test_b)
    one <- with_threads(1, run(cb, vk))
    two <- with_threads(2, run(cb, vk))
    same_observation(two, one)
    same_observation(two, with_threads(2, run(wrapped_cb(test_b), vk)))
  }
  # Rows that go to R on the way (t.test of infinite values, wilcox.test of
  # values all tied) and their warnings were among them.
  expect_gt(length(one$warnings), 100)
})

test_that("windows on two threads are those of one thread, progress lines included", {
  set.seed(22)
  lens <- c(23456, 0, 17, 9876, 0, 0, 30001)
  nb <- sum(bins_per_chr(lens, 10))
  raw <- function() {
    v <- as.double(stats::rpois(nb, 2))
    v[sample.int(nb, 40)] <- NA
    v[2000:2100] <- 4  # a run constant in both sets: tests skipped
    v
  }
  s1 <- make_set(lens, raw = raw(), chr_names = c("chr1", "e1", "chrS", "chr2", "e2", "e3", "chrX"))
  s2 <- make_set(lens, raw = raw())
  for (case in list(list(width = 50, step = 10, two = TRUE), list(width = 200, step = 100, two = TRUE),
                    list(width = 30, step = 30, two = FALSE))) {
    run <- function(cb) {
      observed(call_profile(s1, if (case$two) s2, width = case$width, step = case$step, cb = cb))
    }
    one <- with_threads(1, run(callbacks(test_b = wilcox_test_quiet)))
    two <- with_threads(2, run(callbacks(test_b = wilcox_test_quiet)))
    same_observation(two, one)
    same_observation(two, with_threads(2, run(wrapped_cb())))
    expect_gt(nrow(one$value), 500)
  }
  # The ties warnings of stats::wilcox.test, one per window in window order.
  one <- with_threads(1, observed(call_profile(s1, s2, width = 50, step = 50)))
  two <- with_threads(2, observed(call_profile(s1, s2, width = 50, step = 50)))
  same_observation(two, one)
  expect_gt(length(two$warnings), 1000)
})

test_that("an error in a row that goes to R is raised in its turn", {
  # Window 3002 (bins 15006 to 15010) is constant in set1 and, but for one NA,
  # in set2: t.test stops with "data are essentially constant".
  set.seed(23)
  nb <- 20000
  raw1 <- as.double(stats::rpois(nb, 3)); raw2 <- as.double(stats::rpois(nb, 3))
  raw1[15006:15010] <- 2; raw2[15006:15010] <- c(3, 3, 3, 3, NA)
  s1 <- make_set(nb * 10, raw = raw1); s2 <- make_set(nb * 10, raw = raw2)
  run <- function() observed(call_profile(s1, s2, width = 50, cb = callbacks(test_b = wilcox_test_quiet)))
  one <- with_threads(1, run())
  two <- with_threads(2, run())
  expect_s3_class(one$value, "observed_error")
  expect_match(unclass(one$value), "data are essentially constant")
  same_observation(two, one)
  # The console stops after the progress line of the failing window.
  tail_text <- rawToChar(utils::tail(one$console, 80))
  expect_true(endsWith(tail_text, "start: 150051 stop: 150100 (chromosome length: 200000)     \r "))
})

test_that("rows that go to R far apart and close together, among many blocks, as on one thread", {
  # Blocks of rows grow while the threads fill them; a row that R fills (over
  # a value too large for the native t-test: t.test gives NaN) is followed by
  # rows on R's thread and then by the threads again, from the middle of a
  # block. Rows near 3000, 20000 and 20100 (close enough for one stretch on
  # R's thread) and near the first chromosome's end fall into blocks of
  # different sizes, with the progress lines and the chromosome's "\n".
  set.seed(24)
  lens <- c(300000, 110000)
  nb <- sum(bins_per_chr(lens, 10))
  raw1 <- as.double(stats::rpois(nb, 3))
  far <- c(3004, 20004, 20104, 29990)
  raw1[far] <- 1e300
  s1 <- make_set(lens, raw = raw1)
  s2 <- make_set(lens, raw = as.double(stats::rpois(nb, 3)))
  run <- function() {
    observed(call_profile(s1, s2, width = 50, step = 10, cb = callbacks(test_b = wilcox_test_quiet)))
  }
  one <- with_threads(1, run())
  same_observation(with_threads(2, run()), one)
  expect_equal(nrow(one$value), 41000)
  # The windows over each such bin, and only they, have the NaN of t.test.
  expect_identical(which(is.nan(one$value[, 18])),
                   sort(unlist(lapply(far, function(b) (b - 4):b))))
})

test_that("output of closures keeps its place among the progress lines", {
  s1 <- make_set(c(100, 0, 60), chr_names = c("a", "b", "c"))
  cb <- callbacks(math = function(x) { cat("<m>"); mean(x) })
  want <- paste0("a start: 1 stop: 50 (chromosome length: 100)     \r ", strrep("<m>", 3),
                 "a start: 51 stop: 100 (chromosome length: 100)     \r ", strrep("<m>", 3),
                 "\n\n",
                 "c start: 1 stop: 50 (chromosome length: 60)     \r ", strrep("<m>", 3),
                 "c start: 51 stop: 60 (chromosome length: 60)     \r ", strrep("<m>", 3), "\n")
  for (n in 1:2) {
    got <- with_threads(n, observed(call_profile(s1, NULL, width = 50, cb = cb)))
    expect_identical(rawToChar(got$console), want)
  }
})

test_that("an interrupt during a threaded profile leaves R usable", {
  s1 <- make_set(2e7, 10)
  s2 <- make_set(2e7, 10)
  # Windows of 500 bins every 10: seconds of work on two threads, a hundred
  # times the time limit, however fast the machine.
  res <- with_threads(2, interrupted_call(call_profile(s1, s2, width = 5000, step = 100,
                                                       cb = callbacks(test_b = wilcox_test_quiet))))
  expect_match(res, "time limit")
  small1 <- make_set(c(300, 120)); small2 <- make_set(c(300, 120))
  cb <- callbacks(test_b = wilcox_test_quiet)
  expect_identical(with_threads(2, quiet(call_profile(small1, small2, width = 50, cb = cb))),
                   suppressWarnings(ref_profile(small1, small2, width = 50, cb = cb)))
})

test_that("the thread count is decided from the option, the environment, the cores and R CMD check", {
  decide <- TOLVAR:::decide_threads
  cores <- c(nproc = 6)
  cases <- list(
    # option, TOLVAR_NUM_THREADS, cores, R CMD check: threads, source
    list(6, "", cores, FALSE, 6L, "^the option TOLVAR.threads$"),
    list(6L, "3", cores, FALSE, 6L, "^the option TOLVAR.threads$"),
    list(1, "", cores, TRUE, 1L, "^the option TOLVAR.threads$"),
    list(6, "", cores, TRUE, 2L, "^the option TOLVAR.threads, at most 2 under R CMD check"),
    list(1024, "", cores, FALSE, 1024L, "^the option"),
    list("4", "", cores, FALSE, 1L, "not a whole number from 1 to 1024: one thread$"),
    list(2.5, "", cores, FALSE, 1L, "not a whole number"),
    list(0, "", cores, FALSE, 1L, "not a whole number"),
    list(1025, "", cores, FALSE, 1L, "not a whole number"),
    list(c(2, 2), "", cores, FALSE, 1L, "not a whole number"),
    list(NA_real_, "", cores, FALSE, 1L, "not a whole number"),
    list(list(2), "", cores, FALSE, 1L, "not a whole number"),
    list(1e9, "", cores, FALSE, 1L, "not a whole number"),
    list(NULL, "3", cores, FALSE, 3L, "^the environment variable TOLVAR_NUM_THREADS$"),
    list(NULL, "3", cores, TRUE, 2L, "TOLVAR_NUM_THREADS, at most 2 under R CMD check"),
    list(NULL, "0", cores, FALSE, 6L, "^the cores this process may use \\(parallelly::availableCores\\(\\), by nproc\\)$"),
    list(NULL, "many", cores, FALSE, 6L, "by nproc"),
    list(NULL, "2.5", cores, FALSE, 6L, "by nproc"),
    list(NULL, "", c(Slurm = 4), FALSE, 4L, "by Slurm\\)$"),
    list(NULL, "", c(system = 4096), FALSE, 1024L, "by system\\), at most 1024$"),
    list(NULL, "", c(`_R_CHECK_LIMIT_CORES_` = 2), TRUE, 2L, "by _R_CHECK_LIMIT_CORES_\\)$"),
    list(NULL, "", NA_integer_, FALSE, 1L, "^the cores"))
  for (case in cases) {
    got <- decide(case[[1]], case[[2]], case[[3]], case[[4]])
    info <- paste(deparse(case[1:4]), collapse = "")
    expect_identical(got$threads, case[[5]], info = info)
    expect_match(got$source, case[[6]], info = info)
  }
})

# Sets environment variables for the length of one expression.
with_env <- function(vars, expr) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  on.exit(for (v in names(old)) {
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  }, add = TRUE)
  do.call(Sys.setenv, as.list(vars))
  force(expr)
}

test_that("tolvar_threads sets, restores and explains the count in force", {
  old <- options(TOLVAR.threads = NULL)
  on.exit(options(old), add = TRUE)
  with_env(c(TOLVAR_NUM_THREADS = "", `_R_CHECK_LIMIT_CORES_` = "false"), {
    default <- tolvar_threads(source = TRUE)
    expect_identical(as.vector(default), as.integer(min(parallelly::availableCores(), 1024)))
    expect_match(attr(default, "source"), "^the cores this process may use")
    expect_identical(withVisible(tolvar_threads(5)), list(value = as.vector(default), visible = FALSE))
    expect_identical(getOption("TOLVAR.threads"), 5L)
    expect_identical(tolvar_threads(), 5L)
    expect_identical(attr(tolvar_threads(source = TRUE), "source"), "the option TOLVAR.threads")
    expect_identical(tolvar_threads(0), 5L)
    expect_null(getOption("TOLVAR.threads"))
    expect_identical(tolvar_threads(), as.vector(default))
  })
  with_env(c(TOLVAR_NUM_THREADS = "", `_R_CHECK_LIMIT_CORES_` = "TRUE"), {
    expect_identical(tolvar_threads(), min(2L, as.vector(default)))
    tolvar_threads(5)
    expect_identical(tolvar_threads(), 2L)
    tolvar_threads(0)
  })
  for (bad in list(-1, 1.5, "2", NA, 1025, c(1, 2))) {
    expect_error(tolvar_threads(bad), "^tolvar_threads: `threads` must be a whole number")
  }
  expect_error(tolvar_threads(source = NA), "^tolvar_threads: `source` must be TRUE or FALSE")
})

test_that("a process bound to two CPUs runs on two threads by default", {
  skip_on_os(c("windows", "mac"))
  taskset <- Sys.which("taskset")
  skip_if(!nzchar(taskset), "taskset is not installed")
  skip_if(parallel::detectCores() < 2, "fewer than two CPUs")
  lib <- dirname(getNamespaceInfo("TOLVAR", "path"))
  code <- sprintf("library(TOLVAR, lib.loc = %s); cat(tolvar_threads(), attr(tolvar_threads(source = TRUE), 'source'), sep = '|')",
                  deparse(lib))
  out <- with_env(c(TOLVAR_NUM_THREADS = "", `_R_CHECK_LIMIT_CORES_` = "false"),
                  system2(taskset, c("-c", "0,1", file.path(R.home("bin"), "Rscript"), "-e",
                                     shQuote(code)), stdout = TRUE))
  expect_identical(strsplit(out[length(out)], "|", fixed = TRUE)[[1]][1], "2")
})
