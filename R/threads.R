#' Threads of the native code
#'
#' The native statistics of [window_profile()] and [roi_profile()] and the
#' reading of reads ([read_bins()], [window_counts()]) run on a pool of
#' threads where no R code is involved. `tolvar_threads()` sets and queries
#' their number, read at the start of every call.
#'
#' The number in force is, in this order: the option `TOLVAR.threads` when it
#' is set (`tolvar_threads(n)` sets it; a value that is not a whole number
#' from 1 to 1024 counts as one thread); the environment variable
#' `TOLVAR_NUM_THREADS` when it holds a whole number from 1 to 1024; otherwise
#' the cores this process may use, as [parallelly::availableCores()] finds
#' them: the CPUs it is bound to (`taskset`, a container's CPU set), its
#' cgroup's CPU quota, the cores a scheduler allocated to the job (Slurm, SGE,
#' PBS, LSF), the option `mc.cores`, and at most 2 under `R CMD check`
#' (`_R_CHECK_LIMIT_CORES_`), with never more than 1024. Under `R CMD check`
#' no setting gives more than 2 threads.
#'
#' One thread runs everything on R's own thread, as without threads at all;
#' results, console output and warnings are the same for any number of
#' threads.
#'
#' @section Threads and workers:
#' Threads are this process's way to use the cores of its machine: with
#' `BPPARAM = NULL` (the default of every function) a call runs in this
#' process on `tolvar_threads()` threads. A `BPPARAM` of BiocParallel is the
#' way to other processes and other machines, and means the same in every
#' function that takes one: the work is cut into tasks (chromosomes, files,
#' libraries, runs of windows) and the tasks run in the param's workers:
#' `SerialParam()` in this process one after the other, `MulticoreParam(n)`
#' in n forked processes, `SnowParam(n)` in n fresh R processes,
#' `BatchtoolsParam()` as batchtools jobs (on this machine, or through a
#' scheduler's template on a cluster). Each task runs on its share of
#' `tolvar_threads()`: the count divided by the param's number of workers, at
#' least one thread, so that the workers together use the threads of this
#' process; the results are
#' identical to those of `BPPARAM = NULL`. On one machine the threads alone
#' are faster (nothing is copied between processes): take a param to reach
#' other machines, or for statistic functions of R's own, which run on R's
#' thread alone.
#'
#' Workers load TOLVAR from the library this session loaded it from, and find
#' the packages it needs on this session's [.libPaths()]. A param that is not
#' started is started for the call and stopped after it, also after an error
#' or an interrupt, and its workers are ended; a param started by the caller
#' ([BiocParallel::bpstart()]) stays started for the next call. A
#' `MulticoreParam` that the call starts forks its workers once the call's
#' inputs exist: they read the inputs in place (a fork shares this process's
#' memory until one side writes), and only the results come back. Workers
#' forked earlier, by a param started before the call, receive each task's
#' inputs; start such a param after `options(socketOptions = "no-delay")`,
#' which the package sets for the params it starts: otherwise every task
#' waits some 40 ms on the sockets' delayed acknowledgements. BiocParallel
#' draws a param's port when the param is made, the same port in sessions
#' that make theirs at the same moment (the jobs of an array on one node): a
#' start that finds its port taken is tried again for a few seconds, but
#' sessions that run at once should each have a port of their own
#' (`options(ports = )`, see [BiocParallel::SnowParam()]), as a fork may
#' otherwise connect to another session. When a worker
#' dies, the call stops with an error naming the tasks that did not come back,
#' and the param is stopped (or, when BiocParallel cannot stop it, its other
#' workers are ended and the error says to make a new param). One moment is
#' not covered: a socket worker that dies while a `SnowParam` starts, before it
#' has connected, leaves BiocParallel's start waiting for it without a time
#' limit (a `SnowParam` has no set-up timeout to give); interrupt the call
#' (Ctrl-C), which ends the start and its other workers. A param with a
#' seed (`RNGseed`) gives task i the i-th L'Ecuyer-CMRG stream of the seed,
#' whatever the kind of param and the number of its workers.
#'
#' @param threads A positive whole number of threads; 0 restores the default.
#'   `NULL` (the default) only queries.
#' @param source `TRUE` to have the number returned with the attribute
#'   `source`, which says where it came from.
#' @return The number of threads in force; when setting, the former number,
#'   invisibly.
#' @examples
#' tolvar_threads(source = TRUE)
#' old <- tolvar_threads(2)
#' tolvar_threads()
#' tolvar_threads(old)
#' @aliases tolvar_parallel
#' @export
tolvar_threads <- function(threads = NULL, source = FALSE) {
  fn <- "tolvar_threads"
  source <- check_flag(source, fn, "source")
  decided <- thread_decision()
  current <- decided$threads
  if (source) attr(current, "source") <- decided$source
  if (is.null(threads)) return(current)
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) || threads < 0 ||
      threads != trunc(threads) || threads > max_threads) {
    abort(fn, "`threads` must be a whole number from 0 to %d (it is %s)", max_threads,
          describe(threads))
  }
  if (threads == 0) {
    options(TOLVAR.threads = NULL)
    available$cores <- NULL
  } else {
    options(TOLVAR.threads = as.integer(threads))
  }
  invisible(current)
}

# The most threads of any call.
max_threads <- 1024L

# The thread count for this call, read once by each call and handed to the
# native code as a plain integer.
threads_in_force <- function() thread_decision()$threads

# Threads of each task on a param's workers: the threads in force shared
# among the workers (at least one each), so that together they use what this
# process may use. Decided here and sent with the tasks: a fresh worker's
# own default would be every core of its machine.
task_threads <- function(BPPARAM) {
  workers <- max(1L, as.integer(BiocParallel::bpnworkers(BPPARAM)))
  max(1L, threads_in_force() %/% workers)
}

thread_decision <- function() {
  decide_threads(option = getOption("TOLVAR.threads"),
                 env = Sys.getenv("TOLVAR_NUM_THREADS", ""),
                 cores = available_cores(),
                 limit = limit_cores())
}

# The one rule, over given inputs: the option as set (NULL when it is not),
# the environment variable's text, the cores this process may use (a number
# named by what found it) and whether R CMD check limits the cores. Returns
# the number and a sentence saying where it came from.
decide_threads <- function(option, env, cores, limit) {
  usable <- function(x) {
    is.numeric(x) && length(x) == 1 && !is.na(x) && x >= 1 && x <= max_threads && x == trunc(x)
  }
  env_value <- suppressWarnings(as.numeric(env))
  if (!is.null(option)) {
    if (usable(option)) {
      n <- as.integer(option)
      source <- "the option TOLVAR.threads"
    } else {
      n <- 1L
      source <- "the option TOLVAR.threads, which is not a whole number from 1 to 1024: one thread"
    }
  } else if (length(env_value) == 1 && usable(env_value)) {
    n <- as.integer(env_value)
    source <- "the environment variable TOLVAR_NUM_THREADS"
  } else {
    found <- if (length(cores) == 1 && !is.na(cores) && cores >= 1) cores else 1
    n <- as.integer(min(found, max_threads))
    by <- names(cores)
    source <- sprintf("the cores this process may use (parallelly::availableCores()%s)%s",
                      if (length(by) == 1 && nzchar(by)) paste0(", by ", by) else "",
                      if (found > max_threads) sprintf(", at most %d", max_threads) else "")
  }
  if (limit && n > 2L) {
    n <- 2L
    source <- paste0(source, ", at most 2 under R CMD check (_R_CHECK_LIMIT_CORES_)")
  }
  list(threads = n, source = source)
}

# What parallelly finds is looked up once a session (tolvar_threads(0) looks
# again), and again when a setting it reads in R changes: it reads the
# system's files and starts `nproc`, and calls ask for the count often.
available <- new.env(parent = emptyenv())

available_cores <- function() {
  key <- paste(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""), format(getOption("mc.cores")),
               Sys.getenv("MC_CORES", ""))
  if (is.null(available$cores) || !identical(available$key, key)) {
    available$cores <- tryCatch(parallelly::availableCores(which = "min"),
                                error = function(e) c(fallback = 1))
    available$key <- key
  }
  available$cores
}

# R CMD check asks packages to use at most two cores when this is set to
# anything but false.
limit_cores <- function() {
  v <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  nzchar(v) && !(v %in% c("false", "FALSE", "False", "F"))
}
