skip_without_differential()
skip_if_not_installed("BiocParallel")

# The parallel path of differential_windows() with the rounds on `where`
# (TOLVAR:::model_workers() of a param), naming the rounds that reach its
# workers.
parallel_on <- function(x, design, where, coef = ncol(design)) {
  cd <- SummarizedExperiment::colData(x)
  rounds <- character()
  run <- function(tasks, fun, ..., round, collect = NULL, prepare = NULL) {
    if (!is.null(where$on(round))) rounds <<- c(rounds, round)
    where$run(tasks, fun, ..., round = round, collect = collect, prepare = prepare)
  }
  on.exit(where$stop(), add = TRUE)
  counted <- where
  counted$run <- run
  res <- TOLVAR:::parallel_fit(
    SummarizedExperiment::assay(x, "counts", withDimnames = FALSE), dimnames(x), cd$totals,
    cd$norm.factors, design, list(coef = coef, contrast = NULL), TRUE, counted, 2L,
    function(...) NULL)
  res$path <- "parallel"
  list(result = TOLVAR:::result_table(res), rounds = rounds)
}

test_that("the parallel path gives one result on any number of workers and any backend", {
  set.seed(21)
  x <- make_window_counts(sim_window_matrix(1500)$counts)
  batch <- factor(c(1, 2, 1, 2, 1, 2))
  cond <- factor(rep(c("a", "b"), each = 3))
  # Levenberg's fit, the slower one, on the workers.
  design <- model.matrix(~batch + cond)
  old <- tolvar_threads(1)
  on.exit(tolvar_threads(old), add = TRUE)
  here <- differential_windows(x, design)
  expect_by_hand(here, x, design, label = "in this process")
  snow <- BiocParallel::SnowParam(2)
  started_param(snow)
  on.exit(BiocParallel::bpstop(snow), add = TRUE)
  params <- list(SerialParam = BiocParallel::SerialParam(),
                 MulticoreParam = BiocParallel::MulticoreParam(2),
                 `SnowParam started by the caller` = snow)
  for (name in names(params)) {
    expect_identical(differential_windows(x, design, BPPARAM = params[[name]]), here, label = name)
  }
  # A param the caller started stays started.
  expect_true(BiocParallel::bpisup(snow))
  # BPPARAM = NULL on more threads than one: socket workers of the call's own
  # (as for a large x), which load the package from the library this process
  # loaded it from.
  tolvar_threads(3)
  own <- parallel_on(x, design, TOLVAR:::model_workers(NULL, 1e6, "differential_windows"))
  expect_identical(own$result, here, label = "the call's own workers")
  # Every round on the workers, the window-wise dispersions too (the prior
  # degrees of freedom are finite here).
  expect_true(is.finite(attr(here, "y")$prior.df))
  expect_identical(own$rounds, c("likelihood", "abundance", "trend", "fit", "squeeze", "tagwise"))
  # A small x stays in this process.
  expect_identical(differential_windows(x, design), here, label = "3 threads, few windows")
})

test_that("a batch queue gets two submissions, the later rounds running here", {
  skip_if_not_installed("batchtools")
  skip_on_os("windows")
  set.seed(22)
  x <- make_window_counts(sim_window_matrix(600)$counts)
  design <- model.matrix(~factor(rep(c("a", "b"), each = 3)))
  old <- tolvar_threads(1)
  on.exit(tolvar_threads(old), add = TRUE)
  here <- differential_windows(x, design)
  param <- fast_batchtools("multicore", 2)
  queued <- parallel_on(x, design, TOLVAR:::model_workers(param, nrow(x), "differential_windows"))
  expect_identical(queued$rounds, c("likelihood", "trend"))
  expect_identical(queued$result, here)
  expect_false(BiocParallel::bpisup(param))
})

test_that("the call's own workers end with it, also after an interrupt", {
  skip_on_os("windows")
  old <- tolvar_threads(2)
  on.exit(tolvar_threads(old), add = TRUE)
  where <- TOLVAR:::model_workers(NULL, 1e6, "differential_windows")
  on.exit(where$stop(finished = FALSE), add = TRUE)
  pids <- vapply(where$known(), function(w) as.double(w$pid), 0)
  expect_length(pids, 2)
  expect_true(all(vapply(pids, process_running, NA)))
  # Ctrl-C once both workers are inside a round's task; the call's way out
  # ends them (windows_model's exit). R takes an interrupt that arrives while
  # it waits for the workers once a result comes in: task 1 returns only
  # after the Ctrl-C (the shell below sends it, then releases task 1); the
  # other tasks run until their workers are ended.
  marks <- tempfile("marks")
  dir.create(marks)
  release <- file.path(marks, "release")
  sleeper <- function(task, dir, release, tidy) {
    writeLines("", file.path(dir, Sys.getpid()))
    deadline <- Sys.time() + 60
    while (Sys.time() < deadline && !(task == 1 && file.exists(release))) Sys.sleep(0.05)
    task
  }
  system(sprintf(paste("(for i in $(seq 1200); do if [ $(ls %s | wc -l) -ge 2 ]; then",
                       "kill -INT %d; touch %s; break; fi; sleep 0.05; done) &"),
                 shQuote(marks), Sys.getpid(), shQuote(release)))
  got <- tryCatch(where$run(as.list(1:4), sleeper, dir = marks, release = release,
                            round = "likelihood"),
                  interrupt = function(cond) "interrupted")
  expect_identical(got, "interrupted")
  expect_setequal(as.double(setdiff(dir(marks), "release")), pids)
  where$stop(finished = FALSE)
  expect_true(all_ended(pids))
})
