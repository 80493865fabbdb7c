# roi_profile: which bins a region covers. A region covers every bin holding one
# of its bases, on its own chromosome only, compared with a plain-R oracle.

random_genome <- function(bs, n_chr) {
  lens <- sample(c(1, bs, 2 * bs, sample(1:(12 * bs), 6)), n_chr, replace = TRUE)
  names(lens) <- paste0("chr", seq_len(n_chr))
  nb <- sum(ceiling(lens / bs))
  list(s1 = genome_set(bs, lens, stats::rpois(nb, 6), stats::runif(nb), stats::runif(nb, 0.5, 2)),
       s2 = genome_set(bs, lens, stats::rpois(nb, 8), stats::runif(nb)),
       aux = stats::rnorm(nb), lens = lens)
}

# Regions within their chromosomes, many of them at the ends, single bins,
# single bases and fractional coordinates among them.
random_regions <- function(lens, bs, n) {
  chr <- sample(names(lens), n, replace = TRUE)
  len <- lens[chr]
  pick <- function(lo, hi) lo + floor(stats::runif(length(lo)) * (hi - lo + 1))
  start <- pick(1, len)
  stop <- pick(start, len)
  kind <- sample(1:6, n, replace = TRUE)
  stop[kind == 1] <- len[kind == 1]                       # to the chromosome's end
  start[kind == 2] <- 1                                   # from its start
  bin <- (start - 1) %/% bs
  in_bin <- kind == 3                                     # within one bin
  stop[in_bin] <- pmin(len[in_bin], bin[in_bin] * bs + pick(1, bs)[in_bin])
  stop[in_bin] <- pmax(stop[in_bin], start[in_bin])
  whole <- kind == 4
  start[whole] <- 1; stop[whole] <- len[whole]
  frac <- kind == 5
  start[frac] <- start[frac] + 0.7; stop[frac] <- stop[frac] + 0.2
  data.frame(chr = unname(chr), start = unname(start), stop = unname(stop))
}

profile_with <- function(set1, set2, regions, aux, cb, ...) {
  suppressWarnings(roi_profile(set1, set2, regions = regions, aux_values = aux,
                               math = cb$math, variance = cb$variance, test_a = cb$test_a,
                               test_b = cb$test_b, progress = FALSE, ...))
}

test_that("a region covers the bins holding its bases, on its own chromosome", {
  set.seed(61)
  cb <- closure_callbacks()
  for (trial in 1:30) {
    bs <- sample(c(1, 2, 3, 7, 10), 1)
    g <- random_genome(bs, sample(1:4, 1))
    regions <- random_regions(g$lens, bs, 40)
    set2 <- if (trial %% 2 == 0) g$s2
    aux <- if (trial %% 3 == 0) g$aux
    info <- sprintf("trial %d, bin size %d", trial, bs)
    expect_identical(profile_with(g$s1, set2, regions, aux, cb),
                     suppressWarnings(ref_roi_profile(g$s1, set2, regions, aux = aux, cb = cb)),
                     info = info)
  }
})

test_that("the bins of a region and their count, case by case", {
  # Bins hold their global index, so a row's lowest and highest value name its
  # first and last bin.
  s <- genome_set(10, c(chr1 = 100, chr2 = 95, chr3 = 10), as.double(0:20), as.double(0:20))
  regions <- data.frame(
    chr = c("chr1", "chr1", "chr1", "chr2", "chr2", "chr2", "chr3", "chr1", "chr2"),
    start = c(91, 11, 1, 1, 91, 85, 1, 5, 95),
    stop = c(100, 65, 100, 95, 95, 94.9, 10, 6, 95))
  m <- roi_profile(s, regions = regions, math = function(x) min(x),
                   variance = function(x) max(x), progress = FALSE)
  g <- ref_region_ranges(s, regions)
  expect_identical(unname(m[, "bins"]), g$last - g$first + 1)
  expect_identical(unname(m[, "norm1"]), g$first)
  expect_identical(unname(m[, "variance1"]), g$last)
  expect_identical(unname(m[, c("start", "stop")]), cbind(trunc(regions$start), trunc(regions$stop)))
  # chr1:91-100 is chr1's last bin alone, and chr2's 91-95 its last, partial bin.
  expect_identical(unname(m[c(1, 5), "bins"]), c(1, 1))
  expect_identical(unname(m[1, "norm1"]), 9)
  # On a genome whose last chromosome it is, the same region is profiled alike.
  last <- genome_set(10, c(chr2 = 50, chr1 = 100), as.double(0:14), as.double(0:14))
  m2 <- roi_profile(last, regions = regions[1, ], math = function(x) min(x), progress = FALSE)
  expect_identical(unname(m2[, c("bins", "norm1")]), c(1, 14))
})

test_that("regions reaching outside their chromosome are refused, those inside never", {
  set.seed(62)
  for (bs in c(1, 2, 10)) {
    g <- random_genome(bs, 3)
    for (chr in names(g$lens)) {
      len <- g$lens[[chr]]
      outside <- data.frame(chr = chr, start = c(0, 1, -5), stop = c(len, len + 1, 2))
      for (k in seq_len(nrow(outside))) {
        expect_error(roi_profile(g$s1, regions = outside[k, ], progress = FALSE),
                     "lies outside its chromosome", info = paste(bs, chr, k))
      }
      inside <- data.frame(chr = chr, start = c(1, 1, len, max(1, len - 1)),
                           stop = c(len, 1, len, len))
      m <- roi_profile(g$s1, regions = inside, progress = FALSE)
      ref <- ref_region_ranges(g$s1, inside)
      expect_identical(unname(m[, "bins"]), ref$last - ref$first + 1, info = paste(bs, chr))
    }
  }
})

test_that("positions that are not bins' first bases do not move a region's bins", {
  set.seed(63)
  cb <- closure_callbacks()
  for (bs in c(1, 2, 5)) {
    g <- random_genome(bs, 3)
    regions <- random_regions(g$lens, bs, 60)
    want <- suppressWarnings(ref_roi_profile(g$s1, g$s2, regions, aux = g$aux, cb = cb))
    for (pos in list(g$s1@genome_pos - 1, rev(g$s1@genome_pos), rep(NaN, length(g$aux)),
                     rep(1, length(g$aux)))) {
      odd <- g$s1
      odd@genome_pos <- pos
      expect_identical(profile_with(odd, g$s2, regions, g$aux, cb), want, info = bs)
    }
  }
})

test_that("parallel region profiles take the same bins as serial ones", {
  skip_if_not_installed("BiocParallel")
  set.seed(64)
  cb <- closure_callbacks()
  multi <- BiocParallel::MulticoreParam(2)
  for (bs in c(1, 2, 3, 10)) {
    g <- random_genome(bs, 4)
    regions <- random_regions(g$lens, bs, 50)
    regions$chr[c(3, 17)] <- NA
    serial <- profile_with(g$s1, g$s2, regions, g$aux, cb)
    expect_identical(profile_with(g$s1, g$s2, regions, g$aux, cb, BPPARAM = multi), serial,
                     info = bs)
    expect_identical(serial, suppressWarnings(ref_roi_profile(g$s1, g$s2, regions, aux = g$aux,
                                                              cb = cb)), info = bs)
  }
})

test_that("a region at a chromosome's end summarises that chromosome's bins alone", {
  for (lens in list(c(chr1 = 100, chr2 = 100), c(chr2 = 100, chr1 = 100))) {
    s <- genome_set(10, lens, as.double(1:20), as.double(1:20))
    m <- roi_profile(s, regions = data.frame(chr = "chr1", start = 91, stop = 100),
                     progress = FALSE)
    last_bin <- match("chr1", names(lens)) * 10
    expect_identical(unname(m[, c("bins", "raw1", "norm1")]), c(1, last_bin, last_bin),
                     info = paste(names(lens), collapse = " "))
  }
})
