# The reading options beyond extension and duplicates: flags, strand,
# fragment limits, pairs without fragments, centring, offsets, scaling and
# regions, against the plain-R count of helper-reads.R and against deeptools'
# bamCoverage where it has the same option.

opt_dir <- function() {
  d <- file.path(tempdir(), "reads-options")
  dir.create(d, showWarnings = FALSE)
  d
}

test_that("the reading options match the plain-R count on single reads, pairs and BED files", {
  set.seed(41)
  d <- opt_dir()
  lens <- c(chrA = 9000, chrB = 4000)
  reads <- random_reads(900, lens)
  pairs <- random_pairs(600, lens)
  # Single-end records, mates on another chromosome and mates unmapped among
  # the pairs.
  odd <- sample(nrow(pairs), 60)
  pairs$flag[odd[1:20]] <- bitwOr(pairs$flag[odd[1:20]], 8)
  pairs$rnext[odd[21:40]] <- ifelse(pairs$chr[odd[21:40]] == "chrA", "chrB", "chrA")
  pairs$flag[odd[41:60]] <- bitwAnd(pairs$flag[odd[41:60]], bitwNot(1 + 2 + 8 + 32 + 64 + 128))
  pairs$tlen[odd[41:60]] <- 0
  single <- write_bam(reads, lens, file.path(d, "s.bam"))
  paired <- write_bam(pairs, lens, file.path(d, "p.bam"))
  kept <- reads[bitwAnd(reads$flag, 2820) == 0, ]
  bed <- write_bed(kept, file.path(d, "b.bed"), score = kept$mapq)
  cases <- list(
    list(file = single, flags_include = 16),
    list(file = single, flags_exclude = 4 + 1024, bin_size = 70),
    list(file = single, flags_exclude = 0, drop_duplicates = TRUE, strand = "reverse"),
    list(file = single, strand = "forward", extend = 120, centre_reads = TRUE),
    list(file = single, offset = 1, count_at = "overlap", bin_size = 25),
    list(file = single, offset = c(3, -2), extend = 100, centre_reads = TRUE, shift = 5),
    list(file = single, offset = -1, uniq = 1, uniq_at = "five_prime"),
    list(file = single, offset = c(-10, -4), min_mapq = 10, count_at = "centre"),
    list(file = single, offset = c(40, 60)),
    list(file = paired, paired = TRUE),
    list(file = paired, paired = TRUE, min_fragment = 150, max_fragment = 300),
    list(file = paired, paired = TRUE, unpaired = "single", extend = 90, uniq = 1),
    list(file = paired, paired = TRUE, strand = "reverse", centre_reads = TRUE),
    list(file = paired, paired = TRUE, flags_include = 64, offset = c(1, 30), min_mapq = 10),
    list(file = paired, paired = TRUE, unpaired = "single", max_fragment = 200,
         strand = "forward", count_at = "five_prime"),
    list(file = bed, min_mapq = 20, bam = FALSE),
    list(file = bed, strand = "reverse", extend = 150, centre_reads = TRUE, bam = FALSE),
    list(file = bed, offset = c(2, 12), min_mapq = 1, bam = FALSE, bin_size = 30)
  )
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    bin_size <- if (is.null(case$bin_size)) 50 else case$bin_size
    bam <- !identical(case$bam, FALSE)
    args <- case[setdiff(names(case), c("file", "bin_size", "bam"))]
    source <- if (identical(case$file, paired)) pairs else if (bam) reads else kept
    ref_args <- args
    if (isTRUE(ref_args$uniq)) ref_args$uniq <- 1
    want <- do.call(ref_read_bins, c(list(source, lens, bin_size, bam = bam), ref_args))
    got <- do.call(rb, c(list(case$file, bin_size, chr_lengths = lens), args))[[1]]
    expect_identical(got@genome_raw, want$counts, info = k)
    counted <- attr(do.call(rb, c(list(case$file, bin_size, chr_lengths = lens), args)), "counted")
    expect_identical(unname(c(counted)), want$counted, info = k)
    if (isTRUE(args$paired)) {
      expect_identical(attr(counted, "dropped")[1, ], want$dropped, info = k)
    }
  }
})

test_that("the options count in windows as in bins", {
  set.seed(42)
  d <- opt_dir()
  lens <- c(chrA = 7000, chrB = 3000)
  libs <- list(random_pairs(300, lens), random_pairs(300, lens))
  bams <- vapply(1:2, function(i) write_bam(libs[[i]], lens, file.path(d, sprintf("w%d.bam", i))), "")
  cases <- list(
    list(paired = TRUE, min_fragment = 100, max_fragment = 250, centre_reads = TRUE),
    list(paired = TRUE, unpaired = "single", flags_exclude = 4 + 256, offset = c(1, 20)),
    list(flags_include = 64, extend = 100, centre_reads = TRUE, offset = -5)
  )
  for (k in seq_along(cases)) {
    x <- do.call(wc, c(list(bams, width = 100, spacing = 50, background = 500, min_count = 1),
                       cases[[k]]))
    ref <- do.call(ref_window_counts, c(list(libs, lens, 100, 50, 500, 1), cases[[k]]))
    expect_window_counts(x, ref, info = k)
  }
})

test_that("genome_norm scales the counts; genome_raw stays the counts", {
  set.seed(43)
  d <- opt_dir()
  lens <- c(chrA = 6000, chrB = 2500, chrM = 800)
  reads <- random_reads(700, lens)
  bam <- write_bam(reads, lens, file.path(d, "n.bam"))
  raw <- rb(bam, 40)[[1]]@genome_raw
  f <- ref_fragments(reads, lens)
  by_chr <- table(factor(f$chr, names(lens)))
  n <- sum(by_chr)
  n_nuclear <- n - by_chr[["chrM"]]
  cases <- list(
    list(args = list(normalize = "none"), want = raw),
    list(args = list(normalize = "none", scale_factor = 2.5), want = raw * 2.5),
    list(args = list(), want = raw / n * 1e6),
    list(args = list(normalize = "bpm", norm_exclude = "chrM"), want = raw / n_nuclear * 1e6),
    list(args = list(normalize = "rpkm", scale_factor = 0.5), want = raw / n * (1e9 / 40) * 0.5),
    # Without extension RPGC takes the mean aligned length of the counted reads.
    list(args = list(normalize = "rpgc", effective_genome_size = 8000),
         want = raw / n * (8000 / mean(f$end - f$start)))
  )
  for (k in seq_along(cases)) {
    got <- do.call(rb, c(list(bam, 40), cases[[k]]$args))[[1]]
    expect_identical(got@genome_raw, raw, info = k)
    expect_equal(got@genome_norm, cases[[k]]$want, tolerance = 1e-12, info = k)
  }
})

test_that("a region counts only the bins that overlap it", {
  set.seed(44)
  d <- opt_dir()
  lens <- c(chrA = 6000, chrB = 2500)
  reads <- random_reads(600, lens)
  bam <- write_bam(reads, lens, file.path(d, "r.bam"))
  got <- rb(bam, 100, region = c("chrB:1,001-1,830", "chrB:2301-2500"), extend = 60)
  all <- rb(bam, 100, chromosomes = "chrB", extend = 60)[[1]]@genome_raw
  inside <- rep(FALSE, 25)
  inside[c(11:19, 24:25)] <- TRUE
  expect_identical(got[[1]]@chr_names, "chrB")
  expect_identical(got[[1]]@genome_raw, ifelse(inside, all, 0))
  mask <- as.raw(!inside)
  want <- ref_read_bins(reads, lens["chrB"], 100, extend = 60, mask = mask)
  expect_identical(unname(attr(got, "counted")), want$counted)
})

test_that("paired = TRUE on single-end reads is an error, and bad options name read_bins", {
  set.seed(45)
  d <- opt_dir()
  lens <- c(chrA = 3000)
  reads <- random_reads(200, lens)
  bam <- write_bam(reads, lens, file.path(d, "e.bam"))
  bed <- write_bed(reads, file.path(d, "e.bed"))
  bed_noscore <- write_bed(reads, file.path(d, "e3.bed"), strand = FALSE)
  expect_error(rb(bam, 50, paired = TRUE), "read_bins: \".*e.bam\" holds no paired reads \\(\\d+ single-end")
  expect_error(rb(bam, 50, paired = TRUE, unpaired = "single"), "holds no paired reads")
  cases <- list(
    list(a = list(bam, 50, count_at = "center"), m = "read_bins: `count_at` must be one of \"overlap\""),
    list(a = list(bam, 50, uniq_at = 1), m = "read_bins: `uniq_at` must be one of"),
    list(a = list(bam, 50, strand = "plus"), m = "read_bins: `strand` must be one of"),
    list(a = list(bam, 50, flags_include = 4096), m = "`flags_include` must be a single whole number from 0 to 4095"),
    list(a = list(bam, 50, flags_exclude = -1), m = "`flags_exclude` must be"),
    list(a = list(bam, 50, min_fragment = 10), m = "they need `paired = TRUE`"),
    list(a = list(bam, 50, paired = TRUE, min_fragment = 300, max_fragment = 200), m = "`max_fragment` (200) is below"),
    list(a = list(bam, 50, unpaired = "single"), m = "`unpaired` says what to do with pairs: it needs `paired = TRUE`"),
    list(a = list(bam, 50, centre_reads = TRUE), m = "it needs `extend` or `paired = TRUE`"),
    list(a = list(bam, 50, offset = 0), m = "`offset` must be NULL or one or two whole numbers other than 0"),
    list(a = list(bam, 50, offset = c(5, 2)), m = "`offset` c(5, 2) is an empty range"),
    list(a = list(bam, 50, offset = 1:3), m = "`offset` must be NULL"),
    list(a = list(bam, 50, normalize = "tpm"), m = "read_bins: `normalize` must be one of"),
    list(a = list(bam, 50, normalize = "rpgc"), m = "needs `effective_genome_size`"),
    list(a = list(bam, 50, effective_genome_size = 1e6), m = "used only with `normalize = \"rpgc\"`"),
    list(a = list(bam, 50, scale_factor = 0), m = "`scale_factor` must be a single positive number"),
    list(a = list(bam, 50, norm_exclude = "chrQ"), m = "`norm_exclude` names the chromosome \"chrQ\""),
    list(a = list(bam, 50, normalize = "none", norm_exclude = "chrA"), m = "which is \"none\""),
    list(a = list(bam, 50, region = "chrA:100-5000"), m = "`region` \"chrA:100-5000\" must run from 1 to at most the length"),
    list(a = list(bam, 50, region = "chrQ:1-10"), m = "names the chromosome \"chrQ\""),
    list(a = list(bam, 50, region = "chrA:1-10", chromosomes = "chrA", chr_pattern = "B"), m = "matches no chromosome"),
    list(a = list(bed, 50, chr_lengths = lens, flags_include = 16), m = "select BAM flags; \".*e.bed\" is a BED file"),
    list(a = list(bed, 50, chr_lengths = lens, drop_duplicates = TRUE), m = "is a BED file, which has none"),
    list(a = list(bed_noscore, 50, chr_lengths = lens, min_mapq = 5), m = "e3.bed, line 1: the line has no score \\(column 5\\)")
  )
  for (case in cases) expect_error(do.call(rb, case$a), case$m, fixed = !grepl("\\\\|\\.\\*", case$m), info = case$m)
  writeLines("chrA\t10\t50\tr\t.\t+", bad <- file.path(d, "e4.bed"))
  expect_error(rb(bad, 50, chr_lengths = lens, min_mapq = 5), "line 1: the score \\(column 5\\) is not a whole number")
  expect_identical(sum(rb(bad, 50, chr_lengths = lens)[[1]]@genome_raw), 1)
  expect_error(wc(bam, region = "chrA:1-100"), "window_counts: unknown argument `region`")
  expect_error(wc(bam, count_at = "centre"), "window_counts: unknown argument `count_at`")
  expect_error(wc(bam, offset = 0), "window_counts: `offset` must be NULL")
})

# bamCoverage's bedGraph as one value per bin of `lens`.
run_bam_coverage <- function(bam, out, args, lens, bin_size) {
  status <- system2(Sys.which("bamCoverage"),
                    c("-b", bam, "-o", out, "--outFileFormat", "bedgraph", "-p", "1",
                      "--binSize", bin_size, args), stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  bedgraph_bins(out, lens, bin_size)
}

test_that("the options match deeptools bamCoverage where it has them", {
  skip_if(!nzchar(Sys.which("bamCoverage")), "deeptools' bamCoverage is not installed")
  skip_if(under_valgrind())
  set.seed(46)
  d <- opt_dir()
  lens <- c(chrA = 10000, chrB = 4000)
  # Ungapped reads of even lengths: deeptools centres on the query length and
  # counts offsets over aligned blocks, which agree with the aligned span
  # only for such reads; with --Offset it centres a reverse read by the other
  # rounding when the fragment and read lengths differ by an odd number.
  reads <- random_reads(1200, lens, skips = FALSE)
  reads$cigar <- paste0(sample(seq(36, 50, 2), nrow(reads), TRUE), "M")
  bam <- write_bam(reads, lens, file.path(d, "dt.bam"))
  clean <- reads[bitwAnd(reads$flag, 2820 + 1024) == 0, ]
  clean$flag <- ifelse(clean$reverse, 16, 0)
  clean$mapq <- 60
  clean_bam <- write_bam(clean, lens, file.path(d, "dt_clean.bam"))
  raw <- c("--normalizeUsing", "None")
  cases <- list(
    list(dt = c(raw, "--samFlagInclude", "16", "--samFlagExclude", "2820"),
         args = list(flags_include = 16)),
    list(dt = c(raw, "--samFlagInclude", "16", "--samFlagExclude", "2820"),
         args = list(strand = "reverse")),
    list(dt = c(raw, "--samFlagExclude", "2836", "--minMappingQuality", "5"),
         args = list(strand = "forward", min_mapq = 5)),
    list(dt = c(raw, "--samFlagExclude", "3332"), args = list(flags_exclude = 3332)),
    list(dt = c(raw, "--samFlagExclude", "2820", "--extendReads", "151", "--centerReads"),
         args = list(extend = 151, centre_reads = TRUE), bin = 20),
    list(dt = c(raw, "--samFlagExclude", "2820", "--Offset", "1"), args = list(offset = 1), bin = 10),
    list(dt = c(raw, "--samFlagExclude", "2820", "--Offset", "-1"), args = list(offset = -1), bin = 10),
    list(dt = c(raw, "--samFlagExclude", "2820", "--Offset", "3", "-2"), args = list(offset = c(3, -2))),
    list(dt = c(raw, "--samFlagExclude", "2820", "--Offset", "-12", "-3"),
         args = list(offset = c(-12, -3)), bin = 5),
    list(dt = c(raw, "--samFlagExclude", "2820", "--extendReads", "120", "--centerReads",
                "--Offset", "5", "20"),
         args = list(extend = 120, centre_reads = TRUE, offset = c(5, 20)), bin = 25),
    list(dt = c(raw, "--scaleFactor", "2.5"), args = list(normalize = "none", scale_factor = 2.5),
         clean = TRUE),
    list(dt = c("--normalizeUsing", "CPM"), args = list(), clean = TRUE),
    list(dt = c("--normalizeUsing", "CPM", "--ignoreForNormalization", "chrB"),
         args = list(norm_exclude = "chrB"), clean = TRUE),
    list(dt = c("--normalizeUsing", "RPKM", "--scaleFactor", "3"),
         args = list(normalize = "rpkm", scale_factor = 3), clean = TRUE),
    list(dt = c("--normalizeUsing", "BPM"), args = list(normalize = "bpm"), clean = TRUE, bin = 30),
    list(dt = c("--normalizeUsing", "RPGC", "--effectiveGenomeSize", "12000", "--extendReads", "150"),
         args = list(normalize = "rpgc", effective_genome_size = 12000, extend = 150), clean = TRUE)
  )
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    bin_size <- if (is.null(case$bin)) 50 else case$bin
    file <- if (isTRUE(case$clean)) clean_bam else bam
    want <- run_bam_coverage(file, file.path(d, sprintf("o%d.bg", k)), case$dt, lens, bin_size)
    got <- do.call(rb, c(list(file, bin_size), case$args))[[1]]
    if (!is.null(case$args$offset) && isTRUE(case$args$centre_reads)) {
      # With --Offset deeptools cuts an extension at the chromosome's start
      # before it centres; here a fragment is cut only where it is counted.
      # The bins a fragment cut there can reach are left out.
      near <- unlist(lapply(c(0, cumsum(ceiling(lens / bin_size))[-2]),
                            function(o) o + seq_len(case$args$extend %/% bin_size + 1)))
      got@genome_raw[near] <- 0
      want[near] <- 0
    }
    if (grepl("None", paste(case$dt, collapse = " ")) && is.null(case$args$scale_factor)) {
      expect_identical(got@genome_raw, want, info = k)
    } else {
      # bedGraph values have six significant digits.
      expect_equal(got@genome_norm, want, tolerance = 1e-5, info = k)
    }
  }
  # A region: bamCoverage writes its bins only, aligned here to whole bins.
  want <- run_bam_coverage(bam, file.path(d, "region.bg"),
                           c(raw, "--samFlagExclude", "2820", "--region", "chrA:2000:6000"),
                           lens, 50)
  got <- rb(bam, 50, region = "chrA:2001-6000")[[1]]
  expect_identical(got@genome_raw, ifelse(seq_len(200) > 40 & seq_len(200) <= 120, want[1:200], 0))
})

test_that("a centre or 5' end beyond its chromosome counts nowhere, as bamCoverage drops it", {
  skip_if(!nzchar(Sys.which("bamCoverage")), "deeptools' bamCoverage is not installed")
  skip_if(under_valgrind())
  d <- opt_dir()
  lens <- c(chrA = 1000, chrB = 700)
  # One-base reads near both ends: bamCoverage --centerReads counts a piece of
  # the read's length at the extended read's centre, here that centre alone
  # (with an odd extension both round it alike).
  at <- c(1:12 * 9, 1000 - 1:12 * 9)
  reads <- data.frame(chr = "chrA", pos = c(at, pmin(at, 700)), reverse = rep(c(FALSE, TRUE), each = 12),
                      cigar = "1M", mapq = 60, flag = 0, tlen = 0, pnext = 0, rnext = "*",
                      stringsAsFactors = FALSE)
  reads$chr[25:48] <- "chrB"
  reads$reverse <- rep(c(TRUE, FALSE), 24)
  reads$flag <- ifelse(reads$reverse, 16, 0)
  bam <- write_bam(reads, lens, file.path(d, "ends.bam"))
  ext <- 201
  want <- run_bam_coverage(bam, file.path(d, "ends.bg"),
                           c("--normalizeUsing", "None", "--extendReads", ext, "--centerReads"),
                           lens, 10)
  got <- rb(bam, 10, extend = ext, count_at = "centre")
  expect_identical(got[[1]]@genome_raw, want)
  # The reads whose centre lies within their chromosome, and those only, count.
  start <- ifelse(reads$reverse, reads$pos - ext, reads$pos - 1)
  centre <- start + ext %/% 2
  inside <- centre >= 0 & centre < lens[reads$chr]
  expect_true(any(!inside) && any(inside))
  expect_identical(attr(got, "counted")[[1]], as.double(sum(inside)))
  expect_identical(sum(got[[1]]@genome_raw), as.double(sum(inside)))
  # A 5' end shifted past an end counts nowhere either.
  five <- rb(bam, 10, shift = 30, count_at = "five_prime")
  five_at <- ifelse(reads$reverse, reads$pos - 1 - 30, reads$pos - 1 + 30)
  expect_identical(attr(five, "counted")[[1]], as.double(sum(five_at >= 0 & five_at < lens[reads$chr])))
})
