#' Wilcoxon rank sum tests for counts
#'
#' Two-sample Wilcoxon rank sum tests that [window_profile()] and
#' [roi_profile()] compute natively, for use as `test_a` or `test_b`.
#'
#' `wilcox_test_quiet(x, y)` returns exactly what `stats::wilcox.test(x, y)`
#' returns: the exact p-value where R computes it (fewer than 50 values in each
#' sample and no ties), the normal approximation with the continuity correction
#' otherwise. It does not warn "cannot compute exact p-value with ties", which
#' `wilcox.test` raises on nearly every window of counts; every other warning
#' comes through. It is the default `test_b` of the profiles.
#'
#' `wilcox_test_normal(x, y)` is exactly
#' `stats::wilcox.test(x, y, exact = FALSE)`: always the normal approximation
#' with the ties and continuity corrections.
#'
#' Called from R both are ordinary functions. Passed to a profile as they are
#' (not wrapped in another function), the library recognises them and computes
#' their p-values without calling R, on several threads where every statistic
#' of the call is native (see [tolvar_threads()]). Passing `stats::wilcox.test`
#' itself keeps R's behaviour, the ties warning included.
#'
#' @param x,y Numeric vectors, the two samples; NA values are removed.
#' @return A list of class `"htest"`, as from [stats::wilcox.test()]; its third
#'   element is the p-value.
#' @seealso [stats::wilcox.test()], [window_profile()].
#' @examples
#' x <- c(3, 5, 5, 8, 2, 9)
#' y <- c(1, 2, 2, 4, 3, 1)
#' wilcox_test_quiet(x, y)$p.value
#' wilcox_test_normal(x, y)$p.value
#' @export
wilcox_test_quiet <- function(x, y) {
  ties <- gettext("cannot compute exact p-value with ties", domain = "R-stats")
  res <- withCallingHandlers(stats::wilcox.test(x, y), warning = function(w) {
    if (identical(conditionMessage(w), ties)) invokeRestart("muffleWarning")
  })
  res$data.name <- paste(deparse1(substitute(x)), "and", deparse1(substitute(y)))
  res
}

#' @rdname wilcox_test_quiet
#' @export
wilcox_test_normal <- function(x, y) {
  res <- stats::wilcox.test(x, y, exact = FALSE)
  res$data.name <- paste(deparse1(substitute(x)), "and", deparse1(substitute(y)))
  res
}
