# Progress outside an interactive session: a line now and then, each a message
# raised on R's stack that the caller's handlers catch, muffle or exit at.

lines_fixture <- function() {
  set.seed(7)
  lens <- stats::setNames(rep(3000, 40), sprintf("c%02d", 1:40))
  d <- tempfile("lines")
  dir.create(d)
  bam <- write_bam(random_reads(valgrind_few(2000, 400), lens), lens, file.path(d, "many.bam"))
  nb <- 20000
  list(bam = bam,
       s1 = genome_set(10, c(chrA = 150000, chrB = 50000), stats::rpois(nb, 4), stats::runif(nb)),
       s2 = genome_set(10, c(chrA = 150000, chrB = 50000), stats::rpois(nb, 5), stats::runif(nb)))
}

# The messages of `expr` (muffled) with its value and what reached the output
# and message streams besides.
caught <- function(expr) {
  got <- character()
  classes <- list()
  err <- NULL
  out <- utils::capture.output(err <- utils::capture.output(type = "message",
    value <- withCallingHandlers(expr, message = function(m) {
      got <<- c(got, conditionMessage(m))
      classes[[length(classes) + 1]] <<- class(m)
      invokeRestart("muffleMessage")
    })))
  list(value = value, messages = got, classes = classes, out = out, err = err)
}

test_that("progress lines are conditions the caller's handlers catch, none per window", {
  f <- lines_fixture()
  old <- options(TOLVAR.progress_interval = 0, TOLVAR.threads = 1)
  on.exit(options(old), add = TRUE)
  cases <- list(
    list(quote(read_bins(f$bam, 1000, progress = TRUE)),
         "^read_bins: ([0-9]+% done \\([0-9]+ of 40 chromosomes read\\), about [0-9]+ s left|done \\(40 chromosomes read\\) in [0-9]+ s)\n$"),
    list(quote(window_counts(f$bam, min_count = 0, progress = TRUE)),
         "^window_counts: ([0-9]+% done \\([0-9]+ of 40 chromosomes read\\), about [0-9]+ s left|done \\(40 chromosomes read\\) in [0-9]+ s)\n$"),
    list(quote(window_profile(f$s1, f$s2, width = 100, step = 50, progress = TRUE)),
         "^window_profile: ([0-9]+% done \\([0-9]+ of 4000 windows\\), about [0-9]+ s left|done \\(4000 windows\\) in [0-9]+ s)\n$"))
  # Under valgrind the window profile alone: the reads' polls are the same
  # routine's, and the reads are counted again below.
  for (case in if (under_valgrind()) cases[3] else cases) {
    r <- caught(eval(case[[1]]))
    label <- deparse(case[[1]])
    # Every line reached the handler, none the streams: no library line per
    # window, no message past the handler.
    expect_identical(r$out, character(), label = label)
    expect_identical(r$err, character(), label = label)
    expect_gte(length(r$messages), 1)
    expect_true(all(grepl(case[[2]], r$messages)), label = label)
    expect_true(all(vapply(r$classes, function(k) "tolvar_progress" %in% k, TRUE)), label = label)
    # suppressMessages() silences them; the default interval keeps a short
    # call to no line at all.
    out <- utils::capture.output(err <- utils::capture.output(type = "message",
                                                              x <- suppressMessages(eval(case[[1]]))))
    expect_identical(c(out, err), character(), label = label)
    options(TOLVAR.progress_interval = NULL)
    expect_identical(caught(eval(case[[1]]))$messages, character(), label = label)
    options(TOLVAR.progress_interval = 0)
  }
  # Mid-call lines come from the polls of the native work.
  r <- caught(read_bins(f$bam, 1000, progress = TRUE))
  expect_true(any(grepl("% done", r$messages)))
})

test_that("a handler that exits at a progress line ends the call there, and the next call is whole", {
  f <- lines_fixture()
  old <- options(TOLVAR.progress_interval = 0, TOLVAR.threads = 2)
  on.exit(options(old), add = TRUE)
  want <- read_bins(f$bam, 1000, progress = FALSE)
  threads <- function() if (dir.exists("/proc/self/task")) length(list.files("/proc/self/task")) else NA
  before <- threads()
  for (k in seq_len(if (under_valgrind()) 1 else 3)) {
    expect_identical(tryCatch(read_bins(f$bam, 1000, progress = TRUE),
                              tolvar_progress = function(m) "left"), "left")
    # Under valgrind SummarizedExperiment alone would take a minute to load.
    if (!under_valgrind()) {
      expect_identical(tryCatch(window_counts(f$bam, min_count = 0, progress = TRUE),
                                message = function(m) "left"), "left")
    }
  }
  expect_identical(threads(), before)
  expect_identical(read_bins(f$bam, 1000, progress = FALSE), want)
  # A progress function of the native profile that signals: its calling
  # handlers see each message, an exiting one ends the walk.
  cb <- TOLVAR:::callback_block(mean, stats::var, stats::t.test, TOLVAR:::wilcox_test_quiet,
                                globalenv(), "window_profile")
  say <- function(done, total) message("at ", done, " of ", total)
  seen <- character()
  p <- withCallingHandlers(
    TOLVAR:::native_profile(f$s1, f$s2, 20, 10, NULL, 2, cb, quiet = TRUE, progress = say),
    message = function(m) {
      seen <<- c(seen, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_gte(length(seen), 1)
  expect_match(seen[length(seen)], "^at ([0-9]+) of \\1\n$")
  expect_identical(tryCatch(TOLVAR:::native_profile(f$s1, f$s2, 20, 10, NULL, 2, cb, quiet = TRUE,
                                                    progress = say),
                            message = function(m) conditionMessage(m)),
                   seen[1])
  expect_identical(TOLVAR:::native_profile(f$s1, f$s2, 20, 10, NULL, 2, cb, quiet = TRUE), p)
  expect_identical(threads(), before)
})
