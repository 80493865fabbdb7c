# How long the fragments are: the strand cross-correlation of single reads,
# with the coefficients the field reports (NSC, RSC), and the lengths of
# paired fragments as deeptools' bamPEFragmentSize summarises them.

#' Fragment length by strand cross-correlation
#'
#' Reads of a fragment start at its two ends on opposite strands: the
#' forward reads' 5' ends (their first bases) and the reverse reads' 5' ends
#' lie a fragment's length apart. For each shift `d` from 0 to the scan's
#' `max_shift`, the cross-correlation is the Pearson correlation, over every
#' position `x` of every chromosome of length `L` with `x + d <= L`
#' (0-based), of `f(x)`, the forward reads starting at `x`, with `r(x + d)`,
#' the reverse reads ending at `x + d` (their last base plus one): at the
#' fragment length `d` the pairs of ends meet. The positions of all
#' chromosomes are pooled into one correlation.
#'
#' The fragment length is the shift of the largest correlation outside
#' `exclude` (by default from 0 to the read length plus 10, where the
#' "phantom" peak of reads' mappability lies, at the read length). The
#' normalised strand coefficient `NSC` is that correlation over the smallest
#' of all shifts; the relative strand coefficient `RSC` is its excess over
#' the smallest, relative to that of the correlation at the read length
#' (ENCODE's guidelines take NSC above 1.05 and RSC above 0.8 as signs of a
#' good enrichment). Both assume the smallest correlation is positive, as the
#' background of a genome's reads makes it: where it is not (sparse reads,
#' or shifts far past the fragments on a small genome), they are `NA`. The
#' read length is the median aligned length of the library's reads.
#'
#' For paired-end data ([qc_scan()] with `paired = TRUE`) the fragments'
#' own lengths are summarised as deeptools' `bamPEFragmentSize` does
#' (`fragments`: the smallest, the quartiles, the mean, the median, the
#' largest, the standard deviation, the median absolute deviation and the
#' 10th to 99th percentiles, by numpy's linear interpolation), here over
#' every fragment read, and the cross-correlation is that of the fragments'
#' two ends.
#'
#' @param x The result of [qc_scan()].
#' @param exclude `NULL`, or two whole numbers: the shifts from `exclude[1]`
#'   to `exclude[2]` are not taken as the fragment length.
#' @return A list of class `tolvar_fragment`: `summary` (a data frame, a row
#'   per library: `fragment_length`, `read_length`, `cc_fragment`,
#'   `cc_read`, `cc_min`, `NSC`, `RSC`), `cross_correlation` (a data frame of
#'   `library`, `shift` and `correlation`) and, for paired data, `fragments`
#'   (a data frame, a row per library).
#' @seealso [plot_cross_correlation()], [qc_scan()]
#' @examples
#' qc <- qc_scan(demo_files()$replicates, max_shift = 400)
#' qc_fragment_length(qc)$summary
#' @export
qc_fragment_length <- function(x, exclude = NULL) {
  fn <- "qc_fragment_length"
  if (!inherits(x, "tolvar_qc")) abort(fn, "`x` must be the result of qc_scan() (it is %s)",
                                       describe(x))
  if (!is.null(exclude) && (!is.numeric(exclude) || length(exclude) != 2 || anyNA(exclude) ||
                            any(!is_whole(exclude)) || exclude[1] > exclude[2])) {
    abort(fn, "`exclude` must be NULL or two whole numbers, the first not above the second (it is %s)",
          describe(exclude))
  }
  shifts <- seq(0, x$max_shift)
  rows <- list()
  curves <- list()
  for (lib in x$libraries) {
    est <- fragment_estimate(x$cross[[lib]], x$lengths[, lib], exclude)
    rows[[lib]] <- data.frame(library = lib, est$summary, stringsAsFactors = FALSE)
    curves[[lib]] <- data.frame(library = lib, shift = shifts, correlation = est$cc,
                                stringsAsFactors = FALSE)
  }
  out <- list(summary = do.call(rbind, rows), cross_correlation = do.call(rbind, curves))
  rownames(out$summary) <- rownames(out$cross_correlation) <- NULL
  if (x$paired) {
    out$fragments <- do.call(rbind, lapply(x$libraries, function(lib) {
      fragment_summary(lib, x$lengths[, lib], x$length_sum[[lib]])
    }))
  }
  structure(out, class = "tolvar_fragment")
}

# The fragment length of one cross-correlation (the scan's sums) and a
# histogram of read lengths, with the coefficients.
fragment_estimate <- function(s, lengths, exclude = NULL) {
  shifts <- seq_len(nrow(s)) - 1
  cc <- cross_correlation_of(s)
  read_length <- histogram_median(lengths)
  ex <- if (is.null(exclude)) c(0, read_length + 10) else exclude
  allowed <- which((shifts < ex[1] | shifts > ex[2]) & is.finite(cc))
  best <- if (length(allowed)) allowed[which.max(cc[allowed])] else NA_integer_
  cc_min <- if (any(is.finite(cc))) min(cc[is.finite(cc)]) else NA_real_
  cc_frag <- if (is.na(best)) NA_real_ else cc[best]
  cc_read <- if (!is.na(read_length) && read_length < nrow(s)) cc[read_length + 1] else NA_real_
  list(cc = cc, summary = data.frame(
    fragment_length = if (is.na(best)) NA_real_ else shifts[best], read_length = read_length,
    cc_fragment = cc_frag, cc_read = cc_read, cc_min = cc_min,
    NSC = if (isTRUE(cc_min > 0)) cc_frag / cc_min else NA_real_,
    RSC = if (isTRUE(cc_min > 0)) (cc_frag - cc_min) / (cc_read - cc_min) else NA_real_))
}

# read_bins and window_counts with extend = "estimate": a first pass over the
# files for their strand cross-correlation (reads as aligned, on both
# strands, through the call's other filters), the files' sums pooled into
# one curve, and its fragment length put into the call's options.
estimated_extend <- function(fn, input, lay, opt, max_shift = 1000) {
  if (opt$paired) {
    abort(fn, "`extend = \"estimate\"` estimates the fragments of single reads: pairs (`paired = TRUE`) give their own")
  }
  res <- qc_pass(fn, input, lay, opt$settings, max_shift)
  pooled <- Reduce(`+`, res$cross)
  colnames(pooled) <- c("n", "sf", "sff", "sr", "srr", "sfr")
  est <- fragment_estimate(pooled, rowSums(res$lengths))$summary
  if (is.na(est$fragment_length) || est$fragment_length >= max_shift) {
    abort(fn, paste("`extend = \"estimate\"` found no fragment length: the reads' strand",
                    "cross-correlation has no peak from the read length (%s) to %.0f bases;",
                    "give `extend` a number"), format(est$read_length), max_shift)
  }
  opt$extend <- est$fragment_length
  opt$settings$extend <- est$fragment_length
  opt
}

# The correlation of each shift from the scan's sums.
cross_correlation_of <- function(s) {
  n <- s[, "n"]
  num <- n * s[, "sfr"] - s[, "sf"] * s[, "sr"]
  den <- sqrt((n * s[, "sff"] - s[, "sf"]^2) * (n * s[, "srr"] - s[, "sr"]^2))
  ifelse(den > 0, num / den, NA_real_)
}

# The median of values given as a histogram over 0, 1, ... (numpy's median:
# the mean of the two middle values of an even count).
histogram_median <- function(h) {
  unname(histogram_quantile(h, 0.5))
}

# numpy's percentile (linear interpolation between order statistics) of the
# values a histogram over 0, 1, ... counts.
histogram_quantile <- function(h, p) {
  n <- sum(h)
  if (n == 0) return(rep(NA_real_, length(p)))
  at <- cumsum(h)
  # The k-th value from 0 is the number of bins whose counts end at or
  # before k.
  value <- function(k) findInterval(k, at)
  pos <- p * (n - 1)
  lo <- floor(pos)
  hi <- ceiling(pos)
  vlo <- value(lo)
  vhi <- value(hi)
  vlo + (vhi - vlo) * (pos - lo)
}

# bamPEFragmentSize's summary of fragment lengths, from their histogram.
fragment_summary <- function(lib, h, total) {
  n <- sum(h)
  v <- seq_along(h) - 1
  mean <- if (n) total / n else NA_real_
  sd <- if (n) sqrt(sum(h * (v - mean)^2) / n) else NA_real_
  med <- histogram_quantile(h, 0.5)
  # The median absolute deviation: the distances' own median, by weight.
  mad <- if (n) {
    d <- abs(v[h > 0] - med)
    o <- order(d)
    weighted_quantile(d[o], h[h > 0][o], 0.5)
  } else NA_real_
  q <- histogram_quantile(h, c(0.1, 0.2, 0.25, 0.3, 0.4, 0.6, 0.7, 0.75, 0.8, 0.9, 0.99))
  data.frame(library = lib, sample_size = n, min = if (n) min(v[h > 0]) else NA_real_,
             qtile25 = q[3], mean = mean, median = med, qtile75 = q[8],
             max = if (n) max(v[h > 0]) else NA_real_, std = sd, mad = mad,
             qtile10 = q[1], qtile20 = q[2], qtile30 = q[4], qtile40 = q[5], qtile60 = q[6],
             qtile70 = q[7], qtile80 = q[9], qtile90 = q[10], qtile99 = q[11],
             stringsAsFactors = FALSE)
}

# numpy's percentile of sorted values each repeated `w` times.
weighted_quantile <- function(values, w, p) {
  n <- sum(w)
  at <- cumsum(w)
  pos <- p * (n - 1)
  lo <- values[findInterval(floor(pos), at) + 1]
  hi <- values[findInterval(ceiling(pos), at) + 1]
  lo + (hi - lo) * (pos - floor(pos))
}

#' Strand cross-correlation of libraries
#'
#' Draws the cross-correlation of [qc_fragment_length()] against the shift
#' for each library, marking each library's fragment length (solid) and read
#' length (dotted), with its NSC and RSC in the legend.
#'
#' See the Pictures section of [plot_ma()] for `file`, `width`, `height` and
#' `res`.
#'
#' @param fragment The result of [qc_fragment_length()].
#' @param file `NULL` for the current device, or a `.png`, `.pdf` or `.svg`
#'   file.
#' @param width,height,res The picture's size in pixels and its pixels per
#'   inch.
#' @param main The title.
#' @return Invisibly, the full path of the file, or `NULL`.
#' @seealso [qc_fragment_length()]
#' @examples
#' qc <- qc_scan(demo_files()$replicates, max_shift = 400)
#' plot_cross_correlation(qc_fragment_length(qc), file.path(tempdir(), "cc.png"))
#' @export
plot_cross_correlation <- function(fragment, file = NULL, width = 800, height = 550, res = 100,
                                   main = "Strand cross-correlation") {
  fn <- "plot_cross_correlation"
  if (!inherits(fragment, "tolvar_fragment")) {
    abort(fn, "`fragment` must be the result of qc_fragment_length() (it is %s)",
          describe(fragment))
  }
  pic <- picture_args(fn, file, width, height, res)
  main <- check_title(main, fn)
  cc <- fragment$cross_correlation
  s <- fragment$summary
  cols <- series_colours(nrow(s))
  draw <- function() {
    graphics::par(mar = c(4.5, 4.5, 3, 1))
    yl <- range(cc$correlation, na.rm = TRUE)
    if (!all(is.finite(yl))) yl <- c(0, 1)
    # Room above the curves for the legend.
    yl[2] <- yl[2] + diff(yl) * (0.12 * nrow(s) + 0.1)
    graphics::plot(NA, xlim = range(cc$shift), ylim = yl, main = main,
                   xlab = "Shift between the strands' 5' ends (bases)",
                   ylab = "Cross-correlation")
    for (i in seq_len(nrow(s))) {
      k <- cc$library == s$library[i]
      graphics::lines(cc$shift[k], cc$correlation[k], col = cols[i], lwd = 2)
      graphics::abline(v = s$fragment_length[i], col = cols[i], lty = 1)
      graphics::abline(v = s$read_length[i], col = cols[i], lty = 3)
    }
    graphics::legend("top", bty = "n", col = cols, lwd = 2, ncol = if (nrow(s) > 4) 2 else 1,
                     cex = 0.85,
                     legend = sprintf("%s: fragment %s, NSC %.2f, RSC %.2f", s$library,
                                      format(s$fragment_length), s$NSC, s$RSC))
  }
  invisible(draw_picture(fn, pic, draw))
}
