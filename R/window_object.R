# The window counts object: a RangedSummarizedExperiment whose background
# bins, totals and settings stay with their libraries through `[`, renaming,
# `cbind` (jobs over other libraries) and `rbind` (jobs over other
# chromosomes).
#
# The class extends a class of SummarizedExperiment, which this package only
# suggests (loading it takes seconds, which every call of the package's other
# functions would pay): the class and its methods are defined once
# SummarizedExperiment is loaded, in an environment of this namespace,
# under this package's name, so that objects saved in one session work in
# another as soon as SummarizedExperiment is loaded there.

#' Window counts for differential analysis
#'
#' The functions [filter_windows()], [normalize_windows()],
#' [differential_windows()] and [differential_regions()] take the window counts
#' of replicated libraries as one `RangedSummarizedExperiment` (package
#' SummarizedExperiment), as [window_counts()] makes it:
#'
#' * the assay `counts`: a matrix of counts, one row per window and one column
#'   per library, without NA or negative values (integer, or double holding
#'   whole numbers only), or an on-disk `DelayedMatrix` of integers (see
#'   [window_counts()]; [filter_windows()] and [normalize_windows()] read it
#'   block by block, [differential_windows()] takes the windows it is given
#'   into memory);
#' * `rowRanges(x)`: the windows, a `GRanges` with a Seqinfo;
#' * `colData(x)`: the columns `file` (the library's file), `totals` (the reads
#'   counted in the library, used as its library size), `norm.factors` (the
#'   libraries' normalisation factors, 1 until [normalize_windows()] sets them)
#'   and, from [window_counts()], `fragment_bases` (the summed lengths of the
#'   counted fragments of read pairs, NA for single reads);
#' * `metadata(x)`: `width` (the windows' width), `spacing` (the distance
#'   between window starts), `fragment_length` (the length reads were extended
#'   to, or the mean fragment length of read pairs; NA when reads were counted
#'   as they are), `background` (a `RangedSummarizedExperiment` of the
#'   non-overlapping background bins, one column per library, assay `counts`),
#'   `background_width` (the bins' width) and, from [window_counts()],
#'   `settings` (how reads were read and windows kept).
#'
#' The column names of `x` name the libraries; designs and `control` refer to
#' them in that order. The background's columns are matched to the libraries
#' by name when both have names, otherwise by position.
#'
#' @section Combining jobs:
#' [window_counts()] returns an object of class `window_counts`, a
#' `RangedSummarizedExperiment` whose methods keep each library's background
#' bins with it: `x[, j]` (choosing or reordering libraries) and renaming the
#' columns carry the background's columns along, so that [filter_windows()]
#' and [normalize_windows()] pair each library's totals with its own bins.
#'
#' On a cluster without shared memory, count in separate jobs and combine
#' their results (saved with `saveRDS()` and read back where
#' SummarizedExperiment is loaded):
#'
#' * one job per group of files, each with the same windows and reading
#'   options and `min_count = 0` (a window dropped by one job's libraries may
#'   pass with all of them), then `cbind()` of the results: one object with
#'   every library's counts, background bins, totals and file, in the order
#'   given. Filter the combined counts with [filter_windows()].
#' * one job per chromosome or group of chromosomes (`chromosomes =`), each over
#'   every file with the same options, then `rbind()` of the results: the
#'   genome, in its chromosomes' order whatever the order given, each
#'   library's `totals` (and fragment bases) summed over the jobs and the
#'   background bins of every chromosome.
#'
#' With the same files and options, the combined object is `identical()` to
#' the one a single call of [window_counts()] makes. Both refuse, with an
#' error that says which object differs, objects counted over other windows
#' or background bins, with other reading options, or (for `cbind`) with
#' windows dropped by `min_count` or by a filter; `rbind` refuses jobs that
#' share a chromosome or that hold other libraries.
#'
#' @examples
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   x <- example_window_counts()
#'   print(x)
#'   print(SummarizedExperiment::colData(x))
#'   # Libraries chosen and reordered: each keeps its background bins.
#'   two <- x[, c("b1", "a1")]
#'   print(SummarizedExperiment::colData(two))
#' }
#' @name window_counts_input
#' @aliases window_counts-class
#' @seealso [filter_windows()], [normalize_windows()], [differential_windows()],
#'   [differential_regions()]
NULL

window_classes <- new.env()

# Defined once SummarizedExperiment is loaded: at the package's load when it
# already is, otherwise by a hook on its load (see .onLoad), or on first use.
define_window_class <- function(...) {
  if (isTRUE(window_classes$defined)) return(invisible(TRUE))
  where <- window_classes
  assign(".packageName", "TOLVAR", envir = where)
  methods::setClass("window_counts", contains = "RangedSummarizedExperiment", where = where)
  methods::setMethod("[", "window_counts", window_subset, where = where)
  for (value in c("list", "NULL")) {
    methods::setMethod("dimnames<-", c("window_counts", value), window_dimnames, where = where)
  }
  methods::setMethod(methods::getGeneric("cbind", package = "BiocGenerics"), "window_counts",
                     function(..., deparse.level = 1) window_bind(list(...), "cbind"),
                     where = where)
  methods::setMethod(methods::getGeneric("rbind", package = "BiocGenerics"), "window_counts",
                     function(..., deparse.level = 1) window_bind(list(...), "rbind"),
                     where = where)
  # base's cbind and rbind, where BiocGenerics is not attached, dispatch on
  # S3 classes: S4Vectors' methods for any rectangular data would take these
  # objects and fail.
  registerS3method("cbind", "window_counts",
                   function(..., deparse.level = 1) window_bind(list(...), "cbind"),
                   envir = asNamespace("TOLVAR"))
  registerS3method("rbind", "window_counts",
                   function(..., deparse.level = 1) window_bind(list(...), "rbind"),
                   envir = asNamespace("TOLVAR"))
  window_classes$defined <- TRUE
  invisible(TRUE)
}

window_class_on_load <- function() {
  if (isNamespaceLoaded("SummarizedExperiment")) {
    define_window_class()
  } else {
    setHook(packageEvent("SummarizedExperiment", "onLoad"), function(...) define_window_class())
  }
}

# The object from its parts; every maker of window counts (one call, combined
# jobs) builds it here, so that equal parts give identical() objects.
new_window_counts <- function(counts, rows, col, background, metadata) {
  define_window_class()
  se <- SummarizedExperiment::SummarizedExperiment(list(counts = counts), rowRanges = rows,
                                                   colData = col, metadata = metadata)
  methods::new("window_counts", se)
}

# The background bins' object: the bins' counts with the libraries' colData.
background_experiment <- function(counts, rows, col) {
  SummarizedExperiment::SummarizedExperiment(list(counts = counts), rowRanges = rows,
                                             colData = col)
}

# Windows or bins as runs of chromosomes: the same GRanges whichever pieces
# they were put together from.
chromosome_ranges <- function(chr, n, start, width, seqinfo, checked = FALSE) {
  runs <- S4Vectors::Rle(factor(chr, levels = GenomeInfoDb::seqlevels(seqinfo)), n)
  unchecked_granges(runs, start, width, seqinfo, checked = checked)
}

# The mean fragment length of the libraries from their summed fragment bases,
# for read pairs; the fixed extension (or NA) otherwise.
fragment_length_of <- function(col, settings, fragment_length) {
  if (isTRUE(settings$reads$paired) && !is.null(col$fragment_bases)) {
    if (sum(col$totals) > 0) sum(col$fragment_bases) / sum(col$totals) else NA_real_
  } else {
    fragment_length
  }
}

window_subset <- function(x, i, j, ..., drop = TRUE) {
  out <- methods::callNextMethod()
  if (!missing(j)) {
    at <- stats::setNames(seq_len(ncol(x)), colnames(x))[j]
    md <- S4Vectors::metadata(out)
    bg <- md$background
    if (methods::is(bg, "SummarizedExperiment") && ncol(bg) == ncol(x)) {
      md$background <- bg[, unname(at)]
    }
    md$fragment_length <- fragment_length_of(SummarizedExperiment::colData(out), md$settings,
                                             md$fragment_length)
    S4Vectors::metadata(out) <- md
  }
  out
}

window_dimnames <- function(x, value) {
  out <- methods::callNextMethod()
  bg <- S4Vectors::metadata(out)$background
  if (methods::is(bg, "SummarizedExperiment") && ncol(bg) == ncol(out)) {
    colnames(bg) <- colnames(out)
    S4Vectors::metadata(out)$background <- bg
  }
  out
}

# The parts of one object that combining needs, checked.
bind_parts <- function(x, k, fn) {
  if (!methods::is(x, "RangedSummarizedExperiment")) {
    abort(fn, "argument %d is not window counts (it is %s)", k, describe(x))
  }
  md <- S4Vectors::metadata(x)
  bg <- md$background
  if (!methods::is(bg, "RangedSummarizedExperiment") || ncol(bg) != ncol(x) ||
      !("counts" %in% SummarizedExperiment::assayNames(x)) ||
      !("counts" %in% SummarizedExperiment::assayNames(bg))) {
    abort(fn, "argument %d is not window counts with their background bins, as window_counts() makes them",
          k)
  }
  if (is.null(colnames(x)) || anyDuplicated(colnames(x))) {
    abort(fn, "the libraries of argument %d need names, each used once", k)
  }
  if (!identical(colnames(bg), colnames(x))) {
    abort(fn, "the background bins of argument %d are not those of its libraries (columns %s against %s)",
          k, paste(utils::head(colnames(bg), 4), collapse = ", "),
          paste(utils::head(colnames(x), 4), collapse = ", "))
  }
  list(x = x, md = md, bg = bg, rows = SummarizedExperiment::rowRanges(x),
       bg_rows = SummarizedExperiment::rowRanges(bg), col = SummarizedExperiment::colData(x))
}

# What must agree between jobs for their counts to be combined: the windows'
# and bins' geometry, the genome, every reading option (for rbind, all but
# the chromosomes counted).
bind_settings <- function(p, rbind) {
  s <- p$md$settings
  # What rbind lets differ; cbind's refusal of filtered jobs says why itself.
  if (rbind) s$chromosomes <- NULL else s$min_count <- s$filter <- NULL
  list(width = p$md$width, spacing = p$md$spacing, background_width = p$md$background_width,
       fragment_length = if (isTRUE(p$md$settings$reads$paired)) NULL else p$md$fragment_length,
       seqinfo = GenomeInfoDb::seqinfo(p$rows), settings = s)
}

window_bind <- function(objects, fn) {
  need_packages(c("SummarizedExperiment", "GenomicRanges"), fn, "window counts")
  objects <- Filter(Negate(is.null), objects)
  if (length(objects) == 1) return(objects[[1]])
  rbind <- fn == "rbind"
  parts <- lapply(seq_along(objects), function(k) bind_parts(objects[[k]], k, fn))
  ref <- bind_settings(parts[[1]], rbind)
  for (k in seq_along(parts)[-1]) {
    s <- bind_settings(parts[[k]], rbind)
    for (what in names(ref)) {
      if (!identical(s[[what]], ref[[what]])) {
        abort(fn, "argument %d was counted with other %s than argument 1: combine only jobs with the same windows, background bins and reading options",
              k, c(width = "windows (width)", spacing = "windows (spacing)",
                   background_width = "background bins", fragment_length = "fragment lengths",
                   seqinfo = "chromosomes (Seqinfo)", settings = "reading options")[[what]])
      }
    }
  }
  if (rbind) bind_rows(parts, fn) else bind_columns(parts, fn)
}

# Jobs over other libraries: the same windows and bins, the libraries side by side.
bind_columns <- function(parts, fn) {
  for (k in seq_along(parts)) {
    mc <- parts[[k]]$md$settings$min_count
    if (!is.null(mc) && mc > 0 || !is.null(parts[[k]]$md$settings$filter)) {
      abort(fn, paste("argument %d kept only the windows that passed %s over its own libraries;",
                      "with other libraries other windows pass: count each job with min_count = 0",
                      "and no filter, and filter the combined counts"), k,
            if (!is.null(parts[[k]]$md$settings$filter)) "a filter" else sprintf("min_count = %s", format(mc)))
    }
  }
  rows <- parts[[1]]$rows
  bg_rows <- parts[[1]]$bg_rows
  for (k in seq_along(parts)[-1]) {
    if (!identical(parts[[k]]$rows, rows)) {
      abort(fn, "argument %d holds other windows than argument 1 (%d against %d): combine jobs over the same windows",
            k, length(parts[[k]]$rows), length(rows))
    }
    if (!identical(parts[[k]]$bg_rows, bg_rows)) {
      abort(fn, "argument %d holds other background bins than argument 1: combine jobs over the same bins", k)
    }
  }
  libs <- unlist(lapply(parts, function(p) colnames(p$x)))
  if (anyDuplicated(libs)) {
    abort(fn, "the library \"%s\" is in more than one argument: each library must come from one job",
          libs[anyDuplicated(libs)])
  }
  col <- do.call(rbind, lapply(parts, `[[`, "col"))
  counts <- do.call(cbind, lapply(parts, function(p) SummarizedExperiment::assay(p$x, "counts")))
  bg <- do.call(cbind, lapply(parts, function(p) SummarizedExperiment::assay(p$bg, "counts")))
  bound_object(parts[[1]]$md, counts, rows, col, bg, bg_rows, parts[[1]]$md$settings)
}

# Jobs over other chromosomes: the same libraries, the chromosomes one after
# the other in the genome's order.
bind_rows <- function(parts, fn) {
  libs <- colnames(parts[[1]]$x)
  files <- parts[[1]]$col$file
  chroms <- lapply(parts, function(p) {
    s <- p$md$settings$chromosomes
    if (is.null(s)) unique(as.character(GenomicRanges::seqnames(p$bg_rows))) else s
  })
  for (k in seq_along(parts)[-1]) {
    if (!identical(colnames(parts[[k]]$x), libs) || !identical(parts[[k]]$col$file, files)) {
      abort(fn, "argument %d holds other libraries than argument 1: combine jobs over the same files, in the same order",
            k)
    }
  }
  all_chr <- unlist(chroms)
  if (anyDuplicated(all_chr)) {
    abort(fn, "the chromosome \"%s\" is counted in more than one argument: combine jobs over different chromosomes",
          all_chr[anyDuplicated(all_chr)])
  }
  levels <- GenomeInfoDb::seqlevels(parts[[1]]$rows)
  si <- GenomeInfoDb::seqinfo(parts[[1]]$rows)
  # Each object's rows as runs of one chromosome, taken in the genome's order.
  segments <- function(r) {
    runs <- lapply(seq_along(r), function(k) {
      s <- GenomicRanges::seqnames(r[[k]])
      n <- S4Vectors::runLength(s)
      data.frame(part = rep(k, length(n)), chr = as.character(S4Vectors::runValue(s)),
                 first = cumsum(c(0, n[-length(n)])), n = n)
    })
    seg <- do.call(rbind, runs)
    seg[order(match(seg$chr, levels)), , drop = FALSE]
  }
  rows_at <- function(seg) {
    lapply(seq_len(nrow(seg)), function(i) seg$first[i] + seq_len(seg$n[i]))
  }
  join_ranges <- function(r, seg, checked) {
    at <- rows_at(seg)
    pick <- function(get) {
      unlist(lapply(seq_len(nrow(seg)), function(i) get(r[[seg$part[i]]])[at[[i]]]),
             use.names = FALSE)
    }
    chromosome_ranges(seg$chr, seg$n, pick(GenomicRanges::start), pick(GenomicRanges::width),
                      si, checked)
  }
  # Runs of rows that follow each other in one object are taken at once, a
  # whole object as it is: no copy of a piece before the one of the result.
  join_counts <- function(m, seg) {
    if (!nrow(seg)) return(m[[1]][0, , drop = FALSE])
    new <- c(TRUE, seg$part[-1] != seg$part[-nrow(seg)] |
                     seg$first[-1] != seg$first[-nrow(seg)] + seg$n[-nrow(seg)])
    block <- cumsum(new)
    pieces <- lapply(split(seq_len(nrow(seg)), block), function(i) {
      k <- seg$part[i[1]]
      from <- seg$first[i[1]]
      n <- sum(seg$n[i])
      if (from == 0 && n == nrow(m[[k]])) m[[k]] else m[[k]][from + seq_len(n), , drop = FALSE]
    })
    if (length(pieces) == 1) pieces[[1]] else do.call(rbind, unname(pieces))
  }
  win <- lapply(parts, `[[`, "rows")
  bins <- lapply(parts, `[[`, "bg_rows")
  win_seg <- segments(win)
  bin_seg <- segments(bins)
  rows <- join_ranges(win, win_seg, FALSE)
  bg_rows <- join_ranges(bins, bin_seg, TRUE)
  counts <- join_counts(lapply(parts, function(p) SummarizedExperiment::assay(p$x, "counts")),
                        win_seg)
  bg <- join_counts(lapply(parts, function(p) SummarizedExperiment::assay(p$bg, "counts")),
                    bin_seg)
  col <- parts[[1]]$col
  sum_of <- function(name) Reduce(`+`, lapply(parts, function(p) p$col[[name]]))
  col$totals <- sum_of("totals")
  if (!is.null(col$fragment_bases)) col$fragment_bases <- sum_of("fragment_bases")
  settings <- parts[[1]]$md$settings
  if (!is.null(settings$chromosomes)) {
    settings$chromosomes <- levels[sort(match(unlist(chroms), levels))]
  }
  bound_object(parts[[1]]$md, counts, rows, col, bg, bg_rows, settings)
}

bound_object <- function(md, counts, rows, col, bg, bg_rows, settings) {
  md$settings <- settings
  md$fragment_length <- fragment_length_of(col, settings, md$fragment_length)
  md$background <- background_experiment(bg, bg_rows, col)
  new_window_counts(counts, rows, col, md$background, md)
}

# The window counts after every check of the input contract, as plain values.
# `counts` may stay a DelayedMatrix (on disk) where the caller reads it block
# by block (`delayed = TRUE`); otherwise it comes as an ordinary matrix.
window_input <- function(x, fn, arg = "x", background = FALSE, delayed = FALSE) {
  need_packages(c("SummarizedExperiment", "GenomicRanges"), fn, "window counts")
  if (!methods::is(x, "RangedSummarizedExperiment")) {
    abort(fn, "`%s` must be a RangedSummarizedExperiment of window counts, as window_counts() makes it (it is %s)",
          arg, describe(x))
  }
  if (!("counts" %in% SummarizedExperiment::assayNames(x))) {
    abort(fn, "`%s` must have an assay named \"counts\" (it has %s)", arg,
          if (length(SummarizedExperiment::assayNames(x))) {
            paste0("\"", SummarizedExperiment::assayNames(x), "\"", collapse = ", ")
          } else "none")
  }
  counts <- SummarizedExperiment::assay(x, "counts", withDimnames = FALSE)
  counts <- count_matrix(counts, fn, sprintf("the assay `counts` of `%s`", arg), delayed)
  cd <- SummarizedExperiment::colData(x)
  for (col in c("totals", "norm.factors")) {
    v <- cd[[col]]
    if (!is.numeric(v) || length(v) != ncol(x) || anyNA(v) || any(!is.finite(v)) || any(v <= 0)) {
      abort(fn, "`colData(%s)$%s` must hold one positive number per library (it is %s)", arg,
            col, describe(v))
    }
  }
  md <- S4Vectors::metadata(x)
  out <- list(counts = counts, totals = as.double(cd$totals),
              norm.factors = as.double(cd$norm.factors), libraries = library_names(x))
  if (background) out$background <- background_input(x, md$background, fn, arg)
  out$metadata <- md
  out
}

# An integer count matrix, in memory or (where the caller reads it by blocks)
# a DelayedMatrix; its values are checked block by block.
count_matrix <- function(m, fn, what, delayed) {
  if (methods::is(m, "DelayedMatrix")) {
    if (!identical(DelayedArray::type(m), "integer")) {
      abort(fn, "%s must hold integers (it holds %s)", what, DelayedArray::type(m))
    }
    bad <- if (length(m)) any(unlist(block_rows_apply(m, function(b) anyNA(b) || min(b) < 0L))) else FALSE
    if (bad) abort(fn, "%s must hold counts: no NA, no negative value", what)
    return(if (delayed) m else as.matrix(m))
  }
  if (!is.matrix(m) || !(is.integer(m) || is.double(m))) {
    abort(fn, "%s must be a matrix of counts (it is %s)", what,
          if (is.matrix(m)) sprintf("a %s matrix", typeof(m)) else describe(m))
  }
  if (is.double(m)) {
    # Counts other tools made as doubles (edgeR takes them) are counts still
    # when every value is a whole number an integer holds.
    bad <- !is.na(m) & (!is.finite(m) | m != trunc(m) | abs(m) > int_max)
    if (any(bad)) {
      abort(fn, "%s must hold whole numbers of reads (window %d, library %d holds %s)",
            what, (which(bad)[1] - 1L) %% nrow(m) + 1L, (which(bad)[1] - 1L) %/% nrow(m) + 1L,
            format(m[which(bad)[1]]))
    }
    storage.mode(m) <- "integer"
  }
  if (anyNA(m) || (length(m) && min(m) < 0L)) {
    abort(fn, "%s must hold counts: no NA, no negative value", what)
  }
  m
}

# The background bins' counts, one column per library of `x` in its order:
# matched by name where both have names, by position otherwise.
background_input <- function(x, bg, fn, arg) {
  if (!methods::is(bg, "SummarizedExperiment") ||
      !("counts" %in% SummarizedExperiment::assayNames(bg))) {
    abort(fn, "`metadata(%s)$background` must be the background bins' counts, a RangedSummarizedExperiment with an assay \"counts\" (it is %s)",
          arg, describe(bg))
  }
  bgc <- SummarizedExperiment::assay(bg, "counts", withDimnames = FALSE)
  if (methods::is(bgc, "DelayedMatrix")) bgc <- as.matrix(bgc)
  if (!is.matrix(bgc) || !is.numeric(bgc) || anyNA(bgc) || (length(bgc) && min(bgc) < 0)) {
    abort(fn, "the background counts of `%s` must be a matrix of counts (no NA, no negative value)",
          arg)
  }
  libs <- colnames(x)
  have <- colnames(bg)
  if (!is.null(libs) && !is.null(have)) {
    at <- match(libs, have)
    if (anyNA(at)) {
      abort(fn, paste("the background bins of `%s` (`metadata(%s)$background`) have no column for",
                      "the library \"%s\": give the bins of the same libraries (window counts",
                      "subset or renamed as window_counts() makes them keep theirs)"),
            arg, arg, libs[is.na(at)][1])
    }
    if (!identical(at, seq_along(have))) bgc <- bgc[, at, drop = FALSE]
  } else if (ncol(bgc) != ncol(x)) {
    abort(fn, paste("the background bins of `%s` have %d columns for %d libraries: name the",
                    "libraries and the bins' columns alike, or give one column per library"),
          arg, ncol(bgc), ncol(x))
  }
  bgc
}

library_names <- function(x) {
  nm <- colnames(x)
  if (is.null(nm)) paste0("library", seq_len(ncol(x))) else nm
}

# A window geometry value of metadata(x): a positive number, or NA where allowed.
metadata_number <- function(md, field, fn, arg, allow_na = FALSE) {
  v <- md[[field]]
  ok <- is.numeric(v) && length(v) == 1 && (if (allow_na) is.na(v) || v > 0 else !is.na(v) && v > 0)
  if (!ok && allow_na && is.logical(v) && length(v) == 1 && is.na(v)) return(NA_real_)
  if (!ok) {
    abort(fn, "`metadata(%s)$%s` must be a positive number%s (it is %s)", arg, field,
          if (allow_na) " or NA" else "", describe(v))
  }
  as.double(v)
}

# Libraries named, numbered or flagged, as column positions.
library_columns <- function(sel, libraries, fn, arg) {
  n <- length(libraries)
  idx <- if (is.character(sel)) {
    m <- match(sel, libraries)
    if (anyNA(m)) {
      abort(fn, "`%s` names the library \"%s\", which `x` does not have (it has %s)", arg,
            sel[is.na(m)][1], paste0("\"", utils::head(libraries, 8), "\"", collapse = ", "))
    }
    m
  } else if (is.logical(sel) && length(sel) == n && !anyNA(sel)) {
    which(sel)
  } else if (is.numeric(sel) && all(is_whole(sel)) && all(sel >= 1 & sel <= n)) {
    as.integer(sel)
  } else {
    abort(fn, "`%s` must name libraries of `x` (column names, positions from 1 to %d or one flag per library; it is %s)",
          arg, n, describe(sel))
  }
  if (!length(idx) || anyDuplicated(idx)) {
    abort(fn, "`%s` must name at least one library, each once", arg)
  }
  idx
}
