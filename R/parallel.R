# Profiles across processes through BiocParallel. Every task is one ordinary
# entry-point call on the genome set of one chromosome, in a worker process that
# loads the installed package.
#
# The genome stays where it is. A task names its chromosome; its slice of the
# per-bin series is cut only when the task is handed out (BiocParallel asks for
# the next share when a worker is free), so that the caller never holds more
# than the shares in flight. Workers forked per task read the caller's memory
# instead and cut their slice themselves. Results are written into the final
# matrix as they arrive, each part dropped at once.

# Where the tasks' bins come from: the caller's objects, untouched, and the
# layout that locates each chromosome in them.
genome_source <- function(set1, set2, aux_values) {
  geometry <- bin_geometry(set1@chr_lengths, set1@bin_size)
  list(set1 = set1, set2 = set2, aux_values = aux_values, bins = geometry$bins,
       first = geometry$first)
}

# One task per chromosome: its index and name, nothing of its data yet.
chromosome_tasks <- function(chromosomes, chr_names) {
  lapply(chromosomes, function(j) list(chr = j, chr_name = chr_names[j]))
}

# A task with its chromosome's slice of every per-bin series.
slice_task <- function(task, src) {
  j <- task$chr
  first <- src$first[j]
  count <- src$bins[j]
  task$set1 <- chromosome_slice(src$set1, j, first, count)
  if (!is.null(src$set2)) task$set2 <- chromosome_slice(src$set2, j, first, count)
  if (!is.null(src$aux_values)) task$aux_values <- src$aux_values[first + seq_len(count)]
  task
}

# Runs on a worker, or in the caller. Closures arrive as copies; the codes
# that the caller decided for them travel with the job, so a worker computes
# natively exactly what the caller would, on the caller's number of threads.
profile_task <- function(task, job) {
  if (!is.null(task$stream)) {
    restore <- use_stream(task$stream)
    on.exit(restore(), add = TRUE)
  }
  cb <- job$cb
  with_progress(job$progress, if (job$kind == "profile") {
    m <- native_profile(task$set1, task$set2, job$width, job$step, task$aux_values,
                        job$value_kind, cb, quiet = !job$progress)
    # A one-chromosome set numbers its chromosome 1.
    m[, 1] <- task$chr
    m
  } else {
    native_roiprofile(task$set1, task$set2, task$rois, chr_ids = c(0, task$chr),
                      chr_offsets = -as.integer(job$shift), task$aux_values, job$value_kind, cb,
                      quiet = !job$progress)
  })
}

add_streams <- function(tasks, BPPARAM, n_chr) {
  seed <- BiocParallel::bpRNGseed(BPPARAM)
  # No seed: NULL, or NA for BatchtoolsParam.
  if (is.null(seed) || length(seed) != 1 || is.na(seed)) return(tasks)
  streams <- seed_streams(seed, n_chr)
  for (t in seq_along(tasks)) tasks[[t]]$stream <- streams[[tasks[[t]]$chr]]
  tasks
}

# With native statistics, cores of this machine are better used by the
# library's threads in this process than by forked workers, whose results would
# have to be copied back: a MulticoreParam then gives the thread count. The
# option TOLVAR.native_in_process = FALSE keeps the workers (for comparisons).
# The workers' count follows the rule of the option, as read_bins' does.
in_process_threads <- function(cb, BPPARAM) {
  if (!methods::is(BPPARAM, "MulticoreParam") || !all_native(cb$codes)) return(NULL)
  if (identical(getOption("TOLVAR.native_in_process"), FALSE)) return(NULL)
  threads_in_force(max(1L, as.integer(BiocParallel::bpnworkers(BPPARAM))))
}

# TRUE when the tasks run in the caller itself or in children forked for each
# task (BiocParallel forks a not yet started MulticoreParam per task): they can
# then read the caller's genome in place, and nothing of it is copied.
shares_memory <- function(BPPARAM) {
  if (methods::is(BPPARAM, "SerialParam")) return(TRUE)
  if (!methods::is(BPPARAM, "MulticoreParam") || BiocParallel::bpisup(BPPARAM)) return(FALSE)
  fallback <- tryCatch(BiocParallel::bpfallback(BPPARAM), error = function(e) FALSE)
  isTRUE(fallback)
}

# What a worker runs: the tasks of one share, chromosome after chromosome. Its
# environment is the base namespace, so that nothing of the caller's session
# travels with it; it loads TOLVAR from the library the caller uses, cuts the
# chromosomes' slices if the share came with the caller's genome rather than
# with slices, and turns an error into a value naming the chromosome, so that
# the caller can report it and return nothing.
worker_entry <- function(share, job, lib) {
  ns <- loadNamespace("TOLVAR", lib.loc = unique(c(lib, .libPaths())))
  out <- vector("list", length(share$tasks))
  for (i in seq_along(share$tasks)) {
    task <- share$tasks[[i]]
    out[[i]] <- tryCatch({
      if (!is.null(share$source)) task <- ns$slice_task(task, share$source)
      part <- ns$profile_task(task, job)
      if (!is.null(share$spill_dir)) {
        part <- ns$spill_part(part, share$spill_dir, task$chr)
        # The chromosome's slices and its matrix are garbage now; collected at
        # once, they do not pile up in the worker until its share is done.
        task <- NULL
        invisible(gc(full = FALSE))
      }
      part
    }, error = function(e) {
      structure(list(chr = task$chr, chr_name = task$chr_name, message = conditionMessage(e)),
                class = "tolvar_task_error")
    })
    if (inherits(out[[i]], "tolvar_task_error")) {
      return(list(id = share$id, call = share$call, parts = out[i]))
    }
  }
  list(id = share$id, call = share$call, parts = out)
}
environment(worker_entry) <- baseenv()

# A forked worker hands its result back through a file in the caller's
# temporary directory: the caller reads it straight into doubles, where the
# pipe that BiocParallel would use is several times slower and makes the
# caller hold the serialised bytes and the copy of every part that has arrived.
spill_part <- function(part, dir, chr) {
  file <- file.path(dir, sprintf("chromosome-%d.bin", chr))
  con <- file(file, "wb")
  on.exit(close(con))
  writeBin(as.vector(part), con)
  structure(list(file = file, rows = nrow(part), cols = ncol(part)), class = "tolvar_spilled")
}

read_spilled <- function(part) {
  on.exit(unlink(part$file))
  values <- readBin(part$file, "double", n = part$rows * part$cols)
  if (length(values) != part$rows * part$cols) stop("a worker's result file is incomplete")
  dim(values) <- c(part$rows, part$cols)
  values
}

# When a forked worker dies, BiocParallel gives up with the other workers of
# the call still running, and would hand their results to the next call as if
# they were its own. Wait for them here and forget what BiocParallel kept.
drain_transient_workers <- function() {
  suppressWarnings(parallel::mccollect(wait = TRUE))
  ns <- asNamespace("BiocParallel")
  for (name in c(".TRANSIENTMULTICOREPARAM_RESULT", ".TRANSIENTMULTICOREPARAM_JOBNODE")) {
    kept <- get0(name, envir = ns, inherits = FALSE)
    if (is.environment(kept)) rm(list = ls(kept, all.names = TRUE), envir = kept)
  }
}

# Splits the tasks into `n` shares of nearly equal work, largest chromosome
# first onto the share with least work so far. Chromosomes differ in size
# several-fold, so a split into runs of neighbouring chromosomes can leave one
# worker with the largest ones and the others idle.
balanced_shares <- function(work, n) {
  n <- max(1, min(n, length(work)))
  load <- numeric(n)
  share_of <- integer(length(work))
  for (t in order(-work, seq_along(work))) {
    k <- which.min(load)
    share_of[t] <- k
    load[k] <- load[k] + work[t]
  }
  lapply(seq_len(n), function(k) which(share_of == k))
}

# The shares for a param: one per worker by default, as many as its `tasks`
# when it has its own number of tasks.
param_shares <- function(tasks, src, BPPARAM) {
  n <- BiocParallel::bptasks(BPPARAM)
  if (n == 0) n <- BiocParallel::bpnworkers(BPPARAM)
  work <- vapply(tasks, function(t) src$bins[t$chr] + 1, 1)
  balanced_shares(work, n)
}

# Hands out share after share: with its slices cut at that moment, or, for
# tasks that can read the caller's memory, with the genome itself, which is
# then not copied.
share_iterator <- function(tasks, shares, src, in_memory, spill_dir = NULL, call_id = NULL) {
  k <- 0L
  function() {
    k <<- k + 1L
    if (k > length(shares)) return(NULL)
    share <- tasks[shares[[k]]]
    value <- if (in_memory) list(id = k, tasks = share, source = src, spill_dir = spill_dir)
             else list(id = k, tasks = lapply(share, slice_task, src = src))
    value$call <- call_id
    value
  }
}

# Runs the tasks and hands each task's result to `place(task, part)` as its
# share comes back. Nothing is placed after a failure is known, and the call
# then ends with the error of the first failed chromosome in genome order.
run_profile_tasks <- function(tasks, src, job, BPPARAM, fn, place) {
  if (!length(tasks)) return(invisible())
  lib <- dirname(getNamespaceInfo("TOLVAR", "path"))
  shares <- param_shares(tasks, src, BPPARAM)
  in_memory <- shares_memory(BPPARAM)
  spill_dir <- NULL
  if (in_memory && !methods::is(BPPARAM, "SerialParam")) {
    spill_dir <- tempfile("tolvar-parts-")
    dir.create(spill_dir)
    on.exit(unlink(spill_dir, recursive = TRUE), add = TRUE)
  }
  failures <- list()
  returned <- logical(length(shares))
  call_id <- basename(tempfile("call"))
  collect <- function(done, value) {
    # Only this call's shares count: after a worker died in an earlier call,
    # BiocParallel can hand over a result that call left behind.
    if (!is.list(value) || is.null(value$id) || !identical(value$call, call_id)) {
      return(done + 1L)
    }
    returned[value$id] <<- TRUE
    share <- shares[[value$id]]
    for (i in seq_along(value$parts)) {
      part <- value$parts[[i]]
      if (inherits(part, "tolvar_task_error")) {
        failures[[length(failures) + 1]] <<- part
      } else if (!length(failures)) {
        if (inherits(part, "tolvar_spilled")) {
          place(tasks[[share[i]]], read_spilled(part))
          # The part read is garbage once written into the matrix; without a
          # collection here the parts pile up to a good fraction of the result.
          invisible(gc(full = FALSE))
        } else {
          place(tasks[[share[i]]], part)
        }
      }
    }
    done + 1L
  }
  iterate <- function() {
    BiocParallel::bpiterate(share_iterator(tasks, shares, src, in_memory, spill_dir, call_id),
                            worker_entry, job = job, lib = lib, REDUCE = collect, init = 0L,
                            BPPARAM = BPPARAM)
  }
  # batchtools announces its submissions; the closures' own messages are
  # printed in the jobs' processes, not here, so nothing else is lost.
  res <- tryCatch(if (methods::is(BPPARAM, "BatchtoolsParam")) suppressMessages(iterate())
                  else iterate(),
                  error = function(e) e)
  if (inherits(res, "condition") && in_memory) drain_transient_workers()
  if (length(failures)) {
    first <- failures[[which.min(vapply(failures, function(f) f$chr, 1))]]
    abort(fn, "chromosome %s: %s", first$chr_name, first$message)
  }
  # A worker that died, or did not start, returns nothing for its share.
  lost <- tasks[sort(unlist(shares[!returned]))]
  lost <- vapply(lost, function(t) t$chr_name, "")
  if (length(lost)) {
    why <- if (inherits(res, "condition")) conditionMessage(res) else "it returned no result"
    abort(fn, "the worker for chromosome%s %s failed: %s", if (length(lost) > 1) "s" else "",
          paste(lost, collapse = ", "), why)
  }
  if (inherits(res, "condition")) {
    abort(fn, "the parallel profile failed: %s", conditionMessage(res))
  }
  invisible()
}

# Number of windows of each chromosome, as the library tiles it: lengths are
# whole numbers and the step a multiple of the bin size.
windows_per_chromosome <- function(chr_lengths, step) ceiling(chr_lengths / step)

parallel_profile <- function(set1, set2, width, step, aux_values, value_kind, cb, progress,
                             BPPARAM) {
  fn <- "window_profile"
  check_bpparam(BPPARAM, fn)
  threads <- in_process_threads(cb, BPPARAM)
  if (!is.null(threads)) {
    cb$threads <- threads
    return(serial_profile(set1, set2, width, step, aux_values, value_kind, cb, progress))
  }
  n_chr <- length(set1@chr_lengths)
  counts <- windows_per_chromosome(set1@chr_lengths, step)
  row0 <- c(0, cumsum(counts))
  m <- result_matrix(sum(counts))
  bar <- bar_for(progress, sum(counts), fn)
  on.exit(bar$done(), add = TRUE)
  place <- function(task, part) {
    j <- task$chr
    if (nrow(part) != counts[j]) {
      abort(fn, "chromosome %s gave %d windows, not %.0f", task$chr_name, nrow(part), counts[j])
    }
    if (counts[j] > 0) m[row0[j] + seq_len(counts[j]), ] <<- part
    bar$tick(counts[j])
  }
  src <- genome_source(set1, set2, aux_values)
  tasks <- add_streams(chromosome_tasks(seq_len(n_chr), set1@chr_names), BPPARAM, n_chr)
  job <- list(kind = "profile", width = width, step = step, value_kind = value_kind, cb = cb,
              progress = progress && !bar$shown)
  run_profile_tasks(tasks, src, job, BPPARAM, fn, place)
  m
}

parallel_roiprofile <- function(set1, set2, rois, aux_values, value_kind, cb, progress,
                                BPPARAM, shift = 0, chr_ids = NULL, chr_offsets = NULL) {
  fn <- "roi_profile"
  check_bpparam(BPPARAM, fn)
  threads <- in_process_threads(cb, BPPARAM)
  if (!is.null(threads)) {
    cb$threads <- threads
    return(serial_roiprofile(set1, set2, rois, aux_values, value_kind, cb, progress, chr_ids,
                             chr_offsets))
  }
  ids <- rois[, 1]
  chromosomes <- sort(unique(ids[!is.na(ids)]))
  tasks <- chromosome_tasks(chromosomes, set1@chr_names)
  for (t in seq_along(tasks)) {
    rows <- which(ids == chromosomes[t])
    tasks[[t]]$rows <- rows
    tasks[[t]]$rois <- rois[rows, , drop = FALSE]
  }
  tasks <- add_streams(tasks, BPPARAM, length(set1@chr_lengths))
  out <- result_matrix(nrow(rois))
  bar <- bar_for(progress, nrow(rois), fn)
  on.exit(bar$done(), add = TRUE)
  place <- function(task, part) {
    out[task$rows, ] <<- part
    bar$tick(length(task$rows))
  }
  src <- genome_source(set1, set2, aux_values)
  # A chromosome's bins start at offset 0 in its slice; the regions' coordinates
  # were chosen for an offset `shift` lower, found behind an unused identifier.
  job <- list(kind = "roiprofile", value_kind = value_kind, cb = cb,
              progress = progress && !bar$shown, shift = shift)
  run_profile_tasks(tasks, src, job, BPPARAM, fn, place)
  # Regions without a chromosome need no bins: the library writes their rows
  # from the coordinates alone, here in the calling process.
  none <- which(is.na(ids))
  if (length(none)) {
    out[none, ] <- with_progress(progress && !bar$shown, native_roiprofile(
      set1, NULL, rois[none, , drop = FALSE], chr_ids = double(), chr_offsets = integer(),
      NULL, value_kind, cb))
    bar$tick(length(none))
  }
  out
}
