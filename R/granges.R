# Profiles and regions as Bioconductor ranges. GenomicRanges is suggested, not
# imported: only users who want ranges need it, and they have it loaded.

is_granges <- function(x) isS4(x) && methods::is(x, "GenomicRanges")

# Names that a GRanges keeps for itself and refuses as metadata columns.
granges_reserved <- c("seqnames", "ranges", "strand", "seqlevels", "seqlengths", "isCircular",
                      "start", "end", "width", "element")

# The chromosome names of a table's `chr` column: positions in the set (as a
# window profile gives them) or names.
chr_names_of <- function(chr, set, fn) {
  if (is.numeric(chr)) {
    if (is.null(set)) {
      abort(fn, paste("`x` gives chromosomes as positions in a genome set (column `chr` is",
                      "numeric): pass that set as `set` to name them"))
    }
    ok <- is.na(chr) | (is_whole(chr) & chr >= 1 & chr <= length(set@chr_names))
    if (!all(ok)) {
      k <- which(!ok)[1]
      abort(fn, "row %d of `x` has chromosome %s, but `set` has %d chromosomes", k,
            format(chr[k]), length(set@chr_names))
    }
    return(set@chr_names[chr])
  }
  names <- as_chr_names(chr, fn, "x$chr")
  if (!is.null(set)) {
    unknown <- which(!is.na(names) & !(names %in% set@chr_names))
    if (length(unknown)) {
      abort(fn, paste("row %d of `x` is on the chromosome \"%s\", which `set` does not have",
                      "(it has %s)%s"),
            unknown[1], names[unknown[1]], chr_list(set@chr_names),
            style_hint(names[unknown], set@chr_names, NULL, arg = FALSE))
    }
  }
  names
}

seqinfo_of_set <- function(set, genome = NA) {
  GenomeInfoDb::Seqinfo(seqnames = set@chr_names, seqlengths = as.integer(set@chr_lengths),
                        genome = genome)
}

#' Profiles and region tables as GRanges
#'
#' Turns a window profile ([window_profile()]), a region profile
#' ([roi_profile()]) or any table of regions into a `GRanges` of the
#' GenomicRanges package, so that windows and regions can be intersected with
#' other Bioconductor data or exported as tracks.
#'
#' The ranges keep the coordinates of the table, 1-based and inclusive
#' (`start` to `stop`), as GRanges count them too. With a genome set, the
#' Seqinfo holds its chromosome names and lengths, in its order; without one,
#' the chromosome names in order of appearance (factor levels for a factor) and
#' no lengths. Every column besides `chr`, `start` and `stop` (or `end`) becomes
#' a metadata column of the same name: for profiles, `bins` to `p_test_b` of
#' [stats_columns]. A `strand` column holding `"+"`, `"-"` and `"*"` sets the
#' strand.
#'
#' Rows that a GRanges cannot hold are left out with a warning naming how many:
#' a region with an NA chromosome or coordinate, or with its stop more than one
#' base before its start. A region whose start is not below its stop keeps its
#' range (one base, or none) and its NA statistics.
#'
#' The other way, a GRanges of regions can be given directly as the `regions`
#' of [roi_profile()] and the `regions` or `features` of [annotate_regions()]:
#' its ranges become `chr`, `start` and `stop`, its metadata columns further
#' columns, and its strand is ignored.
#'
#' @param x A profile matrix with the columns `chr`, `start` and `stop` (as the
#'   profiles return it), or a data frame with the columns `chr`, `start` and
#'   `stop` (or `end`). A numeric `chr` holds positions in `set`, as a window
#'   profile's does; chromosome names that are numbers (`1`, `2`, ...) are
#'   given as text or factor.
#' @param set The [genome_set][genome_set-class] the profile was made from.
#'   Needed when `chr` holds chromosome positions (as a window profile's does);
#'   otherwise optional, and then every chromosome of `x` must be one of the
#'   set's.
#' @param genome Name of the genome assembly (for example `"hg38"`), recorded in
#'   the Seqinfo; NA for none.
#' @return A `GRanges`, one range per row of `x` in the order of `x`.
#' @seealso [export_track()] to write a column as a bedGraph or bigWig track,
#'   [read_regions()] for regions from BED and GTF files.
#' @examples
#' set.seed(1)
#' s1 <- genome_set(100, c(chr1 = 5000, chr2 = 3000), rpois(80, 20), runif(80))
#' p <- window_profile(s1, width = 1000, progress = FALSE)
#' if (requireNamespace("GenomicRanges", quietly = TRUE)) {
#'   gr <- as_granges(p, s1)
#'   gr
#'   # ... and back into a region profile:
#'   head(roi_profile(s1, regions = gr[1:3], progress = FALSE)[, c("chr", "start", "raw1")])
#' }
#' @export
as_granges <- function(x, set = NULL, genome = NA) {
  fn <- "as_granges"
  need_packages("GenomicRanges", fn, "making GRanges")
  if (!is.null(set)) check_set(set, fn, "set")
  if (!(length(genome) == 1 && (is.na(genome) || is.character(genome)))) {
    abort(fn, "`genome` must be a single name or NA (it is %s)", describe(genome))
  }
  if (is_granges(x)) return(x)
  if (is.matrix(x) && is.numeric(x)) {
    if (is.null(colnames(x))) {
      abort(fn, "`x` must have the columns `chr`, `start` and `stop` (it has no column names)")
    }
    x <- as.data.frame(x)
  }
  if (!is.data.frame(x)) {
    abort(fn, "`x` must be a profile matrix or a data frame of regions (it is %s)", describe(x))
  }
  check_data_frame(x, fn, "x", c("chr", "start"))
  stop_col <- stop_column(x, fn, "x")
  chr <- chr_names_of(x$chr, set, fn)
  start <- trunc(check_coordinates(x$start, fn, "x$start"))
  stop <- trunc(check_coordinates(x[[stop_col]], fn, sprintf("x$%s", stop_col)))
  strand <- if ("strand" %in% names(x)) as.character(x$strand) else "*"
  bad_strand <- which(!(strand %in% c("+", "-", "*")))
  if (length(bad_strand)) {
    abort(fn, "`x$strand` must hold \"+\", \"-\" or \"*\"; row %d has %s", bad_strand[1],
          describe(strand[bad_strand[1]]))
  }
  out_of_range <- abs(start) > int_max | abs(stop) > int_max
  keep <- !is.na(chr) & !is.na(start) & !is.na(stop) & stop >= start - 1 & !out_of_range
  if (!all(keep)) {
    warning(sprintf(paste("as_granges: %d row%s left out (first: row %d): an NA chromosome",
                          "or coordinate, or a stop before the start"),
                    sum(!keep), if (sum(!keep) > 1) "s" else "", which(!keep)[1]), call. = FALSE)
  }

  used <- c("chr", "start", stop_col, "strand")
  # A table may carry both `stop` and an `end` that repeats it.
  if (stop_col == "stop" && "end" %in% names(x) && identical(as.double(x$end), as.double(x$stop))) {
    used <- c(used, "end")
  }
  # Selecting rows copies every column: only when some are left out.
  meta <- x[setdiff(names(x), used)]
  if (!all(keep)) meta <- meta[keep, , drop = FALSE]
  clash <- intersect(names(meta), granges_reserved)
  if (length(clash)) {
    abort(fn, "`x` has a column `%s`, a name GRanges keeps for itself; rename it", clash[1])
  }
  rownames(meta) <- NULL

  seqinfo <- if (!is.null(set)) {
    seqinfo_of_set(set, genome)
  } else {
    levels <- if (is.factor(x$chr)) levels(x$chr) else unique(chr[keep])
    GenomeInfoDb::Seqinfo(seqnames = as.character(levels), genome = genome)
  }
  gr <- GenomicRanges::GRanges(
    seqnames = factor(chr[keep], levels = GenomeInfoDb::seqlevels(seqinfo)),
    ranges = IRanges::IRanges(start = start[keep], end = stop[keep]),
    strand = if ("strand" %in% names(x)) strand[keep], seqinfo = seqinfo)  # NULL: "*"
  if (ncol(meta)) S4Vectors::mcols(gr) <- S4Vectors::DataFrame(meta, check.names = FALSE)
  gr
}

# The table the region functions take, from a GRanges: `chr`, `start` and `stop`
# from its ranges, then its metadata columns that are plain vectors (a BED
# file's block lists, say, are not). Strand is ignored, as regions have none.
# Anything else is returned as it is, for the caller's own checks. With a set,
# chromosome lengths that contradict the set's tell of another assembly.
as_region_table <- function(x, fn, arg, set = NULL) {
  if (!is_granges(x)) return(x)
  need_packages("GenomicRanges", fn, sprintf("a GRanges as `%s`", arg))
  chr <- as.character(GenomicRanges::seqnames(x))
  if (!is.null(set) && length(x)) {
    lens <- GenomeInfoDb::seqlengths(x)
    used <- intersect(unique(chr), set@chr_names)
    theirs <- lens[used]
    ours <- set@chr_lengths[match(used, set@chr_names)]
    differ <- which(!is.na(theirs) & theirs != ours)
    if (length(differ)) {
      k <- differ[1]
      abort(fn, paste("`%s` gives %s a length of %.0f bases, but the genome set has %.0f:",
                      "are they of the same genome assembly?"),
            arg, used[k], theirs[k], ours[k])
    }
  }
  out <- data.frame(chr = chr, start = as.double(GenomicRanges::start(x)),
                    stop = as.double(GenomicRanges::end(x)), stringsAsFactors = FALSE)
  meta <- S4Vectors::mcols(x)
  for (col in setdiff(names(meta), c("chr", "start", "stop", "end"))) {
    v <- meta[[col]]
    if (is.atomic(v) || is.factor(v)) out[[col]] <- v
  }
  out
}
