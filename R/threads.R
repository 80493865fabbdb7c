#' Threads of the native code
#'
#' The native statistics of [window_profile()] and [roi_profile()] and the
#' reading of reads run on a pool of threads where no R code is involved. The
#' number of threads is the option `TOLVAR.threads`, read at the start of every
#' call; `tolvar_threads()` sets and queries it.
#'
#' The initial value, set when the package is loaded unless the option is
#' already set, is the environment variable `TOLVAR_NUM_THREADS` when it holds a
#' positive whole number, otherwise half the logical cores (at least 1). Under
#' `R CMD check` (the environment variable `_R_CHECK_LIMIT_CORES_` set) at most 2
#' threads are used. One thread runs everything on R's own thread, as without
#' threads at all; results are the same for any number of threads. An option
#' that is not a whole number from 1 to 1024 counts as one thread.
#'
#' @param threads A positive whole number of threads; 0 restores the default.
#'   `NULL` (the default) only queries.
#' @return The number of threads in force; when setting, the former number,
#'   invisibly.
#' @examples
#' old <- tolvar_threads(2)
#' tolvar_threads()
#' tolvar_threads(old)
#' @export
tolvar_threads <- function(threads = NULL) {
  current <- threads_in_force()
  if (is.null(threads)) return(current)
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) || threads < 0 ||
      threads != trunc(threads) || threads > max_threads) {
    abort("tolvar_threads", "`threads` must be a whole number from 0 to %d (it is %s)",
          max_threads, describe(threads))
  }
  options(TOLVAR.threads = if (threads == 0) default_threads() else as.integer(threads))
  invisible(current)
}

max_threads <- 1024L

# The thread count in force for this call, read once by each call and handed
# to the native code as a plain integer: the option (or `n`, such as the
# workers of a MulticoreParam run as threads) as a whole number from 1 to
# 1024, one thread when it is unset or anything else, at most 2 under
# `R CMD check`. The one place the rule is written.
threads_in_force <- function(n = getOption("TOLVAR.threads")) {
  if (!is.numeric(n) || length(n) != 1 || is.na(n) || n < 1 || n > max_threads ||
      n != trunc(n)) {
    return(1L)
  }
  n <- as.integer(n)
  if (limit_cores()) min(n, 2L) else n
}

# R CMD check asks packages to use at most two cores when this is set to
# anything but false.
limit_cores <- function() {
  v <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  nzchar(v) && !(v %in% c("false", "FALSE", "False", "F"))
}

# The initial option: TOLVAR_NUM_THREADS when it is a whole number from 1 to
# 1024, otherwise half the logical cores (at least one). The cap of R CMD
# check applies when the option is read, not here.
default_threads <- function() {
  env <- suppressWarnings(as.numeric(Sys.getenv("TOLVAR_NUM_THREADS", "")))
  if (length(env) == 1 && !is.na(env) && env >= 1 && env <= max_threads && env == trunc(env)) {
    return(as.integer(env))
  }
  cores <- parallel::detectCores(logical = TRUE)
  if (is.na(cores)) 1L else max(1L, as.integer(cores %/% 2))
}

.onLoad <- function(libname, pkgname) {
  if (is.null(getOption("TOLVAR.threads"))) options(TOLVAR.threads = default_threads())
  window_class_on_load()
}
