# The G+C bias of libraries against their genome, as deeptools'
# computeGCBias measures it (Benjamini and Speed 2012), and its picture.

#' G+C bias of libraries
#'
#' Sets the reads of each library against the G+C content of the genome, as
#' deeptools' `computeGCBias` does (Benjamini and Speed, 2012): positions
#' `p = 0, step, 2 step, ...` of every chromosome (0-based, with `p +
#' fragment_length` within it; `step = max(floor(G / sample_size), 1)`, `G`
#' the bases of the chromosomes read) are sampled, each with the G and C
#' bases of the fragment `[p, p + fragment_length)` (a position whose
#' fragment has fewer than 95% A, C, G or T bases, as over runs of `N`, is
#' not used). For each G+C count `g` from 0 to `fragment_length`, the
#' expected count `N_gc` is the positions of that content and the observed
#' count `F_gc` the forward-strand reads starting at them, leaving out the
#' positions with at least `max_reads` such reads (a Poisson threshold:
#' `qpois(1 / sample_size, 4 * r * fragment_length, lower.tail = FALSE)`, `r`
#' the library's reads per base of `effective_genome_size`, deeptools'
#' guard against peaks and pile-ups). The ratio is `(F_gc / N_gc) * sum(N_gc)
#' / sum(F_gc)`, and 1 where either count is 0: a ratio above 1 means reads
#' over-represent fragments of that G+C content.
#'
#' deeptools restarts its sampling at the start of each of its pieces of work
#' (of `min(2e6, 4e5 / r)` bases), and takes every mapped forward read, its
#' reads per base from the file's index; here the sampling runs along each
#' chromosome and the reads are those the reading options in `...` keep (by
#' default all but secondary, supplementary and QC-failed records). The two
#' agree where a piece covers each chromosome and the files hold no such
#' records.
#'
#' @param files BAM, CRAM or BED files of reads, one per library.
#' @param genome The genome's FASTA file (plain, or bgzip-compressed with its
#'   `.fai` and `.gzi`; a plain file without `.fai` is indexed beside it). It
#'   must hold every chromosome read, of the same length.
#' @param fragment_length The fragment length in bases, or `"estimate"`: the
#'   median length of the fragments with `paired = TRUE`, otherwise the
#'   length the pooled strand cross-correlation gives (see
#'   [qc_fragment_length()]).
#' @param effective_genome_size The bases reads can map to; `NULL` takes `G`.
#' @param sample_size The number of positions sampled (deeptools' default).
#' @param ... Reading options of [read_bins()], by name, as [qc_scan()]
#'   takes them (but `extend`).
#' @param progress `TRUE` to show progress as the files are read.
#' @return A list of class `tolvar_gc_bias`: `table` (a data frame of
#'   `library`, `gc` (G and C bases of a fragment), `gc_fraction`,
#'   `observed` (`F_gc`), `positions` (`N_gc`), `expected` (`N_gc` scaled to
#'   the library's reads) and `ratio`), `fragment_length`, `step` and
#'   `max_reads` (per library).
#' @seealso [plot_gc_bias()]
#' @examples
#' files <- demo_files()
#' gc <- qc_gc_bias(files$replicates[c("a1", "b1")], files$fasta, fragment_length = 150,
#'                  sample_size = 1e5)
#' head(gc$table)
#' @export
qc_gc_bias <- function(files, genome, fragment_length = "estimate", effective_genome_size = NULL,
                       sample_size = 5e7, ..., progress = interactive()) {
  fn <- "qc_gc_bias"
  if (!is.character(genome) || length(genome) != 1 || is.na(genome) || !nzchar(genome)) {
    abort(fn, "`genome` must be the path of the genome's FASTA file (it is %s)", describe(genome))
  }
  genome <- path.expand(genome)
  check_readable(genome, fn)
  sample_size <- check_count(sample_size, fn, "sample_size", upper = 1e12)
  progress <- check_flag(progress, fn, "progress")
  args <- qc_read_args(fn, list(...))
  if (!identical(args$extend, 0)) {
    abort(fn, "`extend` is not an option here: the G+C of fragments of `fragment_length` is set against the reads' starts")
  }
  input <- read_inputs(fn, files, args$format, args$reference)
  opt <- do.call(read_options, c(list(fn, input), args$options))
  lay <- read_genome(fn, input, args$chr_lengths, args$chromosomes, args$chr_pattern,
                     chr_style = chr_style_arg(args$chr_style, fn))
  genome_size <- sum(lay$lengths)
  egs <- if (is.null(effective_genome_size)) genome_size
         else check_count(effective_genome_size, fn, "effective_genome_size", upper = 1e15)
  if (identical(fragment_length, "estimate")) {
    fragment_length <- if (opt$paired) {
      res <- qc_pass(fn, input, lay, opt$settings, max_shift = 0)
      histogram_median(rowSums(res$lengths))
    } else {
      estimated_extend(fn, input, lay, opt)$extend
    }
    fragment_length <- round(fragment_length)
  }
  fragment_length <- check_count(fragment_length, fn, "fragment_length", upper = 1e6,
                                 what = "or \"estimate\"")
  step <- max(floor(genome_size / sample_size), 1)
  positions <- ifelse(lay$lengths < fragment_length, 0,
                      floor((lay$lengths - fragment_length) / step) + 1)
  codes <- .Call(C_qc_gc_codes, genome, lay$names, as.double(lay$lengths), step, fragment_length,
                 as.integer(threads_in_force()), environment())
  if (is.list(codes)) raise_stopped(list(condition = codes[[1]]), fn)
  res <- qc_pass(fn, input, lay, opt$settings, max_shift = 0,
                 gc = list(codes = codes, first = c(0, cumsum(positions)), step = step),
                 progress = progress)
  n_gc <- tabulate(codes[codes >= 0] + 1, fragment_length + 1)
  rows <- list()
  max_reads <- stats::setNames(numeric(length(input$names)), input$names)
  for (f in seq_along(input$names)) {
    hits <- matrix(res$gc_hits[[f]], 2)
    rpb <- res$counted[f] / egs
    max_reads[f] <- stats::qpois(1 / sample_size, 4 * rpb * fragment_length, lower.tail = FALSE)
    keep <- hits[2, ] < max_reads[f]
    f_gc <- as.double(tabulate(rep(hits[1, keep] + 1, hits[2, keep]), fragment_length + 1))
    scaling <- sum(n_gc) / sum(f_gc)
    ratio <- ifelse(n_gc > 0 & f_gc > 0, f_gc / n_gc * scaling, 1)
    rows[[f]] <- data.frame(library = input$names[f], gc = 0:fragment_length,
                            gc_fraction = (0:fragment_length) / fragment_length,
                            observed = f_gc, positions = as.double(n_gc),
                            expected = n_gc * sum(f_gc) / sum(n_gc), ratio = ratio,
                            stringsAsFactors = FALSE)
  }
  table <- do.call(rbind, rows)
  rownames(table) <- NULL
  structure(list(table = table, fragment_length = fragment_length, step = step,
                 max_reads = max_reads), class = "tolvar_gc_bias")
}

# The quality-control pass with nothing but what a caller asks of it: one bin
# per chromosome, no fingerprint, no saturation; the cross-correlation's sums
# up to max_shift and the lengths always come, the G+C tallies with `gc`.
qc_pass <- function(fn, input, lay, settings, max_shift, gc = NULL, progress = FALSE) {
  settings[c("extend", "shift", "offset_from", "offset_to")] <- 0
  settings$centre_reads <- FALSE
  settings$strand <- "both"
  whole <- 2147483647
  qc <- list(extend = 0, fp_bin = whole, fp_step = whole,
             fp_first = rep(0, length(lay$names) + 1), max_shift = max_shift,
             saturation = FALSE, seed = 0, site_first = NULL, sites = NULL, max_coverage = 1,
             max_length = 10000, gc_codes = gc$codes, gc_first = gc$first, gc_step = gc$step)
  if (is.null(gc)) qc$gc_step <- 1
  layout <- list(names = lay$names, lengths = as.double(lay$lengths), bin_size = whole,
                 first_bin = bin_geometry(lay$lengths, whole)$first,
                 aliases = layout_aliases(lay$names, lay$all_names %||% lay$names, lay$style))
  fmt <- as.integer(input$formats == "bed")
  prog <- reads_progress(progress, fmt, fn = fn)
  if (!is.null(prog)) on.exit(prog$close(), add = TRUE)
  # The routine names its errors as qc_scan's; this pass is `fn`'s.
  res <- tryCatch(.Call(C_reads_qc, input$paths, fmt, layout, settings, qc,
                        as.integer(threads_in_force()), if (!is.null(prog)) prog$update,
                        environment(), input$reference),
                  error = function(e) abort(fn, "%s", sub("^qc_scan: ", "", conditionMessage(e))))
  if (is.null(res$bins)) raise_stopped(res, fn)
  res
}

#' G+C bias of libraries, observed against expected
#'
#' Draws, for each library of [qc_gc_bias()], the share of its reads (solid)
#' and of the genome's fragments (dashed) by G+C fraction, and below it the
#' ratio of the two on a log2 scale (0: no bias), over the G+C fractions
#' that hold at least 0.1% of the genome's fragments.
#'
#' See the Pictures section of [plot_ma()] for `file`, `width`, `height` and
#' `res`.
#'
#' @param gc The result of [qc_gc_bias()].
#' @param file `NULL` for the current device, or a `.png`, `.pdf` or `.svg`
#'   file.
#' @param width,height,res The picture's size in pixels and its pixels per
#'   inch.
#' @param main The title.
#' @return Invisibly, the full path of the file, or `NULL`.
#' @seealso [qc_gc_bias()]
#' @examples
#' files <- demo_files()
#' gc <- qc_gc_bias(files$replicates[c("a1", "b1")], files$fasta, fragment_length = 150,
#'                  sample_size = 1e5)
#' plot_gc_bias(gc, file.path(tempdir(), "gc.png"))
#' @export
plot_gc_bias <- function(gc, file = NULL, width = 800, height = 700, res = 100,
                         main = "G+C bias: reads against the genome") {
  fn <- "plot_gc_bias"
  if (!inherits(gc, "tolvar_gc_bias")) {
    abort(fn, "`gc` must be the result of qc_gc_bias() (it is %s)", describe(gc))
  }
  pic <- picture_args(fn, file, width, height, res)
  main <- check_title(main, fn)
  t <- gc$table
  libs <- unique(t$library)
  cols <- series_colours(length(libs))
  seen <- t$positions > 0
  xr <- range(t$gc_fraction[seen])
  draw <- function() {
    graphics::layout(matrix(1:2), heights = c(1, 1))
    graphics::par(mar = c(1, 4.5, 3, 1))
    share <- function(v, k) v[k] / sum(v[k])
    ymax <- max(unlist(lapply(libs, function(l) {
      k <- t$library == l
      c(share(t$observed, k), share(t$positions, k))
    })), na.rm = TRUE)
    graphics::plot(NA, xlim = xr, ylim = c(0, ymax), xaxt = "n", xlab = "",
                   ylab = "Share", main = main)
    k1 <- t$library == libs[1]
    graphics::lines(t$gc_fraction[k1], share(t$positions, k1), lty = 2, lwd = 2, col = "grey30")
    for (i in seq_along(libs)) {
      k <- t$library == libs[i]
      graphics::lines(t$gc_fraction[k], share(t$observed, k), col = cols[i], lwd = 2)
    }
    graphics::legend("topright", bty = "n", col = c(cols, "grey30"), lwd = 2,
                     lty = c(rep(1, length(libs)), 2),
                     legend = c(paste(libs, "reads"), "genome's fragments"))
    graphics::par(mar = c(4.5, 4.5, 1, 1))
    # The ratio where the genome has fragments enough to say (0.1% of them):
    # elsewhere a few reads swing it.
    lr <- log2(t$ratio)
    enough <- t$positions >= 0.001 * stats::ave(t$positions, t$library, FUN = sum)
    lr[!enough | !is.finite(lr)] <- NA
    yl <- range(c(lr, -1, 1), na.rm = TRUE)
    graphics::plot(NA, xlim = xr, ylim = yl, xlab = "G+C fraction of the fragment",
                   ylab = "log2(observed / expected)")
    graphics::abline(h = 0, lty = 3, col = "grey50")
    for (i in seq_along(libs)) {
      k <- t$library == libs[i]
      graphics::lines(t$gc_fraction[k], lr[k], col = cols[i], lwd = 2)
    }
  }
  invisible(draw_picture(fn, pic, draw))
}
