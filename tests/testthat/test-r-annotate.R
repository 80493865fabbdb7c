# annotate_regions: argument checks, chromosome matching, and the entry point's
# hits.

test_that("annotate_regions refuses wrong tables", {
  r <- data.frame(chr = "chr1", start = 10, stop = 20)
  f <- data.frame(chr = "chr1", start = 12, end = 18, name = "g")
  cases <- list(
    list(quote(annotate_regions(as.matrix(r), f)), "`regions` must be a data frame"),
    list(quote(annotate_regions(r, list())), "`features` must be a data frame"),
    list(quote(annotate_regions(r[, -1], f)), "`regions` must have the column `chr`"),
    list(quote(annotate_regions(r, f[, c("chr", "start")])), "`features` must have a column `stop` \\(or `end`\\)"),
    list(quote(annotate_regions(transform(r, start = "10"), f)), "`regions\\$start` must be numeric"),
    list(quote(annotate_regions(r, transform(f, end = "18"))), "`features\\$end` must be numeric"),
    list(quote(annotate_regions(r, f, same_chr = "yes")), "`same_chr` must be TRUE or FALSE"),
    list(quote(annotate_regions(r, f, progress = NULL)), "`progress` must be TRUE or FALSE"),
    list(quote(annotate_regions(r, f, rule = "any")), "`rule` must be one of \"closed\", \"strict\""),
    list(quote(annotate_regions(transform(r, stop = start - 2), f)),
         "row 1 of `regions` has stop 8 before its start 10: with rule = \"closed\""),
    list(quote(annotate_regions(r, rbind(f, transform(f, start = 5, end = 1)))),
         "row 2 of `features` has end 1 before its start 5"),
    list(quote(annotate_regions(r, transform(f, end = 2^53))),
         "the finite coordinates of `features` must lie within")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("annotate_regions reports the entry point's hits with both rows", {
  set.seed(9)
  regions <- data.frame(chr = sample(c("chr1", "chr2"), 30, replace = TRUE),
                        start = sample(1:900, 30))
  regions$stop <- regions$start + sample(0:150, 30)
  features <- data.frame(chr = sample(c("chr1", "chr2", "chr3"), 40, replace = TRUE),
                         start = sample(1:900, 40), name = sprintf("g%02d", 1:40))
  features$end <- features$start + sample(1:200, 40)
  utils::capture.output(direct <- .Call("annotate",
    cbind(0, features$start, features$end, seq_len(40)) + 0,
    cbind(seq_len(30), regions$start, regions$stop) + 0, PACKAGE = "TOLVAR"))

  all <- annotate_regions(regions, features, same_chr = FALSE, rule = "strict", progress = FALSE)
  expect_identical(cbind(as.double(all$region), all$start, all$stop, as.double(all$feature)),
                   direct)
  expect_identical(all$feature_name, features$name[all$feature])
  expect_identical(all$feature_chr, features$chr[all$feature])

  by_chr <- annotate_regions(regions, features, rule = "strict", progress = FALSE)
  same <- regions$chr[direct[, 1]] == features$chr[direct[, 4]]
  expect_identical(cbind(as.double(by_chr$region), as.double(by_chr$feature)),
                   direct[same, c(1, 4), drop = FALSE])
  expect_identical(names(by_chr), c("region", "feature", "chr", "start", "stop",
                                    "feature_start", "feature_name", "feature_stop"))
  expect_identical(by_chr$chr, features$chr[by_chr$feature])

  none <- annotate_regions(regions[0, ], features, progress = FALSE)
  expect_identical(nrow(none), 0L)
  expect_identical(nrow(annotate_regions(regions, features[0, ], same_chr = FALSE,
                                         progress = FALSE)), 0L)
})

test_that("the closed rule pairs what GenomicRanges::findOverlaps pairs", {
  skip_if_not_installed("GenomicRanges")
  # Region 10-20 against features that share its start or end, equal it, touch
  # it, hold it, lie in it, or are points (zero-width) around its ends.
  f <- data.frame(chr = "chr1",
                  start = c(10, 10, 10, 5, 5, 20, 21, 1, 12, 10, 11, 20, 21, 15, 9, 20, 10, 21, 30),
                  stop  = c(20, 30, 12, 10, 9, 25, 30, 100, 15, 9, 10, 19, 20, 14, 9, 20, 10, 20, 40))
  r <- data.frame(chr = c("chr1", "chr1", "chr1", "chr2"), start = c(10, 15, 11, 10),
                  stop = c(20, 14, 10, 20))
  gr <- function(t) GenomicRanges::GRanges(t$chr, IRanges::IRanges(t$start, t$stop))
  oracle <- function(r, f) {
    h <- GenomicRanges::findOverlaps(gr(r), gr(f))
    p <- cbind(region = S4Vectors::queryHits(h), feature = S4Vectors::subjectHits(h))
    p[order(p[, 1], p[, 2]), , drop = FALSE]
  }
  got <- annotate_regions(r, f, progress = FALSE)
  want <- oracle(r, f)
  expect_identical(cbind(region = got$region, feature = got$feature), want)
  # Region 1 (10-20): all but those ending at 9 or starting at 21, the points
  # before base 10 and after base 20, and the far one.
  expect_identical(want[want[, "region"] == 1, "feature"], as.integer(c(1:4, 6, 8, 9, 11, 12, 14, 16, 17)))
  # Swapped, and on random intervals with many ties and points.
  swapped <- annotate_regions(f, r, progress = FALSE)
  expect_identical(cbind(region = swapped$region, feature = swapped$feature), oracle(f, r))
  set.seed(12)
  rand <- function(n) {
    start <- sample(1:60, n, TRUE)
    data.frame(chr = sample(c("a", "b"), n, TRUE), start = start,
               stop = start + sample(c(-1, 0, 0, 1, 2, 5, 10, 30), n, TRUE))
  }
  for (k in 1:5) {
    r <- rand(300)
    f <- rand(250)
    got <- annotate_regions(r, f, progress = FALSE)
    expect_identical(cbind(region = got$region, feature = got$feature), oracle(r, f), info = k)
    # Ignoring chromosomes: the pairs of both chromosomes' coordinates.
    got <- annotate_regions(r, f, same_chr = FALSE, progress = FALSE)
    r$chr <- f$chr <- "a"
    expect_identical(cbind(region = got$region, feature = got$feature), oracle(r, f), info = k)
  }
  # The strict rule is the native one: identical intervals and shared starts drop out.
  s <- annotate_regions(data.frame(chr = "c", start = 10, stop = 20),
                        data.frame(chr = "c", start = c(10, 10, 12), stop = c(20, 15, 25)),
                        rule = "strict", progress = FALSE)
  expect_identical(s$feature, c(2L, 3L))
  # NA coordinates: a region with one overlaps nothing, a feature overlaps by its other end.
  na <- annotate_regions(data.frame(chr = "c", start = c(10, NA), stop = c(20, 20)),
                         data.frame(chr = "c", start = c(20, NA, 21), stop = c(NA, 10, NA)),
                         progress = FALSE)
  expect_identical(cbind(na$region, na$feature), cbind(c(1L, 1L), c(1L, 2L)))
})
