# Which statistics are computed natively is decided in R, by
# statistics_codes(); the raw entry points ask it through statistics_plan().

codes_of <- function(math = base::mean, variance = stats::var, test_a = stats::t.test,
                     test_b = wilcox_test_quiet, env = globalenv()) {
  unname(TOLVAR:::statistics_codes(math, env, variance, env, test_a, env, test_b, env))
}

code <- function(...) unname(TOLVAR:::statistic_codes[c(...)])

# Evaluates expr with `fn` assigned to `name` in `env`, removed again at once.
with_binding <- function(env, name, fn, expr) {
  assign(name, fn, envir = env)
  on.exit(rm(list = name, envir = env))
  expr
}

test_that("the standard functions are recognised in their own roles only", {
  defaults <- code("base_mean", "stats_var", "stats_t_test", "wilcox_test_quiet")
  cases <- list(
    list(args = list(), want = defaults),
    list(args = list(test_a = stats::wilcox.test, test_b = wilcox_test_normal),
         want = code("base_mean", "stats_var", "stats_wilcox_test", "wilcox_test_normal")),
    list(args = list(math = stats::var, variance = base::mean, test_a = base::mean,
                     test_b = stats::var),
         want = code("closure", "closure", "closure", "closure")),
    list(args = list(math = function(x) mean(x), variance = function(x) stats::var(x),
                     test_a = function(x, y) stats::t.test(x, y), test_b = stats::median),
         want = code("closure", "closure", "closure", "closure")),
    # Not environments, not functions: nothing to recognise.
    list(args = list(env = NULL), want = code("closure", "closure", "closure", "closure")),
    list(args = list(math = "mean", test_b = NULL),
         want = code("closure", "stats_var", "stats_t_test", "closure"))
  )
  for (case in cases) expect_identical(do.call(codes_of, case$args), case$want)
})

test_that("S3 methods that dispatch would reach make a statistic a closure", {
  defaults <- codes_of()
  env <- new.env(parent = globalenv())
  cases <- list(
    # Visible from the evaluation environment only: t.test's own mean() and the
    # package's rank tests dispatch from their namespaces and do not see them.
    list(env, "mean.numeric", function(x, ...) -7, c(0L, 2L, 3L, 5L)),
    list(env, "mean.default", function(x, ...) -7, c(0L, 2L, 3L, 5L)),
    list(env, "t.test.double", function(x, ...) list(1, 2, 3), c(1L, 2L, 0L, 5L)),
    list(env, "wilcox.test.numeric", function(x, ...) list(1, 2, 3), defaults),
    # The namespace's own default, bound again, changes nothing.
    list(env, "mean.default", base::mean.default, defaults),
    # In the global environment, which every namespace's lookup passes.
    list(globalenv(), "mean.double", function(x, ...) -7, c(0L, 2L, 0L, 5L)),
    list(globalenv(), "unique.numeric", function(x, ...) x, c(1L, 2L, 3L, 0L)),
    # Registered in the generic's methods table.
    list(get(".__S3MethodsTable__.", envir = asNamespace("stats")), "wilcox.test.numeric",
         function(x, ...) list(1, 2, 3), c(1L, 2L, 3L, 0L)),
    list(get(".__S3MethodsTable__.", envir = asNamespace("base")), "mean.double",
         function(x, ...) -7, c(0L, 2L, 0L, 5L))
  )
  for (case in cases) {
    got <- with_binding(case[[1]], case[[2]], case[[3]], codes_of(env = env))
    expect_identical(got, case[[4]], info = case[[2]])
  }
  expect_identical(codes_of(env = env), defaults)
})

test_that("traced and debugged functions are closures", {
  suppressMessages(trace("var", quote(NULL), print = FALSE, where = asNamespace("stats")))
  traced <- codes_of()
  suppressMessages(untrace("var", where = asNamespace("stats")))
  # t.test runs var(): a traced var makes it R's too.
  expect_identical(traced, c(1L, 0L, 0L, 5L))
  debug(wilcox_test_quiet)
  debugged <- codes_of()
  undebug(wilcox_test_quiet)
  expect_identical(debugged, c(1L, 2L, 3L, 0L))
  expect_identical(codes_of(), c(1L, 2L, 3L, 5L))
})

test_that("methods on the search path count only when R's lookup searches it", {
  methods_env <- attach(list(mean.numeric = function(x, ...) -7), name = "tolvar_test_methods",
                        warn.conflicts = FALSE)
  on.exit(detach("tolvar_test_methods"), add = TRUE)
  old <- Sys.getenv("_R_S3_METHOD_LOOKUP_BASEENV_AFTER_GLOBALENV_", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("_R_S3_METHOD_LOOKUP_BASEENV_AFTER_GLOBALENV_")
          else Sys.setenv("_R_S3_METHOD_LOOKUP_BASEENV_AFTER_GLOBALENV_" = old), add = TRUE)
  for (setting in list(NA, "true", "FALSE", "F", "false")) {
    if (is.na(setting)) Sys.unsetenv("_R_S3_METHOD_LOOKUP_BASEENV_AFTER_GLOBALENV_")
    else Sys.setenv("_R_S3_METHOD_LOOKUP_BASEENV_AFTER_GLOBALENV_" = setting)
    searched <- !is.na(setting) && setting %in% c("FALSE", "F", "false")
    expect_identical(codes_of()[1], if (searched) 0L else 1L, info = format(setting))
  }
})

test_that("the raw entry points ask R, and hand it only functions and environments", {
  s1 <- make_set(c(200, 90))
  # A call in the place of a function is evaluated by R when the statistic is
  # called, once per window, and never before: asking R which statistics are
  # native must not run it.
  calls <- 0
  give_var <- function() {
    calls <<- calls + 1
    stats::var
  }
  cb <- callbacks(variance = quote(give_var()), env = environment())
  m <- quiet(call_profile(s1, NULL, width = 50, cb = cb))
  expect_identical(calls, as.double(nrow(m)))
  expect_identical(m, quiet(call_profile(s1, NULL, width = 50)))
  # The answer depends on the call's own statistics and thread setting.
  plan <- TOLVAR:::statistics_plan(globalenv(), stats::t.test, globalenv(), stats::var,
                                   globalenv(), base::mean, wilcox_test_quiet, globalenv())
  expect_identical(plan, c(1L, 2L, 3L, 5L, TOLVAR:::threads_in_force()))
})

test_that("without the package's namespace the library computes through the closures", {
  # The shared library loaded by itself: nothing to ask, so everything is a
  # closure on one thread, and the package is not loaded for the question.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-genome.R")))),
    sprintf("dll <- dyn.load(%s)", deparse(getLoadedDLLs()[["TOLVAR"]][["path"]])),
    "set.seed(3); s1 <- make_set(c(300, 120)); s2 <- make_set(c(300, 120))",
    "e <- globalenv()",
    "run <- function(math, test_b) .Call(getNativeSymbolInfo('profile', dll), 1, NULL, 10L, 50L,",
    "  s1, s2, e, t.test, e, var, e, math, test_b, e)",
    "invisible(capture.output(m <- suppressWarnings(run(mean, wilcox.test))))",
    "invisible(capture.output(w <- suppressWarnings(run(function(x) mean(x),",
    "  function(x, y) wilcox.test(x, y)))))",
    "cat(identical(m, w), isNamespaceLoaded('TOLVAR'), sum(!is.na(m[, 19])) > 10, '\\n')"),
    script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
                 stderr = TRUE)
  expect_identical(utils::tail(out, 1), "TRUE FALSE TRUE ")
})
