# The statistics record, as calculate fills it for a region and profile for a
# window.

# Series whose values tell which series and which bin a closure was handed.
tagged_set <- function(chr_lengths, bin_size = 10, base = 0) {
  nb <- sum(bins_per_chr(chr_lengths, bin_size))
  i <- seq_len(nb) - 1
  make_set(chr_lengths, bin_size, cf = 1000 + i, raw = base + 3000 + i, norm = base + 4000 + i)
}
series_tag <- function(x) {
  if (!length(x)) return("empty")
  c("cf", "aux", "raw1", "norm1", "raw2", "norm2")[floor(x[1] / 1000)]
}

logging_callbacks <- function(log_env) {
  log_env$calls <- character()
  add <- function(s) log_env$calls <- c(log_env$calls, s)
  callbacks(
    math = function(x) { add(paste0("math:", series_tag(x))); 1 },
    variance = function(x) { add(paste0("variance:", series_tag(x))); 1 },
    test_a = function(x, y) { add(paste0("test_a:", series_tag(x), "/", series_tag(y))); list(0, 0, 0.5) },
    test_b = function(x, y) { add(paste0("test_b:", series_tag(x), "/", series_tag(y))); list(0, 0, 0.25) })
}

test_that("closures are evaluated in the fixed order, on the series that feed each column", {
  s1 <- tagged_set(100)
  s2 <- tagged_set(100, base = 2000)  # raw 5000+, norm 6000+
  aux <- 2000 + seq_len(10) - 1
  cases <- list(
    list(set2 = s2, aux = aux, vk = 2, expect = c("math:cf", "math:aux", "math:raw1", "math:norm1",
      "variance:norm1", "math:raw2", "math:norm2", "variance:norm2", "test_a:raw1/raw2",
      "test_b:raw1/raw2")),
    list(set2 = s2, aux = NULL, vk = 1, expect = c("math:cf", "math:raw1", "math:norm1",
      "variance:raw1", "math:raw2", "math:norm2", "variance:raw2", "test_a:raw1/raw2",
      "test_b:raw1/raw2")),
    list(set2 = NULL, aux = aux, vk = 2, expect = c("math:cf", "math:aux", "math:raw1",
      "math:norm1", "variance:norm1")),
    list(set2 = NULL, aux = NULL, vk = 1, expect = c("math:cf", "math:raw1", "math:norm1",
      "variance:raw1")))
  for (case in cases) {
    log <- new.env()
    cb <- logging_callbacks(log)
    quiet(call_profile(s1, case$set2, width = 100, value_kind = case$vk, aux = case$aux, cb = cb))
    expect_equal(log$calls, case$expect)
    log$calls <- character()
    quiet(call_roiprofile(s1, case$set2, rbind(c(1, 1, 91)), 1, integer(),
                               value_kind = case$vk, aux = case$aux, cb = cb))
    expect_equal(log$calls, case$expect)
  }
})

test_that("sentinels and ratios follow the zero and NA rules", {
  # math returns the first value, variance the second: each column is then
  # steered by the data alone.
  cb <- callbacks(math = function(x) x[1], variance = function(x) x[2],
                  test_a = function(x, y) list(0, 0, 0.5), test_b = function(x, y) list(0, 0, 0.5))
  row_for <- function(cf, raw1, norm1, raw2, norm2, vk = 2) {
    s1 <- make_set(50, cf = cf, raw = raw1, norm = norm1)
    s2 <- make_set(50, raw = raw2, norm = norm2)
    m <- quiet(call_profile(s1, s2, width = 50, value_kind = vk, cb = cb))
    setNames(m[1, ], record_names)
  }
  # cf zero: both cf ratios are -1.
  r <- row_for(cf = c(0, 1, 1, 1, 1), raw1 = 1:5, norm1 = c(2, 4, 1, 1, 1), raw2 = 1:5, norm2 = c(3, 9, 1, 1, 1))
  expect_equal(r[c("norm1_cf", "norm2_cf")], c(norm1_cf = -1, norm2_cf = -1))
  expect_equal(r[c("cv1", "cv2", "ratio")], c(cv1 = sqrt(4) / 2, cv2 = sqrt(9) / 3, ratio = 2 / 3))
  # cf NA: the quotient, not the sentinel.
  r <- row_for(cf = c(NA, 1, 1, 1, 1), raw1 = 1:5, norm1 = 1:5, raw2 = 1:5, norm2 = 1:5)
  expect_true(all(is.na(r[c("norm1_cf", "norm2_cf")])))
  # level2 zero with level1 5: cv2 and ratio are -1 and variance2 is kept.
  r <- row_for(cf = rep(1, 5), raw1 = 1:5, norm1 = c(5, 16, 1, 1, 1), raw2 = 1:5, norm2 = c(0, 7, 1, 1, 1))
  expect_equal(r[c("cv2", "ratio", "variance2")], c(cv2 = -1, ratio = -1, variance2 = 7))
  expect_equal(r[["cv1"]], sqrt(16) / 5)
  # level1 zero: cv1 is -1 whatever the variance; the ratio divides.
  r <- row_for(cf = rep(1, 5), raw1 = 1:5, norm1 = c(0, 16, 1, 1, 1), raw2 = 1:5, norm2 = c(2, 7, 1, 1, 1))
  expect_equal(r[c("cv1", "ratio")], c(cv1 = -1, ratio = 0))
  # A negative variance gives NaN, not an error and not the sentinel.
  r <- row_for(cf = rep(1, 5), raw1 = 1:5, norm1 = c(3, -4, 1, 1, 1), raw2 = 1:5, norm2 = c(0, -1, 1, 1, 1))
  expect_true(is.nan(r[["cv1"]]))
  expect_equal(r[["cv2"]], -1)
  # value_kind 1 switches columns 12 to 16 to the raw series only.
  r1 <- row_for(cf = rep(2, 5), raw1 = c(4, 9, 1, 1, 1), norm1 = c(5, 16, 1, 1, 1),
                raw2 = c(2, 25, 3, 3, 3), norm2 = c(10, 36, 1, 1, 1), vk = 1)
  r2 <- row_for(cf = rep(2, 5), raw1 = c(4, 9, 1, 1, 1), norm1 = c(5, 16, 1, 1, 1),
                raw2 = c(2, 25, 3, 3, 3), norm2 = c(10, 36, 1, 1, 1), vk = 2)
  expect_identical(r1[5:12], r2[5:12])
  expect_identical(r1[18:19], r2[18:19])
  expect_equal(r1[13:17], c(variance1 = 9, variance2 = 25, cv1 = 3 / 4, cv2 = 5 / 2, ratio = 2))
  expect_equal(r2[13:17], c(variance1 = 16, variance2 = 36, cv1 = 4 / 5, cv2 = 6 / 10, ratio = 0.5))
})

test_that("the tests run on five or more bins unless both raw series are constant", {
  p_of <- function(raw1, raw2, width = length(raw1) * 10) {
    cb <- callbacks(test_a = function(x, y) list(0, 0, 0.5), test_b = function(x, y) list(0, 0, 0.25))
    s1 <- make_set(length(raw1) * 10, raw = raw1)
    s2 <- make_set(length(raw1) * 10, raw = raw2)
    m <- quiet(call_profile(s1, s2, width = width, cb = cb))
    unname(m[1, 18:19])
  }
  cases <- list(
    list(raw1 = 1:4, raw2 = 4:1, p = c(0, 0)),                    # four bins: never
    list(raw1 = 1:5, raw2 = 5:1, p = c(0.5, 0.25)),               # five bins: run
    list(raw1 = rep(3, 5), raw2 = rep(7, 5), p = c(0, 0)),        # both constant
    list(raw1 = rep(3, 5), raw2 = c(7, 7, 7, 7, 8), p = c(0.5, 0.25)),
    list(raw1 = c(3, 3, NA, 3, 3), raw2 = rep(7, 5), p = c(0.5, 0.25)),  # NA never equal
    list(raw1 = c(NA, NA, NA, NA, NA), raw2 = rep(7, 5), p = c(0.5, 0.25)),
    list(raw1 = rep(0, 6), raw2 = rep(0, 6), p = c(0, 0)))
  for (case in cases) expect_equal(p_of(case$raw1, case$raw2), case$p, info = deparse(case$raw1))
})

test_that("the tests get the raw series whatever value_kind selects", {
  seen <- new.env()
  cb <- callbacks(test_a = function(x, y) { seen$x <- x; seen$y <- y; list(0, 0, 1) })
  s1 <- make_set(60); s2 <- make_set(60)
  for (vk in list(1, 2, NA, TRUE)) {
    suppressWarnings(quiet(call_profile(s1, s2, width = 60, value_kind = vk, cb = cb)))
    expect_identical(seen$x, s1@genome_raw)
    expect_identical(seen$y, s2@genome_raw)
  }
})

test_that("no second set leaves its columns NA and calls no test", {
  called <- FALSE
  cb <- callbacks(test_a = function(x, y) { called <<- TRUE; list(0, 0, 1) })
  s1 <- make_set(c(100, 35))
  without <- quiet(call_profile(s1, NULL, width = 20, cb = cb))
  expect_true(all(is.na(without[, c(8, 10, 12, 14, 16, 17, 18, 19)])))
  expect_false(anyNA(without[, c(1:5, 7, 9, 11, 13, 15)]))
  for (set2 in list(NA, FALSE, 1:3, list())) {
    expect_identical(quiet(call_profile(s1, set2, width = 20, cb = cb)), without)
  }
  expect_false(called)
})
