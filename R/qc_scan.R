#' Quality control of libraries: one pass over each file
#'
#' Reads every BAM (or CRAM, or BED) file once and gathers what the quality
#' control of enrichment libraries asks of its reads, for [qc_correlation()],
#' [qc_pca()], [qc_fingerprint()], [qc_fragment_length()],
#' [qc_saturation()], [qc_site_coverage()] and [qc_report()]:
#'
#' - `bins`: the reads in bins of `bin_size` bases over the whole genome, a
#'   read counting once in every bin it covers, as deeptools'
#'   `multiBamSummary bins` counts them;
#' - `fingerprint`: bins of `fingerprint_bin` bases, one every
#'   `max(floor(G / fingerprint_samples), 1)` bases (`G` the bases of the
#'   chromosomes read) from each chromosome's first base, whole bins only, each
#'   holding the bases of reads that cover it, as `plotFingerprint` samples
#'   the genome (see [qc_fingerprint()]);
#' - `cross`: the sums of the strand cross-correlation over shifts 0 to
#'   `max_shift` (see [qc_fragment_length()]);
#' - `lengths`: how many reads (with `paired = TRUE`, fragments) have each
#'   aligned length;
#' - `saturation`: with `saturation = TRUE`, the bins' reads split into two
#'   random halves and ten random tenths of the depth (see [qc_saturation()]);
#' - `site_coverage`: with `sites`, how many sites are covered by 0, 1, 2, ...
#'   reads (see [qc_site_coverage()]).
#'
#' The files are read on the threads of [tolvar_threads()], a chromosome of
#' a BAM file (or a whole BED file) at a time.
#'
#' A read of a BAM file covers its aligned blocks, as deeptools takes them:
#' the bases its CIGAR aligns (`M`, `=`, `X`), a deletion or skipped region
#' (`D`, `N`) splitting it. A read extended by `extend`, a fragment of a pair
#' and a read of a BED file cover their whole span.
#'
#' @section Reads:
#' The reading options of [read_bins()] choose the reads, by name in `...`:
#' `format`, `reference`, `chromosomes`, `chr_pattern`, `chr_lengths`,
#' `chr_style`, `paired`, `uniq`, `uniq_at`, `min_mapq`, `drop_duplicates`,
#' `flags_include`, `flags_exclude`, `min_fragment`, `max_fragment` and
#' `unpaired`. `extend` (a number of bases) extends single reads from their
#' 5' end for the bins, the fingerprint and the sites; the cross-correlation
#' and the lengths always take the reads as aligned. The options that move
#' reads (`shift`, `centre_reads`, `offset`) and `strand` are not taken: the
#' cross-correlation needs both strands where the reads were aligned.
#'
#' @section Random draws:
#' The saturation's halves and tenths are drawn read by read from a hash of
#' `seed`, the read's chromosome and its place among that chromosome's reads
#' in the file: the same `seed` gives the same split on every run, on any
#' number of threads, and the caller's random number stream is not touched.
#'
#' @param files Paths of BAM, CRAM or BED files, one per library; names, if
#'   any, name the libraries.
#' @param bin_size Bases of the bins of `bins` (deeptools' default, 10000).
#' @param ... Reading options of [read_bins()], by name (see Reads).
#' @param fingerprint_bin,fingerprint_samples Bases of a fingerprint bin and
#'   the number of bins sampled over the genome (deeptools' defaults, 500 and
#'   500000).
#' @param max_shift The largest shift of the cross-correlation, in bases.
#' @param saturation `TRUE` to gather the saturation's random halves.
#' @param seed A whole number from 0 to 2^53: the seed of the saturation's
#'   split.
#' @param sites `NULL`, or motif sites as [motif_sites()] gives them (a data
#'   frame with `chr` and 1-based `pos`): a read covers a site when it covers
#'   the site's first base.
#' @param progress `TRUE` to show progress as pieces (chromosomes of BAM
#'   files, BED files) are read.
#' @return An object of class `tolvar_qc`: a list with `libraries`, `files`,
#'   `counted` (reads or fragments read per library), `chromosomes` (names
#'   and lengths), `bin_size`, `bin_first` (each chromosome's first bin, from
#'   0, and the number of bins last), `bins` (a matrix, a row per bin and a
#'   column per library), `fingerprint_bin`, `fingerprint_step`,
#'   `fingerprint` (a matrix), `max_shift`, `cross` (a list per library of
#'   the sums of each shift), `lengths` (a matrix of counts of lengths 0, 1,
#'   ..., the last row "at least"), `length_sum`, `saturation` (a list per
#'   library, or `NULL`), `seed`, `site_coverage` (a matrix of the sites
#'   covered by 0, 1, ... reads, the last row "at least", or `NULL`), `paired`
#'   and `extend`.
#' @seealso [qc_report()] for a page of every summary.
#' @examples
#' qc <- qc_scan(demo_files()$replicates, bin_size = 5000, max_shift = 400)
#' qc_correlation(qc)
#' qc_fragment_length(qc)$summary
#' @export
qc_scan <- function(files, bin_size = 10000, ..., fingerprint_bin = 500,
                    fingerprint_samples = 5e5, max_shift = 1000, saturation = TRUE, seed = 1,
                    sites = NULL, progress = interactive()) {
  fn <- "qc_scan"
  bin_size <- check_count(bin_size, fn, "bin_size")
  fingerprint_bin <- check_count(fingerprint_bin, fn, "fingerprint_bin")
  fingerprint_samples <- check_count(fingerprint_samples, fn, "fingerprint_samples", upper = 1e12)
  max_shift <- check_count(max_shift, fn, "max_shift", lower = 0, upper = 100000)
  saturation <- check_flag(saturation, fn, "saturation")
  seed <- check_seed(seed, fn)
  progress <- check_flag(progress, fn, "progress")
  args <- qc_read_args(fn, list(...))
  input <- read_inputs(fn, files, args$format, args$reference)
  extend <- check_count(args$extend, fn, "extend", lower = 0)
  opt <- do.call(read_options, c(list(fn, input), args$options))
  if (opt$paired && extend > 0) {
    abort(fn, "`extend` lengthens single reads: fragments of pairs (`paired = TRUE`) keep their length")
  }
  lay <- read_genome(fn, input, args$chr_lengths, args$chromosomes, args$chr_pattern,
                     chr_style = chr_style_arg(args$chr_style, fn))
  geometry <- bin_geometry(lay$lengths, bin_size)
  genome_size <- sum(lay$lengths)
  fp_step <- max(floor(genome_size / fingerprint_samples), 1)
  fp_bins <- ifelse(lay$lengths < fingerprint_bin, 0,
                    floor((lay$lengths - fingerprint_bin) / fp_step) + 1)
  site_arg <- if (!is.null(sites)) qc_sites(sites, lay, fn)
  qc <- list(extend = extend, fp_bin = fingerprint_bin, fp_step = fp_step,
             fp_first = c(0, cumsum(fp_bins)), max_shift = max_shift, saturation = saturation,
             seed = seed, site_first = site_arg$first, sites = site_arg$pos,
             max_coverage = 1000, max_length = 100000)
  layout <- list(names = lay$names, lengths = as.double(lay$lengths), bin_size = bin_size,
                 first_bin = geometry$first,
                 aliases = layout_aliases(lay$names, lay$all_names, lay$style))
  fmt <- as.integer(input$formats == "bed")
  prog <- reads_progress(progress, fmt, fn = fn)
  if (!is.null(prog)) on.exit(prog$close(), add = TRUE)
  res <- .Call(C_reads_qc, input$paths, fmt, layout, opt$settings, qc,
               as.integer(threads_in_force()), if (!is.null(prog)) prog$update, environment(),
               input$reference)
  if (is.null(res$bins)) raise_stopped(res, fn)
  libs <- input$names
  matrix_of <- function(parts) {
    m <- do.call(cbind, parts)
    if (is.null(m)) m <- matrix(0, 0, length(libs))
    colnames(m) <- libs
    m
  }
  cross <- lapply(res$cross, function(m) {
    colnames(m) <- c("n", "sf", "sff", "sr", "srr", "sfr")
    m
  })
  names(cross) <- libs
  colnames(res$lengths) <- libs
  structure(list(
    libraries = libs, files = input$paths,
    counted = stats::setNames(res$counted, libs),
    chromosomes = data.frame(chr = lay$names, length = as.double(lay$lengths),
                             stringsAsFactors = FALSE),
    bin_size = bin_size, bin_first = geometry$first, bins = matrix_of(res$bins),
    fingerprint_bin = fingerprint_bin, fingerprint_step = fp_step,
    fingerprint_first = qc$fp_first, fingerprint = matrix_of(res$fingerprint),
    max_shift = max_shift, cross = cross, lengths = res$lengths,
    length_sum = stats::setNames(res$length_sum, libs),
    saturation = if (saturation) stats::setNames(res$saturation, libs), seed = seed,
    site_coverage = if (!is.null(sites)) {
      m <- res$coverage
      colnames(m) <- libs
      m
    },
    n_sites = if (!is.null(sites)) length(site_arg$pos),
    paired = opt$paired, extend = extend), class = "tolvar_qc")
}

#' @export
print.tolvar_qc <- function(x, ...) {
  cat(sprintf("Quality control of %d librar%s over %d chromosomes (%.0f bases)\n",
              length(x$libraries), if (length(x$libraries) == 1) "y" else "ies",
              nrow(x$chromosomes), sum(x$chromosomes$length)))
  cat(sprintf("  %s: %s %s\n", x$libraries, format(x$counted, big.mark = ","),
              if (x$paired) "fragments" else "reads"), sep = "")
  cat(sprintf("  bins of %.0f bases: %.0f; fingerprint bins of %.0f every %.0f: %.0f\n",
              x$bin_size, nrow(x$bins), x$fingerprint_bin, x$fingerprint_step,
              nrow(x$fingerprint)))
  invisible(x)
}

# The names `...` of qc_scan may hold, with the defaults of read_bins().
qc_read_args <- function(fn, dots) {
  allowed <- c("format", "reference", "chromosomes", "chr_pattern", "chr_lengths", "chr_style",
               "extend", "paired", "uniq", "uniq_at", "min_mapq", "drop_duplicates",
               "flags_include", "flags_exclude", "min_fragment", "max_fragment", "unpaired")
  given <- names(dots)
  if (length(dots) && (is.null(given) || any(!nzchar(given)))) {
    abort(fn, "the reading options in `...` must be named (one of %s)",
          paste0("`", allowed, "`", collapse = ", "))
  }
  moving <- intersect(given, c("shift", "centre_reads", "offset", "strand", "count_at"))
  if (length(moving)) {
    abort(fn, paste("`%s` is not an option of the quality control, which takes the reads where",
                    "they were aligned, on both strands"), moving[1])
  }
  bad <- setdiff(given, allowed)
  if (length(bad)) {
    abort(fn, "unknown argument `%s`; the reading options are %s", bad[1],
          paste0("`", allowed, "`", collapse = ", "))
  }
  if (anyDuplicated(given)) abort(fn, "`%s` is given twice", given[anyDuplicated(given)])
  get <- function(name, default) if (name %in% given) dots[[name]] else default
  list(format = get("format", "auto"), reference = get("reference", NULL),
       chromosomes = get("chromosomes", NULL), chr_pattern = get("chr_pattern", NULL),
       chr_lengths = get("chr_lengths", NULL), chr_style = get("chr_style", NULL),
       extend = get("extend", 0),
       options = dots[intersect(given, c("paired", "uniq", "uniq_at", "min_mapq",
                                         "drop_duplicates", "flags_include", "flags_exclude",
                                         "min_fragment", "max_fragment", "unpaired"))])
}

# A seed: a whole number from 0 to 2^53, which a double holds exactly.
check_seed <- function(seed, fn, arg = "seed") {
  check_count(seed, fn, arg, lower = 0, upper = 2^53)
}

# Motif sites as the pass takes them: per layout chromosome, sorted 0-based
# positions; sites on chromosomes not read are left out.
qc_sites <- function(sites, lay, fn) {
  check_data_frame(sites, fn, "sites", c("chr", "pos"))
  chr <- chr_to_style(as_chr_names(sites$chr, fn, "sites$chr"), lay$style)
  pos <- check_coordinates(sites$pos, fn, "sites$pos")
  j <- match(chr, lay$names)
  bad <- which(!is.na(j) & (!is_whole(pos) | pos < 1 | pos > lay$lengths[j]))
  if (length(bad)) {
    abort(fn, "`sites` has the position %s on \"%s\", outside its chromosome (length %.0f)",
          format(pos[bad[1]]), chr[bad[1]], lay$lengths[j[bad[1]]])
  }
  keep <- !is.na(j)
  if (!any(keep) && length(chr)) {
    names_disjoint(fn, "`sites`", chr, lay$source, lay$names, lay$style)
  }
  j <- j[keep]
  pos <- pos[keep]
  o <- order(j, pos)
  list(first = c(0, cumsum(tabulate(j, length(lay$names)))), pos = as.integer(pos[o] - 1))
}
