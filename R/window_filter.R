# Which windows to test and how to scale the libraries: the global and
# control filters and TMM normalisation of window counts, in memory or block
# by block over counts on disk.

#' Keep windows enriched over the background or over control libraries
#'
#' Flags the windows worth testing: those whose counts stand clearly above
#' what the background or the control (input) libraries predict. Testing only
#' these windows gives the model abundant, informative counts and fewer tests
#' to correct for; the rule uses no information about the conditions, so the
#' filter does not bias the tests.
#'
#' @section Rules:
#' Let `n` be a window's count summed over the libraries used (all, or all but
#' the `control` libraries), `w` the window width, `b` the background bin width
#' and `f` the fragment length of `metadata(x)`. A read extended to `f` bases is
#' counted in a window of width `w` when it starts in one of `w + f - 1`
#' positions, so counts of windows and bins are compared per such position.
#' When reads were not extended (`fragment_length` NA), `f` is 1: widths are
#' compared as they are, which is exact for reads counted at one position and
#' leaves the read length out otherwise (a small bias towards keeping).
#'
#' `"global"` keeps a window when `n >= fold * m * (w + f - 1) / (b + f - 1)`,
#' `m` being the median over all background bins (empty ones included) of the
#' bins' counts summed over the same libraries. For example, windows of 150
#' bases, reads extended to 200, bins of 10000 bases whose median count is 400:
#' the expected count of a window is `400 * 349 / 10199 = 13.69`, and with
#' `fold = 3` windows with at least `41.07`, so 42 reads, are kept.
#'
#' `"control"` compares the window with the same window in the control
#' libraries: it keeps a window when `n >= fold * (c + 1) * T / C`, where `c` is
#' the window's count summed over the control libraries, `T` and `C` the
#' `totals` of the other and of the control libraries. The 1 added to `c` keeps
#' windows where the controls have no read at all from passing on a single
#' read. For example, two ChIP libraries of 20 M reads each and one input of 10
#' M: `T / C = 4`; a window with 5 input reads needs `3 * 6 * 4 = 72` ChIP reads
#' at `fold = 3`.
#'
#' The sums are made over the chosen columns as they are, without a copy of
#' the counts; counts on disk (`window_counts(assay_file = )`) are read block
#' by block. `window_counts(filter = )` applies the same rules while it counts.
#'
#' @param x Window counts (see [window_counts_input]).
#' @param method `"global"` (against the background bins) or `"control"`
#'   (against the control libraries).
#' @param fold How many times the expected count a window must reach.
#' @param control The control (input) libraries: column names of `x`, positions
#'   or one flag per library. Needed for `"control"`; with `"global"` these
#'   libraries are left out of the sums.
#' @return A logical vector, one value per window: `TRUE` for the windows to
#'   keep (`x[keep, ]`).
#' @seealso [normalize_windows()], [differential_windows()]
#' @examples
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   x <- example_window_counts()
#'   keep <- filter_windows(x, fold = 3)
#'   table(keep)
#' }
#' @export
filter_windows <- function(x, method = c("global", "control"), fold = 3, control = NULL) {
  fn <- "filter_windows"
  method <- match_choice(method, c("global", "control"), fn, "method")
  if (!is.numeric(fold) || length(fold) != 1 || is.na(fold) || !is.finite(fold) || fold < 0) {
    abort(fn, "`fold` must be a single non-negative number (it is %s)", describe(fold))
  }
  input <- window_input(x, fn, background = method == "global", delayed = TRUE)
  n_lib <- ncol(input$counts)
  ctrl <- if (is.null(control)) integer() else library_columns(control, input$libraries, fn, "control")
  if (method == "control" && !length(ctrl)) {
    abort(fn, "method = \"control\" needs the control libraries as `control`")
  }
  chip <- setdiff(seq_len(n_lib), ctrl)
  if (!length(chip)) {
    abort(fn, "`control` names every library of `x`: no library is left to filter")
  }
  rule <- if (method == "global") {
    global_rule(fold, chip, n_lib, input$background,
                metadata_number(input$metadata, "width", fn, "x"),
                metadata_number(input$metadata, "background_width", fn, "x"),
                metadata_number(input$metadata, "fragment_length", fn, "x", allow_na = TRUE), fn)
  } else {
    control_rule(fold, chip, ctrl, n_lib, input$totals)
  }
  n <- row_sums(input$counts, chip)
  if (method == "global") return(n >= rule$threshold)
  n >= rule$fold * (row_sums(input$counts, ctrl) + 1) * rule$scale
}

# The rules as numbers, the same for filter_windows and for window_counts,
# which applies them to each chromosome's windows as it counts them: flags of
# the libraries summed and, for the global rule, the count a window must
# reach; for the control rule, the fold and the ratio of the totals.
global_rule <- function(fold, chip, n_lib, background, w, b, f, fn) {
  if (is.na(f)) f <- 1
  # The background bins, or their sums over the chip libraries already.
  sums <- if (is.null(dim(background))) background else row_sums(background, chip)
  if (!length(sums)) {
    abort(fn, "`metadata(x)$background` has no bin: the global filter needs the background")
  }
  m <- stats::median(sums)
  if (m == 0) {
    warning(fn, ": the median background count is 0, so every window is kept; ",
            "use wider background bins or method = \"control\"", call. = FALSE)
  }
  list(rule = 1L, chip = as.integer(seq_len(n_lib) %in% chip),
       control = integer(n_lib), threshold = fold * m * (w + f - 1) / (b + f - 1),
       fold = as.double(fold), scale = 0)
}

control_rule <- function(fold, chip, ctrl, n_lib, totals) {
  list(rule = 2L, chip = as.integer(seq_len(n_lib) %in% chip),
       control = as.integer(seq_len(n_lib) %in% ctrl), threshold = 0, fold = as.double(fold),
       scale = sum(totals[chip]) / sum(totals[ctrl]))
}

# A window's count summed over the libraries `cols`: for an integer matrix
# the native sum over the chosen columns (no copy of them), for counts on
# disk the same on each block of rows as it is read.
row_sums <- function(m, cols) {
  if (!nrow(m)) return(numeric())
  cols0 <- as.integer(cols) - 1L
  if (methods::is(m, "DelayedMatrix")) {
    sums <- block_rows_apply(m, function(b) {
      storage.mode(b) <- "integer"
      .Call(C_window_row_sums, b, cols0)
    })
    return(unlist(sums, use.names = FALSE))
  }
  if (!is.integer(m)) return(rowSums(m[, cols, drop = FALSE]))
  .Call(C_window_row_sums, m, cols0)
}

# `f` on each block of whole rows of a DelayedMatrix, realised as an
# ordinary matrix of at most DelayedArray's block size, in row order.
block_rows_apply <- function(m, f) {
  DelayedArray::blockApply(m, f, grid = DelayedArray::rowAutoGrid(m))
}

# Column sums block by block (counts on disk) or at once.
col_sums <- function(m) {
  if (methods::is(m, "DelayedMatrix")) {
    return(Reduce(`+`, block_rows_apply(m, function(b) colSums(b))))
  }
  colSums(m)
}

#' Normalisation factors for the libraries
#'
#' Sets `colData(x)$norm.factors` with edgeR's trimmed mean of M values (TMM),
#' the library sizes being the `totals`, without precision weighting:
#'
#' * `"background"` corrects composition bias: the factors come from the
#'   background bins (`metadata(x)$background`), where most of the genome shows
#'   no enrichment, so that a library with more reads in its peaks is not
#'   judged to be deeper. Exactly
#'   `edgeR::calcNormFactors(bins, lib.size = totals, method = "TMM", doWeighting = FALSE)`.
#' * `"windows"` corrects efficiency bias (a library with a better
#'   immunoprecipitation): the factors come from the windows of `x` as they are,
#'   which should be the high-abundance windows (filter with a high `fold`
#'   first): `edgeR::calcNormFactors(counts(x), lib.size = totals, method = "TMM", doWeighting = FALSE)`.
#'
#' Factors computed on a subset of windows are set on a whole `x` with
#' `colData(x)$norm.factors <- colData(subset)$norm.factors`.
#'
#' @param x Window counts (see [window_counts_input]).
#' @param method `"background"` or `"windows"`.
#' @return `x` with the factors in `colData(x)$norm.factors` (their product is 1).
#' @seealso [filter_windows()], [differential_windows()]
#' @examples
#' if (requireNamespace("edgeR", quietly = TRUE)) {
#'   x <- normalize_windows(example_window_counts())
#'   SummarizedExperiment::colData(x)$norm.factors
#' }
#' @export
normalize_windows <- function(x, method = c("background", "windows")) {
  fn <- "normalize_windows"
  method <- match_choice(method, c("background", "windows"), fn, "method")
  need_packages("edgeR", fn, "TMM normalisation")
  input <- window_input(x, fn, background = method == "background", delayed = TRUE)
  m <- if (method == "background") input$background else input$counts
  sums <- col_sums(m)
  if (!nrow(m) || all(sums == 0)) {
    abort(fn, "the %s of `x` hold no read, so no factor can be computed",
          if (method == "background") "background bins" else "windows")
  }
  if (any(sums == 0)) {
    abort(fn, "the library \"%s\" has no read in the %s", input$libraries[sums == 0][1],
          if (method == "background") "background bins" else "windows")
  }
  # edgeR takes the windows in memory: those of "windows" are the few
  # high-abundance ones.
  if (methods::is(m, "DelayedMatrix")) m <- as.matrix(m)
  nf <- edgeR::calcNormFactors(m, lib.size = input$totals, method = "TMM", doWeighting = FALSE)
  SummarizedExperiment::colData(x)$norm.factors <- unname(nf)
  x
}

