# The standard statistics (mean, var, t.test, wilcox.test) are computed natively;
# wrapping a function forces R to evaluate it. Every number must be identical.

wrapped <- function() {
  callbacks(math = function(x) mean(x), variance = function(x) stats::var(x),
            test_a = function(x, y) stats::t.test(x, y),
            test_b = function(x, y) stats::wilcox.test(x, y))
}

# identical() itself: testthat's comparison takes NA and NaN for the same.
# valgrind computes long doubles at double precision, which moves sums near the
# double range to Inf and NaN payloads anywhere: under it the numbers are not
# R's, so the test stops here, once the native code has run for memcheck.
expect_same <- function(object, expected) {
  if (under_valgrind()) skip("valgrind does not compute long doubles as the processor does")
  same <- identical(object, expected)
  first <- if (!same && length(object) == length(expected)) {
    which(!mapply(identical, as.list(object), as.list(expected)))[1]
  }
  expect(same, sprintf("the numbers are not identical(); the first difference is at %s",
                       format(first)))
  invisible(object)
}

# Regions of the given numbers of bins (0 to 60), one after another over a
# single chromosome with bin size 10. A region of no bins still takes a slot.
region_layout <- function(sizes) {
  slots <- pmax(sizes, 1)
  first <- c(0, cumsum(slots))[seq_along(sizes)]
  start <- ifelse(sizes == 0, first * 10 + 5, first * 10 + 1)
  stop <- ifelse(sizes == 0, first * 10 + 9,
                 ifelse(sizes == 1, first * 10 + 5, (first + sizes - 1) * 10 + 1))
  list(rois = cbind(1, start, stop), nbins = sum(slots), first = first)
}

# Series over the layout: region k's bins hold values[[k]], the rest 1.
fill_series <- function(layout, sizes, values) {
  s <- rep(1, layout$nbins)
  for (k in seq_along(sizes)) {
    if (sizes[k] > 0) s[layout$first[k] + seq_len(sizes[k])] <- values[[k]]
  }
  s
}

run_regions <- function(layout, set1, set2 = NULL, aux = NULL, value_kind = 2, cb = callbacks()) {
  call_roiprofile(set1, set2, rois = layout$rois, chr_ids = 1, chr_offsets = 0L,
                  value_kind = value_kind, aux = aux, cb = cb)
}

# Values of one kind; `n` of them.
values_of <- function(n, kind) {
  switch(kind,
    counts = as.double(stats::rpois(n, sample(c(0.2, 1, 6, 40), 1))),
    normal = stats::rnorm(n, sample(c(0, 3, 1e6), 1), sample(c(1e-9, 1, 1e3), 1)),
    scaled = stats::runif(n) * 10^sample(c(-300, -150, -20, 20, 150, 300), 1),
    constant = rep(sample(c(0, -0, 2.5, 1e300), 1), n),
    mixed = sample(c(stats::rnorm(4), 0, -0, 1, 1, 3, 1e308, -1e308, 5e-324, 2^-1030), n,
                   replace = TRUE))
}

# NA and NaN at a random rate, and sometimes infinities.
sprinkle <- function(v, p_missing, infinite = FALSE) {
  n <- length(v)
  hit <- stats::runif(n) < p_missing
  v[hit] <- sample(c(NA, NaN), sum(hit), replace = TRUE)
  if (infinite && n > 0 && stats::runif(1) < 0.3) {
    v[sample.int(n, 1)] <- sample(c(Inf, -Inf), 1)
  }
  v
}

# Evaluates expr with an S3 method registered in the methods table of the
# namespace `ns`, removed again at once: the method is seen by all code.
with_method <- function(ns, name, fn, expr) {
  table <- get(".__S3MethodsTable__.", envir = asNamespace(ns))
  assign(name, fn, envir = table)
  on.exit(rm(list = name, envir = table))
  expr
}

kinds <- c("counts", "normal", "scaled", "constant", "mixed")

quietly <- function(expr) {
  out <- NULL
  utils::capture.output(out <- with_warnings(expr))
  out
}

test_that("mean and var give the closures' numbers in every column", {
  set.seed(101)
  sizes <- sample(0:60, valgrind_few(3000, 300), replace = TRUE)
  layout <- region_layout(sizes)
  series <- function() {
    fill_series(layout, sizes, lapply(sizes, function(n) {
      sprinkle(values_of(n, sample(kinds, 1)), sample(c(0, 0, 0.05, 0.5), 1), infinite = TRUE)
    }))
  }
  set1 <- make_set(layout$nbins * 10, raw = series(), norm = series(), cf = series())
  aux <- series()
  for (vk in c(1, 2)) {
    native <- quietly(run_regions(layout, set1, aux = aux, value_kind = vk))$value
    closure <- quietly(run_regions(layout, set1, aux = aux, value_kind = vk, cb = wrapped()))$value
    expect_identical(native[, 4], as.double(sizes))
    expect_same(native, closure)
  }
  # Empty regions: mean of nothing is NaN, var of nothing NA.
  empty <- which(sizes == 0)
  expect_same(native[empty, 5], rep(NaN, length(empty)))
  expect_same(native[empty, 13], rep(NA_real_, length(empty)))
})

test_that("mean keeps NA and NaN apart as R does", {
  cases <- list(c(NaN, NA), c(NA, NaN), c(1, NaN, 2, NA, 3), c(NaN, 1), c(Inf, -Inf, NA),
                c(Inf, -Inf), c(NA_real_, NA_real_), c(1e308, 1e308, -1e308), c(Inf, 1),
                c(-Inf, NaN), c(5e-324, -5e-324, 0))
  sizes <- lengths(cases)
  layout <- region_layout(sizes)
  s <- fill_series(layout, sizes, cases)
  set1 <- make_set(layout$nbins * 10, raw = s, norm = s, cf = s)
  native <- quietly(run_regions(layout, set1))$value
  expect_same(native[, 5], vapply(cases, mean, 0))
  expect_same(native[, 13], vapply(cases, stats::var, 0))
})

test_that("series of one repeated value give R's mean and var", {
  # Zeros of both signs, subnormal, huge and negative values, and lengths about
  # 2048, where a constant series stops being summed in a shortcut.
  cases <- list(c(-0, -0, -0), c(0, -0, 0, -0), c(-0, 0), rep(5e-324, 7), rep(-2^-1060, 3),
                rep(9.99e299, 5), rep(-1e300, 4), rep(1e300, 3), rep(0.1, 2047), rep(0.1, 2048),
                rep(0.1, 2049), rep(-7.3e299, 2048), rep(1 / 3, 2049), 42, c(3, 3, 3 + 2^-51))
  sizes <- lengths(cases)
  layout <- region_layout(sizes)
  set1 <- make_set(layout$nbins * 10, raw = fill_series(layout, sizes, cases),
                   norm = fill_series(layout, sizes, lapply(cases, function(v) -v)),
                   cf = fill_series(layout, sizes, cases))
  native <- quietly(run_regions(layout, set1))$value
  means <- vapply(cases, mean, 0)
  expected <- unname(cbind(means, means, vapply(cases, function(v) mean(-v), 0)))
  expect_same(unname(native[, c(5, 7, 9)]), expected)
  # identical() takes 0 and -0 for the same number; their reciprocals differ.
  expect_same(unname(1 / native[, c(5, 7, 9)]), 1 / expected)
  closure <- quietly(run_regions(layout, set1, cb = wrapped()))$value
  expect_same(native, closure)
})

# Two samples that t.test and wilcox.test accept without an error.
two_samples <- function(n) {
  repeat {
    kx <- sample(kinds, 1)
    ky <- if (stats::runif(1) < 0.7) kx else sample(kinds, 1)
    p <- sample(c(0, 0, 0.05, 0.3), 1)
    x <- sprinkle(values_of(n, kx), p)
    y <- sprinkle(values_of(n, ky), sample(c(0, p), 1))
    ok <- tryCatch({
      suppressWarnings({
        stats::t.test(x, y)
        stats::wilcox.test(x, y)
      })
      TRUE
    }, error = function(e) FALSE)
    if (ok) return(list(x = x, y = y))
  }
}

test_that("t.test and wilcox.test p-values and warnings are the closures'", {
  set.seed(202)
  # The tests run from 5 bins on; both sides of 50 values after NA removal
  # choose between the exact and the normal wilcox.test.
  sizes <- sample(c(0:60, 45:60), valgrind_few(4000, 300), replace = TRUE)
  layout <- region_layout(sizes)
  samples <- lapply(sizes, function(n) if (n > 4) two_samples(n) else list(x = rnorm(n), y = rnorm(n)))
  raw1 <- fill_series(layout, sizes, lapply(samples, `[[`, "x"))
  raw2 <- fill_series(layout, sizes, lapply(samples, `[[`, "y"))
  set1 <- make_set(layout$nbins * 10, raw = raw1)
  set2 <- make_set(layout$nbins * 10, raw = raw2)

  native <- quietly(run_regions(layout, set1, set2))
  closure <- quietly(run_regions(layout, set1, set2, cb = wrapped()))
  expect_same(native$value, closure$value)
  expect_identical(native$warnings, closure$warnings)

  # The comparison covered both branches of wilcox.test and its warning.
  constant <- function(v) length(v) > 0 && all(!is.na(v) & v == v[1])
  ran <- sizes > 4 & !vapply(samples, function(s) constant(s$x) && constant(s$y), NA)
  n_x <- vapply(samples, function(s) sum(!is.na(s$x)), 0)
  n_y <- vapply(samples, function(s) sum(!is.na(s$y)), 0)
  tied <- vapply(samples, function(s) anyDuplicated(stats::na.omit(c(s$x, s$y))) > 0, NA)
  exact <- n_x < 50 & n_y < 50
  expect_gt(sum(ran & exact & !tied), 100)
  expect_gt(sum(ran & !exact), 100)
  expect_gt(sum(ran & n_x != n_y), 100)
  expect_identical(sum(native$warnings == "cannot compute exact p-value with ties"),
                   sum(ran & exact & tied))
})

test_that("wilcox.test with infinite values is the closure's", {
  set.seed(303)
  sizes <- sample(5:60, valgrind_few(1500, 200), replace = TRUE)
  layout <- region_layout(sizes)
  one <- function(n) {
    repeat {
      v <- sprinkle(values_of(n, sample(kinds, 1)), 0.1, infinite = TRUE)
      if (sum(!is.na(v)) > 0) return(v)
    }
  }
  set1 <- make_set(layout$nbins * 10, raw = fill_series(layout, sizes, lapply(sizes, one)))
  set2 <- make_set(layout$nbins * 10, raw = fill_series(layout, sizes, lapply(sizes, one)))
  std <- callbacks(test_a = stats::wilcox.test, test_b = stats::wilcox.test)
  wrap <- wrapped()
  wrap$test_a <- wrap$test_b
  native <- quietly(run_regions(layout, set1, set2, cb = std))
  closure <- quietly(run_regions(layout, set1, set2, cb = wrap))
  expect_same(native$value, closure$value)
  expect_identical(native$warnings, closure$warnings)
})

test_that("profile windows give the closures' numbers", {
  set.seed(404)
  len <- 4000
  nb <- len / 10
  aux <- stats::runif(nb)
  # Counts tie; continuous values take the exact wilcox.test, whose p-values
  # profile keeps for the call.
  for (values in list(function() as.double(stats::rpois(nb, 3)), function() stats::rexp(nb))) {
    set1 <- make_set(len, raw = sprinkle(values(), 0.02))
    set2 <- make_set(len, raw = sprinkle(values(), 0.02))
    for (width in c(50, 300, 600)) {
      native <- quietly(call_profile(set1, set2, width = width, step = 10, aux = aux))
      closure <- quietly(call_profile(set1, set2, width = width, step = 10, aux = aux,
                                      cb = wrapped()))
      expect_same(native$value, closure$value)
      expect_identical(native$warnings, closure$warnings)
    }
  }
})

test_that("errors that R raises in a test are R's own", {
  cases <- list(
    constant = list(x = c(2, 2, 2, 2, 2), y = c(2, 2, 2, 2, NA)),
    few_x = list(x = c(1, NA, NA, NA, NA), y = c(1, 2, 3, 4, 5)),
    few_y = list(x = c(1, 2, 3, 4, 5), y = c(NaN, NA, 7, NA, NA)),
    infinite = list(x = c(1, 2, Inf, 4, 5), y = c(1, 2, 3, 4, 5)),
    no_x = list(x = c(NA, NA, NA, NA, NA), y = c(1, 2, 3, 4, 5))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    set1 <- make_set(50, raw = case$x)
    set2 <- make_set(50, raw = case$y)
    for (test in list(stats::t.test, stats::wilcox.test)) {
      std <- callbacks(test_a = test, test_b = test)
      wrap <- callbacks(test_a = function(x, y) test(x, y), test_b = function(x, y) test(x, y))
      message_of <- function(cb) {
        tryCatch({
          quietly(call_profile(set1, set2, width = 50, cb = cb))
          "no error"
        }, error = conditionMessage)
      }
      expect_identical(message_of(std), message_of(wrap), label = name)
    }
  }
  # The cases do reach R's errors.
  expect_error(quietly(call_profile(make_set(50, raw = cases$constant$x),
                                    make_set(50, raw = cases$constant$y), width = 50)),
               "data are essentially constant")
})

test_that("the ties warning is R's warning", {
  set1 <- make_set(50, raw = c(1, 1, 2, 3, 4))
  set2 <- make_set(50, raw = c(2, 5, 6, 7, 9))
  expect_warning(utils::capture.output(call_profile(set1, set2, width = 50)),
                 "^cannot compute exact p-value with ties$")
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(utils::capture.output(call_profile(set1, set2, width = 50)),
               "\\(converted from warning\\) cannot compute exact p-value with ties")
})

test_that("wrappers, traced functions, other roles and S3 methods take the closure path", {
  set1 <- make_set(60, raw = c(1, 5, 2, 8, 3, 9))
  set2 <- make_set(60, raw = c(4, 2, 7, 1, 6, 3))
  prof <- function(cb, s2 = set2) {
    m <- NULL
    console_of(m <- call_profile(set1, s2, width = 60, cb = cb))
    m
  }

  calls <- 0
  counted <- function(x) {
    calls <<- calls + 1
    mean(x)
  }
  prof(callbacks(math = counted))
  expect_identical(calls, 5)

  # A standard function in another role is evaluated as the closure it is.
  m <- prof(callbacks(math = stats::var, variance = mean))
  expect_identical(m[1, 5], stats::var(set1@genome_CF))
  expect_identical(m[1, 13], mean(set1@genome_norm))

  # Tracing replaces the namespace binding by a traced function.
  traced <- 0
  suppressMessages(trace("mean", function() traced <<- traced + 1, print = FALSE,
                         where = baseenv()))
  prof(callbacks(math = mean))
  suppressMessages(untrace("mean", where = baseenv()))
  expect_gt(traced, 0)

  # A method visible from the evaluation environment is dispatched to.
  env <- new.env(parent = globalenv())
  env$mean.numeric <- function(x, ...) -7
  env$t.test.numeric <- function(x, y, ...) list(1, 2, -8)
  env$wilcox.test.double <- function(x, y, ...) list(1, 2, -9)
  m <- prof(callbacks(env = env))
  expect_identical(m[1, c(5, 7, 8, 9, 10)], rep(-7, 5))
  expect_identical(m[1, c(18, 19)], c(-8, -9))

  # So is a registered one, also where t.test calls mean() itself.
  m <- with_method("stats", "wilcox.test.numeric", function(x, y, ...) list(1, 2, -10),
                   with_method("base", "mean.double", function(x, ...) 0.5, prof(callbacks())))
  expect_identical(m[1, 5], 0.5)
  expect_identical(m[1, 19], -10)
  # t.test of samples whose means both read 0.5: a t statistic of 0.
  expect_identical(m[1, 18], 1)
  # A default registered in the place of stats' own is the one dispatch
  # reaches from the caller.
  table <- get(".__S3MethodsTable__.", envir = asNamespace("stats"))
  own <- get("t.test.default", envir = table)
  assign("t.test.default", function(x, y, ...) list(1, 2, -11), envir = table)
  plan <- function() {
    TOLVAR:::statistics_plan(globalenv(), stats::t.test, globalenv(), stats::var, globalenv(),
                             mean, stats::wilcox.test, globalenv())[1:4]
  }
  replaced <- tryCatch(list(m = prof(callbacks()), plan = plan()),
                       finally = assign("t.test.default", own, envir = table))
  expect_identical(replaced$m[1, 18], -11)
  expect_identical(replaced$plan, c(1L, 2L, 0L, 4L))
  expect_identical(plan(), c(1L, 2L, 3L, 4L))
})

test_that("a method that changes how wilcox.test counts ties is honoured", {
  set1 <- make_set(60, raw = c(1.5, 5, 2, 8, 3, 9))
  set2 <- make_set(60, raw = c(4, 2.5, 7, 1, 6, 3.5))
  counted_once <- function(x, ...) x[1]
  std <- with_method("base", "unique.numeric", counted_once,
                     quietly(call_profile(set1, set2, width = 60)))
  wrap <- with_method("base", "unique.numeric", counted_once,
                      quietly(call_profile(set1, set2, width = 60, cb = wrapped())))
  expect_same(std$value, wrap$value)
  expect_identical(std$warnings, "cannot compute exact p-value with ties")
})

test_that("natively computed statistics allocate no working vectors", {
  skip_if_not(capabilities("profmem"))
  # Allocations made by the library itself (innermost frame .Call) of the
  # size of a working vector of 20 bins, while expr runs.
  working_vectors <- function(expr) {
    f <- tempfile()
    on.exit(unlink(f))
    sink(nullfile())
    Rprofmem(f, threshold = 0)
    expr
    Rprofmem(NULL)
    sink()
    prefix <- paste0(as.numeric(utils::object.size(numeric(20))), " :\".Call\"")
    sum(startsWith(readLines(f), prefix))
  }
  set.seed(505)
  set1 <- make_set(400, raw = stats::runif(40))
  set2 <- make_set(400, raw = stats::runif(40))
  run <- function(cb) call_profile(set1, set2, width = 200, step = 10, cb = cb)
  # A first run loads what the statistics need.
  console_of(run(callbacks()))
  expect_identical(working_vectors(run(callbacks())), 0L)
  expect_gt(working_vectors(run(wrapped())), 100)
})
