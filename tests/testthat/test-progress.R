# Progress bars: what the console shows in an interactive session (faked by the
# option TOLVAR.progress_bar), and profiles identical to the one call.

# The value of `expr`, its output stream and its message stream.
streams_of <- function(expr) {
  value <- NULL
  err <- NULL
  out <- utils::capture.output(
    err <- utils::capture.output(value <- suppressWarnings(expr), type = "message"))
  list(value = value, out = paste(out, collapse = "\n"), err = paste(err, collapse = "\n"))
}

with_bar <- function(expr, bar = TRUE) {
  old <- options(TOLVAR.progress_bar = bar)
  on.exit(options(old), add = TRUE)
  streams_of(expr)
}

count_of <- function(pattern, text) lengths(regmatches(text, gregexpr(pattern, text)))

test_that("a bar draws its label and its end, and redraws no more often than asked", {
  for (use_package in c(TRUE, FALSE)) {
    if (use_package && !requireNamespace("progress", quietly = TRUE)) next
    ticked <- function(interval) {
      streams_of({
        bar <- TOLVAR:::progress_bar(300, "counting", interval = interval,
                                     use_package = use_package)
        for (i in 1:300) bar$tick()
        bar$done()
        bar$done()
      })$err
    }
    eager <- ticked(0)
    lazy <- ticked(3600)
    for (text in c(eager, lazy)) {
      expect_match(text, "counting")
      expect_match(text, "100%")
    }
    # Drawn at the start and at the end only, against nearly every tick: each
    # drawing shows the percentage once.
    expect_lte(count_of("%", lazy), 2)
    expect_gt(count_of("%", eager), 50)
  }
  # No items at all still ends at 100%.
  expect_match(streams_of({
    bar <- TOLVAR:::progress_bar(0, "nothing", use_package = FALSE)
    bar$done()
  })$err, "100%")
})

bar_fixture <- function() {
  set.seed(5)
  # 50,003 bases in bins of 10: 5001 bins, more windows than one piece holds.
  lens <- c(chrA = 50003, chrB = 1234, chrC = 31000)
  nb <- sum(ceiling(lens / 10))
  list(s1 = genome_set(10, lens, stats::rpois(nb, 4), stats::runif(nb), stats::runif(nb, 0.5, 2)),
       s2 = genome_set(10, lens, stats::rpois(nb, 5), stats::runif(nb)),
       aux = stats::rnorm(nb))
}

test_that("window profiles with a bar are the one call's, without its lines", {
  f <- bar_fixture()
  cases <- list(
    list(set2 = f$s2, width = 20, step = 20),
    list(set2 = f$s2, width = 25, step = 20, aux_values = f$aux, values = "raw"),
    list(set2 = f$s2, width = 10, step = 20),
    list(set2 = f$s2, width = 10, step = 30),
    list(set2 = f$s2, width = 50, step = 10),
    list(set2 = NULL, width = 40, step = 40)
  )
  for (case in cases) {
    args <- c(list(set1 = f$s1), case)
    one <- suppressWarnings(do.call(window_profile, c(args, progress = FALSE)))
    shown <- with_bar(do.call(window_profile, c(args, progress = TRUE)))
    expect_identical(shown$value, one)
    expect_identical(shown$out, "")
    expect_match(shown$err, "window_profile")
    expect_match(shown$err, "100%")
  }
  # One call of the library for the whole genome, bar or not.
  calls <- count_calls("native_profile")
  on.exit(untrace_calls("native_profile"), add = TRUE)
  with_bar(window_profile(f$s1, f$s2, width = 20, progress = TRUE))
  expect_identical(calls$n, 1)
  # Without a bar, progress = TRUE keeps the library's own lines.
  plain <- with_bar(window_profile(f$s1, width = 20000, progress = TRUE), bar = FALSE)
  expect_match(plain$out, "chrA start: 1 stop: 20000 (chromosome length: 50003)", fixed = TRUE)
  expect_identical(plain$err, "")
})

test_that("closures see the windows of the one call, in its order, under a bar", {
  f <- bar_fixture()
  noisy <- function(x) mean(x) + stats::runif(1)
  for (width in c(20, 60)) {
    run <- function(progress) {
      set.seed(11)
      window_profile(f$s1, f$s2, width = width, step = 20, math = noisy, progress = progress)
    }
    one <- suppressWarnings(run(FALSE))
    expect_identical(with_bar(run(TRUE))$value, one)
  }
})

test_that("region profiles with a bar are the one call's", {
  f <- bar_fixture()
  set.seed(8)
  n <- 1300
  chr <- sample(c("chrA", "chrB", "chrC", NA), n, replace = TRUE, prob = c(5, 1, 3, 1))
  len <- c(chrA = 50003, chrB = 1234, chrC = 31000)[ifelse(is.na(chr), "chrB", chr)]
  start <- floor(stats::runif(n, 1, len - 200))
  regions <- data.frame(chr = chr, start = start, stop = start + sample(0:190, n, replace = TRUE))
  for (set2 in list(NULL, f$s2)) {
    args <- list(f$s1, set2, regions = regions, aux_values = f$aux)
    one <- suppressWarnings(do.call(roi_profile, c(args, progress = FALSE)))
    shown <- with_bar(do.call(roi_profile, c(args, progress = TRUE)))
    expect_identical(shown$value, one)
    expect_identical(shown$out, "")
    expect_match(shown$err, "roi_profile")
  }
  empty <- with_bar(roi_profile(f$s1, regions = regions[0, ], progress = TRUE))
  expect_identical(empty$value, roi_profile(f$s1, regions = regions[0, ], progress = FALSE))
})

# The share of the matrix that `expr` makes which its first write copies, the
# console silenced: 0 for a matrix of the caller's own, 1 for a matrix that R
# holds elsewhere as well (or wraps, to copy it at the first write).
first_write_copies <- function(expr) {
  out <- file(nullfile(), open = "w")
  sink(out)
  sink(out, type = "message")
  m <- tryCatch(eval(substitute(expr), parent.frame()), finally = {
    sink(type = "message")
    sink()
    close(out)
  })
  before <- gc(reset = TRUE)
  m[1, 1] <- 0
  after <- gc()
  (after[2, 5] - before[2, 1]) / length(m)
}

test_that("profiles are the caller's own matrices: the first write into them copies nothing", {
  f <- bar_fixture()
  regions <- data.frame(chr = "chrA", start = seq(1, 45000, by = 5), stop = seq(1, 45000, by = 5) + 99)
  old <- options(TOLVAR.progress_bar = TRUE)
  on.exit(options(old), add = TRUE)
  for (progress in c(FALSE, TRUE)) {
    expect_lt(first_write_copies(window_profile(f$s1, f$s2, width = 10, progress = progress)), 0.1)
    expect_lt(first_write_copies(roi_profile(f$s1, f$s2, regions = regions, progress = progress)), 0.1)
  }
  options(TOLVAR.progress_bar = FALSE)
  expect_lt(first_write_copies(window_profile(f$s1, width = 10, progress = TRUE)), 0.1)
  # The measure sees a copy where there is one.
  m <- window_profile(f$s1, width = 10, progress = FALSE)
  expect_gt(first_write_copies(m), 0.9)
})

test_that("an error under a bar ends the bar and leaves the console as it was", {
  f <- bar_fixture()
  picky <- function(x) if (any(x > 12)) stop("too many reads") else mean(x)
  sinks <- sink.number()
  old <- options(TOLVAR.progress_bar = TRUE)
  on.exit(options(old), add = TRUE)
  err <- utils::capture.output(
    expect_error(window_profile(f$s1, width = 20, math = picky, progress = TRUE),
                 "too many reads"),
    type = "message")
  expect_identical(sink.number(), sinks)
  expect_match(paste(err, collapse = "\n"), "window_profile")
})

test_that("parallel profiles tick the bar as the chromosomes come back", {
  skip_if_not_installed("BiocParallel")
  f <- bar_fixture()
  old <- options(TOLVAR.native_in_process = FALSE)
  on.exit(options(old), add = TRUE)
  args <- list(f$s1, f$s2, width = 50, step = 20)
  one <- suppressWarnings(do.call(window_profile, c(args, progress = FALSE)))
  shown <- with_bar(do.call(window_profile,
                            c(args, progress = TRUE, BPPARAM = BiocParallel::MulticoreParam(2))))
  expect_identical(shown$value, one)
  expect_match(shown$err, "100%")
  regions <- data.frame(chr = c("chrC", NA, "chrA"), start = c(10, 1, 400), stop = c(900, 5, 2000))
  shown <- with_bar(roi_profile(f$s1, f$s2, regions = regions, progress = TRUE,
                                BPPARAM = BiocParallel::MulticoreParam(2)))
  expect_identical(shown$value, roi_profile(f$s1, f$s2, regions = regions, progress = FALSE))
  expect_match(shown$err, "100%")
})

# The bars the package makes while `expr` runs, and its value.
bars_of <- function(expr) {
  seen <- new.env()
  seen$bars <- list()
  keep <- function(bar) seen$bars[[length(seen$bars) + 1]] <- bar
  suppressMessages(trace("progress_bar", exit = bquote(.(keep)(returnValue())), print = FALSE,
                         where = asNamespace("TOLVAR")))
  on.exit(untrace_calls("progress_bar"), add = TRUE)
  value <- with_bar(expr)$value
  list(value = value, bars = seen$bars)
}

# Threads of this process now, where the system tells.
thread_count <- function() {
  if (!dir.exists("/proc/self/task")) return(NA_integer_)
  length(list.files("/proc/self/task"))
}

test_that("the bar ends at the rows of the result, from the library's own counts", {
  f <- bar_fixture()
  old <- options(TOLVAR.threads = NULL)
  on.exit(options(old), add = TRUE)
  regions <- data.frame(chr = "chrA", start = seq(1, 45000, by = 7), stop = seq(1, 45000, by = 7) + 60)
  for (threads in c(1, 4)) {
    tolvar_threads(threads)
    for (run in list(function() window_profile(f$s1, f$s2, width = 10, progress = TRUE),
                     function() roi_profile(f$s1, f$s2, regions = regions, progress = TRUE))) {
      shown <- bars_of(run())
      expect_length(shown$bars, 1)
      expect_identical(environment(shown$bars[[1]]$tick)$count, as.double(nrow(shown$value)))
    }
  }
  # What the library reports: rows done, rising, all rows at the end, and not
  # after every block of a walk that is over in a blink.
  cb <- TOLVAR:::callback_block(mean, stats::var, stats::t.test, TOLVAR:::wilcox_test_quiet,
                                globalenv(), "window_profile")
  for (threads in c(1L, 4L)) {
    cb$threads <- threads
    seen <- list()
    m <- TOLVAR:::native_profile(f$s1, f$s2, 10, 10, NULL, 2, cb, quiet = TRUE,
                                 progress = function(done, total) seen[[length(seen) + 1]] <<- c(done, total))
    done <- vapply(seen, `[`, 1L, 1)
    expect_identical(done[length(done)], nrow(m))
    expect_true(all(vapply(seen, `[`, 1L, 2) == nrow(m)))
    expect_false(is.unsorted(done, strictly = TRUE))
    expect_lt(length(seen), 10)
  }
})

test_that("a failing progress function is the call's error, and leaves no thread behind", {
  f <- bar_fixture()
  old <- options(TOLVAR.threads = NULL)
  on.exit(options(old), add = TRUE)
  broken <- function(done, total) stop("no terminal")
  one <- window_profile(f$s1, f$s2, width = 10, progress = FALSE)
  regions <- data.frame(chr = "chrC", start = seq(1, 30000, by = 3), stop = seq(1, 30000, by = 3) + 40)
  one_roi <- roi_profile(f$s1, f$s2, regions = regions, progress = FALSE)
  for (threads in c(1L, 4L)) {
    tolvar_threads(threads)
    cb <- TOLVAR:::callback_block(mean, stats::var, stats::t.test, TOLVAR:::wilcox_test_quiet,
                                  globalenv(), "window_profile")
    before <- thread_count()
    expect_error(TOLVAR:::native_profile(f$s1, f$s2, 10, 10, NULL, 2, cb, quiet = TRUE,
                                         progress = broken),
                 "window_profile: the progress display failed: no terminal", fixed = TRUE)
    rois <- as.matrix(data.frame(1, regions$start, regions$stop))
    expect_error(TOLVAR:::native_roiprofile(f$s1, f$s2, rois, TOLVAR:::region_bins(rois, f$s1),
                                            NULL, 2, cb, quiet = TRUE, progress = broken),
                 "roi_profile: the progress display failed: no terminal", fixed = TRUE)
    expect_identical(thread_count(), before)
    # The calls after are whole, and so is the console.
    expect_identical(window_profile(f$s1, f$s2, width = 10, progress = FALSE), one)
    expect_identical(roi_profile(f$s1, f$s2, regions = regions, progress = FALSE), one_roi)
  }
})

test_that("profiles with and without a bar are identical on one thread and on four", {
  f <- bar_fixture()
  old <- options(TOLVAR.threads = NULL)
  on.exit(options(old), add = TRUE)
  set.seed(3)
  n <- 2000
  start <- floor(stats::runif(n, 1, 30000))
  regions <- data.frame(chr = sample(c("chrA", "chrC"), n, replace = TRUE), start = start,
                        stop = start + sample(0:300, n, replace = TRUE))
  results <- list()
  for (threads in c(1, 4)) {
    tolvar_threads(threads)
    for (case in list(list(width = 10, step = 10), list(width = 50, step = 20))) {
      plain <- do.call(window_profile, c(list(f$s1, f$s2, progress = FALSE), case))
      expect_identical(with_bar(do.call(window_profile, c(list(f$s1, f$s2, progress = TRUE),
                                                          case)))$value, plain)
      results[[length(results) + 1]] <- plain
    }
    plain <- roi_profile(f$s1, f$s2, regions = regions, progress = FALSE)
    expect_identical(with_bar(roi_profile(f$s1, f$s2, regions = regions, progress = TRUE))$value,
                     plain)
    results[[length(results) + 1]] <- plain
  }
  # And one thread gives what four give.
  expect_identical(results[1:3], results[4:6])
})

# A mean that takes about `seconds` a call, so that a walk takes long enough
# for its progress to be reported before its end.
slow_mean <- function(seconds) {
  force(seconds)
  function(x) {
    t0 <- Sys.time()
    while (Sys.time() - t0 < seconds) NULL
    mean(x)
  }
}

test_that("a progress function that fails during the walk stops it there", {
  f <- bar_fixture()
  calls <- 0
  slow <- slow_mean(5e-5)
  counted <- function(x) {
    calls <<- calls + 1
    slow(x)
  }
  full <- suppressWarnings(window_profile(f$s1, width = 20, math = counted, progress = FALSE))
  all_calls <- calls
  calls <- 0
  seen <- NULL
  cb <- TOLVAR:::callback_block(counted, stats::var, stats::t.test, TOLVAR:::wilcox_test_quiet,
                                globalenv(), "window_profile")
  expect_error(suppressWarnings(TOLVAR:::native_profile(
    f$s1, NULL, 20, 20, NULL, 2, cb, quiet = TRUE,
    progress = function(done, total) {
      seen <<- c(done, total)
      stop("no terminal")
    })), "window_profile: the progress display failed: no terminal", fixed = TRUE)
  expect_identical(seen[2], nrow(full))
  expect_lt(seen[1], seen[2])
  # No row after the poll that failed.
  expect_lt(calls, all_calls * seen[1] / seen[2] + 10)
})
