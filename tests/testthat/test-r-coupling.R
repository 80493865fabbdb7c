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

# The genome-wide pass against the plain-R sums made chromosome by chromosome:
# sites at both ends of chromosomes and past them, in no order of chromosome,
# repeated, a chromosome of one bin and one without sites, reach 0, weights
# that are 0, and max_distance 0.
test_that("add_coupling sums a genome's sites as the plain-R reference does chromosome by chromosome", {
  set.seed(11)
  lens <- c(chrA = 1234, chrB = 40, chrC = 2050, chrD = 777, chrE = 999)
  bs <- 50
  nb <- ceiling(lens / bs)
  n <- sum(nb)
  first <- c(0, cumsum(nb))
  # Positions as a set may record them: not always its bins' first bases.
  gp <- unlist(lapply(nb, function(k) (seq_len(k) - 1) * bs + 1 + sample(0:3, k, TRUE)),
               use.names = FALSE)
  s <- genome_set(bs, lens, rep(1, n), rep(1, n), genome_CF = stats::runif(n), genome_pos = gp)
  ends <- unlist(lapply(names(lens), function(ch) c(1, 2, bs, lens[[ch]], lens[[ch]] - 1)))
  sites <- data.frame(
    chr = c(rep(names(lens), each = 5), sample(names(lens)[-4], 400, TRUE)),
    pos = c(ends, sample(-60:2200, 400, TRUE)))
  sites <- sites[sites$chr != "chrD", ]
  sites <- rbind(sites, sites[1:30, ])[sample(nrow(sites) + 30), ]
  reference <- function(base, w, reach, max_distance) {
    cf <- rep_len(as.double(base), n)
    for (k in seq_along(lens)) {
      idx <- first[k] + seq_len(nb[k])
      here <- sites$pos[sites$chr == names(lens)[k]]
      cf[idx] <- coupling_ref(here, bs, gp[idx], cf[idx], reach, max_distance, w)
    }
    cf
  }
  w <- stats::runif(160)
  w[c(1, 40:60)] <- 0
  cases <- list(
    list(w = w, reach = 2, max_distance = 160, base = s@genome_CF),
    list(w = w, reach = 0, max_distance = 75, base = 0),
    list(w = w, reach = 5, max_distance = 120, base = 2.5),
    list(w = numeric(160), reach = 1, max_distance = 160, base = s@genome_CF),
    list(w = w, reach = 3, max_distance = 0, base = s@genome_CF)
  )
  for (case in cases) {
    got <- add_coupling(s, sites, case$w, reach = case$reach, max_distance = case$max_distance,
                        base = case$base)
    want <- reference(case$base, case$w, case$reach, case$max_distance)
    expect_identical(got@genome_CF, want)
    # The chromosome without sites keeps its base.
    d <- first[4] + seq_len(nb[4])
    expect_identical(got@genome_CF[d], rep_len(as.double(case$base), n)[d])
  }
  # The same sums whatever the order of the chromosomes among the sites.
  shuffled <- sites[order(sites$chr, decreasing = TRUE), ]
  expect_identical(add_coupling(s, shuffled, w, reach = 2)@genome_CF,
                   add_coupling(s, sites[order(sites$chr), ], w, reach = 2)@genome_CF)
  # Integer positions and factor chromosomes, as motif_sites may give them.
  fs <- data.frame(chr = factor(sites$chr, levels = rev(names(lens))), pos = as.integer(sites$pos))
  expect_identical(add_coupling(s, fs, w, reach = 2)@genome_CF,
                   add_coupling(s, sites, w, reach = 2)@genome_CF)
  expect_identical(add_coupling(s, sites[0, ], w, reach = 2)@genome_CF, s@genome_CF)
})

test_that("add_coupling refuses bin positions and distances the library cannot take", {
  lens <- c(chr1 = 500, chr2 = 300)
  gp <- c(seq(1, 451, by = 50), seq(1, 251, by = 50))
  bad <- function(at, value) {
    gp[at] <- value
    genome_set(50, lens, rep(1, 16), rep(1, 16), genome_pos = gp)
  }
  one <- data.frame(chr = "chr2", pos = 10)
  cases <- list(
    list(bad(13, NA), one, "`set@genome_pos` must hold whole numbers.*bin 3 of chromosome \"chr2\" \\(element 13\\) is NA"),
    list(bad(11, 2.5), one, "bin 1 of chromosome \"chr2\" \\(element 11\\) is 2.5"),
    list(bad(16, 3e9), one, "bin 6 of chromosome \"chr2\" \\(element 16\\) is 3e\\+09"),
    list(bad(16, 2e9), data.frame(chr = "chr2", pos = -2e9),
         "the distance between `sites` on \"chr2\" and the bins of `set` exceeds"),
    list(bad(1, 1), data.frame(chr = "chr1", pos = -.Machine$integer.max),
         "the distance between `sites` on \"chr1\"")
  )
  for (case in cases) {
    expect_error(add_coupling(case[[1]], case[[2]], rep(1, 10), reach = 1),
                 paste0("^add_coupling: .*", case[[3]]))
  }
  # A broken position on a chromosome without sites is never read.
  s <- bad(3, NA)
  got <- add_coupling(s, one, 10:1, reach = 1, base = 0)
  expect_identical(got@genome_CF[11:16],
                   coupling_ref(10, 50, gp[11:16], numeric(6), 1, 10, 10:1))
  expect_error(add_coupling(bad(1, 1), one, c(1, NA), reach = 1), "^add_coupling: `weights` must be")
  expect_error(add_coupling(bad(1, 1), one, 1:3, reach = -1), "^add_coupling: `reach`")
  expect_error(add_coupling(bad(1, 1), one, 1:3, reach = 1, max_distance = 4),
               "^add_coupling: `max_distance`")
})
