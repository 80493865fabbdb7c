# The threaded lowess of the squeezing against stats::lowess itself. With
# delta 0 every point is fitted, enough work for several threads on a
# thousand points; with the default delta a few threads or one.

lowess_cases <- function() {
  set.seed(31)
  n <- 1201
  x <- rnorm(n)
  list(
    list(x = x, y = sin(x) + rnorm(n, sd = 0.3), f = 0.3, iter = 3L, label = "noisy curve"),
    list(x = x, y = sin(x) + rnorm(n, sd = 0.3), f = 2 / 3, iter = 0L, delta = 0,
         label = "no robustness step, every point fitted"),
    list(x = round(x, 1), y = rexp(n), f = 0.4, iter = 4L, label = "heavy ties"),
    list(x = round(x, 2), y = rexp(n), f = 0.4, iter = 3L, delta = 0, label = "ties, delta 0"),
    list(x = rep(1:12, length.out = 1000) + 0, y = runif(1000), f = 0.1, iter = 3L,
         label = "twelve distinct x"),
    list(x = sort(runif(2000)), y = 3 * sort(runif(2000)) + 1, f = 0.2, iter = 3L, delta = 0,
         label = "exact line (the scale of the residuals vanishes)"),
    list(x = x, y = rep(5, n), f = 0.5, iter = 2L, delta = 0, label = "constant y"),
    list(x = rep(2, 300), y = rnorm(300), f = 0.5, iter = 3L, label = "constant x"),
    list(x = x, y = x^2 + rt(n, 2), f = 1.5, iter = 3L, label = "span beyond the data"),
    list(x = c(x, 40), y = c(sin(x), -30), f = 0.05, iter = 3L, delta = 0.5,
         label = "an outlier, wide delta"),
    list(x = -x, y = cos(x), f = 0.4, iter = 1L, delta = 0, label = "even length", drop = 1))
}

test_that("lowess on threads gives stats::lowess to the bit", {
  for (case in lowess_cases()) {
    x <- case$x
    y <- case$y
    if (!is.null(case$drop)) {
      x <- x[-case$drop]
      y <- y[-case$drop]
    }
    delta <- case$delta %||% (0.01 * diff(range(x)))
    ref <- stats::lowess(x, y, f = case$f, iter = case$iter, delta = delta)
    for (threads in c(1L, 2L, 7L)) {
      got <- TOLVAR:::threaded_lowess(x, y, case$f, case$iter, delta, threads)
      expect_identical(got, ref, label = sprintf("%s, %d threads", case$label, threads))
    }
  }
})

test_that("lowess leaves what is not plain finite numbers to stats::lowess", {
  set.seed(32)
  x <- rnorm(500)
  y <- x + rnorm(500)
  y_na <- y
  y_na[7] <- NA
  y_inf <- y
  y_inf[9] <- Inf
  named <- stats::setNames(y, paste0("w", seq_along(y)))
  cases <- list(list(y = y_na, label = "NA"), list(y = y_inf, label = "Inf"),
                list(y = named, label = "names"), list(y = y[1:50], x = x[1:50], label = "short"),
                list(y = as.integer(round(y)), label = "integers"))
  for (case in cases) {
    xx <- case$x %||% x
    ref <- tryCatch(stats::lowess(xx, case$y, f = 0.5, iter = 3L),
                    error = function(e) conditionMessage(e))
    got <- tryCatch(TOLVAR:::threaded_lowess(xx, case$y, 0.5, 3L, 0.01 * diff(range(xx)), 4L),
                    error = function(e) conditionMessage(e))
    expect_identical(got, ref, label = case$label)
  }
  # R's own errors for arguments it refuses.
  expect_error(TOLVAR:::threaded_lowess(x, y, -1, 3L, 0.1, 4L), "'f' must be finite")
  expect_error(TOLVAR:::threaded_lowess(x, y, 0.5, -1L, 0.1, 4L), "'iter'")
})

test_that("the lowess routine refuses arguments it cannot read", {
  x <- sort(runif(200))
  y <- runif(200)
  call_fit <- function(...) .Call("lowess_fit", ..., PACKAGE = "TOLVAR")
  expect_error(call_fit(x, y[1:100], 0.5, 3L, 0, 2L), "at least 200 values")
  expect_error(call_fit(1, 1, 0.5, 3L, 0, 2L), "from 2")
  expect_error(call_fit(as.integer(x), y, 0.5, 3L, 0, 2L), "`x`")
  expect_error(call_fit(x, y, 0, 3L, 0, 2L), "out of range")
  expect_error(call_fit(x, y, 0.5, NA_integer_, 0, 2L), "iter")
  expect_error(call_fit(x, y, 0.5, 3L, -1, 2L), "out of range")
  expect_error(call_fit(x, y, 0.5, 3L, 0, 0L), "out of range")
  expect_identical(call_fit(x, y, 0.5, 3L, 0, 3L), stats::lowess(x, y, 0.5, 3L, 0)$y)
})

test_that("the robust F fit with the threaded lowess is limma's", {
  skip_if_not_installed("limma")
  set.seed(33)
  n <- 3000
  covariate <- rnorm(n, 2, 1.5)
  df1 <- rep(4, n)
  df1[sample(n, 150)] <- 2
  x <- stats::rchisq(n, df1) / df1 * exp(0.3 * covariate)
  x[sample(n, 20)] <- x[sample(n, 20)] * 50
  ref <- limma::fitFDistRobustly(x, df1 = df1, covariate = covariate)
  for (threads in c(1L, 4L)) {
    expect_identical(TOLVAR:::robust_f_fit(x, df1 = df1, covariate = covariate, threads = threads),
                     ref, label = sprintf("%d threads", threads))
  }
})
