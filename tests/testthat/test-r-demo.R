# The demo and its example data.

test_that("tolvar_example is deterministic and leaves the caller's random stream alone", {
  set.seed(1)
  before <- .Random.seed
  a <- tolvar_example()
  expect_identical(.Random.seed, before)
  expect_identical(a, tolvar_example())
  expect_false(identical(a$set2@genome_raw, tolvar_example(seed = 2)$set2@genome_raw))
  expect_true(methods::validObject(a$set1))
  expect_identical(a$set1@chr_lengths, a$set2@chr_lengths)
})

test_that("tolvar_demo finds the gained region and writes the PNG where asked", {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  out <- utils::capture.output(res <- tolvar_demo(file))
  expect_true(file.exists(file))
  expect_identical(readBin(file, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  expect_match(out[length(out)], normalizePath(file), fixed = TRUE)
  # The windows where sample 2 is significantly higher lie in the gained region.
  prof <- res$profile
  hit <- prof[prof[, "p_test_a"] < 1e-3 & prof[, "ratio"] < 1, , drop = FALSE]
  expect_gt(nrow(hit), 0)
  d <- res$example$differential
  expect_true(all(hit[, "chr"] == 1 & hit[, "stop"] >= d$start & hit[, "start"] <= d$stop))
  expect_true("gene04" %in% res$annotation$feature_name)
  expect_error(tolvar_demo(file = NA), "`file` must be the path of the PNG to write")
})
