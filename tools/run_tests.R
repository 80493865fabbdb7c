# Runs the testthat suite against the package installed in the library given by
# TOLVAR_LIB (or the default library) and ends with the one line
# "N passed, N failed, N skipped" that CI reads.
#
# Every test file runs in an R process of its own, several at once, the
# longest first: no file sees what another left behind (loaded packages, a
# heap grown by them that makes a test's gc() calls slow, options), and the
# suite takes about as long as its longest file. Under valgrind, where R takes
# half a minute to start, files share one process per core. A process
# that dies, or ends with a non-zero status (valgrind's error exit), counts as
# a failure and its whole output is shown.
#
# Environment:
#   TOLVAR_TEST_FILTER    regular expression: only the files whose name (without
#                         "test-" and ".R") matches it, as testthat's filter.
#   TOLVAR_TEST_JOBS      processes at once (default: the cores this process
#                         may use, at most 15).
#   TOLVAR_TEST_VALGRIND  a valgrind command line: every file runs under it
#                         (`R -d`), but those in tools/valgrind-skip.txt, which
#                         valgrind has nothing to see in.
#   TOLVAR_TEST_RUN       name of the run (plain, sanitize, valgrind): the
#                         files' times of the last run of that name, kept in
#                         build/ (tools/test-times-*.tsv before the first),
#                         put the longest first.
#
# `Rscript tools/run_tests.R --files DIR FILE...` runs the files (in
# tests/testthat) one after the other and saves each one's results in DIR;
# the runner starts these.

test_dir <- file.path("tests", "testthat")

load_package <- function() {
  lib <- Sys.getenv("TOLVAR_LIB", "")
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages({
    library(testthat)
    library(TOLVAR)
  })
}

# One file: testthat's own report goes to this process's output (the runner
# shows it when the file fails); the counts and every expectation that did not
# pass go to `out`.
run_one <- function(file, out, elapsed) {
  load_package()
  res <- testthat::test_file(
    file.path(test_dir, file), package = "TOLVAR", load_package = "installed",
    reporter = testthat::ProgressReporter$new(show_praise = FALSE),
    stop_on_failure = FALSE, stop_on_warning = FALSE)
  df <- as.data.frame(res)
  notes <- list()
  for (t in res) {
    for (e in t$results) {
      kind <- if (inherits(e, "expectation_error")) "error"
              else if (inherits(e, "expectation_failure")) "failure"
              else if (inherits(e, "expectation_skip")) "skip"
              else if (inherits(e, "expectation_warning")) "warning"
              else NA_character_
      if (is.na(kind)) next
      where <- if (!is.null(e$srcref)) {
        sprintf("%s:%d", basename(utils::getSrcFilename(e$srcref)), e$srcref[[1]])
      } else file
      notes[[length(notes) + 1L]] <- data.frame(
        test = t$test, kind = kind, where = where,
        message = conditionMessage(e), stringsAsFactors = FALSE)
    }
  }
  notes <- do.call(rbind, c(list(data.frame(test = character(), kind = character(),
                                            where = character(), message = character())),
                            notes))
  saveRDS(list(
    passed = sum(df$passed), failed = sum(df$failed) + sum(df$error),
    skipped = sum(df$skipped), warnings = sum(df$warning), notes = notes,
    seconds = elapsed()), out)
  invisible()
}

# Cores this process may run on: nproc honours the affinity mask (taskset, a
# container's CPU set), which parallel::detectCores() does not.
usable_cores <- function() {
  n <- suppressWarnings(tryCatch(
    as.integer(system2("nproc", stdout = TRUE, stderr = FALSE)), error = function(e) NA))
  if (length(n) != 1L || is.na(n) || n < 1L) n <- parallel::detectCores()
  if (is.na(n) || n < 1L) n <- 1L
  n
}

# Memory the machine has free now, in GB (NA where /proc/meminfo is missing).
available_gb <- function() {
  info <- tryCatch(readLines("/proc/meminfo"), error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024^2
}

times_file <- function(run) file.path("build", sprintf("test-times-%s.tsv", run))

# tools/test-times-*.tsv, the times of one run of each kind, order the files
# on a machine that has not run them yet.
read_times <- function(run) {
  f <- times_file(run)
  if (!file.exists(f)) f <- file.path("tools", sprintf("test-times-%s.tsv", run))
  if (!file.exists(f)) f <- file.path("tools", "test-times-plain.tsv")
  if (!file.exists(f)) return(setNames(numeric(), character()))
  t <- tryCatch(utils::read.delim(f, stringsAsFactors = FALSE), error = function(e) NULL)
  if (is.null(t) || !all(c("file", "seconds") %in% names(t))) {
    return(setNames(numeric(), character()))
  }
  setNames(as.numeric(t$seconds), t$file)
}

write_times <- function(run, seconds) {
  if (!dir.exists("build")) return(invisible())
  old <- if (file.exists(times_file(run))) read_times(run) else seconds
  old[names(seconds)] <- seconds
  old <- old[names(old) %in% dir(test_dir, "^test.*\\.[rR]$")]
  utils::write.table(data.frame(file = names(old), seconds = round(old, 1)),
                     times_file(run), sep = "\t", quote = FALSE, row.names = FALSE)
}

# The longest first: by the last run's times; files without one (new ones) go
# first, the larger first, since their time is unknown.
order_files <- function(files, run) {
  known <- read_times(run)
  t <- unname(known[files])
  size <- file.size(file.path(test_dir, files))
  files[order(!is.na(t), -ifelse(is.na(t), 0, t), -size)]
}

valgrind_skips <- function() {
  f <- file.path("tools", "valgrind-skip.txt")
  if (!file.exists(f)) return(character())
  lines <- sub("#.*", "", readLines(f))
  trimws(lines[nzchar(trimws(lines))])
}

# Files that collect garbage many times (gctorture, gc() around a call):
# under valgrind, where they share processes, they run first in theirs.
valgrind_first <- function() {
  f <- file.path("tools", "valgrind-first.txt")
  if (!file.exists(f)) return(character())
  lines <- sub("#.*", "", readLines(f))
  trimws(lines[nzchar(trimws(lines))])
}

run_all <- function() {
  files <- dir(test_dir, "^test.*\\.[rR]$")
  filter <- Sys.getenv("TOLVAR_TEST_FILTER", "")
  if (nzchar(filter)) {
    files <- files[grepl(filter, sub("[.][Rr]$", "", sub("^test[-_]", "", files)))]
  }
  valgrind <- Sys.getenv("TOLVAR_TEST_VALGRIND", "")
  run <- Sys.getenv("TOLVAR_TEST_RUN", if (nzchar(valgrind)) "valgrind" else "plain")
  if (nzchar(valgrind)) {
    skips <- valgrind_skips()
    stale <- setdiff(skips, dir(test_dir, "^test.*\\.[rR]$"))
    if (length(stale)) {
      cat("tools/valgrind-skip.txt names files that do not exist:",
          paste(stale, collapse = ", "), "\n")
      cat("\n0 passed, 1 failed, 0 skipped\n")
      quit(status = 1)
    }
    if (any(files %in% skips)) {
      cat("Not under valgrind (see tools/valgrind-skip.txt):",
          paste(intersect(files, skips), collapse = ", "), "\n")
    }
    files <- setdiff(files, skips)
  }
  if (!length(files)) {
    cat("No test file matches TOLVAR_TEST_FILTER=", filter, "\n", sep = "")
    cat("\n0 passed, 1 failed, 0 skipped\n")
    quit(status = 1)
  }
  files <- order_files(files, run)

  jobs <- suppressWarnings(as.integer(Sys.getenv("TOLVAR_TEST_JOBS", "")))
  if (is.na(jobs) || jobs < 1L) {
    jobs <- min(usable_cores(), 15L)
    # A process under valgrind or AddressSanitizer holds up to ~1.6 GB (the
    # model's tests): leave the machine room, or the kernel ends one of them.
    gb <- available_gb()
    heavy <- nzchar(valgrind) || identical(run, "sanitize")
    if (heavy && !is.na(gb)) jobs <- max(1L, min(jobs, floor(gb / 2)))
  }
  jobs <- min(jobs, length(files))

  # Under valgrind R itself takes half a minute to start and a minute to load
  # the Bioconductor packages: with more files than processes at once, files
  # share one process per core there, balanced by their last times (the
  # longest to the least loaded process). More processes than cores would
  # only start R and load the packages again on a core that is already busy.
  units <- as.list(files)
  if (nzchar(valgrind) && length(files) > jobs) {
    est <- unname(read_times(run)[files])
    est[is.na(est)] <- max(c(est, 10), na.rm = TRUE)
    load <- numeric(jobs)
    units <- vector("list", length(load))
    for (k in order(-est)) {
      g <- which.min(load)
      units[[g]] <- c(units[[g]], files[[k]])
      load[g] <- load[g] + est[[k]]
    }
    units <- units[order(-load)]
    # A full collection takes as long as the heap is large: the files that
    # make many start their process, before other files have loaded packages.
    first <- valgrind_first()
    units <- lapply(units, function(u) c(u[u %in% first], u[!u %in% first]))
  }

  work <- file.path(tempdir(), "tolvar-tests")
  dir.create(work, showWarnings = FALSE)
  script <- normalizePath(file.path("tools", "run_tests.R"))
  cat(sprintf("%d test files in %d processes, %d at once%s\n", length(files), length(units),
              jobs, if (nzchar(valgrind)) ", under valgrind" else ""))

  run_unit <- function(u) {
    these <- units[[u]]
    outs <- file.path(work, paste0(these, ".rds"))
    log <- file.path(work, sprintf("process-%d.log", u))
    unlink(c(outs, log))
    args <- c("--files", shQuote(work), shQuote(these))
    cmd <- if (nzchar(valgrind)) {
      c(file.path(R.home("bin"), "R"),
        c("-d", shQuote(valgrind), "--vanilla", "--no-echo", "-f", shQuote(script),
          "--args", args))
    } else {
      c(file.path(R.home("bin"), "Rscript"), c(shQuote(script), args))
    }
    start <- proc.time()[["elapsed"]]
    status <- suppressWarnings(system2(cmd[1], cmd[-1], stdout = log, stderr = log))
    wall <- proc.time()[["elapsed"]] - start
    res <- lapply(outs, function(o) if (file.exists(o)) tryCatch(readRDS(o), error = function(e) NULL))
    seconds <- if (length(these) == 1L) wall else
      vapply(res, function(r) if (is.null(r)) NA_real_ else r$seconds, 0)
    for (k in seq_along(these)) {
      r <- res[[k]]
      line <- if (is.null(r)) {
        sprintf("%-22s died (exit status %d)", these[[k]], status)
      } else {
        sprintf("%-22s %4d passed %3d failed %3d skipped%s", these[[k]], r$passed, r$failed,
                r$skipped, if (status != 0) sprintf(", exit status %d", status) else "")
      }
      cat(sprintf("%s %6.1f s\n", line, seconds[[k]]))
    }
    flush(stdout())
    list(files = these, status = status, seconds = seconds, res = res, log = log)
  }
  runs <- if (jobs > 1L) {
    parallel::mclapply(seq_along(units), run_unit, mc.cores = jobs, mc.preschedule = FALSE)
  } else lapply(seq_along(units), run_unit)

  passed <- 0; failed <- 0; skipped <- 0
  seconds <- c()
  for (u in seq_along(units)) {
    r <- runs[[u]]
    if (inherits(r, "try-error") || !is.list(r)) {
      # The forked worker itself failed: nothing of its files is known.
      cat(sprintf("\n══ %s: the runner lost them: %s\n", paste(units[[u]], collapse = ", "),
                  as.character(r)))
      failed <- failed + length(units[[u]])
      next
    }
    seconds[r$files] <- r$seconds
    died <- vapply(r$res, is.null, TRUE)
    for (res in r$res[!died]) {
      passed <- passed + res$passed
      failed <- failed + res$failed
      skipped <- skipped + res$skipped
    }
    # A file whose process died before its results counts as a failure; a
    # process that ended with an error status, whatever its counts say, as
    # one more.
    failed <- failed + sum(died)
    if (!any(died) && r$status != 0) failed <- failed + 1
    n_failed <- sum(vapply(r$res[!died], function(x) x$failed, 0))
    if (any(died) || r$status != 0 || n_failed > 0) {
      cat(sprintf("\n══ %s: %s ══\n", paste(r$files, collapse = ", "),
                  if (any(died)) sprintf("died with exit status %d before the results of %s",
                                         r$status, paste(r$files[died], collapse = ", "))
                  else if (r$status != 0) sprintf("exit status %d", r$status)
                  else sprintf("%d failed", n_failed)))
      cat(readLines(r$log, warn = FALSE), sep = "\n")
    }
  }
  res_all <- do.call(c, lapply(runs, function(r) if (is.list(r)) setNames(r$res, r$files)))
  notes <- do.call(rbind, lapply(names(res_all), function(f) {
    r <- res_all[[f]]
    if (!is.null(r) && nrow(r$notes)) cbind(file = f, r$notes)
  }))
  for (kind in c("skip", "warning")) {
    n <- if (is.null(notes)) NULL else notes[notes$kind == kind, , drop = FALSE]
    if (length(n) && nrow(n)) {
      cat(sprintf("\n%s:\n", if (kind == "skip") "Skipped" else "Warnings"))
      cat(sprintf("  %s (%s): %s\n", n$where, n$test, n$message), sep = "")
    }
  }
  seconds <- seconds[!is.na(seconds)]
  if (length(seconds)) write_times(run, seconds)
  cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
  quit(status = if (failed > 0) 1 else 0)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 3L && args[[1]] == "--files") {
  for (file in args[-(1:2)]) {
    start <- proc.time()[["elapsed"]]
    run_one(file, file.path(args[[2]], paste0(file, ".rds")),
            function() proc.time()[["elapsed"]] - start)
  }
} else {
  run_all()
}
