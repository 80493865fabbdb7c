# The genome_set class and its constructor.

test_that("genome_set fills bin positions and coupling factors, stored as doubles", {
  s <- genome_set(10, c(a = 30, b = 25), genome_raw = 1:6, genome_norm = 6:1)
  expect_true(methods::validObject(s))
  expect_identical(s@chr_names, c("a", "b"))
  # Each bin's first base within its chromosome; chromosome b restarts at 1 and
  # its partial last bin starts at 21.
  expect_identical(s@genome_pos, c(1, 11, 21, 1, 11, 21))
  expect_identical(s@genome_CF, rep(1, 6))
  for (slot in c("chr_lengths", "genome_pos", "genome_raw", "genome_norm", "genome_CF")) {
    expect_type(methods::slot(s, slot), "double")
  }
  expect_identical(genome_set(10, c(30, 25), 1:6, 1:6)@chr_names, c("chr1", "chr2"))
  expect_identical(genome_set(10, 20, 1:2, 1:2, genome_CF = 0.5)@genome_CF, c(0.5, 0.5))
  expect_identical(genome_set(10, 20, 1:2, 1:2, genome_pos = c(5, 15))@genome_pos, c(5, 15))
})

test_that("chromosome_bins and chromosome_offsets follow the bin layout", {
  s <- genome_set(10, c(chr1 = 100, chr2 = 101, chr3 = 5), 1:22, 1:22)
  expect_identical(chromosome_bins(s), c(chr1 = 10, chr2 = 11, chr3 = 1))
  expect_identical(chromosome_offsets(s), c(chr1 = 0, chr2 = 10, chr3 = 21))
  expect_output(show(s), "genome_set: 3 chromosomes, 22 bins of 10 bases")
})

test_that("the one bin geometry agrees with a bin-by-bin walk of every chromosome", {
  # Each chromosome walked base run by base run: a bin starts every bin_size
  # bases from 1 and the last one ends at the chromosome's end.
  walk <- function(lengths, bin_size) {
    starts <- lapply(lengths, function(len) seq(1, len, by = bin_size))
    list(bins = as.double(lengths(starts)), starts = as.double(unlist(starts, use.names = FALSE)))
  }
  set.seed(24)
  cases <- list(list(c(100, 101, 5, 1), 10), list(c(7, 7, 7), 7), list(c(3, 1), 1),
                list(c(2147483647, 5), 1e9), list(sample(1:5000, 40), sample(1:300, 1)))
  for (case in cases) {
    lengths <- as.double(case[[1]])
    bin_size <- case[[2]]
    want <- walk(lengths, bin_size)
    g <- TOLVAR:::bin_geometry(lengths, bin_size, starts = TRUE)
    info <- paste(deparse(case), collapse = "")
    expect_identical(g$bins, want$bins, info = info)
    expect_identical(g$first, c(0, cumsum(want$bins)), info = info)
    expect_identical(g$total, sum(want$bins), info = info)
    expect_identical(g$starts, want$starts, info = info)
    if (sum(want$bins) < 1e6) {
      s <- genome_set(bin_size, lengths, numeric(g$total), numeric(g$total))
      expect_identical(s@genome_pos, want$starts, info = info)
      expect_identical(unname(chromosome_offsets(s)), g$first[seq_along(lengths)], info = info)
    }
  }
})

test_that("the validity method names each broken invariant", {
  good <- genome_set(10, c(chr1 = 30, chr2 = 25), 1:6, 1:6)
  cases <- list(
    list(function(s) { s@bin_size <- 0; s }, "`bin_size` must be a single positive whole number"),
    list(function(s) { s@bin_size <- 2.5; s }, "`bin_size` must be a single positive whole number"),
    list(function(s) { s@bin_size <- c(10, 10); s }, "`bin_size` must be a single"),
    list(function(s) { s@chr_lengths <- c(30, 24.5); s }, "`chr_lengths` must be whole numbers.*chromosome 2 has 24.5"),
    list(function(s) { s@chr_lengths <- c(30, NA); s }, "`chr_lengths` must be whole numbers"),
    list(function(s) { s@chr_lengths <- c(30L, 25L); s }, "`chr_lengths` must be stored as double"),
    list(function(s) { s@chr_names <- "chr1"; s }, "one name per chromosome: 1 names for 2"),
    list(function(s) { s@chr_names <- c("x", "x"); s }, "`chr_names` must be unique"),
    list(function(s) { s@chr_names <- c("x", NA); s }, "must not hold NA or empty names"),
    list(function(s) { s@genome_raw <- 1:6; s }, "`genome_raw` must be stored as double"),
    list(function(s) { s@genome_norm <- c(1, 2); s }, "`genome_norm` must hold one value per bin, 6, not 2"),
    list(function(s) { s@genome_pos <- double(7); s }, "`genome_pos` must hold one value per bin"),
    list(function(s) { s@genome_CF <- double(5); s }, "`genome_CF` must hold one value per bin")
  )
  for (case in cases) {
    expect_error(methods::validObject(case[[1]](good)), case[[2]])
  }
})

test_that("the constructor refuses wrong input with the argument's name", {
  cases <- list(
    list(quote(genome_set(0, 30, 1:3, 1:3)), "`bin_size` must be a single whole number at least 1"),
    list(quote(genome_set("10", 30, 1:3, 1:3)), "`bin_size` must be"),
    list(quote(genome_set(10, "30", 1:3, 1:3)), "`chr_lengths` must be a numeric vector"),
    list(quote(genome_set(10, 0, numeric(), numeric())), "`chr_lengths` must be whole numbers from 1"),
    list(quote(genome_set(10, 30, 1:2, 1:3)), "`genome_raw` must hold one value per bin, 3, not 2"),
    list(quote(genome_set(10, 30, 1:3, letters[1:3])), "`genome_norm` must be a numeric vector"),
    list(quote(genome_set(10, 30, 1:3, 1:3, genome_CF = 1:2)), "`genome_CF` must hold one value per bin"),
    list(quote(genome_set(10, c(30, 30), 1:6, 1:6, chr_names = c("a", "a"))), "`chr_names` must be unique"),
    list(quote(genome_set(10, c(30, 30), 1:6, 1:6, chr_names = "a")), "one name per chromosome")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
