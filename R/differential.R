# Differential enrichment between conditions from replicated window counts:
# filtering, normalisation and edgeR's quasi-likelihood model.

#' Windows that differ between conditions
#'
#' Fits edgeR's negative binomial model with quasi-likelihood dispersions to
#' every window and tests coefficients or a contrast of the design: the result
#' is that of the edgeR calls
#'
#' ```
#' y <- edgeR::DGEList(counts, lib.size = totals, norm.factors = norm.factors)
#' y <- edgeR::estimateDisp(y, design)
#' fit <- edgeR::glmQLFit(y, design, robust = robust)
#' res <- edgeR::glmQLFTest(fit, coef = coef, contrast = contrast)
#' ```
#'
#' with `counts`, `totals` and `norm.factors` from `x`, and the false discovery
#' rate added as topTags() computes it.
#'
#' @section Paths and workers:
#' With the releases of edgeR, limma and locfit that this package's tests
#' compare (edgeR 3.40.2, limma 3.54.1, locfit 1.5-9.7), the calls above are
#' taken apart where their work is window by window: the likelihoods of the
#' windows over the grid of dispersions, the abundances, the trend of each
#' grid column, the fits (with the test's null fits), the two squeezings of
#' the dispersions and the window-wise dispersions run as tasks on workers,
#' round after round; the common dispersion and the test run in this process.
#' Only edgeR's and limma's exported functions are called; the tests show the
#' table, the fit and the dispersions identical() to the calls above. With any
#' other release the calls above run as they are, in this process.
#' `attr(res, "path")` says which ran: `"parallel"` or `"reference"`. The
#' numbers do not depend on the path, the workers or the backend.
#'
#' The workers are those of `BPPARAM` (started for the call and stopped after
#' it when it is not started). With `BPPARAM = NULL`, [tolvar_threads()]
#' socket workers are started for the call and stopped after its last round
#' when more than one thread is in force and `x` has 50,000 windows or more
#' (fewer take less time than starting workers); otherwise all runs here.
#' Each worker is a fresh R process that loads this package, edgeR and limma
#' (about 100 MB); a trend fit holds about 190 bytes per window while it runs,
#' so seven eighths of the workers fit the trend at once, keeping the call's
#' memory within about twice that of edgeR's calls. With a `BatchtoolsParam`,
#' where every round waits in the queue, two rounds are submitted (the
#' likelihoods and the trend) and the others run here. The robust squeezing's
#' lowess runs on [tolvar_threads()] threads (one fewer on a worker, beside
#' the other squeezing).
#'
#' @section Comparisons:
#' Any design of full rank with fewer columns than libraries (the dispersions
#' need residual degrees of freedom) and any comparison that `glmQLFTest()`
#' takes: a coefficient, several coefficients (`coef = 2:3`, an F test of all
#' of them being zero, one `logFC` column per coefficient as edgeR names them),
#' a contrast, or a matrix of contrasts (one column each, an F test). Factors,
#' batches and continuous covariates such as a dose or a time are all columns
#' of the design.
#'
#' @param x Window counts (see [window_counts_input]), usually filtered with
#'   [filter_windows()] and normalised with [normalize_windows()].
#' @param design The design matrix, one row per library of `x` in its order
#'   (`model.matrix(~condition)`, say); with row names, they must be the column
#'   names of `x`. It must have full rank, at least two columns and fewer
#'   columns than libraries.
#' @param coef The coefficients to test: column numbers or names of `design`,
#'   not all of them (the null model keeps at least one). Not used when
#'   `contrast` is given.
#' @param contrast A contrast of the coefficients (one number per column of
#'   `design`), a matrix of contrasts (one row per column of `design`, one
#'   column per contrast), or `NULL`.
#' @param robust Whether the empirical Bayes squeezing of the quasi-likelihood
#'   dispersions is robust to outlier windows (`glmQLFit(robust = TRUE)`).
#' @param BPPARAM A BiocParallel param to run the per-window work on, or
#'   `NULL` (see the section on workers).
#' @param progress `TRUE` to report the fit's steps as messages (outside an
#'   interactive session at most one line every few seconds).
#' @return The table of `glmQLFTest()`, one row per window of `x` in its order:
#'   `logFC` (log2 fold change; one `logFC.<coefficient>` column per
#'   coefficient or contrast when several are tested), `logCPM` (average log2
#'   counts per million), `F`, `PValue`, and `FDR` (Benjamini-Hochberg over the
#'   windows). Its attributes keep the model: `"fit"`, edgeR's `DGEGLM` of
#'   `glmQLFit()` (for `glmQLFTest()` of other coefficients without a new fit,
#'   `plotQLDisp()`), `"y"`, the `DGEList` of `estimateDisp()` with the
#'   dispersions (`plotBCV()`), `"comparison"`, edgeR's name of what was
#'   tested, and `"path"`, how the numbers were computed (`"parallel"` or
#'   `"reference"`, the calls above).
#' @section Errors:
#' Before any work: a design whose rows do not match the libraries or that
#' cannot be fitted, coefficients or a contrast that do not fit the design,
#' windows too few reads to estimate a dispersion.
#' @seealso [differential_regions()] to combine windows into regions.
#' @examples
#' if (requireNamespace("edgeR", quietly = TRUE)) {
#'   x <- example_window_counts()
#'   x <- normalize_windows(x[filter_windows(x, fold = 2), ])
#'   condition <- factor(c("a", "a", "a", "b", "b", "b"))
#'   res <- differential_windows(x, model.matrix(~condition))
#'   head(res)
#'   # The fit serves edgeR's own functions.
#'   edgeR::plotQLDisp(attr(res, "fit"))
#' }
#' @export
differential_windows <- function(x, design, coef = ncol(design), contrast = NULL, robust = TRUE,
                                 BPPARAM = NULL, progress = interactive()) {
  fn <- "differential_windows"
  need_packages(c("edgeR", "limma", "statmod"), fn, "the quasi-likelihood model")
  input <- window_input(x, fn)
  check_flag(robust, fn, "robust")
  check_flag(progress, fn, "progress")
  design <- check_design(design, input$libraries, fn)
  if (!missing(coef) && !is.null(contrast)) {
    abort(fn, "give `coef` or `contrast`, not both: a contrast says what is tested")
  }
  test <- check_test(design, coef, contrast, fn)
  check_testable(input$counts, fn)
  if (!is.null(BPPARAM)) check_bpparam(BPPARAM, fn)
  res <- windows_model(input$counts, dimnames(x), input$totals, input$norm.factors, design,
                       test, robust, BPPARAM, fn, step_messages(progress, fn), model_path())
  result_table(res)
}

# The model of the windows by `path`: edgeR's calls ("reference") or their
# steps split into rounds of tasks ("parallel").
windows_model <- function(counts, names, totals, norm.factors, design, test, robust, BPPARAM,
                          fn, say, path) {
  if (path == "reference") {
    dimnames(counts) <- names
    res <- reference_fit(counts, totals, norm.factors, design, test, robust, say)
  } else {
    where <- model_workers(BPPARAM, nrow(counts), fn)
    on.exit(where$stop(finished = FALSE), add = TRUE)
    res <- parallel_fit(counts, names, totals, norm.factors, design, test, robust, where,
                        threads_in_force(), say)
  }
  res$path <- path
  res
}

# Where the rounds of the parallel path run: on BPPARAM; for BPPARAM = NULL
# with more than one thread in force and `min_worker_windows` windows or more,
# on that many socket workers started for the call (fresh R processes that
# load only this package, edgeR and limma: forked workers would copy the
# caller's heap at their first garbage collection); otherwise here. Workers
# the call starts are stopped once the last round is done. Under a batch
# queue only the first two rounds are submitted: each round there is a wait
# in the queue.
model_workers <- function(BPPARAM, n, fn) {
  param <- BPPARAM
  own_default <- is.null(param) && threads_in_force() > 1 && n >= min_worker_windows &&
    requireNamespace("BiocParallel", quietly = TRUE)
  known <- worker_registry()
  own <- NULL
  if (own_default) {
    own <- tryCatch(start_own_workers(threads_in_force()), error = function(e) e)
    if (inherits(own, "condition")) {
      # Workers the user did not ask for: the work runs here instead.
      warning(sprintf("%s: worker processes did not start (%s); the work runs in this process",
                      fn, worker_error_text(own)), call. = FALSE)
      own <- NULL
    } else {
      param <- own$param
      known$add_all(param, worker_libraries())
    }
  }
  # A param this call starts is ended however the call ends: workers still
  # inside a task after an error or an interrupt would only notice at its end.
  owned <- !is.null(own) || (!is.null(param) && !BiocParallel::bpisup(param))
  if (owned && is.null(own)) {
    started <- tryCatch(start_workers(param), error = function(e) e)
    if (inherits(started, "condition")) {
      end_workers(param, known)
      abort(fn, "the workers of BPPARAM did not start: %s", worker_error_text(started))
    }
    known$add_all(param, worker_libraries())
  }
  workers <- if (is.null(param)) 1L else max(1L, as.integer(BiocParallel::bpnworkers(param)))
  queue <- !is.null(param) && methods::is(param, "BatchtoolsParam")
  on <- function(round) if (queue && !(round %in% queued_rounds)) NULL else param
  run <- function(tasks, fun, ..., round, collect = NULL, prepare = NULL) {
    where <- on(round)
    # Fresh worker processes collect their garbage after their large steps
    # (forked ones would copy the caller's heap doing it).
    tidy <- !is.null(where) && !methods::is(where, "MulticoreParam") &&
      !methods::is(where, "SerialParam")
    run_tasks(tasks, fun, ..., tidy = tidy, BPPARAM = where, fn = fn, collect = collect,
              prepare = prepare)
  }
  # More tasks than workers for the likelihoods, the longest round: a worker
  # slowed by other work then holds up the round by a small task.
  chunks <- function(n, round) {
    k <- if (workers == 1 || is.null(on(round))) 1L
         else switch(round, likelihood = 4L * workers, trend = trend_workers(n, workers),
                     2L * workers)
    row_chunks(n, k)
  }
  stop <- function(finished = TRUE) {
    if (owned) {
      owned <<- FALSE
      if (!is.null(own)) {
        if (!finished) kill_known(known)
        own$stop()
      } else if (finished) {
        stop_param(param)
      } else {
        end_workers(param, known)
      }
    }
    invisible()
  }
  # Whether a round's tasks leave this process, and how many run at once.
  shipped <- function(round) workers > 1 && !is.null(on(round))
  in_flight <- function(round) if (shipped(round)) workers else 1L
  list(run = run, on = on, chunks = chunks, stop = stop, known = known$known, shipped = shipped,
       workers = in_flight)
}

# The rounds a batch queue takes; the others run here.
queued_rounds <- c("likelihood", "trend")

# The call's own socket workers: a cluster of parallel's, whose workers start
# side by side (BiocParallel's SnowParam starts them one after the other,
# about 0.2 s each), run by BiocParallel as a SnowParam made from it. The
# workers look for packages where this process does, and start with glibc's
# threshold for mapping large blocks fixed (see start_workers()); this
# process's ends of their sockets send each message at once (see
# start_param()).
start_own_workers <- function(workers) {
  restore <- set_envs(c(MALLOC_MMAP_THRESHOLD_ = mmap_threshold,
                        R_LIBS = paste(worker_libraries(), collapse = .Platform$path.sep)))
  on.exit(restore())
  old <- options(socketOptions = unique(c(getOption("socketOptions"), "no-delay")))
  on.exit(options(old), add = TRUE)
  cl <- parallel::makePSOCKcluster(workers)
  list(param = methods::as(cl, "SnowParam"),
       stop = function() invisible(tryCatch(parallel::stopCluster(cl), error = function(e) NULL)))
}

# Ends the workers known to the call that are still there (a worker inside
# a task would only notice a stop at its end).
kill_known <- function(workers) {
  for (w in workers$known()) {
    if (w$pid != Sys.getpid() && identical(process_start(w$pid), w$start)) {
      tools::pskill(w$pid, tools::SIGKILL)
    }
  }
  invisible()
}

# Sets environment variables; the function returned puts them back.
set_envs <- function(values) {
  old <- Sys.getenv(names(values), NA, names = TRUE)
  do.call(Sys.setenv, as.list(values))
  function() {
    for (name in names(old)) {
      if (is.na(old[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old[name]))
    }
  }
}

# Starts a param's workers with glibc's threshold for mapping large blocks
# fixed: once a mapped block is freed, glibc raises the threshold to its size
# and keeps later blocks of that size in its heap after they are freed, so a
# worker would hold the memory of its largest step (a trend fit) through the
# rounds that follow. (Processes that start later read it; other C
# libraries ignore it.) The start itself is the runner's (start_param()).
start_workers <- function(param) {
  restore <- set_envs(c(MALLOC_MMAP_THRESHOLD_ = mmap_threshold))
  on.exit(restore())
  start_param(param)
}

# glibc's first threshold (128 KiB), kept. Blocks below it come from the heap,
# where freed ones stay unless the heap's top is free: at 1 MiB, the fit
# tasks' vectors of tens of thousands of windows (a few hundred KiB each)
# left every worker holding about 130 MB more after its fits, through the
# squeezings (on 1 M windows, 8 workers: the call's peak, 3.17 GB against
# 2.64 GB at 128 KiB, in the same time).
mmap_threshold <- "131072"

# Below this many windows the work takes less time than starting workers.
min_worker_windows <- 50000

# How many workers fit the trend's columns at once: seven eighths of them
# (and the fewest that take the columns in as many waves). A fit holds about
# 190 bytes per window while it runs, its columns 8 bytes each and the
# abundances 8 more, on top of a worker's own ~120 MB: with every worker
# fitting at once a call would hold more than twice what edgeR's calls hold.
# On 8 workers, 7 take the 21 columns in three waves, 6 in four (1 M windows
# x 6 libraries: 15.0-15.5 s and 2.54 GB over the start against about 16.7 s
# and 2.37 GB; edgeR's calls 1.32 GB).
trend_workers <- function(n, workers) {
  k <- max(1L, as.integer(ceiling(workers * trend_share)))
  as.integer(ceiling(n / ceiling(n / k)))
}
trend_share <- 0.875

# Row ranges of near-equal size covering 1..n.
row_chunks <- function(n, k) {
  k <- max(1L, min(as.integer(k), n))
  bounds <- floor(seq(0, n, length.out = k + 1))
  lapply(seq_len(k), function(i) (bounds[i] + 1):bounds[i + 1])
}

# edgeR's own calls, as the documentation shows them.
reference_fit <- function(counts, totals, norm.factors, design, test, robust, say) {
  say("dispersions (estimateDisp, %d windows)", nrow(counts))
  y <- edgeR::DGEList(counts, lib.size = totals, norm.factors = norm.factors)
  y <- edgeR::estimateDisp(y, design)
  say("quasi-likelihood fit (glmQLFit)")
  fit <- edgeR::glmQLFit(y, design, robust = robust)
  say("test (glmQLFTest)")
  res <- edgeR::glmQLFTest(fit, coef = test$coef, contrast = test$contrast)
  list(y = y, fit = fit, table = res$table, comparison = res$comparison)
}

# The test's table with the false discovery rate (as topTags() adjusts), the
# model in its attributes.
result_table <- function(res) {
  tab <- res$table
  tab$FDR <- stats::p.adjust(tab$PValue, method = "BH")
  attr(tab, "fit") <- res$fit
  attr(tab, "y") <- res$y
  attr(tab, "comparison") <- res$comparison
  attr(tab, "path") <- res$path
  tab
}

check_design <- function(design, libraries, fn) {
  if (is.data.frame(design)) design <- as.matrix(design)
  if (!is.matrix(design) || !(is.numeric(design) || is.logical(design)) || anyNA(design) ||
      any(!is.finite(design))) {
    abort(fn, "`design` must be a numeric design matrix, such as model.matrix(~condition) (it is %s)",
          describe(design))
  }
  if (nrow(design) != length(libraries)) {
    abort(fn, "`design` has %d rows, but `x` has %d libraries: one row per library, in the order of `x`",
          nrow(design), length(libraries))
  }
  rn <- rownames(design)
  if (!is.null(rn) && !all(rn == as.character(seq_along(rn))) && !identical(rn, libraries)) {
    abort(fn, "the rows of `design` are named %s, but the libraries of `x` are %s: put them in the same order",
          paste0("\"", utils::head(rn, 6), "\"", collapse = ", "),
          paste0("\"", utils::head(libraries, 6), "\"", collapse = ", "))
  }
  if (ncol(design) < 2) {
    abort(fn, "`design` must have at least two columns (an intercept and what is compared)")
  }
  if (!is.double(design)) storage.mode(design) <- "double"
  if (qr(design)$rank < ncol(design)) {
    abort(fn, "`design` is not of full rank: some of its coefficients cannot be estimated (%s)",
          paste(limma::nonEstimable(design), collapse = ", "))
  }
  if (ncol(design) >= nrow(design)) {
    abort(fn, "`design` has %d columns for %d libraries: the dispersions need residual degrees of freedom, more libraries than coefficients",
          ncol(design), nrow(design))
  }
  design
}

# What glmQLFTest() is asked to test, checked against the design: the
# arguments as given (edgeR names its columns and the comparison from them).
check_test <- function(design, coef, contrast, fn) {
  if (!is.null(contrast)) {
    m <- if (is.numeric(contrast)) as.matrix(contrast)
    if (is.null(m) || anyNA(m) || any(!is.finite(m)) || nrow(m) != ncol(design) || !ncol(m)) {
      abort(fn, "`contrast` must hold one number per column of `design` (%d), or be a matrix of contrasts with one row per column (it is %s)",
            ncol(design), describe(contrast))
    }
    if (qr(m)$rank == 0) abort(fn, "`contrast` is all zero: it compares nothing")
    return(list(coef = ncol(design), contrast = contrast))
  }
  names <- colnames(design)
  if (is.character(coef)) {
    if (!length(coef) || anyNA(coef) || !all(coef %in% names)) {
      abort(fn, "`coef` must name columns of `design` (%s; it is %s)",
            if (is.null(names)) "which has no column names"
            else paste0("\"", names, "\"", collapse = ", "), describe(coef))
    }
    idx <- match(coef, names)
  } else {
    if (!is.numeric(coef) || !length(coef) || !all(is_whole(coef)) || any(coef < 1) ||
        any(coef > ncol(design))) {
      abort(fn, "`coef` must be columns of `design`, numbers from 1 to %d or column names (it is %s)",
            ncol(design), describe(coef))
    }
    idx <- coef
  }
  if (length(unique(idx)) == ncol(design)) {
    abort(fn, "`coef` takes every column of `design`: the null model must keep at least one")
  }
  list(coef = coef, contrast = NULL)
}

# estimateDisp() pools the windows with 5 reads or more over the libraries.
check_testable <- function(counts, fn) {
  total <- rowSums(counts)
  if (!length(total) || all(total == 0)) {
    abort(fn, "`x` has no read in any window (%d windows): nothing to test", length(total))
  }
  if (!any(total >= 5)) {
    abort(fn, "no window of `x` has 5 reads or more over the libraries: the dispersions cannot be estimated")
  }
  invisible(TRUE)
}

# Progress of the fit's steps as messages (class "tolvar_progress") that the
# caller's handlers can catch or muffle; outside an interactive session at
# most one line every `every` seconds, so that a log holds a few lines per
# call.
step_messages <- function(on, fn, every = 5) {
  if (!on) return(function(...) invisible())
  start <- proc.time()[["elapsed"]]
  last <- -Inf
  function(fmt, ...) {
    now <- proc.time()[["elapsed"]]
    if (interactive() || now - last >= every) {
      last <<- now
      text <- sprintf(paste0("%s: ", fmt, " [%.0f s]\n"), fn, ..., now - start)
      message(structure(class = c("tolvar_progress", "message", "condition"),
                        list(message = text, call = NULL)))
    }
    invisible()
  }
}

`%||%` <- function(a, b) if (is.null(a)) b else a
