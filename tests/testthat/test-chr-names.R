# Chromosome names across the inputs of one reading call: names that share
# nothing are errors naming both sides, `chr_style` maps UCSC and Ensembl
# names, and libraries of different genomes are refused. The oracle of a
# mapped count is the same reads written with the other names and counted
# directly.

names_dir <- function() {
  d <- tempfile("chrnames")
  dir.create(d)
  d
}

ucsc_len <- c(chr1 = 6000, chr2 = 4001, chrX = 2500, chrM = 900)
ensembl_of <- c(chr1 = "1", chr2 = "2", chrX = "X", chrM = "MT")
ensembl_len <- stats::setNames(ucsc_len, ensembl_of[names(ucsc_len)])

# The same reads under UCSC and under Ensembl names, as BAM and BED files.
styled_files <- function(d, n = 600, seed = 5) {
  set.seed(seed)
  reads <- random_reads(n, ucsc_len)
  ens <- reads
  ens$chr <- unname(ensembl_of[reads$chr])
  bed_reads <- reads[bitwAnd(reads$flag, 2820) == 0, ]
  bed_ens <- ens[bitwAnd(ens$flag, 2820) == 0, ]
  list(ucsc_bam = write_bam(reads, ucsc_len, file.path(d, "u.bam")),
       ens_bam = write_bam(ens, ensembl_len, file.path(d, "e.bam")),
       ucsc_bed = write_bed(bed_reads, file.path(d, "u.bed")),
       ens_bed = write_bed(bed_ens, file.path(d, "e.bed")))
}

test_that("UCSC and Ensembl names map into each other, other names stay", {
  cases <- data.frame(
    name =    c("chr1", "1",    "chr22", "chrX", "Y",    "chrM", "MT",   "chrMT", "M",
                "chr2L", "XVI",   "chrUn_gl000220", "KI270728.1", "chrEBV", "chr1_KI270706v1_random"),
    ucsc =    c("chr1", "chr1", "chr22", "chrX", "chrY", "chrM", "chrM", "chrM",  "chrM",
                "chr2L", "chrXVI", "chrUn_gl000220", "KI270728.1", "chrEBV", "chr1_KI270706v1_random"),
    ensembl = c("1",    "1",    "22",    "X",    "Y",    "MT",   "MT",   "MT",    "MT",
                "2L",    "XVI",   "chrUn_gl000220", "KI270728.1", "chrEBV", "chr1_KI270706v1_random"),
    stringsAsFactors = FALSE)
  expect_identical(TOLVAR:::chr_to_style(cases$name, "UCSC"), cases$ucsc)
  expect_identical(TOLVAR:::chr_to_style(cases$name, "Ensembl"), cases$ensembl)
  expect_identical(TOLVAR:::chr_to_style(cases$name, NULL), cases$name)
})

test_that("files whose chromosome names share nothing with the layout are errors naming both", {
  skip_if_not_installed("Rsamtools")
  d <- names_dir()
  f <- styled_files(d)
  hint <- "chr_style = \"UCSC\""
  cases <- list(
    # A BED file of Ensembl names beside a BAM file of UCSC names: once 0 reads.
    list(call = quote(rb(c(f$ucsc_bam, f$ens_bed), 100)),
         pattern = c("e\\.bed\" \\(\"1\", ", "header of \"[^\"]*u\\.bam\" \\(\"chr1\", \"chr2\"",
                     hint)),
    list(call = quote(rb(f$ens_bed, 100, chr_lengths = ucsc_len)),
         pattern = c("e\\.bed\"", "`chr_lengths` \\(\"chr1\"", hint)),
    list(call = quote(rb(f$ucsc_bed, 100, chr_lengths = ensembl_len)),
         pattern = c("u\\.bed\"", "`chr_lengths` \\(\"1\"", "chr_style = \"Ensembl\"")),
    list(call = quote(rb(f$ucsc_bam, 100, chr_lengths = ensembl_len)),
         pattern = c("header of \"[^\"]*u\\.bam\"", "`chr_lengths`", "chr_style = \"Ensembl\"")),
    list(call = quote(rb(c(f$ucsc_bam, f$ens_bam), 100)),
         pattern = c("header of \"[^\"]*e\\.bam\"", "header of \"[^\"]*u\\.bam\"", hint)),
    list(call = quote(rb(f$ucsc_bam, 100, blacklist = data.frame(chr = "1", start = 1, stop = 50))),
         pattern = c("`blacklist` \\(\"1\"\\)", "u\\.bam", hint)),
    # Names of no style in common: no chr_style to suggest.
    list(call = quote(rb(f$ucsc_bed, 100, chr_lengths = c(scaffold_1 = 9000, scaffold_2 = 900))),
         pattern = c("u\\.bed\"", "\"scaffold_1\", \"scaffold_2\"", "not of one genome")))
  if (requireNamespace("SummarizedExperiment", quietly = TRUE) &&
      requireNamespace("GenomicRanges", quietly = TRUE)) {
    cases <- c(cases, list(
      list(call = quote(wc(c(f$ucsc_bam, f$ens_bed), width = 100, spacing = 50)),
           pattern = c("^window_counts: ", "e\\.bed\"", "u\\.bam\"", hint)),
      list(call = quote(wc(c(f$ucsc_bam, f$ens_bam), width = 100, spacing = 50)),
           pattern = c("^window_counts: ", "e\\.bam\"", "u\\.bam\"", hint)),
      list(call = quote(wc(f$ucsc_bam, width = 100, spacing = 50,
                           blacklist = data.frame(chr = "MT", start = 1, stop = 50))),
           pattern = c("^window_counts: ", "`blacklist`", hint))))
  }
  for (case in cases) {
    err <- tryCatch({
      eval(case$call)
      NULL
    }, error = conditionMessage)
    expect_false(is.null(err), info = deparse(case$call))
    for (p in case$pattern) expect_match(err, p, info = deparse(case$call))
    if (!any(grepl("chr_style", case$pattern))) expect_no_match(err, "chr_style")
  }
  # A BED file sharing some chromosomes counts them as before, the others
  # being skipped.
  extra <- file.path(d, "extra.bed")
  writeLines(c(readLines(f$ucsc_bed), "chrUnknown\t10\t60\tz\t0\t+"), extra)
  expect_identical(rb(extra, 100, chr_lengths = ucsc_len)$extra@genome_raw,
                   rb(f$ucsc_bed, 100, chr_lengths = ucsc_len)$u@genome_raw)
})

test_that("chr_style counts the same as the files renamed, in read_bins", {
  skip_if_not_installed("Rsamtools")
  d <- names_dir()
  f <- styled_files(d, seed = 8)
  counted <- function(sets) lapply(sets, function(s) s@genome_raw)
  # UCSC: the Ensembl files are counted as the UCSC ones would be.
  want <- rb(c(u = f$ucsc_bam, v = f$ucsc_bed, w = f$ucsc_bam), 100)
  got <- rb(c(u = f$ucsc_bam, v = f$ens_bed, w = f$ens_bam), 100, chr_style = "UCSC")
  expect_identical(counted(got), counted(want))
  expect_identical(got$v@chr_names, names(ucsc_len))
  expect_identical(attr(got, "counted"), attr(want, "counted"))
  # Ensembl, the layout from UCSC `chr_lengths`, options naming chromosomes
  # in either style.
  bl_ucsc <- data.frame(chr = c("chr1", "chrM"), start = c(100, 1), stop = c(900, 200))
  bl_mixed <- data.frame(chr = c("1", "chrM"), start = c(100, 1), stop = c(900, 200))
  want <- rb(c(a = f$ens_bam, b = f$ens_bed), 50, chr_lengths = ensembl_len,
             chromosomes = c("MT", "1", "X"), blacklist = transform(bl_ucsc, chr = c("1", "MT")),
             norm_exclude = "MT", extend = 80)
  got <- rb(c(a = f$ucsc_bam, b = f$ucsc_bed), 50, chr_lengths = ucsc_len, chr_style = "Ensembl",
            chromosomes = c("chrM", "1", "chrX"), blacklist = bl_mixed, norm_exclude = "chrM",
            extend = 80)
  expect_identical(counted(got), counted(want))
  expect_identical(lapply(got, function(s) s@genome_norm), lapply(want, function(s) s@genome_norm))
  expect_identical(got$a@chr_names, c("MT", "1", "X"))
  # Regions in the other style, and the BAM files read in BiocParallel tasks.
  want <- rb(c(f$ucsc_bam, f$ucsc_bed), 100, region = c("chrM", "chr2:1001-3000"))
  got <- rb(c(f$ens_bam, f$ens_bed), 100, region = c("MT", "chr2:1001-3000"), chr_style = "UCSC")
  expect_identical(unname(counted(got)), unname(counted(want)))
  skip_if_not_installed("BiocParallel")
  tasks <- rb(c(f$ens_bam, f$ucsc_bed), 100, chr_style = "UCSC",
              BPPARAM = BiocParallel::SerialParam())
  expect_identical(unname(counted(tasks)),
                   unname(counted(rb(c(f$ucsc_bam, f$ucsc_bed), 100))))
})

test_that("chr_style counts the same as the files renamed, in window_counts", {
  skip_if_not_installed("Rsamtools")
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("GenomicRanges")
  d <- names_dir()
  f <- styled_files(d, seed = 9)
  assays <- function(x) {
    list(SummarizedExperiment::assay(x, "counts"),
         as.character(GenomicRanges::seqnames(SummarizedExperiment::rowRanges(x))),
         GenomicRanges::start(SummarizedExperiment::rowRanges(x)),
         SummarizedExperiment::assay(S4Vectors::metadata(x)$background, "counts"), x$totals)
  }
  bl <- data.frame(chr = c("X", "chr1"), start = c(10, 2000), stop = c(400, 2100))
  want <- wc(c(a = f$ucsc_bam, b = f$ucsc_bam, c = f$ucsc_bed), width = 100, spacing = 50,
             min_count = 2, background = 1000,
             blacklist = transform(bl, chr = c("chrX", "chr1")))
  got <- wc(c(a = f$ucsc_bam, b = f$ens_bam, c = f$ens_bed), width = 100, spacing = 50,
            min_count = 2, background = 1000, blacklist = bl, chr_style = "UCSC")
  expect_identical(assays(got), assays(want))
  expect_identical(GenomeInfoDb::seqnames(GenomeInfoDb::seqinfo(got)), names(ucsc_len))
  got <- wc(c(a = f$ucsc_bam, b = f$ens_bam), width = 100, spacing = 50, min_count = 2,
            background = 1000, chr_style = "Ensembl", chromosomes = c("chrM", "chr2"))
  want <- wc(c(a = f$ens_bam, b = f$ens_bam), width = 100, spacing = 50, min_count = 2,
             background = 1000, chromosomes = c("MT", "2"))
  expect_identical(assays(got), assays(want))
  skip_if_not_installed("BiocParallel")
  tasks <- wc(c(a = f$ucsc_bam, b = f$ens_bam), width = 100, spacing = 50, min_count = 2,
              background = 1000, chr_style = "Ensembl", chromosomes = c("chrM", "chr2"),
              BPPARAM = BiocParallel::SerialParam())
  expect_identical(assays(tasks), assays(want))
})

test_that("two names of one chromosome in one input, and a wrong chr_style, are errors", {
  skip_if_not_installed("Rsamtools")
  d <- names_dir()
  set.seed(3)
  both_len <- c(chr1 = 3000, chrM = 500, MT = 500)
  reads <- random_reads(100, both_len)
  bam <- write_bam(reads, both_len, file.path(d, "both.bam"))
  expect_error(rb(bam, 100, chr_style = "UCSC"),
               "header of \"[^\"]*both\\.bam\" has both \"chrM\" and \"MT\", which are one chromosome")
  # Without chr_style they are two chromosomes, as the file says.
  expect_identical(rb(bam, 100)$both@chr_names, names(both_len))
  bed <- file.path(d, "two.bed")
  writeLines(c("chr1\t10\t50", "chr1\t20\t60", "1\t30\t70"), bed)
  expect_error(rb(bed, 100, chr_lengths = c(chr1 = 3000, M = 500, chrM = 500), chr_style = "Ensembl"),
               "`chr_lengths` has both \"M\" and \"chrM\"")
  expect_error(rb(bed, 100, chr_lengths = c(chr1 = 3000), chr_style = "UCSC"),
               "two\\.bed, line 3: the file names one chromosome both \"chr1\" and \"1\"")
  for (bad in list("ucsc", c("UCSC", "Ensembl"), NA_character_, 1)) {
    expect_error(rb(bed, 100, chr_lengths = c(chr1 = 3000), chr_style = bad),
                 "^read_bins: `chr_style` must be NULL .*, \"UCSC\" .* or \"Ensembl\"",
                 info = deparse(bad))
  }
})

test_that("libraries aligned to different genomes are errors naming the files", {
  skip_if_not_installed("Rsamtools")
  d <- names_dir()
  set.seed(4)
  other_len <- ucsc_len
  other_len["chr2"] <- 4500
  a <- write_bam(random_reads(200, ucsc_len), ucsc_len, file.path(d, "genome_a.bam"))
  b <- write_bam(random_reads(200, ucsc_len[c("chr1", "chrX", "chrM")]), other_len,
                 file.path(d, "genome_b.bam"))
  # chr2 differs, also when it is not counted: the files come from two assemblies.
  pattern <- "genome_b\\.bam\" has other chromosome lengths than the header of \"[^\"]*genome_a\\.bam\": \"chr2\" is 4500 bases there and 4001"
  expect_error(rb(c(a, b), 100), pattern)
  expect_error(rb(c(a, b), 100, chromosomes = "chr1"), pattern)
  expect_error(rb(c(a, b), 100, chr_style = "Ensembl", chromosomes = "1"),
               "genome_b\\.bam\" has other chromosome lengths .* \"2\" is 4500 bases there and 4001")
  expect_error(rb(b, 100, chr_lengths = ensembl_len, chr_style = "UCSC"),
               "genome_b\\.bam\" has other chromosome lengths than `chr_lengths`: \"chr2\"")
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("GenomicRanges")
  expect_error(wc(c(a, b), width = 100, spacing = 50, chromosomes = "chr1"),
               "genome_a\\.bam\" and \"[^\"]*genome_b\\.bam\" are aligned to different genomes")
})

test_that("motif_sites maps a FASTA file's names with chr_style and names both sides when none meet", {
  set.seed(12)
  seqs <- list(chr1 = random_sequence(900), chr2 = random_sequence(400), chrM = random_sequence(300))
  ens <- stats::setNames(seqs, c("1", "2", "MT"))
  ucsc_fa <- write_fasta(seqs)
  ens_fa <- write_fasta(ens)
  set <- genome_set(100, c(chrM = 300, chr1 = 900), genome_raw = rep(1, 12), genome_norm = rep(1, 12))
  err <- tryCatch(motif_sites(ens_fa, set = set), error = conditionMessage)
  expect_match(err, "^motif_sites: the chromosome names of `genome` \\(file \"[^\"]*\"\\) \\(\"1\", \"2\", \"MT\"\\)")
  expect_match(err, "those of `set` \\(\"chrM\", \"chr1\"\\)")
  expect_match(err, "chr_style = \"UCSC\"", fixed = TRUE)
  # A set with one chromosome of another style, the rest matching.
  partial <- genome_set(100, c(chr1 = 900, MT = 300), genome_raw = rep(1, 12), genome_norm = rep(1, 12))
  expect_error(motif_sites(ucsc_fa, set = partial),
               "chromosome \"MT\" of `set` is not in `genome` .*chr_style = \"UCSC\"")
  expect_identical(motif_sites(ens_fa, set = set, chr_style = "UCSC"), motif_sites(ucsc_fa, set = set))
  expect_identical(motif_sites(ucsc_fa, chr_style = "Ensembl"), motif_sites(ens_fa))
  expect_identical(motif_sites(ucsc_fa, set = partial, chr_style = "Ensembl"),
                   motif_sites(ens_fa, set = genome_set(100, c(`1` = 900, MT = 300),
                                                        genome_raw = rep(1, 12),
                                                        genome_norm = rep(1, 12))))
  expect_error(motif_sites(ucsc_fa, chr_style = "ensembl"), "`chr_style` must be NULL")
})

test_that("read_regions maps a file's names with chr_style and refuses a file of no chromosome of the set", {
  skip_if_not_installed("GenomicRanges")
  lens <- c(chr1 = 20000, chr2 = 12000, chrM = 16000)
  nb <- sum(ceiling(lens / 100))
  s1 <- genome_set(100, lens, rep(1, nb), rep(1, nb))
  lines <- c("1\t1000\t4000\ta\t0\t+", "2\t500\t900\tb\t0\t-", "MT\t0\t200\tm\t0\t+",
             "GL000220.1\t5\t50\tu\t0\t+")
  ens_bed <- tempfile(fileext = ".bed")
  writeLines(lines, ens_bed)
  ucsc_bed <- tempfile(fileext = ".bed")
  writeLines(sub("^(1|2)\t", "chr\\1\t", sub("^MT\t", "chrM\t", lines)), ucsc_bed)
  err <- tryCatch(read_regions(ens_bed, set = s1), error = conditionMessage)
  expect_match(err, "^read_regions: the chromosome names of \"[^\"]*\\.bed\" \\(\"1\", \"2\", \"MT\", \"GL000220.1\"\\)")
  expect_match(err, "`set` \\(\"chr1\", \"chr2\", \"chrM\"\\)")
  expect_match(err, "chr_style = \"UCSC\"", fixed = TRUE)
  # Mapped, the file gives what its renamed copy gives: the scaffold, in no
  # style, is left out as a chromosome the set does not have.
  msg_mapped <- testthat::capture_messages(mapped <- read_regions(ens_bed, set = s1, chr_style = "UCSC"))
  msg_direct <- testthat::capture_messages(direct <- read_regions(ucsc_bed, set = s1))
  expect_identical(mapped, direct)
  expect_identical(msg_mapped, msg_direct)
  expect_match(msg_direct, "1 region on chromosomes the genome set does not have \\(GL000220.1\\)")
  expect_identical(read_regions(ucsc_bed, chr_style = "Ensembl")$chr, c("1", "2", "MT", "GL000220.1"))
  gr <- suppressMessages(read_regions(ens_bed, set = s1, chr_style = "UCSC", as = "GRanges"))
  expect_identical(GenomeInfoDb::seqlevels(gr), names(lens))
})

test_that("tables naming the set's chromosomes in another style get errors that say so", {
  lens <- c(chr1 = 2000, chr2 = 1000)
  s1 <- genome_set(100, lens, rep(1, 30), rep(1, 30))
  regions <- data.frame(chr = c("1", "2"), start = c(1, 1), stop = c(50, 50))
  expect_error(roi_profile(s1, regions = regions, progress = FALSE),
               "`regions` row 1 has the chromosome \"1\", which `set1` does not have .*rename them to UCSC names")
  expect_error(add_coupling(s1, data.frame(chr = "2", pos = 10), weights = 1, reach = 1),
               "^add_coupling: the chromosome names of `sites` \\(\"2\"\\) share none with those of `set` \\(\"chr1\", \"chr2\"\\).*rename them to UCSC names")
  expect_error(add_coupling(s1, data.frame(chr = "scaffold", pos = 10), weights = 1, reach = 1),
               "share none .*; they are not of one genome$")
})

test_that("a CRAM file is decoded under its own names when chr_style maps them", {
  skip_if_not_installed("Rsamtools")
  samtools <- Sys.which("samtools")
  skip_if(!nzchar(samtools), "samtools is not installed")
  d <- names_dir()
  f <- styled_files(d, n = 300, seed = 13)
  # The reference spells the chromosomes as the CRAM file does (Ensembl).
  set.seed(13)
  fa <- file.path(d, "ens.fa")
  lines <- unlist(lapply(names(ensembl_len), function(chr) {
    s <- paste(sample(c("A", "C", "G", "T"), ensembl_len[[chr]], TRUE), collapse = "")
    at <- seq(1, nchar(s), by = 60)
    c(paste0(">", chr), substring(s, at, pmin(at + 59, nchar(s))))
  }))
  writeLines(lines, fa)
  cram <- file.path(d, "e.cram")
  expect_identical(system2(samtools, c("view", "-C", "-T", fa, "-o", cram, f$ens_bam)), 0L)
  expect_identical(system2(samtools, c("index", cram)), 0L)
  got <- rb(c(u = f$ucsc_bam, e = cram), 100, reference = fa, chr_style = "UCSC")
  expect_identical(got$e@genome_raw, rb(f$ucsc_bam, 100)$u@genome_raw)
  expect_identical(got$e@chr_names, names(ucsc_len))
})

test_that("chrM beside MT: the error names the chromosome and chr_style counts it", {
  skip_if_not_installed("Rsamtools")
  d <- names_dir()
  set.seed(14)
  mixed_len <- c(chr1 = 6000, chr2 = 4001, chrX = 2500, MT = 900)
  reads <- random_reads(300, ucsc_len)
  mixed <- reads
  mixed$chr[mixed$chr == "chrM"] <- "MT"
  ucsc <- write_bam(reads, ucsc_len, file.path(d, "ucsc.bam"))
  mt <- write_bam(mixed, mixed_len, file.path(d, "mt.bam"))
  bed <- write_bed(mixed[bitwAnd(mixed$flag, 2820) == 0, ], file.path(d, "mt.bed"))
  expect_error(rb(c(ucsc, mt), 100),
               "mt\\.bam\" has no chromosome \"chrM\" in its header .*chr_style = \"UCSC\"")
  got <- rb(c(ucsc, mt, bed), 100, chr_style = "UCSC")
  want <- rb(ucsc, 100)$ucsc@genome_raw
  expect_identical(got$mt@genome_raw, want)
  # The BED file's reads (those the BAM files count), on MT counted as chrM.
  expect_identical(got$mt.1@genome_raw, want)
  expect_identical(got$mt.1@chr_names, names(ucsc_len))
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("GenomicRanges")
  expect_error(wc(c(ucsc, mt), width = 100, spacing = 50),
               "aligned to different genomes: chromosome \"chrM\" is in the header of .*chr_style = \"UCSC\"")
})
