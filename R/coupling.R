#' Coupling-factor accumulation
#'
#' Spreads a weight from every genomic position onto the bins around it: each
#' position adds, to every bin within `reach` bins of its own, the weight that
#' `weights` holds for the distance in bases between the position and the bin's
#' recorded position, when that distance is below `max_distance`.
#'
#' A position `p` belongs to bin `p %/% bin_size` (counted from 0) of
#' `bin_positions`; the bins looked at are the `reach + 1` bins below that one,
#' the bin itself and the `reach` bins above it, cut at both ends of
#' `bin_positions`. A bin outside that window gets nothing from the position,
#' whatever its distance. A position listed twice adds twice.
#'
#' `coupling_factors()` never changes the vectors it is given: the sums are made
#' in a fresh copy of `cf`, which is returned. `add_coupling()` does the same for
#' every chromosome of a genome set and returns the set with the new coupling
#' factors.
#'
#' @param positions Genomic positions in bases, whole numbers without NA.
#' @param bin_positions Recorded position of each bin (for bins made by
#'   [genome_set()], each bin's first base), whole numbers without NA.
#' @param weights `weights[d + 1]` is what one position adds to a bin at `d`
#'   bases; at least `max_distance` values.
#' @param bin_size Bin width in bases, a positive whole number.
#' @param reach Half-width of the window of bins looked at, in bins, at least 0.
#' @param max_distance Only distances below it count; at most `length(weights)`
#'   (the default). 0 adds nothing.
#' @param cf Starting value of every bin, one per bin of `bin_positions`;
#'   defaults to 0 everywhere.
#' @return `coupling_factors()`: a new double vector, `cf` plus the weights.
#'   `add_coupling()`: the genome set with `genome_CF` replaced by `base` plus
#'   the weights of the sites on each chromosome.
#' @examples
#' w <- exp(-(0:199) / 50)
#' coupling_factors(positions = c(120, 500), bin_positions = seq(1, 951, by = 50),
#'                  weights = w, bin_size = 50, reach = 2)
#' @export
coupling_factors <- function(positions, bin_positions, weights, bin_size, reach,
                             max_distance = length(weights),
                             cf = numeric(length(bin_positions))) {
  fn <- "coupling_factors"
  positions <- check_integers(positions, fn, "positions")
  bin_positions <- check_integers(bin_positions, fn, "bin_positions")
  check_weights(weights, fn)
  bin_size <- check_count(bin_size, fn, "bin_size", what = "the bin width in bases")
  reach <- check_reach(reach, fn)
  max_distance <- check_max_distance(max_distance, weights, fn)
  if (!is.numeric(cf) || length(cf) != length(bin_positions)) {
    abort(fn, "`cf` must be a numeric vector with one value per bin, %d (it is %s)",
          length(bin_positions), describe(cf))
  }
  if (length(positions) && !length(bin_positions)) {
    abort(fn, "`bin_positions` must not be empty when there are positions to add")
  }
  # Distances are exact 32-bit integers in the library.
  if (length(positions) && length(bin_positions) &&
      max(abs(range(as.double(positions)) - rev(range(as.double(bin_positions))))) > int_max) {
    abort(fn, "the distance between `positions` and `bin_positions` exceeds %d bases", int_max)
  }
  if (length(positions) && max(abs(as.double(positions))) %/% bin_size + reach + 1 > int_max) {
    abort(fn, "`positions` reach beyond %d bins with `reach` %.0f", int_max, reach)
  }
  # The entry point adds in place. R shares a vector between every variable it
  # was assigned to, so the sums go into a vector made here and bound to
  # nothing else.
  fresh <- double(length(cf))
  fresh[] <- cf
  native_coupling(positions, as.integer(bin_size), bin_positions, fresh, as.integer(reach),
                  as.integer(max_distance), as.double(weights))
}

# The arguments coupling_factors() and add_coupling() share.
check_weights <- function(weights, fn) {
  if (!is.numeric(weights) || anyNA(weights)) {
    abort(fn, "`weights` must be a numeric vector without NA (it is %s)", describe(weights))
  }
  invisible()
}

check_reach <- function(reach, fn) {
  check_count(reach, fn, "reach", lower = 0, upper = 1e6,
              what = "the half-width of the window in bins")
}

check_max_distance <- function(max_distance, weights, fn) {
  check_count(max_distance, fn, "max_distance", lower = 0, upper = length(weights),
              what = "at most the length of `weights`")
}

native_coupling <- function(positions, bin_size, bin_positions, cf_values, reach, max_distance,
                            weights) {
  .Call(C_coupling, positions, bin_size, bin_positions, cf_values, reach, max_distance, weights)
}

#' @rdname coupling_factors
#' @param set A [genome_set][genome_set-class].
#' @param sites A data frame of positions with the columns `chr` (chromosome
#'   names of the set) and `pos` (base within the chromosome).
#' @param base Starting coupling factor of every bin: a single value or one per
#'   bin. Defaults to the set's current `genome_CF`.
#' @export
add_coupling <- function(set, sites, weights, reach, max_distance = length(weights),
                         base = set@genome_CF) {
  fn <- "add_coupling"
  check_set(set, fn, "set")
  check_data_frame(sites, fn, "sites", c("chr", "pos"))
  chr <- as_chr_names(sites$chr, fn, "sites$chr")
  pos <- check_integers(sites$pos, fn, "sites$pos")
  j <- match(chr, set@chr_names)
  unknown <- if (anyNA(j)) which(is.na(j)) else integer()
  if (length(unknown)) {
    if (length(unknown) == length(chr)) {
      names_disjoint(fn, "`sites`", chr, "`set`", set@chr_names, NULL, arg = FALSE)
    }
    abort(fn, "`sites` row %d has the chromosome \"%s\", which `set` does not have (it has %s)",
          unknown[1], chr[unknown[1]], chr_list(set@chr_names))
  }
  nbins <- length(set@genome_CF)
  if (!is.numeric(base) || !(length(base) %in% c(1, nbins)) || anyNA(base)) {
    abort(fn, "`base` must be a single number or one per bin, %d, without NA (it is %s)",
          nbins, describe(base))
  }
  check_weights(weights, fn)
  reach <- check_reach(reach, fn)
  max_distance <- check_max_distance(max_distance, weights, fn)
  first <- bin_geometry(set@chr_lengths, set@bin_size)$first
  # The whole genome in one native pass, each site against its own
  # chromosome's bins, into a vector the routine makes: slicing the positions
  # and coupling factors chromosome by chromosome would copy the genome's bins
  # twice over.
  if (length(pos)) check_site_bins(set, j, pos, first, reach, fn)
  set@genome_CF <- .Call(C_coupling_genome, pos, j, first, as.integer(set@bin_size),
                         set@genome_pos, as.double(base), as.integer(reach),
                         as.integer(max_distance), as.double(weights))
  methods::validObject(set)
  set
}

# What the library relies on, chromosome by chromosome in genome order (the
# first one at fault is named): the positions of the bins of every chromosome
# with sites are whole 32-bit numbers, and no site is farther from one of its
# chromosome's bins than 32-bit distances reach, nor its window of bins past
# 32-bit bin numbers.
check_site_bins <- function(set, chr, pos, first, reach, fn) {
  scan <- .Call(C_coupling_scan, pos, chr, first, set@genome_pos)
  for (k in which(scan[, 1] > 0)) {
    bad <- scan[k, 6]
    if (bad > 0) {
      abort(fn, paste("`set@genome_pos` must hold whole numbers within R's integer range,",
                      "without NA; bin %.0f of chromosome \"%s\" (element %.0f) is %s"),
            bad, set@chr_names[k], first[k] + bad, format(set@genome_pos[first[k] + bad]))
    }
    p <- scan[k, 2:3]
    b <- scan[k, 4:5]
    if (max(abs(p - rev(b))) > int_max) {
      abort(fn, "the distance between `sites` on \"%s\" and the bins of `set` exceeds %d bases",
            set@chr_names[k], int_max)
    }
    if (max(abs(p)) %/% set@bin_size + reach + 1 > int_max) {
      abort(fn, "`sites` on \"%s\" reach beyond %d bins with `reach` %.0f", set@chr_names[k],
            int_max, reach)
    }
  }
  invisible()
}
