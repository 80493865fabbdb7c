#' Region overlap annotation
#'
#' Finds every pair of a region and a feature (a gene, say) on the same
#' chromosome whose intervals overlap.
#'
#' @section Overlap rules:
#' With `rule = "closed"` (the default) intervals are closed and 1-based, as
#' in a `GRanges`: a region and a feature overlap when they share at least one
#' base, `feature start <= region stop` and `region start <= feature stop`.
#' These are the pairs `GenomicRanges::findOverlaps()` finds by default
#' (`type = "any"`): identical intervals overlap, so do intervals that share
#' only their first or last base, and intervals that only touch (one ends at
#' base 10, the other starts at 11) do not. A zero-width interval (`stop` one
#' less than `start`, a point between two bases) overlaps an interval holding
#' the bases on both sides of it, and never another zero-width interval.
#' Intervals whose `stop` lies more than one before their `start` are an
#' error under this rule.
#'
#' With `rule = "strict"` every comparison is strict, the rule of the
#' library's native `annotate` routine: the feature starts or ends strictly
#' inside the region, or reaches beyond it on both sides. Intervals that only
#' share an end, or are identical, do not count, and a feature sharing an
#' endpoint with a region counts only when its other end lies strictly inside
#' the region (feature 10-20 overlaps region 10-30; feature 10-30 does not
#' overlap region 10-20). Reversed intervals are taken as they are.
#'
#' Under either rule a region with an NA coordinate overlaps nothing; a
#' feature with one NA coordinate overlaps through its other one (a region
#' holding that base, or under the strict rule holding it strictly inside).
#'
#' @param regions A data frame of the intervals to annotate, with the columns
#'   `chr`, `start` and `stop` (or `end`), or a `GRanges` (strand ignored; its
#'   metadata columns are carried like a data frame's other columns).
#' @param features A data frame of annotation intervals with the columns `chr`,
#'   `start` and `stop` (or `end`); other columns, such as a feature name, are
#'   carried into the result. A `GRanges` serves too.
#' @param same_chr TRUE (default) to pair only regions and features on the same
#'   chromosome; FALSE to compare coordinates alone, ignoring chromosomes (then
#'   neither table needs a `chr` column).
#' @param rule `"closed"` (default) for Bioconductor's rule, any shared base;
#'   `"strict"` for the library's strict comparisons (see Overlap rules).
#' @param progress TRUE to print the library's progress lines.
#' @return A data frame with one row per overlapping pair, ordered by region and
#'   then by feature: `region` and `feature` (row numbers in `regions` and
#'   `features`), the region's `chr`, `start` and `stop`, then the feature's
#'   columns prefixed with `feature_`.
#' @examples
#' regions <- data.frame(chr = "chr1", start = c(100, 500), stop = c(200, 900))
#' genes <- data.frame(chr = "chr1", start = c(150, 950, 100), stop = c(600, 990, 200),
#'                     name = c("geneA", "geneB", "geneC"))
#' annotate_regions(regions, genes)
#' # geneC, identical to the first region, overlaps it only under the closed rule.
#' annotate_regions(regions, genes, rule = "strict")
#' @export
annotate_regions <- function(regions, features, same_chr = TRUE, rule = c("closed", "strict"),
                             progress = interactive()) {
  fn <- "annotate_regions"
  same_chr <- check_flag(same_chr, fn, "same_chr")
  rule <- match_choice(rule, c("closed", "strict"), fn, "rule")
  progress <- check_flag(progress, fn, "progress")
  regions <- as_region_table(regions, fn, "regions")
  features <- as_region_table(features, fn, "features")
  need <- if (same_chr) c("chr", "start") else "start"
  check_data_frame(regions, fn, "regions", need)
  check_data_frame(features, fn, "features", need)
  r_stop <- stop_column(regions, fn, "regions")
  f_stop <- stop_column(features, fn, "features")
  r_start <- check_coordinates(regions$start, fn, "regions$start")
  r_end <- check_coordinates(regions[[r_stop]], fn, sprintf("regions$%s", r_stop))
  f_start <- check_coordinates(features$start, fn, "features$start")
  f_end <- check_coordinates(features[[f_stop]], fn, sprintf("features$%s", f_stop))
  if (nrow(regions) > int_max || nrow(features) > int_max) {
    abort(fn, "tables of more than %d rows are not supported", int_max)
  }
  if (rule == "closed") {
    closed <- closed_as_strict(r_start, r_end, f_start, f_end, fn, r_stop, f_stop)
    r_start <- closed$r_start
    r_end <- closed$r_end
    f_start <- closed$f_start
    f_end <- closed$f_end
  }

  # The library reports a region's label and a feature's identifier for every
  # hit: row numbers here, so that each hit leads back to its two rows.
  groups <- if (same_chr) {
    r_chr <- as_chr_names(regions$chr, fn, "regions$chr")
    f_chr <- as_chr_names(features$chr, fn, "features$chr")
    common <- intersect(unique(r_chr[!is.na(r_chr)]), unique(f_chr[!is.na(f_chr)]))
    lapply(common, function(ch) list(r = which(r_chr == ch), f = which(f_chr == ch)))
  } else {
    list(list(r = seq_len(nrow(regions)), f = seq_len(nrow(features))))
  }
  hits <- with_progress(progress, lapply(groups, function(g) {
    native_annotate(cbind(rep(0, length(g$f)), f_start[g$f], f_end[g$f], g$f, deparse.level = 0),
                    cbind(g$r, r_start[g$r], r_end[g$r], deparse.level = 0))
  }))
  hits <- do.call(rbind, c(list(matrix(double(), 0, 4)), hits))
  hits <- hits[order(hits[, 1], hits[, 4]), , drop = FALSE]
  region <- as.integer(hits[, 1])
  feature <- as.integer(hits[, 4])

  out <- data.frame(region = region, feature = feature)
  if ("chr" %in% names(regions)) out$chr <- regions$chr[region]
  out$start <- regions$start[region]
  out$stop <- regions[[r_stop]][region]
  fcols <- setdiff(names(features), if (same_chr) "chr")
  for (col in fcols) {
    name <- paste0("feature_", if (col == f_stop) "stop" else col)
    out[[name]] <- features[[col]][feature]
  }
  out
}

native_annotate <- function(features, regions) {
  .Call(C_annotate, features, regions)
}

# Closed 1-based intervals as the strict rule's: a region widened by half a
# base on each side holds a feature's end strictly inside exactly when it
# holds that base, so a feature of one base or more overlaps it strictly when
# the two share a base. A zero-width feature (stop = start - 1) shrinks to the
# point between its two bases, strictly inside a widened region only when
# both bases are in the region; a zero-width region widens to that point, which
# only a feature holding both bases reaches over. Positions stay below 2^52,
# where halves are exact (infinite ones stay infinite).
closed_as_strict <- function(r_start, r_end, f_start, f_end, fn, r_stop, f_stop) {
  reversed <- function(s, e) which(!is.na(s) & !is.na(e) & e < s - 1)
  for (side in list(list(r_start, r_end, "regions", r_stop), list(f_start, f_end, "features", f_stop))) {
    bad <- reversed(side[[1]], side[[2]])
    if (length(bad)) {
      abort(fn, paste("row %d of `%s` has %s %s before its start %s: with rule = \"closed\" an",
                      "interval's %s is at least its start less one (rule = \"strict\" takes reversed intervals)"),
            bad[1], side[[3]], side[[4]], format(side[[2]][bad[1]]), format(side[[1]][bad[1]]),
            side[[4]])
    }
    big <- which(is.finite(c(side[[1]], side[[2]])) & abs(c(side[[1]], side[[2]])) >= 2^52)
    if (length(big)) {
      abort(fn, "the finite coordinates of `%s` must lie within +/-2^52 (one is %s)", side[[3]],
            format(c(side[[1]], side[[2]])[big[1]]))
    }
  }
  zero <- !is.na(f_start) & !is.na(f_end) & f_end == f_start - 1
  list(r_start = r_start - 0.5, r_end = r_end + 0.5,
       f_start = ifelse(zero, f_start - 0.5, f_start), f_end = ifelse(zero, f_end + 0.5, f_end))
}
