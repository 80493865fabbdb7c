# Pictures of a differential analysis (PNG files, base graphics), and a small
# simulated example of window counts.

#' MA plot of the tested windows
#'
#' Plots each window's log-fold change against its abundance (`logCPM`), the
#' windows with a false discovery rate at most `fdr` in colour (red up, blue
#' down), the others grey; a horizontal line marks no change.
#'
#' @param results The table of [differential_windows()].
#' @param file The PNG file to write.
#' @param fdr The largest window FDR drawn as significant.
#' @param width,height The picture's size in pixels.
#' @param main The title.
#' @return Invisibly, the path of the file.
#' @seealso [plot_region()]
#' @examples
#' if (requireNamespace("edgeR", quietly = TRUE)) {
#'   x <- example_window_counts()
#'   x <- normalize_windows(x[filter_windows(x, fold = 2), ])
#'   condition <- factor(c("a", "a", "a", "b", "b", "b"))
#'   res <- differential_windows(x, model.matrix(~condition))
#'   plot_ma(res, file.path(tempdir(), "ma.png"))
#' }
#' @export
plot_ma <- function(results, file, fdr = 0.05, width = 800, height = 600,
                    main = "Windows: log-fold change against abundance") {
  fn <- "plot_ma"
  if (!is.data.frame(results) || !all(c("logFC", "logCPM", "FDR") %in% names(results))) {
    abort(fn, "`results` must be the table of differential_windows() (it is %s)", describe(results))
  }
  check_png(file, fn)
  if (!is.numeric(fdr) || length(fdr) != 1 || is.na(fdr) || fdr < 0 || fdr > 1) {
    abort(fn, "`fdr` must be a single number from 0 to 1 (it is %s)", describe(fdr))
  }
  sig <- results$FDR <= fdr
  col <- ifelse(sig & results$logFC > 0, "#C0392B", ifelse(sig & results$logFC < 0, "#2471A3", "#9E9E9E80"))
  # Significant windows last, so that the grey cloud does not hide them.
  o <- order(sig)
  grDevices::png(file, width = width, height = height)
  on.exit(grDevices::dev.off())
  graphics::plot(results$logCPM[o], results$logFC[o], pch = 16, cex = 0.5, col = col[o],
                 xlab = "Average log2 counts per million", ylab = "log2 fold change", main = main)
  graphics::abline(h = 0, lty = 2)
  graphics::legend("topright", bty = "n", pch = 16, col = c("#C0392B", "#2471A3", "#9E9E9E"),
                   legend = c(sprintf("up (FDR <= %g): %d", fdr, sum(sig & results$logFC > 0)),
                              sprintf("down: %d", sum(sig & results$logFC < 0)),
                              sprintf("not significant: %d", sum(!sig))))
  invisible(normalizePath(file))
}

#' Normalised counts of one region, library by library
#'
#' Draws the windows of one region (and `flank` bases on each side) along the
#' genome: for each library, its counts per million, normalised by the
#' library's effective size (`totals * norm.factors`), as a line through the
#' windows' midpoints, coloured by condition. The region's bounds are marked.
#'
#' @param x Window counts (see [window_counts_input]), the windows the
#'   regions were made from.
#' @param regions The regions of [differential_regions()].
#' @param region Which region: its position in `regions`.
#' @param group The libraries' conditions: a factor (or vector) with one value
#'   per library of `x`.
#' @param file The PNG file to write.
#' @param flank Bases shown on each side of the region.
#' @param width,height The picture's size in pixels.
#' @return Invisibly, the path of the file.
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
plot_region <- function(x, regions, region, group, file, flank = 500, width = 900, height = 500) {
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
  check_png(file, fn)
  flank <- check_count(flank, fn, "flank", lower = 0)
  group <- factor(group)
  r <- regions[region]
  windows <- SummarizedExperiment::rowRanges(x)
  show <- GenomicRanges::resize(r, GenomicRanges::width(r) + 2 * flank, fix = "center")
  hit <- which(IRanges::overlapsAny(windows, show, ignore.strand = TRUE))
  if (!length(hit)) {
    abort(fn, "no window of `x` lies in region %d: give the windows the regions were made from",
          region)
  }
  hit <- hit[order(GenomicRanges::start(windows)[hit])]
  mid <- (GenomicRanges::start(windows)[hit] + GenomicRanges::end(windows)[hit]) / 2
  eff <- input$totals * input$norm.factors
  cpm <- sweep(input$counts[hit, , drop = FALSE], 2, eff / 1e6, "/")
  palette <- c("#C0392B", "#2471A3", "#27AE60", "#8E44AD", "#D68910", "#17A589")
  cols <- rep_len(palette, nlevels(group))[as.integer(group)]
  grDevices::png(file, width = width, height = height)
  on.exit(grDevices::dev.off())
  graphics::matplot(mid, cpm, type = "l", lty = 1, lwd = 2, col = cols,
                    xlab = sprintf("%s (bases)", as.character(GenomicRanges::seqnames(r))),
                    ylab = "Counts per million (normalised)",
                    main = sprintf("Region %d: %s:%d-%d, FDR %.3g", region,
                                   as.character(GenomicRanges::seqnames(r)),
                                   GenomicRanges::start(r), GenomicRanges::end(r),
                                   if (is.null(r$FDR)) NA else r$FDR))
  graphics::abline(v = c(GenomicRanges::start(r), GenomicRanges::end(r)), lty = 3)
  graphics::legend("topright", bty = "n", lwd = 2, col = rep_len(palette, nlevels(group)),
                   legend = levels(group))
  invisible(normalizePath(file))
}

check_png <- function(file, fn) {
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file)) {
    abort(fn, "`file` must be the path of the PNG file to write (it is %s)", describe(file))
  }
  if (!dir.exists(dirname(file))) {
    abort(fn, "the folder \"%s\" of `file` does not exist", dirname(file))
  }
  invisible(TRUE)
}

#' A small simulated example of window counts
#'
#' Simulates reads of six libraries (conditions `a` and `b`, three replicates
#' each) on two chromosomes and counts them in windows and background bins,
#' in the form [differential_windows()] takes (see [window_counts_input]).
#' Reads are fragments of `fragment_length` bases; a window counts the
#' fragments that overlap it. Enriched sites have replicate-to-replicate
#' variability (gamma-distributed), and some change between the conditions:
#' `metadata(x)$truth` holds the sites with their `change` (`"up"`, `"down"`
#' in `b` against `a`, or `"none"`).
#'
#' @param seed The random seed (the caller's random state is left as it was).
#' @param width,spacing The windows' width and the distance between their
#'   starts.
#' @param background_width The background bins' width.
#' @param fragment_length The fragments' length.
#' @return A `RangedSummarizedExperiment` of window counts.
#' @examples
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   x <- example_window_counts()
#'   x
#' }
#' @export
example_window_counts <- function(seed = 1, width = 150, spacing = 50, background_width = 2000,
                                  fragment_length = 200) {
  fn <- "example_window_counts"
  need_packages(c("SummarizedExperiment", "GenomicRanges"), fn, "window counts")
  check_count(width, fn, "width"); check_count(spacing, fn, "spacing")
  check_count(background_width, fn, "background_width")
  check_count(fragment_length, fn, "fragment_length")
  with_seed(seed, simulate_window_counts(width, spacing, background_width, fragment_length))
}

simulate_window_counts <- function(width, spacing, background_width, fragment_length,
                                   chr_lengths = c(chr1 = 120000, chr2 = 80000), n_sites = 40,
                                   depth = c(1, 1.3, 0.8, 1.1, 0.9, 1.2), background_reads = 6000) {
  n_lib <- length(depth)
  cond <- rep(c("a", "b"), each = n_lib / 2)
  chr <- sample(names(chr_lengths), n_sites, replace = TRUE, prob = chr_lengths)
  site_width <- sample(300:1500, n_sites, replace = TRUE)
  # Sites spread over each chromosome without touching each other.
  site_start <- integer(n_sites)
  for (c in names(chr_lengths)) {
    i <- which(chr == c)
    slots <- floor(chr_lengths[[c]] / 3000)
    site_start[i] <- (sort(sample(slots - 1, length(i))) - 1) * 3000 + 1000
  }
  change <- sample(c("up", "down", "none"), n_sites, replace = TRUE, prob = c(0.3, 0.3, 0.4))
  level <- stats::rlnorm(n_sites, log(80), 0.5)
  fc <- ifelse(change == "up", 4, ifelse(change == "down", 1 / 4, 1))
  reads <- vector("list", n_lib)
  for (j in seq_len(n_lib)) {
    lib <- list()
    for (c in names(chr_lengths)) {
      len <- chr_lengths[[c]]
      n_bg <- stats::rpois(1, background_reads * depth[j] * len / sum(chr_lengths))
      starts <- sample.int(len - fragment_length + 1, n_bg, replace = TRUE)
      for (s in which(chr == c)) {
        mu <- level[s] * depth[j] * (if (cond[j] == "b") fc[s] else 1) * stats::rgamma(1, 20, 20)
        k <- stats::rpois(1, mu)
        starts <- c(starts, site_start[s] + sample.int(site_width[s], k, replace = TRUE) - 1L)
      }
      lib[[c]] <- sort(as.integer(starts))
    }
    reads[[j]] <- lib
  }
  count_in <- function(win_start, win_end, c) {
    vapply(reads, function(lib) {
      s <- lib[[c]]
      # Fragments [s, s + f - 1] overlapping [a, b]: s <= b and s >= a - f + 1.
      findInterval(win_end, s) - findInterval(win_start - fragment_length, s)
    }, integer(length(win_start)))
  }
  ranges_of <- function(w, step) {
    parts <- lapply(names(chr_lengths), function(c) {
      st <- seq(1, chr_lengths[[c]], by = step)
      list(chr = c, start = st, end = pmin(st + w - 1, chr_lengths[[c]]))
    })
    gr <- GenomicRanges::GRanges(
      rep(names(chr_lengths), vapply(parts, function(p) length(p$start), 0)),
      IRanges::IRanges(unlist(lapply(parts, `[[`, "start")), unlist(lapply(parts, `[[`, "end"))),
      seqinfo = GenomeInfoDb::Seqinfo(names(chr_lengths), as.integer(chr_lengths)))
    counts <- do.call(rbind, lapply(parts, function(p) count_in(p$start, p$end, p$chr)))
    storage.mode(counts) <- "integer"
    list(ranges = gr, counts = counts)
  }
  win <- ranges_of(width, spacing)
  bg <- ranges_of(background_width, background_width)
  libs <- paste0(cond, c(1:(n_lib / 2), 1:(n_lib / 2)))
  totals <- vapply(reads, function(lib) sum(lengths(lib)), 0)
  cd <- S4Vectors::DataFrame(file = paste0(libs, ".bam"), totals = totals,
                             norm.factors = rep(1, n_lib), row.names = libs)
  colnames(win$counts) <- colnames(bg$counts) <- libs
  background <- SummarizedExperiment::SummarizedExperiment(list(counts = bg$counts),
                                                           rowRanges = bg$ranges, colData = cd)
  truth <- GenomicRanges::GRanges(chr, IRanges::IRanges(site_start, width = site_width),
                                  seqinfo = GenomeInfoDb::seqinfo(win$ranges))
  truth$change <- change
  SummarizedExperiment::SummarizedExperiment(
    list(counts = win$counts), rowRanges = win$ranges, colData = cd,
    metadata = list(width = width, spacing = spacing, fragment_length = fragment_length,
                    background = background, background_width = background_width,
                    truth = truth))
}
