# Progress a person can follow. The library writes one progress line per window
# or region, which is what a log wants but not what a person at the console can
# read; in an interactive session the profile functions show a bar instead and
# silence the library's lines.

# A progress bar on the console's message stream (stderr), which a sink of the
# output stream leaves alone: `tick(n)` counts n more of `total` items done,
# `done()` draws the final state and ends the line. Redrawn at most every
# `interval` seconds, so that ticking it often costs next to nothing. Uses the
# progress package when it is installed, utils::txtProgressBar otherwise.
progress_bar <- function(total, label, interval = 0.2,
                         use_package = requireNamespace("progress", quietly = TRUE)) {
  total <- max(0, as.double(total))
  count <- 0
  drawn <- -1
  last <- -Inf
  finished <- FALSE
  if (use_package) {
    pb <- progress::progress_bar$new(
      format = paste0(label, " [:bar] :percent eta :eta"), total = max(total, 1),
      clear = FALSE, show_after = 0, force = TRUE)
    # The package ends a bar by itself when it reaches the total.
    draw <- function() if (!pb$finished) pb$update(if (total > 0) min(count, total) / total else 1)
    close_bar <- function() if (!pb$finished) pb$terminate()
  } else {
    cat(label, "\n", sep = "", file = stderr())
    pb <- utils::txtProgressBar(min = 0, max = max(total, 1), style = 3, file = stderr())
    drawn <- 0
    draw <- function() utils::setTxtProgressBar(pb, if (total > 0) min(count, total) else 1)
    close_bar <- function() close(pb)
  }
  redraw <- function() {
    if (count != drawn) {
      draw()
      drawn <<- count
    }
    last <<- proc.time()[["elapsed"]]
  }
  redraw()
  list(
    tick = function(n = 1) {
      if (finished) return(invisible())
      count <<- count + n
      if (proc.time()[["elapsed"]] - last >= interval) redraw()
      invisible()
    },
    done = function() {
      if (finished) return(invisible())
      finished <<- TRUE
      if (total == 0) drawn <<- -1
      redraw()
      close_bar()
      invisible()
    })
}

# Whether a call with `progress = TRUE` shows a bar: in an interactive session,
# unless the option TOLVAR.progress_bar is FALSE; TRUE shows it in any session.
bar_wanted <- function(progress) {
  if (!progress) return(FALSE)
  opt <- getOption("TOLVAR.progress_bar")
  if (is.logical(opt) && length(opt) == 1 && !is.na(opt)) return(opt)
  interactive()
}

# A bar for a call, or a stand-in that does nothing; `shown` tells which.
bar_for <- function(progress, total, label) {
  if (!bar_wanted(progress)) {
    return(list(shown = FALSE, tick = function(n = 1) invisible(), done = function() invisible()))
  }
  c(list(shown = TRUE), progress_bar(total, label))
}

# The matrix that parts of a profile are written into, named already: naming
# it afterwards, in a function of its own, would copy the whole of it.
result_matrix <- function(rows) {
  matrix(NA_real_, rows, length(stats_columns), dimnames = list(NULL, stats_columns))
}

# Windows per piece of a profile shown with a bar: about a hundred updates for a
# large genome, but not so few windows that the calls themselves cost.
piece_windows <- function(total) max(2000, ceiling(total / 100))

# The pieces of chromosome j's windows for a bar: runs of consecutive windows
# k0 .. k1 - 1 (from 0). A piece is profiled as a chromosome of its own that
# begins at window k0 and ends where the piece's last window ends, which gives
# the very windows of the whole chromosome, shifted. Cutting short of the
# chromosome's end is exact only if the piece's windows are all it holds, that
# is when a window is no wider than the step; otherwise the piece would also
# give windows that reach beyond it (closures would run for them), and the
# chromosome stays whole.
chromosome_pieces <- function(n_windows, size, full_width, step) {
  if (n_windows == 0) return(list())
  if (full_width > step) size <- n_windows
  k0 <- seq(0, n_windows - 1, by = size)
  lapply(k0, function(k) c(k, min(k + size, n_windows)))
}

# The genome set of windows k0 .. k1 - 1 of chromosome j, as a chromosome of
# its own.
piece_slice <- function(set, j, first, k0, k1, n_windows, full_width, step) {
  len <- set@chr_lengths[j]
  piece_len <- if (k1 == n_windows) len - k0 * step else (k1 - k0 - 1) * step + full_width
  skip <- k0 * step / set@bin_size
  piece <- chromosome_slice(set, j, first + skip, ceiling(piece_len / set@bin_size))
  piece@chr_lengths <- piece_len
  piece
}

# The window profile in this process: one call, or, with a bar, piece by piece
# (never more than one piece's slice of the genome at a time) with the library's
# lines silenced, into the matrix the one call gives.
serial_profile <- function(set1, set2, width, step, aux_values, value_kind, cb, progress) {
  counts <- windows_per_chromosome(set1@chr_lengths, step)
  bar <- bar_for(progress, sum(counts), "window_profile")
  if (!bar$shown) {
    return(with_columns(with_progress(progress, native_profile(set1, set2, width, step,
                                                               aux_values, value_kind, cb,
                                                               quiet = !progress))))
  }
  on.exit(bar$done(), add = TRUE)
  bins <- layout_bins(set1@chr_lengths, set1@bin_size)
  first <- c(0, cumsum(bins))
  row0 <- c(0, cumsum(counts))
  full_width <- trunc(width / set1@bin_size) * set1@bin_size
  size <- piece_windows(sum(counts))
  m <- result_matrix(sum(counts))
  with_progress(FALSE, for (j in seq_along(counts)) {
    for (p in chromosome_pieces(counts[j], size, full_width, step)) {
      k0 <- p[1]
      k1 <- p[2]
      # No closure in this frame: it would outlive the call with the frame,
      # and the frame's reference to `m` with it.
      s1 <- piece_slice(set1, j, first[j], k0, k1, counts[j], full_width, step)
      s2 <- if (!is.null(set2)) piece_slice(set2, j, first[j], k0, k1, counts[j], full_width, step)
      aux <- if (!is.null(aux_values)) {
        aux_values[first[j] + k0 * step / set1@bin_size + seq_along(s1@genome_raw)]
      }
      part <- native_profile(s1, s2, width, step, aux, value_kind, cb, quiet = TRUE)
      n <- k1 - k0
      if (nrow(part) != n) part <- part[seq_len(n), , drop = FALSE]
      part[, 1] <- j
      if (k0 > 0) part[, 2:3] <- part[, 2:3] + k0 * step
      m[row0[j] + k0 + seq_len(n), ] <- part
      # Each piece's slices and rows are garbage now: collected at once, they
      # do not pile up beside the result. (Named in `list`: rm(part, ...)
      # would leave promises holding this frame, and with it `m`, after the
      # return, and the caller's first write would copy the result.)
      rm(list = c("part", "s1", "s2", "aux"))
      invisible(gc(full = FALSE))
      bar$tick(n)
    }
  })
  m
}

# The region profile in this process: one call, or, with a bar, runs of regions
# in their order, each over the whole genome set (the library reads only the
# regions' bins, so nothing is copied).
serial_roiprofile <- function(set1, set2, rois, aux_values, value_kind, cb, progress,
                              chr_ids = NULL, chr_offsets = NULL) {
  if (is.null(chr_ids)) {
    bins <- layout_bins(set1@chr_lengths, set1@bin_size)
    chr_ids <- as.double(seq_along(bins))
    chr_offsets <- as.integer(cumsum(bins))
  }
  n <- nrow(rois)
  bar <- bar_for(progress, n, "roi_profile")
  if (!bar$shown) {
    return(with_columns(with_progress(progress, native_roiprofile(set1, set2, rois, chr_ids,
                                                                  chr_offsets, aux_values,
                                                                  value_kind, cb))))
  }
  on.exit(bar$done(), add = TRUE)
  size <- max(500, ceiling(n / 100))
  out <- result_matrix(n)
  with_progress(FALSE, for (k in seq(1, max(n, 1), by = size)) {
    rows <- k - 1 + seq_len(min(size, n - k + 1))
    if (!length(rows)) break
    out[rows, ] <- native_roiprofile(set1, set2, rois[rows, , drop = FALSE], chr_ids,
                                     chr_offsets, aux_values, value_kind, cb)
    bar$tick(length(rows))
  })
  out
}
