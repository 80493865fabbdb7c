# The package's reader of region files against rtracklayer::import, which
# read_regions used before: the same lines, coordinates, strands, names and
# attributes, and the same regions out of read_regions.

# Under valgrind the package's reader runs on every file, but rtracklayer is
# not loaded: its import and the GRanges built from the records are R code,
# and loading it takes minutes there.
if (!under_valgrind()) skip_if_not_installed("rtracklayer")

region_file <- function(lines, ext) {
  file <- tempfile(fileext = ext)
  con <- if (grepl("\\.gz$", ext)) gzfile(file, "wb") else file(file, "wb")
  writeLines(lines, con, sep = "\n")
  close(con)
  file
}

# The package's table and rtracklayer's, field by field.
expect_same_records <- function(file, format, info) {
  ours <- TOLVAR:::import_regions(file, format)
  if (under_valgrind()) {
    expect_identical(length(ours), record_lines(file, format), info = info)
    return(NULL)
  }
  theirs <- rtracklayer::import(file, format = format)
  expect_identical(as.character(GenomicRanges::seqnames(ours)),
                   as.character(GenomicRanges::seqnames(theirs)), info = info)
  expect_identical(GenomicRanges::start(ours), GenomicRanges::start(theirs), info = info)
  expect_identical(GenomicRanges::end(ours), GenomicRanges::end(theirs), info = info)
  expect_identical(as.character(GenomicRanges::strand(ours)),
                   as.character(GenomicRanges::strand(theirs)), info = info)
  meta <- S4Vectors::mcols(theirs)
  cols <- if (format == "BED") "name" else c("type", TOLVAR:::region_attributes)
  for (col in cols) {
    want <- if (is.null(meta[[col]])) rep(NA_character_, length(theirs))
            else as.character(TOLVAR:::unlist_first(meta[[col]]))
    expect_identical(as.character(S4Vectors::mcols(ours)[[col]]), want, info = paste(info, col))
  }
  theirs
}

# The lines of a file that hold a record: what valgrind's run checks of the
# reader, without rtracklayer.
record_lines <- function(file, format) {
  lines <- readLines(file, warn = FALSE)
  fasta <- which(lines == "##FASTA" | startsWith(lines, ">"))
  if (format == "GFF" && length(fasta)) lines <- lines[seq_len(fasta[1] - 1)]
  header <- if (format == "BED") "^(track|browser)([ \t]|$)|^#" else "^#"
  sum(nzchar(trimws(lines)) & !grepl(header, lines))
}

bed_cases <- list(
  bed3 = c("chr1\t0\t10", "chr2\t5\t20", "chr1\t100\t100"),
  bed4 = c("chr1\t0\t10\t.", "chrX\t5\t20\tgene b", "chr1\t7\t9\tc"),
  bed5 = c("chr1\t0\t10\ta\t5", "chr1\t5\t20\tb\t6"),
  bed6 = c("track name=x", "chr1\t0\t10\t.\t0\t.", "chr1\t5\t20\tx\t.\t+", "chr2\t1\t3\ty\t1\t-"),
  bed8 = c("chr1\t0\t10\ta\t5\t+\t2\t8", "chr1\t5\t20\tb\t6\t-\t5\t7"),
  bed12 = c("chr1\t100\t1000\ttx\t0\t+\t150\t900\t0,0,0\t3\t50,100,60,\t0,400,840,",
            "chr2\t0\t50\tty\t0\t-\t0\t50\t255,0,0\t1\t50,\t0,"),
  crlf = c("chr1\t0\t10\ta\r", "chr1\t5\t20\tb\r")
)

test_that("BED files read as rtracklayer reads them, plain and gzip-compressed", {
  for (case in names(bed_cases)) {
    for (ext in c(".bed", ".bed.gz")) {
      file <- region_file(bed_cases[[case]], ext)
      theirs <- expect_same_records(file, "BED", paste(case, ext))
      if (ext == ".bed.gz" || under_valgrind()) {
        unlink(file)
        next
      }
      for (feature in c("genes", "promoters")) {
        for (as in c("data.frame", "GRanges")) {
          old <- TOLVAR:::bed_regions(theirs, feature, 30, 5)
          if (as == "data.frame") {
            old <- data.frame(chr = as.character(GenomicRanges::seqnames(old)),
                              start = as.double(GenomicRanges::start(old)),
                              stop = as.double(GenomicRanges::end(old)),
                              name = as.character(old$name),
                              strand = as.character(GenomicRanges::strand(old)),
                              stringsAsFactors = FALSE)
          }
          expect_identical(read_regions(file, feature = feature, upstream = 30, downstream = 5,
                                        as = as), old, info = paste(case, feature, as))
        }
      }
      unlink(file)
    }
  }
})

gtf_fixture <- c(
  "#!genome-build test",
  "chr1\tsrc\tgene\t1\t1000\t.\t+\t.\tgene_id \"G1\"; gene_name \"A B\"; tag \"x\"; tag \"y\";",
  "chr1\tsrc\ttranscript\t101\t1000\t.\t+\t.\tgene_id G1; transcript_id \"T1\"; transcript_name \"A-1\";",
  "chr1\tsrc\texon\t101\t300\t3\t+\t0\tgene_id \"G1\"; transcript_id \"T1\"; # note",
  "chr2\tsrc\tgene\t500\t900\t.\t-\t.\tgene_id \"G;2\" ; gene_name   \"C\" ;",
  "chr2\tsrc\ttranscript\t500\t800\t.\t-\t.\tgene_id \"G;2\"; transcript_id \"T2\"",
  "chr2\tsrc\texon\t500\t800\t.\t?\t.\tgene_id \"G;2\"; transcript_id \"T2\";",
  "chr3\tsrc\tgene\t5\t4\t.\t.\t.\t"
)

gff3_fixture <- c(
  "##gff-version 3",
  "chr1\tsrc\tgene\t1\t1000\t.\t+\t.\tID=g%2C1;Name=A%20B%3Bc",
  "chr1\tsrc\tmRNA\t101\t1000\t.\t+\t.\tID=t1;Parent=g%2C1,g2;Name=",
  "chr1\tsrc\texon\t101\t300\t.\t+\t.\tParent=t1",
  "###",
  "chr2\tsrc\tncRNA_gene\t100\t900\t.\t-\t.\tID=gene9;Name=LINC9",
  "chr2\tsrc\tlnc_RNA\t150\t900\t.\t-\t.\tID=tx9;Parent=gene9",
  "chr2\tsrc\tpseudogene\t950\t990\t.\t?\t.\tID=p1",
  "##FASTA",
  ">chr1",
  "ACGT"
)

test_that("GTF and GFF files read as rtracklayer reads them, attributes included", {
  no_pragma <- gff3_fixture[-1]
  no_pragma <- no_pragma[seq_len(which(no_pragma == "##FASTA") - 1)]
  cases <- list(
    list(gtf_fixture, ".gtf", "GTF"), list(gtf_fixture, ".gtf.gz", "GTF"),
    list(gff3_fixture, ".gff3", "GFF"), list(gff3_fixture, ".gff3.gz", "GFF"),
    list(no_pragma, ".gff", "GFF"), list(gtf_fixture[-1], ".gff", "GFF"),
    list(gff3_fixture[gff3_fixture != "##FASTA"], ".gff3", "GFF")
  )
  for (case in cases) {
    file <- region_file(case[[1]], case[[2]])
    info <- paste(case[[2]], case[[1]][1])
    records <- expect_same_records(file, case[[3]], info)
    if (grepl("\\.gz$", case[[2]]) || under_valgrind()) {
      unlink(file)
      next
    }
    for (feature in c("genes", "transcripts", "promoters")) {
      old <- TOLVAR:::annotation_regions(records, feature, 100, 10, case[[3]], file, "read_regions")
      expect_identical(read_regions(file, feature = feature, upstream = 100, downstream = 10,
                                    as = "GRanges"), old, info = paste(info, feature))
    }
    unlink(file)
  }
})

test_that("a line longer than the reader's buffer is read whole, in one pass", {
  # A BED 12 line of 300000 blocks (about 4 MB) and a long name after it.
  n <- 300000
  blocks <- paste0(paste(rep(10, n), collapse = ","), ",")
  starts <- paste0(paste(seq(0, by = 20, length.out = n), collapse = ","), ",")
  long_name <- strrep("n", 2.5e6)
  lines <- c("chr1\t0\t10\ta\t0\t+",
             sprintf("chr1\t100\t%d\tblocks\t0\t-\t100\t%d\t0,0,0\t%d\t%s\t%s", 100 + 20 * n,
                     100 + 20 * n, n, blocks, starts),
             sprintf("chr2\t5\t50\t%s\t0\t+", long_name))
  for (ext in c(".bed", ".bed.gz")) {
    file <- region_file(lines, ext)
    got <- read_regions(file)
    expect_identical(got$start, c(1, 101, 6), info = ext)
    expect_identical(got$stop, c(10, 100 + 20 * n, 50), info = ext)
    expect_identical(got$strand, c("+", "-", "+"), info = ext)
    expect_identical(got$name, c("a", "blocks", long_name), info = ext)
    unlink(file)
  }
})

test_that("a malformed region file is an error naming the file and the line", {
  good <- c("chr1\t0\t10\ta\t0\t+", "chr1\t20\t30\tb\t0\t-")
  gtf_good <- gtf_fixture[2:3]
  cases <- list(
    list(c(good, "chr1\tx\t40"), ".bed", "line 3: the start \\(column 2\\) is not a whole number"),
    list(c(good, "chr1\t10\t1e3"), ".bed", "line 3: the end \\(column 3\\) is not a whole number"),
    list(c(good, "chr1\t50\t10"), ".bed", "line 3: the end \\(column 3\\) lies before the start"),
    list(c(good, "chr1\t10\t20\tn\t0\tx"), ".bed", "line 3: the strand \\(column 6\\) must be"),
    list(c(good, "chr1 10 20"), ".bed", "line 3: a BED line needs at least three tab-separated columns"),
    list(c(good, "chr1\t2147483647\t2147483647"), ".bed", "line 3: the start \\(column 2\\) is not a whole number below 2\\^31"),
    list(c(gtf_good, "chr1\tsrc\tgene\t1\t10"), ".gtf", "line 3: a GTF or GFF line needs at least eight"),
    list(c(gtf_good, "chr1\tsrc\tgene\ta\t10\t.\t+\t."), ".gtf", "line 3: the start \\(column 4\\) is not a whole number"),
    list(c(gtf_good, "chr1\tsrc\tgene\t1\t10\t.\tx\t."), ".gtf", "line 3: the strand \\(column 7\\) must be")
  )
  for (case in cases) {
    file <- region_file(case[[1]], case[[2]])
    expect_error(read_regions(file), paste0("read_regions: cannot read \".*\" as (BED|GTF): ", case[[3]]),
                 info = case[[3]])
    unlink(file)
  }
  gz <- region_file(rep(good, 5000), ".bed.gz")
  bytes <- readBin(gz, "raw", file.size(gz))
  writeBin(bytes[seq_len(length(bytes) %/% 2)], gz)
  expect_error(read_regions(gz), "cannot read \".*\" as BED: it is truncated or corrupt")
  # Header lines are the words track and browser, not chromosomes named so
  # (rtracklayer drops a line of chromosome "track1").
  named <- region_file(c("track name=x", "track1\t0\t10\ta", "browser2\t5\t20\tb"), ".bed")
  expect_identical(read_regions(named)$chr, c("track1", "browser2"))
  empty <- region_file(character(), ".bed")
  expect_identical(nrow(read_regions(empty)), 0L)
})
