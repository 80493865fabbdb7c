# Long native loops give control back to R: a time limit, which R enforces at
# the same checkpoints as a user interrupt, must end each of them early with
# R's error, and the session goes on. Under the sanitizers and valgrind this is
# also the check that jumping out of a loop leaves nothing behind.

interrupted <- function(expr) {
  sink(nullfile()); on.exit(sink())
  setTimeLimit(elapsed = 0.05, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  tryCatch({ force(expr); "finished" }, error = function(e) conditionMessage(e))
}

test_that("coupling, annotate and profile stop at a time limit and the next call works", {
  set.seed(5)
  n <- 1e5
  bins <- as.integer(seq(0, by = 50, length.out = n))
  # Every position scans every bin: about 1e10 distance tests.
  res <- interrupted(.Call("coupling", as.integer(runif(1e5, 0, 5e6)), 50L, bins, numeric(n),
                           .Machine$integer.max, 100L, runif(100), PACKAGE = "TOLVAR"))
  expect_match(res, "time limit")

  starts <- runif(2e6, 0, 1e9)
  features <- cbind(0, starts, starts + runif(2e6, 0, 2e4), seq_len(2e6))
  regions <- cbind(seq_len(2e6), starts[2e6:1], starts[2e6:1] + 1e4)
  res <- interrupted(.Call("annotate", features, regions, PACKAGE = "TOLVAR"))
  expect_match(res, "time limit")

  s1 <- make_set(2e7, 10)
  res <- interrupted(call_profile(s1, NULL, width = 10))
  expect_match(res, "time limit")

  small <- make_set(c(100, 50))
  expect_identical(quiet(call_profile(small, NULL, width = 20)),
                   ref_profile(small, NULL, width = 20))
})
