#' TOLVAR: window, region and overlap statistics for binned genome data
#'
#' Genome-wide data summarised into fixed-width bins live in a
#' [genome_set][genome_set-class], one per sample. [window_profile()] tiles the
#' genome into windows and [roi_profile()] takes a list of regions; both return
#' one row of statistics per window or region for one sample or two side by
#' side, with the columns [stats_columns]. [coupling_factors()] and
#' [add_coupling()] accumulate distance-weighted coupling factors, over the
#' sites of a sequence motif that [motif_sites()] finds in a genome,
#' [calibration_curve()] gives the mean value per integer key, and
#' [annotate_regions()] finds overlaps of two interval tables.
#' [read_regions()] reads regions from BED, GTF and GFF files, [as_granges()]
#' turns profiles into GRanges, and [export_track()] writes series and profile
#' columns as bigWig or bedGraph tracks for genome browsers.
#' [tolvar_demo()] runs all of them on simulated data and draws a picture.
#'
#' @keywords internal
#' @useDynLib TOLVAR, .registration = TRUE, .fixes = "C_"
#' @importFrom methods setClass setMethod new is validObject slot show
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  window_class_on_load()
}
