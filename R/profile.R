#' Columns of a statistics matrix
#'
#' The 19 columns of every profile, one row per window or region: `chr` (the
#' chromosome's position in the genome set, from 1), `start`, `stop` (first and
#' last base), `bins` (bins summarised), `cf` (summary of the coupling factors),
#' `aux` (summary of `aux_values`, NA without them), `raw1`, `raw2`, `norm1`,
#' `norm2` (summaries of the raw and normalised values of each set), `norm1_cf`,
#' `norm2_cf` (normalised summary divided by `cf`), `variance1`, `variance2`
#' (dispersion of the selected series), `cv1`, `cv2` (coefficient of variation),
#' `ratio` (level of set 1 over level of set 2), `p_test_a`, `p_test_b` (p-values
#' of the two tests on the raw values). Columns of the second set are NA without
#' one. A ratio whose denominator is 0 is written as -1. The tests are run only
#' over at least 5 bins whose raw values are not constant in both sets; where
#' they are not run, [window_profile()] and [roi_profile()] give NA in
#' `p_test_a` and `p_test_b`, so that a test not run never passes for a small
#' p-value (select with `which(p[, "p_test_a"] < 0.001)`). The library's entry
#' points, called directly, write 0 there instead.
#'
#' @format A character vector of length 19.
#' @examples
#' stats_columns
#' @export
stats_columns <- c("chr", "start", "stop", "bins", "cf", "aux", "raw1", "raw2", "norm1",
                   "norm2", "norm1_cf", "norm2_cf", "variance1", "variance2", "cv1", "cv2",
                   "ratio", "p_test_a", "p_test_b")

# The matrix `m` with the columns named. Give it the call that makes the
# matrix, never a variable that holds it: a matrix that another binding also
# holds is not named in place but wrapped, and the caller's first write into
# the result then copies all of it (1.9 GB for a genome).
with_columns <- function(m) {
  dimnames(m) <- list(NULL, stats_columns)
  m
}

value_kind_of <- function(values, fn) {
  if (!is.character(values) || length(values) < 1 || is.na(values[1])) {
    abort(fn, "`values` must be \"normalised\" or \"raw\" (it is %s)", describe(values))
  }
  if (length(values) > 1) values <- values[1]
  choice <- pmatch(values, c("normalised", "normalized", "raw"))
  if (is.na(choice)) {
    abort(fn, "`values` must be \"normalised\" or \"raw\" (it is %s)", describe(values))
  }
  if (choice == 3) 1 else 2
}

# The statistic closures and their environment, checked, with what is decided
# for them once per call: which of them the library computes natively
# (statistics_codes()) and on how many threads.
callback_block <- function(math, variance, test_a, test_b, envir, fn) {
  cb <- list(math = check_function(math, fn, "math"),
             variance = check_function(variance, fn, "variance"),
             test_a = check_function(test_a, fn, "test_a"),
             test_b = check_function(test_b, fn, "test_b"),
             envir = check_environment(envir, fn, "envir"))
  cb$codes <- block_codes(cb)
  cb$threads <- threads_in_force()
  cb
}

# `quiet`: the console is discarded during the call anyway, so the library
# need not make its progress text. `progress`: NULL, or a function of the rows
# done and all rows that the library calls on R's thread now and then, and
# once at the end; a poll it stops (an interrupt, a failing progress function)
# is raised here, as `fn`'s error, once the library has finished.
# `chromosome`: 0 for every chromosome, or the number of the one whose rows
# are made (its bins read where they lie in the sets).
native_profile <- function(set1, set2, width, step, aux_values, value_kind, cb, quiet = FALSE,
                           progress = NULL, fn = "window_profile", chromosome = 0L) {
  stopped_or(.Call(C_profile_run, set1, set2, aux_values, width, step, value_kind == 1,
                   NA_real_, cb$math, cb$variance, cb$test_a, cb$test_b, cb$envir, cb$codes,
                   cb$threads, quiet, progress, environment(), as.integer(chromosome)), fn)
}

# `bins`: the first and last bin of each region (from 0, global in the set),
# NA for a row that is not analysed (region_bins()).
native_roiprofile <- function(set1, set2, rois, bins, aux_values, value_kind, cb, quiet = FALSE,
                              progress = NULL, fn = "roi_profile") {
  stopped_or(.Call(C_roiprofile_run, set1, set2, aux_values, rois, bins, value_kind == 1,
                   NA_real_, cb$math, cb$variance, cb$test_a, cb$test_b, cb$envir, cb$codes,
                   cb$threads, quiet, progress, environment()), fn)
}

# The matrix of a profile's call, or what stopped its poll raised. The matrix
# passes through as the argument it came as: bound to a variable here, it
# would be held twice, and the caller's first write would copy it.
stopped_or <- function(res, fn) {
  if (is.list(res)) raise_stopped(res, fn)
  res
}

# ---- How a profile runs: the whole genome in this process, or chromosomes as
# the runner's tasks -------------------------------------------------------------

# The matrix that parts of a profile are written into, named already: naming
# it afterwards, in a function of its own, would copy the whole of it.
result_matrix <- function(rows) {
  matrix(NA_real_, rows, length(stats_columns), dimnames = list(NULL, stats_columns))
}

# The window profile in this process: one call of the library, which draws the
# bar through its progress function when one is shown (the library's lines
# silenced then).
serial_profile <- function(set1, set2, width, step, aux_values, value_kind, cb, progress) {
  bar <- bar_for(progress, sum(windows_per_chromosome(set1@chr_lengths, step)), "window_profile")
  if (!bar$shown) {
    return(with_columns(with_progress(progress, native_profile(set1, set2, width, step,
                                                               aux_values, value_kind, cb,
                                                               quiet = !progress))))
  }
  on.exit(bar$done(), add = TRUE)
  with_columns(with_progress(FALSE, native_profile(set1, set2, width, step, aux_values,
                                                   value_kind, cb, quiet = TRUE,
                                                   progress = bar_ticks(bar))))
}

# The region profile in this process, as the window profile.
serial_roiprofile <- function(set1, set2, rois, bins, aux_values, value_kind, cb, progress) {
  bar <- bar_for(progress, nrow(rois), "roi_profile")
  if (!bar$shown) {
    return(with_columns(with_progress(progress, native_roiprofile(set1, set2, rois, bins,
                                                                  aux_values, value_kind, cb))))
  }
  on.exit(bar$done(), add = TRUE)
  with_columns(with_progress(FALSE, native_roiprofile(set1, set2, rois, bins, aux_values,
                                                      value_kind, cb, quiet = TRUE,
                                                      progress = bar_ticks(bar))))
}

# Profiles through the runner: one task per chromosome, each one ordinary
# call of the library on its chromosome, on the task's share of the threads
# (task_threads()). A task names its chromosome. A task that travels to its
# worker carries the genome set of its chromosome alone, cut only when it is
# handed out, so that this process holds no more slices than there are tasks
# in flight; a worker forked by the call (a MulticoreParam it starts) reads
# the caller's genome sets in place instead, the library walking the
# chromosome's bins where they lie. Its rows come back without the columns
# that hold nothing (all NA, as the result starts) and are written into the
# result as they arrive. Chromosome j draws its random numbers from stream j
# of a seeded param.

# Where the tasks' bins come from: the caller's objects, untouched, and the
# layout that locates each chromosome in them.
genome_source <- function(set1, set2, aux_values) {
  geometry <- bin_geometry(set1@chr_lengths, set1@bin_size)
  list(set1 = set1, set2 = set2, aux_values = aux_values, bins = geometry$bins,
       first = geometry$first)
}

# A task with its chromosome's slice of every per-bin series (its regions'
# bins, global in the task, then counted from the slice's first).
slice_task <- function(task, src) {
  j <- task$chr
  first <- src$first[j]
  count <- src$bins[j]
  task$set1 <- chromosome_slice(src$set1, j, first, count)
  if (!is.null(src$set2)) task$set2 <- chromosome_slice(src$set2, j, first, count)
  if (!is.null(src$aux_values)) task$aux_values <- src$aux_values[first + seq_len(count)]
  if (!is.null(task$bins)) task$bins <- task$bins - first
  task
}

# The same task in a worker forked by the call: the caller's sets as they
# are (shared with the caller, not copied), and the chromosome to profile.
whole_task <- function(task, src) {
  task$set1 <- src$set1
  task$set2 <- src$set2
  task$aux_values <- src$aux_values
  task$only <- task$chr
  task
}

chromosome_label <- function(task) sprintf("chromosome %s", task$chr_name)

# A task on its worker. The closures arrive as copies; the codes that the
# caller decided for them, and the task's threads, travel with the job, so a
# worker computes natively exactly what the caller would.
profile_task <- function(task, job) {
  cb <- job$cb
  m <- with_progress(job$progress, if (job$kind == "profile") {
    if (is.null(task$only)) {
      m <- native_profile(task$set1, task$set2, job$width, job$step, task$aux_values,
                          job$value_kind, cb, quiet = !job$progress)
      # A one-chromosome set numbers its chromosome 1.
      m[, 1] <- task$chr
      m
    } else {
      native_profile(task$set1, task$set2, job$width, job$step, task$aux_values,
                     job$value_kind, cb, quiet = !job$progress, chromosome = task$only)
    }
  } else {
    native_roiprofile(task$set1, task$set2, task$rois, task$bins, task$aux_values,
                      job$value_kind, cb, quiet = !job$progress)
  })
  compact_rows(m)
}

# Rows without their columns that hold only NA (R's NA, which the result
# matrix starts with): a profile of one set leaves out more than half of
# them. Cutting them out copies the rest, which a column or two (the aux
# column of a profile without aux values) does not repay.
compact_rows <- function(m) {
  empty <- nrow(m) > 0 & vapply(seq_len(ncol(m)), function(k) {
    x <- m[, k]
    is.na(x[1]) && all(is.na(x)) && !any(is.nan(x))
  }, NA)
  if (sum(empty) < ncol(m) / 4) return(list(columns = seq_len(ncol(m)), values = m))
  list(columns = which(!empty), values = m[, !empty, drop = FALSE])
}

parallel_profile <- function(set1, set2, width, step, aux_values, value_kind, cb, progress,
                             BPPARAM) {
  fn <- "window_profile"
  counts <- windows_per_chromosome(set1@chr_lengths, step)
  row0 <- c(0, cumsum(counts))
  m <- result_matrix(sum(counts))
  bar <- bar_for(progress, sum(counts), fn)
  on.exit(bar$done(), add = TRUE)
  src <- genome_source(set1, set2, aux_values)
  n_chr <- length(set1@chr_lengths)
  tasks <- lapply(seq_len(n_chr), function(j) list(chr = j, chr_name = set1@chr_names[j]))
  cb$threads <- task_threads(BPPARAM)
  job <- list(kind = "profile", width = width, step = step, value_kind = value_kind, cb = cb,
              progress = progress && !bar$shown)
  run_tasks(tasks, profile_task, job = job, BPPARAM = BPPARAM, fn = fn, label = chromosome_label,
            prepare = function(task) slice_task(task, src),
            prepare_forked = function(task) whole_task(task, src), order = order(-src$bins),
            streams = seq_len(n_chr), collect = function(i, part) {
              j <- tasks[[i]]$chr
              if (counts[j] > 0) m[row0[j] + seq_len(counts[j]), part$columns] <<- part$values
              bar$tick(counts[j])
            })
  m
}

parallel_roiprofile <- function(set1, set2, rois, bins, aux_values, value_kind, cb, progress,
                                BPPARAM) {
  fn <- "roi_profile"
  ids <- rois[, 1]
  analysed <- !is.na(bins[, 1])
  chromosomes <- sort(unique(ids[analysed]))
  src <- genome_source(set1, set2, aux_values)
  # Each task's regions and their bins.
  tasks <- lapply(chromosomes, function(j) {
    rows <- which(analysed & ids == j)
    list(chr = j, chr_name = set1@chr_names[j], rows = rows, rois = rois[rows, , drop = FALSE],
         bins = bins[rows, , drop = FALSE])
  })
  out <- result_matrix(nrow(rois))
  bar <- bar_for(progress, nrow(rois), fn)
  on.exit(bar$done(), add = TRUE)
  cb$threads <- task_threads(BPPARAM)
  job <- list(kind = "roiprofile", value_kind = value_kind, cb = cb,
              progress = progress && !bar$shown)
  run_tasks(tasks, profile_task, job = job, BPPARAM = BPPARAM, fn = fn, label = chromosome_label,
            prepare = function(task) slice_task(task, src),
            prepare_forked = function(task) whole_task(task, src),
            order = order(-vapply(tasks, function(t) length(t$rows), 1L)),
            streams = chromosomes, collect = function(i, part) {
              out[tasks[[i]]$rows, part$columns] <<- part$values
              bar$tick(length(tasks[[i]]$rows))
            })
  # Rows not analysed need no bins: the library writes them from the
  # coordinates alone, here in the calling process.
  none <- which(!analysed)
  if (length(none)) {
    out[none, ] <- with_progress(progress && !bar$shown, native_roiprofile(
      set1, NULL, rois[none, , drop = FALSE], bins[none, , drop = FALSE], NULL, value_kind, cb))
    bar$tick(length(none))
  }
  out
}

#' Genome-wide window profile
#'
#' Tiles every chromosome into windows of `width` bases starting every `step`
#' bases and summarises each window's bins into one row of statistics, for one
#' sample or for two side by side.
#'
#' Windows of a chromosome start at base 1, 1 + `step`, 1 + 2 `step`, ... up to
#' the chromosome's length; a window reaching the chromosome's end is cut off
#' there. A `width` that is not a multiple of the bin size is shortened to whole
#' bins.
#'
#' The statistics come from the functions given: `math` summarises a vector of
#' per-bin values into a level, `variance` measures its dispersion, and `test_a`
#' and `test_b` compare the raw values of the two sets and must return a list
#' whose third element is the p-value (as `t.test` and `wilcox.test` do). The
#' defaults are the very functions `base::mean`, `stats::var`, `stats::t.test`
#' and [wilcox_test_quiet()] (`stats::wilcox.test` without its warning about
#' ties), which the library recognises and computes natively where its result
#' is certain to equal R's, as it does `stats::wilcox.test` and
#' [wilcox_test_normal()]; any other function, wrappers of these included, is
#' called from the library for every window. When every statistic of a call is
#' computed natively, the windows are computed on [tolvar_threads()] threads;
#' the result, the console output and the warnings are those of one thread.
#'
#' @section Parallel profiles:
#' With a `BPPARAM` from the BiocParallel package (for example
#' `BiocParallel::SnowParam(4)`, or a `BatchtoolsParam` for a cluster), the
#' chromosomes are profiled as tasks on the param's workers (see
#' [tolvar_parallel]): each task receives only the bins of its chromosome,
#' cut from the genome sets when the task is handed to a worker (the largest
#' chromosomes first), runs on its share of the threads, and its rows are
#' written into the matrix as they come back: the result is identical to the
#' one without `BPPARAM`. The workers of a `MulticoreParam` that is not
#' started are forked by the call once the genome sets exist and read them in
#' place: nothing but the chromosome's number is sent to them. On one machine, threads in this process
#' (`BPPARAM = NULL`, [tolvar_threads()]) are faster when every statistic is
#' computed natively; workers pay off for statistic functions of R's own,
#' which run on R's thread alone, and for other machines.
#'
#' Functions that draw random numbers give the same result for any number of
#' workers, and any kind of param, when the param has a seed (`RNGseed`):
#' chromosome `j` draws from the `j`-th L'Ecuyer-CMRG stream of that seed. That
#' result differs from the one of the call without `BPPARAM`, in which all
#' windows share the session's stream; the session's stream is left as it
#' was. An error in a worker stops the call with an error naming the
#' chromosome. Progress lines, if asked for outside an interactive session,
#' are printed by the workers, where BiocParallel may show them late,
#' interleaved or not at all; in an interactive session the progress bar
#' advances as the chromosomes come back.
#'
#' @param set1 The [genome_set][genome_set-class] to profile.
#' @param set2 A second genome set with the same bins, or NULL for none. Its
#'   columns (`raw2`, `norm2`, `norm2_cf`, `variance2`, `cv2`, `ratio`, and the
#'   tests) are NA without it.
#' @param width Window width in bases, at least the bin size.
#' @param step Distance in bases between the starts of consecutive windows, a
#'   positive multiple of the bin size. Defaults to `width` (windows that touch
#'   without overlapping).
#' @param aux_values NULL, or one extra numeric value per bin, summarised by
#'   `math` into the `aux` column.
#' @param values Which series the dispersion, the coefficients of variation and
#'   the ratio use: `"normalised"` (default) or `"raw"`. The other columns and
#'   the tests do not depend on it.
#' @param math Level of a vector of values (default `base::mean`).
#' @param variance Dispersion of a vector of values (default `stats::var`).
#' @param test_a,test_b Two-sample tests on the raw values of the two sets
#'   (defaults `stats::t.test` and [wilcox_test_quiet()], which returns what
#'   `stats::wilcox.test` returns without warning about ties on every window of
#'   counts; pass `stats::wilcox.test` for R's warning).
#' @param envir Environment in which the functions are called. As they are
#'   passed as objects, it only matters to functions that look at their caller.
#' @param progress TRUE to show progress; FALSE silences the console for the
#'   duration of the call, output of the statistic functions included. Defaults
#'   to `interactive()`. In an interactive session progress is a bar (from the
#'   progress package when it is installed, else [utils::txtProgressBar()]) on
#'   the message stream, redrawn a few times a second at most, and the work is
#'   done in pieces (runs of consecutive windows, whole chromosomes when
#'   windows overlap; runs of regions) with the console's output silenced,
#'   output of the statistic functions included; the result is the same.
#'   Otherwise (a script, a batch job, knitr) it is a line now and then, as
#'   [read_bins()] writes it (at most one every
#'   `getOption("TOLVAR.progress_interval", 5)` seconds, with the share of
#'   windows done and the time left; a message of class `"tolvar_progress"`
#'   that the caller's handlers catch), the library's own lines silenced. With
#'   the option `TOLVAR.progress_bar = FALSE` it is the library's progress line
#'   for every window, as the entry points print it.
#' @param BPPARAM NULL (default) to profile the whole genome in one call in this
#'   process, or a BiocParallel param to profile the chromosomes as tasks on
#'   its workers (see the section on parallel profiles).
#' @return A numeric matrix with one row per window, in genome order, and the
#'   columns [stats_columns]. `p_test_a` and `p_test_b` are NA where the tests
#'   were not run (fewer than 5 bins, or the raw values of both sets constant
#'   over the window).
#' @seealso [roi_profile()] for a caller's regions, [stats_columns].
#' @examples
#' set.seed(1)
#' s1 <- genome_set(100, c(chr1 = 5000, chr2 = 3000), rpois(80, 20), runif(80))
#' s2 <- genome_set(100, c(chr1 = 5000, chr2 = 3000), rpois(80, 25), runif(80))
#' p <- window_profile(s1, s2, width = 1000, step = 500, progress = FALSE)
#' head(p[, c("chr", "start", "stop", "raw1", "raw2", "p_test_a")])
#' @export
window_profile <- function(set1, set2 = NULL, width, step = width, aux_values = NULL,
                           values = c("normalised", "raw"), math = base::mean,
                           variance = stats::var, test_a = stats::t.test,
                           test_b = wilcox_test_quiet, envir = globalenv(),
                           progress = interactive(), BPPARAM = NULL) {
  fn <- "window_profile"
  check_set(set1, fn, "set1")
  set2 <- check_second_set(set2, set1, fn)
  if (missing(width)) abort(fn, "`width`, the window width in bases, is missing")
  width <- check_count(width, fn, "width", lower = set1@bin_size,
                       what = "the window width in bases, at least the bin size")
  if (is.null(step) || (length(step) == 1 && is.na(step))) step <- width
  step <- check_count(step, fn, "step", lower = 1,
                      what = "the distance between window starts in bases")
  if (step %% set1@bin_size != 0) {
    abort(fn, "`step` (%.0f) must be a multiple of the bin size (%.0f)", step, set1@bin_size)
  }
  aux_values <- check_aux(aux_values, set1, fn)
  value_kind <- value_kind_of(values, fn)
  cb <- callback_block(math, variance, test_a, test_b, envir, fn)
  progress <- check_flag(progress, fn, "progress")

  if (is.null(BPPARAM)) {
    return(serial_profile(set1, set2, width, step, aux_values, value_kind, cb, progress))
  }
  check_bpparam(BPPARAM, fn)
  parallel_profile(set1, set2, width, step, aux_values, value_kind, cb, progress, BPPARAM)
}

#' Region-of-interest profile
#'
#' Summarises the bins of each region of a caller's list into one row of
#' statistics, with the columns and rules of [window_profile()].
#'
#' A region runs from base `start` to base `stop` of its chromosome, both
#' included (1-based, coordinates truncated to whole bases), and covers every
#' bin that holds at least one of its bases: with bins of `b` bases, from bin
#' `floor((start - 1) / b)` to bin `floor((stop - 1) / b)` of its chromosome
#' (counted from 0; bin `i` holds bases `i * b + 1` to `(i + 1) * b`, the last
#' bin cut off at the chromosome's end). A region never takes a bin of another
#' chromosome: with bins of 10 bases, region 11-65 covers the 6 bins holding
#' bases 11 to 70, region 91-100 of a chromosome of 100 bases only its last bin.
#' Column `bins` gives the count. Rows come back in the order of `regions`,
#' with each region's truncated `start` and `stop`.
#'
#' Rows that cannot be analysed are kept, with NA in columns `bins` to
#' `p_test_b`: a region whose chromosome is NA (column `chr` is NA too), and a
#' region whose start is not below its stop, or whose start or stop is NA. A
#' region on a chromosome that the genome set does not have is an error naming
#' its row, unless `unknown_chr = "na"`, which gives such a region an NA row
#' like an NA chromosome. A region reaching outside its chromosome (a start below
#' 1 or a stop beyond the chromosome's length) is an error naming its row; any
#' region within its chromosome is profiled.
#'
#' With a `BPPARAM`, the regions are profiled chromosome by chromosome in
#' parallel, as described for [window_profile()]; the result is identical to the
#' serial one.
#'
#' @inheritParams window_profile
#' @param regions A data frame with one region per row and the columns `chr`
#'   (chromosome names as in the genome set's `chr_names`; factors and numbers
#'   are matched by their labels), `start` and `stop` (or `end`): the region's
#'   first and last base, 1-based and inclusive. Or a `GRanges` (strand
#'   ignored; see [as_granges()]).
#' @param unknown_chr What to do with a region on a chromosome that `set1` does
#'   not have: `"error"` (default) or `"na"` for an NA row.
#' @return A numeric matrix with one row per region and the columns
#'   [stats_columns]; column `chr` holds the chromosome's position in the genome
#'   set, from 1. `p_test_a` and `p_test_b` are NA where the tests were not run,
#'   as in [window_profile()].
#' @seealso [window_profile()], [stats_columns].
#' @examples
#' set.seed(1)
#' s1 <- genome_set(100, c(chr1 = 5000, chr2 = 3000), rpois(80, 20), runif(80))
#' s2 <- genome_set(100, c(chr1 = 5000, chr2 = 3000), rpois(80, 25), runif(80))
#' regions <- data.frame(chr = c("chr2", "chr1"), start = c(1, 1001), stop = c(1500, 2000))
#' roi_profile(s1, s2, regions = regions, progress = FALSE)[, c("chr", "start", "bins", "ratio")]
#' @export
roi_profile <- function(set1, set2 = NULL, regions, aux_values = NULL,
                        values = c("normalised", "raw"), math = base::mean,
                        variance = stats::var, test_a = stats::t.test,
                        test_b = wilcox_test_quiet, envir = globalenv(),
                        progress = interactive(), unknown_chr = c("error", "na"),
                        BPPARAM = NULL) {
  fn <- "roi_profile"
  check_set(set1, fn, "set1")
  set2 <- check_second_set(set2, set1, fn)
  if (missing(regions)) abort(fn, "`regions`, a data frame of chr, start and stop, is missing")
  regions <- as_region_table(regions, fn, "regions", set1)
  unknown_chr <- match_choice(unknown_chr, c("error", "na"), fn, "unknown_chr")
  rois <- region_matrix(regions, set1, unknown_chr, fn)
  aux_values <- check_aux(aux_values, set1, fn)
  value_kind <- value_kind_of(values, fn)
  cb <- callback_block(math, variance, test_a, test_b, envir, fn)
  progress <- check_flag(progress, fn, "progress")

  bins <- region_bins(rois, set1)
  if (is.null(BPPARAM)) {
    return(serial_roiprofile(set1, set2, rois, bins, aux_values, value_kind, cb, progress))
  }
  parallel_roiprofile(set1, set2, rois, bins, aux_values, value_kind, cb, progress,
                      check_bpparam(BPPARAM, fn))
}

match_choice <- function(x, choices, fn, arg) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1 || !(x %in% choices)) {
    abort(fn, "`%s` must be one of %s (it is %s)", arg,
          paste0("\"", choices, "\"", collapse = ", "), describe(x))
  }
  x
}

# The regions as the entry point's three-column matrix: the chromosome's
# position in the set (NA for no chromosome), start and stop.
region_matrix <- function(regions, set1, unknown_chr, fn) {
  check_data_frame(regions, fn, "regions", c("chr", "start"))
  stop_col <- stop_column(regions, fn, "regions")
  chr <- as_chr_names(regions$chr, fn, "regions$chr")
  start <- check_coordinates(regions$start, fn, "regions$start")
  stop <- check_coordinates(regions[[stop_col]], fn, sprintf("regions$%s", stop_col))
  ids <- as.double(match(chr, set1@chr_names))
  unknown <- which(!is.na(chr) & is.na(ids))
  if (length(unknown) && unknown_chr == "error") {
    abort(fn, paste("`regions` row %d has the chromosome \"%s\", which `set1` does not have",
                    "(it has %s); use unknown_chr = \"na\" to give such regions NA rows%s"),
          unknown[1], chr[unknown[1]], chr_list(set1@chr_names),
          style_hint(chr[unknown], set1@chr_names, NULL, arg = FALSE))
  }
  # Rows the library analyses are those with a chromosome and a start below the
  # stop, after truncation to whole bases. They must lie within their chromosome,
  # whose bins alone region_bins() takes.
  tstart <- trunc(start)
  tstop <- trunc(stop)
  analysed <- which(!is.na(ids) & !is.na(tstart) & !is.na(tstop) & tstart < tstop)
  len <- set1@chr_lengths[ids[analysed]]
  outside <- analysed[tstart[analysed] < 1 | tstop[analysed] > len]
  if (length(outside)) {
    k <- outside[1]
    abort(fn, "`regions` row %d (%s:%s-%s) lies outside its chromosome of %.0f bases",
          k, chr[k], format(start[k]), format(stop[k]), set1@chr_lengths[ids[k]])
  }
  cbind(ids, start, stop, deparse.level = 0)
}

chr_list <- function(names) {
  if (length(names) == 0) return("no chromosomes")
  shown <- paste(utils::head(names, 5), collapse = ", ")
  if (length(names) > 5) paste0(shown, ", ...") else shown
}

# The bins of each region, the one rule of the help page: from the bin holding
# its first base to the bin holding its last (from 0, global in the set), for
# every row that is analysed (a chromosome, and a truncated start below the
# truncated stop, within the chromosome as region_matrix() checked); NA for
# the others.
region_bins <- function(rois, set1) {
  bs <- as.double(set1@bin_size)
  first_of_chr <- bin_geometry(set1@chr_lengths, bs)$first
  ids <- rois[, 1]
  start <- trunc(rois[, 2])
  stop <- trunc(rois[, 3])
  analysed <- which(!is.na(ids) & !is.na(start) & !is.na(stop) & start < stop)
  bins <- matrix(NA_real_, nrow(rois), 2)
  lo <- first_of_chr[ids[analysed]]
  bins[analysed, 1] <- lo + (start[analysed] - 1) %/% bs
  bins[analysed, 2] <- lo + (stop[analysed] - 1) %/% bs
  bins
}
