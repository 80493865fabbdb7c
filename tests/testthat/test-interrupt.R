# Long native loops give control back to R: a time limit, which R enforces at
# the same checkpoints as a user interrupt, must end each of them early with
# R's error, and the session goes on. Under the sanitizers and valgrind this is
# also the check that jumping out of a loop leaves nothing behind.

# Sleeps until the interrupt this process sent itself arrives (R raises it
# inside the sleep), or a minute passes: a signal may wait for the scheduler,
# long on a loaded machine or under valgrind.
wait_for_interrupt <- function() for (i in 1:1200) Sys.sleep(0.05)

interrupted <- function(expr) {
  sink(nullfile()); on.exit(sink())
  setTimeLimit(elapsed = 0.05, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  tryCatch({ force(expr); "finished" }, error = function(e) conditionMessage(e))
}

test_that("coupling, annotate and profile stop at a time limit and the next call works", {
  set.seed(5)
  n <- 1e5
  bins <- as.integer(seq(0, by = 50, length.out = n))
  # Every position scans every bin: about 1e10 distance tests.
  res <- interrupted(.Call("coupling", as.integer(runif(1e5, 0, 5e6)), 50L, bins, numeric(n),
                           .Machine$integer.max, 100L, runif(100), PACKAGE = "TOLVAR"))
  expect_match(res, "time limit")

  starts <- runif(2e6, 0, 1e9)
  features <- cbind(0, starts, starts + runif(2e6, 0, 2e4), seq_len(2e6))
  regions <- cbind(seq_len(2e6), starts[2e6:1], starts[2e6:1] + 1e4)
  res <- interrupted(.Call("annotate", features, regions, PACKAGE = "TOLVAR"))
  expect_match(res, "time limit")

  # A first profile loads the namespaces that deciding its statistics and
  # thread count reads, which under valgrind takes longer than the limit: a
  # limit that met R loading one would end the load instead of the walk.
  small <- make_set(c(100, 50))
  quiet(call_profile(small, NULL, width = 20))
  # On one thread, two million windows of 100 bins: seconds of work, which on
  # all the cores a machine may have could end before the limit.
  s1 <- make_set(2e7, 10)
  res <- interrupted(with_threads(1, call_profile(s1, NULL, width = 1000, step = 10)))
  expect_match(res, "time limit")

  expect_identical(quiet(call_profile(small, NULL, width = 20)),
                   ref_profile(small, NULL, width = 20))
})

test_that("an interrupt while reads are counted is R's own interrupt, after the readers stopped", {
  skip_on_os("windows")
  set.seed(22)
  d <- tempfile("reads")
  dir.create(d)
  lens <- stats::setNames(rep(3000, 12), paste0("c", 1:12))
  bam <- write_bam(random_reads(300, lens), lens, file.path(d, "i.bam"))
  g <- TOLVAR:::bin_geometry(as.double(lens), 50)
  lay <- list(names = names(lens), lengths = as.double(lens))
  settings <- TOLVAR:::read_options("read_bins", list(formats = "bam"))$settings
  for (threads in c(1, 3)) {
    calls <- 0
    # Ctrl-C as the first progress is drawn: R sees it while the display
    # sleeps, inside the native poll.
    press_ctrl_c <- function(done, total) {
      calls <<- calls + 1
      if (calls == 1) {
        tools::pskill(Sys.getpid(), tools::SIGINT)
        wait_for_interrupt()
      }
    }
    display <- list(update = press_ctrl_c, close = function() invisible())
    seen <- character()
    got <- tryCatch(
      withCallingHandlers(
        TOLVAR:::count_reads(bam, 0L, lay, g, settings, NULL, threads, display, "read_bins"),
        interrupt = function(cond) seen <<- c(seen, class(cond)[1])),
      interrupt = function(cond) "interrupted",
      error = function(e) conditionMessage(e))
    expect_identical(got, "interrupted", info = threads)
    expect_identical(seen, "interrupt", info = threads)
    # No poll after the interrupt: the count stopped there.
    expect_identical(calls, 1, info = threads)
  }
  expect_identical(read_bins(bam, 50, progress = FALSE)$i@genome_raw,
                   read_bins(bam, 50, progress = FALSE, BPPARAM = BiocParallel::SerialParam())$i@genome_raw)
})

test_that("an interrupt during a profile's progress is R's own interrupt, and the walk stops", {
  skip_on_os("windows")
  set.seed(23)
  s1 <- make_set(rep(40000, 2), 10)
  old <- options(TOLVAR.threads = NULL)
  on.exit(options(old), add = TRUE)
  for (threads in c(1, 4)) {
    tolvar_threads(threads)
    cb <- TOLVAR:::callback_block(mean, stats::var, stats::t.test, TOLVAR:::wilcox_test_quiet,
                                  globalenv(), "window_profile")
    calls <- 0
    press_ctrl_c <- function(done, total) {
      calls <<- calls + 1
      if (calls == 1) {
        tools::pskill(Sys.getpid(), tools::SIGINT)
        wait_for_interrupt()
      }
    }
    seen <- character()
    got <- tryCatch(
      withCallingHandlers(
        TOLVAR:::native_profile(s1, NULL, 10, 10, NULL, 2, cb, quiet = TRUE,
                                progress = press_ctrl_c),
        interrupt = function(cond) seen <<- c(seen, class(cond)[1])),
      interrupt = function(cond) "interrupted",
      error = function(e) conditionMessage(e))
    expect_identical(got, "interrupted", info = threads)
    expect_identical(seen, "interrupt", info = threads)
    expect_identical(calls, 1, info = threads)
  }
  small <- make_set(c(100, 50))
  expect_identical(quiet(call_profile(small, NULL, width = 20)),
                   ref_profile(small, NULL, width = 20))
})

test_that("an interrupt or an error while R picks the native statistics of a raw call ends the call", {
  skip_on_os("windows")
  set.seed(24)
  s1 <- make_set(rep(40000, 2), 10)
  # S3 lookup of mean() from the callbacks' environment reads this binding,
  # so the interrupt comes while R decides whether mean is computed natively
  # (only then: lost there, the call would go on through the closures).
  env <- new.env(parent = globalenv())
  reads <- 0
  makeActiveBinding("mean.double", function() {
    reads <<- reads + 1
    if (reads == 1) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      wait_for_interrupt()
    }
    NULL
  }, env)
  got <- tryCatch(call_profile(s1, NULL, width = 10, cb = callbacks(env = env)),
                  interrupt = function(cond) "interrupted")
  expect_identical(got, "interrupted")
  expect_identical(reads, 1)

  failing <- new.env(parent = globalenv())
  reads <- 0
  makeActiveBinding("mean.double", function() {
    reads <<- reads + 1
    if (reads == 1) stop("no method table here")
  }, failing)
  expect_error(call_profile(s1, NULL, width = 10, cb = callbacks(env = failing)),
               "no method table here")

  small <- make_set(c(100, 50))
  expect_identical(quiet(call_profile(small, NULL, width = 20)),
                   ref_profile(small, NULL, width = 20))
})
