#' Region overlap annotation
#'
#' Finds every pair of a region and a feature (a gene, say) on the same
#' chromosome whose intervals overlap: the feature starts or ends strictly
#' inside the region, or reaches beyond it on both sides. All comparisons are
#' strict: intervals that only touch, or are identical, do not count, and a
#' feature sharing an endpoint with a region counts only when its other end lies
#' strictly inside the region (feature 10-20 overlaps region 10-30; feature
#' 10-30 does not overlap region 10-20). A region with an NA coordinate overlaps
#' nothing; a feature with one NA coordinate overlaps through its other one.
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
#' @param progress TRUE to print the library's progress lines.
#' @return A data frame with one row per overlapping pair, ordered by region and
#'   then by feature: `region` and `feature` (row numbers in `regions` and
#'   `features`), the region's `chr`, `start` and `stop`, then the feature's
#'   columns prefixed with `feature_`.
#' @examples
#' regions <- data.frame(chr = "chr1", start = c(100, 500), stop = c(200, 900))
#' genes <- data.frame(chr = "chr1", start = c(150, 950), stop = c(600, 990),
#'                     name = c("geneA", "geneB"))
#' annotate_regions(regions, genes)
#' @export
annotate_regions <- function(regions, features, same_chr = TRUE, progress = interactive()) {
  fn <- "annotate_regions"
  same_chr <- check_flag(same_chr, fn, "same_chr")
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
