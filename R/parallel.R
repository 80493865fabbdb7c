# Profiles across processes through BiocParallel. The library stays
# single-threaded: every task is one ordinary entry-point call on the genome set
# of one chromosome, in a worker process that loads the installed package.

check_bpparam <- function(BPPARAM, fn) {
  if (!requireNamespace("BiocParallel", quietly = TRUE)) {
    abort(fn, "`BPPARAM` needs the BiocParallel package, which is not installed")
  }
  if (!methods::is(BPPARAM, "BiocParallelParam")) {
    abort(fn, "`BPPARAM` must be NULL or a BiocParallel param such as MulticoreParam(2) (it is %s)",
          describe(BPPARAM))
  }
  BPPARAM
}

# One task per chromosome: its index, its name and its slice of every per-bin
# series, so that a worker receives only that chromosome's data.
chromosome_tasks <- function(set1, set2, aux_values, chromosomes) {
  bins <- layout_bins(set1@chr_lengths, set1@bin_size)
  first <- c(0, cumsum(bins))
  lapply(chromosomes, function(j) {
    list(chr = j, chr_name = set1@chr_names[j],
         set1 = chromosome_slice(set1, j, first[j], bins[j]),
         set2 = if (!is.null(set2)) chromosome_slice(set2, j, first[j], bins[j]),
         aux_values = if (!is.null(aux_values)) aux_values[first[j] + seq_len(bins[j])])
  })
}

# Runs on a worker. Closures arrive as copies; the standard statistics are
# swapped back for the worker's own objects so that the library recognises them
# and takes its native path, as in the calling process.
profile_task <- function(task, job) {
  if (!is.null(task$stream)) {
    restore <- use_stream(task$stream)
    on.exit(restore(), add = TRUE)
  }
  cb <- job$cb
  cb$math <- standard_function(cb$math)
  cb$variance <- standard_function(cb$variance)
  cb$test_a <- standard_function(cb$test_a)
  cb$test_b <- standard_function(cb$test_b)
  with_progress(job$progress, if (job$kind == "profile") {
    m <- native_profile(task$set1, task$set2, job$width, job$step, task$aux_values,
                        job$value_kind, cb)
    # A one-chromosome set numbers its chromosome 1.
    m[, 1] <- task$chr
    m
  } else {
    native_roiprofile(task$set1, task$set2, task$rois, chr_ids = c(0, task$chr),
                      chr_offsets = -as.integer(job$shift), task$aux_values, job$value_kind, cb)
  })
}

# Random streams. With a seed in the param, chromosome j draws from the j-th
# L'Ecuyer-CMRG stream of that seed, whichever worker runs it and whatever kind
# of param it is: the result then depends on the seed alone. BiocParallel's own
# per-element streams would serve its local params, but not BatchtoolsParam.
chromosome_streams <- function(seed, n) {
  with_rng_restored({
    RNGkind("L'Ecuyer-CMRG")
    set.seed(seed)
    s <- get(".Random.seed", envir = globalenv())
    streams <- vector("list", n)
    for (j in seq_len(n)) {
      streams[[j]] <- s
      s <- parallel::nextRNGStream(s)
    }
    streams
  })
}

# The generator's state, and the function that puts it back.
save_rng <- function() {
  genv <- globalenv()
  kind <- RNGkind()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  function() {
    do.call(RNGkind, as.list(kind))
    if (had) assign(".Random.seed", old, envir = genv)
    else if (exists(".Random.seed", envir = genv, inherits = FALSE)) rm(".Random.seed", envir = genv)
  }
}

# Makes `stream` the generator's state; the state before is put back on the
# way out, because SerialParam runs tasks in the caller's own session.
use_stream <- function(stream) {
  restore <- save_rng()
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", stream, envir = globalenv())
  restore
}

with_rng_restored <- function(expr) {
  restore <- save_rng()
  on.exit(restore(), add = TRUE)
  expr
}

add_streams <- function(tasks, BPPARAM, n_chr) {
  seed <- BiocParallel::bpRNGseed(BPPARAM)
  # No seed: NULL, or NA for BatchtoolsParam.
  if (is.null(seed) || length(seed) != 1 || is.na(seed)) return(tasks)
  streams <- chromosome_streams(seed, n_chr)
  for (t in seq_along(tasks)) tasks[[t]]$stream <- streams[[tasks[[t]]$chr]]
  tasks
}

standard_function <- function(f) {
  for (g in list(base::mean, stats::var, stats::t.test, stats::wilcox.test)) {
    if (identical(f, g)) return(g)
  }
  f
}

# What a worker runs: the tasks of one share, chromosome after chromosome. Its
# environment is the base namespace, so that nothing of the caller's session
# travels with it; it loads TOLVAR from the library the caller uses, and turns
# an error into a value naming the chromosome, so that the caller can report it
# and return nothing.
worker_entry <- function(share, job, lib) {
  ns <- loadNamespace("TOLVAR", lib.loc = unique(c(lib, .libPaths())))
  out <- vector("list", length(share))
  for (i in seq_along(share)) {
    task <- share[[i]]
    out[[i]] <- tryCatch(ns$profile_task(task, job),
      error = function(e) {
        structure(list(chr_name = task$chr_name, message = conditionMessage(e)),
                  class = "tolvar_task_error")
      })
    if (inherits(out[[i]], "tolvar_task_error")) return(out[i])
  }
  out
}
environment(worker_entry) <- baseenv()

# Splits the tasks into `n` shares of nearly equal work, largest chromosome
# first onto the share with least work so far. Chromosomes differ in size
# several-fold, so BiocParallel's split into runs of neighbouring chromosomes
# can leave one worker with the largest ones and the others idle.
balanced_shares <- function(tasks, n) {
  work <- vapply(tasks, function(t) length(t$set1@genome_raw) + 1, 1)
  n <- max(1, min(n, length(tasks)))
  load <- numeric(n)
  share_of <- integer(length(tasks))
  for (t in order(-work, seq_along(tasks))) {
    k <- which.min(load)
    share_of[t] <- k
    load[k] <- load[k] + work[t]
  }
  lapply(seq_len(n), function(k) which(share_of == k))
}

# Runs the tasks and returns their results in the order of `tasks`. With the
# param's default tasks, every worker gets one balanced share; a param with its
# own number of tasks gets one chromosome per element to split as it says.
run_tasks <- function(tasks, job, BPPARAM, fn) {
  if (!length(tasks)) return(list())
  lib <- dirname(getNamespaceInfo("TOLVAR", "path"))
  shares <- if (BiocParallel::bptasks(BPPARAM) == 0) {
    balanced_shares(tasks, BiocParallel::bpnworkers(BPPARAM))
  } else {
    as.list(seq_along(tasks))
  }
  res <- tryCatch(
    BiocParallel::bplapply(lapply(shares, function(idx) tasks[idx]), worker_entry, job = job,
                           lib = lib, BPPARAM = BPPARAM),
    error = function(e) e)
  if (inherits(res, "bplist_error")) {
    # A worker failed outside the profile itself (it died, or did not start).
    partial <- BiocParallel::bpresult(res)
    failed <- which(vapply(partial, inherits, logical(1), what = "condition"))
    if (length(failed)) {
      names <- vapply(tasks[shares[[failed[1]]]], function(t) t$chr_name, "")
      abort(fn, "the worker for chromosome%s %s failed: %s", if (length(names) > 1) "s" else "",
            paste(names, collapse = ", "), conditionMessage(partial[[failed[1]]]))
    }
  }
  if (inherits(res, "condition")) {
    abort(fn, "the parallel profile failed: %s", conditionMessage(res))
  }
  out <- vector("list", length(tasks))
  for (k in seq_along(shares)) {
    for (r in res[[k]]) {
      if (inherits(r, "tolvar_task_error")) abort(fn, "chromosome %s: %s", r$chr_name, r$message)
    }
    out[shares[[k]]] <- res[[k]]
  }
  out
}

parallel_profile <- function(set1, set2, width, step, aux_values, value_kind, cb, progress,
                             BPPARAM) {
  fn <- "window_profile"
  check_bpparam(BPPARAM, fn)
  tasks <- chromosome_tasks(set1, set2, aux_values, seq_along(set1@chr_lengths))
  tasks <- add_streams(tasks, BPPARAM, length(set1@chr_lengths))
  job <- list(kind = "profile", width = width, step = step, value_kind = value_kind, cb = cb,
              progress = progress)
  parts <- run_tasks(tasks, job, BPPARAM, fn)
  m <- if (length(parts)) do.call(rbind, parts) else matrix(double(), 0, length(stats_columns))
  with_columns(m)
}

parallel_roiprofile <- function(set1, set2, rois, aux_values, value_kind, cb, progress,
                                BPPARAM, shift = 0) {
  fn <- "roi_profile"
  check_bpparam(BPPARAM, fn)
  ids <- rois[, 1]
  chromosomes <- sort(unique(ids[!is.na(ids)]))
  tasks <- chromosome_tasks(set1, set2, aux_values, chromosomes)
  rows <- lapply(chromosomes, function(j) which(ids == j))
  bins <- layout_bins(set1@chr_lengths, set1@bin_size)
  first <- c(0, cumsum(bins))
  for (t in seq_along(tasks)) {
    j <- chromosomes[t]
    tasks[[t]]$rois <- rois[rows[[t]], , drop = FALSE]
    # A stop that ends a bin makes the library compare it with the position of
    # the next bin, in the whole set the first bin of the next chromosome: the
    # slice carries that position along so that the comparison comes out the
    # same.
    if (j < length(bins)) {
      slice <- tasks[[t]]$set1
      slice@genome_pos <- c(slice@genome_pos, set1@genome_pos[first[j + 1] + 1])
      tasks[[t]]$set1 <- slice
    }
  }
  tasks <- add_streams(tasks, BPPARAM, length(set1@chr_lengths))
  # A chromosome's bins start at offset 0 in its slice; the regions' coordinates
  # were chosen for an offset `shift` lower, found behind an unused identifier.
  job <- list(kind = "roiprofile", value_kind = value_kind, cb = cb, progress = progress,
              shift = shift)
  parts <- run_tasks(tasks, job, BPPARAM, fn)

  out <- matrix(NA_real_, nrow(rois), length(stats_columns))
  for (t in seq_along(parts)) out[rows[[t]], ] <- parts[[t]]
  # Regions without a chromosome need no bins: the library writes their rows
  # from the coordinates alone, here in the calling process.
  none <- which(is.na(ids))
  if (length(none)) {
    out[none, ] <- with_progress(progress, native_roiprofile(
      set1, NULL, rois[none, , drop = FALSE], chr_ids = double(), chr_offsets = integer(),
      NULL, value_kind, cb))
  }
  with_columns(out)
}
