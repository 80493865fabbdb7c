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

namespace_if_loaded <- function(name) {
  if (isNamespaceLoaded(name)) asNamespace(name)
}

# The standard functions as bound in their namespaces now; NULL for one that
# is not a plain closure there (a wrapper, a traced or S4 function is another
# object and takes the closure path, which is how a caller asks for it).
standard_statistics <- function() {
  binding <- function(ns, name) {
    f <- function_in_frame(ns, name)
    if (plain_closure(f)) f
  }
  base_ns <- .BaseNamespaceEnv
  stats_ns <- namespace_if_loaded("stats")
  own_ns <- namespace_if_loaded("TOLVAR")
  list(base_ns = base_ns, stats_ns = stats_ns,
       mean = binding(base_ns, "mean"), var = binding(stats_ns, "var"),
       t_test = binding(stats_ns, "t.test"), wilcox_test = binding(stats_ns, "wilcox.test"),
       wilcox_quiet = binding(own_ns, "wilcox_test_quiet"),
       wilcox_normal = binding(own_ns, "wilcox_test_normal"))
}

same_function <- function(f, g) !is.null(g) && identical(f, g)

# The code of `f` evaluated from `env`, whatever its role.
statistic_kind <- function(f, env, known) {
  closure <- statistic_codes[["closure"]]
  if (!is.environment(env) || !is.function(f) || !plain_closure(f)) return(closure)
  if (same_function(f, known$mean)) {
    ok <- dispatches_to_own_default("mean", env, known$base_ns)
    return(if (ok) statistic_codes[["base_mean"]] else closure)
  }
  if (same_function(f, known$var)) return(statistic_codes[["stats_var"]])
  if (same_function(f, known$t_test)) {
    # t.test.default calls mean() and var() as found from the stats namespace.
    ok <- dispatches_to_own_default("t.test", env, known$stats_ns) &&
      dispatches_to_own_default("mean", known$stats_ns, known$base_ns) &&
      !is.null(known$mean) && !is.null(known$var)
    return(if (ok) statistic_codes[["stats_t_test"]] else closure)
  }
  # wilcox.test.default counts ties with unique(), which dispatches too.
  if (same_function(f, known$wilcox_test)) {
    ok <- dispatches_to_own_default("wilcox.test", env, known$stats_ns) &&
      dispatches_to_own_default("unique", known$stats_ns, known$base_ns)
    return(if (ok) statistic_codes[["stats_wilcox_test"]] else closure)
  }
  own <- if (same_function(f, known$wilcox_quiet)) "wilcox_test_quiet"
         else if (same_function(f, known$wilcox_normal)) "wilcox_test_normal"
  if (is.null(own)) return(closure)
  # Both call stats::wilcox.test from their own frame, whose enclosure is the
  # package namespace: dispatch starts there, whatever `env` is.
  ok <- !is.null(known$wilcox_test) &&
    dispatches_to_own_default("wilcox.test", environment(f), known$stats_ns) &&
    dispatches_to_own_default("unique", known$stats_ns, known$base_ns)
  if (ok) statistic_codes[[own]] else closure
}

# Whether S3 method lookup passes from the global environment straight to
# base, as R does unless this variable, which R reads the same way, says
# otherwise. Attached packages are then not searched for methods.
lookup_skips_search_path <- function() {
  v <- Sys.getenv("_R_S3_METHOD_LOOKUP_BASEENV_AFTER_GLOBALENV_", unset = NA)
  is.na(v) || !(v %in% c("F", "False", "FALSE", "false"))
}

# Whether a function other than `own` (NULL: any function at all) is bound to
# `name` where S3 dispatch from `callrho` can find it: the enclosures of
# `callrho` up to the global environment (all of them when the search path is
# searched), then base, then the methods table of the generic's namespace.
# Dispatch stops at the first function it finds in that order; any function at
# all is on the safe side.
other_method <- function(name, own, callrho, table, skip_search_path) {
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
  other(baseenv()) || other(table)
}

# Whether UseMethod(generic), called from `callrho` on a plain double vector
# (implicit class "double", "numeric"), runs the default method of the
# generic's own namespace `ns` unchanged: no method for "double" or "numeric"
# is visible, and the default found is the namespace's.
dispatches_to_own_default <- function(generic, callrho, ns) {
  if (!is.environment(callrho) || !is.environment(ns)) return(FALSE)
  default <- paste0(generic, ".default")
  own <- function_in_frame(ns, default)
  if (!plain_closure(own)) return(FALSE)
  table <- get0(".__S3MethodsTable__.", envir = ns, inherits = FALSE)
  skip <- lookup_skips_search_path()
  for (cls in c(".double", ".numeric")) {
    if (other_method(paste0(generic, cls), NULL, callrho, table, skip)) return(FALSE)
  }
  !other_method(default, own, callrho, table, skip)
}
