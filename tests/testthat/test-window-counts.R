# window_counts() against countOverlaps of the same reads over windows and
# background bins made with GenomicRanges, on BAM and BED files made here.

skip_if_not_installed("SummarizedExperiment")
skip_if_not_installed("GenomicRanges")

windows_dir <- function() {
  d <- tempfile("windows")
  dir.create(d)
  d
}

# Chromosome lengths that are not multiples of the spacings below, so that
# the last windows and bins of each are clipped.
win_len <- c(chrA = 12011, chrB = 5003, chrC = 333)

test_that("single-end windows match countOverlaps under the reading options", {
  set.seed(21)
  d <- windows_dir()
  libs <- lapply(1:3, function(i) random_reads(valgrind_few(700, 250), win_len))
  bams <- vapply(seq_along(libs), function(i) {
    write_bam(libs[[i]], win_len, file.path(d, sprintf("lib%d.bam", i)))
  }, "")
  cases <- list(
    list(width = 150, spacing = 50, background = 2000, min_count = 0),
    list(width = 150, spacing = 50, background = 1000, min_count = 10, extend = 200),
    list(width = 1, spacing = 1, background = 97, min_count = 1, uniq = TRUE),
    list(width = 40, spacing = 100, background = 5000, min_count = 0, shift = 35, extend = 80),
    list(width = 333, spacing = 333, background = 333, min_count = 3, min_mapq = 10,
         drop_duplicates = TRUE, shift = -60),
    list(width = 500, spacing = 7, background = 12011, min_count = 25, extend = 120,
         uniq = 2, uniq_at = "five_prime")
  )
  for (case in cases) {
    info <- paste(names(case), unlist(case), collapse = ", ")
    # These few reads make min_count stricter than the usual filter, as the
    # warning says; the counts are what is checked here.
    x <- suppressWarnings(do.call(wc, c(list(bams), case)))
    ref <- do.call(ref_window_counts, c(list(libs, win_len), case))
    expect_window_counts(x, ref, info = info)
    expect_true(all(rowSums(SummarizedExperiment::assay(x)) >= case$min_count), info = info)
    expect_identical(x$file, unname(bams), info = info)
    expect_identical(x$norm.factors, rep(1, 3), info = info)
    m <- S4Vectors::metadata(x)
    expect_identical(m$width, case$width, info = info)
    expect_identical(m$spacing, case$spacing, info = info)
    expect_identical(m$background_width, case$background, info = info)
    expect_identical(m$fragment_length, if (is.null(case$extend)) NA_real_ else case$extend,
                     info = info)
    expect_identical(SummarizedExperiment::colData(m$background), SummarizedExperiment::colData(x))
    expect_identical(GenomeInfoDb::seqlengths(x), stats::setNames(as.integer(win_len), names(win_len)))
  }
})

test_that("the last windows of a chromosome are clipped at its end, every start kept", {
  set.seed(22)
  d <- windows_dir()
  lens <- c(chrS = 1234, chrT = 1000)
  reads <- random_reads(300, lens)
  bam <- write_bam(reads, lens, file.path(d, "ends.bam"))
  x <- wc(bam, width = 150, spacing = 100, background = 300, min_count = 0, extend = 500)
  r <- SummarizedExperiment::rowRanges(x)
  s <- r[GenomicRanges::seqnames(r) == "chrS"]
  expect_identical(GenomicRanges::start(s), as.integer(seq(1, 1234, by = 100)))
  expect_identical(GenomicRanges::end(s), as.integer(pmin(seq(1, 1234, by = 100) + 149, 1234)))
  t <- r[GenomicRanges::seqnames(r) == "chrT"]
  expect_identical(max(GenomicRanges::start(t)), 901L)
  expect_identical(max(GenomicRanges::end(t)), 1000L)
  expect_window_counts(x, ref_window_counts(list(reads), lens, 150, 100, 300, 0, extend = 500))
})

test_that("paired-end fragments and strand-specific counting match countOverlaps", {
  set.seed(23)
  d <- windows_dir()
  lens <- win_len[1:2]
  libs <- lapply(1:2, function(i) random_pairs(valgrind_few(500, 200), lens))
  bams <- vapply(seq_along(libs), function(i) {
    write_bam(libs[[i]], lens, file.path(d, sprintf("pe%d.bam", i)))
  }, "")
  single <- lapply(1:2, function(i) random_reads(valgrind_few(600, 250), lens))
  se <- vapply(seq_along(single), function(i) {
    write_bam(single[[i]], lens, file.path(d, sprintf("se%d.bam", i)))
  }, "")
  # Under valgrind one strand stands for both: the native code keeps either
  # by the same comparison, and each case costs the GenomicRanges oracle there.
  strands <- if (under_valgrind()) c("both", "reverse") else c("both", "forward", "reverse")
  for (strand in strands) {
    for (args in list(list(width = 150, spacing = 50, background = 1000, min_count = 2),
                      list(width = 60, spacing = 25, background = 777, min_count = 0, shift = 15,
                           uniq = TRUE, min_mapq = 10))) {
      info <- paste(strand, paste(names(args), unlist(args), collapse = ", "))
      x <- do.call(wc, c(list(bams, paired = TRUE, strand = strand), args))
      ref <- do.call(ref_window_counts, c(list(libs, lens, paired = TRUE, strand = strand), args))
      expect_window_counts(x, ref, info = info)
      # The mean length of the fragments counted: their template lengths.
      f <- do.call(rbind, lapply(libs, function(l) {
        do.call(ref_fragments, c(list(l, lens, paired = TRUE),
                                 args[intersect(names(args), c("shift", "uniq", "min_mapq"))]))
      }))
      if (strand != "both") f <- f[f$reverse == (strand == "reverse"), ]
      f <- f[pmin(f$end, lens[f$chr]) > pmax(f$start, 0), ]
      expect_equal(S4Vectors::metadata(x)$fragment_length, mean(f$end - f$start), info = info)
      y <- do.call(wc, c(list(se, extend = 110, strand = strand), args))
      expect_window_counts(y, do.call(ref_window_counts, c(list(single, lens, extend = 110, strand = strand),
                                               args)), info = info)
    }
  }
})

test_that("single-end files counted as paired are an error naming the file, alone or beside pairs", {
  set.seed(24)
  d <- windows_dir()
  lens <- win_len[1:2]
  pe <- write_bam(random_pairs(150, lens), lens, file.path(d, "pe.bam"))
  se <- write_bam(random_reads(200, lens), lens, file.path(d, "se.bam"))
  cases <- list(list(se), list(c(pe, se)), list(c(se, pe), unpaired = "single"))
  params <- list(NULL)
  if (requireNamespace("BiocParallel", quietly = TRUE)) params <- c(params, BiocParallel::SerialParam())
  for (case in cases) {
    for (p in params) {
      expect_error(do.call(wc, c(case, list(paired = TRUE, min_count = 0, BPPARAM = p))),
                   "window_counts: \"[^\"]*se.bam\" holds no paired reads \\([0-9]+ single-end reads passed",
                   info = paste(basename(case[[1]]), collapse = " "))
    }
  }
  # Paired files alone count their fragments.
  expect_gt(wc(pe, paired = TRUE, min_count = 0)$totals, 0)
})

test_that("a blacklist removes every read overlapping it from windows, bins and totals", {
  set.seed(24)
  d <- windows_dir()
  libs <- lapply(1:2, function(i) random_reads(800, win_len))
  bams <- vapply(seq_along(libs), function(i) {
    write_bam(libs[[i]], win_len, file.path(d, sprintf("bl%d.bam", i)))
  }, "")
  # Overlapping and touching regions, one past the chromosome's end, one on a
  # chromosome the files do not have.
  df <- data.frame(chr = c("chrA", "chrA", "chrA", "chrB", "chrC", "chrZ"),
                   start = c(501, 1400, 1701, 4900, 1, 1),
                   stop = c(1500, 1700, 2500, 6000, 20, 50))
  gr <- GenomicRanges::GRanges(df$chr, IRanges::IRanges(df$start, df$stop))
  bed <- file.path(d, "blacklist.bed")
  writeLines(sprintf("%s\t%d\t%d", df$chr, df$start - 1, df$stop), bed)
  args <- list(width = 200, spacing = 50, background = 1000, min_count = 0, extend = 150,
               shift = 10)
  ref <- do.call(ref_window_counts, c(list(libs, win_len, blacklist = gr[-6]), args))
  for (bl in list(df, gr, bed)) {
    x <- do.call(wc, c(list(bams, blacklist = bl), args))
    expect_window_counts(x, ref, info = class(bl)[1])
  }
  plain <- do.call(wc, c(list(bams), args))
  expect_true(all(x$totals < plain$totals))
})

test_that("windows below min_count are dropped, the others kept unchanged", {
  set.seed(25)
  d <- windows_dir()
  libs <- lapply(1:4, function(i) random_reads(150, win_len))
  bams <- vapply(seq_along(libs), function(i) {
    write_bam(libs[[i]], win_len, file.path(d, sprintf("m%d.bam", i)))
  }, "")
  all <- wc(bams, width = 100, spacing = 20, background = 3000, min_count = 0, extend = 100)
  total <- rowSums(SummarizedExperiment::assay(all))
  expect_true(any(total == 0))
  for (m in c(1, 5, 17, max(total), max(total) + 1)) {
    x <- suppressWarnings(wc(bams, width = 100, spacing = 20, background = 3000, min_count = m,
                             extend = 100))
    keep <- total >= m
    expect_identical(SummarizedExperiment::assay(x), SummarizedExperiment::assay(all)[keep, , drop = FALSE])
    expect_identical(SummarizedExperiment::rowRanges(x), SummarizedExperiment::rowRanges(all)[keep])
    # Totals and background bins do not depend on the filter.
    expect_identical(x$totals, all$totals)
    expect_identical(S4Vectors::metadata(x)$background, S4Vectors::metadata(all)$background)
  }
})

test_that("counts of 255 reads and more are whole, in every library", {
  set.seed(31)
  d <- windows_dir()
  lens <- c(chrA = 3000, chrB = 900)
  # Stacks of reads of up to 700 at a base, beside random reads, so that
  # windows hold counts on both sides of 255 in each library.
  stack <- function(n, chr, pos) {
    data.frame(chr = chr, pos = pos + seq_len(n) %% 7, reverse = seq_len(n) %% 2 == 0,
               cigar = "40M", mapq = 60, flag = ifelse(seq_len(n) %% 2 == 0, 16, 0), tlen = 0,
               pnext = 0, rnext = "*", stringsAsFactors = FALSE)
  }
  libs <- list(rbind(random_reads(200, lens), stack(700, "chrA", 1000), stack(254, "chrB", 300)),
               rbind(random_reads(200, lens), stack(256, "chrA", 1010), stack(300, "chrB", 10)))
  bams <- vapply(1:2, function(i) write_bam(libs[[i]], lens, file.path(d, sprintf("big%d.bam", i))), "")
  x <- wc(bams, width = 100, spacing = 10, background = 500, min_count = 1)
  expect_true(max(SummarizedExperiment::assay(x)) >= 700)
  expect_window_counts(x, ref_window_counts(libs, lens, 100, 10, 500, 1))
})

test_that("BED reads count as the same reads from a BAM file, beside BAM libraries", {
  set.seed(26)
  d <- windows_dir()
  reads <- random_reads(900, win_len)
  kept <- reads[bitwAnd(reads$flag, 4 + 256 + 512 + 2048) == 0, ]
  kept <- kept[order(match(kept$chr, names(win_len)), kept$pos), ]
  kept$flag <- ifelse(kept$reverse, 16, 0)
  kept$mapq <- 60
  bam <- write_bam(kept, win_len, file.path(d, "k.bam"))
  bed <- write_bed(kept, file.path(d, "k.bed.gz"))
  other <- write_bam(random_reads(400, win_len), win_len, file.path(d, "o.bam"))
  args <- list(width = 120, spacing = 40, background = 900, min_count = 1, extend = 90,
               uniq = TRUE)
  from_bam <- do.call(wc, c(list(c(bam, other)), args))
  from_bed <- do.call(wc, c(list(c(bed, other)), args))
  expect_identical(unname(SummarizedExperiment::assay(from_bed)),
                   unname(SummarizedExperiment::assay(from_bam)))
  expect_identical(from_bed$totals, from_bam$totals)
  expect_identical(SummarizedExperiment::rowRanges(from_bed), SummarizedExperiment::rowRanges(from_bam))
  alone <- do.call(wc, c(list(bed, chr_lengths = win_len), args))
  expect_window_counts(alone, do.call(ref_window_counts, c(list(list(kept), win_len, bam = FALSE), args)))
})

test_that("chromosome selection counts only the chosen ones, the Seqinfo stays whole", {
  set.seed(27)
  d <- windows_dir()
  reads <- random_reads(600, win_len)
  bam <- write_bam(reads, win_len, file.path(d, "sel.bam"))
  x <- wc(bam, width = 100, spacing = 50, min_count = 0, background = 500,
          chromosomes = c("chrC", "chrB"))
  expect_identical(GenomeInfoDb::seqlengths(x), stats::setNames(as.integer(win_len), names(win_len)))
  lens <- win_len[c("chrC", "chrB")]
  expect_window_counts(x, ref_window_counts(list(reads), lens, 100, 50, 500, 0))
  y <- wc(bam, width = 100, spacing = 50, min_count = 0, background = 500, chr_pattern = "[AC]$")
  expect_identical(unique(as.character(GenomicRanges::seqnames(y))), c("chrA", "chrC"))
})

test_that("threads and BiocParallel give the same result as one thread", {
  skip_if_not_installed("BiocParallel")
  set.seed(28)
  d <- windows_dir()
  libs <- lapply(1:3, function(i) random_reads(900, win_len))
  bams <- vapply(seq_along(libs), function(i) {
    write_bam(libs[[i]], win_len, file.path(d, sprintf("t%d.bam", i)))
  }, "")
  bl <- data.frame(chr = "chrA", start = 3000, stop = 3500)
  run <- function(...) {
    wc(bams, width = 150, spacing = 50, background = 2500, min_count = 3, extend = 100,
       blacklist = bl, ...)
  }
  old <- tolvar_threads(1)
  on.exit(tolvar_threads(old))
  one <- run()
  tolvar_threads(3)
  expect_identical(run(), one)
  tolvar_threads(1)
  expect_identical(run(BPPARAM = BiocParallel::SerialParam()), one)
  if (.Platform$OS.type != "windows") {
    expect_identical(run(BPPARAM = BiocParallel::MulticoreParam(2)), one)
  }
})

test_that("bad arguments are refused before any work, in the user's terms", {
  set.seed(29)
  d <- windows_dir()
  bam <- write_bam(random_reads(50, win_len), win_len, file.path(d, "ok.bam"))
  cases <- list(
    list(width = 0, msg = "`width` must be a single whole number at least 1"),
    list(width = 2.5, msg = "`width` must be a single whole number"),
    list(width = NA, msg = "`width` must be a single whole number"),
    list(width = c(100, 200), msg = "`width` must be a single whole number"),
    list(spacing = -50, msg = "`spacing` must be a single whole number at least 1"),
    list(spacing = "50", msg = "`spacing` must be a single whole number"),
    list(spacing = Inf, msg = "`spacing` must be a single whole number"),
    list(background = 0, msg = "`background` must be a single whole number at least 1"),
    list(min_count = -1, msg = "`min_count` must be a single whole number"),
    list(strand = "+", msg = "`strand` must be one of \"both\", \"forward\", \"reverse\""),
    list(count_at = "centre", msg = "unknown argument `count_at`"),
    list(bin_size = 10, msg = "unknown argument `bin_size`"),
    list(extend = -1, msg = "`extend` must be a single whole number"),
    list(min_mapq = 300, msg = "`min_mapq` must be a single whole number from 0 to 255"),
    list(chromosomes = "chrQ", msg = "chromosome \"chrQ\" is not in")
  )
  for (case in cases) {
    args <- c(list(bam), case[names(case) != "msg"])
    expect_error(do.call(wc, args), case$msg, fixed = TRUE, info = case$msg)
  }
  # Width and spacing are checked before the files are looked at.
  expect_error(wc(file.path(d, "missing.bam"), width = 0), "`width` must be", fixed = TRUE)
  expect_error(wc(file.path(d, "missing.bam"), spacing = 1.5), "`spacing` must be", fixed = TRUE)
  expect_error(wc(bam, 100, 50, 10), "the reading options in `...` must be named", fixed = TRUE)
})

test_that("libraries aligned to different genomes are an error naming the files", {
  set.seed(30)
  d <- windows_dir()
  a <- write_bam(random_reads(50, win_len), win_len, file.path(d, "a.bam"))
  longer <- win_len
  longer[["chrB"]] <- 5004
  b <- write_bam(random_reads(50, longer), longer, file.path(d, "b.bam"))
  renamed <- stats::setNames(win_len, c("chrA", "chrB", "chrM"))
  c <- write_bam(random_reads(50, renamed), renamed, file.path(d, "c.bam"))
  expect_error(wc(c(a, b)), sprintf(paste("\"%s\" and \"%s\" are aligned to different genomes:",
                                         "chromosome \"chrB\" has 5003 bases in the first and",
                                         "5004 in the second"), a, b), fixed = TRUE)
  expect_error(wc(c(a, c)), sprintf(paste("\"%s\" and \"%s\" are aligned to different genomes:",
                                         "chromosome \"chrC\" is in the header of \"%s\" only"),
                                   a, c, a), fixed = TRUE)
  # Even when the chromosomes counted agree.
  expect_error(wc(c(a, c), chromosomes = "chrA"), "are aligned to different genomes", fixed = TRUE)
})

test_that("min_count above the usual filter on shallow libraries is said, not silent", {
  set.seed(29)
  d <- windows_dir()
  lens <- c(chrA = 60000)
  shallow <- vapply(1:2, function(i) write_bam(random_reads(300, lens), lens, file.path(d, sprintf("s%d.bam", i))), "")
  # 600 reads over 60 kb: three times the background of a window is about one
  # read, and windows with 1 to 9 reads that the filter would keep are gone.
  expect_warning(x <- wc(shallow, extend = 100),
                 paste("window_counts: min_count = 10 is above 3 times the background of these",
                       "libraries \\([0-9.]+ reads over the libraries in a window\\)"))
  expect_warning(wc(shallow, extend = 100, filter = list(fold = 2)),
                 "window_counts: min_count = 10 is above 2 times the background")
  all <- wc(shallow, extend = 100, min_count = 0)
  kept <- filter_windows(all, fold = 3)
  expect_gt(sum(kept & rowSums(SummarizedExperiment::assay(all)) < 10), 0)
  # Counting every window, or filtering as counted, keeps them, without a warning.
  expect_silent(wc(shallow, extend = 100, min_count = 0))
  expect_silent(y <- wc(shallow, extend = 100, min_count = 0, filter = list(fold = 3)))
  expect_identical(nrow(y), sum(kept))
  # Deep libraries: the filter asks for more than 10 reads anyway.
  deep <- write_bam(random_reads(valgrind_few(20000, 6000), c(chrA = 6000)), c(chrA = 6000), file.path(d, "deep.bam"))
  expect_silent(wc(deep, extend = 100))
})

test_that("counting in chunks of a chromosome gives the counts of whole chromosomes", {
  set.seed(31)
  d <- windows_dir()
  lens <- c(chrA = 12011, chrB = 5003, chrC = 333)
  # Chunks of 400 bases (windows every 50), the least these settings allow
  # (a read's windows start up to its extension, shift and a width before
  # it): reads on either side of every chunk's edge and on it, reads whose
  # skipped bases span several chunks, pairs whose fragments cross edges.
  edge <- function(n, reverse) {
    at <- sample(seq(400, 11600, by = 400), n, TRUE) + sample(-3:2, n, TRUE)
    data.frame(chr = "chrA", pos = at, reverse = reverse, cigar = "40M", mapq = 60,
               flag = ifelse(reverse, 16, 0), tlen = 0, pnext = 0, rnext = "*")
  }
  long <- data.frame(chr = c("chrA", "chrA", "chrB"), pos = c(350, 5990, 10),
                     reverse = c(FALSE, TRUE, FALSE),
                     cigar = c("20M2500N20M", "10M1790N10M", "30M4900N3M"), mapq = 60,
                     flag = c(0, 16, 0), tlen = 0, pnext = 0, rnext = "*")
  libs <- lapply(1:3, function(i) {
    rbind(random_reads(valgrind_few(500, 200), lens), edge(60, TRUE), edge(60, FALSE), long)
  })
  bams <- vapply(seq_along(libs), function(i) {
    write_bam(libs[[i]], lens, file.path(d, sprintf("chunk%d.bam", i)))
  }, "")
  pairs <- lapply(1:2, function(i) random_pairs(valgrind_few(400, 150), lens[1:2]))
  pe <- vapply(seq_along(pairs), function(i) {
    write_bam(pairs[[i]], lens, file.path(d, sprintf("chunk_pe%d.bam", i)))
  }, "")
  bed <- write_bed(libs[[1]][bitwAnd(libs[[1]]$flag, 4) == 0, ], file.path(d, "chunk.bed"))
  cases <- list(
    list(files = bams, libs = libs, args = list(extend = 200)),
    list(files = bams, libs = libs, args = list(shift = -90, extend = 120, min_count = 3)),
    list(files = bams, libs = libs, args = list(width = 40, spacing = 100, background = 333)),
    list(files = bams, libs = libs, args = list(strand = "reverse", uniq = 1)),
    list(files = pe, libs = pairs, args = list(paired = TRUE, shift = 20)),
    list(files = c(bams[1], bed), libs = libs[c(1, 1)], args = list(extend = 150), bam = FALSE)
  )
  if (under_valgrind()) cases <- cases[c(1, 5)]
  for (case in cases) {
    a <- utils::modifyList(list(width = 150, spacing = 50, background = 1000, min_count = 0),
                           case$args)
    info <- paste(names(a), unlist(a), collapse = ", ")
    whole <- withr::with_options(list(TOLVAR.window_chunk = 0), do.call(wc, c(list(case$files), a)))
    for (chunk in c(1, 400, 1237)) {
      x <- withr::with_options(list(TOLVAR.window_chunk = chunk),
                               do.call(wc, c(list(case$files), a)))
      expect_identical(SummarizedExperiment::assay(x), SummarizedExperiment::assay(whole), info = info)
      expect_identical(SummarizedExperiment::rowRanges(x), SummarizedExperiment::rowRanges(whole),
                       info = info)
      expect_identical(S4Vectors::metadata(x)$background, S4Vectors::metadata(whole)$background,
                       info = info)
      expect_identical(x$totals, whole$totals, info = info)
    }
    # And both against the oracle (BED files beside BAM files have theirs above).
    if (!is.null(case$bam)) next
    ref <- do.call(ref_window_counts, c(list(case$libs, lens), a))
    expect_window_counts(whole, ref, info = info)
  }
  # The filters as counted in chunks: filtering every window after. The
  # first pass holds every chromosome's reads for the second, some (a budget
  # that one chromosome's reads pass: chrA's are let go and read again) or
  # none.
  all <- withr::with_options(list(TOLVAR.window_chunk = 400), wc(bams, extend = 200, min_count = 0))
  for (filter in list(list(fold = 1.5), list(method = "control", fold = 1, control = 3))) {
    keep <- do.call(filter_windows, c(list(all), filter))
    expect_true(any(keep) && !all(keep))
    for (hold in c(2^30, 3000, 1)) {
      x <- withr::with_options(list(TOLVAR.window_chunk = 400, TOLVAR.window_hold = hold),
                               wc(bams, extend = 200, min_count = 0, filter = filter))
      expect_identical(SummarizedExperiment::assay(x), SummarizedExperiment::assay(all[keep, ]),
                       info = hold)
      expect_identical(SummarizedExperiment::rowRanges(x), SummarizedExperiment::rowRanges(all[keep, ]),
                       info = hold)
      expect_identical(S4Vectors::metadata(x)$background, S4Vectors::metadata(all)$background,
                       info = hold)
      expect_identical(x$totals, all$totals, info = hold)
    }
  }
})

test_that("the held reads' encoding reads back every span", {
  # Through the native filter: windows of a single base every base, reads
  # far apart and close (deltas of both signs, several bytes long) and long.
  set.seed(32)
  d <- windows_dir()
  lens <- c(chrA = 300000)
  reads <- data.frame(chr = "chrA", pos = c(1, 2, 2, 200, 70000, 250000, 250001, 299000),
                      reverse = c(FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE),
                      cigar = c("50M", "50M", "10M20000N10M", "36M", "36M", "40M", "40M", "36M"),
                      mapq = 60, flag = c(0, 16, 0, 16, 0, 16, 0, 0), tlen = 0, pnext = 0,
                      rnext = "*")
  bam <- write_bam(reads, lens, file.path(d, "far.bam"))
  a <- list(width = 1, spacing = 1, background = 100000, min_count = 0, extend = 60)
  all <- do.call(wc, c(list(c(bam, bam)), a))
  x <- do.call(wc, c(list(c(bam, bam), filter = list(fold = 0)), a))
  expect_identical(SummarizedExperiment::assay(x), SummarizedExperiment::assay(all))
  expect_window_counts(x, do.call(ref_window_counts, c(list(list(reads, reads), lens), a)))
})

test_that("BAM records read in place: across blocks, with sequences, with a CIGAR in the CG tag", {
  skip_if_not_installed("Rsamtools")
  set.seed(33)
  d <- windows_dir()
  lens <- c(chrA = 400000, chrB = 90000)
  # Thousands of reads, some with their bases and qualities; one read of
  # 70,000 CIGAR operations, more than a record holds, has them in its CG tag
  # (htslib reads it) and spans several blocks.
  reads <- random_reads(valgrind_few(6000, 1500), lens, skips = FALSE)
  reads <- reads[bitwAnd(reads$flag, 4) == 0, ]
  long_cigar <- paste(rep("1M1I", 35000), collapse = "")
  reads <- rbind(reads, data.frame(chr = "chrA", pos = 1000, reverse = FALSE, cigar = long_cigar,
                                   mapq = 60, flag = 0, tlen = 0, pnext = 0, rnext = "*"))
  reads <- reads[order(match(reads$chr, names(lens)), reads$pos), ]
  qlen <- vapply(regmatches(reads$cigar, gregexpr("[0-9]+[MIS=X]", reads$cigar)),
                 function(p) sum(as.numeric(sub("[MIS=X]", "", p))), 1)
  with_seq <- seq_len(nrow(reads)) %% 3 == 0 | qlen > 1000
  seq <- ifelse(with_seq, substr(strrep("ACGT", ceiling(qlen / 4)), 1, qlen), "*")
  qual <- ifelse(with_seq, strrep("I", qlen), "*")
  sam <- file.path(d, "inplace.sam")
  writeLines(c("@HD\tVN:1.6\tSO:coordinate",
               sprintf("@SQ\tSN:%s\tLN:%.0f", names(lens), lens),
               sprintf("r%d\t%d\t%s\t%.0f\t%d\t%s\t*\t0\t0\t%s\t%s", seq_len(nrow(reads)),
                       as.integer(reads$flag), reads$chr, reads$pos, as.integer(reads$mapq),
                       reads$cigar, seq, qual)), sam)
  bam <- suppressWarnings(Rsamtools::asBam(sam, file.path(d, "inplace"), overwrite = TRUE,
                                           indexDestination = TRUE))
  # htslib starts a block rather than split a short record; bgzip cuts its
  # stream every 65280 bytes, through records (as htsjdk does).
  con <- gzfile(bam, "rb")
  stream <- readBin(con, "raw", 50 * file.size(bam) + 1e5)
  close(con)
  le32 <- function(at) sum(as.double(as.integer(stream[at + 0:3])) * 256^(0:3))
  at <- 13 + le32(5)
  for (i in seq_len(le32(at - 4))) at <- at + 8 + le32(at)
  starts <- numeric()
  while (at <= length(stream)) {
    starts <- c(starts, at)
    at <- at + 4 + le32(at)
  }
  ends <- c(starts[-1], length(stream) + 1) - 1
  cut <- floor((starts - 1) / 65280) != floor((ends - 1) / 65280)
  expect_gt(sum(cut & ends - starts < 1000), 0)
  raw_path <- file.path(d, "stream.raw")
  writeBin(stream, raw_path)
  split <- Rsamtools::bgzip(raw_path, file.path(d, "split.bam"))
  Rsamtools::indexBam(split)
  a <- list(width = 100, spacing = 50, background = 5000, min_count = 0, extend = 0)
  ref <- do.call(ref_window_counts, c(list(list(reads, reads), lens), a))
  # Chunks of 20 kb: each piece of work starts amid a block.
  for (chunk in c(0, 20000)) {
    x <- withr::with_options(list(TOLVAR.window_chunk = chunk),
                             do.call(wc, c(list(c(bam, split)), a)))
    expect_window_counts(x, ref, info = chunk)
  }
})
