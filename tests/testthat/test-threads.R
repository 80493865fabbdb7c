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
  res <- with_threads(2, interrupted_call(call_profile(s1, s2, width = 100,
                                                       cb = callbacks(test_b = wilcox_test_quiet))))
  expect_match(res, "time limit")
  small1 <- make_set(c(300, 120)); small2 <- make_set(c(300, 120))
  cb <- callbacks(test_b = wilcox_test_quiet)
  expect_identical(with_threads(2, quiet(call_profile(small1, small2, width = 50, cb = cb))),
                   suppressWarnings(ref_profile(small1, small2, width = 50, cb = cb)))
})

test_that("an unusable thread setting means one thread", {
  s1 <- make_set(c(3000, 1200)); s2 <- make_set(c(3000, 1200))
  cb <- callbacks(test_b = wilcox_test_quiet)
  want <- with_threads(1, observed(call_profile(s1, s2, width = 50, step = 10, cb = cb)))
  for (setting in list("4", NA, -3, 2.5, c(2, 2), list(2), 1e9)) {
    got <- with_threads(setting, observed(call_profile(s1, s2, width = 50, step = 10, cb = cb)))
    same_observation(got, want)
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

test_that("the thread count in force follows the option, the environment and R CMD check", {
  old <- options(TOLVAR.threads = NULL)
  on.exit(options(old), add = TRUE)
  half <- max(1L, as.integer(parallel::detectCores() %/% 2))
  cases <- list(
    list(option = 6, limit = "", want = 6L),
    list(option = 6L, limit = "TRUE", want = 2L),
    list(option = 6, limit = "false", want = 6L),
    list(option = 1, limit = "TRUE", want = 1L),
    list(option = "4", limit = "", want = 1L),
    list(option = 2.5, limit = "", want = 1L),
    list(option = 0, limit = "", want = 1L),
    list(option = 1025, limit = "", want = 1L),
    list(option = c(2, 2), limit = "", want = 1L),
    list(option = NA_real_, limit = "", want = 1L))
  for (case in cases) {
    options(TOLVAR.threads = case$option)
    got <- with_env(c(`_R_CHECK_LIMIT_CORES_` = case$limit), tolvar_threads())
    expect_identical(got, case$want, info = deparse(case))
  }
  # The initial value: the environment variable when it is usable, else half
  # the logical cores; tolvar_threads(0) restores it.
  for (env in list(c("3", 3L), c("0", half), c("many", half), c("2.5", half))) {
    got <- with_env(c(TOLVAR_NUM_THREADS = env[1], `_R_CHECK_LIMIT_CORES_` = ""), {
      tolvar_threads(0)
      tolvar_threads()
    })
    expect_identical(got, as.integer(env[2]), info = env[1])
  }
  options(TOLVAR.threads = 5L)
  expect_identical(withVisible(tolvar_threads(2)), list(value = 5L, visible = FALSE))
  expect_identical(getOption("TOLVAR.threads"), 2L)
  for (bad in list(-1, 1.5, "2", NA, 1025, c(1, 2))) {
    expect_error(tolvar_threads(bad), "^tolvar_threads: `threads` must be a whole number")
  }
})

test_that("read_bins reads the count once and hands it on; a MulticoreParam becomes threads", {
  skip_if_not_installed("BiocParallel")
  set.seed(23)
  d <- tempfile("reads")
  dir.create(d)
  lens <- c(chrA = 5000, chrB = 3000)
  bam <- write_bam(random_reads(300, lens), lens, file.path(d, "t.bam"))
  old <- options(TOLVAR.threads = 7L)
  on.exit(options(old), add = TRUE)
  seen <- count_calls("count_reads", quote(threads))
  tasks <- count_calls("count_in_tasks")
  on.exit(untrace_calls("count_reads"), add = TRUE)
  on.exit(untrace_calls("count_in_tasks"), add = TRUE)
  multicore <- function() {
    read_bins(bam, 100, progress = FALSE, BPPARAM = BiocParallel::MulticoreParam(3))
  }
  with_env(c(`_R_CHECK_LIMIT_CORES_` = ""), {
    one <- read_bins(bam, 100, progress = FALSE)
    threaded <- multicore()
  })
  with_env(c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), {
    capped <- read_bins(bam, 100, progress = FALSE)
    capped_threaded <- multicore()
  })
  expect_identical(seen$values, list(7L, 3L, 2L, 2L))
  expect_identical(tasks$n, 0)
  expect_identical(capped, one)
  expect_identical(threaded, one)
  expect_identical(capped_threaded, one)
})
