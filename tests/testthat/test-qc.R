# The quality-control pass and its summaries against plain-R computations
# over the same simulated reads: the bins, the fingerprint bins, the strand
# cross-correlation, the lengths, the saturation split and the coverage of
# motif sites; and the pass's results on any number of threads and from BED
# files as from BAM files.

skip_if_not_installed("Rsamtools")

# Single-end reads of `read_len` bases from fragments of `frag` bases, one
# read per fragment at one of its ends: fragments piled at sites and spread
# at random.
simulate_reads <- function(chr_lengths, frag = 180, read_len = 40, n_bg = 1500,
                           n_sites = 12, per_site = 200, seed = 5) {
  set.seed(seed)
  out <- list()
  for (chr in names(chr_lengths)) {
    L <- chr_lengths[[chr]]
    centres <- sample(seq(2000, L - 2000), n_sites)
    s <- c(sample.int(L - frag, n_bg, replace = TRUE) - 1,
           rep(centres, each = per_site) + round(stats::rnorm(n_sites * per_site, 0, 20)) - frag %/% 2)
    s <- s[s >= 0 & s + frag <= L]
    reverse <- stats::runif(length(s)) < 0.5
    # Some reads with a deletion or a skip: their blocks are what they cover.
    cigar <- sample(c(paste0(read_len, "M"), "18M3D22M", "15M400N25M"), length(s),
                    replace = TRUE, prob = c(0.85, 0.1, 0.05))
    start <- ifelse(reverse, s + frag - cigar_span(cigar), s)
    out[[chr]] <- data.frame(chr = chr, pos = start + 1, reverse = reverse,
                             cigar = cigar, mapq = 60,
                             flag = ifelse(reverse, 16, 0), tlen = 0, pnext = 0, rnext = "*",
                             stringsAsFactors = FALSE)
  }
  reads <- do.call(rbind, out)
  reads <- reads[order(match(reads$chr, names(chr_lengths)), reads$pos), ]
  rownames(reads) <- NULL
  reads
}

lens <- c(chrA = 60000, chrB = 45000)
reads <- simulate_reads(lens)
dir <- tempfile("qc")
dir.create(dir)
bam <- write_bam(reads, lens, file.path(dir, "lib.bam"))
reads2 <- simulate_reads(lens, frag = 250, seed = 9)
bam2 <- write_bam(reads2, lens, file.path(dir, "lib2.bam"))
sites <- data.frame(chr = rep(names(lens), c(300, 200)),
                    pos = c(sort(sample.int(lens[[1]], 300)), sort(sample.int(lens[[2]], 200))))

# The reads as 0-based half-open spans, and extended by `extend`.
spans <- function(r, extend = 0) {
  start <- r$pos - 1
  end <- start + cigar_span(r$cigar)
  five <- data.frame(fwd5 = start, rev5 = end)
  if (extend > 0) {
    start <- ifelse(r$reverse, end - extend, start)
    end <- ifelse(r$reverse, end, start + extend)
  }
  data.frame(chr = r$chr, start = pmax(start, 0), end = pmin(end, lens[r$chr]),
             reverse = r$reverse, five)
}

# The aligned blocks of unextended reads: a row per block, with the read's
# number.
blocks_of <- function(r) {
  parts <- lapply(seq_len(nrow(r)), function(i) {
    ops <- regmatches(r$cigar[i], gregexpr("[0-9]+[MIDNS=X]", r$cigar[i]))[[1]]
    len <- as.numeric(sub("[A-Z=]$", "", ops))
    op <- sub("^[0-9]+", "", ops)
    ref <- op %in% c("M", "D", "N", "=", "X")
    at <- r$pos[i] - 1 + c(0, cumsum(ifelse(ref, len, 0)))[seq_along(ops)]
    keep <- op %in% c("M", "=", "X")
    data.frame(read = i, chr = r$chr[i], start = at[keep], end = at[keep] + len[keep])
  })
  do.call(rbind, parts)
}

# Per base coverage of the pieces on each chromosome, summed over the
# fingerprint bins of `width` every `step`.
fingerprint_of <- function(pieces, width, step) {
  unlist(lapply(names(lens), function(chr) {
    s <- pieces[pieces$chr == chr, ]
    L <- lens[[chr]]
    cover <- cumsum(tabulate(s$start + 1, L + 1) - tabulate(s$end + 1, L + 1))
    cc <- c(0, cumsum(cover))
    first <- seq(0, L - width, by = step)
    cc[first + width + 1] - cc[first + 1]
  }))
}

# Reads (by `read`) in every bin any of their pieces overlaps, once.
bins_of <- function(pieces, bin_size) {
  unlist(lapply(names(lens), function(chr) {
    s <- pieces[pieces$chr == chr, ]
    a <- s$start %/% bin_size
    n <- (s$end - 1) %/% bin_size - a + 1
    bin <- rep(a, n) + sequence(n) - 1
    read <- rep(s$read, n)
    tabulate(bin[!duplicated(read * 1e7 + bin)] + 1, ceiling(lens[[chr]] / bin_size))
  }))
}

qc1 <- qc_scan(c(lib = bam, lib2 = bam2), bin_size = 1000, extend = 150, max_shift = 400,
               fingerprint_bin = 300, fingerprint_samples = 200, sites = sites, progress = FALSE)

test_that("the bins, fingerprint bins and site coverage are those of the reads", {
  for (k in 1:2) {
    r <- spans(list(reads, reads2)[[k]], extend = 150)
    r$read <- seq_len(nrow(r))
    # Bins: a read in every bin it overlaps.
    expect_equal(qc1$bins[, k], as.double(bins_of(r, 1000)))
    # Fingerprint: the bases of reads in 300 bases every 525.
    step <- floor(sum(lens) / 200)
    expect_identical(qc1$fingerprint_step, step)
    expect_equal(qc1$fingerprint[, k], fingerprint_of(r, 300, step))
    # Sites: a read covers a site holding its first base.
    hits <- mapply(function(chr, p) sum(r$chr == chr & r$start < p & r$end >= p), sites$chr,
                   sites$pos)
    expect_equal(qc1$site_coverage[seq_len(max(hits) + 1), k], as.double(tabulate(hits + 1)))
    expect_equal(sum(qc1$site_coverage[, k]), nrow(sites))
    # Lengths: every read as aligned, first base to last.
    span <- cigar_span(list(reads, reads2)[[k]]$cigar)
    expect_equal(unname(qc1$lengths[41, k]), sum(span == 40))
    expect_equal(unname(qc1$lengths[44, k]), sum(span == 43))
    expect_equal(sum(qc1$lengths[, k]), nrow(r))
  }
  # Unextended reads cover their aligned blocks: deletions and skips split
  # them, as in deeptools' counts.
  unext <- qc_scan(c(lib = bam), bin_size = 500, max_shift = 10, fingerprint_bin = 300,
                   fingerprint_samples = 200, sites = sites, progress = FALSE)
  b <- blocks_of(reads)
  expect_equal(unext$bins[, 1], as.double(bins_of(b, 500)))
  expect_equal(unext$fingerprint[, 1], fingerprint_of(b, 300, floor(sum(lens) / 200)))
  hits <- mapply(function(chr, p) length(unique(b$read[b$chr == chr & b$start < p & b$end >= p])),
                 sites$chr, sites$pos)
  expect_equal(unext$site_coverage[seq_len(max(hits) + 1), 1], as.double(tabulate(hits + 1)))
  expect_gt(sum(qc1$fingerprint[, 1]), sum(unext$fingerprint[, 1]))

  cov <- qc_site_coverage(qc1)$summary
  r <- spans(reads, 150)
  hits <- mapply(function(chr, p) sum(r$chr == chr & r$start < p & r$end >= p), sites$chr,
                 sites$pos)
  expect_equal(cov$at_least_5[1], mean(hits >= 5))
  expect_equal(cov$mean_reads[1], mean(hits))
})

test_that("the cross-correlation is the pooled correlation of the strands' 5' ends", {
  fr <- qc_fragment_length(qc1)
  for (k in 1:2) {
    r <- spans(list(reads, reads2)[[k]])
    pooled <- function(d) {
      parts <- lapply(names(lens), function(chr) {
        L <- lens[[chr]]
        f <- tabulate(r$fwd5[r$chr == chr & !r$reverse] + 1, L + 1)
        v <- tabulate(r$rev5[r$chr == chr & r$reverse] + 1, L + 1)
        list(f = f[1:(L - d + 1)], r = v[(d + 1):(L + 1)])
      })
      stats::cor(unlist(lapply(parts, `[[`, "f")), unlist(lapply(parts, `[[`, "r")))
    }
    lib <- c("lib", "lib2")[k]
    cc <- fr$cross_correlation$correlation[fr$cross_correlation$library == lib]
    for (d in c(0, 1, 39, 40, 41, 150, 179, 180, 181, 250, 400)) {
      expect_equal(cc[d + 1], pooled(d), tolerance = 1e-10, label = paste(lib, d))
    }
  }
  s <- fr$summary
  expect_identical(s$read_length, c(40, 40))
  # Sampling noise moves the peak by a few bases.
  expect_lte(abs(s$fragment_length[1] - 180), 6)
  expect_lte(abs(s$fragment_length[2] - 250), 6)
  expect_true(all(s$cc_fragment > 10 * s$cc_read))
  # NSC and RSC need a positive smallest correlation: these reads have none.
  expect_true(all(s$cc_min <= 0) && all(is.na(s$NSC)) && all(is.na(s$RSC)))
  d <- qc_fragment_length(qc_scan(demo_files()$replicates["a1"], max_shift = 300,
                                  progress = FALSE))$summary
  expect_gt(d$cc_min, 0)
  expect_equal(d$NSC, d$cc_fragment / d$cc_min)
  expect_equal(d$RSC, (d$cc_fragment - d$cc_min) / (d$cc_read - d$cc_min))
  expect_gt(d$NSC, 1.05)
  # `exclude` keeps the estimate away from a range.
  moved <- qc_fragment_length(qc1, exclude = c(0, 300))$summary
  expect_gt(moved$fragment_length[1], 300)
})

test_that("extend = \"estimate\" takes the pooled cross-correlation's fragment length", {
  sets <- read_bins(c(bam, bam2), bin_size = 1000, extend = "estimate", progress = FALSE)
  # The two libraries' sums pooled: one curve, one length.
  pooled <- TOLVAR:::fragment_estimate(qc1$cross$lib + qc1$cross$lib2,
                                       qc1$lengths[, 1] + qc1$lengths[, 2])$summary
  expect_identical(attr(sets, "extend"), pooled$fragment_length)
  expect_gt(pooled$fragment_length, 150)
  expect_lt(pooled$fragment_length, 280)
  fixed <- read_bins(c(bam, bam2), bin_size = 1000, extend = pooled$fragment_length,
                     progress = FALSE)
  expect_identical(lapply(sets, slot, "genome_raw"), lapply(fixed, slot, "genome_raw"))
  one <- read_bins(bam, bin_size = 1000, extend = "estimate", progress = FALSE)
  expect_lte(abs(attr(one, "extend") - 180), 6)
  skip_if_not_installed("SummarizedExperiment")
  w <- window_counts(c(bam, bam2), extend = "estimate", min_count = 0, progress = FALSE)
  expect_identical(S4Vectors::metadata(w)$fragment_length, pooled$fragment_length)
  expect_error(read_bins(bam, bin_size = 100, extend = "estimate", paired = TRUE, progress = FALSE),
               "^read_bins: `extend = \"estimate\"` estimates the fragments of single reads")
  expect_error(read_bins(bam, bin_size = 100, extend = "guess", progress = FALSE),
               "^read_bins: `extend` must be")
})

test_that("the pass is the same on any number of threads and from BED files", {
  old <- tolvar_threads(1)
  on.exit(tolvar_threads(old))
  one <- qc_scan(c(lib = bam, lib2 = bam2), bin_size = 1000, extend = 150, max_shift = 400,
                 fingerprint_bin = 300, fingerprint_samples = 200, sites = sites, progress = FALSE)
  expect_identical(one, qc1)
  tolvar_threads(4)
  bed <- write_bed(reads, file.path(dir, "lib.bed"))
  bed2 <- write_bed(reads2, file.path(dir, "lib2.bed.gz"))
  from_bed <- qc_scan(c(lib = bed, lib2 = bed2), bin_size = 1000, extend = 150, max_shift = 400,
                      fingerprint_bin = 300, fingerprint_samples = 200, sites = sites,
                      chr_lengths = lens, progress = FALSE)
  for (k in c("bins", "fingerprint", "cross", "lengths", "site_coverage", "counted")) {
    expect_identical(unname(from_bed[[k]]), unname(qc1[[k]]), label = k)
  }
  # The saturation's split follows the reads' order in each file, which for
  # reads at one position need not be the same.
  expect_equal(lapply(from_bed$saturation, rowSums), lapply(qc1$saturation, rowSums))
})

test_that("the saturation split is fixed by its seed and covers every read once", {
  sat <- qc1$saturation$lib
  expect_identical(dim(sat), c(nrow(qc1$bins), 20L))
  expect_equal(rowSums(sat), qc1$bins[, "lib"])
  # Halves about even, tenths about a tenth each.
  expect_lt(abs(sum(sat[, c(TRUE, FALSE)]) / sum(sat) - 0.5), 0.05)
  expect_true(all(abs(colSums(sat) / sum(sat) - 0.05) < 0.02))
  other <- qc_scan(c(lib = bam), bin_size = 1000, extend = 150, max_shift = 10, seed = 2,
                   progress = FALSE)
  expect_false(identical(other$saturation$lib, sat))
  expect_equal(rowSums(other$saturation$lib), qc1$bins[, "lib"])
  s <- qc_saturation(qc1)
  curve <- s$curve[s$curve$library == "lib", ]
  a <- rowSums(sat[, seq(1, 19, 2)])
  b <- rowSums(sat[, seq(2, 20, 2)])
  any_read <- rowSums(sat) > 0
  expect_equal(curve$correlation[10], stats::cor(log2(1 + a[any_read]), log2(1 + b[any_read])))
  expect_equal(curve$reads[10], sum(sat))
  r <- curve$correlation[10]
  expect_equal(s$extrapolated$correlation[s$extrapolated$library == "lib"],
               c(2 * r / (1 + r), 4 * r / (1 + 3 * r), 8 * r / (1 + 7 * r)))
  expect_error(qc_saturation(qc_scan(bam, saturation = FALSE, max_shift = 5, progress = FALSE)),
               "qc_saturation: `x` has no saturation counts")
})

test_that("the G+C bias counts the forward reads at the genome's sampled fragments", {
  set.seed(12)
  genome <- lapply(lens, function(L) {
    b <- sample(c("A", "C", "G", "T"), L, replace = TRUE, prob = c(0.3, 0.2, 0.2, 0.3))
    b[sample(L, L %/% 10)] <- tolower(b[sample(L, L %/% 10)])
    for (k in 1:6) {
      at <- sample(L - 300, 1)
      b[at + seq_len(sample(3:250, 1))] <- "N"
    }
    paste(b, collapse = "")
  })
  fasta <- file.path(dir, "genome.fa")
  writeLines(unlist(lapply(names(lens), function(chr) {
    c(paste0(">", chr), substring(genome[[chr]], seq(1, lens[[chr]], 60),
                                  pmin(seq(60, lens[[chr]] + 59, 60), lens[[chr]])))
  })), fasta)
  # A pile of 70 forward reads at a sampled position: past the Poisson limit.
  pile <- reads[rep(1, 70), ]
  pile$chr <- "chrA"; pile$pos <- 2101; pile$reverse <- FALSE; pile$flag <- 0; pile$cigar <- "40M"
  all <- rbind(reads, pile)
  gc_bam <- write_bam(all, lens, file.path(dir, "gc.bam"))
  res <- qc_gc_bias(gc_bam, fasta, fragment_length = 100, sample_size = 5000, progress = FALSE)
  step <- floor(sum(lens) / 5000)
  expect_identical(res$step, step)
  n_gc <- numeric(101)
  f_gc <- numeric(101)
  max_reads <- stats::qpois(1 / 5000, 4 * nrow(all) / sum(lens) * 100, lower.tail = FALSE)
  expect_identical(unname(res$max_reads), max_reads)
  expect_lt(max_reads, 70)
  for (chr in names(lens)) {
    p <- seq(0, lens[[chr]] - 100, by = step)
    frag <- substring(genome[[chr]], p + 1, p + 100)
    known <- nchar(gsub("[^ACGTacgt]", "", frag))
    g <- nchar(gsub("[^GCgc]", "", frag))
    ok <- known >= 95
    n_gc <- n_gc + tabulate(g[ok] + 1, 101)
    fwd <- all$pos[all$chr == chr & !all$reverse] - 1
    count <- tabulate(match(fwd, p[ok]), sum(ok))
    keep <- count < max_reads
    f_gc <- f_gc + tabulate(rep(g[ok][keep] + 1, count[keep]), 101)
  }
  expect_equal(res$table$positions, n_gc)
  expect_equal(res$table$observed, f_gc)
  expect_equal(res$table$ratio, ifelse(n_gc > 0 & f_gc > 0, f_gc / n_gc * sum(n_gc) / sum(f_gc), 1))
  expect_error(qc_gc_bias(gc_bam, file.path(dir, "lib.bed"), fragment_length = 100, progress = FALSE),
               "^qc_gc_bias: .*lib.bed")
  short <- file.path(dir, "short.fa")
  writeLines(c(">chrA", substr(genome$chrA, 1, 1000), ">chrB", "ACGT"), short)
  expect_error(qc_gc_bias(gc_bam, short, fragment_length = 100, progress = FALSE),
               "^qc_gc_bias: .*short.fa\" has \"chrA\" of 1000 bases, not 60000")
  est <- qc_gc_bias(gc_bam, fasta, sample_size = 5000, progress = FALSE)
  expect_lte(abs(est$fragment_length - 180), 8)
})

test_that("the scan's arguments are checked by the function called", {
  cases <- list(
    list(args = list(bam, shift = 5), msg = "`shift` is not an option of the quality control"),
    list(args = list(bam, strand = "forward"), msg = "`strand` is not an option"),
    list(args = list(bam, seed = -1), msg = "`seed` must be a single whole number from 0"),
    list(args = list(bam, seed = 1.5), msg = "`seed` must be"),
    list(args = list(bam, max_shift = 1e6), msg = "`max_shift` must be a single whole number from 0 to 1e\\+05"),
    list(args = list(bam, bin_size = 0), msg = "`bin_size` must be"),
    list(args = list(bam, sites = data.frame(chr = "chrA", pos = 1e9)), msg = "`sites` has the position"),
    list(args = list(bam, sites = data.frame(chr = "chrZ", pos = 5)), msg = "share none|chromosome names"),
    list(args = list(bam, paired = TRUE, extend = 100), msg = "`extend` lengthens single reads"),
    list(args = list(bam, bogus = 1), msg = "unknown argument `bogus`")
  )
  for (case in cases) {
    expect_error(do.call(qc_scan, c(case$args, progress = FALSE)), paste0("^qc_scan: .*", case$msg),
                 label = case$msg)
  }
  expect_error(qc_fragment_length(qc1, exclude = c(5, 1)), "^qc_fragment_length: `exclude` must be")
  expect_error(qc_correlation(list(1)), "^qc_correlation: `x` must be the result of qc_scan")
  expect_error(qc_fingerprint(qc1, control = "nope"), "^qc_fingerprint: `control` must be NULL or the name")
  expect_error(qc_pca(qc1, row_center = TRUE, transpose = TRUE), "^qc_pca: `row_center`")
  expect_error(qc_site_coverage(qc1, at_least = 0), "^qc_site_coverage: `at_least` must be")
})

test_that("ties are ordered as numpy's quicksort orders them", {
  py <- deeptools_python()
  skip_if(!nzchar(py), "numpy (with deeptools) is not installed")
  set.seed(3)
  vals <- list(as.double(stats::rpois(5000, 2)), c(rep(0, 3000), stats::rpois(2000, 1)),
               round(stats::runif(777) * 10), as.double(1:20), rep(3, 40),
               c(as.double(stats::rpois(300, 4)), NaN, 2, NaN))
  f <- file.path(dir, "v.txt")
  writeLines(vapply(vals, function(v) paste(format(v, scientific = FALSE), collapse = " "), ""), f)
  out <- run_deeptools("python", f, python = c(
    "import sys, numpy as np",
    "for line in open(sys.argv[1]):",
    "    v = np.array([float(x) for x in line.split()])",
    "    print(' '.join(str(i + 1) for i in v.argsort()))"))
  for (i in seq_along(vals)) {
    expect_identical(TOLVAR:::numpy_order(vals[[i]]), as.integer(strsplit(out[i], " ")[[1]]),
                     label = i)
  }
})

unlink(dir, recursive = TRUE)
