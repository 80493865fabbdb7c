# The quality control against deeptools 3.5.1 on the same inputs: the bins of
# multiBamSummary, the correlations and PCA of plotCorrelation and plotPCA
# (their Python functions, whose numbers the text files round), the
# fingerprint bins and quality metrics of plotFingerprint. deeptools starts
# slowly: each tool runs once for the whole file.

skip_without_deeptools()

libs <- demo_files()$replicates[c("a1", "a2", "b1")]
dir <- tempfile("qc-deeptools")
dir.create(dir)
withr_done <- function() unlink(dir, recursive = TRUE)

# A matrix with what the options act on: bins without reads, bins with a
# spike in every library (outliers), ties, and a library of its own kind.
set.seed(11)
matrix_fixture <- function() {
  n <- 400
  base <- stats::rgamma(n, 2, 0.1)
  m <- cbind(a = stats::rpois(n, base), b = stats::rpois(n, base * 1.3),
             c = stats::rpois(n, rev(base)), d = stats::rpois(n, base * 0.7))
  m[sample(n, 40), ] <- 0
  m[c(7, 99), ] <- 1e6 + 0:3
  storage.mode(m) <- "double"
  m
}
m_fix <- matrix_fixture()
# Continuous values for the PCA, so that no two bins tie for a place among
# the most variable.
m_pca <- m_fix[, 1:3] + matrix(stats::runif(nrow(m_fix) * 3), ncol = 3)
utils::write.table(m_fix, file.path(dir, "m.tsv"), sep = "\t", row.names = FALSE, col.names = FALSE)
utils::write.table(m_pca, file.path(dir, "p.tsv"), sep = "\t", row.names = FALSE, col.names = FALSE)

py <- c(
  "import sys, numpy as np",
  "from deeptools.correlation import Correlation",
  "d = sys.argv[1]",
  "def npz(name, labels):",
  "    m = np.loadtxt(d + '/' + name + '.tsv')",
  "    np.savez_compressed(d + '/' + name + '.npz', matrix=m, labels=np.array(labels))",
  "    return d + '/' + name + '.npz'",
  "cm = npz('m', ['a', 'b', 'c', 'd'])",
  "pm = npz('p', ['a', 'b', 'c'])",
  "fmt = lambda v: ' '.join(repr(float(x)) for x in np.asarray(v).flatten())",
  "for method in ['pearson', 'spearman']:",
  "    for sz in [0, 1]:",
  "        for ro in [0, 1]:",
  "            for lp in [0, 1]:",
  "                c = Correlation(cm, method, skip_zeros=bool(sz), remove_outliers=bool(ro), log1p=bool(lp))",
  "                print('cor', method, sz, ro, lp, fmt(c.compute_correlation()))",
  "for tr in [0, 1]:",
  "    for ntop in [0, 50, 1000]:",
  "        c = Correlation(pm)",
  "        c.rowCenter = False; c.transpose = bool(tr); c.ntop = ntop; c.log2 = False",
  "        w, ev = c.plot_pca(None)",
  "        print('pca', tr, ntop, w.shape[0], fmt(w))",
  "        print('eig', tr, ntop, fmt(ev))",
  "c = Correlation(pm)",
  "c.rowCenter = True; c.transpose = False; c.ntop = 0; c.log2 = False",
  "w, ev = c.plot_pca(None)",
  "print('pca centred', w.shape[0], fmt(w))",
  "print('eig centred', fmt(ev))")
oracle <- run_deeptools("python", dir, python = py)

test_that("the correlations equal deeptools' with every option", {
  cors <- python_numbers(grep("^cor ", oracle, value = TRUE), keys = 5)
  expect_length(cors, 16)
  for (key in names(cors)) {
    k <- strsplit(key, " ")[[1]]
    r <- qc_correlation(m_fix, method = k[2], skip_zeros = k[3] == "1",
                        remove_outliers = k[4] == "1", log1p = k[5] == "1")
    expect_close(as.vector(r), cors[[key]], label = key)
  }
  # The options do act on this matrix.
  plain <- qc_correlation(m_fix)
  expect_gt(max(abs(plain - qc_correlation(m_fix, remove_outliers = TRUE))), 0.1)
  expect_identical(attr(qc_correlation(m_fix, skip_zeros = TRUE), "bins"), 360L)
})

test_that("the PCA equals deeptools' plotPCA, up to each component's sign", {
  same_up_to_sign <- function(ours, theirs, eig, label) {
    theirs <- matrix(theirs, nrow = nrow(ours), byrow = TRUE)
    # Components of eigenvalue 0 (past the rank) are arbitrary.
    keep <- eig > 1e-9 * max(eig)
    for (i in which(keep)) {
      s <- sign(sum(ours[i, ] * theirs[i, ]))
      expect_close(ours[i, ] * s, theirs[i, ], tolerance = 1e-8, label = paste(label, i))
    }
  }
  for (tr in 0:1) {
    for (ntop in c(0, 50, 1000)) {
      key <- paste(tr, ntop)
      theirs <- python_numbers(grep(paste0("^pca ", key, " "), oracle, value = TRUE), keys = 4)[[1]]
      eig <- python_numbers(grep(paste0("^eig ", key, " "), oracle, value = TRUE), keys = 3)[[1]]
      p <- qc_pca(m_pca, ntop = ntop, transpose = tr == 1)
      expect_close(p$eigenvalues, eig, tolerance = 1e-8, label = key)
      same_up_to_sign(p$coordinates, theirs, eig, key)
      expect_equal(sum(p$variance), 1)
    }
  }
  # deeptools takes --rowCenter when it uses every bin.
  theirs <- python_numbers(grep("^pca centred", oracle, value = TRUE), keys = 3)[[1]]
  eig <- python_numbers(grep("^eig centred", oracle, value = TRUE), keys = 2)[[1]]
  p <- qc_pca(m_pca, ntop = 0, row_center = TRUE)
  expect_close(p$eigenvalues, eig, tolerance = 1e-8)
  same_up_to_sign(p$coordinates, theirs, eig, "centred")
})

test_that("the scan's bins and fingerprint equal multiBamSummary's and plotFingerprint's", {
  run_deeptools("multiBamSummary", c("bins", "-b", libs, "--binSize", "5000", "-p", "1",
                                     "-o", file.path(dir, "bins.npz"), "--outRawCounts",
                                     file.path(dir, "bins.tab")))
  # plotFingerprint's own code, with its histograms cut to 1e5 values (1e7 in
  # deeptools) to take a second instead of fifteen: no bin here holds
  # 1e5 bases of reads, and the arrays' zeros past the last bin change
  # nothing.
  run_deeptools("plotFingerprint", c(
    "-b", libs, "--binSize", "500", "--numberOfSamples", "1000", "-p", "1",
    "--outRawCounts", file.path(dir, "fp.tab"), "--outQualityMetrics",
    file.path(dir, "fpq.tab"), "--JSDsample", libs[["a1"]]),
    python = c("import sys, deeptools.plotFingerprint as p", "p.MAXLEN = 100000",
               "p.main(sys.argv[1:])"))
  qc <- qc_scan(libs, bin_size = 5000, fingerprint_samples = 1000, max_shift = 200,
                progress = FALSE)
  bins <- utils::read.table(file.path(dir, "bins.tab"), comment.char = "#")
  expect_identical(nrow(bins), nrow(qc$bins))
  expect_equal(unname(as.matrix(bins[, 4:6])), unname(qc$bins))
  expect_equal(bins$V2, (sequence(diff(qc$bin_first)) - 1) * 5000)
  fp <- utils::read.table(file.path(dir, "fp.tab"), skip = 2)
  expect_equal(unname(as.matrix(fp)), unname(qc$fingerprint))
  expect_identical(qc$fingerprint_step, 950)

  theirs <- utils::read.delim(file.path(dir, "fpq.tab"), check.names = FALSE)
  ours <- qc_fingerprint(qc, control = "a1")$metrics
  cols <- c(AUC = "AUC", synthetic_AUC = "Synthetic AUC", X_intercept = "X-intercept",
            synthetic_X_intercept = "Synthetic X-intercept", elbow = "Elbow Point",
            synthetic_elbow = "Synthetic Elbow Point", JS_distance = "JS Distance",
            synthetic_JS_distance = "Synthetic JS Distance",
            percent_enriched = "% genome enriched", diff_enrichment = "diff. enrichment",
            CHANCE_divergence = "CHANCE divergence")
  for (k in names(cols)) expect_close(ours[[k]], theirs[[cols[[k]]]], label = k)
  # Without a control: the metrics but for the control's.
  alone <- qc_fingerprint(qc)$metrics
  expect_equal(alone$synthetic_JS_distance, ours$synthetic_JS_distance)
  expect_null(alone$JS_distance)
})

test_that("the fragments of pairs are summarised as bamPEFragmentSize summarises them", {
  skip_if_not_installed("Rsamtools")
  set.seed(21)
  lens <- c(c1 = 120000, c2 = 90000)
  n <- 1600
  chr <- sample(names(lens), n, replace = TRUE, prob = lens)
  flen <- pmax(60, round(stats::rnorm(n, 220, 40)))
  start <- floor(stats::runif(n, 1, lens[chr] - flen))
  # deeptools reads in pieces of 50 kb and takes a read in every piece it
  # overlaps: no read here crosses a piece's bounds.
  cross <- function(p, w) (p - 1) %/% 50000 != (p + w - 2) %/% 50000
  ok <- !cross(start, 36) & !cross(start + flen - 36, 36)
  chr <- chr[ok]; flen <- flen[ok]; start <- start[ok]
  m <- length(start)
  mate <- function(pos, mpos, first, rev, tlen) {
    data.frame(chr = chr, pos = pos, reverse = rev, cigar = "36M", mapq = 60,
               flag = 1 + 2 + ifelse(rev, 16, 32) + ifelse(first, 64, 128), tlen = tlen,
               pnext = mpos, rnext = "=", stringsAsFactors = FALSE)
  }
  right <- start + flen - 36
  reads <- rbind(mate(start, right, TRUE, FALSE, flen), mate(right, start, FALSE, TRUE, -flen))
  pe <- write_bam(reads, lens, file.path(dir, "pe.bam"))
  table <- file.path(dir, "pe.tsv")
  run_deeptools("bamPEFragmentSize", c("-b", pe, "--table", table, "-p", "1", "--binSize", "50000",
                                       "--distanceBetweenBins", "0"))
  theirs <- utils::read.delim(table, check.names = FALSE)
  ours <- qc_fragment_length(qc_scan(pe, paired = TRUE, max_shift = 300, progress = FALSE))
  f <- ours$fragments
  cols <- c(sample_size = "Frag. Sampled", min = "Frag. Len. Min.", qtile25 = "Frag. Len. 1st. Qu.",
            mean = "Frag. Len. Mean", median = "Frag. Len. Median", qtile75 = "Frag. Len. 3rd Qu.",
            max = "Frag. Len. Max", std = "Frag. Len. Std.", mad = "Frag. Med. Abs. Dev.",
            qtile10 = "Frag. Len. 10%", qtile90 = "Frag. Len. 90%", qtile99 = "Frag. Len. 99%")
  for (k in names(cols)) expect_close(f[[k]], theirs[[cols[[k]]]], label = k)
  expect_equal(f$sample_size, m)
})

test_that("the G+C bias is computeGCBias's on the same genome and reads", {
  fasta <- demo_files()$fasta
  con <- gzfile(fasta)
  lines <- readLines(con)
  close(con)
  head <- grep("^>", lines)
  seqs <- vapply(seq_along(head), function(i) {
    last <- if (i < length(head)) head[i + 1] - 1 else length(lines)
    paste(lines[(head[i] + 1):last], collapse = "")
  }, "")
  names(seqs) <- sub("^>(\\S+).*", "\\1", lines[head])
  tbit <- write_2bit(seqs, file.path(dir, "demo.2bit"))
  freq <- file.path(dir, "freq.txt")
  run_deeptools("computeGCBias", c("-b", libs[["a1"]], "--effectiveGenomeSize", "950000",
                                   "-g", tbit, "-l", "150", "--GCbiasFrequenciesFile", freq,
                                   "--sampleSize", "50000", "-p", "1"))
  theirs <- as.matrix(utils::read.table(freq))
  ours <- qc_gc_bias(libs[["a1"]], fasta, fragment_length = 150, effective_genome_size = 950000,
                     sample_size = 50000, progress = FALSE)
  t <- ours$table
  expect_identical(nrow(t), nrow(theirs))
  expect_equal(t$observed, unname(theirs[, 1]))
  expect_equal(t$positions, unname(theirs[, 2]))
  expect_close(t$ratio, theirs[, 3], tolerance = 1e-12)
  # About a 19th of the forward reads start at a sampled position.
  expect_gt(sum(t$observed), 400)
})

withr_done()
