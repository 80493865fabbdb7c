# Genome browser tracks, bedGraph and bigWig, written natively (src/tracks).

track_series <- c(normalised = "genome_norm", raw = "genome_raw", cf = "genome_CF")

# The track format a file name asks for, or NA when its extension tells none.
format_from_file <- function(file) {
  f <- tolower(sub("\\.(gz|bgz)$", "", basename(file), ignore.case = TRUE))
  if (grepl("\\.(bw|bigwig)$", f)) return("bigWig")
  if (grepl("\\.(bedgraph|bg)$", f)) return("bedGraph")
  NA_character_
}

#' Write a series or a profile column as a bedGraph or bigWig track
#'
#' Writes one value per bin of a genome set, or one column of a profile, as a
#' track that genome browsers (IGV, the UCSC browser) and other tools read.
#' The file is written natively, on [tolvar_threads()] threads for a bedGraph:
#' a bedGraph holds the same text, byte for byte, as the one rtracklayer's
#' `export()` writes (values to 15 significant digits, as R writes them; no
#' track line), compressed as bgzip when the name ends in `.gz`. A bigWig holds
#' the values as single-precision floats in the layout UCSC's tools write
#' (bedGraph items, 1024 to a compressed block, zoom levels from ten times the
#' mean interval width on, four times coarser each, up to ten), and lists the
#' chromosomes that have a value, in their order. Reading
#' either back with `rtracklayer::import()` gives the intervals and values
#' written. Neither format needs rtracklayer to be installed; a profile or a
#' GRanges needs GenomicRanges.
#'
#' The track is written to a new file in the target's folder, renamed over the
#' target once everything is written: a failed export (a full disk, a file-size
#' limit, an interrupt) leaves an existing file as it was, and the error names
#' the file. A target that exists and is not a regular file (a folder, a FIFO,
#' a device) is refused and left alone.
#'
#' A genome set gives one interval per bin, from the bin's first base to its
#' last (the last bin of a chromosome ends at the chromosome's end). A profile
#' gives one interval per window or region, from its `start` to its `stop`.
#' Rows whose value is NA or NaN are left out, as is any row without a
#' chromosome or coordinates: the track has a gap there. A profile's `ratio`,
#' `norm1_cf` and `norm2_cf` hold -1 where their denominator is 0 (see
#' [stats_columns]); that -1 is no value, and those rows are left out too.
#'
#' `transform = "-log10"` writes `-log10` of the values, for p-values and
#' false discovery rates (`what = "p_test_a"`, say): the significant windows
#' then stand out as peaks rather than as dips towards 0. A value of 0 is
#' written as `-log10` of the smallest positive double (about 307.7), and
#' negative values are an error.
#'
#' @section Overlapping windows:
#' Windows overlap when a profile's step is below its width. bigWig cannot
#' hold overlapping intervals, and many tools refuse them in a bedGraph too.
#' With `overlap = "centre"` (the default), each window's value is written on
#' the `step` bases at its centre: the window starting at `s` of width `w`
#' covers `s + floor((w - step) / 2)` to that plus `step - 1`, except that the
#' window at base 1 reaches back to base 1 and the last window of a chromosome
#' forward to the chromosome's end. A whole profile then covers every
#' chromosome once, without gaps or overlaps, each base carrying the value of
#' the window centred nearest to it. This needs windows of one width starting
#' every `step` bases from base 1, as [window_profile()] makes them; some of
#' them alone (the significant ones, say) are written on the same bases as in
#' the whole profile, the step being the smallest distance between two of their
#' starts. Other overlapping intervals (overlapping genes, say) are refused
#' with an error. `overlap = "keep"` writes the intervals as
#' they are, which only a bedGraph can take, and `overlap = "error"` refuses
#' overlapping intervals in both formats. Intervals that do not overlap are
#' always written as they are.
#'
#' @param x A [genome_set][genome_set-class], a profile (matrix or data frame
#'   with `chr`, `start`, `stop` and statistics columns, as [window_profile()]
#'   and [roi_profile()] return them), or a `GRanges` with the value as a
#'   metadata column.
#' @param file Path of the track to write; an existing file is replaced (see
#'   above), and its folder must exist.
#' @param what For a genome set, the series: `"normalised"` (default), `"raw"`
#'   or `"cf"` (coupling factors). For a profile or GRanges, the column to
#'   write, one of [stats_columns] from `bins` on (for example `"norm1"`,
#'   `"ratio"`, `"p_test_a"`), or a metadata column's name.
#' @param set The genome set a profile was made from: it names the chromosomes
#'   (a window profile gives their positions) and gives their lengths, which a
#'   bigWig needs. Not used with a genome set as `x`.
#' @param format `"bigWig"` or `"bedGraph"`; by default taken from the file's
#'   extension (`.bw`, `.bigWig`; `.bedGraph`, `.bg`, also followed by `.gz`).
#' @param overlap What to do with overlapping intervals: `"centre"`, `"keep"`
#'   or `"error"` (see the section on overlapping windows).
#' @param transform `"none"` (default) to write the values as they are, or
#'   `"-log10"` to write their `-log10` (p-values and FDRs as peaks).
#' @return Invisibly, the full path of the file written.
#' @seealso [as_granges()]; `rtracklayer::import()` to read a track.
#' @examples
#' set.seed(1)
#' s1 <- genome_set(100, c(chr1 = 5000, chr2 = 3000), rpois(80, 20), runif(80))
#' if (requireNamespace("rtracklayer", quietly = TRUE)) {
#'   bw <- export_track(s1, file.path(tempdir(), "sample1.bw"))
#'   p <- window_profile(s1, width = 1000, step = 500, progress = FALSE)
#'   bg <- export_track(p, file.path(tempdir(), "level.bedGraph"), what = "norm1", set = s1)
#'   rtracklayer::import(bg)
#' }
#' @export
export_track <- function(x, file, what = NULL, set = NULL, format = NULL,
                         overlap = c("centre", "keep", "error"), transform = c("none", "-log10")) {
  fn <- "export_track"
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file)) {
    abort(fn, "`file` must be the path of the track to write (it is %s)", describe(file))
  }
  check_path_text(file, fn, "file")
  if (is.null(format)) {
    format <- format_from_file(file)
    if (is.na(format)) {
      abort(fn, paste("cannot tell the track format from the file name \"%s\": name it",
                      ".bw or .bedGraph, or give format = \"bigWig\" or \"bedGraph\""),
            basename(file))
    }
  } else {
    choice <- if (is.character(format) && length(format) == 1 && !is.na(format) && validEnc(format)) {
      match(tolower(format), c("bigwig", "bw", "bedgraph"))
    } else NA
    if (is.na(choice)) {
      abort(fn, "`format` must be \"bigWig\" or \"bedGraph\" (it is %s)", describe(format))
    }
    format <- c("bigWig", "bigWig", "bedGraph")[choice]
  }
  overlap <- match_choice(overlap, c("centre", "keep", "error"), fn, "overlap")
  transform <- match_choice(transform, c("none", "-log10"), fn, "transform")
  if (overlap == "keep" && format == "bigWig") {
    abort(fn, paste("bigWig cannot hold overlapping intervals, so overlap = \"keep\" is only",
                    "for bedGraph files; use overlap = \"centre\""))
  }
  path <- track_target(file, fn)
  gzip <- format == "bedGraph" && grepl("\\.(gz|bgz)$", file, ignore.case = TRUE)
  code <- if (format == "bigWig") 2L else 1L

  if (methods::is(x, "genome_set")) {
    check_set(x, fn, "x")
    if (is.null(what)) what <- "normalised"
    series <- match_choice(what, names(track_series), fn, "what")
    # Written bin by bin from the set's own vector: no table of the bins is
    # made.
    .Call(C_track_export, path, code, gzip, x@chr_names, as.double(x@chr_lengths),
          as.double(x@bin_size), NULL, NULL, NULL,
          track_values(methods::slot(x, track_series[[series]]), series, transform, fn),
          as.integer(tolvar_threads()))
    return(invisible(normalizePath(path)))
  }

  check_track_table(x, what, set, fn)
  need_packages("GenomicRanges", fn, "writing a profile or GRanges as a track")
  if (profile_in_place(x, what, set, path, code, gzip, overlap, format, transform, fn)) {
    return(invisible(normalizePath(path)))
  }
  iv <- track_ranges(x, what, set, fn)
  key <- genome_coordinates(iv)
  if (is.unsorted(key$start)) {
    o <- order(key$start, key$end)
    iv <- take_intervals(iv, o)
    key <- list(start = key$start[o], end = key$end[o])
  }
  iv$score <- track_values(iv$score, what, transform, fn)
  lens <- iv$lengths
  if (format == "bigWig") {
    if (all(is.na(iv$score))) refuse_empty(fn)
    used <- unique(iv$chr)
    if (anyNA(lens[used])) {
      missing <- names(lens)[used][is.na(lens[used])]
      abort(fn, paste("a bigWig needs every chromosome's length, and the lengths of %s are",
                      "not known: pass the genome set as `set`"),
            paste(missing[1:min(3, length(missing))], collapse = ", "))
    }
  }
  if (overlap != "keep" && any_overlap(key)) {
    if (overlap == "error") refuse_overlap(fn)
    # Overlapping windows go on their central pieces, which the writer cuts
    # as it writes (see interval_of in src/tracks/tracks.h). Where the
    # Seqinfo has no length, a chromosome ends with its last interval.
    ends <- as.double(lens)
    ends[is.na(ends)] <- farthest_end(iv$chr, iv$end)[is.na(ends)]
    table <- cbind(as.double(iv$chr), iv$start, iv$end)
    scan <- .Call(C_track_scan, table, 0:2, ends)
    if (!scan[1] || is.na(scan[4]) || scan[4] >= scan[5] || !scan[6]) refuse_centre(fn, format)
    done <- .Call(C_track_export_table, path, code, gzip, names(lens), ends, table, 0:2, scan[4],
                  (scan[5] - scan[4]) %/% 2, as.integer(tolvar_threads()), iv$score)
    if (is.null(done)) refuse_empty(fn)
    return(invisible(normalizePath(path)))
  }
  if (anyNA(iv$score)) iv <- take_intervals(iv, !is.na(iv$score))
  .Call(C_track_export, path, code, gzip, names(lens), as.double(lens), 0, iv$chr, iv$start,
        iv$end, iv$score, as.integer(tolvar_threads()))
  invisible(normalizePath(path))
}

# The profile columns whose value -1 stands for a division by zero.
sentinel_columns <- c("ratio", "norm1_cf", "norm2_cf")

# The values as the track holds them: a profile's -1 of a division by zero
# left out (NA: a gap), and with transform = "-log10" the values' -log10, 0
# written as -log10 of the smallest positive double so that it stays a
# number. The values themselves when nothing changes them.
track_values <- function(v, what, transform, fn) {
  if (is.character(what) && length(what) == 1 && what %in% sentinel_columns) {
    undefined <- !is.na(v) & v == -1
    if (any(undefined)) v[undefined] <- NA
  }
  if (transform == "-log10") {
    if (any(v < 0, na.rm = TRUE)) {
      abort(fn, "transform = \"-log10\" needs values of at least 0, and `%s` has %s",
            what, format(min(v, na.rm = TRUE)))
    }
    v <- -log10(pmax(v, .Machine$double.xmin))
  }
  v
}

# The path to write, expanded. A missing folder is named here; a target that
# exists and is not a regular file is refused by the writer, which alone can
# tell a FIFO or a device from a file.
track_target <- function(file, fn) {
  path <- path.expand(file)
  folder <- dirname(path)
  if (!dir.exists(folder)) {
    abort(fn, "the folder of `file` does not exist: %s", folder)
  }
  if (dir.exists(path)) {
    abort(fn, "`file` is a folder, not a track file: %s", path)
  }
  path
}

# What can be refused before GenomicRanges is loaded or any range is made: the
# kind of `x`, a table whose chromosomes need the set, a column that is not
# there.
check_track_table <- function(x, what, set, fn) {
  if (!is.null(set)) check_set(set, fn, "set")
  if (is_granges(x)) return(invisible())
  if (!(is.data.frame(x) || (is.matrix(x) && is.numeric(x)))) {
    abort(fn, "`x` must be a genome_set, a profile or a GRanges (it is %s)", describe(x))
  }
  cols <- colnames(x)
  if ("chr" %in% cols && is.null(set) && is.numeric(x[, "chr"])) {
    chr_names_of(x[, "chr"], set, fn)
  }
  if (!is.null(what) && is.character(what) && length(what) == 1 && !(what %in% cols)) {
    meta <- setdiff(cols, c("chr", "start", "stop", "end", "strand"))
    abort(fn, "`what` must name a column of `x`, one of %s (it is %s)",
          paste0("\"", utils::head(meta, 8), "\"", collapse = ", "), describe(what))
  }
  invisible()
}

# The intervals and values to write, as plain vectors: `chr` (positions in
# `lengths`, the Seqinfo's named chromosome lengths, NA where unknown),
# `start`, `end` and `score`. A genome's windows are millions of rows, and every
# change to a GRanges of them would copy it and check it again.
track_ranges <- function(x, what, set, fn) {
  if (methods::is(x, "genome_set")) {
    check_set(x, fn, "x")
    if (is.null(what)) what <- "normalised"
    series <- match_choice(what, names(track_series), fn, "what")
    return(bin_ranges(x, methods::slot(x, track_series[[series]])))
  }
  if (!is.null(set)) check_set(set, fn, "set")
  if (!is_granges(x)) {
    if (!(is.data.frame(x) || (is.matrix(x) && is.numeric(x)))) {
      abort(fn, "`x` must be a genome_set, a profile or a GRanges (it is %s)", describe(x))
    }
    # Only the coordinates and the column written become ranges: a profile's
    # other columns, copied into the GRanges, would triple the memory and the
    # time of the call.
    coordinates <- c("chr", "start", "stop", "end", "strand")
    if (is.character(what) && length(what) == 1 && what %in% setdiff(colnames(x), coordinates)) {
      cols <- intersect(colnames(x), c(coordinates, what))
      x <- if (is.matrix(x)) x[, cols, drop = FALSE] else x[cols]
    }
    x <- suppressWarnings(as_granges(x, set))
  } else if (!is.null(set)) {
    GenomeInfoDb::seqinfo(x) <- merge_seqinfo(GenomeInfoDb::seqinfo(x), set, fn)
  }
  cols <- names(S4Vectors::mcols(x))
  if (is.null(what)) {
    abort(fn, "`what` must name the column to write, one of %s",
          paste0("\"", utils::head(cols, 8), "\"", collapse = ", "))
  }
  if (!is.character(what) || length(what) != 1 || !(what %in% cols)) {
    abort(fn, "`what` must name a column of `x`, one of %s (it is %s)",
          paste0("\"", utils::head(cols, 8), "\"", collapse = ", "), describe(what))
  }
  value <- S4Vectors::mcols(x)[[what]]
  if (!is.numeric(value)) {
    abort(fn, "column `%s` of `x` must be numeric (it is %s)", what, describe(value))
  }
  granges_intervals(x, value)
}

granges_intervals <- function(gr, score) {
  list(chr = as.integer(GenomicRanges::seqnames(gr)), start = as.double(GenomicRanges::start(gr)),
       end = as.double(GenomicRanges::end(gr)), score = as.double(score),
       lengths = GenomeInfoDb::seqlengths(gr))
}

# Some of the intervals, by index or by a logical vector; all of them without a
# copy.
take_intervals <- function(iv, rows) {
  if (is.logical(rows) && all(rows)) return(iv)
  for (v in c("chr", "start", "end", "score")) iv[[v]] <- iv[[v]][rows]
  iv
}

# A GRanges' Seqinfo with the set's chromosome lengths filled in.
merge_seqinfo <- function(si, set, fn) {
  names <- GenomeInfoDb::seqnames(si)
  unknown <- setdiff(names, set@chr_names)
  if (length(unknown)) {
    abort(fn, "`x` has the chromosome \"%s\", which `set` does not have (it has %s)%s",
          unknown[1], chr_list(set@chr_names),
          style_hint(unknown, set@chr_names, NULL, arg = FALSE))
  }
  lens <- GenomeInfoDb::seqlengths(si)
  ours <- as.integer(set@chr_lengths[match(names, set@chr_names)])
  differ <- which(!is.na(lens) & lens != ours)
  if (length(differ)) {
    abort(fn, "`x` gives %s a length of %.0f bases, but `set` has %.0f", names[differ[1]],
          lens[differ[1]], ours[differ[1]])
  }
  GenomeInfoDb::seqlengths(si) <- ours
  si
}

# One interval per bin of a genome set, with the series as its score.
bin_ranges <- function(set, values) {
  bins <- layout_bins(set@chr_lengths, set@bin_size)
  chr <- rep(seq_along(bins), bins)
  start <- bin_starts(bins, set@bin_size)
  end <- pmin(start + set@bin_size - 1, set@chr_lengths[chr])
  si <- seqinfo_of_set(set)
  gr <- GenomicRanges::GRanges(
    seqnames = S4Vectors::Rle(factor(set@chr_names, levels = set@chr_names), bins),
    ranges = IRanges::IRanges(start = start, end = end), seqinfo = si)
  granges_intervals(gr, values)
}

# Starts and ends on one axis over the whole genome: each chromosome is moved
# past the farthest end of the ones before it, so that order and running
# maxima need no grouping by chromosome.
genome_coordinates <- function(iv) {
  chr <- iv$chr
  start <- iv$start
  end <- iv$end
  if (!length(chr)) return(list(start = start, end = end))
  low <- min(start, 1)
  far <- farthest_end(chr, end) - low + 1
  far[is.na(far)] <- 0
  shift <- c(0, cumsum(far))[chr] - low + 1
  list(start = start + shift, end = end + shift)
}

# The largest end of each chromosome's intervals, by chromosome position (NA
# for a chromosome without any). Tables come sorted by chromosome: their runs
# are read off in place, without the split of tapply.
farthest_end <- function(chr, end) {
  far <- rep(NA_real_, max(chr))
  if (!is.unsorted(chr)) {
    last <- c(which(chr[-1] != chr[-length(chr)]), length(chr))
    first <- c(1, last[-length(last)] + 1)
    far[chr[first]] <- vapply(seq_along(first), function(k) max(end[first[k]:last[k]]), 0)
  } else {
    far[sort(unique(chr))] <- tapply(end, chr, max)
  }
  far
}

# Whether any interval, in the order of the genome-wide coordinates `key`,
# overlaps an earlier one of its chromosome (not only its neighbour: a long
# interval may reach over several).
any_overlap <- function(key) {
  n <- length(key$start)
  if (n < 2) return(FALSE)
  any(key$start[-1] <= cummax(key$end)[-n])
}

refuse_empty <- function(fn) {
  abort(fn, "there is no value to write (every one is NA), and a bigWig cannot be empty")
}

refuse_overlap <- function(fn) {
  abort(fn, paste("the intervals overlap; overlap = \"centre\" writes each window's value",
                  "on its central bases, overlap = \"keep\" (bedGraph only) writes them as",
                  "they are"))
}

refuse_centre <- function(fn, format) {
  abort(fn, paste("the intervals overlap and are not windows of one width at one step, so",
                  "they cannot be written on their central bases; %s"),
        if (format == "bigWig") "a bigWig cannot hold them: write a bedGraph with overlap = \"keep\""
        else "use overlap = \"keep\" to write them as they are")
}

# A profile matrix as window_profile() and roi_profile() return it, written
# from its columns in place: a genome's windows are millions of rows, and the
# ranges, sorted coordinates and central pieces made of them in R would cost
# several times the column written. Only a table whose rows are all sound and
# in genome order is written so; the file is the one the general path writes.
# FALSE, with nothing written, for any other table (a data frame, rows to
# leave out or to sort, a chromosome column that does not give positions in
# `set`), which the general path then writes or refuses.
profile_in_place <- function(x, what, set, path, code, gzip, overlap, format, transform, fn) {
  if (!is.matrix(x) || !is.double(x) || is.null(set) || !is.character(what) ||
      length(what) != 1 || is.na(what)) {
    return(FALSE)
  }
  cols <- colnames(x)
  if (is.null(cols) || any(c("end", "strand") %in% cols) ||
      what %in% c("chr", "start", "stop", "end", "strand") ||
      anyDuplicated(cols[cols %in% c("chr", "start", "stop", what)])) {
    return(FALSE)
  }
  columns <- match(c("chr", "start", "stop", what), cols) - 1L
  if (anyNA(columns)) return(FALSE)
  lens <- as.double(set@chr_lengths)
  scan <- .Call(C_track_scan, x, columns[1:3], lens)
  if (!scan[1] || !scan[2]) return(FALSE)
  step <- 0
  offset <- 0
  if (overlap != "keep" && scan[3]) {
    if (overlap == "error") refuse_overlap(fn)
    step <- scan[4]
    width <- scan[5]
    if (is.na(step) || step >= width || !scan[6]) refuse_centre(fn, format)
    offset <- (width - step) %/% 2
  }
  # Values that the track holds otherwise (a sentinel, a transform) are
  # passed as a vector of their own; the column is read in place otherwise.
  value <- NULL
  if (transform != "none" || what %in% sentinel_columns) {
    v <- x[, what]
    value <- track_values(v, what, transform, fn)
    if (identical(value, v)) value <- NULL
  }
  done <- .Call(C_track_export_table, path, code, gzip, set@chr_names, lens, x,
                if (is.null(value)) columns else columns[1:3], step, offset,
                as.integer(tolvar_threads()), value)
  if (is.null(done)) refuse_empty(fn)
  TRUE
}

# The name a file is written under beside `target` before it is renamed over
# it: in the target's folder, so that the rename is one step on one file
# system, and short, so that it fits wherever the target's own name does.
staging_path <- function(target) tempfile(".tolvar-", tmpdir = dirname(path.expand(target)))

# Writes `lines` to `path` and checks that every byte reached the file once it
# is closed (a full disk or a size limit can fail the writes silently and show
# only in the file's size); the connection is closed whatever happens. Errors
# name `target`, the file the user asked for.
write_lines_checked <- function(lines, path, target, fn) {
  con <- tryCatch(file(path, open = "wb"), error = function(e) e, warning = function(w) w)
  if (inherits(con, "condition")) {
    abort(fn, "cannot write \"%s\": %s", target, conditionMessage(con))
  }
  is_open <- TRUE
  on.exit(if (is_open) close(con))
  failure <- tryCatch({
    if (length(lines)) writeLines(lines, con, sep = "\n", useBytes = TRUE)
    is_open <- FALSE
    close(con)
    NULL
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  want <- sum(nchar(lines, type = "bytes")) + length(lines)
  have <- file.size(path)
  if (is.null(failure) && (is.na(have) || have != want)) {
    failure <- sprintf("%.0f of its %.0f bytes were written (the disk may be full)",
                       if (is.na(have)) 0 else have, want)
  }
  if (!is.null(failure)) abort(fn, "cannot write \"%s\": %s", target, failure)
  invisible(path)
}

# Renames each staged file over its target; a failure names the target.
commit_staged <- function(staged, targets, fn) {
  for (k in seq_along(staged)) {
    done <- tryCatch(file.rename(staged[[k]], targets[[k]]), warning = function(w) FALSE,
                     error = function(e) FALSE)
    if (!isTRUE(done)) {
      abort(fn, "cannot replace \"%s\" with the file written beside it", targets[[k]])
    }
  }
  invisible(targets)
}

# A path whose bytes are not text in its encoding cannot be named in a message
# or turned into a file name: refused in the user's terms.
check_path_text <- function(path, fn, arg) {
  if (!all(validEnc(path))) {
    abort(fn, "`%s` holds bytes that are not text in its encoding: give the path as valid text", arg)
  }
  invisible(path)
}
