# Bad files and arguments end in an R error that names the file and says what is
# wrong; none of them may crash the session or read outside a buffer (the whole
# suite also runs under the sanitizers).

hostile_dir <- function() {
  d <- tempfile("hostile")
  dir.create(d)
  d
}

bytes_of <- function(path) readBin(path, "raw", file.size(path))

write_bytes <- function(bytes, path) {
  writeBin(bytes, path)
  path
}

# A sorted, indexed BAM file of a few hundred reads.
good_bam <- function(d, name = "good.bam", lengths = c(chr1 = 30000, chr2 = 9000), n = 600) {
  write_bam(random_reads(n, lengths), lengths, file.path(d, name))
}

expect_read_error <- function(expr, pattern, info = NULL) {
  expect_error(expr, pattern, info = info)
}

test_that("bad BAM files give an error naming the file", {
  set.seed(21)
  d <- hostile_dir()
  bam <- good_bam(d)
  bytes <- bytes_of(bam)
  n <- length(bytes)
  # The same reads without their index.
  no_index <- file.path(d, "noindex.bam")
  file.copy(bam, no_index)
  # The index of other reads next to a file.
  other <- good_bam(d, "other.bam", n = 900)
  stale <- file.path(d, "stale.bam")
  file.copy(bam, stale)
  file.copy(paste0(other, ".bai"), paste0(stale, ".bai"))
  # Cut short, with and without its end-of-file block put back.
  cut <- write_bytes(bytes[seq_len(floor(n * 0.6))], file.path(d, "cut.bam"))
  file.copy(paste0(bam, ".bai"), paste0(cut, ".bai"))
  eof <- bytes[(n - 27):n]
  cut_eof <- write_bytes(c(bytes[seq_len(floor(n * 0.6))], eof), file.path(d, "cuteof.bam"))
  file.copy(paste0(bam, ".bai"), paste0(cut_eof, ".bai"))
  # Damaged compressed data inside, its end intact.
  flipped <- bytes
  mid <- seq(floor(n / 2), floor(n / 2) + 40)
  flipped[mid] <- as.raw(bitwXor(as.integer(flipped[mid]), 0x5a))
  damaged <- write_bytes(flipped, file.path(d, "damaged.bam"))
  file.copy(paste0(bam, ".bai"), paste0(damaged, ".bai"))
  # Header damaged right after the magic number.
  head_bad <- bytes
  head_bad[30:60] <- as.raw(0xff)
  bad_header <- write_bytes(head_bad, file.path(d, "badheader.bam"))
  file.copy(paste0(bam, ".bai"), paste0(bad_header, ".bai"))
  text <- file.path(d, "text.bam")
  writeLines(c("not a bam file", "at all"), text)
  junk <- write_bytes(as.raw(sample(0:255, 5000, TRUE)), file.path(d, "junk.bam"))
  empty <- write_bytes(raw(), file.path(d, "empty.bam"))
  cases <- list(
    list(file.path(d, "missing.bam"), "file \".*missing.bam\" does not exist"),
    list(d, "is a directory"),
    list(no_index, "noindex.bam: has no index; make one with `samtools index .*` or `Rsamtools::indexBam"),
    list(stale, "stale.bam: (its index does not match|is not sorted|is truncated or corrupt)"),
    list(cut, "cut.bam: is truncated"),
    list(cut_eof, "cuteof.bam: is truncated or corrupt"),
    list(damaged, "damaged.bam: is truncated or corrupt"),
    list(bad_header, "badheader.bam: (its header cannot be read|is not a BAM file)"),
    list(text, "text.bam: is not a BAM file"),
    list(junk, "junk.bam: (is not a BAM file|cannot be opened)"),
    list(empty, "empty.bam: (is not a BAM file|cannot be opened)")
  )
  old <- tolvar_threads()
  on.exit(tolvar_threads(old), add = TRUE)
  for (threads in c(1, 4)) {
    tolvar_threads(threads)
    for (case in cases) {
      expect_read_error(rb(case[[1]], bin_size = 100), case[[2]], info = basename(case[[1]]))
    }
  }
})

test_that("an unsorted BAM file is refused", {
  samtools <- Sys.which("samtools")
  skip_if(!nzchar(samtools), "samtools is not installed")
  d <- hostile_dir()
  sam <- file.path(d, "u.sam")
  writeLines(c("@HD\tVN:1.6\tSO:unsorted", "@SQ\tSN:chr1\tLN:1000",
               "r1\t0\tchr1\t500\t30\t10M\t*\t0\t0\t*\t*",
               "r2\t0\tchr1\t100\t30\t10M\t*\t0\t0\t*\t*"), sam)
  bam <- file.path(d, "u.bam")
  system2(samtools, c("view", "-b", "-o", bam, sam))
  expect_error(rb(bam, 100), "u.bam: is not sorted by coordinate")
})

test_that("files of one call must agree on the genome", {
  set.seed(22)
  d <- hostile_dir()
  a <- good_bam(d, "a.bam")
  b <- good_bam(d, "b.bam", lengths = c(chr1 = 30000, chr2 = 9001))
  c2 <- good_bam(d, "c.bam", lengths = c(chr1 = 30000))
  expect_error(rb(c(a, b), 100), "b.bam\" has other chromosome lengths than the header of \".*a.bam\": \"chr2\" is 9001 bases there and 9000")
  expect_error(rb(c(a, c2), 100), "c.bam\" has no chromosome \"chr2\" in its header")
  expect_error(rb(a, 100, chromosomes = c("chr1", "chrX")), "chromosome \"chrX\" is not in the header of")
  expect_error(rb(a, 100, chr_pattern = "^chrM$"), "matches no chromosome")
  expect_error(rb(a, 100, chr_lengths = c(chr1 = 30001)), "a.bam\" has other chromosome lengths")
  expect_identical(rb(c(a, c2), 100, chromosomes = "chr1")$c@chr_names, "chr1")
})

test_that("bad arguments are refused before any file is read", {
  set.seed(23)
  d <- hostile_dir()
  bam <- good_bam(d)
  cases <- list(
    list(bin_size = 0, msg = "`bin_size` must be a single whole number from 1 to"),
    list(bin_size = 1.5, msg = "`bin_size` must be a single whole number"),
    list(bin_size = 2^32, msg = "`bin_size` must be a single whole number"),
    list(bin_size = NA, msg = "`bin_size` must be a single whole number"),
    list(bin_size = "100", msg = "`bin_size` must be a single whole number"),
    list(bin_size = 100, extend = -1, msg = "`extend` must be a single whole number"),
    list(bin_size = 100, shift = 0.5, msg = "`shift` must be a single whole number"),
    list(bin_size = 100, uniq = -2, msg = "`uniq` must be a single whole number at least 0, or TRUE/FALSE"),
    list(bin_size = 100, min_mapq = 256, msg = "`min_mapq` must be a single whole number from 0 to 255"),
    list(bin_size = 100, count_at = "middle", msg = "read_bins: `count_at` must be one of \"overlap\", \"five_prime\", \"centre\" (it is \"middle\")"),
    list(bin_size = 100, format = "sam", msg = "`format` must be \"auto\", \"bam\", \"cram\" or \"bed\""),
    list(bin_size = 100, blacklist = 3, msg = "`blacklist` must be a BED file name, a data frame or a GRanges"),
    list(bin_size = 100, blacklist = data.frame(chr = "chr1", stop = 4), msg = "`blacklist` must have the column `start`"),
    list(bin_size = 100, chr_lengths = c(1000, 2000), msg = "`chr_lengths` must be a named numeric vector"),
    list(bin_size = 100, chromosomes = 1, msg = "`chromosomes` must be NULL or a character vector")
  )
  for (case in cases) {
    args <- c(list(bam), case[names(case) != "msg"])
    expect_error(do.call(rb, args), case$msg, fixed = TRUE, info = case$msg)
  }
  expect_error(rb(NA_character_, 100), "`files` must be a character vector of file names")
  odd <- file.path(d, "reads.sam")
  writeLines("x", odd)
  expect_error(rb(odd, 100), "cannot tell the format of \".*reads.sam\" from its name")
})

test_that("bad BED files give an error naming the file and line", {
  d <- hostile_dir()
  lens <- c(chr1 = 5000, chr2 = 800)
  bed <- function(name, lines) {
    path <- file.path(d, name)
    writeLines(lines, path)
    path
  }
  good <- sprintf("chr1\t%d\t%d\tr\t0\t%s", seq(0, 2990, 10), seq(0, 2990, 10) + 36,
                  rep(c("+", "-"), 150))
  cases <- list(
    list(bed("start.bed", c(good, "chr1\tabc\t40")), "start.bed, line 301: the start \\(column 2\\) is not a whole number"),
    list(bed("end.bed", c(good[1:5], "chr1\t10\t")), "end.bed, line 6: the end \\(column 3\\) is not a whole number"),
    list(bed("order.bed", c("chr1\t50\t10", good)), "order.bed, line 1: the end \\(column 3\\) lies before the start"),
    list(bed("strand.bed", c(good, "chr1\t10\t40\tr\t0\tx")), "strand.bed, line 301: the strand \\(column 6\\) must be"),
    list(bed("beyond.bed", c(good, "chr2\t800\t836")), "beyond.bed, line 301: the read on \"chr2\" starts at 801, beyond the chromosome's length 800"),
    list(bed("neg.bed", c(good, "chr1\t-5\t20")), "neg.bed, line 301: the start"),
    list(bed("huge.bed", c(good, "chr1\t99999999999999999999\t2")), "huge.bed, line 301: the start")
  )
  for (case in cases) {
    expect_error(rb(case[[1]], 100, chr_lengths = lens), case[[2]], info = basename(case[[1]]))
  }
  unsorted <- bed("unsorted.bed", c(good[10:1]))
  expect_error(rb(unsorted, 100, chr_lengths = lens, uniq = TRUE),
               "unsorted.bed, line 2: the reads are not sorted by start within \"chr1\"")
  expect_identical(unname(attr(rb(unsorted, 100, chr_lengths = lens), "counted")), 10)
  back <- bed("back.bed", c(good[1:3], "chr2\t5\t40", good[4]))
  expect_error(rb(back, 100, chr_lengths = lens, uniq = TRUE),
               "back.bed, line 5: the reads are not sorted by chromosome and start")
  expect_error(rb(back, 100), "`chr_lengths` is needed for BED files")
  expect_error(rb(back, 100, chr_lengths = lens, paired = TRUE), "`paired = TRUE` needs BAM files")
  # Compressed data cut short or damaged.
  gz <- file.path(d, "r.bed.gz")
  con <- gzfile(gz, "w")
  writeLines(rep(good, 20), con)
  close(con)
  bytes <- bytes_of(gz)
  cut <- write_bytes(bytes[seq_len(length(bytes) %/% 2)], file.path(d, "cut.bed.gz"))
  expect_error(rb(cut, 100, chr_lengths = lens), "cut.bed.gz: is truncated or corrupt")
  flipped <- bytes
  at <- seq(length(bytes) %/% 3, length.out = 30)
  flipped[at] <- as.raw(bitwXor(as.integer(flipped[at]), 0x3c))
  bad <- write_bytes(flipped, file.path(d, "bad.bed.gz"))
  expect_error(rb(bad, 100, chr_lengths = lens), "bad.bed.gz: (is truncated or corrupt|, line)")
})

test_that("a damaged file read in BiocParallel tasks gives the same error", {
  skip_if_not_installed("BiocParallel")
  set.seed(24)
  d <- hostile_dir()
  bam <- good_bam(d)
  bytes <- bytes_of(bam)
  n <- length(bytes)
  mid <- seq(floor(n / 2), floor(n / 2) + 40)
  bytes[mid] <- as.raw(bitwXor(as.integer(bytes[mid]), 0x5a))
  damaged <- write_bytes(bytes, file.path(d, "damaged.bam"))
  file.copy(paste0(bam, ".bai"), paste0(damaged, ".bai"))
  expect_error(rb(damaged, 100, BPPARAM = BiocParallel::SerialParam()),
               "read_bins: .*damaged.bam: is truncated or corrupt")
})

test_that("factors and Rsamtools' BamFile and BamFileList serve as files", {
  skip_if(under_valgrind(), "BamFiles become paths in R; the files are read as in the tests above")
  skip_if_not_installed("Rsamtools")
  skip_if_not_installed("BiocGenerics")
  set.seed(61)
  d <- tempfile("bamfile")
  dir.create(d)
  lens <- c(chr1 = 5000, chr2 = 3000)
  a <- write_bam(random_reads(300, lens), lens, file.path(d, "a.bam"))
  b <- write_bam(random_reads(300, lens), lens, file.path(d, "b.bam"))
  want <- rb(c(first = a, second = b), 100)
  cases <- list(
    factor(c(first = a, second = b)),
    Rsamtools::BamFileList(c(first = a, second = b)),
    Rsamtools::BamFileList(c(first = Rsamtools::BamFile(a, yieldSize = 10),
                             second = Rsamtools::BamFile(b, index = paste0(b, ".bai")))))
  for (k in seq_along(cases)) {
    expect_identical(rb(cases[[k]], 100), want, info = k)
  }
  one <- rb(Rsamtools::BamFile(a), 100)
  expect_identical(names(one), "a")
  expect_identical(one$a, want$first)
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    x <- window_counts(Rsamtools::BamFileList(c(first = a, second = b)), progress = FALSE, min_count = 0)
    y <- window_counts(c(first = a, second = b), progress = FALSE, min_count = 0)
    expect_identical(SummarizedExperiment::assay(x), SummarizedExperiment::assay(y))
    expect_identical(colnames(x), c("first", "second"))
  }
  # An index elsewhere is not the one read: refused, naming both.
  elsewhere <- file.path(d, "other.bai")
  file.copy(paste0(a, ".bai"), elsewhere)
  expect_error(rb(Rsamtools::BamFile(a, index = elsewhere), 100),
               "read_bins: the BamFile of \"[^\"]*a.bam\" names the index \"[^\"]*other.bai\", which is not beside it")
  expect_error(rb(Rsamtools::BamFileList(), 100), "read_bins: `files` is an empty BamFileList")
  expect_error(rb(list(a), 100), "`files` must be a character vector of file names, a factor of them, or an Rsamtools BamFile")
})
