#' Calibration curve
#'
#' The mean value per integer key, for every key from 0 to `max_key`: one point
#' of a calibration curve per key (for example the mean read count of the bins
#' with each number of restriction sites).
#'
#' @param keys Integer key of each entry, whole numbers without NA. Keys below 0
#'   or above `max_key` are ignored.
#' @param values Integer value of each entry, as many as `keys`, whole numbers
#'   without NA.
#' @param max_key Highest key of the curve, a whole number of at least 0.
#'   Defaults to the highest key given.
#' @param empty The mean reported for a key without entries. The default NA
#'   marks such keys plainly; NULL keeps the library's own marker,
#'   `max_key + 5`.
#' @section The native routine:
#' The curve is computed by the library's `calibration` routine, which R calls
#' through `.C`. `.C` hands a routine bare arrays without their lengths, so the
#' routine trusts the counts it is given: it reads `entry_count` entries of
#' `keys` and `values` and writes `max_key + 1` values into each output. A
#' count larger than a vector makes it read or write past that vector's end,
#' which no check inside the routine can see. `calibration_curve()` is the
#' checked way in: it derives every count from the vectors it passes, and a
#' direct `.C("calibration", ...)` call is only safe when its counts are true.
#' The routine itself treats an NA or negative `max_key` as "no keys" (it writes
#' nothing) and an NA or negative `entry_count` as "no entries".
#'
#' @return A data frame with one row per key 0 to `max_key`: `key`, `mean` (the
#'   mean of the values of the entries with that key) and `found` (whether any
#'   entry has that key).
#' @examples
#' calibration_curve(keys = c(0, 2, 2), values = c(4, 1, 2))
#' @export
calibration_curve <- function(keys, values, max_key = max(keys), empty = NA_real_) {
  fn <- "calibration_curve"
  keys <- check_integers(keys, fn, "keys")
  values <- check_integers(values, fn, "values")
  if (length(values) != length(keys)) {
    abort(fn, "`values` must have one value per key: %d values for %d keys",
          length(values), length(keys))
  }
  if (missing(max_key) && !length(keys)) {
    abort(fn, "`max_key` is needed when there are no keys")
  }
  max_key <- check_count(max_key, fn, "max_key", lower = 0, upper = int_max - 5,
                         what = "the highest key")
  if (!is.null(empty) && (!(is.numeric(empty) || is.logical(empty)) || length(empty) != 1)) {
    abort(fn, "`empty` must be NULL or a single number (it is %s)", describe(empty))
  }
  # The library sums values and keys of each key in 32-bit integers: refuse
  # entries whose sums, or any partial sum on the way, would not fit.
  used <- keys >= 0 & keys <= max_key
  if (any(used)) {
    partial <- stats::ave(as.double(values[used]), keys[used], FUN = cumsum)
    present <- sort(unique(keys[used]))
    counts <- tabulate(match(keys[used], present), nbins = length(present))
    worst_key <- max(as.double(present) * counts)
    if (max(abs(partial)) > int_max || worst_key > int_max) {
      abort(fn, "the sums of values or keys of one key exceed the integer range (%d)", int_max)
    }
  }
  out <- native_calibration(as.integer(max_key), keys, values, length(keys))
  key <- 0:max_key
  found <- out$key_out == key
  mean <- out$means
  if (!is.null(empty)) mean[!found] <- as.double(empty)
  data.frame(key = key, mean = mean, found = found)
}

# The entry point writes its results into the copies of `means` and `key_out`
# that .C hands back; the third argument is never read. .C passes no lengths,
# so this, the package's only call of the routine, makes sure that every count
# it passes is true of the vectors it passes along with it.
native_calibration <- function(max_key, keys, values, entry_count) {
  stopifnot(is.integer(max_key), length(max_key) == 1, !is.na(max_key), max_key >= 0,
            max_key <= int_max - 5,
            is.integer(keys), is.integer(values), !anyNA(keys), !anyNA(values),
            length(entry_count) == 1, !is.na(entry_count), entry_count >= 0, entry_count <= int_max,
            entry_count <= length(keys), entry_count <= length(values))
  .C(C_calibration, max_key = max_key, keys = keys, unused = integer(1), values = values,
     entry_count = as.integer(entry_count), means = double(max_key + 1),
     key_out = integer(max_key + 1))
}
