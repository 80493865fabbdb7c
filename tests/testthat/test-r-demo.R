# The demo and its example data.

test_that("tolvar_example is deterministic and leaves the caller's random stream alone", {
  set.seed(1)
  before <- .Random.seed
  a <- tolvar_example()
  expect_identical(.Random.seed, before)
  expect_identical(a, tolvar_example())
  expect_false(identical(a$set2@genome_raw, tolvar_example(seed = 2)$set2@genome_raw))
  expect_true(methods::validObject(a$set1))
  expect_identical(a$set1@chr_lengths, a$set2@chr_lengths)
})

test_that("tolvar_demo finds the gained region and writes the PNG where asked", {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  out <- utils::capture.output(res <- tolvar_demo(file, replicates = FALSE, qc = FALSE))
  expect_true(file.exists(file))
  expect_identical(readBin(file, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  expect_match(out[length(out)], normalizePath(file), fixed = TRUE)
  # The windows where sample 2 is significantly higher lie in the gained region.
  prof <- res$profile
  hit <- prof[prof[, "p_test_a"] < 1e-3 & prof[, "ratio"] < 1, , drop = FALSE]
  expect_gt(nrow(hit), 0)
  d <- res$example$differential
  expect_true(all(hit[, "chr"] == 1 & hit[, "stop"] >= d$start & hit[, "start"] <= d$stop))
  expect_true("gene04" %in% res$annotation$feature_name)
  expect_error(tolvar_demo(file = NA), "tolvar_demo: `file` must be the path of the picture to write")
})

test_that("tolvar_demo writes each sample's normalised series and the p-values as tracks", {
  skip_if(under_valgrind(), "two more demo runs add nothing for valgrind to see")
  skip_if_not_installed("rtracklayer")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file <- file.path(dir, "demo.png")
  out <- utils::capture.output(res <- tolvar_demo(file, replicates = FALSE, qc = FALSE))
  expect_identical(unname(res$tracks),
                   normalizePath(file.path(dir, c("demo_sample1.bw", "demo_sample2.bw",
                                                  "demo_minuslog10p.bedGraph"))))
  for (k in 1:2) {
    set <- res$example[[paste0("set", k)]]
    bw <- rtracklayer::import(res$tracks[[k]])
    expect_identical(length(bw), length(set@genome_norm))
    expect_equal(bw$score, set@genome_norm, tolerance = 1e-6)
  }
  p <- rtracklayer::import(res$tracks[["minuslog10p"]], format = "bedGraph")
  # Every base of the genome once, each with a window's -log10 p-value.
  expect_identical(sum(as.double(GenomicRanges::width(p))), sum(res$example$set1@chr_lengths))
  expect_true(all(p$score %in% as.double(sprintf("%.15g", -log10(res$profile[, "p_test_a"])))))
  utils::capture.output(quiet <- tolvar_demo(file.path(dir, "quiet.png"), tracks = FALSE, qc = FALSE,
                                                      replicates = FALSE))
  expect_identical(quiet$tracks, character())
  expect_false(file.exists(file.path(dir, "quiet_sample1.bw")))
})

test_that("the shipped demo files hold the example's reads, sites and genes", {
  skip_if(under_valgrind(), "the files are read by Rsamtools and Biostrings, not this library")
  skip_if_not_installed("Rsamtools")
  skip_if_not_installed("Biostrings")
  files <- demo_files()
  ex <- tolvar_example()
  for (k in 1:2) {
    set <- ex[[paste0("set", k)]]
    reads <- Rsamtools::scanBam(files$bam[[k]], param = Rsamtools::ScanBamParam(
      what = c("rname", "pos", "qwidth")))[[1]]
    bin <- chromosome_offsets(set)[as.character(reads$rname)] + (reads$pos - 1) %/% set@bin_size + 1
    last <- chromosome_offsets(set)[as.character(reads$rname)] +
      (reads$pos + reads$qwidth - 2) %/% set@bin_size + 1
    expect_identical(bin, last)
    expect_identical(tabulate(bin, length(set@genome_raw)), as.integer(set@genome_raw))
    expect_true(file.exists(paste0(files$bam[[k]], ".bai")))
  }
  genome <- Biostrings::readDNAStringSet(files$fasta)
  expect_identical(names(genome), ex$set1@chr_names)
  expect_identical(as.double(Biostrings::width(genome)), ex$set1@chr_lengths)
  cg <- unlist(lapply(names(genome), function(ch) {
    paste(ch, Biostrings::start(Biostrings::matchPattern("CG", genome[[ch]])))
  }))
  site <- paste(ex$sites$chr, ex$sites$pos)
  # Every CG is a site; a site cannot hold one only right after another site.
  expect_true(all(cg %in% site))
  lost <- !(site %in% cg)
  after_site <- paste(ex$sites$chr, ex$sites$pos - 1) %in% site
  last_base <- ex$sites$pos == ex$set1@chr_lengths[match(ex$sites$chr, ex$set1@chr_names)]
  expect_true(all(after_site[lost] | last_base[lost]))
  expect_lt(sum(lost), 5)
  genes <- read_regions(files$genes)
  expect_identical(genes[, c("chr", "start", "stop", "name")], ex$genes)
})

test_that("the demo from files and from the simulated sets agree where they must", {
  skip_if(under_valgrind(), "two more demo runs add nothing for valgrind to see")
  skip_if_not_installed("rtracklayer")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  utils::capture.output(
    files <- tolvar_demo(file.path(dir, "files.png"), tracks = FALSE, replicates = FALSE,
                         qc = FALSE),
    sim <- tolvar_demo(file.path(dir, "sim.png"), tracks = FALSE, data = "simulated",
                       replicates = FALSE, qc = FALSE))
  # The reads in the BAM files are the simulated counts, bin for bin.
  expect_identical(files$example$set1@genome_raw, sim$example$set1@genome_raw)
  expect_identical(files$example$set2@genome_raw, sim$example$set2@genome_raw)
  expect_identical(files$example$set1@genome_norm,
                   sim$example$set1@genome_raw / sum(sim$example$set1@genome_raw) * 1e6)
  # The CG sites of the FASTA file are the simulated sites.
  expect_true(all(paste(files$example$sites$chr, files$example$sites$pos) %in%
                  paste(sim$example$sites$chr, sim$example$sites$pos)))
  expect_gt(nrow(files$example$sites), nrow(sim$example$sites) - 5)
  # The tests see raw counts only, so every window's p-values are the same.
  expect_identical(files$profile[, c("p_test_a", "p_test_b")], sim$profile[, c("p_test_a", "p_test_b")])
  expect_identical(files$annotation$feature_name, sim$annotation$feature_name)
  expect_error(tolvar_demo(file.path(dir, "x.png"), data = "bam"), "`data` must be one of")
})

test_that("the shipped replicates hold the simulated sites, changed where the truth says", {
  skip_if(under_valgrind(), "the files are read by Rsamtools, not this library")
  skip_if_not_installed("Rsamtools")
  files <- demo_files()$replicates
  sites <- TOLVAR:::replicate_sites()
  around <- GenomicRanges::GRanges(sites$chr, IRanges::IRanges(sites$centre - 300, width = 601))
  per_million <- vapply(files, function(f) {
    n <- Rsamtools::countBam(f, param = Rsamtools::ScanBamParam(which = around))$records
    n / Rsamtools::countBam(f)$records * 1e6
  }, numeric(nrow(sites)))
  ratio <- rowMeans(per_million[, 4:6]) / rowMeans(per_million[, 1:3])
  expect_true(all(ratio[sites$change == "up"] > 2.5))
  expect_true(all(ratio[sites$change == "down"] < 0.4))
  expect_true(all(ratio[sites$change == "none"] > 0.5 & ratio[sites$change == "none"] < 2))
  # Enriched in every library: at least 3 times the share of reads that 650
  # bases (the 601 around the centre, and a read's length) would get if reads
  # were even over the genome.
  genome <- sum(as.numeric(GenomeInfoDb::seqlengths(Rsamtools::BamFile(files[[1]]))))
  expect_true(all(per_million > 3 * 1e6 * 650 / genome))
})

test_that("the demo's replicate workflow finds the changed sites, with Simes' p-values by hand", {
  skip_if(under_valgrind(), "edgeR's fits run in R; one demo run is seen by the other tests")
  for (p in TOLVAR:::replicate_packages()) skip_if_not_installed(p)
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- utils::capture.output(res <- tolvar_demo(file.path(dir, "demo.png"), tracks = TRUE))
  rep <- res$replicates
  truth <- rep$truth
  changed <- truth$change != "none"
  # Every changed site lies in a significant region of its own direction.
  expect_identical(truth$found[changed], truth$change[changed])
  expect_false(anyDuplicated(truth$region[changed]) > 0)
  expect_lte(sum(truth$found[!changed] != "none"), 1)
  regions <- rep$regions
  sig <- regions$FDR <= 0.05
  expect_match(out, sprintf("%d at FDR 0.05: %d up and %d down", sum(sig),
                            sum(sig & regions$direction == "up"),
                            sum(sig & regions$direction == "down")), all = FALSE)

  # Simes' p-value of each region from its windows, found by overlap, in plain R
  # and by metapod.
  windows <- SummarizedExperiment::rowRanges(rep$counts)
  hits <- GenomicRanges::findOverlaps(windows, regions, type = "within", select = "all")
  expect_identical(anyDuplicated(S4Vectors::queryHits(hits)), 0L)
  cluster <- S4Vectors::subjectHits(hits)[order(S4Vectors::queryHits(hits))]
  p <- rep$results$PValue
  simes <- vapply(split(p, cluster), function(v) min(sort(v) * length(v) / seq_along(v)), 0)
  expect_equal(regions$PValue, unname(simes), tolerance = 1e-12)
  expect_equal(regions$PValue, unname(metapod::groupedSimes(p, cluster)$p.value), tolerance = 1e-12)
  expect_equal(regions$FDR, stats::p.adjust(unname(simes), "BH"), tolerance = 1e-12)

  up <- rtracklayer::import(rep$tracks[["up"]], format = "BED")
  expect_identical(GenomicRanges::start(up),
                   GenomicRanges::start(regions)[sig & regions$direction == "up"])
  expect_identical(readBin(rep$ma, "raw", 4), as.raw(c(0x89, 0x50, 0x4e, 0x47)))
  expect_identical(dirname(rep$ma), normalizePath(dir))

  # The quality control of the replicates: its pictures beside the others,
  # its report, and the summary it prints from the functions' own numbers.
  q <- res$qc
  parts <- c("correlation", "pca", "fingerprint", "cross_correlation", "saturation", "sites",
             "gc_bias", "heatmap", "profile")
  expect_identical(unname(q$pictures), normalizePath(file.path(dir, paste0("demo_qc_", parts, ".png"))))
  for (f in q$pictures) expect_identical(readBin(f, "raw", 4), as.raw(c(0x89, 0x50, 0x4e, 0x47)))
  expect_identical(q$report, normalizePath(file.path(dir, "demo_qc.html")))
  s <- q$fragment$summary
  expect_match(out, sprintf("a1  fragment %3.0f bases (reads 50), NSC %.2f, RSC %.2f", s$fragment_length[1],
                            s$NSC[1], s$RSC[1]), fixed = TRUE, all = FALSE)
  expect_identical(q$fragment$summary$library, names(demo_files()$replicates))
})

test_that("example data are seeded without set.seed, from set.seed's own state, and leave the caller's", {
  old <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old)), add = TRUE)
  for (seed in c(0, 1, 42, -7, 123456, 2147483647)) {
    RNGkind("Mersenne-Twister", "Inversion", "Rejection")
    set.seed(seed)
    expect_identical(TOLVAR:::rng_state(seed), .Random.seed, info = seed)
    RNGkind("L'Ecuyer-CMRG")
    set.seed(seed)
    expect_identical(TOLVAR:::rng_state(seed, "L'Ecuyer-CMRG"), .Random.seed, info = seed)
  }
  # The caller's generator, of another kind, comes back as it was.
  RNGkind("Knuth-TAOCP-2002", "Box-Muller", "Rejection")
  set.seed(3)
  before <- .Random.seed
  a <- tolvar_example(seed = 5)
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind(), c("Knuth-TAOCP-2002", "Box-Muller", "Rejection"))
  expect_identical(tolvar_example(seed = 5), a)
  # And the example is the one set.seed() gives.
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(5)
  expect_identical(TOLVAR:::simulate_example(), a)
})
