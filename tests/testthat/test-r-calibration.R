# calibration_curve: argument checks and the entry point's numbers.

test_that("calibration_curve refuses wrong input before the .C call", {
  cases <- list(
    list(quote(calibration_curve("1", 1)), "`keys` must be a numeric vector"),
    list(quote(calibration_curve(c(0, NA), c(1, 2))), "`keys` must hold whole numbers .* element 2 is NA"),
    list(quote(calibration_curve(0.5, 1)), "`keys` must hold whole numbers"),
    list(quote(calibration_curve(0, 1.5)), "`values` must hold whole numbers"),
    list(quote(calibration_curve(0, 3e9)), "`values` must hold whole numbers within R's integer range"),
    list(quote(calibration_curve(c(0, 1), 1)), "`values` must have one value per key: 1 values for 2 keys"),
    list(quote(calibration_curve(integer(), integer())), "`max_key` is needed when there are no keys"),
    list(quote(calibration_curve(0, 1, max_key = -1)), "`max_key` must be a single whole number from 0"),
    list(quote(calibration_curve(0, 1, max_key = 1.5)), "`max_key` must be"),
    list(quote(calibration_curve(0, 1, empty = "none")), "`empty` must be NULL or a single number"),
    list(quote(calibration_curve(c(1, 1), c(2e9, 2e9))), "exceed the integer range"),
    list(quote(calibration_curve(c(5, 5, 5), c(1, -2e9, -2e9))), "exceed the integer range"),
    list(quote(calibration_curve(rep(1e9, 3), 1:3)), "exceed the integer range")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("calibration_curve gives the entry point's means per key", {
  got <- calibration_curve(keys = c(0, 2, 2), values = c(4, 1, 2))
  expect_identical(got, data.frame(key = 0:2, mean = c(4, NA, 1.5), found = c(TRUE, FALSE, TRUE)))
  expect_identical(calibration_curve(c(0, 2, 2), c(4, 1, 2), empty = NULL)$mean, c(4, 7, 1.5))
  set.seed(5)
  keys <- sample(-2:12, 200, replace = TRUE)
  values <- sample(-50:50, 200, replace = TRUE)
  got <- calibration_curve(keys, values, max_key = 10, empty = NULL)
  direct <- .C("calibration", 10L, as.integer(keys), integer(1), as.integer(values), 200L,
               double(11), integer(11), PACKAGE = "TOLVAR")
  expect_identical(got$mean, direct[[6]])
  expect_identical(got$found, direct[[7]] == 0:10)
  expect_equal(got$mean[got$found], as.vector(tapply(values, keys, mean)[as.character(0:10)]))
  expect_identical(calibration_curve(integer(), integer(), max_key = 1)$found, c(FALSE, FALSE))
})
