# Differential enrichment between conditions from replicated window counts:
# filtering, normalisation and edgeR's quasi-likelihood model, with the
# per-window parts of the model run on chunks of windows in worker processes.

#' Windows that differ between conditions
#'
#' Fits edgeR's negative binomial model with quasi-likelihood dispersions to
#' every window and tests a coefficient (or a contrast) of the design. The
#' numbers are exactly those of the edgeR calls
#'
#' ```
#' y <- edgeR::DGEList(counts, lib.size = totals, norm.factors = norm.factors)
#' y <- edgeR::estimateDisp(y, design)
#' fit <- edgeR::glmQLFit(y, design, robust = robust)
#' res <- edgeR::glmQLFTest(fit, coef = coef, contrast = contrast)
#' ```
#'
#' (`identical()` to `res$table`), with `totals` and `norm.factors` from
#' `colData(x)`, but faster: the work of each window (the likelihoods over the
#' grid of dispersions, the abundances, the fits, the deviances, the tests) runs
#' on chunks of windows in parallel worker processes, and the steps that pool
#' all windows (the common dispersion, the abundance trend, the empirical Bayes
#' squeezing) run once. The trend of the dispersions is fitted column by column
#' of the likelihood grid, each column in the next free worker. The window-wise
#' (tagwise) dispersions are not estimated: the quasi-likelihood fit uses the
#' trended ones.
#'
#' Workers are fresh R processes, [tolvar_threads()] of them, started for the
#' call and stopped at its end, or those of `BPPARAM`; one worker runs everything
#' in this process. They load only this package, edgeR and limma. Workers on
#' this machine pass the counts, the likelihoods, the trend and every
#' per-window result to each other in files of a temporary directory, removed
#' at the end, and the squeezing runs in one of them: this process then holds
#' little more than the input and the result, and a garbage collection in it,
#' which with Bioconductor's packages loaded takes half a second, is rare. With
#' `BPPARAM` (whose workers may run elsewhere) everything travels through this
#' process. Forked workers would share the caller's memory at first, but R's
#' garbage collector soon copies the caller's whole heap into each of them;
#' they are used only where no such process can be started. Memory: the trend
#' fits one grid column over all windows in each worker at a time (locfit needs
#' about a quarter kilobyte per window); on 1 M windows of 6 libraries with 8
#' workers the peak is about 1.7 times that of the serial calls, and the files
#' take about 400 bytes per window, and 4 more per library.
#'
#' @param x Window counts (see [window_counts_input]), usually filtered with
#'   [filter_windows()] and normalised with [normalize_windows()].
#' @param design The design matrix, one row per library of `x` in its order
#'   (`model.matrix(~condition)`, say); with row names, they must be the column
#'   names of `x`. It must have full rank, at least two columns and fewer
#'   columns than libraries.
#' @param coef The coefficient to test: a column number or name of `design`.
#'   Not used when `contrast` is given.
#' @param contrast A contrast of the coefficients (one number per column of
#'   `design`), or `NULL`.
#' @param robust Whether the empirical Bayes squeezing of the quasi-likelihood
#'   dispersions is robust to outlier windows (`glmQLFit(robust = TRUE)`).
#' @param BPPARAM A BiocParallel param to run the workers, or `NULL` for
#'   worker processes as many as [tolvar_threads()].
#' @param chunks The number of chunks of windows; by default four per worker for
#'   the likelihoods over the grid of dispersions and one per worker for the
#'   fits and tests.
#' @return A data frame with one row per window of `x`, in its order: `logFC`
#'   (log2 fold change), `logCPM` (average log2 counts per million), `F`,
#'   `PValue`, and `FDR` (Benjamini-Hochberg over the windows). The attribute
#'   `"model"` holds the common dispersion, the trended dispersions, the prior
#'   degrees of freedom and the comparison tested.
#' @section Errors:
#' Before any work: a design whose rows do not match the libraries, a
#' coefficient or contrast that does not fit the design, a comparison with
#' fewer than two libraries on one of its sides, windows with no read at all.
#' @seealso [differential_regions()] to combine windows into regions.
#' @examples
#' if (requireNamespace("edgeR", quietly = TRUE)) {
#'   x <- example_window_counts()
#'   x <- normalize_windows(x[filter_windows(x, fold = 2), ])
#'   condition <- factor(c("a", "a", "a", "b", "b", "b"))
#'   res <- differential_windows(x, model.matrix(~condition))
#'   head(res)
#' }
#' @export
differential_windows <- function(x, design, coef = ncol(design), contrast = NULL, robust = TRUE,
                                 BPPARAM = NULL, chunks = NULL) {
  fn <- "differential_windows"
  need_packages(c("edgeR", "limma", "statmod"), fn, "the quasi-likelihood model")
  input <- window_input(x, fn)
  check_flag(robust, fn, "robust")
  design <- check_design(design, input$libraries, fn)
  test <- check_comparison(design, coef, contrast, fn)
  check_replicates(design, test, input$libraries, fn)
  if (!nrow(input$counts) || all(input$counts == 0L)) {
    abort(fn, "`x` has no read in any window (%d windows): nothing to test", nrow(input$counts))
  }
  if (!is.null(BPPARAM)) check_bpparam(BPPARAM, fn)
  workers <- worker_count(BPPARAM)
  if (!is.null(chunks)) chunks <- check_count(chunks, fn, "chunks")
  # The likelihoods, the longest step, in more chunks than workers: a worker
  # slowed by the machine's other work then holds up the step by a small chunk.
  n_chunks <- if (is.null(chunks)) {
    list(likelihood = if (workers > 1) 4L * workers else 1L, fit = workers)
  } else {
    list(likelihood = chunks, fit = chunks)
  }
  pool <- worker_pool(workers, BPPARAM)
  on.exit(pool$close(), add = TRUE)
  # The squeezing runs alone, in one worker (or here): its lowess may take
  # the other workers' share of threads.
  ql <- ql_pipeline(input$counts, input$totals, input$norm.factors, design, test, robust,
                    pool, n_chunks, threads = if (is.null(BPPARAM)) workers else 1L)
  FDR <- pool$one(fdr_task, ql$PValue)
  pool$close(finished = TRUE)
  tab <- data.frame(logFC = ql$logFC, logCPM = ql$logCPM, F = ql$F, PValue = ql$PValue,
                    FDR = FDR)
  attr(tab, "model") <- ql$model
  tab
}

check_design <- function(design, libraries, fn) {
  if (is.data.frame(design)) design <- as.matrix(design)
  if (!is.matrix(design) || !is.numeric(design) || anyNA(design) || any(!is.finite(design))) {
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
    abort(fn, "`design` must have at least two columns (an intercept and the conditions' effects)")
  }
  if (qr(design)$rank < ncol(design)) {
    abort(fn, "`design` is not of full rank: some of its coefficients cannot be estimated (%s)",
          paste(limma::nonEstimable(design), collapse = ", "))
  }
  if (ncol(design) >= nrow(design)) {
    abort(fn, "`design` has %d columns for %d libraries: dispersions need more libraries than coefficients",
          ncol(design), nrow(design))
  }
  storage.mode(design) <- "double"
  design
}

# The comparison as glmLRT takes it: a coefficient or a contrast, checked.
check_comparison <- function(design, coef, contrast, fn) {
  if (!is.null(contrast)) {
    contrast <- as.matrix(contrast)
    if (!is.numeric(contrast) || anyNA(contrast) || nrow(contrast) != ncol(design)) {
      abort(fn, "`contrast` must hold one number per column of `design` (%d; it is %s)",
            ncol(design), describe(drop(contrast)))
    }
    if (all(contrast == 0)) abort(fn, "`contrast` is all zero: it compares nothing")
    return(list(coef = NULL, contrast = drop(contrast)))
  }
  if (is.character(coef)) {
    if (length(coef) != 1 || !(coef %in% colnames(design))) {
      abort(fn, "`coef` must name a column of `design` (%s; it is %s)",
            paste0("\"", colnames(design), "\"", collapse = ", "), describe(coef))
    }
    coef <- match(coef, colnames(design))
  }
  if (!is.numeric(coef) || length(coef) != 1 || !is_whole(coef) || coef < 1 || coef > ncol(design)) {
    abort(fn, "`coef` must be a column of `design`, from 1 to %d (it is %s)", ncol(design),
          describe(coef))
  }
  list(coef = as.integer(coef), contrast = NULL)
}

# A comparison estimated from a single library on one of its sides has no
# replicate to tell its variability from the difference.
check_replicates <- function(design, test, libraries, fn) {
  v <- if (is.null(test$contrast)) design[, test$coef] else drop(design %*% test$contrast)
  v[abs(v) < 1e-12] <- 0
  up <- v > 0
  other <- if (any(v < 0)) v < 0 else v == 0
  what <- if (is.null(test$contrast)) {
    sprintf("coefficient %s", if (is.null(colnames(design))) test$coef
                               else sprintf("\"%s\"", colnames(design)[test$coef]))
  } else "the contrast"
  for (side in list(up, other)) {
    if (sum(side) < 2) {
      abort(fn, "%s compares libraries %s with %s, and each side needs at least two libraries (replicates)",
            what, paste(libraries[up], collapse = ", "),
            if (any(other)) paste(libraries[other], collapse = ", ") else "no library")
    }
  }
  invisible(TRUE)
}

worker_count <- function(BPPARAM) {
  if (!is.null(BPPARAM)) return(max(1L, as.integer(BiocParallel::bpnworkers(BPPARAM))))
  threads_in_force()
}

# Row ranges of near-equal size covering 1..n.
row_chunks <- function(n, k) {
  k <- max(1L, min(as.integer(k), n))
  bounds <- floor(seq(0, n, length.out = k + 1))
  lapply(seq_len(k), function(i) if (bounds[i + 1] > bounds[i]) (bounds[i] + 1):bounds[i + 1])
}

# edgeR's estimateDisp(y, design) -> glmQLFit(y, design, robust) ->
# glmQLFTest(fit, coef, contrast) on a DGEList of the counts, library sizes and
# factors, as the sequence of its own steps. Every step that works window by
# window runs on chunks of rows; its results are put back in row order, so
# that every global step sees the very vectors and matrices it sees in the
# serial calls (a sum over rows in another order would differ in its last bits).
ql_pipeline <- function(counts, totals, norm.factors, design, test, robust, pool, n_chunks,
                        threads = 1L) {
  ntags <- nrow(counts)
  nlibs <- ncol(counts)
  lib.size <- totals * norm.factors
  offset <- log(lib.size)

  # estimateDisp.default, with the defaults of estimateDisp.DGEList.
  grid.length <- 21
  spline.pts <- seq(from = -10, to = 10, length.out = grid.length)
  spline.disp <- 0.1 * 2^spline.pts
  sel <- rowSums(counts) >= 5
  sel_rows <- which(sel)
  nsel <- length(sel_rows)
  if (nsel == 0) {
    abort("differential_windows", "no window has 5 reads or more over the libraries: dispersions cannot be estimated")
  }
  # The likelihoods, the trend of each grid column and the fits meet in
  # files that the workers share where they can (workers on this machine):
  # the grid's columns are put together from the chunks' rows, and the
  # trend's rows from its columns, by the workers that need them. Through
  # this process, every such matrix would cost it a copy and, with the
  # Bioconductor packages loaded, garbage collections of half a second each.
  # The workers read their rows of the counts from a file too.
  dir <- pool$dir()
  count_rows <- if (is.null(dir)) {
    function(rows) counts[rows, , drop = FALSE]
  } else {
    count_file <- file.path(dir, "counts")
    # A worker writes it: here the columns' copies would cost a collection.
    pool$one(columns_task, list(m = counts, path = count_file))
    function(rows) {
      list(file = count_file, nrow = ntags, ncol = nlibs, first = rows[1],
           last = rows[length(rows)],
           pick = if (rows[length(rows)] - rows[1] + 1 != length(rows)) rows - (rows[1] - 1L))
    }
  }
  apl_chunks <- row_chunks(nsel, n_chunks$likelihood)
  apl_rows <- lengths(apl_chunks)
  l0_parts <- pool$map(lapply(seq_along(apl_chunks), function(i) {
    list(counts = count_rows(sel_rows[apl_chunks[[i]]]),
         file = if (!is.null(dir)) file.path(dir, sprintf("l0_%d", i)))
  }), apl_task, list(offset = offset, design = design, spline.disp = spline.disp))
  # Grid column j over all selected windows, as a vector or as where its
  # parts are; its sum in row order is colSums(l0) of the serial calls.
  column_of <- function(j) {
    if (is.null(dir)) return(unlist(lapply(l0_parts, `[[`, j), use.names = FALSE))
    list(files = file.path(dir, sprintf("l0_%d", seq_along(apl_chunks))), rows = apl_rows, j = j)
  }
  columns <- lapply(seq_len(grid.length), column_of)
  # Vectors of the length of the windows go as soon as they are done with:
  # with Bioconductor's packages loaded, a collection that must free them
  # from the older generations is a full one (about a second).
  rm(l0_parts, sel_rows, apl_chunks)
  sums <- if (is.null(dir)) vapply(columns, sum, numeric(1))
          else unlist(pool$map(columns, sum_task), use.names = FALSE)
  overall <- edgeR::maximizeInterpolant(spline.pts, matrix(sums, nrow = 1))
  common.dispersion <- 0.1 * 2^overall

  # aveLogCPM works window by window.
  fit_chunks <- row_chunks(ntags, n_chunks$fit)
  # Each chunk of counts stays where its abundances were computed, for its fit.
  AveLogCPM <- unlist(pool$map_keep(lapply(fit_chunks, count_rows),
                                    ave_task, list(lib.size = lib.size,
                                                   dispersion = common.dispersion)),
                      use.names = FALSE)
  # WLEB(..., trend.method = "locfit", overall = FALSE, individual = FALSE):
  # the trend of each grid column against abundance is its own locfit. The
  # columns go to the workers one at a time, each to the next one free: 21
  # fits of about the same length (on 7 of 8 workers, three rounds either
  # way: a locfit of a million windows needs some 200 MB), and a worker that
  # the machine's other work slows down takes fewer of them.
  span <- if (nsel <= 50) 1 else 0.25 + 0.75 * (50 / nsel)^0.5
  cov_sel <- AveLogCPM[sel]
  trend_files <- if (!is.null(dir)) file.path(dir, sprintf("m0_%d", seq_len(grid.length)))
  m0 <- pool$map(lapply(seq_len(grid.length), function(j) {
    list(column = columns[[j]], file = trend_files[j])
  }), trend_task, list(x = cov_sel, span = span), tidy = TRUE, fewest = TRUE)
  rm(columns)
  # The trended dispersions (maximizeInterpolant works row by row); the
  # windows left out of the trend take that of the lowest abundance.
  lowest <- which.min(cov_sel)
  rm(cov_sel)
  if (is.null(dir)) {
    m0 <- unlist(m0, use.names = FALSE)
    dim(m0) <- c(nsel, grid.length)
    trend <- edgeR::maximizeInterpolant(spline.pts, m0)
    rm(m0)
    disp.trend <- 0.1 * 2^trend
    trended.dispersion <- rep(disp.trend[lowest], ntags)
    trended.dispersion[sel] <- disp.trend
    rm(disp.trend, trend)
    fit_inputs <- lapply(fit_chunks, function(idx) list(dispersion = trended.dispersion[idx]))
  } else {
    low_row <- matrix(read_trend_rows(trend_files, lowest, lowest), nrow = 1)
    disp.low <- 0.1 * 2^edgeR::maximizeInterpolant(spline.pts, low_row)
    before <- cumsum(sel)
    fit_inputs <- lapply(fit_chunks, function(idx) {
      list(sel = sel[idx], first = before[idx[1]] - sel[idx[1]] + 1L, files = trend_files,
           spline.pts = spline.pts, low = disp.low)
    })
    rm(before)
  }
  rm(sel)

  # glmQLFit.default: the fits window by window, then the squeezing of all.
  # The fits stay with their chunks; only what the squeezing needs comes back
  # (or goes to files: the deviances, residual degrees of freedom and
  # dispersions of all windows).
  chunks <- fit_chunks
  outputs <- function(names) {
    if (is.null(dir)) return(NULL)
    paths <- stats::setNames(file.path(dir, names), names)
    file.create(paths)
    as.list(paths)
  }
  fit_out <- outputs(c("deviance", "df", "dispersion"))
  fit_inputs <- Map(function(input, idx) c(input, list(row = idx[1], out = fit_out)),
                    fit_inputs, fit_chunks)
  parts <- pool$use_kept(fit_task, fit_inputs, list(design = design, offset = offset),
                         keep = TRUE)
  rm(fit_inputs)
  # The squeezing, in one worker: its many vectors of the length of the
  # windows would cost this process a garbage collection each.
  squeeze_out <- outputs(c("var.post", "df.prior"))
  s2.fit <- pool$one(squeeze_task, list(
    deviance = fit_out$deviance %||% lapply(parts, `[[`, "deviance"),
    df = fit_out$df %||% lapply(parts, `[[`, "df.residual.zeros"), n = ntags,
    covariate = AveLogCPM, robust = robust, out = squeeze_out, threads = threads))
  if (!is.null(dir)) trended.dispersion <- read_numbers(fit_out$dispersion, "double", 0, ntags)
  rm(parts)

  # glmQLFTest on each chunk's fit, with the cap on the residual degrees of
  # freedom that all windows together set.
  window_part <- function(v, idx) if (length(v) == 1) v else v[idx]
  test_out <- outputs(c("logFC", "logCPM", "F", "PValue"))
  inputs <- lapply(chunks, function(idx) {
    if (is.null(dir)) {
      list(df.prior = window_part(s2.fit$df.prior, idx), var.post = s2.fit$var.post[idx])
    } else {
      list(df.prior = if (length(s2.fit$df.prior) == 1) s2.fit$df.prior else squeeze_out$df.prior,
           var.post = squeeze_out$var.post, row = idx[1], out = test_out)
    }
  })
  shared <- list(coef = test$coef %||% ncol(design), contrast = test$contrast,
                 cap = ntags * (nlibs - ncol(design)))
  tests <- if (!is.null(poisson_bound_rule())) {
    pool$use_kept(test_task, inputs, shared)
  } else {
    # Without edgeR's rule for the Poisson bound at hand, the test runs on
    # the whole fit, as glmQLFTest itself would.
    fit <- bind_fits(pool$use_kept(kept_fit, inputs), design, offset,
                     trended.dispersion, AveLogCPM)
    fit$df.prior <- s2.fit$df.prior
    fit$var.post <- s2.fit$var.post %||% read_numbers(squeeze_out$var.post, "double", 0, ntags)
    fit$var.prior <- s2.fit$var.prior
    r <- edgeR::glmQLFTest(fit, coef = shared$coef, contrast = shared$contrast)
    test_out <- NULL
    list(list(table = r$table, comparison = r$comparison))
  }
  col_of <- function(name) {
    if (!is.null(test_out)) return(read_numbers(test_out[[name]], "double", 0, ntags))
    unlist(lapply(tests, function(t) t$table[[name]]), use.names = FALSE)
  }
  list(logFC = col_of("logFC"), logCPM = col_of("logCPM"), F = col_of("F"),
       PValue = col_of("PValue"),
       model = list(common.dispersion = common.dispersion,
                    trended.dispersion = trended.dispersion, df.prior = s2.fit$df.prior,
                    var.prior = s2.fit$var.prior, comparison = tests[[1]]$comparison,
                    design = design, test_chunks = length(tests)))
}

# A chunk's likelihoods: the grid's columns, or their number of rows once
# written to the chunk's file (column after column).
apl_task <- function(task, shared) {
  l0 <- apl_grid(read_counts(task$counts), shared$offset, shared$design, shared$spline.disp)
  if (is.null(task$file)) return(lapply(seq_len(ncol(l0)), function(j) l0[, j]))
  write_doubles(l0, task$file)
  nrow(l0)
}

# A grid column over all chunks, from the chunks' files.
read_column <- function(src) {
  if (is.numeric(src)) return(src)
  unlist(Map(function(f, n) read_doubles(f, (src$j - 1) * n, n), src$files, src$rows),
         use.names = FALSE)
}

sum_task <- function(src, shared) sum(read_column(src))

fdr_task <- function(p, shared) stats::p.adjust(p, method = "BH")

# The squeezing of all windows; with files, the posterior variances (and
# the prior degrees of freedom, one per window) go to them.
squeeze_task <- function(task, shared) {
  whole <- function(v, what) {
    if (is.character(v)) read_numbers(v, what, 0, task$n) else unlist(v, use.names = FALSE)
  }
  df.residual <- whole(task$df, "integer")
  s2 <- whole(task$deviance, "double") / df.residual
  s2[df.residual == 0L] <- 0
  s2 <- pmax(s2, 0)
  fit <- squeeze_var(s2, df = df.residual, covariate = task$covariate, robust = task$robust,
                     winsor.tail.p = c(0.05, 0.1), threads = task$threads %||% 1L)
  if (is.null(task$out)) return(fit)
  write_numbers(fit$var.post, task$out$var.post)
  fit$var.post <- NULL
  if (length(fit$df.prior) > 1) write_numbers(fit$df.prior, task$out$df.prior)
  fit
}

ave_task <- function(y, shared) {
  y <- read_counts(y)
  ave <- edgeR::aveLogCPM(y, lib.size = shared$lib.size, dispersion = shared$dispersion,
                          weights = NULL)
  list(value = ave, keep = list(counts = y, AveLogCPM = ave))
}

# A grid column's trend, or TRUE once written to its file.
trend_task <- function(task, shared) {
  m0 <- trend_column(read_column(task$column), shared$x, shared$span)
  if (is.null(task$file)) return(m0)
  write_doubles(m0, task$file)
  TRUE
}

# Rows first..last of the trend's columns, as a matrix.
read_trend_rows <- function(files, first, last) {
  n <- last - first + 1
  m <- unlist(lapply(files, read_doubles, first - 1, n), use.names = FALSE)
  dim(m) <- c(n, length(files))
  m
}

# The trended dispersions of a chunk of windows: those of its selected
# windows from their rows of the trend, the others' that of the lowest
# abundance, as estimateDisp sets them.
chunk_dispersion <- function(task) {
  if (!is.null(task$dispersion)) return(task$dispersion)
  disp <- rep(task$low, length(task$sel))
  n <- sum(task$sel)
  if (n > 0) {
    m0 <- read_trend_rows(task$files, task$first, task$first + n - 1)
    disp[task$sel] <- 0.1 * 2^edgeR::maximizeInterpolant(task$spline.pts, m0)
  }
  disp
}

write_doubles <- function(x, path) write_numbers(as.vector(x, "double"), path)

write_numbers <- function(x, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(x, con)
  invisible(path)
}

# A matrix as its columns one after the other (writeBin takes no matrix;
# a column at a time spares a copy of the whole).
write_columns <- function(m, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  for (j in seq_len(ncol(m))) writeBin(m[, j], con)
  invisible(path)
}

columns_task <- function(task, shared) write_columns(task$m, task$path)

# Rows of the count matrix: as they are, or rows first..last (those of
# `pick` among them) of the integer matrix in a file, column after column.
read_counts <- function(src) {
  if (is.matrix(src)) return(src)
  n <- src$last - src$first + 1
  con <- file(src$file, "rb")
  on.exit(close(con))
  y <- matrix(0L, n, src$ncol)
  for (j in seq_len(src$ncol)) {
    seek(con, ((j - 1) * src$nrow + src$first - 1) * 4, rw = "read")
    y[, j] <- readBin(con, "integer", n)
  }
  if (is.null(src$pick)) y else y[src$pick, , drop = FALSE]
}

# n doubles from the file, after the first `skip`.
read_doubles <- function(path, skip, n) read_numbers(path, "double", skip, n)

read_numbers <- function(path, what, skip, n) {
  size <- if (what == "integer") 4 else 8
  con <- file(path, "rb")
  on.exit(close(con))
  if (skip > 0) seek(con, skip * size, rw = "read")
  x <- readBin(con, what, n)
  if (length(x) != n) stop(sprintf("%s holds fewer numbers than written", path))
  x
}

# Writes a chunk's values of per-window vectors into their files (which
# exist), from the chunk's first row: each chunk its own part.
write_rows <- function(values, paths, row) {
  for (name in names(values)) write_at(values[[name]], paths[[name]], row)
  invisible(TRUE)
}

write_at <- function(x, path, row) {
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, (row - 1) * (if (is.integer(x)) 4 else 8), rw = "write")
  writeBin(x, con)
}

# glmQLFit's fit of a chunk of windows; the fit is kept for its test.
fit_task <- function(chunk, task, shared) {
  dispersion <- chunk_dispersion(task)
  fit <- edgeR::glmFit(chunk$counts, design = shared$design, dispersion = dispersion,
                       offset = shared$offset)
  zerofit <- (fit$fitted.values < 1e-04) & (fit$counts < 1e-04)
  fit$df.residual.zeros <- resid_df(zerofit, shared$design)
  fit$AveLogCPM <- chunk$AveLogCPM
  if (!is.null(task$out)) {
    write_rows(list(deviance = fit$deviance, df = fit$df.residual.zeros, dispersion = dispersion),
               task$out, task$row)
    return(list(value = TRUE, keep = fit))
  }
  list(value = list(deviance = fit$deviance, df.residual.zeros = fit$df.residual.zeros),
       keep = fit)
}

# glmQLFTest(fit, coef, contrast)$table for a chunk of the windows, step by
# step as edgeR 3.40 takes them, but for the cap on the test's residual
# degrees of freedom: that of all windows (`shared$cap`), not of the chunk.
test_task <- function(fit, input, shared) {
  part <- function(v) {
    if (is.character(v)) read_numbers(v, "double", input$row - 1, nrow(fit$counts)) else v
  }
  fit$df.prior <- part(input$df.prior)
  fit$var.post <- part(input$var.post)
  out <- edgeR::glmLRT(fit, coef = shared$coef, contrast = shared$contrast)
  F.stat <- out$table$LR / out$df.test / fit$var.post
  df.total <- pmin(fit$df.prior + fit$df.residual.zeros, shared$cap)
  F.pvalue <- stats::pf(F.stat, df1 = out$df.test, df2 = df.total, lower.tail = FALSE,
                        log.p = FALSE)
  i <- poisson_bound_rule()(fit)
  if (any(i)) {
    pois.fit <- fit[i, ]
    pois.fit <- edgeR::glmFit(pois.fit$counts, design = pois.fit$design, offset = pois.fit$offset,
                              weights = pois.fit$weights, start = pois.fit$unshrunk.coefficients,
                              dispersion = 0)
    pois.res <- edgeR::glmLRT(pois.fit, coef = shared$coef, contrast = shared$contrast)
    F.pvalue[i] <- pmax(F.pvalue[i], pois.res$table$PValue)
  }
  tab <- out$table
  tab$LR <- tab$PValue <- NULL
  tab$F <- F.stat
  tab$PValue <- F.pvalue
  if (!is.null(input$out)) {
    write_rows(as.list(tab[c("logFC", "logCPM", "F", "PValue")]), input$out, input$row)
    tab <- NULL
  }
  list(table = tab, comparison = out$comparison)
}

kept_fit <- function(fit, input, shared) fit

# edgeR's own test of which windows' quasi-likelihood variance falls below
# the Poisson's (glmQLFTest's poisson.bound), or NULL where this edgeR has none.
poisson_bound_rule <- function() {
  ns <- asNamespace("edgeR")
  if (exists(".isBelowPoissonBound", envir = ns, inherits = FALSE)) {
    get(".isBelowPoissonBound", envir = ns, inherits = FALSE)
  }
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# One column of edgeR::locfitByCol(y, x, span = span, degree = 0): the same
# local fit by locfit, called without the model frame of its formula
# interface, which copies the data several times over (on a million windows it
# doubles the fit's time and memory), and evaluated by predict() at the data
# points, where fitted() would rebuild that frame. Missing values, which the
# frame would drop, take edgeR's own path.
trend_column <- function(y, x, span) {
  n <- length(y)
  if (span * n < 2 || n <= 1) return(y)
  if (anyNA(y) || anyNA(x)) {
    return(edgeR::locfitByCol(matrix(y), x, span = span, degree = 0)[, 1])
  }
  fit <- locfit::locfit.raw(matrix(x, ncol = 1, dimnames = list(NULL, "x")), y,
                            weights = rep_len(1, n), alpha = span, deg = 0)
  stats::predict(fit, x)
}

# limma::squeezeVar(var, df, covariate, robust = TRUE, winsor.tail.p), with the
# windows without residual degrees of freedom handled as
# limma::fitFDistRobustly does (the prior of the others, their prior variance
# interpolated along the covariate) but without its approx(ties = mean): that
# averages the variances of every run of equal covariates, hundreds of
# thousands of them, in R, to use the few around the windows left out
# (half of the squeezing of a million windows). Here the same means are taken
# only where the interpolation reads them.
squeeze_var <- function(var, df, covariate, robust, winsor.tail.p, threads = 1L) {
  n <- length(var)
  if (!robust || n <= 2 || !all(is.finite(covariate)) || length(covariate) != n ||
      !(length(df) %in% c(1L, n))) {
    return(limma::squeezeVar(var, df = df, covariate = covariate, robust = robust,
                             winsor.tail.p = winsor.tail.p))
  }
  if (length(df) > 1) var[df == 0] <- 0
  ok <- !is.na(var) & is.finite(df) & (df > 1e-06)
  if (all(ok)) {
    return(robust_squeeze(threads)(var, df = df, covariate = covariate, robust = TRUE,
                                   winsor.tail.p = winsor.tail.p))
  }
  if (sum(ok) <= 2) {
    return(limma::squeezeVar(var, df = df, covariate = covariate, robust = robust,
                             winsor.tail.p = winsor.tail.p))
  }
  fit <- robust_f_fit(threads)(var[ok], df1 = if (length(df) > 1) df[ok] else df,
                        covariate = covariate[ok], winsor.tail.p = winsor.tail.p)
  df.prior <- var
  df.prior[ok] <- fit$df2.shrunk
  df.prior[!ok] <- fit$df2
  scale <- var
  scale[ok] <- fit$scale
  scale[!ok] <- exp(approx_tie_means(covariate[ok], log(fit$scale), covariate[!ok]))
  if (anyNA(df.prior)) stop("Could not estimate prior df")
  # limma's .squeezeVar: the posterior where the prior has finite degrees of
  # freedom, the prior itself elsewhere.
  var.post <- scale
  fin <- which(is.finite(df.prior))
  if (length(fin)) {
    d <- if (length(df) > 1) df[fin] else df
    var.post[fin] <- (d * var[fin] + df.prior[fin] * scale[fin]) / (d + df.prior[fin])
  }
  list(df.prior = df.prior, var.prior = scale, var.post = var.post)
}

# limma::fitFDistRobustly itself, but for the ranks of the F statistics it
# takes and the lowess of its trend: rank() sorts a million numbers by
# comparisons in a second, a radix order gives the same average ranks (halves
# of whole numbers, exact) in a tenth of it; lowess fits its points one after
# another on one core, `threaded_lowess` the same fits on `threads`. The
# function is limma's own, evaluated where `rank` is average_rank and
# `loessFit` limma's own evaluated where `lowess` is threaded_lowess;
# everything else it calls is limma's.
robust_f_fit <- function(threads = 1L) {
  f <- limma::fitFDistRobustly
  env <- new.env(parent = environment(f))
  env$rank <- average_rank
  if (threads > 1) {
    trend <- limma::loessFit
    trend_env <- new.env(parent = environment(trend))
    trend_env$lowess <- function(x, y = NULL, f = 2/3, iter = 3L, delta = 0.01 * diff(range(x))) {
      threaded_lowess(x, y, f, iter, delta, threads)
    }
    environment(trend) <- trend_env
    env$loessFit <- trend
  }
  environment(f) <- env
  f
}

# limma::squeezeVar itself, evaluated where its robust fit is robust_f_fit().
robust_squeeze <- function(threads = 1L) {
  f <- limma::squeezeVar
  env <- new.env(parent = environment(f))
  env$fitFDistRobustly <- robust_f_fit(threads)
  environment(f) <- env
  f
}

# stats::lowess(x, y, f, iter, delta), its local fits on `threads` threads:
# the same numbers. Anything but plain finite numbers of some length goes to
# stats::lowess itself, as does a fit the library declines.
threaded_lowess <- function(x, y, f, iter, delta, threads) {
  plain <- is.double(x) && is.double(y) && is.null(attributes(x)) && is.null(attributes(y)) &&
    length(x) == length(y) && length(x) >= 100 && length(x) < .Machine$integer.max &&
    is.numeric(f) && length(f) == 1 && is.finite(f) && f > 0 &&
    is.numeric(iter) && length(iter) == 1 && is.finite(iter) && iter >= 0 && iter <= 1000 &&
    iter == trunc(iter) && is.numeric(delta) && length(delta) == 1 && is.finite(delta) &&
    delta >= 0 && all(is.finite(x)) && all(is.finite(y))
  if (plain) {
    o <- order(x)
    xs <- x[o]
    ys <- .Call(C_lowess_fit, xs, y[o], as.double(f), as.integer(iter), as.double(delta),
                as.integer(threads))
    if (!is.null(ys)) return(list(x = xs, y = ys))
  }
  stats::lowess(x, y, f = f, iter = iter, delta = delta)
}

# rank(x), ties averaged.
average_rank <- function(x, ...) {
  if (...length() || !is.numeric(x) || anyNA(x) || length(x) < 2) return(base::rank(x, ...))
  n <- length(x)
  o <- order(x, method = "radix")
  sorted <- x[o]
  last <- c(which(sorted[-1L] != sorted[-n]), n)
  first <- c(1L, last[-length(last)] + 1L)
  r <- numeric(n)
  r[o] <- rep((first + last) / 2, last - first + 1L)
  r
}

# approx(x, y, xout, rule = 2, ties = mean)$y, reading only the runs of equal
# x that bracket a point of xout (and the first and last runs, its values
# beyond the ends). approx finds each point's bracket among the distinct x by
# bisection and interpolates between the two runs' means; any subset of the
# distinct x that holds every bracket gives the same pairs, and mean() of a
# run taken in the order of x is the mean tapply() takes after approx's
# stable sort.
approx_tie_means <- function(x, y, xout) {
  # A zero may be stored as -0, which equals 0 but need not sort with it.
  if (anyNA(x) || anyNA(y) || anyNA(xout) || length(x) < 2 || any(x == 0)) {
    return(stats::approx(x, y, xout = xout, rule = 2, ties = mean)$y)
  }
  sx <- sort(x, method = "radix")
  k <- findInterval(xout, sx)
  need <- sort(unique(c(sx[1], sx[length(sx)], sx[k[k >= 1]], sx[pmin(k + 1L, length(sx))])))
  at <- which(x %in% need)
  run_mean <- vapply(split(y[at], match(x[at], need)), mean, numeric(1), USE.NAMES = FALSE)
  stats::approx(need, run_mean, xout = xout, rule = 2, ties = mean)$y
}

# The adjusted profile log-likelihoods of some windows over the dispersion
# grid, as estimateDisp.default computes them: windows are grouped by which
# libraries the first fit finds empty, and the design drops those libraries.
apl_grid <- function(y, offset, design, spline.disp) {
  offset <- edgeR::makeCompressedMatrix(offset, dim(y), byrow = TRUE)
  weights <- edgeR::makeCompressedMatrix(1, dim(y), byrow = TRUE)
  l0 <- matrix(0, nrow(y), length(spline.disp))
  glmfit <- edgeR::glmFit(y, design, offset = offset, dispersion = 0.05, prior.count = 0)
  zerofit <- (glmfit$counts < 1e-04 & glmfit$fitted.values < 1e-04)
  for (subg in zero_groups(zerofit)) {
    cur.nzero <- !zerofit[subg[1], ]
    if (!any(cur.nzero)) next
    if (all(cur.nzero)) {
      redesign <- design
    } else {
      redesign <- design[cur.nzero, , drop = FALSE]
      QR <- qr(redesign)
      redesign <- redesign[, QR$pivot[1:QR$rank], drop = FALSE]
      if (nrow(redesign) == ncol(redesign)) next
    }
    cury <- y[subg, cur.nzero, drop = FALSE]
    curo <- offset[subg, cur.nzero, drop = FALSE]
    curw <- weights[subg, cur.nzero, drop = FALSE]
    last.beta <- NULL
    for (i in seq_along(spline.disp)) {
      out <- edgeR::adjustedProfileLik(spline.disp[i], y = cury, design = redesign,
                                       offset = curo, weights = curw, start = last.beta,
                                       get.coef = TRUE)
      l0[subg, i] <- out$apl
      last.beta <- out$beta
    }
  }
  l0
}

# Rows of a logical matrix grouped by their pattern; each row's own results
# never depend on the others of its group.
zero_groups <- function(zero) {
  if (!nrow(zero)) return(list())
  key <- if (ncol(zero) <= 50) {
    drop(zero %*% (2^(seq_len(ncol(zero)) - 1)))
  } else {
    do.call(paste, c(as.data.frame(zero + 0L), sep = ""))
  }
  split(seq_len(nrow(zero)), factor(key))
}

# Residual degrees of freedom with the libraries fitted as empty taken out, as
# glmQLFit counts them.
resid_df <- function(zero, design) {
  nlib <- ncol(zero)
  ncoef <- ncol(design)
  nzero <- as.integer(rowSums(zero))
  DF <- rep_len(nlib - ncoef, length(nzero))
  DF[nzero == nlib] <- 0L
  somezero <- nzero > 0L & nzero < nlib
  if (any(somezero)) {
    zero2 <- zero[somezero, , drop = FALSE]
    DF2 <- nlib - nzero[somezero]
    for (i in zero_groups(zero2)) {
      zeroi <- zero2[i[1], ]
      DF2[i] <- DF2[i] - qr(design[!zeroi, , drop = FALSE])$rank
    }
    DF[somezero] <- pmax(DF2, 0L)
  }
  DF
}

# The chunks' fits as the one fit of all windows that glmQLFit.DGEList returns.
bind_fits <- function(fits, design, offset, dispersion, AveLogCPM) {
  rows <- function(name) {
    parts <- lapply(fits, `[[`, name)
    if (is.null(parts[[1]])) NULL else do.call(rbind, parts)
  }
  vec <- function(name) unlist(lapply(fits, `[[`, name), use.names = FALSE)
  counts <- rows("counts")
  out <- list(coefficients = rows("coefficients"), fitted.values = rows("fitted.values"),
              deviance = vec("deviance"), iter = vec("iter"), failed = vec("failed"),
              method = fits[[1]]$method, counts = counts,
              unshrunk.coefficients = rows("unshrunk.coefficients"),
              df.residual = vec("df.residual"), design = design,
              offset = edgeR::makeCompressedMatrix(offset, dim(counts), byrow = TRUE),
              dispersion = dispersion, prior.count = fits[[1]]$prior.count,
              AveLogCPM = AveLogCPM, df.residual.zeros = vec("df.residual.zeros"))
  out <- out[!vapply(out, is.null, logical(1))]
  methods::new(methods::getClass("DGEGLM", where = asNamespace("edgeR")), out)
}
