# Pictures of a differential analysis (base graphics, drawn through
# draw_picture: the current device, or a PNG, PDF or SVG file).

#' MA plot of the tested windows
#'
#' Plots each window's log-fold change against its abundance (`logCPM`), the
#' windows with a false discovery rate at most `fdr` in colour (vermillion
#' up, blue down: colours told apart under colour blindness), the others
#' grey; a horizontal line marks no change.
#'
#' @section Pictures:
#' Every plot function of the package draws on the current device when
#' `file` is `NULL` (an open device, a knitr chunk, or the session's default
#' device), and otherwise writes the file in the format its extension names:
#' `.png`, `.pdf` or `.svg`. `width` and `height` are in pixels at `res`
#' pixels per inch (a PDF or SVG file is `width / res` by `height / res`
#' inches). The file is written beside the target under a temporary name and
#' moved over it only once the picture is drawn and written whole: a picture
#' that cannot be drawn (too small for its margins, say) or written (a full
#' disk) is an error, and an existing file of that name is left as it was.
#'
#' @param results The table of [differential_windows()].
#' @param file `NULL` to draw on the current device, or the `.png`, `.pdf` or
#'   `.svg` file to write.
#' @param fdr The largest window FDR drawn as significant.
#' @param width,height The picture's size in pixels.
#' @param res Pixels per inch.
#' @param main The title.
#' @return Invisibly, the full path of the file, or `NULL` when drawn on the
#'   current device.
#' @seealso [plot_region()]
#' @examples
#' if (requireNamespace("edgeR", quietly = TRUE)) {
#'   x <- example_window_counts()
#'   x <- normalize_windows(x[filter_windows(x, fold = 2), ])
#'   condition <- factor(c("a", "a", "a", "b", "b", "b"))
#'   res <- differential_windows(x, model.matrix(~condition))
#'   plot_ma(res, file.path(tempdir(), "ma.png"))
#'   plot_ma(res, file.path(tempdir(), "ma.pdf"))
#' }
#' @export
plot_ma <- function(results, file = NULL, fdr = 0.05, width = 800, height = 600, res = 100,
                    main = "Windows: log-fold change against abundance") {
  fn <- "plot_ma"
  if (!is.data.frame(results) || !all(c("logFC", "logCPM", "FDR") %in% names(results))) {
    abort(fn, "`results` must be the table of differential_windows() (it is %s)", describe(results))
  }
  pic <- picture_args(fn, file, width, height, res)
  if (!is.numeric(fdr) || length(fdr) != 1 || is.na(fdr) || fdr < 0 || fdr > 1) {
    abort(fn, "`fdr` must be a single number from 0 to 1 (it is %s)", describe(fdr))
  }
  main <- check_title(main, fn)
  up_col <- okabe_ito()[6]
  down_col <- okabe_ito()[5]
  sig <- !is.na(results$FDR) & results$FDR <= fdr
  col <- ifelse(sig & results$logFC > 0, up_col,
                ifelse(sig & results$logFC < 0, down_col, "#9E9E9E80"))
  # Significant windows last, so that the grey cloud does not hide them.
  o <- order(sig)
  draw <- function() {
    graphics::plot(results$logCPM[o], results$logFC[o], pch = 16, cex = 0.5, col = col[o],
                   xlab = "Average log2 counts per million", ylab = "log2 fold change",
                   main = main)
    graphics::abline(h = 0, lty = 2)
    graphics::legend("topright", bty = "n", pch = 16, col = c(up_col, down_col, "#9E9E9E"),
                     legend = c(sprintf("up (FDR <= %g): %d", fdr, sum(sig & results$logFC > 0)),
                                sprintf("down: %d", sum(sig & results$logFC < 0)),
                                sprintf("not significant: %d", sum(!sig))))
  }
  invisible(draw_picture(fn, pic, draw))
}

#' Normalised counts of one region, library by library
#'
#' Draws the windows of one region and `flank` bases on each side along the
#' genome: for each library, its counts per million, normalised by the
#' library's effective size (`totals * norm.factors`), as a line through the
#' windows' midpoints, coloured by condition. The region is shaded and its
#' bounds marked, the flanks are labelled, and the x axis spans the region
#' and both flanks (cut at the chromosome's ends) even where no window of `x`
#' lies, as after [filter_windows()]: the lines break where windows are
#' missing, and a tick under the axis marks each window shown.
#'
#' See the Pictures section of [plot_ma()] for `file`, `width`, `height` and
#' `res`.
#'
#' @param x Window counts (see [window_counts_input]), the windows the
#'   regions were made from.
#' @param regions The regions of [differential_regions()].
#' @param region Which region: its position in `regions`.
#' @param group The libraries' conditions: a factor (or vector) with one value
#'   per library of `x`.
#' @param file `NULL` to draw on the current device, or the `.png`, `.pdf` or
#'   `.svg` file to write.
#' @param flank Bases shown on each side of the region, at most the length of
#'   its chromosome.
#' @param width,height The picture's size in pixels.
#' @param res Pixels per inch.
#' @return Invisibly, the full path of the file, or `NULL` when drawn on the
#'   current device.
#' @seealso [plot_ma()], [differential_regions()]
#' @examples
#' if (requireNamespace("metapod", quietly = TRUE)) {
#'   x <- example_window_counts()
#'   x <- normalize_windows(x[filter_windows(x, fold = 2), ])
#'   condition <- factor(c("a", "a", "a", "b", "b", "b"))
#'   res <- differential_windows(x, model.matrix(~condition))
#'   regions <- differential_regions(x, res)
#'   plot_region(x, regions, which.min(regions$PValue), condition,
#'               file.path(tempdir(), "region.png"))
#' }
#' @export
plot_region <- function(x, regions, region, group, file = NULL, flank = 500, width = 900,
                        height = 500, res = 100) {
  fn <- "plot_region"
  input <- window_input(x, fn)
  if (!is_granges(regions) || !("PValue" %in% names(S4Vectors::mcols(regions)))) {
    abort(fn, "`regions` must be the regions of differential_regions() (it is %s)", describe(regions))
  }
  region <- check_count(region, fn, "region", upper = length(regions),
                        what = "a position in `regions`")
  if (length(group) != ncol(input$counts) || anyNA(group)) {
    abort(fn, "`group` must give one condition per library of `x` (%d; it is %s)",
          ncol(input$counts), describe(group))
  }
  pic <- picture_args(fn, file, width, height, res)
  group <- factor(group)
  r <- regions[region]
  chr <- as.character(GenomicRanges::seqnames(r))
  r_start <- as.double(GenomicRanges::start(r))
  r_end <- as.double(GenomicRanges::end(r))
  chr_len <- unname(GenomeInfoDb::seqlengths(r)[chr])
  flank <- check_count(flank, fn, "flank", lower = 0,
                       upper = if (is.na(chr_len)) int_max else chr_len,
                       what = if (is.na(chr_len)) NULL
                              else sprintf("at most the length of %s", chr))
  # In doubles and cut to the chromosome: a flank as long as the chromosome
  # must not overflow the integers of the ranges.
  lo <- max(1, r_start - flank)
  hi <- if (is.na(chr_len)) r_end + flank else min(chr_len, r_end + flank)
  windows <- SummarizedExperiment::rowRanges(x)
  on_chr <- which(as.character(GenomicRanges::seqnames(windows)) == chr)
  w_start <- as.double(GenomicRanges::start(windows)[on_chr])
  w_end <- as.double(GenomicRanges::end(windows)[on_chr])
  hit <- on_chr[w_end >= lo & w_start <= hi]
  if (!length(hit)) {
    abort(fn, "no window of `x` lies in region %d: give the windows the regions were made from",
          region)
  }
  hit <- hit[order(GenomicRanges::start(windows)[hit])]
  starts <- as.double(GenomicRanges::start(windows)[hit])
  ends <- as.double(GenomicRanges::end(windows)[hit])
  mid <- (starts + ends) / 2
  eff <- input$totals * input$norm.factors
  cpm <- sweep(input$counts[hit, , drop = FALSE], 2, eff / 1e6, "/")
  # A line breaks where windows are missing: an NA row between two windows
  # that do not overlap or touch.
  gap <- which(starts[-1] > ends[-length(ends)] + 1)
  if (length(gap)) {
    at <- sort(c(seq_along(mid), gap + 0.5))
    row <- match(at, seq_along(mid))
    mid <- mid[row]
    cpm <- cpm[row, , drop = FALSE]
  }
  colours <- series_colours(nlevels(group))
  cols <- colours[as.integer(group)]
  fdr <- if (is.null(r$FDR)) NA else r$FDR
  draw <- function() {
    ymax <- max(cpm, 0, na.rm = TRUE)
    graphics::plot(NA, xlim = c(lo, hi), ylim = c(0, ymax * 1.12 + 1e-9),
                   xlab = sprintf("%s (bases)", chr), ylab = "Counts per million (normalised)",
                   main = sprintf("Region %d: %s:%.0f-%.0f, FDR %.3g", region, chr, r_start,
                                  r_end, fdr))
    usr <- graphics::par("usr")
    graphics::rect(r_start, usr[3], r_end, usr[4], col = "#F0E44240", border = NA)
    graphics::abline(v = c(r_start, r_end), lty = 2, col = "grey30")
    graphics::matlines(mid, cpm, lty = 1, lwd = 2, col = cols)
    graphics::rug(mid[!is.na(mid) & mid >= lo & mid <= hi], ticksize = 0.02, col = "grey40")
    label_y <- ymax * 1.08
    if (r_start > lo) graphics::text((lo + r_start) / 2, label_y, "flank", col = "grey30", cex = 0.85)
    if (r_end < hi) graphics::text((r_end + hi) / 2, label_y, "flank", col = "grey30", cex = 0.85)
    graphics::text((r_start + r_end) / 2, label_y, "region", cex = 0.85)
    graphics::legend("topright", bty = "n", lwd = 2, col = colours, legend = levels(group),
                     inset = c(0, 0.08))
  }
  invisible(draw_picture(fn, pic, draw))
}

# A title: a single string (or NULL for none).
check_title <- function(main, fn, arg = "main") {
  if (is.null(main)) return(NULL)
  if (!is.character(main) || length(main) != 1 || is.na(main)) {
    abort(fn, "`%s` must be a single string or NULL (it is %s)", arg, describe(main))
  }
  main
}
