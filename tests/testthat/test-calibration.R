# calibration is a .C routine: it gets copies of the vectors and writes its
# results into the copies of `means` and `key_out`, which .C hands back.

call_calibration <- function(max_key, keys, values, entry_count = length(keys),
                             means = double(max(max_key + 1, 0)),
                             key_out = integer(max(max_key + 1, 0)), NAOK = FALSE) {
  res <- .C("calibration", max_key = as.integer(max_key), keys = as.integer(keys), 0L,
            values = as.integer(values), entry_count = as.integer(entry_count),
            means = as.double(means), key_out = as.integer(key_out), NAOK = NAOK,
            PACKAGE = "TOLVAR")
  res[c("means", "key_out")]
}

# The per-key rescan, step by step, with integer sums.
calibration_ref <- function(max_key, keys, values, entry_count = length(keys),
                            means = double(max(max_key + 1, 0)),
                            key_out = integer(max(max_key + 1, 0))) {
  if (max_key < 0) return(list(means = means, key_out = key_out))
  for (k in 0:max_key) {
    count <- 0L
    s <- 0L
    if (entry_count >= 1) {
      for (t in seq_len(entry_count)) {
        if (keys[t] == k) {
          count <- count + 1L
          s <- s + values[t]
        }
      }
    }
    if (count >= 1) {
      means[k + 1] <- s / count
      key_out[k + 1] <- as.integer(k)
    } else {
      means[k + 1] <- max_key + 5
      key_out[k + 1] <- as.integer(max_key + 5)
    }
  }
  list(means = means, key_out = key_out)
}

test_that("means per key, with the marker max_key + 5 for keys without entries", {
  cases <- list(
    list(what = "worked example", m = 2, keys = c(0, 2, 2), values = c(4, 1, 2),
         means = c(4, 7, 1.5), key_out = c(0L, 7L, 2L)),
    list(what = "means are not rounded", m = 1, keys = c(1, 0, 1, 0), values = c(1, -3, 2, 2),
         means = c(-0.5, 1.5), key_out = 0:1),
    list(what = "keys outside 0..M never match", m = 1, keys = c(-1, 2, 1, 7), values = 1:4,
         means = c(6, 3), key_out = c(6L, 1L)),
    list(what = "no entries", m = 3, keys = integer(), values = integer(),
         means = rep(8, 4), key_out = rep(8L, 4)),
    list(what = "key 0 is an ordinary key", m = 0, keys = c(0, 0, 0), values = c(5, 6, 10),
         means = 7, key_out = 0L)
  )
  for (cs in cases) {
    expect_identical(call_calibration(cs$m, cs$keys, cs$values),
                     list(means = cs$means, key_out = cs$key_out), label = cs$what)
  }
})

test_that("entry_count decides how many entries are read", {
  keys <- c(0L, 1L, 1L, 2L)
  values <- c(10L, 20L, 40L, 80L)
  for (n in c(-3L, 0L)) {
    expect_identical(call_calibration(2, keys, values, entry_count = n),
                     list(means = rep(7, 3), key_out = rep(7L, 3)), label = n)
  }
  expect_identical(call_calibration(2, keys, values, entry_count = 2L),
                   list(means = c(10, 20, 7), key_out = c(0L, 1L, 7L)))
})

test_that("outputs are written for keys 0 to M only, and not at all for a negative M", {
  untouched <- list(means = c(9.5, -1, 3), key_out = c(4L, 5L, 6L))
  expect_identical(call_calibration(-1, 0:2, 1:3, means = untouched$means,
                                    key_out = untouched$key_out), untouched)
  expect_identical(call_calibration(0, c(0L, 1L), c(3L, 4L), means = untouched$means,
                                    key_out = untouched$key_out),
                   list(means = c(3, -1, 3), key_out = c(0L, 5L, 6L)))
})

test_that("random entries give what the per-key rescan gives", {
  set.seed(41)
  for (trial in 1:40) {
    m <- sample(c(0:12, 40), 1)
    n <- sample(0:200, 1)
    keys <- sample(-2:(m + 3), n, replace = TRUE)
    values <- sample(-1000:1000, n, replace = TRUE)
    count <- if (trial %% 7 == 0) sample(0:n, 1) else n
    expect_identical(call_calibration(m, keys, values, entry_count = count),
                     calibration_ref(m, keys, values, entry_count = count),
                     label = sprintf("trial %d", trial))
  }
})

test_that("sums beyond the 32-bit range give the exact mean", {
  big <- .Machine$integer.max
  res <- call_calibration(1, c(1L, 1L, 1L, 0L, 0L), c(big, big, big - 3L, -big, -big))
  expect_identical(res, list(means = c(-big, big - 1), key_out = 0:1))
})

test_that("with NAOK an NA value makes its key's mean NA and an NA key matches nothing", {
  res <- call_calibration(2, c(0L, 0L, NA, 1L), c(1L, NA, 5L, 4L), NAOK = TRUE)
  expect_identical(res, list(means = c(NA, 4, 7), key_out = c(0L, 1L, 7L)))
})
