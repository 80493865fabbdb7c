# Region-of-interest profiles: chromosome lookup, bin ranges, invalid regions,
# console output.

# Bin count, first and last global bin of each row (see range_callbacks).
bins_of <- function(m) unname(m[, c("bins", "norm1", "variance1"), drop = FALSE])
with_names <- function(m) { colnames(m) <- record_names; m }

test_that("regions map to bin ranges as in the worked example", {
  # Chromosome 3 starts at global bin 200; positions are each bin's first base.
  s1 <- indexed_set(c(5000, 5000, 1000), 50)
  rois <- rbind(c(3, 1, 500), c(3, 51, 150), c(3, 75, 150), c(3, 75, 90))
  m <- with_names(quiet(call_roiprofile(s1, NULL, rois, chr_ids = c(1, 2, 3),
                                        chr_offsets = c(100L, 200L, 220L), cb = range_callbacks)))
  expect_equal(bins_of(m), rbind(c(10, 200, 209), c(2, 201, 202), c(2, 202, 203),
                                 c(0, -99, -99)))
  expect_equal(m[, "chr"], rep(3, 4))
  expect_equal(m[, c("start", "stop")], rois[, 2:3], ignore_attr = TRUE)
})

test_that("lookup uses the first matching identifier and offset 0 for the first chromosome", {
  s1 <- indexed_set(c(100, 100), 10)
  # The first chromosome reads no offset: an empty chr_offsets serves one chromosome.
  m <- quiet(call_roiprofile(s1, NULL, rbind(c(7, 11, 41)), chr_ids = 7, chr_offsets = integer(),
                             cb = range_callbacks))
  expect_equal(bins_of(with_names(m)), rbind(c(4, 1, 4)))
  m <- quiet(call_roiprofile(s1, NULL, rbind(c(5, 11, 41)), chr_ids = c(7, 5, 5),
                             chr_offsets = c(10L, 20L, 20L), cb = range_callbacks))
  expect_equal(bins_of(with_names(m)), rbind(c(4, 11, 14)))
})

test_that("regions that cannot be analysed give NA rows without evaluating anything", {
  s1 <- make_set(c(100, 100))
  calls <- 0
  cb <- callbacks(math = function(x) { calls <<- calls + 1; 1 })
  rois <- rbind(c(NA, 11, 41), c(1, 100.2, 100.9), c(2, 50, 20), c(1, 30, 30), c(2, 10.7, 50.2))
  m <- quiet(call_roiprofile(s1, NULL, rois, chr_ids = c(1, 2), chr_offsets = 10L, cb = cb))
  expect_equal(m[, 1:3], rbind(c(NA, 11, 41), c(1, 100, 100), c(2, 50, 20), c(1, 30, 30),
                               c(2, 10, 50)))
  expect_true(all(is.na(m[1:4, 4:19])))
  expect_equal(calls, 3)  # math on cf, raw1 and norm1 of the one valid region
  expect_false(anyNA(m[5, c(4, 5, 7, 9, 11, 13, 15)]))
})

test_that("coordinates that are no 32-bit integers give NA coordinates and no analysis", {
  s1 <- make_set(100)
  rois <- rbind(c(1, NA, 50), c(1, 1, Inf), c(1, -3e9, 50), c(1, NaN, 50))
  m <- quiet(call_roiprofile(s1, NULL, rois, chr_ids = 1, chr_offsets = integer()))
  expect_true(all(is.na(m[, 4:19])))
  expect_equal(m[, 2:3], rbind(c(NA, 50), c(1, NA), c(NA, 50), c(NA, 50)))
})

test_that("the console shows one line per region, a last one and a newline", {
  s1 <- make_set(c(100, 100))
  rois <- rbind(c(1, 1, 50), c(NA, 1, 50), c(2, 11, 91))
  out <- console_of(call_roiprofile(s1, NULL, rois, chr_ids = c(1, 2), chr_offsets = 10L))
  expect_identical(out, "Analysed 0 / 3 \rAnalysed 1 / 3 \rAnalysed 2 / 3 \rAnalysed 3 / 3 \r")
  expect_identical(capture.output(call_roiprofile(s1, NULL, matrix(numeric(), 0, 3), 1,
                                                  integer()))[1],
                   "Analysed 0 / 0 \r")
  m <- quiet(call_roiprofile(s1, NULL, matrix(numeric(), 0, 3), 1, integer()))
  expect_identical(dim(m), c(0L, 19L))
})

test_that("a math that is no function fails at the first region that reaches the statistics", {
  s1 <- make_set(100)
  cb <- callbacks(math = "mean")
  rois <- rbind(c(NA, 1, 50), c(1, 30, 20), c(1, 1, 50))
  out <- capture.output(
    expect_error(call_roiprofile(s1, NULL, rois, chr_ids = 1, chr_offsets = integer(), cb = cb),
                 "^math should be function$"))
  expect_identical(paste(out, collapse = ""), "Analysed 0 / 3 \rAnalysed 1 / 3 \rAnalysed 2 / 3 \r")
  # No region reaches the statistics: no error.
  m <- quiet(call_roiprofile(s1, NULL, rois[1:2, ], chr_ids = 1, chr_offsets = integer(), cb = cb))
  expect_true(all(is.na(m[, 4:19])))
})

test_that("a region ending at the genome's last base ends where it would between chromosomes", {
  # Both chromosomes' lengths are whole bins, so each stop points at the bin
  # after its chromosome: the next chromosome's first, or none after the last.
  s1 <- indexed_set(c(100, 60), 10)
  rois <- rbind(c(1, 1, 100), c(2, 1, 60), c(2, 31, 60))
  m <- with_names(quiet(call_roiprofile(s1, NULL, rois, chr_ids = c(1, 2), chr_offsets = 10L,
                                        cb = range_callbacks)))
  expect_equal(bins_of(m), rbind(c(10, 0, 9), c(6, 10, 15), c(3, 13, 15)))
})

test_that("regions outside the genome set or on unknown chromosomes are refused by row", {
  s1 <- make_set(c(100, 100))
  cases <- list(
    list(roi = c(3, 1, 50), msg = "chromosome 3 of row 2 of `rois` is not in `chr_ids`"),
    list(roi = c(NaN, 1, 50), msg = "row 2 of `rois` is not in `chr_ids`"),
    list(roi = c(2, 1, 500), msg = "row 2 of `rois` lies outside"),
    list(roi = c(1, -500, 50), msg = "row 2 of `rois` lies outside"),
    list(roi = c(2, 200, 300), msg = "row 2 of `rois` lies outside"))
  for (case in cases) {
    rois <- rbind(c(1, 1, 50), case$roi)
    out <- capture.output(expect_error(
      call_roiprofile(s1, NULL, rois, chr_ids = c(1, 2), chr_offsets = 10L), case$msg,
      fixed = TRUE))
    expect_identical(out, character(), info = case$msg)  # refused before any work
  }
  expect_error(quiet(call_roiprofile(s1, NULL, rbind(c(2, 1, 50)), chr_ids = c(1, 2),
                                     chr_offsets = integer())),
               "`chr_offsets` has 0 values")
})

test_that("roiprofile matches the reference on random regions", {
  set.seed(11)
  for (iter in 1:30) {
    bs <- sample(c(1, 10, 50), 1)
    lens <- sample(c(bs * 3, 200, 537, 1000), sample(1:3, 1), replace = TRUE)
    s1 <- make_set(lens, bs, raw = NULL)
    two <- iter %% 2 == 0
    s2 <- if (two) make_set(lens, bs) else NULL
    nb <- sum(bins_per_chr(lens, bs))
    aux <- if (iter %% 3 == 0) runif(nb) else NULL
    ids <- sample(c(1, 2, 3, 17, 4.5), length(lens))
    n <- 15
    chr <- ids[sample.int(length(ids), n, replace = TRUE)]
    len_of <- lens[match(chr, ids)]
    start <- floor(runif(n, 0, len_of - 1)) + sample(c(0, 0.5), n, replace = TRUE)
    stop <- pmin(start + floor(runif(n, -5, 300)), len_of - 1)
    rois <- cbind(chr, start, stop, 99)
    rois[sample(n, 2), 1] <- NA
    vk <- list(1, 2, NA, TRUE)[[iter %% 4 + 1]]
    cb <- callbacks()
    got <- suppressWarnings(quiet(call_roiprofile(s1, s2, rois, ids, offsets_of(s1),
                                                   value_kind = vk, aux = aux, cb = cb)))
    want <- suppressWarnings(ref_roiprofile(s1, s2, rois, ids, offsets_of(s1),
                                            value_kind = vk, aux = aux, cb = cb))
    expect_identical(got, want, info = paste("iteration", iter))
  }
})

test_that("closures that change regions, offsets or positions in place change nothing read", {
  grow <- function(v) {
    invisible(.Call("coupling", 0L, 1L, rep(0L, length(v)), v, length(v), 1L, 1000,
                    PACKAGE = "TOLVAR"))
  }
  set.seed(34)
  lens <- c(2000, 1500, 800)
  s1 <- make_set(lens); s2 <- make_set(lens)
  starts <- c(sample(1:1500, 150, replace = TRUE), sample(1:1000, 150, replace = TRUE))
  rois <- cbind(rep(c(1, 2), each = 150), starts, starts + sample(0:400, 300, replace = TRUE))
  chr_ids <- c(1, 2, 3)
  offsets <- offsets_of(s1)
  want <- suppressWarnings(ref_roiprofile(s1, s2, rois, chr_ids, offsets))
  work <- list(rois = rois + 0, chr_ids = chr_ids + 0, pos = s1@genome_pos + 0)
  set_work <- s1
  set_work@genome_pos <- work$pos
  cb <- callbacks(math = function(x) {
    grow(work$rois); grow(work$chr_ids); grow(set_work@genome_pos)
    mean(x)
  })
  got <- suppressWarnings(quiet(call_roiprofile(set_work, s2, work$rois, work$chr_ids, offsets,
                                                cb = cb)))
  expect_identical(got, want)
  expect_gt(work$rois[1, 2], rois[1, 2])
})
