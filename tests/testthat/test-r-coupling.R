# coupling_factors and add_coupling: argument checks, copy semantics, and the
# entry point's numbers.

test_that("coupling_factors refuses wrong input with the argument's name", {
  w <- rep(1, 10)
  bp <- c(1, 51, 101)
  cases <- list(
    list(quote(coupling_factors("1", bp, w, 50, 1)), "`positions` must be a numeric vector"),
    list(quote(coupling_factors(c(1, NA), bp, w, 50, 1)), "`positions` must hold whole numbers .* element 2 is NA"),
    list(quote(coupling_factors(c(1L, 2L, NA), bp, w, 50, 1)), "`positions` must hold whole numbers .* element 3 is NA"),
    list(quote(coupling_factors(c(1, 2, NaN), bp, w, 50, 1)), "`positions` must hold whole numbers .* element 3 is NaN"),
    list(quote(coupling_factors(1, c(1, -Inf, Inf), w, 50, 1)), "`bin_positions` must hold whole numbers .* element 2 is -Inf"),
    list(quote(coupling_factors(1L, c(1L, NA), w, 50, 1)), "`bin_positions` must hold whole numbers .* element 2 is NA"),
    list(quote(coupling_factors(1.5, bp, w, 50, 1)), "`positions` must hold whole numbers"),
    list(quote(coupling_factors(3e9, bp, w, 50, 1)), "`positions` must hold whole numbers within R's integer range"),
    list(quote(coupling_factors(1, c(1, 2.5), w, 50, 1)), "`bin_positions` must hold whole numbers"),
    list(quote(coupling_factors(1, numeric(), w, 50, 1)), "`bin_positions` must not be empty"),
    list(quote(coupling_factors(1, bp, c(1, NA), 50, 1)), "`weights` must be a numeric vector without NA"),
    list(quote(coupling_factors(1, bp, "w", 50, 1)), "`weights` must be a numeric vector"),
    list(quote(coupling_factors(1, bp, w, 0, 1)), "`bin_size` must be a single whole number at least 1"),
    list(quote(coupling_factors(1, bp, w, 50, -1)), "`reach` must be a single whole number from 0"),
    list(quote(coupling_factors(1, bp, w, 50, NA)), "`reach` must be"),
    list(quote(coupling_factors(1, bp, w, 50, 1, max_distance = 11)), "`max_distance` must be a single whole number from 0 to 10"),
    list(quote(coupling_factors(1, bp, w, 50, 1, cf = c(0, 0))), "`cf` must be a numeric vector with one value per bin, 3"),
    list(quote(coupling_factors(-2147483647L, 2147483647L, w, 50, 1)), "exceeds 2147483647 bases")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("add_coupling refuses wrong sites and bases", {
  s <- genome_set(50, c(chr1 = 500, chr2 = 300), rep(1, 16), rep(1, 16))
  w <- rep(1, 10)
  cases <- list(
    list(quote(add_coupling(1, data.frame(chr = "chr1", pos = 1), w, 1)), "`set` must be a genome_set"),
    list(quote(add_coupling(s, list(chr = "chr1", pos = 1), w, 1)), "`sites` must be a data frame"),
    list(quote(add_coupling(s, data.frame(chr = "chr1"), w, 1)), "`sites` must have the column `pos`"),
    list(quote(add_coupling(s, data.frame(chr = c("chr1", "chrX"), pos = 1), w, 1)),
         "`sites` row 2 has the chromosome \"chrX\", which `set` does not have"),
    list(quote(add_coupling(s, data.frame(chr = "chr1", pos = c(1, NA)), w, 1)), "`sites\\$pos` must hold whole numbers"),
    list(quote(add_coupling(s, data.frame(chr = "chr2", pos = c(NA, 1L)), w, 1)), "`sites\\$pos` must hold whole numbers.* element 1 is NA"),
    list(quote(add_coupling(s, data.frame(chr = "chr1", pos = 1), w, 1, base = 1:3)), "`base` must be a single number or one per bin, 16")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("coupling_factors leaves the caller's vectors alone and matches the entry point", {
  set.seed(3)
  bp <- seq(1, 951, by = 50)
  w <- stats::runif(120)
  cases <- list(
    list(pos = c(500L, 120L, 990L, 500L), reach = 2, max_distance = 120),
    list(pos = c(-1L, -51L, 5000L, 1L), reach = 0, max_distance = 60),
    list(pos = sample(-100:1100, 50), reach = 3, max_distance = 100),
    list(pos = integer(), reach = 1, max_distance = 120),
    list(pos = c(10L, 700L), reach = 1, max_distance = 0)
  )
  for (case in cases) {
    cf <- stats::runif(length(bp))
    alias <- cf
    kept <- cf + 0
    got <- coupling_factors(case$pos, bp, w, 50, case$reach, case$max_distance, cf = cf)
    expect_identical(cf, kept)
    expect_identical(alias, kept)
    direct <- kept + 0
    .Call("coupling", as.integer(case$pos), 50L, as.integer(bp), direct, as.integer(case$reach),
          as.integer(case$max_distance), w, PACKAGE = "TOLVAR")
    expect_identical(got, direct)
    expect_equal(got, coupling_ref(case$pos, 50, bp, kept, case$reach, case$max_distance, w))
  }
  expect_identical(coupling_factors(integer(), bp, w, 50, 1), numeric(length(bp)))
})

test_that("add_coupling adds each chromosome's sites to that chromosome's bins only", {
  s <- genome_set(50, c(chr1 = 500, chr2 = 300), rep(1, 16), rep(1, 16), genome_CF = 0.5)
  before <- s@genome_CF
  w <- 100:1
  sites <- data.frame(chr = c("chr2", "chr1", "chr2"), pos = c(1, 260, 299))
  got <- add_coupling(s, sites, w, reach = 1)
  expect_identical(s@genome_CF, before)
  chr1 <- coupling_ref(260, 50, s@genome_pos[1:10], rep(0.5, 10), 1, 100, w)
  chr2 <- coupling_ref(c(1, 299), 50, s@genome_pos[11:16], rep(0.5, 6), 1, 100, w)
  expect_equal(got@genome_CF, c(chr1, chr2))
  expect_identical(add_coupling(s, sites, w, reach = 1, base = 0)@genome_CF,
                   got@genome_CF - 0.5)
  # Integer positions, as motif_sites gives them, and a chromosome without sites.
  sites$pos <- as.integer(sites$pos)
  expect_identical(add_coupling(s, sites, w, reach = 1)@genome_CF, got@genome_CF)
  only2 <- add_coupling(s, sites[sites$chr == "chr2", ], w, reach = 1)
  expect_identical(only2@genome_CF, c(rep(0.5, 10), chr2))
})
