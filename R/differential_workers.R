# The worker processes of one differential_windows() call.
#
# Forked workers would share the caller's memory, but the first full garbage
# collection in a child rewrites the header of every object the caller holds,
# and so copies every page of the caller's heap into the child: with
# Bioconductor's packages and the window counts loaded that is some 400 MB per
# worker, more than the work itself needs. The workers are therefore fresh R
# processes (a socket cluster, started for the call and stopped with it) that
# load only this package and edgeR. A task carries its own inputs; what all the tasks of a step share is
# sent once to each worker; the fits of the windows stay in the workers that
# made them until they are tested; and what one step's workers pass to the
# next goes through files of a directory of the pool (dir), so that only a few
# numbers per window travel through the caller.
#
# The same steps run in this process with one worker, through BiocParallel
# with `BPPARAM`, or in forked workers when no socket cluster can be started;
# there every kept result comes back to this process.

# What a socket worker holds between tasks: the shared inputs of the current
# step and the results it keeps.
worker_state <- new.env(parent = emptyenv())

worker_pool <- function(workers, BPPARAM) {
  cl <- NULL
  pids <- integer()
  mode <- if (workers <= 1) "serial" else if (!is.null(BPPARAM)) "bpparam" else "socket"
  kept <- NULL
  n_kept <- 0L

  start <- function() {
    if (is.null(cl)) {
      cl <<- tryCatch(parallel::makePSOCKcluster(workers, useXDR = FALSE,
                                                 rscript = file.path(R.home("bin"), "Rscript")),
                      error = function(e) NULL)
    }
    if (is.null(cl)) {
      mode <<- "fork"
      return(invisible())
    }
    # The workers find the package and edgeR where this process found them.
    # (.libPaths itself would travel as a copy with its own store of paths:
    # the call is made by name.)
    ok <- tryCatch({
      parallel::clusterCall(cl, base::eval, call(".libPaths", .libPaths()))
      pids <<- unlist(parallel::clusterCall(cl, worker_init))
      TRUE
    }, error = function(e) FALSE)
    if (!ok) {
      close()
      mode <<- "fork"
    }
    invisible()
  }

  # A directory for what the workers pass to each other, where they all run
  # on this machine and are more than one; NULL otherwise (through this
  # process).
  dir <- NULL
  dir_of <- function() {
    if (mode %in% c("serial", "bpparam")) return(NULL)
    if (is.null(dir)) {
      dir <<- tempfile("differential_")
      dir.create(dir)
    }
    dir
  }

  # Idle workers end when told; after an error or an interrupt a worker may
  # still be inside a task, and would only notice at its end.
  close <- function(finished = FALSE) {
    if (!is.null(cl)) {
      try(parallel::stopCluster(cl), silent = TRUE)
      cl <<- NULL
      if (!finished && length(pids)) tools::pskill(pids)
      pids <<- integer()
    }
    kept <<- NULL
    if (!is.null(dir)) {
      unlink(dir, recursive = TRUE)
      dir <<- NULL
    }
    invisible()
  }

  in_order <- function(tasks, f, shared, balance, ..., fewest = FALSE, tidy = FALSE) {
    if (mode == "socket" && is.null(cl)) start()
    switch(mode,
      serial = lapply(tasks, worker_call, step = f, shared = shared, ...),
      bpparam = BiocParallel::bplapply(tasks, worker_call, step = f, shared = shared, ...,
                                       BPPARAM = BPPARAM),
      fork = parallel::mclapply(tasks, worker_call, step = f, shared = shared, ...,
                                mc.cores = if (fewest) fewest_workers(length(tasks), workers)
                                           else min(workers, length(tasks)),
                                mc.preschedule = TRUE),
      socket = {
        on <- if (fewest) cl[seq_len(fewest_workers(length(tasks), length(cl)))] else cl
        parallel::clusterCall(on, worker_share, shared)
        call <- if (tidy) worker_call_tidy else worker_call
        # Balanced: each task goes to the next free worker. Otherwise task i
        # goes to worker i (modulo the workers), as the tasks of a later step
        # on its kept results will.
        if (balance) parallel::clusterApplyLB(on, tasks, call, step = f, ...)
        else parallel::clusterApply(on, tasks, call, step = f, ...)
      })
  }

  # Runs f(task, shared) for each task and returns the results in order; an
  # error in any task stops the call with that error. A single task runs here.
  # With `fewest`, the tasks go to as few workers as take them in as many
  # rounds as all of them would (21 tasks: 7 workers of 8, three rounds
  # either way), for an f whose memory is large: each further worker would
  # only add its own. With `tidy`, socket workers collect their garbage after
  # each task, for an f that leaves much of it: they would hold that memory
  # through the tasks and steps that follow.
  map <- function(tasks, f, shared = NULL, tidy = FALSE, fewest = FALSE) {
    if (length(tasks) <= 1) return(worker_results(lapply(tasks, worker_call, step = f, shared = shared)))
    worker_results(in_order(tasks, f, shared, balance = TRUE, fewest = fewest, tidy = tidy))
  }

  # f(task, NULL) in one worker (in a socket worker, whose heap is small: a
  # garbage collection there is quick), or here.
  one <- function(f, task) {
    if (mode == "socket" && is.null(cl)) start()
    out <- if (mode == "socket") {
      parallel::clusterCall(cl[1], worker_call, task, step = f, shared = NULL)
    } else {
      list(worker_call(task, f, NULL))
    }
    worker_results(out)[[1]]
  }

  # As map, for an f that returns list(value = , keep = ): the values come
  # back, each kept part stays where it was made, for use_kept.
  kept_here <- TRUE
  kept_on <- NULL
  map_keep <- function(tasks, f, shared = NULL) {
    n_kept <<- length(tasks)
    kept_here <<- length(tasks) <= 1 || mode != "socket"
    if (!kept_here && is.null(cl)) start()
    if (mode == "socket" && !kept_here) {
      # As few workers as take the tasks in as many rounds as all of them
      # would: each of the others would only add its memory.
      kept_on <<- cl[seq_len(fewest_workers(length(tasks), length(cl)))]
      parallel::clusterCall(kept_on, worker_share, shared)
      keyed <- Map(function(i, task) list(key = i, task = task), seq_along(tasks), tasks)
      return(worker_results(parallel::clusterApply(kept_on, keyed, worker_keep, step = f)))
    }
    kept_here <<- TRUE
    out <- if (length(tasks) <= 1) {
      worker_results(lapply(tasks, worker_call, step = f, shared = shared))
    } else {
      worker_results(in_order(tasks, f, shared, balance = FALSE))
    }
    kept <<- lapply(out, `[[`, "keep")
    lapply(out, `[[`, "value")
  }

  # g(kept part, input, shared) for every part the last map_keep kept, with
  # one input per part, in order; the parts are dropped. With `keep`, g
  # returns list(value = , keep = ) as map_keep's f, and the new parts are
  # kept in their place.
  use_kept <- function(g, inputs, shared = NULL, keep = FALSE) {
    if (!kept_here) {
      parallel::clusterCall(kept_on, worker_share, shared)
      keyed <- Map(function(i, input) list(key = i, input = input), seq_len(n_kept), inputs)
      return(worker_results(parallel::clusterApply(kept_on, keyed, worker_use_kept, g = g,
                                                   keep = keep)))
    }
    tasks <- Map(function(part, input) list(part = part, input = input), kept, inputs)
    kept <<- NULL
    out <- if (length(tasks) <= 1) {
      worker_results(lapply(tasks, worker_call, step = kept_task, shared = shared, g = g))
    } else {
      worker_results(in_order(tasks, kept_task, shared, balance = FALSE, g = g))
    }
    if (!keep) return(out)
    kept <<- lapply(out, `[[`, "keep")
    lapply(out, `[[`, "value")
  }

  list(map = map, one = one, map_keep = map_keep, use_kept = use_kept,
       close = close,
       mode = function() mode, dir = dir_of)
}

# The fewest of `workers` that take `n` tasks in as many rounds as all of
# them would.
fewest_workers <- function(n, workers) {
  rounds <- ceiling(n / workers)
  as.integer(ceiling(n / rounds))
}

worker_init <- function() {
  for (p in c("edgeR", "limma", "locfit")) loadNamespace(p)
  worker_state$kept <- list()
  Sys.getpid()
}

worker_share <- function(shared) {
  worker_state$shared <- shared
  invisible(NULL)
}

# A task's failure comes back as a value: the caller reports the first one.
# (`step`, not `f`: parallel's cluster functions would take `f` for their `fun`.)
worker_call <- function(task, step, shared = worker_state$shared, ...) {
  tryCatch(step(task, shared, ...), error = function(e) worker_failure(e))
}

kept_task <- function(task, shared, g) g(task$part, task$input, shared)

worker_keep <- function(keyed, step) {
  out <- worker_call(keyed$task, step)
  if (inherits(out, "worker_failure")) return(out)
  worker_state$kept[[as.character(keyed$key)]] <- out$keep
  out$value
}

worker_use_kept <- function(keyed, g, keep = FALSE) {
  k <- as.character(keyed$key)
  part <- worker_state$kept[[k]]
  worker_state$kept[[k]] <- NULL
  out <- worker_call(list(part = part, input = keyed$input), kept_task, g = g)
  rm(part)
  if (!keep || inherits(out, "worker_failure")) return(out)
  worker_state$kept[[k]] <- out$keep
  out$value
}

worker_call_tidy <- function(task, step, shared = worker_state$shared, ...) {
  out <- worker_call(task, step, shared, ...)
  invisible(gc())
  out
}

worker_failure <- function(e) {
  structure(list(message = conditionMessage(e)), class = "worker_failure")
}

worker_results <- function(out) {
  failed <- vapply(out, function(r) {
    inherits(r, "worker_failure") || inherits(r, "try-error") || is.null(r)
  }, logical(1))
  if (any(failed)) {
    r <- out[[which(failed)[1]]]
    stop(sprintf("differential_windows: a worker failed: %s",
                 if (inherits(r, "worker_failure")) r$message
                 else if (inherits(r, "try-error")) conditionMessage(attr(r, "condition"))
                 else "it returned nothing (out of memory?)"), call. = FALSE)
  }
  out
}
