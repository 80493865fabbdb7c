# as_granges and GRanges as the regions of roi_profile and annotate_regions.

skip_if_not_installed("GenomicRanges")

granges_fixture <- function(seed = 3, lens = c(chrA = 3000, chrB = 2000, chrC = 1550)) {
  set.seed(seed)
  nb <- sum(ceiling(lens / 100))
  list(s1 = genome_set(100, lens, stats::rpois(nb, 20), stats::runif(nb), stats::runif(nb, 0.5, 2)),
       s2 = genome_set(100, lens, stats::rpois(nb, 24), stats::runif(nb)))
}

# The statistics of a profile, whether it comes as a matrix or a data frame.
stats_of <- function(p) as.matrix(as.data.frame(p)[, stats_columns[-(1:3)]])

test_that("a window profile becomes ranges with the set's Seqinfo and its statistics", {
  f <- granges_fixture()
  p <- suppressWarnings(window_profile(f$s1, f$s2, width = 500, step = 200, progress = FALSE))
  gr <- as_granges(p, f$s1, genome = "toy1")
  si <- GenomeInfoDb::seqinfo(gr)
  expect_identical(GenomeInfoDb::seqnames(si), f$s1@chr_names)
  expect_identical(as.double(GenomeInfoDb::seqlengths(si)), f$s1@chr_lengths)
  expect_identical(unname(GenomeInfoDb::genome(si)), rep("toy1", 3))
  expect_identical(as.character(GenomicRanges::seqnames(gr)), f$s1@chr_names[p[, "chr"]])
  expect_identical(as.double(GenomicRanges::start(gr)), p[, "start"])
  expect_identical(as.double(GenomicRanges::end(gr)), p[, "stop"])
  expect_true(all(as.character(GenomicRanges::strand(gr)) == "*"))
  meta <- as.matrix(as.data.frame(S4Vectors::mcols(gr)))
  expect_identical(colnames(meta), stats_columns[-(1:3)])
  expect_identical(unname(meta), unname(p[, -(1:3)]))
  # A GRanges is returned as it is.
  expect_identical(as_granges(gr), gr)
})

test_that("region tables with names, strands and extra columns keep them", {
  f <- granges_fixture()
  tab <- data.frame(chr = c("chrB", "chrA", "chrB"), start = c(101, 1, 1501),
                    end = c(400, 900, 2000), strand = c("-", "+", "*"),
                    name = c("g1", "g2", "g3"), score = c(1.5, NA, 3))
  gr <- as_granges(tab)
  expect_identical(GenomeInfoDb::seqlevels(gr), c("chrB", "chrA"))
  expect_true(all(is.na(GenomeInfoDb::seqlengths(gr))))
  expect_identical(as.character(GenomicRanges::strand(gr)), tab$strand)
  expect_identical(gr$name, tab$name)
  expect_identical(gr$score, tab$score)
  expect_identical(GenomicRanges::width(gr), as.integer(tab$end - tab$start + 1))
  expect_identical(as_granges(transform(tab, stop = end)), gr)
  # With the set, its chromosomes in its order; factors keep their levels.
  expect_identical(GenomeInfoDb::seqlevels(as_granges(tab, f$s1)), f$s1@chr_names)
  tab$chr <- factor(tab$chr, levels = c("chrC", "chrB", "chrA"))
  expect_identical(GenomeInfoDb::seqlevels(as_granges(tab)), c("chrC", "chrB", "chrA"))
})

test_that("rows a GRanges cannot hold are left out with a warning; one-base rows stay", {
  f <- granges_fixture()
  regions <- data.frame(chr = c("chrA", NA, "chrB", "chrC", "chrA", "chrA"),
                        start = c(1, 1, 500, 300, 700, NA),
                        stop = c(450, 40, 500, 100, 699, 800))
  p <- suppressWarnings(roi_profile(f$s1, regions = regions, progress = FALSE))
  p <- as.data.frame(p)
  p$chr <- regions$chr
  expect_warning(gr <- as_granges(p, f$s1), "3 rows left out \\(first: row 2\\)")
  expect_identical(as.double(GenomicRanges::start(gr)), c(1, 500, 700))
  expect_identical(GenomicRanges::width(gr), c(450L, 1L, 0L))
  expect_true(all(is.na(gr$bins[-1])))
  expect_identical(gr$raw1[1], p$raw1[1])
})

test_that("as_granges refuses what it cannot name or hold", {
  f <- granges_fixture()
  p <- window_profile(f$s1, width = 500, progress = FALSE)
  odd <- p
  odd[2, "chr"] <- 4
  tab <- data.frame(chr = "chrZ", start = 1, stop = 10)
  cases <- list(
    list(quote(as_granges(p)), "numeric\\).*pass that set as `set`"),
    list(quote(as_granges(odd, f$s1)), "row 2 of `x` has chromosome 4, but `set` has 3 chromosomes"),
    list(quote(as_granges(tab, f$s1)), "row 1 of `x` is on the chromosome \"chrZ\", which `set` does not have"),
    list(quote(as_granges(transform(tab, width = 3))), "`x` has a column `width`"),
    list(quote(as_granges(transform(tab, end = 11))), "`x` has a column `end`"),
    list(quote(as_granges(transform(tab, strand = "x"))), "`x\\$strand` must hold"),
    list(quote(as_granges(list(1))), "`x` must be a profile matrix or a data frame"),
    list(quote(as_granges(unname(p), f$s1)), "it has no column names"),
    list(quote(as_granges(tab, genome = 3)), "`genome` must be a single name or NA")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("a GRanges goes into roi_profile as its table would, strand ignored", {
  f <- granges_fixture()
  set.seed(5)
  n <- 40
  chr <- sample(f$s1@chr_names, n, replace = TRUE)
  len <- f$s1@chr_lengths[match(chr, f$s1@chr_names)]
  start <- floor(stats::runif(n, 1, len - 300))
  stop <- start + sample(0:299, n, replace = TRUE)
  tab <- data.frame(chr = chr, start = start, stop = stop)
  gr <- GenomicRanges::GRanges(chr, IRanges::IRanges(start, stop),
                               strand = sample(c("+", "-", "*"), n, replace = TRUE))
  want <- suppressWarnings(roi_profile(f$s1, f$s2, regions = tab, progress = FALSE))
  got <- suppressWarnings(roi_profile(f$s1, f$s2, regions = gr, progress = FALSE))
  expect_identical(got, want)

  # Windows turned into ranges and profiled as regions give the windows'
  # statistics again, the clipped windows at the chromosome ends included.
  w <- granges_fixture(lens = c(chrA = 3000, chrB = 2050, chrC = 1601))
  p <- suppressWarnings(window_profile(w$s1, w$s2, width = 500, step = 300, progress = FALSE))
  back <- suppressWarnings(roi_profile(w$s1, w$s2, regions = as_granges(p, w$s1),
                                       progress = FALSE))
  expect_identical(stats_of(back), stats_of(p))

  other <- GenomicRanges::GRanges(c("chrA", "chrQ"), IRanges::IRanges(c(1, 1), c(50, 50)))
  expect_error(roi_profile(f$s1, regions = other, progress = FALSE),
               "`regions` row 2 has the chromosome \"chrQ\", which `set1` does not have")
  wrong <- GenomicRanges::GRanges("chrA", IRanges::IRanges(1, 50),
                                  seqinfo = GenomeInfoDb::Seqinfo("chrA", 3100))
  expect_error(roi_profile(f$s1, regions = wrong, progress = FALSE),
               "`regions` gives chrA a length of 3100 bases, but the genome set has 3000")
})

test_that("GRanges serve as regions and features of annotate_regions", {
  set.seed(8)
  make <- function(n, name = FALSE) {
    chr <- sample(c("chr1", "chr2"), n, replace = TRUE)
    start <- as.double(sample(1:900, n))
    tab <- data.frame(chr = chr, start = start, stop = start + sample(0:150, n, replace = TRUE))
    if (name) tab$name <- sprintf("f%02d", seq_len(n))
    tab
  }
  regions <- make(25)
  features <- make(30, name = TRUE)
  as_gr <- function(tab) {
    gr <- GenomicRanges::GRanges(tab$chr, IRanges::IRanges(tab$start, tab$stop), strand = "-")
    if (!is.null(tab$name)) gr$name <- tab$name
    gr
  }
  want <- annotate_regions(regions, features, progress = FALSE)
  expect_gt(nrow(want), 0)
  expect_identical(annotate_regions(as_gr(regions), as_gr(features), progress = FALSE), want)
  expect_identical(annotate_regions(regions, as_gr(features), progress = FALSE), want)
  expect_identical(annotate_regions(as_gr(regions), features, progress = FALSE), want)
})
