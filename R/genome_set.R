#' Binned genome data of one sample
#'
#' A `genome_set` holds one sample's genome-wide data summarised into bins of a
#' fixed width: for every bin of every chromosome a raw value (for example a
#' read count), a normalised value and a coupling factor. The bins of all
#' chromosomes lie one after another in one sequence, first those of the first
#' chromosome of `chr_lengths`, then those of the second, and so on; chromosome
#' `i` has `ceiling(chr_lengths[i] / bin_size)` bins, the last one cut off at the
#' chromosome's end.
#'
#' @slot bin_size Width of every bin, in bases: a positive whole number.
#' @slot chr_lengths Length of each chromosome in bases (whole numbers, stored
#'   as doubles), in genome order.
#' @slot chr_names Name of each chromosome, in the order of `chr_lengths`.
#' @slot genome_pos Position of each bin: its first base within its chromosome
#'   (`b * bin_size + 1` for bin `b`, counted from 0). Region coordinates are
#'   matched against these positions.
#' @slot genome_raw Raw value of each bin.
#' @slot genome_norm Normalised value of each bin.
#' @slot genome_CF Coupling factor of each bin.
#'
#' @seealso [genome_set()] to make one, [chromosome_bins()] for its layout.
#' @exportClass genome_set
setClass("genome_set",
  representation(bin_size = "numeric", chr_lengths = "numeric", chr_names = "character",
                 genome_pos = "numeric", genome_raw = "numeric", genome_norm = "numeric",
                 genome_CF = "numeric"),
  validity = function(object) {
    problems <- genome_set_problems(object)
    if (length(problems)) problems else TRUE
  })

# The bins of a layout already known to be sound, derived here and nowhere
# else: `bins`, the number of bins of each chromosome (the last one cut off at
# the chromosome's end); `first`, the global index (from 0) of each
# chromosome's first bin, followed by the number of all bins, `total`; and,
# when asked for, `starts`, the first base of every bin within its chromosome.
bin_geometry <- function(chr_lengths, bin_size, starts = FALSE) {
  bins <- ceiling(chr_lengths / bin_size)
  first <- c(0, cumsum(bins))
  list(bin_size = bin_size, bins = bins, first = first, total = first[length(first)],
       starts = if (starts) bin_starts(bins, bin_size))
}

# Windows of each chromosome: they start at base 1, 1 + step, 1 + 2 step, ...
# up to and including its length. The one rule of every tiling (profiles'
# windows, window counts, background bins), as the native window_count() of
# src/base/tiling.h.
windows_per_chromosome <- function(chr_lengths, step) {
  ifelse(chr_lengths >= 1, floor((chr_lengths - 1) / step) + 1, 0)
}

# Bins per chromosome, for callers that need nothing else of the geometry.
layout_bins <- function(chr_lengths, bin_size) bin_geometry(chr_lengths, bin_size)$bins

# First base of every bin within its chromosome, chromosome after chromosome:
# `b * bin_size + 1` for bin `b` of its chromosome, counted from 0.
bin_starts <- function(bins, bin_size) {
  if (!length(bins)) return(double())
  (sequence(bins) - 1) * bin_size + 1
}

# Every broken invariant of a genome set, as sentences; empty when it is sound.
# The native library relies on all of them and checks few.
genome_set_problems <- function(object) {
  out <- character()
  bs <- object@bin_size
  bin_size_ok <- length(bs) == 1 && is_whole(bs) && bs >= 1 && bs <= int_max
  if (!bin_size_ok) {
    out <- c(out, sprintf("`bin_size` must be a single positive whole number (it is %s)",
                          describe(bs)))
  }
  len <- object@chr_lengths
  bad_len <- which(!is_whole(len) | len < 1 | len > int_max)
  lengths_ok <- length(bad_len) == 0
  if (!lengths_ok) {
    out <- c(out, sprintf(paste("`chr_lengths` must be whole numbers from 1 to %d;",
                                "chromosome %d has %s"), int_max, bad_len[1],
                          format(len[bad_len[1]])))
  }
  if (!is.double(len)) out <- c(out, "`chr_lengths` must be stored as double")
  nm <- object@chr_names
  if (length(nm) != length(len)) {
    out <- c(out, sprintf("`chr_names` must have one name per chromosome: %d names for %d chromosomes",
                          length(nm), length(len)))
  } else if (anyNA(nm) || any(!nzchar(nm))) {
    out <- c(out, "`chr_names` must not hold NA or empty names")
  } else if (anyDuplicated(nm)) {
    out <- c(out, sprintf("`chr_names` must be unique; \"%s\" appears twice",
                          nm[anyDuplicated(nm)]))
  }
  for (s in c("genome_pos", "genome_raw", "genome_norm", "genome_CF")) {
    if (!is.double(methods::slot(object, s))) {
      out <- c(out, sprintf("`%s` must be stored as double", s))
    }
  }
  if (bin_size_ok && lengths_ok) {
    nbins <- sum(layout_bins(len, bs))
    for (s in c("genome_pos", "genome_raw", "genome_norm", "genome_CF")) {
      n <- length(methods::slot(object, s))
      if (n != nbins) {
        out <- c(out, sprintf("`%s` must hold one value per bin, %.0f, not %d", s, nbins, n))
      }
    }
  }
  out
}

#' Make a genome set
#'
#' Builds a [genome_set][genome_set-class] from per-bin series, filling in the
#' bin positions and, when they are not given, coupling factors of 1.
#'
#' @param bin_size Width of every bin in bases, a positive whole number.
#' @param chr_lengths Chromosome lengths in bases, whole numbers, in genome
#'   order. Names, if any, serve as chromosome names.
#' @param genome_raw,genome_norm Raw and normalised value of every bin: one value
#'   per bin, `sum(ceiling(chr_lengths / bin_size))` in all, chromosome after
#'   chromosome.
#' @param genome_CF Coupling factor of every bin, or a single value for all
#'   bins. Defaults to 1 for every bin.
#' @param genome_pos Position of every bin. Defaults to each bin's first base
#'   within its chromosome, `b * bin_size + 1` for bin `b` (counted from 0),
#'   which is what region coordinates are matched against.
#' @param chr_names Chromosome names, one per chromosome and unique. Defaults to
#'   the names of `chr_lengths`, or `chr1`, `chr2`, ... when it has none.
#' @return A valid `genome_set`; an error lists every broken invariant.
#' @seealso [chromosome_bins()], [window_profile()], [roi_profile()].
#' @examples
#' set <- genome_set(bin_size = 100, chr_lengths = c(chr1 = 1000, chr2 = 450),
#'                   genome_raw = rpois(15, 20), genome_norm = runif(15))
#' set
#' chromosome_bins(set)
#' @export
genome_set <- function(bin_size, chr_lengths, genome_raw, genome_norm, genome_CF = NULL,
                       genome_pos = NULL, chr_names = names(chr_lengths)) {
  fn <- "genome_set"
  bin_size <- check_count(bin_size, fn, "bin_size")
  if (!is.numeric(chr_lengths)) {
    abort(fn, "`chr_lengths` must be a numeric vector (it is %s)", describe(chr_lengths))
  }
  bad <- which(!is_whole(chr_lengths) | chr_lengths < 1 | chr_lengths > int_max)
  if (length(bad)) {
    abort(fn, "`chr_lengths` must be whole numbers from 1 to %d; chromosome %d has %s",
          int_max, bad[1], format(chr_lengths[bad[1]]))
  }
  if (is.null(chr_names)) chr_names <- paste0("chr", seq_along(chr_lengths))
  geometry <- bin_geometry(as.double(chr_lengths), bin_size)
  nbins <- geometry$total
  # The given series are checked before the default ones are built, which
  # would take memory for every bin of chromosome lengths that may be wrong.
  check_series <- function(series) for (s in names(series)) {
    x <- series[[s]]
    if (!is.numeric(x) && !(is.logical(x) && all(is.na(x)))) {
      abort(fn, "`%s` must be a numeric vector (it is %s)", s, describe(x))
    }
    if (length(x) != nbins) {
      abort(fn, "`%s` must hold one value per bin, %.0f, not %d", s, nbins, length(x))
    }
  }
  check_series(list(genome_raw = genome_raw, genome_norm = genome_norm))
  if (is.null(genome_pos)) genome_pos <- bin_starts(geometry$bins, bin_size)
  if (is.null(genome_CF)) genome_CF <- 1
  if (is.numeric(genome_CF) && length(genome_CF) == 1 && nbins != 1) {
    genome_CF <- rep(genome_CF, nbins)
  }
  check_series(list(genome_CF = genome_CF, genome_pos = genome_pos))
  if (!is.character(chr_names) && !is.factor(chr_names)) {
    abort(fn, "`chr_names` must be a character vector (it is %s)", describe(chr_names))
  }
  methods::new("genome_set",
    bin_size = bin_size, chr_lengths = as.double(unname(chr_lengths)),
    chr_names = as.character(chr_names),
    genome_pos = as.double(genome_pos), genome_raw = as.double(genome_raw),
    genome_norm = as.double(genome_norm), genome_CF = as.double(genome_CF))
}

#' Bin layout of a genome set
#'
#' `chromosome_bins()` gives the number of bins of each chromosome;
#' `chromosome_offsets()` the global index (from 0) of each chromosome's first
#' bin, the offset of its bins in every per-bin series.
#'
#' @param set A [genome_set][genome_set-class].
#' @return A numeric vector named by chromosome.
#' @examples
#' set <- genome_set(10, c(chr1 = 100, chr2 = 35), genome_raw = 1:14, genome_norm = 1:14)
#' chromosome_bins(set)     # 10 and 4
#' chromosome_offsets(set)  # 0 and 10
#' @export
chromosome_bins <- function(set) {
  check_set(set, "chromosome_bins", "set")
  stats::setNames(layout_bins(set@chr_lengths, set@bin_size), set@chr_names)
}

#' @rdname chromosome_bins
#' @export
chromosome_offsets <- function(set) {
  check_set(set, "chromosome_offsets", "set")
  first <- bin_geometry(set@chr_lengths, set@bin_size)$first
  stats::setNames(first[seq_along(set@chr_names)], set@chr_names)
}

#' @rdname genome_set-class
#' @param object A genome set.
#' @return `show()` prints the number of chromosomes and bins, and the length
#'   and bins of the first six chromosomes; it returns `object` invisibly.
#' @examples
#' s <- genome_set(1000, c(chr1 = 5500, chr2 = 3000), rpois(9, 10), runif(9))
#' s
#' s@chr_names
#' head(s@genome_raw)
#' @export
setMethod("show", "genome_set", function(object) {
  bins <- layout_bins(object@chr_lengths, object@bin_size)
  cat(sprintf("genome_set: %d chromosome%s, %.0f bins of %.0f bases\n",
              length(bins), if (length(bins) == 1) "" else "s", sum(bins), object@bin_size))
  if (length(bins)) {
    shown <- utils::head(seq_along(bins), 6)
    cat(sprintf("  %s: %.0f bases, %.0f bins\n", object@chr_names[shown],
                object@chr_lengths[shown], bins[shown]), sep = "")
    if (length(bins) > 6) cat(sprintf("  ... and %d more\n", length(bins) - 6))
  }
  invisible(object)
})

# A genome set for the user-facing functions: of the class, and sound.
check_set <- function(set, fn, arg) {
  if (!methods::is(set, "genome_set")) {
    abort(fn, "`%s` must be a genome_set (it is %s)", arg, describe(set))
  }
  problems <- genome_set_problems(set)
  if (length(problems)) abort(fn, "`%s` is not a valid genome_set: %s", arg, problems[1])
  set
}

# A second set must share the first one's bins.
check_second_set <- function(set2, set1, fn) {
  if (is.null(set2)) return(NULL)
  check_set(set2, fn, "set2")
  if (!identical(set2@bin_size, set1@bin_size) ||
      !identical(set2@chr_lengths, set1@chr_lengths)) {
    abort(fn, "`set2` must have the bins of `set1`: the same `bin_size` and `chr_lengths`")
  }
  set2
}

check_aux <- function(aux_values, set1, fn) {
  if (is.null(aux_values)) return(NULL)
  nbins <- length(set1@genome_raw)
  if (!is.numeric(aux_values) || length(aux_values) != nbins) {
    abort(fn, "`aux_values` must be NULL or a numeric vector with one value per bin, %d (it is %s)",
          nbins, describe(aux_values))
  }
  as.double(aux_values)
}

# The genome set of chromosome `j` alone, its per-bin slots cut to that
# chromosome's bins.
chromosome_slice <- function(set, j, first, count) {
  idx <- first + seq_len(count)
  set@chr_lengths <- set@chr_lengths[j]
  set@chr_names <- set@chr_names[j]
  set@genome_pos <- set@genome_pos[idx]
  set@genome_raw <- set@genome_raw[idx]
  set@genome_norm <- set@genome_norm[idx]
  set@genome_CF <- set@genome_CF[idx]
  set
}
