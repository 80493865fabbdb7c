# The one way this package runs work in more than one process. Every
# bplapply/bpiterate of the package is in this file.
#
# run_tasks(tasks, fun, ..., BPPARAM = NULL, fn, label = NULL, collect = NULL,
#           prepare = NULL, prepare_forked = NULL, order = NULL, streams = NULL)
#
#   tasks    A list; each element carries the inputs of one piece of work (a
#            chromosome, a file, a library, a run of rows).
#   fun      fun(task, ...) is evaluated once per task: on a worker of
#            BPPARAM, with TOLVAR's namespace loaded there from the library
#            this process loaded it from (the worker's library paths extended
#            by this process's .libPaths() first, so that the package and its
#            dependencies load on any worker, a batchtools job included), or
#            in this process when BPPARAM is NULL. `fun` and `...` travel to
#            the worker as they are and are unpacked there once TOLVAR is
#            loaded, so a function of this package's namespace runs in the
#            namespace the worker loaded. Write `fun` so that it needs nothing
#            of the caller's session but its arguments; a worker keeps nothing
#            from one task to the next.
#   ...      Arguments shared by every task, sent with each.
#   BPPARAM  NULL, or any BiocParallelParam (SerialParam, MulticoreParam,
#            SnowParam, BatchtoolsParam, ...). A param that is not started is
#            started here and stopped on the way out, its workers ended also
#            after an error or an interrupt; a param the caller started stays
#            started.
#   fn       The user's function, named by every error.
#   label    NULL, or label(task): the task in errors ("chromosome chr2").
#   collect  NULL, or collect(i, value), called in this process as the
#            result of task i arrives (in any order), so that the caller can
#            place it and let it go: the list returned then holds NULL there.
#            Nothing is collected once a task has failed.
#   prepare  NULL, or prepare(task), called when the task is handed out:
#            inputs cut from the caller's data only then, so that no more
#            than the tasks in flight hold their copies. It runs in this
#            process, except on a MulticoreParam that this call starts: its
#            workers are forked once the call's data exist and read them in
#            place (see `inherited` below), so prepare(task) runs in the
#            worker and nothing but the task's index travels to it. Write
#            `prepare` as a function of the task and of data that do not
#            change during the call; what it assigns elsewhere is lost in a
#            worker.
#   prepare_forked  NULL, or what such a forked worker runs in place of
#            `prepare`: its task needs no copies of the caller's data, which
#            it reads where they lie.
#   order    The order in which the tasks are handed out (largest first
#            balances the workers); by default the tasks' own.
#   streams  With a seed in the param (its RNGseed), task i draws its random
#            numbers from L'Ecuyer-CMRG stream streams[i] of that seed
#            (default i), whatever the kind of param and the number of its
#            workers; this process's stream is left as it was.
#
# Returns the results in task order. The first task in task order that
# failed stops the call with abort(fn, "<label>: <its message>"); tasks that
# came back from no worker (a worker that died, or could not be set up) stop
# it with an error naming the first of them and saying what BiocParallel
# reported.

run_tasks <- function(tasks, fun, ..., BPPARAM = NULL, fn, label = NULL, collect = NULL,
                      prepare = NULL, prepare_forked = NULL, order = NULL, streams = NULL) {
  n <- length(tasks)
  results <- vector("list", n)
  if (!n) return(results)
  name_of <- function(i) if (is.null(label)) sprintf("task %d", i) else label(tasks[[i]])
  if (is.null(BPPARAM)) {
    for (i in seq_len(n)) {
      task <- if (is.null(prepare)) tasks[[i]] else prepare(tasks[[i]])
      value <- tryCatch(fun(task, ...), error = task_failure)
      task <- NULL
      if (inherits(value, "tolvar_task_failure")) raise_failure(fn, name_of(i), value)
      if (is.null(collect)) results[i] <- list(value) else collect(i, value)
    }
    return(results)
  }

  check_bpparam(BPPARAM, fn)
  dispatch <- if (is.null(order)) seq_len(n) else as.integer(order)
  stream_of <- task_streams(BPPARAM, if (is.null(streams)) seq_len(n) else streams)
  owned <- !BiocParallel::bpisup(BPPARAM)
  in_place <- owned && forks_workers(BPPARAM)
  if (in_place) {
    # Kept from before the fork until the call returns: the workers find the
    # tasks, `fun`, `...` and `prepare` in their copy of this process.
    payload <- keep_inherited(list(tasks = tasks, fun = fun, args = list(...),
                                   prepare = if (is.null(prepare_forked)) prepare
                                             else prepare_forked))
    on.exit(drop_inherited(payload), add = TRUE)
  } else {
    payload <- serialize(list(fun = fun, args = list(...)), NULL)
  }
  libs <- worker_libraries()
  k <- 0L
  next_item <- function() {
    k <<- k + 1L
    if (k > n) return(NULL)
    i <- dispatch[k]
    handed[i] <<- TRUE
    task <- if (in_place) NULL else if (is.null(prepare)) tasks[[i]] else prepare(tasks[[i]])
    list(index = i, task = task, stream = stream_of[[i]])
  }
  handed <- logical(n)
  arrived <- logical(n)
  failed <- list()
  collect_error <- NULL
  placed_large <- FALSE
  workers <- worker_registry()
  reduce <- function(acc, res) {
    # Anything but a task's report (BiocParallel's note of a task it could
    # not run) names no task: the task then counts as not returned.
    if (!is.list(res) || !is.numeric(res$index) || length(res$index) != 1) return(acc)
    if (placed_large) {
      # The result `collect` placed last is garbage now: a large one is given
      # back at once, by a collection of the young objects (a millisecond),
      # instead of at R's next full collection, which a large heap puts off
      # by hundreds of megabytes.
      placed_large <<- FALSE
      gc(full = FALSE)
    }
    i <- res$index
    workers$add(res$worker)
    arrived[i] <<- TRUE
    value <- res$value
    if (inherits(value, "tolvar_task_failure")) {
      failed[[as.character(i)]] <<- value
    } else if (!length(failed) && is.null(collect_error)) {
      if (is.null(collect)) {
        results[i] <<- list(value)
      } else {
        # Raised here, it would end BiocParallel's loop as if a worker had
        # failed; it is raised as it is once the workers are seen to.
        collect_error <<- tryCatch({
          collect(i, value)
          NULL
        }, error = function(e) e)
        placed_large <<- utils::object.size(value) >= 16e6
      }
    }
    res <- value <- NULL
    acc
  }

  settled <- FALSE
  if (owned) {
    # Ended however the call ends, an interrupt included: workers still
    # inside a task would otherwise only notice at its end.
    on.exit(if (!settled) end_workers(BPPARAM, workers), add = TRUE)
    started <- tryCatch(start_param(BPPARAM), error = function(e) e)
    if (inherits(started, "condition")) {
      settled <- TRUE
      end_workers(BPPARAM, workers)
      abort(fn, "the workers of BPPARAM did not start: %s", worker_error_text(started))
    }
    # The forks of a MulticoreParam are this process's children: known from
    # the start, they are ended with the param, also one that never reached
    # its master (BiocParallel's fork waits for a connection as long as it
    # lives).
    if (forks_workers(BPPARAM)) for (pid in started) workers$add(worker_identity(pid))
    workers$add_all(BPPARAM, libs)
  }
  outcome <- tryCatch(dispatch_tasks(BPPARAM, next_item, reduce, payload, libs),
                      error = function(e) e)

  # Tasks handed out that never came back were on a worker that died (or
  # beside it, when BiocParallel gave up on the others): the call names
  # them all, as it cannot tell which.
  lost <- which(handed & !arrived)
  # A param whose worker is gone cannot go on as it is, the caller's own
  # included: it is stopped, and the workers it still has are ended.
  settled <- TRUE
  stopped <- if (!all(arrived) || (owned && forks_workers(BPPARAM))) end_workers(BPPARAM, workers)
             else if (owned) stop_param(BPPARAM)
  if (!is.null(collect_error)) stop(collect_error)
  first <- min(c(as.integer(names(failed)), lost, Inf))
  if (is.finite(first) && first %in% lost) {
    why <- if (inherits(outcome, "condition")) worker_error_text(outcome)
           else "it returned no result"
    shown <- lost[seq_len(min(3, length(lost)))]
    abort(fn, "%s%s: %s ended without a result (%s); %s",
          paste(vapply(shown, name_of, ""), collapse = ", "),
          if (length(lost) > length(shown)) ", ..." else "",
          if (length(lost) > 1) "one of the workers running them" else "its worker",
          why, after_loss(stopped, owned))
  }
  if (is.finite(first)) raise_failure(fn, name_of(first), failed[[as.character(first)]])
  if (!all(arrived)) {
    abort(fn, "BPPARAM stopped before every task was run (%s); %s",
          if (inherits(outcome, "condition")) worker_error_text(outcome) else "no reason given",
          after_loss(stopped, owned))
  }
  results
}

# Hands out every task through BPPARAM and gives each report to `reduce` in
# this process as it arrives; returns BiocParallel's error, if any, as a value.
dispatch_tasks <- function(BPPARAM, next_item, reduce, payload, libs) {
  if (methods::is(BPPARAM, "BatchtoolsParam")) {
    # One submission of every task. (bpiterate on a started BatchtoolsParam
    # leaves its jobs in the registry, and the param's next call then fails;
    # bplapply clears them. A batchtools job reads its input from the
    # registry, where all of it is written at once anyway.)
    items <- list()
    while (!is.null(item <- next_item())) items[[length(items) + 1L]] <- item
    # batchtools announces its registry and submissions on the message stream.
    out <- suppressMessages(BiocParallel::bptry(BiocParallel::bplapply(
      items, runner_entry, payload = payload, libs = libs, BPPARAM = BPPARAM)))
    if (inherits(out, "condition")) return(out)
    for (res in out) reduce(NULL, res)
    return(NULL)
  }
  out <- BiocParallel::bptry(BiocParallel::bpiterate(
    next_item, runner_entry, payload = payload, libs = libs, REDUCE = reduce, init = NULL,
    BPPARAM = BPPARAM))
  if (inherits(out, "condition")) out
}

# A task's error as a value, so that the other tasks run on and the caller
# can tell the first failure in task order.
task_failure <- function(e) {
  structure(list(message = conditionMessage(e)), class = "tolvar_task_failure")
}

# `fn: <task>: <message>`, without a second `fn: ` where the task's own
# error already named the function.
raise_failure <- function(fn, what, failure) {
  message <- sub(paste0("^", fn, ": "), "", failure$message)
  abort(fn, "%s: %s", what, message)
}

# Where the workers look for packages: the library TOLVAR was loaded from
# (also when it was attached with library(lib.loc = ) alone), then this
# process's paths.
worker_libraries <- function() {
  unique(c(dirname(getNamespaceInfo("TOLVAR", "path")), .libPaths()))
}

# What a worker runs for every task. It lives in the base namespace, so that
# its own arrival asks nothing of the worker: it sets up the library paths
# (once: a forked worker has them already), loads TOLVAR, and only then
# unpacks the task's function and arguments, whose references to the
# package's namespace now find it.
runner_entry <- function(item, payload, libs) {
  paths <- unique(c(libs, .libPaths()))
  if (!identical(paths, .libPaths())) .libPaths(paths)
  ns <- loadNamespace("TOLVAR")
  ns$run_task(item, payload)
}
environment(runner_entry) <- baseenv()

# `payload`: the function and arguments serialized, or, in a worker forked
# by the call, the name under which the call keeps its inputs (inherited).
run_task <- function(item, payload) {
  if (!is.null(item$stream)) {
    restore <- use_stream(item$stream)
    on.exit(restore(), add = TRUE)
  }
  value <- tryCatch(if (is.character(payload)) call_inherited(payload, item$index)
                    else call_task(unserialize(payload), item$task),
                    error = task_failure)
  list(index = item$index, value = value, worker = worker_identity())
}

# The inputs of the calls whose workers are forked from this process: a
# MulticoreParam forks its workers when it starts, and a fork has its own
# copy of everything this process held then, which it reads without copying
# (the pages are shared until one side writes). A call that starts such a
# param keeps its tasks, function, arguments and `prepare` here just before
# the fork and drops them when it returns, so that its tasks travel as
# indices alone and are cut from the caller's data in the worker, instead of
# being sent through the param's sockets. Nothing a worker makes is kept
# here: each task reads the call's inputs, and its result goes back.
inherited <- new.env(parent = emptyenv())

# The name carries this process's id: a worker that is not a fork of this
# process (BiocParallel can hand a master another session's fork when both
# start on one port) finds nothing under it, and the task fails as such.
keep_inherited <- function(inputs) {
  inherited$count <- (if (is.null(inherited$count)) 0 else inherited$count) + 1
  key <- sprintf("call%d-%.0f", Sys.getpid(), inherited$count)
  assign(key, inputs, envir = inherited)
  key
}

drop_inherited <- function(key) {
  if (exists(key, envir = inherited, inherits = FALSE)) rm(list = key, envir = inherited)
}

call_inherited <- function(key, i) {
  inputs <- get0(key, envir = inherited, inherits = FALSE)
  if (is.null(inputs)) stop("this worker was not forked by the call that sent the task")
  task <- inputs$tasks[[i]]
  if (!is.null(inputs$prepare)) task <- inputs$prepare(task)
  call_task(inputs, task)
}

# Whether the param's workers are forks of this process, made when it starts.
forks_workers <- function(BPPARAM) {
  methods::is(BPPARAM, "MulticoreParam") && .Platform$OS.type == "unix"
}

# fun(task, <shared arguments>), called through symbols: a call holding the
# values themselves would be deparsed whole by any warning it raised.
call_task <- function(p, task) {
  fun <- p$fun
  args <- p$args
  arg_calls <- lapply(seq_along(args), function(i) call("[[", quote(args), i))
  names(arg_calls) <- names(args)
  eval(as.call(c(list(quote(fun), quote(task)), arg_calls)))
}

# Random streams. With a seed in the param, task i gets stream streams[i] of
# that seed: the result depends on the seed alone. BiocParallel's own streams
# would serve its local params, but not BatchtoolsParam. NULL for each task
# without a seed.
task_streams <- function(BPPARAM, streams) {
  seed <- BiocParallel::bpRNGseed(BPPARAM)
  # No seed: NULL, or NA for BatchtoolsParam.
  if (is.null(seed) || length(seed) != 1 || is.na(seed)) return(vector("list", length(streams)))
  all <- seed_streams(seed, max(streams))
  all[streams]
}

seed_streams <- function(seed, n) {
  s <- rng_state(seed, "L'Ecuyer-CMRG")
  out <- vector("list", n)
  for (j in seq_len(n)) {
    out[[j]] <- s
    s <- parallel::nextRNGStream(s)
  }
  out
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

check_bpparam <- function(BPPARAM, fn) {
  need_packages("BiocParallel", fn, "`BPPARAM`")
  if (!methods::is(BPPARAM, "BiocParallelParam")) {
    abort(fn, "`BPPARAM` must be NULL or a BiocParallel param such as SnowParam(2) (it is %s)",
          describe(BPPARAM))
  }
  BPPARAM
}

# The processes of a param this call started, as far as they are known: a
# started SnowParam with workers on this machine is asked for theirs at
# once, and each task reports its worker, so that a worker still busy
# when the call ends early can be ended too. A worker is known by its process
# id and its start time: socket workers are not this process's children, and
# once one has exited its id may be another process's.
worker_registry <- function() {
  known <- list()
  here <- Sys.info()[["nodename"]]
  add <- function(worker) {
    if (is.list(worker) && identical(worker$host, here) && is.numeric(worker$pid) &&
        !is.na(worker$start)) {
      known[[as.character(worker$pid)]] <<- worker
    }
    invisible()
  }
  add_all <- function(BPPARAM, libs) {
    # (Stopping a MulticoreParam ends its forked workers, busy or not.)
    if (!methods::is(BPPARAM, "SnowParam") || methods::is(BPPARAM, "MulticoreParam")) {
      return(invisible())
    }
    items <- lapply(seq_len(BiocParallel::bpnworkers(BPPARAM)),
                    function(i) list(index = i, task = NULL, stream = NULL))
    hello <- serialize(list(fun = no_work, args = list()), NULL)
    seen <- tryCatch(BiocParallel::bplapply(items, runner_entry, payload = hello, libs = libs,
                                            BPPARAM = BPPARAM),
                     error = function(e) list())
    for (res in seen) if (is.list(res)) add(res$worker)
    invisible()
  }
  list(add = add, add_all = add_all, known = function() known)
}

no_work <- function(task) NULL

# A process of this machine (by default this one): its id, machine and start
# time (in clock ticks since boot, from /proc; NA where there is none).
worker_identity <- function(pid = Sys.getpid()) {
  list(pid = pid, host = Sys.info()[["nodename"]], start = process_start(pid))
}

# The processes this one has forked and not yet reaped (from /proc; none
# where there is no such file).
child_processes <- function() {
  me <- Sys.getpid()
  file <- sprintf("/proc/%d/task/%d/children", me, me)
  text <- tryCatch(suppressWarnings(readLines(file, warn = FALSE)), error = function(e) "")
  ids <- suppressWarnings(as.integer(strsplit(paste(text, collapse = " "), " +")[[1]]))
  ids[!is.na(ids)]
}

process_start <- function(pid) {
  stat <- file.path("/proc", pid, "stat")
  line <- tryCatch(suppressWarnings(readLines(stat, n = 1L)), error = function(e) "")
  if (!length(line) || !nzchar(line[1])) return(NA_real_)
  # Fields after the command name, which is in parentheses and may hold
  # spaces: the start time is the 20th of them.
  rest <- strsplit(sub("^.*\\) ", "", line[1]), " ", fixed = TRUE)[[1]]
  if (length(rest) < 20) NA_real_ else as.numeric(rest[20])
}

# Starts a param whose sockets send each message at once (TCP_NODELAY, R's
# socket option "no-delay"): BiocParallel writes a message in pieces, and
# under Nagle's rule a piece waits for the acknowledgement of the one before,
# which the other side delays by some 40 ms, so that every task took 40 ms
# more than its work (a MulticoreParam(2) of eight tasks that do nothing,
# 71 ms against 25). The option counts when a socket is made: for the
# connections this process opens here and, on a MulticoreParam, those of
# the workers forked now.
#
# A param's port is drawn when it is made, from a stream that is the same in
# every session of the same moment: sessions that start params at once (the
# jobs of an array on one node, a test suite's files) draw the same port,
# and a start fails while another session listens on it for its own workers
# ("port ... cannot be opened"). That lasts while those workers connect, so
# the start is tried again a few times, a little later each time. A failed
# start leaves the forks it made waiting for a connection (which another
# session's master could take): they are ended, the forks (this process's
# children) and the socket workers it launched, which carry the try's mark
# in their environment. Only a SnowParam's or a
# MulticoreParam's start is tried again: a BatchtoolsParam's failed start
# leaves its registry behind, and the next would fail on that.
#
# Returns the ids of the processes the start forked.
start_param <- function(BPPARAM, tries = 5) {
  old <- options(socketOptions = unique(c(getOption("socketOptions"), "no-delay")))
  on.exit(options(old), add = TRUE)
  retry <- methods::is(BPPARAM, "SnowParam")
  for (try in seq_len(tries)) {
    before <- child_processes()
    port <- NULL
    mark <- sprintf("%d-%d-%.0f", Sys.getpid(), try, as.numeric(Sys.time()) * 1e6)
    restore <- set_envs(c(TOLVAR_WORKER_START = mark))
    on.exit(restore(), add = TRUE)
    started <- tryCatch(withCallingHandlers(BiocParallel::bpstart(BPPARAM), warning = function(w) {
      if (retry && grepl("port [0-9]+ cannot be opened", conditionMessage(w))) {
        port <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      }
    }), error = function(e) e)
    restore()
    forks <- setdiff(child_processes(), before)
    if (!inherits(started, "condition")) return(forks)
    end_processes(c(forks, processes_marked(mark)))
    if (is.null(port)) stop(started)
    if (try == tries) {
      stop(simpleError(sprintf("%s (another process held it through %d tries)", port, tries)))
    }
    Sys.sleep(0.25 * 2^(try - 1) + (Sys.getpid() %% 10) / 50)
  }
}

# The processes of this machine whose environment (as they were started
# with it) holds TOLVAR_WORKER_START=`mark`; none where /proc has no such
# file or it cannot be read.
processes_marked <- function(mark) {
  wanted <- charToRaw(paste0("TOLVAR_WORKER_START=", mark))
  found <- integer()
  for (file in Sys.glob("/proc/[0-9]*/environ")) {
    bytes <- tryCatch(suppressWarnings(readBin(file, "raw", 1e6)), error = function(e) raw())
    if (!length(bytes)) next
    entries <- split(bytes, cumsum(bytes == as.raw(0)))
    hit <- any(vapply(entries, function(e) identical(e[e != as.raw(0)], wanted), NA))
    if (hit) found <- c(found, as.integer(basename(dirname(file))))
  }
  setdiff(found, Sys.getpid())
}

end_processes <- function(pids) {
  for (pid in pids) tools::pskill(pid, tools::SIGKILL)
}

stop_param <- function(BPPARAM) {
  stopped <- tryCatch({
    suppressMessages(BiocParallel::bpstop(BPPARAM))
    TRUE
  }, error = function(e) FALSE)
  invisible(stopped)
}

# Stops a param and ends the workers known to this call that are still there:
# those inside a task when the call ended early (stopped, an idle worker
# exits; one inside a task would only notice at its end), and those of a
# param that BiocParallel cannot stop because another of its workers died.
end_workers <- function(BPPARAM, workers) {
  stopped <- stop_param(BPPARAM)
  for (w in workers$known()) {
    if (w$pid != Sys.getpid() && identical(process_start(w$pid), w$start)) {
      tools::pskill(w$pid, tools::SIGKILL)
    }
  }
  invisible(stopped)
}

worker_error_text <- function(e) {
  text <- conditionMessage(e)
  text <- sub("^[^:]*: ", "", strsplit(text, "\n", fixed = TRUE)[[1]][1])
  if (!nzchar(text)) "the worker stopped" else text
}

# What became of the param after a task was lost.
after_loss <- function(stopped, owned) {
  if (!isTRUE(stopped)) {
    return(paste("BiocParallel cannot stop BPPARAM now (one of its workers is gone),",
                 "and its other workers were ended: make a new param for the next call"))
  }
  if (owned) "BPPARAM was stopped" else "BPPARAM was stopped: start it again with BiocParallel::bpstart()"
}
