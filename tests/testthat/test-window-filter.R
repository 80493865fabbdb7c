# The filters' row sums against base R's, and filter_windows and
# normalize_windows on counts held on disk against the same counts in memory.

test_that("the native row sums over chosen columns are rowSums of those columns", {
  set.seed(71)
  m <- matrix(sample(c(0L, 1L, 7L, .Machine$integer.max), 600 * 9, replace = TRUE,
                     prob = c(5, 3, 2, 1)), 600)
  for (cols in list(1L, 9L, c(3L, 1L), 1:9, c(9L, 2L, 5L, 4L))) {
    expect_identical(TOLVAR:::row_sums(m, cols), rowSums(m[, cols, drop = FALSE]),
                     info = paste(cols, collapse = " "))
  }
  expect_identical(TOLVAR:::row_sums(m[0, ], 1:3), numeric())
  expect_identical(.Call(TOLVAR:::C_window_row_sums, m, integer()), rep(0, 600))
  expect_error(.Call(TOLVAR:::C_window_row_sums, m, 9L), "window_row_sums: `cols` must hold column numbers from 0 to 8")
  expect_error(.Call(TOLVAR:::C_window_row_sums, m, NA_integer_), "window_row_sums: `cols`")
  expect_error(.Call(TOLVAR:::C_window_row_sums, m + 0, 1L), "window_row_sums: `m` must be an integer matrix")
  expect_error(.Call(TOLVAR:::C_window_row_sums, 1:3, 0L), "window_row_sums: `m` must be a matrix")
})
