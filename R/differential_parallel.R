# The parallel path of differential_windows(): edgeR's estimateDisp(),
# glmQLFit(robust) and glmQLFTest() on a DGEList, taken apart where their work
# is window by window and put back together in the order of the windows, so
# that every step that pools all windows sees the very vectors and matrices
# it sees in edgeR's own calls. Only exported functions of edgeR and limma
# are called, as they are; where edgeR or limma uses a helper of its own, the
# package has its own version of it. The tests compare the tables, fits and
# dispersions with edgeR's own calls (identical()) on the releases below; with
# any other release differential_windows() makes edgeR's calls instead.
#
# The work that needs workers runs in rounds of tasks, everything else here:
#   1. the adjusted profile likelihoods of the windows over the grid of
#      dispersions (chunks of windows);
#   2. the trend of each grid column against abundance (one locfit per
#      column);
#   3. the fits with the trended dispersions and the null fits of the test
#      (chunks of windows).
# Between them this process takes the common dispersion, the abundances and
# the trended dispersions; after them the squeezing, the window-wise
# dispersions and the test. Each round is one call of the runner; under a
# batch queue (BatchtoolsParam), where each call waits in the queue, the
# third round's fits run here instead.

# The releases that the tests compare with edgeR's own calls: edgeR and
# limma, and locfit, whose fit of the trend is called here as edgeR's
# locfitByCol() would call it.
parallel_releases <- c(edgeR = "3.40.2", limma = "3.54.1", locfit = "1.5.9.7")

# "parallel" with the compared releases installed, "reference" otherwise.
model_path <- function(versions = installed_releases(names(parallel_releases))) {
  same <- vapply(names(parallel_releases), function(p) {
    identical(unname(versions[p]), parallel_releases[[p]])
  }, TRUE)
  if (all(same)) "parallel" else "reference"
}

installed_releases <- function(pkgs) {
  vapply(pkgs, function(p) as.character(utils::packageVersion(p)), "")
}

# estimateDisp.default's grid of dispersions and the windows it pools.
grid_points <- 21
grid_spline <- seq(from = -10, to = 10, length.out = grid_points)
min_row_sum <- 5

# The steps of the three calls on the DGEList of `counts` (whose dimnames
# are `names`), the rounds on `where` (model_workers()): `where$run(tasks,
# fun, ..., round, collect, prepare)` runs a round's tasks,
# `where$chunks(n, round)` cuts n windows (or grid columns) into a round's
# tasks, `where$workers(round)` says how many run at once, `where$stop()`
# lets the workers go once the last round is done, `where$shipped(round)`
# says whether a round leaves this process (the trend's fits then travel to
# the later rounds instead of their values at every window).
parallel_fit <- function(counts, names, totals, norm.factors, design, test, robust, where,
                         threads, say) {
  run <- where$run
  chunks <- where$chunks
  shipped <- where$shipped
  # This process's full garbage collections take about half a second each in
  # a session with Bioconductor's packages loaded, and a round's large
  # results leave garbage that would start one at the next allocation: one
  # is made while the round's last tasks run, once they are all handed out.
  tidy_tail <- function(round, n) {
    at <- n - where$workers(round) + 1L
    seen <- 0L
    function() {
      seen <<- seen + 1L
      if (seen == at && seen < n) invisible(gc(verbose = FALSE))
    }
  }
  # The DGEList, a named copy of the counts, is made once the trend's fits are
  # done, so that it does not add to what they hold; its libraries (and so
  # the offsets) are those of a DGEList of any of its windows.
  dgelist <- function(rows = NULL) {
    named <- if (is.null(rows)) counts else counts[rows, , drop = FALSE]
    dimnames(named) <- if (is.null(rows)) names else list(names[[1]][rows], names[[2]])
    edgeR::DGEList(named, lib.size = totals, norm.factors = norm.factors)
  }
  ntags <- nrow(counts)
  nlibs <- ncol(counts)
  few <- seq_len(min(2L, ntags))
  # (DGEList() of all windows gives its warnings.)
  y <- suppressWarnings(dgelist(few))
  # estimateDisp.DGEList
  lib.size <- y$samples$lib.size * y$samples$norm.factors
  offset <- edgeR::getOffset(y)
  spline.disp <- 0.1 * 2^grid_spline
  sel <- rowSums(counts) >= min_row_sum
  sel_rows <- which(sel)
  nsel <- length(sel_rows)

  say("likelihoods of %d windows over %d dispersions", nsel, grid_points)
  l0 <- matrix(0, nsel, grid_points)
  parts <- chunks(nsel, "likelihood")
  tail <- tidy_tail("likelihood", length(parts))
  run(parts, likelihood_task, offset = offset, design = design, spline.disp = spline.disp,
      round = "likelihood", prepare = function(i) counts[sel_rows[i], , drop = FALSE],
      collect = function(k, value) {
        l0[parts[[k]], ] <<- value
        value <- NULL
        tail()
      })
  overall <- edgeR::maximizeInterpolant(grid_spline, matrix(colSums(l0), nrow = 1))
  common.dispersion <- 0.1 * 2^overall
  # estimateDisp's abundances (the lib.size and weights it passes are the
  # DGEList's) are those aveLogCPM() of the DGEList gives once the common
  # dispersion is set, window by window.
  say("abundances")
  AveLogCPM <- numeric(ntags)
  parts <- chunks(ntags, "abundance")
  run(parts, abundance_task, lib.size = lib.size, dispersion = common.dispersion,
      round = "abundance", prepare = function(i) counts[i, , drop = FALSE],
      collect = function(k, value) AveLogCPM[parts[[k]]] <<- value)

  # WLEB(trend.method = "locfit"): one locfit per grid column.
  covariate <- AveLogCPM[sel]
  span <- if (nsel <= 50) 1 else 0.25 + 0.75 * (50 / nsel)^0.5
  say("trend of the dispersions (%d fits)", grid_points)
  groups <- chunks(grid_points, "trend")
  # Each column's trend: its fit, which the later rounds evaluate at their
  # windows, or its values at every window.
  # The DGEList and the fit's matrices (large allocations, and the garbage
  # collections they start, about half a second each in a session with
  # Bioconductor's packages loaded) are made while the fits run, once the
  # first of them are back.
  y <- NULL
  matrices <- NULL
  trend <- vector("list", length(groups))
  run(groups, trend_task, span = span, fits = shipped("fit") && shipped("tagwise"),
      round = "trend",
      prepare = function(j) list(columns = lapply(j, function(k) l0[, k]), x = covariate),
      collect = function(k, value) {
        trend[[k]] <<- value
        if (is.null(y)) {
          y <<- dgelist()
          matrices <<- fit_matrices(y, design)
        }
      })
  trend <- unlist(trend, recursive = FALSE, use.names = FALSE)
  # The windows below the row sum take the trend of the window of lowest
  # abundance among the others.
  low <- which.min(covariate)
  low_dispersion <- 0.1 * 2^edgeR::maximizeInterpolant(
    grid_spline, trend_values(trend_rows(trend, low), covariate[low]))
  sel_index <- cumsum(sel)
  trend_part <- function(i) {
    s <- sel[i]
    at <- sel_index[i][s]
    list(s = s, covariate = covariate[at], trend = trend_rows(trend, at))
  }

  y$design <- design

  # glmQLFit.DGEList's fits and glmLRT's null fits.
  null <- null_design(design, test)
  say("fits of %d windows", ntags)
  parts <- chunks(ntags, "fit")
  tail <- tidy_tail("fit", length(parts))
  fit <- NULL
  vectors <- list()
  trended.dispersion <- numeric(ntags)
  # The tasks' windows travel without their names (a million of them would
  # cost the transfer more than the numbers): which vectors glmFit() names
  # after the windows, a fit of two windows shows; they are named here.
  probe <- fit_task(list(counts = y$counts[few, , drop = FALSE], low = low_dispersion,
                         trend = trend_part(few)),
                    design, null$design0, offset)
  per_window <- c("deviance", "iter", "failed", "df.residual")
  fields <- c(per_window, "null_deviance", "null_df", "df.residual.zeros")
  window_named <- vapply(fields, function(name) {
    !is.null(names(if (name %in% per_window) probe$fit[[name]] else probe[[name]]))
  }, TRUE)
  rm(probe)
  run(parts, fit_task, design = design, design0 = null$design0, offset = offset, round = "fit",
      prepare = function(i) {
        list(counts = counts[i, , drop = FALSE], low = low_dispersion, trend = trend_part(i))
      },
      collect = function(k, value) {
        if (is.null(fit)) {
          fit <<- fit_frame(value$fit, matrices, design)
          matrices <<- NULL
        }
        i <- parts[[k]]
        for (name in c("coefficients", "fitted.values", "unshrunk.coefficients")) {
          if (!is.null(fit[[name]])) fit[[name]][i, ] <<- value$fit[[name]]
        }
        trended.dispersion[i] <<- value$dispersion
        vectors[[k]] <<- c(stats::setNames(lapply(per_window, function(name) value$fit[[name]]),
                                           per_window),
                           value[c("null_deviance", "null_df", "df.residual.zeros",
                                   "poisson_scale")])
        value <- NULL
        tail()
      })
  joined <- function(name) {
    v <- unlist(lapply(vectors, `[[`, name), use.names = FALSE)
    if (isTRUE(window_named[name])) names(v) <- rownames(y$counts)
    v
  }
  for (name in c("deviance", "iter", "failed", "df.residual")) {
    if (!is.null(fit[[name]])) fit[[name]] <- joined(name)
  }
  null_deviance <- joined("null_deviance")
  null_df <- joined("null_df")
  df.residual <- joined("df.residual.zeros")
  poisson_scale <- joined("poisson_scale")
  rm(vectors)
  fit$counts <- y$counts
  fit$offset <- edgeR::makeCompressedMatrix(offset, dim(y$counts), byrow = TRUE)
  fit$dispersion <- trended.dispersion

  # The two squeezings side by side: estimateDisp's of the pooled windows
  # (whose fit is the fit above on those windows: the prior count changes only
  # the coefficients, so are its deviances and residual degrees of freedom),
  # for the window-wise dispersions, and glmQLFit's of all windows.
  say("squeezing")
  s2 <- fit$deviance / df.residual
  s2[df.residual == 0L] <- 0
  s2 <- pmax(s2, 0)
  squeezes <- list(list(var = s2, df = df.residual, covariate = AveLogCPM, robust = robust,
                        threads = if (shipped("squeeze")) max(1L, threads - 1L) else threads,
                        fields = c("df.prior", "var.post", "var.prior")),
                   list(var = s2[sel], df = df.residual[sel], covariate = covariate,
                        robust = FALSE, threads = 1L, fields = "df.prior"))
  squeezed <- run(squeezes, squeeze_task, round = "squeeze")
  rm(squeezes)
  for (w in unlist(lapply(squeezed, `[[`, "warnings"))) warning(w, call. = FALSE)
  prior.df <- squeezed[[2]]$df.prior
  prior.n <- prior.df / (nlibs - ncol(design))
  tagwise.dispersion <- trended.dispersion
  too.large <- prior.n > 1e+06
  if (!all(too.large)) {
    temp.n <- prior.n
    if (any(too.large)) temp.n[too.large] <- 1e+06
    say("window-wise dispersions")
    individual <- numeric(nsel)
    parts <- chunks(nsel, "tagwise")
    run(parts, tagwise_task, span = span, round = "tagwise",
        prepare = function(i) {
          list(loglik = l0[i, , drop = FALSE], covariate = covariate[i],
               prior.n = if (length(temp.n) > 1) temp.n[i] else temp.n,
               trend = trend_rows(trend, i))
        },
        collect = function(k, value) individual[parts[[k]]] <<- value)
    tagwise.dispersion[sel] <- 0.1 * 2^individual
    rm(individual)
  }
  where$stop()
  rm(l0, trend, covariate)
  y$common.dispersion <- common.dispersion
  y$trended.dispersion <- trended.dispersion
  y$tagwise.dispersion <- tagwise.dispersion
  y$AveLogCPM <- AveLogCPM
  y$trend.method <- "locfit"
  y$prior.df <- prior.df
  y$prior.n <- prior.n
  y$span <- span

  # glmQLFit.default, after its fit.
  fit$AveLogCPM <- AveLogCPM
  s2.fit <- squeezed[[1]]
  rm(squeezed)
  fit$df.residual.zeros <- df.residual
  fit$df.prior <- s2.fit$df.prior
  fit$var.post <- s2.fit$var.post
  fit$var.prior <- s2.fit$var.prior
  rm(s2, s2.fit)
  # glmQLFit.DGEList
  fit$samples <- y$samples
  fit$genes <- y$genes
  fit$AveLogCPM <- y$AveLogCPM
  fit <- methods::new("DGEGLM", fit)

  say("test")
  res <- ql_test(fit, test, null, null_deviance, null_df, poisson_scale,
                 unique_names = is.null(names[[1]]))
  list(y = y, fit = fit, table = res$table, comparison = res$comparison)
}

# Round 1: estimateDisp.default's adjusted profile likelihoods of some windows
# over the grid: windows grouped by which libraries the first fit finds empty,
# the design without those libraries, each grid point's fit started from the
# last one's coefficients.
likelihood_task <- function(counts, offset, design, spline.disp, tidy = FALSE) {
  offset <- edgeR::makeCompressedMatrix(offset, dim(counts), byrow = TRUE)
  weights <- edgeR::makeCompressedMatrix(1, dim(counts), byrow = TRUE)
  l0 <- matrix(0, nrow(counts), length(spline.disp))
  glmfit <- edgeR::glmFit(counts, design, offset = offset, dispersion = 0.05, prior.count = 0)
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
    cury <- counts[subg, cur.nzero, drop = FALSE]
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
  # What the fits left is given back: a worker holds it otherwise through
  # the rounds that follow.
  glmfit <- zerofit <- out <- NULL
  if (tidy) gc()
  l0
}

# The abundances of some windows: aveLogCPM() works window by window.
abundance_task <- function(counts, lib.size, dispersion, tidy = FALSE) {
  edgeR::aveLogCPM(counts, lib.size = lib.size, dispersion = dispersion)
}

# Round 2: columns of locfitByCol(l0, covariate, span, degree = 0), which
# fits each column on its own: the same local fit by locfit, called without
# the model frame of its formula interface (which copies the data several
# times over) and evaluated by predict() at the data points (fitted() would
# rebuild that frame); predict() evaluates each point on its own, so the
# windows of a later round's task get the values of all windows. Missing
# values, which the frame would drop, take edgeR's own path. `task` holds
# the columns (a list of them) and `x`. Returns one element per column: with
# `fits`, the fit itself where it can travel (portable_fit()), otherwise its
# values at the data points. A fit holds
# about 180 bytes per window while it runs; with `tidy` (a fresh worker,
# whose small heap is quick to collect) that memory is given back before the
# next fit.
trend_task <- function(task, span, fits = FALSE, tidy = FALSE) {
  columns <- task$columns
  x <- task$x
  n <- length(x)
  if (span * n < 2 || n <= 1) return(columns)
  if (any(vapply(columns, anyNA, TRUE)) || anyNA(x)) {
    m <- edgeR::locfitByCol(matrix(unlist(columns, use.names = FALSE), n), x, span = span,
                            degree = 0)
    return(lapply(seq_len(ncol(m)), function(j) m[, j]))
  }
  out <- vector("list", length(columns))
  for (j in seq_along(columns)) {
    fit <- locfit::locfit.raw(matrix(x, ncol = 1, dimnames = list(NULL, "x")), columns[[j]],
                              weights = 1, alpha = span, deg = 0)
    shipped <- if (fits) portable_fit(fit)
    out[[j]] <- if (is.null(shipped)) stats::predict(fit, x) else shipped
    fit <- shipped <- NULL
    if (tidy) gc()
  }
  out
}

# A locfit fit without what predict() does not read: the frame it was called
# from, and the closure of its link's inverse, whose environment holds the
# fit's working arrays (~100 bytes per window). The inverse is the identity
# for the fits of the trend (locfit's "ident" link, code 3); NULL for any
# other.
portable_fit <- function(fit) {
  if (!identical(as.integer(fit$mi[["link"]]), 3L)) return(NULL)
  fit$frame <- NULL
  fit$trans <- identity_link
  fit
}
identity_link <- function(x) x

# The trend at the windows `at` (positions among the windows of the trend):
# a matrix, one column per grid point, where every column came as values;
# otherwise the columns' values at those windows and the fits as they are,
# for trend_values() to evaluate.
trend_rows <- function(trend, at) {
  if (all(vapply(trend, is.numeric, TRUE))) {
    return(matrix(unlist(lapply(trend, `[`, at), use.names = FALSE), length(at), length(trend)))
  }
  lapply(trend, function(t) if (is.numeric(t)) t[at] else t)
}

# The trend's matrix at windows of abundance `x`, from trend_rows() of them.
trend_values <- function(rows, x) {
  if (is.matrix(rows)) return(rows)
  m <- matrix(0, length(x), length(rows))
  for (j in seq_along(rows)) {
    t <- rows[[j]]
    m[, j] <- if (is.numeric(t)) t else stats::predict(t, x)
  }
  m
}

# Round 3: glmQLFit's fit of a chunk of windows (glmFit with the trended
# dispersions and the default prior count) without what this process holds
# already, glmLRT's null fit, the residual degrees of freedom that glmQLFit
# counts, and per window the smallest (1 + mu * phi) over the libraries,
# whose product with the window's posterior variance the test compares with
# 1 (glmQLFTest's Poisson bound). The trended dispersions come first: those
# of the windows of the trend (`trend$s`) from its values at them, the others
# `low`.
fit_task <- function(task, design, design0, offset, tidy = FALSE) {
  trend <- task$trend
  dispersion <- rep(task$low, nrow(task$counts))
  if (any(trend$s)) {
    m0 <- trend_values(trend$trend, trend$covariate)
    dispersion[trend$s] <- 0.1 * 2^edgeR::maximizeInterpolant(grid_spline, m0)
  }
  fit <- edgeR::glmFit(task$counts, design = design, dispersion = dispersion, offset = offset)
  fit.null <- edgeR::glmFit(task$counts, design = design0, offset = fit$offset,
                            weights = fit$weights, dispersion = fit$dispersion, prior.count = 0)
  zerofit <- (fit$fitted.values < 1e-04) & (fit$counts < 1e-04)
  df.residual.zeros <- resid_df(zerofit, fit$design)
  scale <- poisson_scales(fit$fitted.values, fit$dispersion)
  # Placeholders keep the fields' order.
  for (name in c("counts", "offset", "dispersion", "design")) fit[[name]] <- FALSE
  out <- list(fit = fit, dispersion = dispersion, null_deviance = fit.null$deviance,
              null_df = fit.null$df.residual, df.residual.zeros = df.residual.zeros,
              poisson_scale = scale)
  fit <- fit.null <- zerofit <- scale <- NULL
  if (tidy) gc()
  out
}

# Round 4: a squeezing of quasi-likelihood dispersions, limma's squeezeVar()
# (robust or not) with glmQLFit's tail proportions; its warnings are handed
# back to be given in the caller's process.
squeeze_task <- function(task, tidy = FALSE) {
  warnings <- character()
  fit <- withCallingHandlers({
    if (task$robust) {
      squeeze_robust(task$var, df = task$df, covariate = task$covariate,
                     winsor.tail.p = c(0.05, 0.1), threads = task$threads)
    } else {
      limma::squeezeVar(task$var, df = task$df, covariate = task$covariate, robust = FALSE,
                        winsor.tail.p = c(0.05, 0.1))
    }
  }, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  c(fit[task$fields], list(warnings = warnings))
}

# Round 5: estimateDisp's window-wise dispersions of some windows of the
# trend, WLEB()'s maximum of each window's likelihood plus prior.n times the
# trend's (window by window).
tagwise_task <- function(task, span, tidy = FALSE) {
  m0 <- trend_values(task$trend, task$covariate)
  edgeR::WLEB(theta = grid_spline, loglik = task$loglik, prior.n = task$prior.n,
              covariate = task$covariate, trend.method = "locfit", span = span,
              overall = FALSE, trend = FALSE, m0 = m0)$individual
}

# The fit of all windows that glmFit() gives, from the fit of a chunk: the
# fields in its order, the matrices of all windows (fit_matrices()) to be
# filled in.
fit_frame <- function(part, matrices, design) {
  fit <- part
  for (name in names(matrices)) if (!is.null(fit[[name]])) fit[[name]] <- matrices[[name]]
  fit$design <- design
  fit
}

# The matrices of glmFit() of all windows, named as it names them, to be
# filled in.
fit_matrices <- function(y, design) {
  n <- nrow(y$counts)
  coefficients <- matrix(0, n, ncol(design), dimnames = list(rownames(y$counts), colnames(design)))
  list(coefficients = coefficients, unshrunk.coefficients = coefficients,
       fitted.values = matrix(0, n, ncol(y$counts), dimnames = dimnames(y$counts)))
}

# glmLRT's coefficients and null design for `test`, and its name of the
# comparison.
null_design <- function(design, test) {
  coef <- test$coef
  contrast <- test$contrast
  # glmLRT's ncol() of the fit, which counts its coefficients.
  ncoef <- ncol(design)
  coef.names <- colnames(design)
  if (is.null(contrast)) {
    if (length(coef) > 1) coef <- unique(coef)
    if (is.character(coef)) {
      coef.name <- coef
      coef <- match(coef, colnames(design))
    } else {
      coef.name <- coef.names[coef]
    }
  } else {
    contrast <- as.matrix(contrast)
    qrc <- qr(contrast)
    ncontrasts <- qrc$rank
    coef <- 1:ncontrasts
    if (ncontrasts > 1) {
      coef.name <- paste("LR test on", ncontrasts, "degrees of freedom")
    } else {
      contrast <- drop(contrast)
      i <- contrast != 0
      coef.name <- paste(paste(contrast[i], coef.names[i], sep = "*"), collapse = " ")
    }
    Dvec <- rep_len(1, ncoef)
    Dvec[coef] <- diag(qrc$qr)[coef]
    Q <- qr.Q(qrc, complete = TRUE, Dvec = Dvec)
    design <- design %*% Q
  }
  list(coef = coef, contrast = contrast, coef.name = coef.name,
       design0 = design[, -coef, drop = FALSE])
}

# glmQLFTest(fit, coef, contrast) with glmLRT's null fits done: its table
# and the name of the comparison. glmLRT's table is made without the
# likelihood-ratio p-values that glmQLFTest drops, and without
# data.frame()'s checks of the row names (which take longer than the test):
# they are unique, made so by make.unique() unless `unique_names` says they
# are already (the window numbers that DGEList() gives unnamed windows).
ql_test <- function(fit, test, null, null_deviance, null_df, poisson_scale = NULL,
                    unique_names = FALSE) {
  logFC <- if (is.null(test$contrast)) {
    fit$coefficients[, null$coef, drop = FALSE] / log(2)
  } else {
    (fit$coefficients %*% as.matrix(test$contrast)) / log(2)
  }
  if (length(null$coef) == 1) logFC <- drop(logFC)
  LR <- null_deviance - fit$deviance
  df.test <- null_df - fit$df.residual
  rn <- rownames(fit)
  rn <- if (is.null(rn)) 1:nrow(fit) else if (unique_names) rn else make.unique(rn)
  # data.frame() keeps no names of the columns' elements.
  if (is.matrix(logFC)) rownames(logFC) <- NULL else names(logFC) <- NULL
  names(LR) <- NULL
  tab <- data.frame(logFC = logFC, logCPM = fit$AveLogCPM)
  attr(tab, "row.names") <- rn
  F.stat <- LR / df.test / fit$var.post
  df.total <- fit$df.prior + fit$df.residual.zeros
  max.df.residual <- ncol(fit$counts) - ncol(fit$design)
  df.total <- pmin(df.total, nrow(fit) * max.df.residual)
  F.pvalue <- stats::pf(F.stat, df1 = df.test, df2 = df.total, lower.tail = FALSE, log.p = FALSE)
  i <- below_poisson_bound(fit, poisson_scale)
  if (any(i)) {
    pois.fit <- fit[i, ]
    pois.fit <- edgeR::glmFit(pois.fit$counts, design = pois.fit$design, offset = pois.fit$offset,
                              weights = pois.fit$weights, start = pois.fit$unshrunk.coefficients,
                              dispersion = 0)
    pois.res <- edgeR::glmLRT(pois.fit, coef = test$coef, contrast = test$contrast)
    F.pvalue[i] <- pmax(F.pvalue[i], pois.res$table$PValue)
  }
  tab$F <- F.stat
  tab$PValue <- F.pvalue
  list(table = tab, comparison = null$coef.name)
}

# glmQLFTest's poisson.bound: the windows where, in some library, the
# quasi-likelihood variance of the fit falls below the Poisson's,
# (1 + mu * phi) * s2 < 1, a comparison that does not hold where the product
# is not a number (edgeR compares library by library in C++). With `scale`
# (poisson_scales() of the fit), a window's product with its smallest
# 1 + mu * phi is below 1 exactly when some product is: rounding keeps the
# order of products by the same non-negative number.
below_poisson_bound <- function(fit, scale = NULL) {
  s2 <- fit$var.post
  below <- if (!is.null(scale) && !any(s2 < 0, na.rm = TRUE)) scale * s2 < 1
           else (fit$fitted.values * fit$dispersion + 1) * s2 < 1
  below[is.na(below)] <- FALSE
  if (is.matrix(below)) rowSums(below) > 0 else below
}

# Each window's smallest 1 + mu * phi over the libraries, those where it is a
# number (NA where there is none).
poisson_scales <- function(mu, dispersion) {
  scale <- mu * dispersion + 1
  if (!ncol(scale)) return(rep(NA_real_, nrow(scale)))
  unname(do.call(pmin, c(lapply(seq_len(ncol(scale)), function(j) scale[, j]), na.rm = TRUE)))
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

# limma::squeezeVar(var, df, covariate, robust = TRUE, winsor.tail.p) (limma
# 3.54.1), its robust F fit the package's own version below.
squeeze_robust <- function(var, df, covariate, winsor.tail.p, threads = 1L) {
  n <- length(var)
  if (n == 0) stop("var is empty")
  if (n == 1) return(list(var.post = var, var.prior = var, df.prior = 0))
  if (length(df) > 1) var[df == 0] <- 0
  fit <- robust_f_fit(var, df1 = df, covariate = covariate, winsor.tail.p = winsor.tail.p,
                      threads = threads)
  df.prior <- fit$df2.shrunk
  if (anyNA(df.prior)) stop("Could not estimate prior df")
  var.post <- posterior_var(var = var, df = df, var.prior = fit$scale, df.prior = df.prior)
  list(df.prior = df.prior, var.prior = fit$scale, var.post = var.post)
}

# limma's posterior variances: where the prior has finite degrees of freedom,
# the weighted mean of the window's and the prior's; elsewhere the prior's.
posterior_var <- function(var, df, var.prior, df.prior) {
  n <- length(var)
  isfin <- is.finite(df.prior)
  if (all(isfin)) return((df * var + df.prior * var.prior) / (df + df.prior))
  if (length(var.prior) == n) {
    var.post <- var.prior
  } else {
    var.post <- rep_len(var.prior, length.out = n)
  }
  if (any(isfin)) {
    i <- which(isfin)
    if (length(df) > 1) df <- df[i]
    df.prior <- df.prior[i]
    var.post[i] <- (df * var[i] + df.prior * var.post[i]) / (df + df.prior)
  }
  var.post
}

# limma::fitFDistRobustly(x, df1, covariate, winsor.tail.p) (limma 3.54.1),
# step by step, but for three of its helpers: the ranks of the F statistics
# by a radix order (rank() sorts by comparisons; the order's average ranks
# are the same halves of whole numbers), the lowess of its trend on
# `threads` threads (the same fits), and the interpolation of the windows
# left out reading only the runs of equal covariates it needs
# (approx(ties = mean) first averages every run of them, as many as there are
# distinct abundances).
robust_f_fit <- function(x, df1, covariate = NULL, winsor.tail.p = c(0.05, 0.1), threads = 1L) {
  n <- length(x)
  if (n < 2) return(list(scale = NA_real_, df2 = NA_real_, df2.shrunk = NA_real_))
  if (n == 2) return(limma::fitFDist(x = x, df1 = df1, covariate = covariate))
  if (all(length(df1) != c(1, n))) stop("x and df1 are different lengths")
  if (!is.null(covariate)) {
    if (length(covariate) != n) stop("x and covariate are different lengths")
    if (!all(is.finite(covariate))) stop("covariate contains NA or infinite values")
  }
  ok <- !is.na(x) & is.finite(df1) & (df1 > 1e-06)
  notallok <- !all(ok)
  if (notallok) {
    df2.shrunk <- x
    x <- x[ok]
    if (length(df1) > 1) df1 <- df1[ok]
    if (!is.null(covariate)) {
      covariate2 <- covariate[!ok]
      covariate <- covariate[ok]
    }
    fit <- robust_f_fit(x = x, df1 = df1, covariate = covariate, winsor.tail.p = winsor.tail.p,
                        threads = threads)
    df2.shrunk[ok] <- fit$df2.shrunk
    df2.shrunk[!ok] <- fit$df2
    if (is.null(covariate)) {
      scale <- fit$scale
    } else {
      scale <- x
      scale[ok] <- fit$scale
      scale[!ok] <- exp(approx_tie_means(covariate, log(fit$scale), covariate2))
    }
    return(list(scale = scale, df2 = fit$df2, df2.shrunk = df2.shrunk))
  }
  m <- stats::median(x)
  if (m <= 0) stop("Variances are mostly <= 0")
  i <- (x < m * 1e-12)
  if (any(i)) {
    nzero <- sum(i)
    if (nzero == 1) {
      warning("One very small variance detected, has been offset away from zero", call. = FALSE)
    } else {
      warning(nzero, " very small variances detected, have been offset away from zero",
              call. = FALSE)
    }
    x[i] <- m * 1e-12
  }
  NonRobust <- limma::fitFDist(x = x, df1 = df1, covariate = covariate)
  prob <- winsor.tail.p <- rep_len(winsor.tail.p, 2L)
  prob[2] <- 1 - winsor.tail.p[2]
  if (all(winsor.tail.p < 1 / n)) {
    NonRobust$df2.shrunk <- rep_len(NonRobust$df2, length.out = n)
    return(NonRobust)
  }
  if (length(df1) > 1) {
    df1max <- max(df1)
    i <- (df1 < (df1max - 1e-14))
    if (any(i)) {
      if (is.null(covariate)) s <- NonRobust$scale else s <- NonRobust$scale[i]
      f <- x[i] / s
      df2 <- NonRobust$df2
      pupper <- stats::pf(f, df1 = df1[i], df2 = df2, lower.tail = FALSE, log.p = TRUE)
      plower <- stats::pf(f, df1 = df1[i], df2 = df2, lower.tail = TRUE, log.p = TRUE)
      up <- pupper < plower
      if (any(up)) {
        f[up] <- stats::qf(pupper[up], df1 = df1max, df2 = df2, lower.tail = FALSE, log.p = TRUE)
      }
      if (any(!up)) {
        f[!up] <- stats::qf(plower[!up], df1 = df1max, df2 = df2, lower.tail = TRUE, log.p = TRUE)
      }
      x[i] <- f * s
      df1 <- df1max
    } else {
      df1 <- df1[1]
    }
  }
  z <- log(x)
  if (is.null(covariate)) {
    ztrend <- mean(z, trim = winsor.tail.p[2])
    zresid <- z - ztrend
  } else {
    lo <- loess_fit(z, covariate, span = 0.4, threads = threads)
    ztrend <- lo$fitted
    zresid <- lo$residuals
  }
  zrq <- stats::quantile(zresid, probs = prob)
  zwins <- pmin(pmax(zresid, zrq[1]), zrq[2])
  zwmean <- mean(zwins)
  zwvar <- mean((zwins - zwmean)^2) * n / (n - 1)
  g <- statmod::gauss.quad.prob(128, dist = "uniform")
  linkfun <- function(x) x / (1 + x)
  linkinv <- function(x) x / (1 - x)
  winsorizedMoments <- function(df1 = df1, df2 = df2, winsor.tail.p = winsor.tail.p) {
    fq <- stats::qf(p = c(winsor.tail.p[1], 1 - winsor.tail.p[2]), df1 = df1, df2 = df2)
    zq <- log(fq)
    q <- linkfun(fq)
    nodes <- q[1] + (q[2] - q[1]) * g$nodes
    fnodes <- linkinv(nodes)
    znodes <- log(fnodes)
    f <- stats::df(fnodes, df1 = df1, df2 = df2) / (1 - nodes)^2
    q21 <- q[2] - q[1]
    m <- q21 * sum(g$weights * f * znodes) + sum(zq * winsor.tail.p)
    v <- q21 * sum(g$weights * f * (znodes - m)^2) + sum((zq - m)^2 * winsor.tail.p)
    list(mean = m, var = v)
  }
  mom <- winsorizedMoments(df1 = df1, df2 = Inf, winsor.tail.p = winsor.tail.p)
  funvalInf <- log(zwvar / mom$var)
  if (funvalInf <= 0) {
    df2 <- Inf
    ztrendcorrected <- ztrend + zwmean - mom$mean
    s20 <- exp(ztrendcorrected)
    Fstat <- exp(z - ztrendcorrected)
    TailP <- stats::pchisq(Fstat * df1, df = df1, lower.tail = FALSE)
    r <- average_rank(Fstat)
    EmpiricalTailProb <- (n - r + 0.5) / n
    ProbNotOutlier <- pmin(TailP / EmpiricalTailProb, 1)
    df.pooled <- n * df1
    df2.shrunk <- rep_len(df2, length.out = n)
    O <- ProbNotOutlier < 1
    if (any(O)) {
      df2.shrunk[O] <- ProbNotOutlier[O] * df.pooled
      o <- order(TailP)
      df2.shrunk[o] <- cummax(df2.shrunk[o])
    }
    return(list(scale = s20, df2 = df2, tail.p.value = TailP, df2.shrunk = df2.shrunk))
  }
  fun <- function(x) {
    df2 <- linkinv(x)
    mom <- winsorizedMoments(df1 = df1, df2 = df2, winsor.tail.p = winsor.tail.p)
    log(zwvar / mom$var)
  }
  if (NonRobust$df2 == Inf) {
    NonRobust$df2.shrunk <- rep_len(NonRobust$df2, length.out = n)
    return(NonRobust)
  }
  rbx <- linkfun(NonRobust$df2)
  funvalLow <- fun(rbx)
  if (funvalLow >= 0) {
    df2 <- NonRobust$df2
  } else {
    u <- stats::uniroot(fun, interval = c(rbx, 1), tol = 1e-08, f.lower = funvalLow,
                        f.upper = funvalInf)
    df2 <- linkinv(u$root)
  }
  mom <- winsorizedMoments(df1 = df1, df2 = df2, winsor.tail.p = winsor.tail.p)
  ztrendcorrected <- ztrend + zwmean - mom$mean
  s20 <- exp(ztrendcorrected)
  zresid <- z - ztrendcorrected
  Fstat <- exp(zresid)
  LogTailP <- stats::pf(Fstat, df1 = df1, df2 = df2, lower.tail = FALSE, log.p = TRUE)
  TailP <- exp(LogTailP)
  r <- average_rank(Fstat)
  LogEmpiricalTailProb <- log(n - r + 0.5) - log(n)
  LogProbNotOutlier <- pmin(LogTailP - LogEmpiricalTailProb, 0)
  ProbNotOutlier <- exp(LogProbNotOutlier)
  ProbOutlier <- -expm1(LogProbNotOutlier)
  if (any(LogProbNotOutlier < 0)) {
    o <- order(LogTailP)
    minLogTailP <- min(LogTailP)
    if (minLogTailP == -Inf) {
      df2.outlier <- 0
      df2.shrunk <- ProbNotOutlier * df2
    } else {
      df2.outlier <- log(0.5) / minLogTailP * df2
      NewLogTailP <- stats::pf(max(Fstat), df1 = df1, df2 = df2.outlier, lower.tail = FALSE,
                               log.p = TRUE)
      df2.outlier <- log(0.5) / NewLogTailP * df2.outlier
      df2.shrunk <- ProbNotOutlier * df2 + ProbOutlier * df2.outlier
    }
    o <- order(LogTailP)
    df2.ordered <- df2.shrunk[o]
    m <- cumsum(df2.ordered)
    m <- m / (1:n)
    imin <- which.min(m)
    df2.ordered[1:imin] <- m[imin]
    df2.shrunk[o] <- cummax(df2.ordered)
  } else {
    df2.outlier <- df2
    df2.shrunk <- rep_len(df2, length.out = n)
  }
  list(scale = s20, df2 = df2, tail.p.value = TailP, prob.outlier = ProbOutlier,
       df2.outlier = df2.outlier, df2.shrunk = df2.shrunk)
}

# limma::loessFit(y, x, span) without weights (limma 3.54.1): lowess of the
# finite pairs, here on `threads` threads.
loess_fit <- function(y, x, span, iterations = 4L, threads = 1L) {
  n <- length(y)
  if (length(x) != n) stop("y and x have different lengths")
  out <- list(fitted = rep(NA, n), residuals = rep(NA, n))
  obs <- is.finite(y) & is.finite(x)
  xobs <- x[obs]
  yobs <- y[obs]
  nobs <- length(yobs)
  if (nobs == 0) return(out)
  if (span < 1 / nobs) {
    out$fitted[obs] <- y[obs]
    out$residuals[obs] <- 0
    return(out)
  }
  o <- order(xobs)
  # lowess() drops the names (its fit is as.double() of its input).
  lo <- threaded_lowess(as.double(xobs), as.double(yobs), span, iterations - 1L,
                        0.01 * diff(range(xobs)), threads)
  out$fitted[obs][o] <- lo$y
  out$residuals[obs] <- yobs - out$fitted[obs]
  out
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

# rank(x), ties averaged, names kept.
average_rank <- function(x, ...) {
  if (...length() || !is.numeric(x) || anyNA(x) || length(x) < 2) return(base::rank(x, ...))
  n <- length(x)
  o <- order(x, method = "radix")
  sorted <- x[o]
  last <- c(which(sorted[-1L] != sorted[-n]), n)
  first <- c(1L, last[-length(last)] + 1L)
  r <- numeric(n)
  r[o] <- rep((first + last) / 2, last - first + 1L)
  names(r) <- names(x)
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
