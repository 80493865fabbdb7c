# Depth and coverage: whether a library is sequenced deeply enough (the
# saturation of its halves' agreement) and how well it covers a motif's
# sites, with their pictures.

#' Saturation: do two halves of a library agree, and would more reads help?
#'
#' [qc_scan()] splits every library's reads at random (see its Random draws)
#' into two halves, and each half into ten parts. At each share of the depth
#' `f` = 0.1, 0.2, ..., 1, the two halves hold `f / 2` of the reads each;
#' their agreement is the Pearson correlation, over the bins holding any of
#' the library's reads, of `log2(1 + count)` of the two halves. It rises
#' with the depth and levels off once the library is deep enough for its
#' bins.
#'
#' The correlation a library of the full depth would have with a replicate
#' of its own depth, and one of `m` times the depth, is extrapolated from
#' the halves' correlation `r` at full depth by the Spearman-Brown formula:
#' a library of `k` times a half's reads correlates with another such as
#' `k r / (1 + (k - 1) r)`, `k = 2 m`. The formula holds for counts whose
#' noise falls as the reads grow, as sampling noise does; a library whose
#' halves correlate little at full depth gains most from more reads.
#'
#' @param x The result of [qc_scan()] with `saturation = TRUE`.
#' @param depths The multiples of the full depth extrapolated to.
#' @return A list of class `tolvar_saturation`: `curve` (a data frame of
#'   `library`, `fraction`, `reads` (the reads of both halves) and
#'   `correlation`) and `extrapolated` (a data frame of `library`, `depth`
#'   (multiples of the library's depth) and `correlation`).
#' @seealso [plot_saturation()], [qc_scan()]
#' @examples
#' qc <- qc_scan(demo_files()$replicates, bin_size = 2000, max_shift = 300)
#' qc_saturation(qc)$extrapolated
#' @export
qc_saturation <- function(x, depths = c(1, 2, 4)) {
  fn <- "qc_saturation"
  if (!inherits(x, "tolvar_qc")) abort(fn, "`x` must be the result of qc_scan() (it is %s)",
                                       describe(x))
  if (is.null(x$saturation)) {
    abort(fn, "`x` has no saturation counts: run qc_scan() with `saturation = TRUE`")
  }
  if (!is.numeric(depths) || !length(depths) || anyNA(depths) || any(depths <= 0)) {
    abort(fn, "`depths` must be positive numbers (it is %s)", describe(depths))
  }
  curve <- list()
  extra <- list()
  for (lib in x$libraries) {
    s <- x$saturation[[lib]]
    half <- function(h, j) rowSums(s[, 2 * (seq_len(j) - 1) + h + 1, drop = FALSE])
    any_read <- rowSums(s) > 0
    r <- numeric(10)
    reads <- numeric(10)
    for (j in 1:10) {
      a <- half(0, j)[any_read]
      b <- half(1, j)[any_read]
      reads[j] <- sum(s[, seq_len(2 * j)])
      r[j] <- if (length(a) > 1 && stats::sd(a) > 0 && stats::sd(b) > 0) {
        stats::cor(log2(1 + a), log2(1 + b))
      } else NA_real_
    }
    curve[[lib]] <- data.frame(library = lib, fraction = (1:10) / 10, reads = reads,
                               correlation = r, stringsAsFactors = FALSE)
    k <- 2 * depths
    extra[[lib]] <- data.frame(library = lib, depth = depths,
                               correlation = k * r[10] / (1 + (k - 1) * r[10]),
                               stringsAsFactors = FALSE)
  }
  out <- list(curve = do.call(rbind, curve), extrapolated = do.call(rbind, extra))
  rownames(out$curve) <- rownames(out$extrapolated) <- NULL
  structure(out, class = "tolvar_saturation")
}

#' Coverage of a motif's sites
#'
#' The share of the motif sites given to [qc_scan()] (as [motif_sites()]
#' finds them, such as the CG dinucleotides of a methylation or
#' restriction-site assay) that at least 1, 2, 5, 10 and 20 reads cover, a
#' read covering a site when it holds the site's first base (after
#' `extend`).
#'
#' @param x The result of [qc_scan()] with `sites`.
#' @param at_least The numbers of reads.
#' @return A list of class `tolvar_site_coverage`: `summary` (a data frame,
#'   a row per library, with `sites`, the mean reads per site and a column
#'   `at_least_k` of the share of sites with at least `k` reads for each `k`)
#'   and `curve` (a data frame of `library`, `reads` (1, 2, ...) and `share`,
#'   the share of sites with at least that many).
#' @seealso [plot_site_coverage()], [qc_scan()]
#' @examples
#' files <- demo_files()
#' sites <- motif_sites(files$fasta, "CG")
#' qc <- qc_scan(files$replicates, sites = sites, max_shift = 300)
#' qc_site_coverage(qc)$summary
#' @export
qc_site_coverage <- function(x, at_least = c(1, 2, 5, 10, 20)) {
  fn <- "qc_site_coverage"
  if (!inherits(x, "tolvar_qc")) abort(fn, "`x` must be the result of qc_scan() (it is %s)",
                                       describe(x))
  if (is.null(x$site_coverage)) abort(fn, "`x` has no site coverage: give qc_scan() the `sites`")
  h <- x$site_coverage
  top <- nrow(h) - 1
  if (!is.numeric(at_least) || !length(at_least) || anyNA(at_least) ||
      any(!is_whole(at_least)) || any(at_least < 1 | at_least > top)) {
    abort(fn, "`at_least` must be whole numbers from 1 to %d (it is %s)", top, describe(at_least))
  }
  rows <- list()
  curves <- list()
  for (lib in x$libraries) {
    n <- sum(h[, lib])
    atl <- rev(cumsum(rev(h[, lib])))  # sites with at least k reads, k = 0..top
    share <- if (n > 0) atl / n else rep(NA_real_, length(atl))
    row <- data.frame(library = lib, sites = n,
                      mean_reads = if (n > 0) sum(h[, lib] * (0:top)) / n else NA_real_,
                      stringsAsFactors = FALSE)
    for (k in at_least) row[[paste0("at_least_", k)]] <- share[k + 1]
    rows[[lib]] <- row
    upto <- max(c(at_least, which(h[, lib] > 0) - 1, 1))
    curves[[lib]] <- data.frame(library = lib, reads = seq_len(upto), share = share[seq_len(upto) + 1],
                                stringsAsFactors = FALSE)
  }
  out <- list(summary = do.call(rbind, rows), curve = do.call(rbind, curves))
  rownames(out$summary) <- rownames(out$curve) <- NULL
  structure(out, class = "tolvar_site_coverage")
}

#' Saturation curves of libraries
#'
#' Draws the halves' correlation of [qc_saturation()] against the reads of
#' each half for each library, and as open points the extrapolated
#' correlations of a library of its full depth (and beyond) with a replicate
#' of its own depth, at that depth.
#'
#' See the Pictures section of [plot_ma()] for `file`, `width`, `height` and
#' `res`.
#'
#' @param saturation The result of [qc_saturation()].
#' @param file `NULL` for the current device, or a `.png`, `.pdf` or `.svg`
#'   file.
#' @param width,height,res The picture's size in pixels and its pixels per
#'   inch.
#' @param main The title.
#' @return Invisibly, the full path of the file, or `NULL`.
#' @seealso [qc_saturation()]
#' @examples
#' qc <- qc_scan(demo_files()$replicates, bin_size = 2000, max_shift = 300)
#' plot_saturation(qc_saturation(qc), file.path(tempdir(), "saturation.png"))
#' @export
plot_saturation <- function(saturation, file = NULL, width = 800, height = 550, res = 100,
                            main = "Saturation: agreement of random halves") {
  fn <- "plot_saturation"
  if (!inherits(saturation, "tolvar_saturation")) {
    abort(fn, "`saturation` must be the result of qc_saturation() (it is %s)",
          describe(saturation))
  }
  pic <- picture_args(fn, file, width, height, res)
  main <- check_title(main, fn)
  cur <- saturation$curve
  ex <- saturation$extrapolated
  libs <- unique(cur$library)
  cols <- series_colours(length(libs))
  full <- stats::setNames(cur$reads[cur$fraction == 1], cur$library[cur$fraction == 1])
  draw <- function() {
    graphics::par(mar = c(4.5, 4.5, 3, 1))
    # A half holds half the reads; the open points are libraries of the full
    # depth and beyond, against a replicate of their own depth.
    xr <- c(0, max(c(cur$reads / 2, full[ex$library] * ex$depth), na.rm = TRUE))
    yr <- range(c(cur$correlation, ex$correlation, 0, 1), na.rm = TRUE)
    graphics::plot(NA, xlim = xr, ylim = yr, main = main, xaxt = "n",
                   xlab = "Reads of each half (open points: of a library and its replicate)",
                   ylab = "Correlation of the halves' log counts")
    at <- pretty(xr)
    graphics::axis(1, at = at, labels = format(at, big.mark = ",", scientific = FALSE, trim = TRUE))
    for (i in seq_along(libs)) {
      k <- cur$library == libs[i]
      graphics::lines(cur$reads[k] / 2, cur$correlation[k], col = cols[i], lwd = 2, type = "b",
                      pch = 19, cex = 0.7)
      e <- ex$library == libs[i]
      graphics::points(full[[libs[i]]] * ex$depth[e], ex$correlation[e], col = cols[i], pch = 1,
                       cex = 1.3, lwd = 2)
    }
    graphics::legend("bottomright", bty = "n", col = cols, lwd = 2, pch = 19, legend = libs)
    graphics::mtext("open points: a replicate of the full depth and beyond (Spearman-Brown)",
                    side = 3, line = 0.3, cex = 0.8)
  }
  invisible(draw_picture(fn, pic, draw))
}

#' Coverage of motif sites, library by library
#'
#' Draws the share of sites covered by at least `k` reads against `k`, from
#' [qc_site_coverage()], for each library.
#'
#' See the Pictures section of [plot_ma()] for `file`, `width`, `height` and
#' `res`.
#'
#' @param coverage The result of [qc_site_coverage()].
#' @param file `NULL` for the current device, or a `.png`, `.pdf` or `.svg`
#'   file.
#' @param width,height,res The picture's size in pixels and its pixels per
#'   inch.
#' @param main The title.
#' @return Invisibly, the full path of the file, or `NULL`.
#' @seealso [qc_site_coverage()]
#' @examples
#' files <- demo_files()
#' qc <- qc_scan(files$replicates, sites = motif_sites(files$fasta, "CG"), max_shift = 300)
#' plot_site_coverage(qc_site_coverage(qc), file.path(tempdir(), "sites.png"))
#' @export
plot_site_coverage <- function(coverage, file = NULL, width = 800, height = 550, res = 100,
                               main = "Coverage of the motif's sites") {
  fn <- "plot_site_coverage"
  if (!inherits(coverage, "tolvar_site_coverage")) {
    abort(fn, "`coverage` must be the result of qc_site_coverage() (it is %s)",
          describe(coverage))
  }
  pic <- picture_args(fn, file, width, height, res)
  main <- check_title(main, fn)
  cur <- coverage$curve
  libs <- unique(cur$library)
  cols <- series_colours(length(libs))
  draw <- function() {
    graphics::par(mar = c(4.5, 4.5, 3, 1))
    graphics::plot(NA, xlim = range(cur$reads), ylim = c(0, 1), log = if (max(cur$reads) > 20) "x" else "",
                   main = main, xlab = "Reads covering a site, at least",
                   ylab = "Share of sites")
    for (i in seq_along(libs)) {
      k <- cur$library == libs[i]
      graphics::lines(cur$reads[k], cur$share[k], col = cols[i], lwd = 2)
    }
    graphics::abline(v = c(1, 5, 10, 20), lty = 3, col = "grey60")
    graphics::legend("topright", bty = "n", col = cols, lwd = 2, legend = libs)
  }
  invisible(draw_picture(fn, pic, draw))
}
