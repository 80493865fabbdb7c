# Which statistics the library computes natively. This is decided here, in R,
# and only here: the profiles hand the library one code per statistic, and the
# raw entry points ask statistics_plan() for them. The library recognises no
# function itself.
#
# The codes are those of `stat_kind` in src/windows/statistics.h.
statistic_codes <- c(closure = 0L, base_mean = 1L, stats_var = 2L, stats_t_test = 3L,
                     stats_wilcox_test = 4L, wilcox_test_quiet = 5L, wilcox_test_normal = 6L)

# The code of each statistic in its own role (math, variance, test_a, test_b),
# each evaluated from its environment. A standard function is recognised by
# identity with its namespace binding as it stands now, and only where R's S3
# dispatch on a plain double vector reaches that namespace's own default
# method unchanged; everything else, a standard function in another role
# included, is a closure that the library evaluates.
statistics_codes <- function(math, math_env, variance, variance_env, test_a, test_a_env,
                             test_b, test_b_env) {
  known <- standard_statistics()
  kind <- function(f, env, allowed) {
    k <- statistic_kind(f, env, known)
    if (k %in% statistic_codes[allowed]) k else statistic_codes[["closure"]]
  }
  tests <- c("stats_t_test", "stats_wilcox_test", "wilcox_test_quiet", "wilcox_test_normal")
  c(math = kind(math, math_env, "base_mean"),
    variance = kind(variance, variance_env, "stats_var"),
    test_a = kind(test_a, test_a_env, tests),
    test_b = kind(test_b, test_b_env, tests))
}

# What a raw entry point needs to know, in the order of its callback block:
# the four codes (math, variance, test_a, test_b) and the thread count.
statistics_plan <- function(test_a_env, test_a, variance_env, variance, math_env, math, test_b,
                            test_b_env) {
  c(unname(statistics_codes(math, math_env, variance, variance_env, test_a, test_a_env,
                            test_b, test_b_env)),
    threads_in_force())
}

# TRUE when every statistic of `codes` is native: no function of the caller
# runs (the library falls back only on R's own deterministic ones), so no
# random numbers are drawn and threads can take the rows.
all_native <- function(codes) all(codes != statistic_codes[["closure"]])

# The codes of the statistics of a checked callback block, all evaluated in
# its one environment.
block_codes <- function(cb) {
  statistics_codes(cb$math, cb$envir, cb$variance, cb$envir, cb$test_a, cb$envir, cb$test_b,
                   cb$envir)
}

# A closure that R runs as it is: not traced (tracing makes it an S4 object)
# and not flagged for debugging.
plain_closure <- function(f) {
  typeof(f) == "closure" && !isS4(f) && !isdebugged(f)
}

# The function bound to `name` in the frame of `env` itself (a lazy-load
# promise forced, as R's lookup forces it), or NULL.
function_in_frame <- function(env, name) {
  if (!is.environment(env)) return(NULL)
  get0(name, envir = env, mode = "function", inherits = FALSE)
}

# The standard functions as bound now (where `::` finds them); NULL for one
# that is not a plain closure there (a wrapper, a traced or S4 function is
# another object and takes the closure path, which is how a caller asks for
# it). The package's own rank tests as its namespace binds them, which is
# where a lookup from this code finds them.
standard_statistics <- function() {
  plain <- function(f) if (plain_closure(f)) f
  stats <- isNamespaceLoaded("stats")
  list(mean = plain(base::mean), unique = plain(base::unique),
       var = if (stats) plain(stats::var), t_test = if (stats) plain(stats::t.test),
       wilcox_test = if (stats) plain(stats::wilcox.test),
       wilcox_quiet = plain(wilcox_test_quiet), wilcox_normal = plain(wilcox_test_normal))
}

same_function <- function(f, g) !is.null(g) && identical(f, g)

# The code of `f` evaluated from `env`, whatever its role.
statistic_kind <- function(f, env, known) {
  closure <- statistic_codes[["closure"]]
  if (!is.environment(env) || !is.function(f) || !plain_closure(f)) return(closure)
  if (same_function(f, known$mean)) {
    ok <- !is.null(default_dispatched("mean", known$mean, env))
    return(if (ok) statistic_codes[["base_mean"]] else closure)
  }
  if (same_function(f, known$var)) return(statistic_codes[["stats_var"]])
  if (same_function(f, known$t_test)) {
    # t.test.default calls mean() and var() as found from its own enclosure.
    default <- default_dispatched("t.test", known$t_test, env)
    ok <- !is.null(default) && !is.null(known$var) &&
      !is.null(default_dispatched("mean", known$mean, environment(default)))
    return(if (ok) statistic_codes[["stats_t_test"]] else closure)
  }
  own <- if (same_function(f, known$wilcox_quiet)) "wilcox_test_quiet"
         else if (same_function(f, known$wilcox_normal)) "wilcox_test_normal"
  if (is.null(own) && !same_function(f, known$wilcox_test)) return(closure)
  # The package's rank tests call stats::wilcox.test from their own frame,
  # whose enclosure is the package namespace: dispatch starts there, whatever
  # `env` is. wilcox.test.default counts ties with unique(), which
  # dispatches too.
  default <- default_dispatched("wilcox.test", known$wilcox_test,
                                if (is.null(own)) env else environment(f))
  ok <- !is.null(default) && !is.null(default_dispatched("unique", known$unique, environment(default)))
  if (!ok) closure else if (is.null(own)) statistic_codes[["stats_wilcox_test"]]
  else statistic_codes[[own]]
}

# Whether S3 method lookup passes from the global environment straight to
# base, as R does unless this variable, which R reads the same way, says
# otherwise. Attached packages are then not searched for methods.
lookup_skips_search_path <- function() {
  v <- Sys.getenv("_R_S3_METHOD_LOOKUP_BASEENV_AFTER_GLOBALENV_", unset = NA)
  is.na(v) || !(v %in% c("F", "False", "FALSE", "false"))
}

# The method registered for `generic` (the function, named `name`) and
# `class` (its package's registration, or one made since), or NULL: asked of
# an environment that holds the generic alone, getS3method() finds no
# function but the registry's.
registered_method <- function(name, generic, class) {
  alone <- new.env(parent = emptyenv())
  assign(name, generic, envir = alone)
  utils::getS3method(name, class, optional = TRUE, envir = alone)
}

# Whether a function other than `own` (NULL: any function at all) is bound to
# `name` where S3 dispatch from `callrho` can find it: the enclosures of
# `callrho` up to the global environment (all of them when the search path is
# searched), then base, then the generic's registry (`registered`, the
# method found there or NULL). Dispatch stops at the first function it finds
# in that order; any function at all is on the safe side.
other_method <- function(name, own, callrho, registered, skip_search_path) {
  other <- function(env) {
    f <- function_in_frame(env, name)
    !is.null(f) && !same_function(f, own)
  }
  env <- callrho
  while (!identical(env, emptyenv())) {
    if (other(env)) return(TRUE)
    if (skip_search_path && identical(env, globalenv())) break
    env <- parent.env(env)
  }
  other(baseenv()) || (!is.null(registered) && !same_function(registered, own))
}

# The default method that UseMethod(name) in `generic`, called from `callrho`
# on a plain double vector (implicit class "double", "numeric"), runs, when
# that is the default the generic's own package registered, unchanged (a
# plain closure defined beside the generic); NULL when a method for "double"
# or "numeric" is visible, another default comes first, or the registered
# one is another.
default_dispatched <- function(name, generic, callrho) {
  if (!is.environment(callrho) || is.null(generic)) return(NULL)
  own <- registered_method(name, generic, "default")
  if (!plain_closure(own) || !identical(environment(own), environment(generic))) return(NULL)
  skip <- lookup_skips_search_path()
  for (class in c("double", "numeric")) {
    method <- paste0(name, ".", class)
    if (other_method(method, NULL, callrho, registered_method(name, generic, class), skip)) {
      return(NULL)
    }
  }
  if (other_method(paste0(name, ".default"), own, callrho, own, skip)) NULL else own
}
