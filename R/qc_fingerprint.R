# The fingerprint of libraries: how much of the signal the top bins hold, with
# deeptools' plotFingerprint quality metrics, and its picture.

#' Fingerprint of libraries and its quality metrics
#'
#' For each library, the bins sorted by their signal and the cumulative share
#' of the signal against the share of bins (an even library draws the
#' diagonal, an enriched one a curve that stays low and rises late), with
#' the quality metrics of deeptools' `plotFingerprint --outQualityMetrics`,
#' computed as deeptools 3.5.1 does from the same bins:
#'
#' - `AUC`, the area under the curve (the mean of the cumulative shares);
#'   `X_intercept`, the share of bins without signal (the rank of the first
#'   bin with any, over the number of bins); `elbow`, the rank (over the
#'   number of bins) where the curve lies furthest below the diagonal;
#' - their `synthetic_` counterparts: the same for a Poisson library of the
#'   same mean;
#' - `synthetic_JS_distance`: the Jensen-Shannon distance between the
#'   library's curve and that of the synthetic library, on 100,001 even
#'   steps of the share of bins (deeptools' own construction, the synthetic
#'   library's counts shifted by one as its code has them);
#' - with `control`: `JS_distance` to the control library, and CHANCE's
#'   `percent_enriched` (the share of bins above the point where the
#'   control's cumulative share exceeds the library's most),
#'   `diff_enrichment` (that excess, in percent) and `CHANCE_divergence`
#'   (the Jensen-Shannon distance of the two shares at that point). The bins
#'   are put in order of the library's signal as numpy's quicksort leaves
#'   tied bins (bins of equal signal in another order would move the point).
#'
#' With `skip_zeros`, bins without signal in every library are left out
#' first (`--skipZeros`). From [qc_scan()] the bins are its fingerprint bins,
#' the bases of reads in `fingerprint_bin` bases every `fingerprint_step`
#' bases: deeptools samples bins at the same places when one of its pieces
#' of work covers a chromosome (its pieces restart the sampling every
#' `1000 * fingerprint_step / (reads per base of the deepest library *
#' libraries)` bases, more than a human chromosome at the depths of
#' enrichment libraries). When its bins tile the genome (`fingerprint_samples`
#' at least the genome's bases over `fingerprint_bin`, as on small genomes),
#' deeptools 3.5.1 adds a bin's whole width for a read that only reaches
#' into it, and its bins then hold about twice the bases of their reads;
#' where they leave gaps between them, it counts only the first aligned
#' block of a read whose CIGAR an insertion, a deletion or a skip splits
#' into blocks (pysam's). Its numbers are those of this function where bins
#' leave gaps and reads are not split.
#'
#' @param x The bins: a [qc_scan()] result (its `fingerprint`), or counts as
#'   [qc_correlation()] takes them.
#' @param control `NULL`, or the name (or position) of the control library
#'   (deeptools' `--JSDsample`) the others are set against.
#' @param skip_zeros `TRUE` to leave out the bins without signal in every
#'   library.
#' @param points The number of points of each curve kept for pictures.
#' @return A list of class `tolvar_fingerprint`: `metrics` (a data frame, a
#'   row per library), `curves` (a data frame of `library`, `bins` (the share
#'   of bins) and `signal` (the cumulative share), `points` per library) and
#'   `bins` (the number of bins).
#' @seealso [plot_fingerprint()]
#' @examples
#' qc <- qc_scan(demo_files()$replicates, fingerprint_samples = 1e5, max_shift = 300)
#' qc_fingerprint(qc, control = "a1")$metrics
#' @export
qc_fingerprint <- function(x, control = NULL, skip_zeros = FALSE, points = 500) {
  fn <- "qc_fingerprint"
  skip_zeros <- check_flag(skip_zeros, fn, "skip_zeros")
  points <- check_count(points, fn, "points", lower = 2, upper = 1e6)
  m <- qc_counts(x, fn, "fingerprint")
  m[is.na(m)] <- 0
  libs <- colnames(m)
  ref <- NULL
  if (!is.null(control)) {
    ref <- if (is.character(control) && length(control) == 1) match(control, libs)
           else if (is.numeric(control) && length(control) == 1 && is_whole(control)) control
           else NA
    if (is.na(ref) || ref < 1 || ref > length(libs)) {
      abort(fn, "`control` must be NULL or the name or position of one library of `x` (%s; it is %s)",
            paste0("\"", libs, "\"", collapse = ", "), describe(control))
    }
  }
  if (skip_zeros) m <- m[rowSums(m) != 0, , drop = FALSE]
  n <- nrow(m)
  if (n < 2) abort(fn, "`x` must have at least two bins (it has %d)", n)
  if (sum(m) == 0) abort(fn, "no bin of `x` holds any signal")
  line <- (seq_len(n) - 1) / (n - 1)
  at <- unique(round(seq(1, n, length.out = points)))
  rows <- vector("list", ncol(m))
  curves <- vector("list", ncol(m))
  for (j in seq_len(ncol(m))) {
    reads <- m[, j]
    counts <- cumsum(sort(reads))
    counts <- counts / counts[n]
    expected <- expected_fingerprint(mean(reads))
    row <- data.frame(library = libs[j], AUC = sum(counts) / n, synthetic_AUC = expected[1],
                      X_intercept = (which.max(counts > 0)) / n,
                      synthetic_X_intercept = expected[2],
                      elbow = which.max(line - counts) / n, synthetic_elbow = expected[3],
                      stringsAsFactors = FALSE)
    row$synthetic_JS_distance <- synthetic_jsd(reads)
    if (!is.null(ref)) {
      if (j == ref) {
        row$JS_distance <- NA_real_
        row[c("percent_enriched", "diff_enrichment", "CHANCE_divergence")] <- NA_real_
      } else {
        row$JS_distance <- jsd_common(coverage_histogram(reads), coverage_histogram(m[, ref]))
        row[c("percent_enriched", "diff_enrichment", "CHANCE_divergence")] <-
          as.list(chance(reads, m[, ref]))
      }
    }
    rows[[j]] <- row
    curves[[j]] <- data.frame(library = libs[j], bins = (at - 1) / n, signal = counts[at],
                              stringsAsFactors = FALSE)
  }
  metrics <- do.call(rbind, rows)
  rownames(metrics) <- NULL
  curves <- do.call(rbind, curves)
  rownames(curves) <- NULL
  structure(list(metrics = metrics, curves = curves, bins = n,
                 control = if (!is.null(ref)) libs[ref]),
            class = "tolvar_fingerprint")
}

# deeptools bins signal values up to 1e7 - 1 for the Jensen-Shannon distance.
fingerprint_maxlen <- 1e7

# Bins by their signal, 0 .. the largest (bins without signal not counted),
# as deeptools' getJSD fills its arrays; the trailing zeros of its 1e7
# entries change nothing of what follows and are left out.
coverage_histogram <- function(v) {
  v <- pmin(v, fingerprint_maxlen - 1)
  v <- trunc(v[v > 0])
  h <- tabulate(v + 1, nbins = if (length(v)) max(v) + 1 else 1)
  h[1] <- 0
  as.double(h)
}

# The synthetic library: the coverage times Poisson probabilities of 1, 2,
# ..., put at 0, 1, ... (deeptools' arrays, shifted by one as its code has
# them), beside the library's own histogram.
synthetic_jsd <- function(v) {
  lambda <- mean(v)
  coverage <- sum(v)
  chip <- coverage_histogram(v)
  # The Poisson probabilities up to where they vanish: beyond, the arrays'
  # zeros change nothing.
  k <- seq_len(max(stats::qpois(1 - 1e-16, lambda) + 50, 10))
  k <- k[k < fingerprint_maxlen]
  p <- stats::dpois(k, lambda)
  input <- coverage * p[seq_len(max(which(p > 0), 1))]
  jsd_common(chip, input)
}

# deeptools' getJSDcommon: both histograms as cumulative signal against
# cumulative bins, interpolated on 100,001 even steps of the bins as numpy's
# interp does, differenced into probabilities, and their Jensen-Shannon
# distance (NA when one does not sum to 1 within 0.01).
jsd_common <- function(chip, input) {
  grid <- (0:100000) * 1e-05
  signal_at <- function(x) {
    n <- length(x)
    total <- x * (seq_len(n) - 1)
    norm_signal <- cumsum(total) / sum(total)
    bin_dist <- cumsum(x) / sum(x)
    numpy_interp(grid, bin_dist, norm_signal, left = 0, right = 1)
  }
  pi <- signal_at(input)
  pc <- signal_at(chip)
  if (is.nan(pi[1])) pi[1] <- 1e-12
  if (is.nan(pc[1])) pc[1] <- 1e-12
  p_input <- diff(pi)
  p_chip <- diff(pc)
  if (is.na(sum(p_input)) || is.na(sum(p_chip)) || abs(sum(p_input) - 1) > 0.01 ||
      abs(sum(p_chip) - 1) > 0.01) {
    return(NA_real_)
  }
  m <- (p_input + p_chip) / 2
  a <- p_input * log2(p_input / m)
  b <- p_chip * log2(p_chip / m)
  sqrt(0.5 * sum(a, na.rm = TRUE) + 0.5 * sum(b, na.rm = TRUE))
}

# numpy's interp(x, xp, fp) over ascending xp (ties allowed), as scipy's
# interp1d calls it: at xp's last value its last fp; otherwise from the last
# xp at or below x to the next, the value of an exact match taken as it is;
# outside xp, `left` and `right`.
numpy_interp <- function(x, xp, fp, left, right) {
  n <- length(xp)
  j <- findInterval(x, xp)
  out <- numeric(length(x))
  below <- x < xp[1]
  above <- x > xp[n]
  last <- !above & x == xp[n]
  mid <- !below & !above & !last
  jm <- j[mid]
  exact <- xp[jm] == x[mid]
  slope <- (fp[pmin(jm + 1, n)] - fp[jm]) / (xp[pmin(jm + 1, n)] - xp[jm])
  val <- slope * (x[mid] - xp[jm]) + fp[jm]
  # A NaN from one side is tried from the other, as numpy does.
  redo <- is.nan(val)
  if (any(redo)) {
    val[redo] <- slope[redo] * (x[mid][redo] - xp[pmin(jm + 1, n)][redo]) +
      fp[pmin(jm + 1, n)][redo]
    same <- is.nan(val) & fp[jm] == fp[pmin(jm + 1, n)]
    val[same] <- fp[jm][same]
  }
  val[exact] <- fp[jm][exact]
  out[mid] <- val
  out[last] <- fp[n]
  out[below] <- left
  out[above] <- right
  out
}

# deeptools' getExpected: AUC, X-intercept and elbow of a Poisson library of
# mean mu.
expected_fingerprint <- function(mu) {
  upper <- stats::qpois(0.999995, mu)
  x <- seq(0, round(upper + 1) - 1)
  pmf <- stats::dpois(x, mu)
  cdf <- stats::ppois(x, mu)
  cs <- cumsum(pmf * x)
  cs <- cs / max(cs)
  c(AUC = sum(pmf * cs), X_intercept = cdf[which(cs != 0)[1]], elbow = cdf[which.max(cdf - cs)])
}

# deeptools' getCHANCE: the bins in numpy's order of the library's signal,
# the point where the control's cumulative share exceeds the library's most.
chance <- function(ip, input) {
  o <- numpy_order(ip)
  cs_ip <- cumsum(ip[o])
  cs_in <- cumsum(input[o])
  p_all <- cs_ip / max(cs_ip)
  q_all <- cs_in / max(cs_in)
  d <- q_all - p_all
  k <- which.max(d)
  if (d[k] < 1e-6) return(c(0, 0, 0))
  p <- p_all[k]
  q <- q_all[k]
  n <- length(d)
  pcenrich <- 100 * (n - (k - 1)) / n
  diffenrich <- 100 * (q - p)
  m <- (p + q) / 2
  divergence <- sqrt(0.5 * (binary_entropy(p, m) + binary_entropy(q, m)))
  c(pcenrich, diffenrich, divergence)
}

# The order numpy's argsort (quicksort) puts values in, ties included.
numpy_order <- function(x) .Call(C_qc_numpy_order, as.double(x))

binary_entropy <- function(p, q) {
  x1 <- if (p > 0) p * log2(p / q) else 0
  x2 <- if (p < 1) (1 - p) * log2((1 - p) / (1 - q)) else 0
  max(0, x1 + x2)
}

#' Fingerprint curves of libraries
#'
#' Draws the curves of [qc_fingerprint()]: for each library, the cumulative
#' share of its signal against the share of bins sorted by signal, with the
#' diagonal of an even library; a library is the more enriched the lower its
#' curve stays and the later it rises.
#'
#' See the Pictures section of [plot_ma()] for `file`, `width`, `height` and
#' `res`.
#'
#' @param fingerprint The result of [qc_fingerprint()].
#' @param file `NULL` for the current device, or a `.png`, `.pdf` or `.svg`
#'   file.
#' @param width,height,res The picture's size in pixels and its pixels per
#'   inch.
#' @param main The title.
#' @return Invisibly, the full path of the file, or `NULL`.
#' @seealso [qc_fingerprint()]
#' @examples
#' qc <- qc_scan(demo_files()$replicates, fingerprint_samples = 1e5, max_shift = 300)
#' plot_fingerprint(qc_fingerprint(qc), file.path(tempdir(), "fingerprint.png"))
#' @export
plot_fingerprint <- function(fingerprint, file = NULL, width = 700, height = 600, res = 100,
                             main = "Fingerprint") {
  fn <- "plot_fingerprint"
  if (!inherits(fingerprint, "tolvar_fingerprint")) {
    abort(fn, "`fingerprint` must be the result of qc_fingerprint() (it is %s)",
          describe(fingerprint))
  }
  pic <- picture_args(fn, file, width, height, res)
  main <- check_title(main, fn)
  cur <- fingerprint$curves
  libs <- unique(cur$library)
  cols <- series_colours(length(libs))
  ltys <- rep_len(1:4, length(libs))
  draw <- function() {
    graphics::par(mar = c(4.5, 4.5, 3, 1))
    graphics::plot(NA, xlim = c(0, 1), ylim = c(0, 1), xaxs = "i", yaxs = "i", main = main,
                   xlab = "Share of bins, sorted by signal",
                   ylab = "Cumulative share of the signal")
    graphics::abline(0, 1, lty = 3, col = "grey50")
    for (i in seq_along(libs)) {
      k <- cur$library == libs[i]
      graphics::lines(cur$bins[k], cur$signal[k], col = cols[i], lwd = 2, lty = ltys[i])
    }
    graphics::legend("topleft", bty = "n", col = cols, lwd = 2, lty = ltys, legend = libs)
  }
  invisible(draw_picture(fn, pic, draw))
}
