# Counting that keeps only what the caller asks for: windows filtered by
# filter_windows' rules as each chromosome is counted (after a first pass
# over the background bins and totals that the rules need), and counts
# written to an HDF5 file part by part instead of held in memory.

# The `filter` argument of window_counts: NULL, or the rule of
# filter_windows (method, fold, control) with the control libraries as
# positions among the files.
counting_filter <- function(filter, libraries, fn) {
  if (is.null(filter)) return(NULL)
  if (!is.list(filter) || is.null(names(filter)) || any(!nzchar(names(filter))) ||
      length(setdiff(names(filter), c("method", "fold", "control")))) {
    abort(fn, paste("`filter` must be NULL or a named list of filter_windows()' arguments",
                    "`method`, `fold` and `control` (it is %s)"), describe(filter))
  }
  method <- match_choice(if (is.null(filter$method)) "global" else filter$method,
                         c("global", "control"), fn, "filter$method")
  fold <- if (is.null(filter$fold)) 3 else filter$fold
  if (!is.numeric(fold) || length(fold) != 1 || is.na(fold) || !is.finite(fold) || fold < 0) {
    abort(fn, "`filter$fold` must be a single non-negative number (it is %s)", describe(fold))
  }
  ctrl <- if (is.null(filter$control)) integer() else {
    library_columns(filter$control, libraries, fn, "filter$control")
  }
  if (method == "control" && !length(ctrl)) {
    abort(fn, "`filter$method` \"control\" needs the control libraries as `filter$control`")
  }
  chip <- setdiff(seq_along(libraries), ctrl)
  if (!length(chip)) {
    abort(fn, "`filter$control` names every library: no library is left to filter")
  }
  list(method = method, fold = as.double(fold), control = ctrl, chip = chip)
}

# Bases of a piece of work of the native counting, a chunk of a chromosome
# read in every BAM file. A chunk's windows are counted once every file's
# reads that reach them are in, which keeps about three chunks' reads of
# every file waiting (8 bytes a read) and, while a chunk is filtered, 12 to
# 16 bytes per window of it; every chunk of a file costs a compressed block
# read twice. So: at most 2^20 windows, and about 128 MB of the reads of all
# files in three chunks, the reads bounded by the files' sizes (a BAM record
# takes at least 3 bytes), but never below 2^20 bases.
# getOption("TOLVAR.window_chunk") sets the bases instead (the tests' small
# chunks); 0 counts each chromosome whole.
window_chunk <- function(input, lengths, spacing) {
  given <- getOption("TOLVAR.window_chunk")
  if (!is.null(given)) return(as.double(given))
  bam <- input$paths[input$formats != "bed"]
  reads <- sum(as.double(file.size(bam)), na.rm = TRUE) / 3
  by_reads <- if (reads > 0) sum(as.double(lengths)) * 2^27 / (24 * reads) else Inf
  min(2^40, ceiling(max(2^20, min(2^20 * spacing, by_reads))))
}

check_assay_file <- function(assay_file, fn) {
  if (is.null(assay_file)) return(NULL)
  if (!is.character(assay_file) || length(assay_file) != 1 || is.na(assay_file) ||
      !nzchar(assay_file)) {
    abort(fn, "`assay_file` must be NULL or one file name (it is %s)", describe(assay_file))
  }
  need_packages(c("HDF5Array", "rhdf5"), fn, "counts on disk (`assay_file`)")
  path <- normalizePath(path.expand(assay_file), mustWork = FALSE)
  if (file.exists(path)) {
    abort(fn, "`assay_file` \"%s\" exists: give the name of a new file for the counts", assay_file)
  }
  if (!dir.exists(dirname(path))) {
    abort(fn, "`assay_file` \"%s\": its folder does not exist", assay_file)
  }
  path
}

# The counting result of window_counts over `lay`: one call of `count`
# (count(lay_part, windows, sink) counts the chromosomes of lay_part) over
# the whole genome, or, with counts on disk, one call whose tasks write to
# the file as they arrive (`tasks_write`, workers) or one call per group of
# `parts` chromosomes, each group's counts written and let go before the next.
count_in_parts <- function(count, lay, windows, filter, assay_file, input, opt, parts, fn,
                           tasks_write = FALSE, hold = 0) {
  n_files <- length(input$paths)
  held <- NULL
  if (!is.null(filter)) {
    # The rules need every library's background bins (global) or totals
    # (control) first: a pass that counts those alone, windows as wide as the
    # bins and none kept. On threads, with the counts in memory, that pass
    # holds the reads of every chunk as well (about 2 bytes a read, up to
    # `hold` bytes; the chromosomes beyond are read again), and the second
    # only filters them; its background bins come summed over the chip
    # libraries.
    bins <- windows
    if (hold > 0 && is.null(assay_file)) {
      bins$hold <- hold
      bins$chip <- as.integer(seq_len(n_files) %in% filter$chip)
    } else {
      bins$width <- bins$spacing <- windows$background
      bins$min_count <- 2^53
      bins$bins_only <- TRUE
      bins$chunk <- 0
    }
    first <- count(lay, bins)
    held <- first$held
    rule <- if (filter$method == "global") {
      f <- if (opt$paired) {
        if (sum(first$totals) > 0) sum(first$spans) / sum(first$totals) else NA_real_
      } else if (opt$extend > 0) opt$extend else NA_real_
      global_rule(filter$fold, filter$chip, n_files, first$background, windows$width,
                  windows$background, f, fn)
    } else {
      control_rule(filter$fold, filter$chip, filter$control, n_files, first$totals)
    }
    first <- NULL
    windows <- c(windows, rule)
  }
  if (is.null(assay_file) || any(input$formats == "bed")) {
    res <- count(lay, windows, held = held)
    if (!is.null(assay_file)) res$counts <- write_counts(list(res$counts), assay_file, n_files)
    return(res)
  }
  groups <- if (tasks_write) {
    # Tasks of workers write each chromosome as it arrives in its turn; some
    # params (BatchtoolsParam) hand every result back at the end, so the
    # genome goes in four runs of about a quarter of its bases each, and the
    # calling process holds about a quarter of the kept windows at a time.
    quarter <- ceiling(4 * cumsum(lay$lengths) / sum(lay$lengths))
    split(seq_along(lay$names), pmax(quarter, 1))
  } else {
    # On threads, chromosomes in groups of `parts`, each group written
    # before the next is counted.
    split(seq_along(lay$names), ceiling(seq_along(lay$names) / parts))
  }
  sink <- counts_sink(assay_file, n_files)
  on.exit(sink$abandon(), add = TRUE)
  out <- NULL
  for (g in groups) {
    part <- lay
    part$names <- lay$names[g]
    part$lengths <- lay$lengths[g]
    if (tasks_write) {
      res <- count(part, windows, sink)
    } else {
      res <- count(part, windows)
      sink$write(res$counts)
    }
    res$counts <- NULL
    out <- if (is.null(out)) res else join_parts(out, res)
    res <- NULL
  }
  out$counts <- sink$close()
  out
}

# Two counting results over consecutive chromosomes as one; the counts are
# on disk already.
join_parts <- function(a, b) {
  a$start <- c(a$start, b$start)
  a$width <- c(a$width, b$width)
  a$background <- rbind(a$background, b$background)
  for (name in c("totals", "spans", "pairs", "chromosome_reads")) a[[name]] <- a[[name]] + b[[name]]
  a$kept <- c(a$kept, b$kept)
  a
}

# The counts written to an HDF5 file under a temporary name beside the
# target, renamed over it once complete: rows added part by part to a
# dataset of unlimited rows, in chunks of whole rows (a few megabytes) as
# filter_windows and normalize_windows read them.
counts_sink <- function(path, n_files) {
  tmp <- tempfile(paste0(".", basename(path), "."), tmpdir = dirname(path), fileext = ".h5")
  chunk_rows <- max(1L, as.integer(2^20 %/% max(1L, n_files)))
  rhdf5::h5createFile(tmp)
  rhdf5::h5createDataset(tmp, "counts", dims = c(0, n_files),
                         maxdims = c(rhdf5::H5Sunlimited(), n_files), storage.mode = "integer",
                         chunk = c(chunk_rows, n_files), level = 1)
  rows <- 0
  done <- FALSE
  list(
    write = function(m) {
      if (!nrow(m)) return(invisible())
      rhdf5::h5set_extent(tmp, "counts", c(rows + nrow(m), n_files))
      rhdf5::h5write(unname(m), tmp, "counts", start = c(rows + 1, 1), count = dim(m))
      rows <<- rows + nrow(m)
    },
    close = function() {
      rhdf5::h5closeAll()
      if (!file.rename(tmp, path)) {
        stop(sprintf("window_counts: the counts could not be moved to \"%s\"", path), call. = FALSE)
      }
      done <<- TRUE
      HDF5Array::HDF5Array(path, "counts")
    },
    abandon = function() if (!done) unlink(tmp)
  )
}

write_counts <- function(pieces, path, n_files) {
  sink <- counts_sink(path, n_files)
  on.exit(sink$abandon(), add = TRUE)
  for (m in pieces) sink$write(m)
  sink$close()
}
