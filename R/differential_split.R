# Pieces of the split path of differential_windows() (being rebuilt).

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

