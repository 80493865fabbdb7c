# The runner: tasks that carry their inputs, run in this process or by any
# BiocParallel param, results in task order, the first failure in task order
# raised under the user's function, workers that end with the call.

skip_if_not_installed("BiocParallel")
run_tasks <- TOLVAR:::run_tasks

tasks_fixture <- function() {
  set.seed(3)
  lapply(1:7, function(i) list(i = i, x = stats::rnorm(50)))
}
# A closure of the test's own environment, and a function of the package's
# namespace, which a worker must find in the namespace it loads.
summarise_task <- function(task, k) list(i = task$i * k, s = sum(task$x), d = TOLVAR:::describe(task$x))

test_that("every backend gives the results of this process, in task order", {
  skip_if(under_valgrind(), "socket workers and batchtools jobs run outside valgrind")
  tasks <- tasks_fixture()
  want <- lapply(tasks, summarise_task, k = 3)
  expect_identical(run_tasks(tasks, summarise_task, k = 3, fn = "f"), want)
  params <- list(serial = BiocParallel::SerialParam(), multicore = BiocParallel::MulticoreParam(2),
                 snow = BiocParallel::SnowParam(2))
  if (requireNamespace("batchtools", quietly = TRUE)) {
    params$batchtools_multicore <- fast_batchtools("multicore")
    # (Socket cluster functions take a few seconds a call.)
    params$batchtools_socket <- fast_batchtools("socket")
  }
  for (name in names(params)) {
    expect_identical(run_tasks(tasks, summarise_task, k = 3, BPPARAM = params[[name]], fn = "f"),
                     want, info = name)
    # A param the call started is stopped again.
    expect_false(BiocParallel::bpisup(params[[name]]), info = name)
  }
  # A package function as `fun`, and a param the caller started, which stays
  # started and serves the next call.
  started <- started_param(BiocParallel::SnowParam(2))
  on.exit(BiocParallel::bpstop(started), add = TRUE)
  for (round in 1:2) {
    expect_identical(run_tasks(tasks, TOLVAR:::describe, BPPARAM = started, fn = "f"),
                     lapply(tasks, TOLVAR:::describe))
  }
  expect_true(BiocParallel::bpisup(started))
  skip_if_not_installed("batchtools")
  bt <- BiocParallel::bpstart(fast_batchtools("multicore"))
  on.exit(BiocParallel::bpstop(bt), add = TRUE)
  for (round in 1:2) {
    expect_identical(run_tasks(tasks, summarise_task, k = 3, BPPARAM = bt, fn = "f"), want)
  }
})

test_that("the first failure in task order names the function and the task", {
  tasks <- tasks_fixture()
  picky <- function(task) {
    if (task$i %in% c(3, 6)) stop(sprintf("f: no number %d", task$i))
    task$i
  }
  for (param in list(NULL, BiocParallel::SerialParam(), BiocParallel::MulticoreParam(2))) {
    expect_error(run_tasks(tasks, picky, BPPARAM = param, fn = "f",
                           label = function(t) sprintf("chunk %d", t$i)),
                 "^f: chunk 3: no number 3$")
    # Handed out last, the failing task still wins over a later one that
    # failed first, however the workers' results interleave.
    expect_error(run_tasks(tasks, picky, BPPARAM = param, fn = "f", order = 7:1),
                 "^f: task 3: no number 3$")
  }
  # Nothing is collected once a failure is known: with one worker the
  # results come back in the order handed out, task 7 before task 6; in this
  # process the tasks run in task order, and the first failure ends the call.
  for (param in list(NULL, BiocParallel::SerialParam(), BiocParallel::MulticoreParam(1))) {
    collected <- integer()
    expect_error(run_tasks(tasks, picky, BPPARAM = param, fn = "f", order = 7:1,
                           collect = function(i, v) collected <<- c(collected, i)),
                 "^f: task 3: no number 3$")
    expect_identical(collected, if (is.null(param)) 1:2 else 7L)
  }
  # A task that a forked worker fails to prepare fails as the task.
  expect_error(run_tasks(tasks, function(task) task$i, BPPARAM = BiocParallel::MulticoreParam(2),
                         fn = "f", prepare = function(task) {
                           picky(task)
                           task
                         }),
               "^f: task 3: no number 3$")
})

test_that("tasks are prepared as they are handed out, in the order asked, and collected", {
  tasks <- lapply(1:5, function(i) list(i = i))
  here <- Sys.getpid()
  work <- function(task) c(task$i * 10 + task$extra, task$pid)
  started <- started_param(BiocParallel::MulticoreParam(2))
  on.exit(BiocParallel::bpstop(started), add = TRUE)
  # In this process, and for params whose workers were not forked by the
  # call (a param the caller started): prepared here, as handed out.
  for (param in list(NULL, BiocParallel::SerialParam(), started)) {
    prepared <- integer()
    got <- list()
    res <- run_tasks(tasks, work, BPPARAM = param, fn = "f", order = c(4, 2, 5, 1, 3),
                     prepare = function(task) {
                       prepared <<- c(prepared, task$i)
                       c(task, extra = 1, pid = Sys.getpid())
                     },
                     prepare_forked = function(task) stop("not forked by the call"),
                     collect = function(i, value) got[[i]] <<- value)
    if (is.null(param)) expect_identical(prepared, 1:5)  # in this process, one after the other
    else expect_identical(prepared, c(4L, 2L, 5L, 1L, 3L))
    expect_identical(got, lapply(c(11, 21, 31, 41, 51), c, here))
    expect_identical(res, vector("list", 5))
  }
  # A MulticoreParam the call starts forks its workers once the call's data
  # exist: a task travels as its index, and the worker prepares it from its
  # own copy of this process (with prepare_forked where given).
  big <- stats::runif(1e5)
  for (forked in list(NULL, function(task) c(task, extra = 2, pid = Sys.getpid()))) {
    res <- run_tasks(tasks, work, BPPARAM = BiocParallel::MulticoreParam(2), fn = "f",
                     prepare = function(task) c(task, extra = big[task$i] * 0 + 1,
                                                pid = Sys.getpid()),
                     prepare_forked = forked)
    values <- vapply(res, `[`, 1, 1)
    pids <- vapply(res, `[`, 1, 2)
    expect_identical(values, c(1:5) * 10 + if (is.null(forked)) 1 else 2)
    expect_false(any(pids == here))
  }
  expect_identical(run_tasks(list(), identity, BPPARAM = BiocParallel::SerialParam(), fn = "f"),
                   list())
  # What the call kept for its forks is gone once it returns.
  expect_identical(ls(TOLVAR:::inherited, pattern = "^call"), character())
})

test_that("a seeded param gives each task its own stream, whatever the backend", {
  skip_if(under_valgrind(), "socket workers run outside valgrind")
  draw <- function(task) stats::runif(3)
  tasks <- as.list(1:6)
  set.seed(9)
  state <- .Random.seed
  one <- run_tasks(tasks, draw, BPPARAM = BiocParallel::SerialParam(RNGseed = 5), fn = "f")
  expect_identical(.Random.seed, state)
  expect_identical(run_tasks(tasks, draw, BPPARAM = BiocParallel::MulticoreParam(2, RNGseed = 5),
                             fn = "f"), one)
  expect_identical(run_tasks(tasks, draw, BPPARAM = BiocParallel::SnowParam(3, RNGseed = 5),
                             fn = "f"), one)
  # The streams asked for: task i of six draws from stream 7 - i.
  expect_identical(run_tasks(tasks, draw, BPPARAM = BiocParallel::SerialParam(RNGseed = 5),
                             fn = "f", streams = 6:1), rev(one))
  expect_false(identical(run_tasks(tasks, draw, BPPARAM = BiocParallel::SerialParam(RNGseed = 6),
                                   fn = "f"), one))
})

test_that("workers load TOLVAR from the library it was loaded from, and need nothing else", {
  skip_if(under_valgrind(), "socket workers run outside valgrind")
  lib <- dirname(getNamespaceInfo("TOLVAR", "path"))
  script <- tempfile(fileext = ".R")
  # Attached with lib.loc alone: this session's .libPaths() does not know the
  # library (nor, in `make test`, the workers' default paths).
  writeLines(c(
    sprintf("library(TOLVAR, lib.loc = %s)", deparse(lib)),
    "r <- TOLVAR:::run_tasks(as.list(1:3), function(t) TOLVAR:::describe(t),",
    "  BPPARAM = BiocParallel::SnowParam(2), fn = 'f')",
    "cat(unlist(r), sep = '|')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  expect_identical(out[length(out)], "1|2|3")
})

test_that("a worker that dies ends the call with an error naming the task, and no worker runs on", {
  skip_if(under_valgrind(), "socket workers run outside valgrind")
  skip_on_os("windows")
  tasks <- lapply(1:6, function(i) list(i = i))
  pids <- tempfile("pids")
  dir.create(pids)
  # Tasks 1 and 2 go to the two workers; task 4 goes to the second that is
  # free and kills it, while task 3 runs on the other until the call ends
  # its worker (or a minute passes): both are lost, whatever the timing.
  killer <- function(task, dir) {
    writeLines("", file.path(dir, Sys.getpid()))
    if (task$i == 4) tools::pskill(Sys.getpid(), tools::SIGKILL)
    if (task$i == 3) Sys.sleep(60)
    task$i
  }
  label <- function(t) sprintf("chunk %d", t$i)
  for (param in list(BiocParallel::SnowParam(2), BiocParallel::MulticoreParam(2))) {
    unlink(file.path(pids, "*"))
    expect_error(run_tasks(tasks, killer, dir = pids, BPPARAM = param, fn = "f", label = label),
                 "^f: chunk 3, chunk 4: one of the workers running them ended without a result .*make a new param")
    workers <- as.integer(dir(pids))
    expect_length(workers, 2)
    expect_true(all_ended(workers), info = class(param))
  }
  # A param of the caller's: its workers are ended too, since BiocParallel
  # can no longer stop it, and the error says so.
  started <- started_param(BiocParallel::SnowParam(2))
  unlink(file.path(pids, "*"))
  expect_error(run_tasks(tasks, killer, dir = pids, BPPARAM = started, fn = "f", label = label),
               "chunk 4: .*ended without a result .*BiocParallel cannot stop BPPARAM")
  expect_true(all_ended(as.integer(dir(pids))))
  # The next call on a new param runs as ever.
  expect_identical(run_tasks(tasks, function(t) t$i, BPPARAM = BiocParallel::SnowParam(2), fn = "f"),
                   as.list(1:6))
})

test_that("an interrupt ends the workers of a param the call started", {
  skip_if(under_valgrind(), "socket workers run outside valgrind")
  skip_on_os("windows")
  pids <- tempfile("pids")
  dir.create(pids)
  release <- file.path(pids, "release")
  # R takes an interrupt that arrives while it waits for the workers once a
  # result comes in: task 1 returns only after the Ctrl-C (the shell below
  # sends it once both workers are inside a task, then releases task 1);
  # the other tasks run until the call ends their workers.
  sleeper <- function(task, dir, release) {
    writeLines("", file.path(dir, Sys.getpid()))
    deadline <- Sys.time() + 60
    while (Sys.time() < deadline && !(task == 1 && file.exists(release))) Sys.sleep(0.05)
    task
  }
  param <- BiocParallel::SnowParam(2)
  system(sprintf(paste("(for i in $(seq 1200); do if [ $(ls %s | wc -l) -ge 2 ]; then",
                       "kill -INT %d; touch %s; break; fi; sleep 0.05; done) &"),
                 shQuote(pids), Sys.getpid(), shQuote(release)))
  got <- tryCatch(run_tasks(as.list(1:4), sleeper, dir = pids, release = release, BPPARAM = param,
                            fn = "f"),
                  interrupt = function(cond) "interrupted")
  expect_identical(got, "interrupted")
  workers <- as.integer(setdiff(dir(pids), "release"))
  expect_length(workers, 2)
  expect_true(all_ended(workers))
  # The param is stopped as it came, and serves again.
  expect_false(BiocParallel::bpisup(param))
  expect_identical(run_tasks(as.list(1:2), function(t) t, BPPARAM = param, fn = "f"), list(1L, 2L))
})

test_that("a start whose port another process holds is tried again, and leaves no fork behind", {
  skip_if(under_valgrind(), "socket workers run outside valgrind")
  skip_on_os("windows")
  # Another R holds the port for `seconds` from the moment it says so (it
  # writes its id, and is ended with the test).
  holders <- integer()
  on.exit(for (pid in holders) tools::pskill(pid, tools::SIGKILL), add = TRUE)
  hold_port <- function(seconds, port = 30000L + Sys.getpid() %% 2000L) {
    ready <- tempfile("held")
    part <- paste0(ready, ".part")
    code <- sprintf(paste("s <- serverSocket(%dL); writeLines(as.character(Sys.getpid()), %s);",
                          "invisible(file.rename(%s, %s)); Sys.sleep(%g)"),
                    port, deparse(part), deparse(part), deparse(ready), seconds)
    system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), wait = FALSE)
    deadline <- Sys.time() + 60
    while (!file.exists(ready) && Sys.time() < deadline) Sys.sleep(0.05)
    expect_true(file.exists(ready))
    holders <<- c(holders, as.integer(readLines(ready)))
    port
  }
  children <- TOLVAR:::child_processes
  before <- children()
  tasks <- as.list(1:4)
  # Held for a second: a later try starts the workers, without a warning.
  for (make in list(BiocParallel::MulticoreParam, BiocParallel::SnowParam)) {
    port <- hold_port(1)
    param <- make(2, port = port)
    expect_warning(got <- run_tasks(tasks, function(t) t * 2, BPPARAM = param, fn = "f"), NA)
    expect_identical(got, lapply(tasks, `*`, 2))
    expect_false(BiocParallel::bpisup(param))
  }
  # The socket workers waiting for a master on `port` (launched by a start,
  # they are not this process's children).
  workers_on <- function(port) {
    found <- integer()
    for (cmd in Sys.glob("/proc/[0-9]*/cmdline")) {
      bytes <- tryCatch(readBin(cmd, "raw", 8192), error = function(e) raw())
      bytes[bytes == as.raw(0)] <- as.raw(32)
      if (grepl(sprintf("MASTER=localhost PORT=%d ", port), rawToChar(bytes), fixed = TRUE)) {
        found <- c(found, as.integer(basename(dirname(cmd))))
      }
    }
    found
  }
  # Held throughout: the call says so, and the forks and socket workers of
  # its tries are gone (they would connect to whatever holds the port).
  for (make in list(BiocParallel::MulticoreParam, BiocParallel::SnowParam)) {
    port <- hold_port(30)
    expect_error(run_tasks(tasks, identity, BPPARAM = make(2, port = port), fn = "f"),
                 "^f: the workers of BPPARAM did not start: port [0-9]+ cannot be opened \\(another process held it through 5 tries\\)$")
    expect_true(all_ended(setdiff(children(), before)))
    expect_true(all_ended(workers_on(port)))
    for (pid in holders) tools::pskill(pid, tools::SIGKILL)
    expect_true(all_ended(holders))
  }
  skip_if_not_installed("batchtools")
  # A batch queue's start is not tried again: the registry its failed start
  # left would be in the way of the next ("File at path already exists").
  # (Its socket cluster listens on parallel's port, which the helpers set.)
  port <- hold_port(30, as.integer(Sys.getenv("R_PARALLEL_PORT")))
  expect_error(suppressWarnings(run_tasks(tasks, identity, BPPARAM = fast_batchtools("socket"),
                                          fn = "f")),
               "^f: the workers of BPPARAM did not start: cannot open the connection$")
  expect_true(all_ended(workers_on(port)))
})

test_that("only the runner calls BiocParallel's loops, and no package's internals are named", {
  src <- test_path("..", "..", "R")
  skip_if_not(dir.exists(src), "the package's R sources are not beside the tests")
  files <- dir(src, pattern = "[.]R$", full.names = TRUE)
  code <- lapply(files, function(f) {
    lines <- readLines(f, warn = FALSE)
    sub("#.*$", "", lines)  # comments may name what the code does not use
  })
  names(code) <- basename(files)
  hits <- function(pattern, skip = character(), allowed = character()) {
    found <- character()
    for (f in setdiff(names(code), skip)) {
      at <- grep(pattern, code[[f]])
      at <- at[!vapply(code[[f]][at], function(l) any(vapply(allowed, grepl, NA, l, fixed = TRUE)), NA)]
      if (length(at)) found <- c(found, sprintf("%s:%d", f, at))
    }
    found
  }
  expect_identical(hits("bplapply|bpiterate|bpmapply|bpvec", skip = "runner.R"), character())
  expect_identical(hits("[.]TRANSIENT|BiocParallel:::|:::"), character())
  # The package's own namespace only.
  expect_identical(hits("getFromNamespace|asNamespace|getNamespace\\(|loadNamespace",
                        allowed = c('asNamespace("TOLVAR")', 'loadNamespace("TOLVAR")')),
                   character())
  # Nor a methods table: S3 methods are asked of utils::getS3method().
  expect_identical(hits("__S3MethodsTable__"), character())
})
