# Windows per chromosome: the rule in R (windows_per_chromosome()) and in the
# native code (window_count() of src/base/tiling.h) give the same windows, on
# chromosomes shorter than a window, fitting the steps exactly, and with
# steps longer than the windows.

lens <- c(one = 1, short = 49, fifty = 50, more = 51, near = 99, exact = 100, over = 101,
          long = 1234)

test_that("window_profile tiles every chromosome as R's rule says", {
  set <- genome_set(1, lens, as.double(seq_len(sum(lens)) %% 7), rep(1, sum(lens)))
  for (tiling in list(c(width = 50, step = 50), c(width = 150, step = 50),
                      c(width = 30, step = 50), c(width = 200, step = 7), c(width = 1, step = 1))) {
    p <- window_profile(set, width = tiling[["width"]], step = tiling[["step"]], progress = FALSE)
    want <- TOLVAR:::windows_per_chromosome(lens, tiling[["step"]])
    info <- paste(names(tiling), tiling, collapse = " ")
    expect_identical(as.vector(tabulate(p[, "chr"], length(lens))), as.integer(want), info = info)
    starts <- unlist(lapply(want, function(n) 1 + (seq_len(n) - 1) * tiling[["step"]]))
    expect_identical(unname(p[, "start"]), unname(starts), info = info)
  }
})

test_that("window_counts tiles windows and background bins as R's rule says", {
  skip_if_not_installed("SummarizedExperiment")
  set.seed(40)
  d <- tempfile("tiling")
  dir.create(d)
  bam <- write_bam(random_reads(60, lens["long"]), lens, file.path(d, "t.bam"))
  for (tiling in list(c(width = 50, spacing = 50, background = 100),
                      c(width = 150, spacing = 50, background = 49),
                      c(width = 30, spacing = 50, background = 1234),
                      c(width = 1, spacing = 1, background = 1))) {
    x <- window_counts(bam, width = tiling[["width"]], spacing = tiling[["spacing"]],
                       background = tiling[["background"]], min_count = 0, progress = FALSE)
    info <- paste(names(tiling), tiling, collapse = " ")
    seqs <- as.character(GenomicRanges::seqnames(SummarizedExperiment::rowRanges(x)))
    want <- TOLVAR:::windows_per_chromosome(lens, tiling[["spacing"]])
    expect_identical(as.vector(table(factor(seqs, names(lens)))), as.integer(want), info = info)
    starts <- unlist(lapply(want, function(n) 1 + (seq_len(n) - 1) * tiling[["spacing"]]))
    expect_identical(GenomicRanges::start(SummarizedExperiment::rowRanges(x)),
                     as.integer(starts), info = info)
    bg <- SummarizedExperiment::rowRanges(S4Vectors::metadata(x)$background)
    bg_want <- TOLVAR:::windows_per_chromosome(lens, tiling[["background"]])
    expect_identical(as.vector(table(factor(as.character(GenomicRanges::seqnames(bg)), names(lens)))),
                     as.integer(bg_want), info = info)
  }
  # No chromosome, no window.
  expect_identical(TOLVAR:::windows_per_chromosome(c(0, 1, 2), 5), c(0, 1, 1))
})
