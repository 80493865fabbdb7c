# Libraries against each other: the correlation of their bins and the PCA of
# the most variable bins, as deeptools' plotCorrelation and plotPCA define
# them, with their pictures.

#' Correlation of libraries over bins
#'
#' The correlation of every pair of libraries over the bins of a genome, as
#' deeptools' `plotCorrelation` computes it from `multiBamSummary bins`:
#' bins with a missing value in any library are left out, then with
#' `skip_zeros` the bins without a read in any library, then with
#' `remove_outliers` the bins that are outliers in every library (a value
#' more than 200 times `1.4826 * median(abs(value))` away from the library's
#' median, the median absolute deviation as deeptools takes it), then with
#' `log1p` the values become `log(1 + value)`. `"pearson"` is the Pearson
#' correlation of the values, `"spearman"` that of their ranks (ties
#' averaged).
#'
#' @param x The counts: a [qc_scan()] result (its `bins`), the genome sets of
#'   [read_bins()] (their raw counts), window counts (their `counts` assay)
#'   or a numeric matrix with a column per library.
#' @param method `"pearson"` or `"spearman"`.
#' @param skip_zeros,remove_outliers,log1p deeptools' `--skipZeros`,
#'   `--removeOutliers` and `log1p` (see above).
#' @return A symmetric matrix of correlations with the libraries' names, with
#'   the attributes `method` and `bins` (the bins used).
#' @seealso [plot_correlation()], [qc_pca()]
#' @examples
#' qc <- qc_scan(demo_files()$replicates, bin_size = 5000, max_shift = 300)
#' qc_correlation(qc, method = "spearman")
#' @export
qc_correlation <- function(x, method = c("pearson", "spearman"), skip_zeros = FALSE,
                           remove_outliers = FALSE, log1p = FALSE) {
  fn <- "qc_correlation"
  method <- match_choice(method, c("pearson", "spearman"), fn, "method")
  skip_zeros <- check_flag(skip_zeros, fn, "skip_zeros")
  remove_outliers <- check_flag(remove_outliers, fn, "remove_outliers")
  log1p <- check_flag(log1p, fn, "log1p")
  m <- qc_counts(x, fn)
  if (ncol(m) < 2) abort(fn, "`x` must hold at least two libraries (it holds %d)", ncol(m))
  m <- m[stats::complete.cases(m), , drop = FALSE]
  if (skip_zeros) m <- m[rowSums(m) != 0, , drop = FALSE]
  if (remove_outliers) m <- without_outliers(m)
  if (log1p) m <- base::log1p(m)
  if (nrow(m) < 2) abort(fn, "fewer than two bins are left to correlate")
  r <- stats::cor(m, method = method)
  dimnames(r) <- list(colnames(m), colnames(m))
  attr(r, "method") <- method
  attr(r, "bins") <- nrow(m)
  r
}

# deeptools' outliers: per library, values more than 200 times the median
# absolute deviation (about 0, scaled by 1.4826) from the median; a bin goes
# only when it is an outlier in every library.
without_outliers <- function(m) {
  out <- rep(TRUE, nrow(m))
  for (j in seq_len(ncol(m))) {
    v <- m[, j]
    mad <- 1.4826 * stats::median(abs(v))
    out <- out & if (mad > 0) abs(v - stats::median(v)) / mad > 200 else FALSE
  }
  m[!out, , drop = FALSE]
}

#' Principal components of libraries
#'
#' The PCA of the libraries over their most variable bins, as deeptools'
#' `plotPCA` computes it: the bins' variances across the libraries (divided
#' by the number of libraries), the `ntop` bins of largest variance (all
#' with `ntop = 0`; of bins tied at the cut, those first in the genome),
#' optionally their `log2(value + 0.01)` and, with `row_center`, each bin
#' less its mean; then every library (column) centred and scaled to unit
#' standard deviation, and its singular value decomposition. The eigenvalues
#' are the squared singular values; `variance` is each eigenvalue's share of
#' their sum. Without `transpose` the components' coordinates are the
#' libraries' loadings (the right singular vectors); with `transpose` the
#' PCA is of the libraries as observations over the bins of non-zero
#' variance, and the coordinates are the libraries' projections.
#'
#' deeptools 3.5.1 takes `--log2` and `--rowCenter` after it has chosen the
#' bins and made its own copy of them, so that its numbers are those without
#' them (but for `--rowCenter` when every bin is used); here both apply. A
#' component's sign is arbitrary: each is turned so that its largest
#' coordinate in absolute value is positive.
#'
#' @param x The counts, as [qc_correlation()] takes them.
#' @param ntop The number of most variable bins used; 0 uses all.
#' @param log2,row_center,transpose deeptools' `--log2`, `--rowCenter` and
#'   `--transpose` (see above).
#' @return A list of class `tolvar_pca`: `coordinates` (a matrix, a row per
#'   component and a column per library), `eigenvalues`, `variance` (the
#'   share of each component) and `bins` (the number used).
#' @seealso [plot_pca()], [qc_correlation()]
#' @examples
#' qc <- qc_scan(demo_files()$replicates, bin_size = 5000, max_shift = 300)
#' pca <- qc_pca(qc)
#' round(pca$variance, 3)
#' @export
qc_pca <- function(x, ntop = 1000, log2 = FALSE, row_center = FALSE, transpose = FALSE) {
  fn <- "qc_pca"
  ntop <- check_count(ntop, fn, "ntop", lower = 0, upper = 1e15)
  log2 <- check_flag(log2, fn, "log2")
  row_center <- check_flag(row_center, fn, "row_center")
  transpose <- check_flag(transpose, fn, "transpose")
  if (row_center && transpose) {
    abort(fn, "`row_center` centres the bins of the libraries' PCA: it does not go with `transpose = TRUE`")
  }
  m <- qc_counts(x, fn)
  if (ncol(m) < 2) abort(fn, "`x` must hold at least two libraries (it holds %d)", ncol(m))
  m <- m[stats::complete.cases(m), , drop = FALSE]
  v <- row_variance(m)
  if (transpose) {
    m <- m[v != 0, , drop = FALSE]
    v <- v[v != 0]
  }
  if (ntop > 0 && nrow(m) > ntop) {
    keep <- order(-v, method = "radix")[seq_len(ntop)]
    m <- m[sort(keep), , drop = FALSE]
  }
  if (log2) m <- base::log2(m + 0.01)
  if (row_center) m <- m - rowMeans(m)
  if (transpose) m <- t(m)
  centred <- sweep(m, 2, colMeans(m))
  sds <- sqrt(colSums(centred^2) / (nrow(m) - 1))
  if (nrow(m) < 2 || any(!is.finite(sds) | sds == 0)) {
    abort(fn, "the PCA needs at least two bins and no library (or bin, with `transpose`) without variance")
  }
  scaled <- sweep(centred, 2, sds, "/")
  s <- svd(scaled)
  coords <- if (transpose) t(scaled %*% s$v) else t(s$v)
  # A component's sign is arbitrary; its largest coordinate is made positive.
  flip <- apply(coords, 1, function(r) sign(r[which.max(abs(r))]))
  flip[flip == 0] <- 1
  coords <- coords * flip
  eigen <- s$d^2
  variance <- eigen / max(1, ncol(scaled) - 1)
  libs <- if (transpose) rownames(m) else colnames(m)
  dimnames(coords) <- list(paste0("PC", seq_len(nrow(coords))), libs)
  structure(list(coordinates = coords, eigenvalues = eigen, variance = variance / sum(variance),
                 bins = if (transpose) ncol(m) else nrow(m), transpose = transpose),
            class = "tolvar_pca")
}

# Variance of each row, divided by the number of columns (numpy's var).
row_variance <- function(m) {
  mu <- rowMeans(m)
  rowSums((m - mu)^2) / ncol(m)
}

# The counts of `x` as a matrix, a column per library.
qc_counts <- function(x, fn, what = "bins") {
  m <- if (inherits(x, "tolvar_qc")) {
    x[[what]]
  } else if (is.list(x) && length(x) && all(vapply(x, methods::is, TRUE, "genome_set"))) {
    lens <- vapply(x, function(s) length(s@genome_raw), 1)
    if (length(unique(lens)) != 1) {
      abort(fn, "the genome sets of `x` must share one layout (they have %s bins)",
            paste(unique(lens), collapse = ", "))
    }
    m <- vapply(x, function(s) as.double(s@genome_raw), numeric(lens[1]))
    if (lens[1] == 1) m <- matrix(m, 1)
    colnames(m) <- if (is.null(names(x))) paste0("library", seq_along(x)) else names(x)
    m
  } else if (methods::is(x, "SummarizedExperiment")) {
    m <- SummarizedExperiment::assay(x, "counts")
    storage.mode(m) <- "double"
    m
  } else if (is.matrix(x) && is.numeric(x)) {
    storage.mode(x) <- "double"
    x
  } else {
    abort(fn, paste("`x` must be the result of qc_scan(), the genome sets of read_bins(),",
                    "window counts or a numeric matrix (it is %s)"), describe(x))
  }
  if (is.null(colnames(m))) colnames(m) <- paste0("library", seq_len(ncol(m)))
  m
}

#' Heatmap of library correlations
#'
#' Draws the matrix of [qc_correlation()] as a heatmap, the libraries ordered
#' by the complete-linkage clustering of its rows (as deeptools'
#' `plotCorrelation` does) with the dendrogram beside it and each cell's
#' value written in it; the colours run from blue through white to
#' vermillion over `zlim` (colours told apart under colour blindness).
#'
#' See the Pictures section of [plot_ma()] for `file`, `width`, `height` and
#' `res`.
#'
#' @param cor The matrix of [qc_correlation()].
#' @param file `NULL` for the current device, or a `.png`, `.pdf` or `.svg`
#'   file.
#' @param zlim The correlations of the colour scale's ends; `NULL` takes 0 to
#'   1, or -1 to 1 when a correlation is negative.
#' @param width,height,res The picture's size in pixels and its pixels per
#'   inch.
#' @param main The title.
#' @return Invisibly, the full path of the file, or `NULL`.
#' @seealso [qc_correlation()]
#' @examples
#' qc <- qc_scan(demo_files()$replicates, bin_size = 5000, max_shift = 300)
#' plot_correlation(qc_correlation(qc), file.path(tempdir(), "correlation.png"))
#' @export
plot_correlation <- function(cor, file = NULL, zlim = NULL, width = 800, height = 700, res = 100,
                             main = NULL) {
  fn <- "plot_correlation"
  if (!is.matrix(cor) || !is.numeric(cor) || nrow(cor) != ncol(cor) || nrow(cor) < 2) {
    abort(fn, "`cor` must be the matrix of qc_correlation() (it is %s)", describe(cor))
  }
  pic <- picture_args(fn, file, width, height, res)
  if (is.null(zlim)) zlim <- c(if (min(cor, na.rm = TRUE) < 0) -1 else 0, 1)
  if (!is.numeric(zlim) || length(zlim) != 2 || anyNA(zlim) || zlim[1] >= zlim[2]) {
    abort(fn, "`zlim` must be NULL or two increasing numbers (it is %s)", describe(zlim))
  }
  main <- check_title(if (is.null(main)) sprintf("%s correlation of %s bins",
                                                  tools::toTitleCase(attr(cor, "method") %||% "the"),
                                                  format(attr(cor, "bins") %||% NA, big.mark = ","))
                      else main, fn)
  n <- nrow(cor)
  tree <- stats::hclust(stats::dist(cor), method = "complete")
  o <- tree$order
  m <- cor[o, o, drop = FALSE]
  pal <- grDevices::colorRampPalette(c(okabe_ito()[5], "#FFFFFF", okabe_ito()[6]))(101)
  colour_of <- function(v) pal[pmax(1, pmin(101, round((v - zlim[1]) / diff(zlim) * 100) + 1))]
  draw <- function() {
    graphics::layout(matrix(c(1, 2, 3, 3), 2, byrow = TRUE), widths = c(1, 4),
                     heights = c(8, 1.2))
    graphics::par(mar = c(6, 1, 3, 0))
    graphics::plot(stats::as.dendrogram(tree), horiz = TRUE, leaflab = "none", axes = FALSE,
                   yaxs = "i", ylim = c(0.5, n + 0.5))
    graphics::par(mar = c(6, 1, 3, 8))
    graphics::plot(NA, xlim = c(0.5, n + 0.5), ylim = c(0.5, n + 0.5), axes = FALSE, xlab = "",
                   ylab = "", xaxs = "i", yaxs = "i", main = main)
    for (i in seq_len(n)) {
      for (j in seq_len(n)) {
        graphics::rect(j - 0.5, i - 0.5, j + 0.5, i + 0.5, col = colour_of(m[i, j]),
                       border = "grey60")
        graphics::text(j, i, sprintf("%.2f", m[i, j]), cex = if (n > 12) 0.6 else 0.9)
      }
    }
    graphics::axis(4, at = seq_len(n), labels = rownames(m), las = 1, tick = FALSE)
    graphics::axis(1, at = seq_len(n), labels = colnames(m), las = 2, tick = FALSE,
                   cex.axis = 0.9)
    graphics::par(mar = c(2.5, 10, 0.8, 8))
    graphics::image(seq(zlim[1], zlim[2], length.out = 101), 1,
                    matrix(seq(zlim[1], zlim[2], length.out = 101)), col = pal, axes = FALSE,
                    xlab = "", ylab = "")
    graphics::axis(1)
  }
  invisible(draw_picture(fn, pic, draw))
}

#' PCA of libraries, with its scree plot
#'
#' Draws the libraries at their coordinates on two components of
#' [qc_pca()], with the share of the variance each explains, and beside it
#' the eigenvalues with their cumulative share, as deeptools' `plotPCA` does.
#'
#' See the Pictures section of [plot_ma()] for `file`, `width`, `height` and
#' `res`.
#'
#' @param pca The result of [qc_pca()].
#' @param file `NULL` for the current device, or a `.png`, `.pdf` or `.svg`
#'   file.
#' @param components The two components drawn.
#' @param group `NULL`, or a condition per library: libraries of a condition
#'   share a colour.
#' @param width,height,res The picture's size in pixels and its pixels per
#'   inch.
#' @param main The title.
#' @return Invisibly, the full path of the file, or `NULL`.
#' @seealso [qc_pca()]
#' @examples
#' qc <- qc_scan(demo_files()$replicates, bin_size = 5000, max_shift = 300)
#' plot_pca(qc_pca(qc), file.path(tempdir(), "pca.png"),
#'          group = c("a", "a", "a", "b", "b", "b"))
#' @export
plot_pca <- function(pca, file = NULL, components = c(1, 2), group = NULL, width = 1000,
                     height = 500, res = 100, main = "PCA of the libraries") {
  fn <- "plot_pca"
  if (!inherits(pca, "tolvar_pca")) abort(fn, "`pca` must be the result of qc_pca() (it is %s)",
                                          describe(pca))
  pic <- picture_args(fn, file, width, height, res)
  k <- nrow(pca$coordinates)
  if (!is.numeric(components) || length(components) != 2 || anyNA(components) ||
      any(components != trunc(components)) || any(components < 1 | components > k) ||
      components[1] == components[2]) {
    abort(fn, "`components` must be two different whole numbers from 1 to %d (it is %s)", k,
          describe(components))
  }
  libs <- colnames(pca$coordinates)
  if (is.null(group)) group <- libs
  if (length(group) != length(libs) || anyNA(group)) {
    abort(fn, "`group` must give one condition per library (%d; it is %s)", length(libs),
          describe(group))
  }
  main <- check_title(main, fn)
  group <- factor(group)
  cols <- series_colours(nlevels(group))
  draw <- function() {
    graphics::layout(matrix(1:2, 1), widths = c(3, 2))
    graphics::par(mar = c(4.5, 4.5, 3, 1))
    xy <- pca$coordinates[components, , drop = FALSE]
    pad <- function(v) range(v) + c(-0.15, 0.15) * max(diff(range(v)), 1e-9)
    graphics::plot(xy[1, ], xy[2, ], pch = 19, cex = 1.6, col = cols[as.integer(group)],
                   xlim = pad(xy[1, ]), ylim = pad(xy[2, ]), main = main,
                   xlab = sprintf("PC%d (%.1f%% of the variance)", components[1],
                                  100 * pca$variance[components[1]]),
                   ylab = sprintf("PC%d (%.1f%% of the variance)", components[2],
                                  100 * pca$variance[components[2]]))
    graphics::abline(h = 0, v = 0, lty = 3, col = "grey50")
    graphics::text(xy[1, ], xy[2, ], libs, pos = 3, cex = 0.85)
    if (nlevels(group) < length(libs)) {
      graphics::legend("bottomright", bty = "n", pch = 19, col = cols, legend = levels(group))
    }
    graphics::par(mar = c(4.5, 4.5, 3, 4.5))
    mids <- graphics::barplot(pca$eigenvalues, names.arg = seq_along(pca$eigenvalues),
                              col = okabe_ito()[2], border = NA, xlab = "Component",
                              ylab = "Eigenvalue", main = "Scree plot")
    cum <- cumsum(pca$variance)
    top <- max(pca$eigenvalues)
    graphics::lines(mids, cum * top, col = okabe_ito()[6], lwd = 2, type = "b", pch = 21,
                    bg = "white")
    graphics::axis(4, at = seq(0, 1, 0.25) * top, labels = seq(0, 1, 0.25))
    graphics::mtext("Cumulative share of the variance", side = 4, line = 3)
  }
  invisible(draw_picture(fn, pic, draw))
}
