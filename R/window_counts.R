#' Count reads in sliding windows of every library
#'
#' Reads every file (BAM or CRAM, coordinate-sorted and indexed, or BED) in one call
#' and counts its reads in windows of `width` bases every `spacing` bases along
#' each chromosome, and in the same pass in non-overlapping background bins of
#' `background` bases. Windows whose count summed over all libraries is below
#' `min_count` are dropped as they are counted, so that memory grows with the
#' kept windows only.
#'
#' @section Windows:
#' The windows of a chromosome of length `L` start at bases 1, 1 + `spacing`,
#' 1 + 2 `spacing`, ... up to the last start not beyond `L`, and span `width`
#' bases each. Windows that would pass the chromosome's end are clipped to
#' end at `L`: the last windows of a chromosome are shorter than `width`
#' (the very last one may be a single base). When `spacing` exceeds `width`
#' the windows leave gaps between them; reads in a gap count in no window but
#' in `totals` all the same. Background bins start at 1, 1 + `background`, ...
#' and the last one of a chromosome is clipped in the same way; every
#' background bin is kept, whatever its count.
#'
#' @section Which reads count:
#' Every reading option of [read_bins()] applies in the same way and is
#' given by name in `...`: `format`, `chromosomes`, `chr_pattern`,
#' `chr_lengths`, `chr_style` (see the naming styles of [read_bins()]), `extend`, `shift`, `paired`, `uniq`, `uniq_at`, `min_mapq`,
#' `drop_duplicates`, `flags_include`, `flags_exclude`, `min_fragment`,
#' `max_fragment`, `unpaired`, `centre_reads`, `offset`, `blacklist` and
#' `reference` (for CRAM files; `extend = "estimate"` takes the fragment
#' length of the reads' pooled strand cross-correlation, as in [read_bins()],
#' and puts it in `metadata()$fragment_length`); `count_at`, `region` and the scaling options
#' of [read_bins()] are not options here (windows count overlaps, and their
#' counts stay counts). A read (a fragment with
#' `paired = TRUE`), after its extension and shift and with the parts beyond
#' its chromosome's ends cut off, counts once in every window and every
#' background bin it overlaps by at least one base. With `strand = "forward"`
#' or `"reverse"` only reads (fragments: by read 1's strand) of that strand
#' count, in windows, background bins and totals alike.
#'
#' A `blacklist` removes every read (or fragment) that overlaps one of its
#' regions by at least one base, after extension and shift: such a read counts
#' nowhere, neither in windows nor in background bins nor in `totals`. (A read
#' only partly inside a region is removed too: its count near an artefact is
#' not to be trusted.)
#'
#' @section Genomes:
#' Every BAM file must have the same chromosomes with the same lengths (in any
#' order); files aligned to different genomes are an error naming them. The
#' windows' `Seqinfo` holds every chromosome of the first BAM file's header
#' (or of `chr_lengths`), also those not counted. As in [read_bins()], a file
#' (or `blacklist`) whose chromosome names share none with the layout's is an
#' error naming both, which says when `chr_style` would make them meet; with
#' `chr_style`, every name is taken in that style, the windows' included.
#'
#' @section Threads and processes:
#' Work is spread over threads (see [tolvar_threads()]) by BAM file and chunk
#' of a chromosome (up to 2^20 windows, smaller the more reads the files
#' hold), every file's reads of a chunk together: a chunk's windows are
#' counted, filtered and let go once the reads of the chunks around it are
#' in, so that the reads waiting for them stay within about 128 MB. A BED
#' file is read whole by one thread. With `BPPARAM`, the
#' chromosomes are counted in tasks on the param's workers instead, each
#' reading its chromosome of every BAM file (see [tolvar_parallel]); calls
#' with BED files count in the calling process. The counts are the same in
#' every case.
#'
#' @section Filtering while counting:
#' With `filter`, each chunk's windows are kept only when they pass the
#' rule of [filter_windows()] over all libraries (and `min_count`), as soon
#' as every file has been read on that chunk (see "Threads and processes"):
#' the result, and the memory
#' of the call, grow with the kept windows only. The rules need what only the
#' whole genome gives (the median of the background bins, or the libraries'
#' totals), so the files are read twice: first for the background bins and
#' totals alone, then for the windows. The windows, counts, background bins
#' and totals are exactly those of counting every window (`min_count = 0`)
#' and keeping `filter_windows(x, method, fold, control)`; `metadata(x)$settings`
#' records the rule, and `cbind()` refuses such results (a window dropped over
#' one job's libraries may pass over all).
#'
#' @section Counts on disk:
#' Window counts take 4 bytes per window and library: at 150-base windows
#' every 50 bases, a human genome has about 62 M windows, 250 MB per library
#' before any filter. When the kept counts do not fit in memory (many
#' libraries, a weak filter, or a cluster node with little memory), give
#' `assay_file`: with `BPPARAM` the genome goes to the workers in four runs of
#' about a quarter of its bases, each chromosome's kept windows written to the
#' file as they come back in the genome's order; on threads the chromosomes
#' are counted two at a time, each pair written before the next. The calling
#' process then holds a part of the kept counts at a time. The file is written under a temporary name beside it and takes
#' its name once complete. [filter_windows()] and [normalize_windows()] read
#' the counts block by block (DelayedArray's block size,
#' `DelayedArray::getAutoBlockSize()`); subsetting (`x[keep, ]`) is delayed
#' until the counts are read. Reading from disk is slower than from memory:
#' keep the counts in memory when they fit, and give [differential_windows()]
#' the filtered windows, which it takes into memory.
#'
#' @param files Paths of BAM, CRAM or BED files, one per library (a character
#'   vector or a factor), or an Rsamtools `BamFile` or `BamFileList` (as
#'   [read_bins()] takes them). Names, if any, name the libraries; otherwise
#'   the file names without their extensions do.
#' @param width Bases of a window, a whole number from 1 to 2147483647.
#' @param spacing Bases between the starts of consecutive windows, a whole
#'   number from 1 to 2147483647.
#' @param ... Reading options of [read_bins()], by name, and `strand`
#'   (`"both"`, the default, `"forward"` or `"reverse"`).
#' @param background Bases of a background bin.
#' @param min_count The smallest count over all libraries of a kept window; 0
#'   keeps every window. The default, 10, is csaw's (`windowCounts(filter =
#'   10)`): it keeps memory low on deep libraries, where the usual filter
#'   (`filter_windows(fold = 3)`, three times the background) asks for more
#'   than 10 reads anyway. On shallow libraries that filter asks for fewer, and
#'   `min_count` then decides which windows are tested: windows the filter
#'   would keep are dropped, in the broad, weakly enriched domains first. A
#'   warning says so when the counts show it (three times the median
#'   background bin, scaled to a window, below `min_count`; with `filter`,
#'   its fold instead of three); count such libraries with `min_count = 0`,
#'   and `filter = list(fold = 3)` to keep memory low just as well.
#' @param filter `NULL`, or the rule of [filter_windows()] to keep windows by
#'   as they are counted: a list of its arguments `method` (`"global"`, the
#'   default, or `"control"`), `fold` (default 3) and `control` (libraries by
#'   name, position or flag). See the section "Filtering while counting".
#' @param assay_file `NULL` to hold the counts in memory, or the name of a new
#'   HDF5 file to write them to (packages HDF5Array and rhdf5); the assay is
#'   then an on-disk `DelayedMatrix`. See the section "Counts on disk".
#' @param BPPARAM `NULL`, or a BiocParallel param.
#' @param progress `TRUE` to show progress as pieces of work (chromosomes of
#'   BAM files, BED files) are done, as [read_bins()] shows it.
#' @return A `RangedSummarizedExperiment` with one row per kept window and one
#'   column per library: assay `counts` (integer, on disk with `assay_file`);
#'   `rowRanges` the windows;
#'   `colData` with `file` (the path), `totals` (reads or fragments counted per
#'   library, after every filter, as a double), `norm.factors` (1) and
#'   `fragment_bases` (with `paired = TRUE` the summed lengths of the counted
#'   fragments, from which combined jobs get their mean; otherwise NA).
#'   `metadata()` holds `width`, `spacing`, `fragment_length` (`extend` when
#'   reads were extended, the mean length of the counted fragments with
#'   `paired = TRUE`, otherwise `NA`), `background` (a
#'   `RangedSummarizedExperiment` of every background bin, with the same
#'   `colData` and an integer assay `counts`), `background_width` and
#'   `settings` (the reading options, `min_count`, `filter`, the blacklist
#'   and the chromosomes counted), in an object of class `window_counts`
#'   whose methods keep each library's background bins with it (see
#'   [window_counts_input] for `x[, j]`, `cbind` and `rbind` of jobs).
#' @seealso [read_bins()] for bins of the whole genome.
#' @examples
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   # The demo's six replicate libraries, three of each condition.
#'   bams <- demo_files()$replicates
#'   x <- window_counts(bams, width = 150, spacing = 50, extend = 150, progress = FALSE)
#'   print(x)
#'   print(SummarizedExperiment::assay(x, "counts")[1:5, ])
#'   print(x$totals)
#'   # The windows well above the background, counted as such.
#'   y <- window_counts(bams, extend = 150, min_count = 0, filter = list(fold = 3),
#'                      progress = FALSE)
#'   nrow(y)
#' }
#' @export
window_counts <- function(files, width = 150, spacing = 50, ..., background = 10000,
                          min_count = 10, filter = NULL, assay_file = NULL, BPPARAM = NULL,
                          progress = interactive()) {
  fn <- "window_counts"
  width <- check_count(width, fn, "width", lower = 1)
  spacing <- check_count(spacing, fn, "spacing", lower = 1)
  background <- check_count(background, fn, "background", lower = 1)
  min_count <- check_count(min_count, fn, "min_count", lower = 0, upper = 9e15)
  progress <- check_flag(progress, fn, "progress")
  if (!is.null(BPPARAM)) check_bpparam(BPPARAM, fn)
  need_packages(c("SummarizedExperiment", "GenomicRanges"), fn,
                "counting windows into a RangedSummarizedExperiment")
  args <- window_read_args(fn, list(...))
  input <- read_inputs(fn, files, args$format, args$reference)
  # extend = "estimate", as in read_bins: the reads give the length.
  estimate <- identical(args$options$extend, "estimate")
  if (estimate) args$options$extend <- 1
  opt <- do.call(read_options, c(list(fn, input), args$options))
  strand <- match_choice(args$strand, c("both", "forward", "reverse"), fn, "strand")
  lay <- read_genome(fn, input, args$chr_lengths, args$chromosomes, args$chr_pattern,
                     same_genome = TRUE, chr_style = chr_style_arg(args$chr_style, fn))
  if (estimate) opt <- estimated_extend(fn, input, lay, opt)
  filter <- counting_filter(filter, input$names, fn)
  assay_file <- check_assay_file(assay_file, fn)
  windows <- list(width = width, spacing = spacing, background = background,
                  min_count = min_count, strand = strand,
                  chunk = window_chunk(input, lay$lengths, spacing))
  fmt <- as.integer(input$formats == "bed")

  threads <- threads_in_force()
  # One counting call over the chromosomes of `lay_part` (see count_in_parts).
  # With a `sink`, the tasks write their counts to it as they arrive.
  count <- function(lay_part, windows, sink = NULL, held = NULL) {
    bl_part <- if (!is.null(args$blacklist)) blacklist_ranges(args$blacklist, lay_part, fn)
    if (is.null(BPPARAM) || any(fmt == 1L)) {
      count_windows(input$paths, fmt, lay_part, opt$settings, windows, bl_part, threads,
                    reads_progress(progress, fmt, fn = fn), fn, input$reference, held)
    } else {
      windows_in_tasks(input$paths, lay_part, opt$settings, windows, bl_part, BPPARAM, fn,
                       input$reference, sink)
    }
  }
  tasks_write <- !is.null(BPPARAM) && !any(fmt == 1L)
  # With counts on disk on threads, chromosomes are counted in groups of two
  # (a chromosome is filtered by the thread that reads its last file, while
  # the others read the group's other chromosome; more at once would hold
  # more files' counts of chromosomes waiting for their last file).
  parts <- 2L
  # A filter's first pass holds the reads for the second on threads, 32 MB
  # a thread of them at most (BED files are read whole, and are read again).
  # getOption("TOLVAR.window_hold") sets the bytes instead (the tests' small
  # budgets).
  hold <- if (is.null(BPPARAM) && !any(fmt == 1L)) {
    as.double(getOption("TOLVAR.window_hold", 2^25 * threads))
  } else 0
  res <- count_in_parts(count, lay, windows, filter, assay_file, input, opt, parts, fn,
                        tasks_write, hold)
  check_bed_names(res$chromosome_reads, res$unknown_names, input, lay, fn)
  if (opt$paired) {
    check_pairs_found(list(tallies = cbind(pair_records = res$pairs[, 1], not_paired = res$pairs[, 2]),
                           counted = res$totals), input$paths, fn)
  }
  fragment_length <- if (opt$paired) {
    if (sum(res$totals) > 0) sum(res$spans) / sum(res$totals) else NA_real_
  } else if (opt$extend > 0) opt$extend else NA_real_
  if (min_count > 0 && (is.null(filter) || filter$method == "global")) {
    check_min_count(res$background, min_count, width, background, fragment_length, filter, fn)
  }
  # Named here, where `res` alone holds them: the matrices get their names in
  # place. Named after being handed on, they would be copied whole.
  colnames(res$counts) <- input$names
  colnames(res$background) <- input$names
  settings <- window_settings(opt$settings, strand, min_count, args$blacklist, lay, fn)
  settings$filter <- filter
  window_experiment(res, lay, input, width, spacing, background, fragment_length, settings)
}

# On shallow libraries the usual filter, filter_windows(fold = 3) (or the
# global rule of `filter`), keeps windows with fewer reads than `min_count`:
# those were dropped as they were counted, and the filter can no longer keep
# them. Said, never silent.
check_min_count <- function(bg, min_count, width, background, fragment_length, filter, fn) {
  if (!nrow(bg)) return(invisible())
  fold <- if (is.null(filter)) 3 else filter$fold
  libs <- if (is.null(filter)) seq_len(ncol(bg)) else filter$chip
  f <- if (is.na(fragment_length)) 1 else fragment_length
  threshold <- fold * stats::median(row_sums(bg, libs)) * (width + f - 1) / (background + f - 1)
  if (threshold < min_count) {
    warning(sprintf(paste("%s: min_count = %s is above %s times the background of these libraries",
                          "(%.2g reads over the libraries in a window), so windows that",
                          "filter_windows(fold = %s) would keep were dropped as they were counted;",
                          "count with a lower min_count (0 keeps every window)%s"),
                    fn, format(min_count), format(fold), threshold, format(fold),
                    if (is.null(filter)) ", with filter = list(fold = 3) to keep memory low" else ""),
            call. = FALSE)
  }
  invisible()
}

# Counts in this process on the pool's threads, R's thread polling; what
# stopped the poll is raised again once the native code has cleaned up.
count_windows <- function(paths, fmt, lay, settings, windows, bl, threads, progress, fn,
                          reference, held = NULL) {
  if (!is.null(progress)) on.exit(progress$close(), add = TRUE)
  res <- .Call(C_reads_windows, paths, fmt, lay$names, as.double(lay$lengths), settings, windows,
               bl, as.integer(threads), if (!is.null(progress)) progress$update, environment(),
               reference, layout_aliases(lay$names, lay$all_names, lay$style), held)
  if (is.null(res$counts)) {
    raise_stopped(res, fn)
  }
  res
}

# The names `...` may hold, with the defaults of read_bins().
window_read_args <- function(fn, dots) {
  allowed <- c("format", "chromosomes", "chr_pattern", "chr_lengths", "chr_style", "extend",
               "shift", "paired",
               "uniq", "uniq_at", "min_mapq", "drop_duplicates", "blacklist", "reference",
               "strand", "flags_include", "flags_exclude", "min_fragment", "max_fragment",
               "unpaired", "centre_reads", "offset")
  given <- names(dots)
  if (length(dots) && (is.null(given) || any(!nzchar(given)))) {
    abort(fn, "the reading options in `...` must be named (one of %s)",
          paste0("`", allowed, "`", collapse = ", "))
  }
  bad <- setdiff(given, allowed)
  if (length(bad)) {
    abort(fn, "unknown argument `%s`; the reading options are %s", bad[1],
          paste0("`", allowed, "`", collapse = ", "))
  }
  if (anyDuplicated(given)) abort(fn, "`%s` is given twice", given[anyDuplicated(given)])
  get <- function(name, default) if (name %in% given) dots[[name]] else default
  list(format = get("format", "auto"), chromosomes = get("chromosomes", NULL),
       chr_pattern = get("chr_pattern", NULL), chr_lengths = get("chr_lengths", NULL),
       chr_style = get("chr_style", NULL),
       blacklist = get("blacklist", NULL), reference = get("reference", NULL), strand = get("strand", c("both", "forward", "reverse")),
       options = dots[intersect(given, c("extend", "shift", "paired", "uniq", "uniq_at",
                                         "min_mapq", "drop_duplicates", "flags_include",
                                         "flags_exclude", "min_fragment", "max_fragment",
                                         "unpaired", "centre_reads", "offset"))])
}

# Libraries of one experiment come from one genome: every BAM header names
# the same chromosomes with the same lengths as the first one's.
check_same_genome <- function(lay, input, fn) {
  bam <- which(input$formats != "bed")
  if (length(bam) < 2) return(invisible())
  first <- lay$headers[[bam[1]]]
  for (i in bam[-1]) {
    h <- lay$headers[[i]]
    if (!any(h$names %in% first$names)) {
      names_disjoint(fn, sprintf("the header of \"%s\"", input$paths[i]), h$names,
                     sprintf("the header of \"%s\"", input$paths[bam[1]]), first$names, lay$style)
    }
    only_first <- setdiff(first$names, h$names)
    only_here <- setdiff(h$names, first$names)
    if (length(only_first) || length(only_here)) {
      abort(fn, paste("\"%s\" and \"%s\" are aligned to different genomes: chromosome \"%s\"",
                      "is in the header of \"%s\" only%s"),
            input$paths[bam[1]], input$paths[i],
            if (length(only_first)) only_first[1] else only_here[1],
            if (length(only_first)) input$paths[bam[1]] else input$paths[i],
            style_hint(only_here, only_first, lay$style))
    }
    at <- match(first$names, h$names)
    differ <- which(h$lengths[at] != first$lengths)
    if (length(differ)) {
      j <- differ[1]
      abort(fn, paste("\"%s\" and \"%s\" are aligned to different genomes: chromosome \"%s\"",
                      "has %.0f bases in the first and %.0f in the second"),
            input$paths[bam[1]], input$paths[i], first$names[j], first$lengths[j],
            h$lengths[at[j]])
    }
  }
}

# The blacklist as the native code takes it: per chromosome of the layout,
# disjoint sorted 0-based half-open ranges (touching ranges merged), with the
# index of each chromosome's first range.
blacklist_ranges <- function(blacklist, lay, fn) {
  r <- layout_blacklist(blacklist, lay, fn)
  j <- match(r$chr, lay$names)
  start <- pmax(r$start - 1, 0)
  end <- pmin(r$stop, lay$lengths[j])
  ok <- !is.na(j) & end > start
  j <- j[ok]; start <- start[ok]; end <- end[ok]
  o <- order(j, start)
  j <- j[o]; start <- start[o]; end <- end[o]
  if (length(j)) {
    # A range joins the previous one when it starts before the furthest end
    # so far of its chromosome, or exactly there.
    reach <- stats::ave(end, j, FUN = cummax)
    prev <- c(-1, reach[-length(reach)])
    new <- c(TRUE, j[-1] != j[-length(j)]) | start > prev
    group <- cumsum(new)
    start <- as.double(tapply(start, group, min))
    end <- as.double(tapply(end, group, max))
    j <- j[new]
  }
  first <- c(0, cumsum(tabulate(j, length(lay$names))))
  list(as.double(first), as.double(start), as.double(end))
}

# BAM files through the runner: one task per chromosome, each counting that
# chromosome of every file on its worker.
# With a `sink` (counts on disk), each chromosome's counts are written as
# soon as it and the chromosomes before it have arrived, and let go: the
# result holds no counts.
windows_in_tasks <- function(paths, lay, settings, windows, bl, BPPARAM, fn, reference,
                             sink = NULL) {
  tasks <- lapply(seq_along(lay$names), function(j) {
    task_bl <- if (!is.null(bl)) {
      at <- seq.int(bl[[1]][j] + 1, length.out = bl[[1]][j + 1] - bl[[1]][j])
      list(c(0, length(at)), bl[[2]][at], bl[[3]][at])
    }
    list(name = lay$names[j], length = lay$lengths[j], blacklist = task_bl,
         aliases = layout_aliases(lay$names[j], lay$names[j], lay$style))
  })
  collect <- NULL
  if (!is.null(sink)) {
    kept <- vector("list", length(tasks))
    waiting <- vector("list", length(tasks))
    next_chr <- 1L
    collect <- function(i, value) {
      waiting[i] <<- list(value)
      while (next_chr <= length(tasks) && !is.null(waiting[[next_chr]])) {
        sink$write(waiting[[next_chr]]$counts)
        waiting[[next_chr]]$counts <<- NULL
        kept[next_chr] <<- waiting[next_chr]
        waiting[next_chr] <<- list(NULL)
        next_chr <<- next_chr + 1L
      }
    }
  }
  res <- run_tasks(tasks, windows_task, paths = worker_paths(paths), settings = settings,
                   windows = windows, reference = worker_paths(reference),
                   threads = task_threads(BPPARAM), BPPARAM = BPPARAM,
                   fn = fn, label = function(task) sprintf("chromosome %s", task$name),
                   order = order(-lay$lengths), collect = collect)
  if (!is.null(sink)) res <- kept
  cat_int <- function(name) unlist(lapply(res, `[[`, name), use.names = FALSE)
  list(start = cat_int("start"), width = cat_int("width"),
       counts = if (is.null(sink)) do.call(rbind, lapply(res, `[[`, "counts")),
       background = do.call(rbind, lapply(res, `[[`, "background")),
       totals = Reduce(`+`, lapply(res, `[[`, "totals")),
       spans = Reduce(`+`, lapply(res, `[[`, "spans")),
       pairs = Reduce(`+`, lapply(res, `[[`, "pairs")),
       kept = vapply(res, `[[`, 1, "kept"))
}

# A task of windows_in_tasks(): one chromosome of every BAM file.
windows_task <- function(task, paths, settings, windows, reference, threads) {
  res <- .Call(C_reads_windows, paths, integer(length(paths)), task$name, task$length, settings,
               windows, task$blacklist, as.integer(threads), NULL, globalenv(), reference,
               task$aliases, NULL)
  if (is.null(res$counts)) stop("interrupted")
  res
}

# The result: windows and background bins as a window counts object (see
# window_counts_input). The native result's vectors go into it as they are,
# the chromosomes as runs; the matrices come named.
window_experiment <- function(res, lay, input, width, spacing, background, fragment_length,
                              settings) {
  n_files <- length(input$paths)
  si <- GenomeInfoDb::Seqinfo(lay$all_names, lay$all_lengths)
  rows <- chromosome_ranges(lay$names, res$kept, res$start, res$width, si)
  res$start <- res$width <- NULL
  paired <- isTRUE(settings$reads$paired)
  col <- S4Vectors::DataFrame(file = input$paths, totals = as.double(res$totals),
                              norm.factors = rep(1, n_files),
                              fragment_bases = if (paired) as.double(res$spans) else NA_real_,
                              row.names = input$names)
  n_bg <- windows_per_chromosome(lay$lengths, background)
  bg_start <- sequence(n_bg, from = 0) * background + 1
  bg_end <- pmin(bg_start + (background - 1), rep.int(lay$lengths, n_bg))
  bg_rows <- chromosome_ranges(lay$names, n_bg, bg_start, bg_end - bg_start + 1, si,
                               checked = TRUE)
  bg <- background_experiment(res$background, bg_rows, col)
  md <- list(width = width, spacing = spacing,
             fragment_length = fragment_length_of(col, settings, fragment_length),
             background = bg, background_width = background, settings = settings)
  new_window_counts(res$counts, rows, col, bg, md)
}

# What combining jobs compares (see window_counts_input): the reading options
# as the native code takes them, the strand, the windows' filter, the
# blacklist as given and the chromosomes counted.
window_settings <- function(reads, strand, min_count, blacklist, lay, fn) {
  reads$strand <- strand
  list(reads = reads, min_count = min_count,
       blacklist = if (!is.null(blacklist)) layout_blacklist(blacklist, lay, fn),
       chromosomes = lay$names)
}

# The windows as a GRanges, the same object GenomicRanges::GRanges(seqnames,
# IRanges(start, width = width), seqinfo = seqinfo) makes. The native code has
# put every window within its chromosome, so the constructors' checks are left
# out: on millions of windows they make several temporaries of the windows'
# size (the ends in doubles among them) and take seconds of collection. Should
# the classes' slots ever change, the constructors are used as they are.
unchecked_granges <- function(seqnames, start, width, seqinfo, checked = FALSE) {
  slots <- list(IRanges = c("start", "width", "NAMES", "elementType", "elementMetadata", "metadata"),
                GRanges = c("seqnames", "ranges", "strand", "seqinfo", "elementMetadata",
                            "elementType", "metadata"))
  known <- identical(methods::slotNames("IRanges"), slots$IRanges) &&
    identical(methods::slotNames("GRanges"), slots$GRanges)
  if (checked || !known) {
    return(GenomicRanges::GRanges(seqnames, IRanges::IRanges(start = start, width = width),
                                  seqinfo = seqinfo))
  }
  n <- length(start)
  ranges <- S4Vectors::new2("IRanges", start = start, width = width, check = FALSE)
  S4Vectors::new2("GRanges", seqnames = seqnames, ranges = ranges,
                  strand = S4Vectors::Rle(factor("*", levels = c("+", "-", "*")), n),
                  elementMetadata = S4Vectors::make_zero_col_DFrame(n), seqinfo = seqinfo,
                  check = FALSE)
}
