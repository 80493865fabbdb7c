# A plain-R rendering of the statistics record and both profiles, used as the
# oracle in randomised comparisons. It evaluates the same closures on the same
# vectors in the same order, so its numbers must match to the bit.

record_names <- c("chr", "start", "stop", "bins", "cf", "aux", "raw1", "raw2", "norm1",
                  "norm2", "norm1_cf", "norm2_cf", "variance1", "variance2", "cv1", "cv2",
                  "ratio", "p_test_a", "p_test_b")

ratio_or_minus1 <- function(num, den) if (!is.na(den) && den == 0) -1 else num / den

# Columns 3 to 18 for global bins first..last (0-based, inclusive). `untested`
# fills the test columns where the tests are not run: 0 as the entry points
# write it, NA as the package's functions give it.
ref_record <- function(set1, set2, aux, first, last, value_kind, cb, untested = 0) {
  idx <- if (last >= first) (first:last) + 1 else integer()
  n <- length(idx)
  two <- isS4(set2)
  raw_levels <- isTRUE(as.double(value_kind)[1] == 1)
  ev <- function(f, x) as.double(f(x))[1]
  p <- function(f, x, y) as.double(f(x, y)[[3]])[1]
  r <- setNames(rep(NA_real_, 19), record_names)
  r["bins"] <- n
  cf <- set1@genome_CF[idx]; raw1 <- set1@genome_raw[idx]; norm1 <- set1@genome_norm[idx]
  r["cf"] <- ev(cb$math, cf)
  if (!is.null(aux)) r["aux"] <- ev(cb$math, aux[idx])
  same1 <- sum(raw1 == raw1[1], na.rm = TRUE)
  r["raw1"] <- ev(cb$math, raw1)
  r["norm1"] <- ev(cb$math, norm1)
  r["norm1_cf"] <- ratio_or_minus1(r[["norm1"]], r[["cf"]])
  level1 <- if (raw_levels) r[["raw1"]] else r[["norm1"]]
  r["variance1"] <- ev(cb$variance, if (raw_levels) raw1 else norm1)
  r["cv1"] <- if (!is.na(level1) && level1 == 0) -1 else sqrt(r[["variance1"]]) / level1
  if (two) {
    raw2 <- set2@genome_raw[idx]; norm2 <- set2@genome_norm[idx]
    same2 <- sum(raw2 == raw2[1], na.rm = TRUE)
    r["raw2"] <- ev(cb$math, raw2)
    r["norm2"] <- ev(cb$math, norm2)
    r["norm2_cf"] <- ratio_or_minus1(r[["norm2"]], r[["cf"]])
    level2 <- if (raw_levels) r[["raw2"]] else r[["norm2"]]
    r["variance2"] <- ev(cb$variance, if (raw_levels) raw2 else norm2)
    if (!is.na(level2) && level2 == 0) {
      r["cv2"] <- -1; r["ratio"] <- -1
    } else {
      r["ratio"] <- level1 / level2
      r["cv2"] <- sqrt(r[["variance2"]]) / level2
    }
    if (n > 4 && !(same1 == n && same2 == n)) {
      r["p_test_a"] <- p(cb$test_a, raw1, raw2)
      r["p_test_b"] <- p(cb$test_b, raw1, raw2)
    } else {
      r["p_test_a"] <- untested; r["p_test_b"] <- untested
    }
  }
  unname(r[4:19])
}

# The windows of every chromosome: chromosome number, start, stop, bins and
# first global bin, one row per window.
ref_windows <- function(chr_lengths, bin_size, width, step) {
  if (is.na(step)) step <- width
  wbins <- trunc(width / bin_size); sbins <- trunc(step / bin_size)
  out <- list(); chr_first <- 0
  for (j in seq_along(chr_lengths)) {
    L <- chr_lengths[j]; s <- 1; k <- 0
    while (s <= L) {
      tentative <- s + wbins * bin_size - 1
      if (tentative < L) { stop <- tentative; b <- wbins }
      else { stop <- trunc(L); b <- trunc((L - s) / bin_size + 1) }
      out[[length(out) + 1]] <- c(j, s, stop, b, chr_first + k * sbins)
      s <- s + step; k <- k + 1
    }
    chr_first <- chr_first + ceiling(L / bin_size)
  }
  m <- matrix(unlist(out), ncol = 5, byrow = TRUE)
  if (!length(out)) m <- matrix(numeric(), 0, 5)
  colnames(m) <- c("chr", "start", "stop", "bins", "first_bin")
  m
}

ref_profile <- function(set1, set2 = NULL, width, step = NA, value_kind = 2, aux = NULL,
                        cb = callbacks(), untested = 0) {
  w <- ref_windows(set1@chr_lengths, set1@bin_size, width, step)
  res <- matrix(NA_real_, nrow(w), 19)
  for (i in seq_len(nrow(w))) {
    res[i, 1:3] <- w[i, 1:3]
    res[i, 4:19] <- ref_record(set1, set2, aux, w[i, "first_bin"],
                               w[i, "first_bin"] + w[i, "bins"] - 1, value_kind, cb, untested)
  }
  res
}

# Truncation to a 32-bit integer, NA where there is none.
as_int32 <- function(x) ifelse(is.finite(x) & x > -2147483649 & x < 2147483648, trunc(x), NA_real_)

# The inclusive global bin range of one region, or NULL when it is not analysed.
ref_region_bins <- function(set1, chr, start, stop, chr_ids, chr_offsets) {
  start <- as_int32(start); stop <- as_int32(stop)
  if (is.na(chr) && !is.nan(chr)) return(NULL)
  if (is.na(start) || is.na(stop) || !(start < stop)) return(NULL)
  j <- match(TRUE, chr_ids == chr) - 1
  offset <- if (j == 0) 0 else chr_offsets[j]
  bs <- as.integer(set1@bin_size)
  first <- offset + trunc(start / bs); last <- offset + trunc(stop / bs)
  pos <- set1@genome_pos
  if (!isTRUE(pos[first + 1] == start)) first <- first + 1
  if (last - first > 1 && !isTRUE(pos[last + 1] == stop)) last <- last - 1
  c(first, last)
}

ref_roiprofile <- function(set1, set2 = NULL, rois, chr_ids, chr_offsets, value_kind = 2,
                           aux = NULL, cb = callbacks()) {
  res <- matrix(NA_real_, nrow(rois), 19)
  for (k in seq_len(nrow(rois))) {
    res[k, 1:3] <- c(rois[k, 1], as_int32(rois[k, 2]), as_int32(rois[k, 3]))
    b <- ref_region_bins(set1, rois[k, 1], rois[k, 2], rois[k, 3], chr_ids, chr_offsets)
    if (!is.null(b)) res[k, 4:19] <- ref_record(set1, set2, aux, b[1], b[2], value_kind, cb)
  }
  res
}

# Offsets table of a set: chr_offsets[m] is the number of bins of chromosomes 1..m.
offsets_of <- function(set) as.integer(cumsum(bins_per_chr(set@chr_lengths, set@bin_size)))

# Plain R, step by step: home index by truncating division, reach + 1 bins below
# and reach above, clipped; weights by distance to each bin's recorded position.
coupling_ref <- function(positions, bin_size, bin_positions, cf_values, reach, max_distance,
                         weights) {
  n <- length(bin_positions)
  for (p in positions) {
    home <- trunc(p / bin_size)
    lo <- min(max(home - reach, 1), n)
    hi <- min(max(home + reach + 1, 1), n)
    if (hi < lo) next
    for (j in (lo - 1):(hi - 1)) {
      bp <- bin_positions[j + 1]
      if (is.na(bp)) next
      d <- abs(as.double(bp) - p)
      if (!is.na(max_distance) && d < max_distance) {
        cf_values[j + 1] <- cf_values[j + 1] + weights[d + 1]
      }
    }
  }
  cf_values
}

# roi_profile's rule in plain R: a region covers every bin holding one of its
# bases, from the bin of its first base to the bin of its last, on its own
# chromosome. `regions` has the columns chr (names), start and stop.
ref_region_ranges <- function(set1, regions) {
  bs <- set1@bin_size
  offset <- c(0, cumsum(bins_per_chr(set1@chr_lengths, bs)))
  id <- match(as.character(regions$chr), set1@chr_names)
  start <- trunc(regions$start); stop <- trunc(regions$stop)
  analysed <- !is.na(id) & !is.na(start) & !is.na(stop) & start < stop
  first <- ifelse(analysed, offset[id] + (start - 1) %/% bs, NA)
  last <- ifelse(analysed, offset[id] + (stop - 1) %/% bs, NA)
  data.frame(id = as.double(id), start = as_int32(regions$start),
             stop = as_int32(regions$stop), first = first, last = last)
}

# roi_profile(), the package's function: NA where the tests are not run.
ref_roi_profile <- function(set1, set2 = NULL, regions, aux = NULL, value_kind = 2,
                            cb = callbacks()) {
  g <- ref_region_ranges(set1, regions)
  res <- matrix(NA_real_, nrow(g), 19, dimnames = list(NULL, stats_columns))
  for (k in seq_len(nrow(g))) {
    res[k, 1:3] <- c(g$id[k], g$start[k], g$stop[k])
    if (!is.na(g$first[k])) {
      res[k, 4:19] <- ref_record(set1, set2, aux, g$first[k], g$last[k], value_kind, cb,
                                 untested = NA_real_)
    }
  }
  res
}

# An entry point's matrix as the package's functions give it: NA instead of
# the 0 written where the tests were not run. Only for fixtures whose tests,
# where they run, never give a p-value of exactly 0 (a few bins of counts).
untested_as_na <- function(m) {
  for (j in c("p_test_a", "p_test_b")) {
    k <- match(j, stats_columns)
    m[which(m[, k] == 0), k] <- NA_real_
  }
  m
}

# The same closures as R's standard statistics, but not those functions
# themselves: the library evaluates them, so results match R to the bit.
closure_callbacks <- function() {
  list(test_a_env = globalenv(), test_a = function(x, y) stats::t.test(x, y),
       variance_env = globalenv(), variance = function(x) stats::var(x),
       math_env = globalenv(), math = function(x) mean(x),
       test_b = function(x, y) stats::wilcox.test(x, y), test_b_env = globalenv())
}
