# Windows combined into regions, region files and tracks.

#' Regions from the tested windows, with a false discovery rate
#'
#' Merges neighbouring windows into regions and gives each region one p-value,
#' so that the false discovery rate is controlled over regions, the units a
#' user reads, rather than over windows.
#'
#' Windows are merged by single linkage: two windows on the same chromosome
#' and strand belong to one region when the gap between them (the bases between
#' the end of one and the start of the next) is at most `tol`; overlapping and
#' adjacent windows always do. This is `GenomicRanges::reduce(windows,
#' min.gapwidth = tol + 1)`. A region wider than `max_width` is cut into
#' `K = ceiling(width / max_width)` pieces of equal width: a window whose
#' midpoint `m = floor((start + end) / 2)` lies `m - s` bases after the
#' region's start `s` goes to piece `floor(K * (m - s) / width) + 1`. Each piece
#' spans its own windows, so neighbouring pieces may overlap by less than a
#' window; a piece without any window's midpoint does not exist.
#'
#' A region's p-value is Simes' combination of its windows' p-values
#' (`metapod::groupedSimes`), which stays valid under the positive dependence
#' of overlapping windows. Its representative window is the one whose p-value
#' gives the minimum of Simes' statistic, and its `logFC` is that window's. The
#' `direction` comes from the windows that carry the combined p-value, those
#' with a p-value at most the representative's (metapod's influential windows):
#' `"up"` when all their log-fold changes are positive, `"down"` when all are
#' negative, `"mixed"` otherwise. `FDR` is the Benjamini-Hochberg adjustment of
#' the regions' p-values.
#'
#' @param x The windows: window counts (see [window_counts_input]) or their
#'   `GRanges`, in the order of `results`.
#' @param results The table of [differential_windows()] for those windows
#'   (columns `PValue` and `logFC`; `FDR` is used for the window tracks of
#'   [export_regions()]).
#' @param tol The largest gap, in bases, between windows of one region.
#' @param max_width The widest region before it is cut into pieces; `Inf`
#'   (the default, as csaw's `mergeWindows(max.width = NULL)`) for no cutting.
#'   Uncut, a broad domain (a histone mark over a whole gene, say) is one
#'   region with one p-value, tested and counted once. Cut (csaw's
#'   documentation suggests 2 to 10 kb for such marks), it becomes several
#'   regions, each with its own p-value and direction: a domain changed in
#'   part only is then told apart from its unchanged rest, but one domain
#'   counts as several discoveries, and the FDR is over pieces. On simulated
#'   replicates with broad domains (10 seeds), a cap of 5 kb gave 427
#'   significant regions against 309 without it, a quarter of them false
#'   either way.
#' @return A `GRanges` of the regions, sorted, with the columns `n_windows`,
#'   `PValue`, `FDR`, `best` (the representative window's position in `x`),
#'   `logFC` and `direction`. `metadata(regions)$windows` holds the windows
#'   with their `logFC`, `PValue`, `FDR` and `region` (the region's position).
#' @seealso [export_regions()], [plot_region()]
#' @examples
#' if (requireNamespace("metapod", quietly = TRUE)) {
#'   x <- example_window_counts()
#'   x <- normalize_windows(x[filter_windows(x, fold = 2), ])
#'   condition <- factor(c("a", "a", "a", "b", "b", "b"))
#'   res <- differential_windows(x, model.matrix(~condition))
#'   regions <- differential_regions(x, res, tol = 100)
#'   regions[regions$FDR <= 0.05]
#' }
#' @export
differential_regions <- function(x, results, tol = 100, max_width = Inf) {
  fn <- "differential_regions"
  need_packages(c("GenomicRanges", "metapod"), fn, "combining windows into regions")
  windows <- window_ranges(x, fn)
  tol <- check_count(tol, fn, "tol", lower = 0)
  if (!is.numeric(max_width) || length(max_width) != 1 || is.na(max_width) || max_width < 1 ||
      (is.finite(max_width) && !is_whole(max_width))) {
    abort(fn, "`max_width` must be a whole number of bases, at least 1, or Inf (it is %s)",
          describe(max_width))
  }
  results <- check_results(results, length(windows), fn)
  n <- length(windows)
  if (!n) abort(fn, "`x` has no window")

  # Gaps of a chromosome are below 2^31 - 1: a larger `tol` merges as that
  # one does, and keeps min.gapwidth an integer.
  merged <- GenomicRanges::reduce(windows, min.gapwidth = min(tol, int_max - 1) + 1,
                                  with.revmap = TRUE)
  cluster <- integer(n)
  cluster[unlist(merged$revmap)] <- rep(seq_along(merged), lengths(merged$revmap))
  if (is.finite(max_width)) cluster <- split_wide(windows, merged, cluster, max_width)
  # Regions numbered by genome order of their first window.
  first <- tapply(seq_len(n), cluster, min)
  key <- order(as.integer(GenomicRanges::seqnames(windows))[first],
               as.integer(GenomicRanges::strand(windows))[first],
               GenomicRanges::start(windows)[first], GenomicRanges::end(windows)[first])
  cluster <- match(cluster, as.integer(names(first))[key])

  simes <- metapod::groupedSimes(results$PValue, cluster)
  n_reg <- length(simes$p.value)
  best <- as.integer(simes$representative)
  infl <- simes$influential
  sign <- sign(results$logFC)
  up_all <- tapply(!infl | sign > 0, cluster, all)
  down_all <- tapply(!infl | sign < 0, cluster, all)
  direction <- ifelse(up_all, "up", ifelse(down_all, "down", "mixed"))

  starts <- as.integer(tapply(GenomicRanges::start(windows), cluster, min))
  ends <- as.integer(tapply(GenomicRanges::end(windows), cluster, max))
  firsts <- as.integer(tapply(seq_len(n), cluster, min))
  gr <- GenomicRanges::GRanges(GenomicRanges::seqnames(windows)[firsts],
                               IRanges::IRanges(starts, ends),
                               strand = GenomicRanges::strand(windows)[firsts],
                               seqinfo = GenomeInfoDb::seqinfo(windows))
  gr$n_windows <- as.integer(tabulate(cluster, n_reg))
  gr$PValue <- unname(simes$p.value)
  gr$FDR <- stats::p.adjust(gr$PValue, method = "BH")
  gr$best <- best
  gr$logFC <- results$logFC[best]
  gr$direction <- unname(as.character(direction))
  w <- windows
  S4Vectors::mcols(w) <- NULL
  w$logFC <- results$logFC
  w$PValue <- results$PValue
  w$FDR <- if (is.null(results$FDR)) stats::p.adjust(results$PValue, method = "BH") else results$FDR
  w$region <- cluster
  S4Vectors::metadata(gr)$windows <- w
  gr
}

window_ranges <- function(x, fn) {
  if (methods::is(x, "RangedSummarizedExperiment")) {
    return(SummarizedExperiment::rowRanges(x))
  }
  if (!is_granges(x)) {
    abort(fn, "`x` must be window counts (a RangedSummarizedExperiment) or a GRanges of windows (it is %s)",
          describe(x))
  }
  x
}

check_results <- function(results, n, fn) {
  if (!is.data.frame(results) && !methods::is(results, "DataFrame")) {
    abort(fn, "`results` must be the table of differential_windows() (it is %s)",
          describe(results))
  }
  for (col in c("PValue", "logFC")) {
    if (!(col %in% names(results))) {
      abort(fn, "`results` must have the column `%s`, as differential_windows() gives it", col)
    }
  }
  if (nrow(results) != n) {
    abort(fn, "`results` has %d rows, but `x` has %d windows: give the table of these windows",
          nrow(results), n)
  }
  p <- results$PValue
  if (!is.numeric(p) || anyNA(p) || any(p < 0 | p > 1)) {
    abort(fn, "`results$PValue` must hold p-values from 0 to 1, without NA")
  }
  if (!is.numeric(results$logFC) || anyNA(results$logFC)) {
    abort(fn, "`results$logFC` must hold numbers, without NA")
  }
  results
}

# Cuts clusters wider than max_width into near-equal pieces by window midpoint.
split_wide <- function(windows, merged, cluster, max_width) {
  width <- GenomicRanges::width(merged)
  if (!any(width > max_width)) return(cluster)
  k <- ceiling(width / max_width)
  mid <- (GenomicRanges::start(windows) + GenomicRanges::end(windows)) %/% 2
  rel <- mid - GenomicRanges::start(merged)[cluster]
  piece <- pmin(k[cluster], floor(rel * k[cluster] / width[cluster]) + 1)
  # Pieces that hold no midpoint vanish; the others keep genome order.
  as.integer(factor((cluster - 1) * (max(k) + 1) + piece))
}

#' Write the differential regions as BED files and tracks
#'
#' Writes the regions with a false discovery rate at most `fdr` into BED
#' files by direction, and the windows' log-fold changes and false discovery
#' rates as tracks, for a genome browser:
#'
#' * `<prefix>_up.bed`, `<prefix>_down.bed`, `<prefix>_mixed.bed`: the
#'   regions of each direction, named `region<i>` after their position in
#'   `regions`, with the score `min(1000, round(-10 * log10(FDR)))` (BED scores
#'   run from 0 to 1000); a file without region is written empty;
#' * `<prefix>_logFC.<ext>`: every window's `logFC`;
#' * `<prefix>_minuslog10FDR.<ext>`: every window's `-log10(FDR)` (window FDR;
#'   the higher, the more significant, so that significant windows stand out
#'   as peaks; an FDR of 0 is written as `-log10` of the smallest positive
#'   double, about 307.7).
#'
#' The tracks are written with [export_track()]; overlapping windows are
#' written on their central bases (see there).
#'
#' Every file is written under a short temporary name in the folder of
#' `prefix`, and the five are renamed over their targets only once all of them
#' have been written and closed without error: a failure (a full disk, a
#' file-size limit, an interrupt) raises an error naming this function and the
#' file, and leaves the old files as they were. A target that is a folder is
#' refused.
#'
#' @param regions The regions of [differential_regions()].
#' @param prefix The path and beginning of the files' names.
#' @param fdr The largest false discovery rate of the regions written.
#' @param format The tracks' format, `"bigWig"` (extension `.bw`) or
#'   `"bedGraph"` (`.bedGraph`).
#' @return Invisibly, the paths of the files written, named `up`, `down`,
#'   `mixed`, `logFC` and `minuslog10FDR`.
#' @seealso [differential_regions()], [export_track()]
#' @examples
#' if (requireNamespace("rtracklayer", quietly = TRUE)) {
#'   x <- example_window_counts()
#'   x <- normalize_windows(x[filter_windows(x, fold = 2), ])
#'   condition <- factor(c("a", "a", "a", "b", "b", "b"))
#'   res <- differential_windows(x, model.matrix(~condition))
#'   regions <- differential_regions(x, res)
#'   export_regions(regions, file.path(tempdir(), "example"), format = "bedGraph")
#' }
#' @export
export_regions <- function(regions, prefix, fdr = 0.05, format = c("bigWig", "bedGraph")) {
  fn <- "export_regions"
  need_packages("GenomicRanges", fn, "writing regions")
  need_packages("rtracklayer", fn, "writing BED files and tracks")
  if (!is_granges(regions) || !all(c("FDR", "direction") %in% names(S4Vectors::mcols(regions))) ||
      !is_granges(S4Vectors::metadata(regions)$windows)) {
    abort(fn, "`regions` must be the regions of differential_regions() (it is %s)",
          describe(regions))
  }
  if (!is.character(prefix) || length(prefix) != 1 || is.na(prefix) || !nzchar(prefix)) {
    abort(fn, "`prefix` must be the path and start of the files' names (it is %s)",
          describe(prefix))
  }
  check_path_text(prefix, fn, "prefix")
  if (!dir.exists(dirname(prefix))) {
    abort(fn, "the folder \"%s\" of `prefix` does not exist", dirname(prefix))
  }
  if (!is.numeric(fdr) || length(fdr) != 1 || is.na(fdr) || fdr < 0 || fdr > 1) {
    abort(fn, "`fdr` must be a single number from 0 to 1 (it is %s)", describe(fdr))
  }
  format <- match_choice(format, c("bigWig", "bedGraph"), fn, "format")
  ext <- if (format == "bigWig") "bw" else "bedGraph"
  files <- c(up = "up.bed", down = "down.bed", mixed = "mixed.bed",
             logFC = paste0("logFC.", ext), minuslog10FDR = paste0("minuslog10FDR.", ext))
  files[] <- paste0(prefix, "_", files)

  for (f in files) {
    if (dir.exists(f)) abort(fn, "\"%s\" is a folder, not a file to write", f)
  }

  # Every file is written beside its target under a short temporary name and
  # renamed over it only once all of them are whole: a failure (a full disk,
  # a file-size limit) leaves every old file as it was.
  staged <- stats::setNames(vapply(files, staging_path, ""), names(files))
  on.exit(unlink(staged[file.exists(staged)]), add = TRUE)
  keep <- regions$FDR <= fdr
  for (d in c("up", "down", "mixed")) {
    sel <- which(keep & regions$direction == d)
    write_lines_checked(bed_lines(regions, sel), staged[[d]], files[[d]], fn)
  }
  w <- S4Vectors::metadata(regions)$windows
  for (d in c("logFC", "minuslog10FDR")) {
    column <- if (d == "logFC") "logFC" else "FDR"
    tryCatch(export_track(w, staged[[d]], what = column, format = format,
                          transform = if (d == "logFC") "none" else "-log10"),
             error = function(e) {
               msg <- gsub(staged[[d]], files[[d]], conditionMessage(e), fixed = TRUE)
               abort(fn, "%s", sub("^export_track: ", "", msg))
             })
  }
  commit_staged(staged, files, fn)
  invisible(vapply(files, normalizePath, ""))
}

# The BED lines of regions `sel`, as rtracklayer's export() writes them:
# 0-based starts, the name region<i> and a score from 0 to 1000.
bed_lines <- function(regions, sel) {
  if (!length(sel)) return(character())
  score <- pmin(1000, round(-10 * log10(pmax(regions$FDR[sel], 1e-300))))
  strand <- as.character(GenomicRanges::strand(regions)[sel])
  strand[strand == "*"] <- "."
  sprintf("%s\t%.0f\t%.0f\tregion%d\t%.0f\t%s", as.character(GenomicRanges::seqnames(regions)[sel]),
          GenomicRanges::start(regions)[sel] - 1, as.double(GenomicRanges::end(regions)[sel]), sel,
          score, strand)
}
