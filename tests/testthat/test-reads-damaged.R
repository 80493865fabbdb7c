# Damaged indexes and records, made by mutating valid files: every one must end
# in an R error naming the file (never a crash, never reads silently left out).
# The whole suite also runs under the sanitizers, where a heap fault shows.

damaged_dir <- function() {
  d <- tempfile("damaged")
  dir.create(d)
  d
}

damaged_lengths <- c(chr1 = 30000, chr2 = 9000)

le32 <- function(bytes, at) {
  v <- sum(as.double(as.integer(bytes[at + 0:3])) * 256^(0:3))
  if (v >= 2^31) v - 2^32 else v
}

put32 <- function(bytes, at, value) {
  if (value < 0) value <- value + 2^32
  bytes[at + 0:3] <- as.raw(floor(value / 256^(0:3)) %% 256)
  bytes
}

# The uncompressed stream of a BAM file, and the place of each record in it.
bam_stream <- function(path) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  bytes <- readBin(con, "raw", 50 * file.size(path) + 1e5)
  l_text <- le32(bytes, 5)
  at <- 9 + l_text
  n_ref <- le32(bytes, at)
  at <- at + 4
  for (i in seq_len(n_ref)) at <- at + 8 + le32(bytes, at)
  starts <- numeric()
  while (at <= length(bytes)) {
    starts <- c(starts, at)
    at <- at + 4 + le32(bytes, at)
  }
  list(bytes = bytes, records = starts, tid = vapply(starts, function(s) le32(bytes, s + 4), 1),
       pos = vapply(starts, function(s) le32(bytes, s + 8), 1),
       flag = vapply(starts, function(s) as.integer(bytes[s + 18]) + 256 * as.integer(bytes[s + 19]), 1))
}

# Writes an uncompressed BAM stream as BGZF. A stream within one BGZF block
# keeps every virtual offset of the file it came from, so the index of the
# valid stream serves its damaged copies.
write_stream <- function(bytes, path) {
  raw_path <- paste0(path, ".raw")
  writeBin(bytes, raw_path)
  Rsamtools::bgzip(raw_path, path, overwrite = TRUE)
  unlink(raw_path)
  path
}

# A valid file rewritten through write_stream, with its own index, and its
# records.
rewritten_bam <- function(d, n = 300) {
  skip_if_not_installed("Rsamtools")
  src <- write_bam(random_reads(n, damaged_lengths), damaged_lengths, file.path(d, "src.bam"))
  s <- bam_stream(src)
  expect_lt(length(s$bytes), 65280)
  valid <- write_stream(s$bytes, file.path(d, "valid.bam"))
  Rsamtools::indexBam(valid)
  expect_identical(rb(valid, 100)$valid@genome_raw, rb(src, 100)$src@genome_raw)
  c(s, path = valid)
}

# A copy of the valid file with its stream changed by `mutate`, next to the
# valid index.
mutated_bam <- function(base, name, mutate) {
  path <- file.path(dirname(base$path), name)
  write_stream(mutate(base$bytes), path)
  file.copy(paste0(base$path, ".bai"), paste0(path, ".bai"), overwrite = TRUE)
  path
}

test_that("a cut-short or damaged BAI is reported as such, never handed to htslib", {
  set.seed(31)
  d <- damaged_dir()
  bam <- write_bam(random_reads(600, damaged_lengths), damaged_lengths, file.path(d, "good.bam"))
  bai <- readBin(paste0(bam, ".bai"), "raw", file.size(paste0(bam, ".bai")))
  n <- length(bai)
  want <- rb(bam, 100)$good@genome_raw
  with_index <- function(bytes, name) {
    path <- file.path(d, paste0(name, ".bam"))
    file.copy(bam, path, overwrite = TRUE)
    writeBin(bytes, paste0(path, ".bai"))
    path
  }
  msg <- paste0("read_bins: .*\\.bam: (its index \".*\\.bai\" (is cut short|is not a BAI file|is damaged)",
                "|its index does not match it \\(.*\\): it is damaged or was made for another file",
                "|is truncated or corrupt, or its index \".*\" is another file's)")
  # Every length up to the end of the first chromosome's bins, then a spread
  # over the rest; without its final count of unplaced reads a BAI is whole.
  cuts <- sort(unique(c(0:80, round(seq(81, n - 9, length.out = 60)), n - 7, n - 1)))
  for (k in cuts) {
    path <- with_index(bai[seq_len(k)], "cut")
    expect_error(rb(path, 100), msg, info = k)
  }
  expect_identical(rb(with_index(bai[seq_len(n - 8)], "whole"), 100)$whole@genome_raw, want)

  # n_ref at byte 5; the first chromosome's n_bin at 9, its first bin's
  # number at 13 and n_chunk at 17.
  n_bin <- le32(bai, 9)
  n_chunk <- le32(bai, 17)
  fields <- list(
    list(5, c(0, 1, 3, -1, 2^31 - 1)),
    list(9, c(-1, n_bin + 1, 2^31 - 1, -2^31)),
    list(13, c(37451, 2^32 - 1 - 2^31)),
    list(17, c(-1, n_chunk + 1000, 2^31 - 1))
  )
  for (f in fields) {
    for (v in f[[2]]) {
      path <- with_index(put32(bai, f[[1]], v), "field")
      expect_error(rb(path, 100), msg, info = paste(f[[1]], v))
    }
  }
  # The index of other reads, with as many chromosomes.
  other <- write_bam(random_reads(900, damaged_lengths), damaged_lengths, file.path(d, "other.bam"))
  stale <- with_index(readBin(paste0(other, ".bai"), "raw", file.size(paste0(other, ".bai"))), "stale")
  expect_error(rb(stale, 100), "stale.bam: (its index|is not sorted|is truncated or corrupt|a record)")
  garbage <- with_index(as.raw(sample(0:255, 4000, TRUE)), "garbage")
  expect_error(rb(garbage, 100), "garbage.bam: its index \".*\" is not a BAI file")
})

test_that("a damaged CSI is reported as such", {
  samtools <- Sys.which("samtools")
  skip_if(!nzchar(samtools), "samtools is not installed")
  set.seed(32)
  d <- damaged_dir()
  bam <- write_bam(random_reads(600, damaged_lengths), damaged_lengths, file.path(d, "c.bam"))
  want <- rb(bam, 100)$c@genome_raw
  unlink(paste0(bam, ".bai"))
  system2(samtools, c("index", "-c", bam))
  csi <- paste0(bam, ".csi")
  expect_true(file.exists(csi))
  expect_identical(rb(bam, 100)$c@genome_raw, want)
  con <- gzfile(csi, "rb")
  inflated <- readBin(con, "raw", 1e6)
  close(con)
  compressed <- readBin(csi, "raw", file.size(csi))
  write_csi <- function(bytes) {
    writeBin(bytes, paste0(csi, ".raw"))
    Rsamtools::bgzip(paste0(csi, ".raw"), csi, overwrite = TRUE)
  }
  msg <- paste0("c.bam: its index (\".*c.bam.csi\" (is cut short|is damaged|cannot be read)",
                "|does not match it)")
  # min_shift, depth, l_aux, then n_ref after the l_aux bytes of text.
  l_aux <- le32(inflated, 13)
  n_ref_at <- 17 + l_aux
  for (k in c(3, 10, 20, n_ref_at + 10, round(length(inflated) * c(0.3, 0.6, 0.9)))) {
    write_csi(inflated[seq_len(k)])
    expect_error(rb(bam, 100), msg, info = k)
  }
  for (v in c(0, 3, -1)) {
    write_csi(put32(inflated, n_ref_at, v))
    expect_error(rb(bam, 100), msg, info = v)
  }
  write_csi(put32(inflated, n_ref_at + 4, -1))
  expect_error(rb(bam, 100), msg)
  writeBin(compressed[seq_len(length(compressed) %/% 2)], csi)
  expect_error(rb(bam, 100), msg)
})

test_that("a record out of place or malformed is an error naming the file and where", {
  set.seed(33)
  d <- damaged_dir()
  base <- rewritten_bam(d)
  chr1 <- which(base$tid == 0)
  chr2 <- which(base$tid == 1)
  mid1 <- chr1[length(chr1) %/% 2]
  mid2 <- chr2[length(chr2) %/% 2]
  last2 <- max(chr2[bitwAnd(base$flag[chr2], 4) == 0])
  rec <- base$records
  at_tid <- function(i) rec[i] + 4
  at_pos <- function(i) rec[i] + 8
  set_field <- function(at, value) function(b) put32(b, at, value)
  cases <- list(
    list("tid-high", set_field(at_tid(mid1), 5), "has reference id 5, which is not in its header \\(0 to 1\\)"),
    list("tid-neg", set_field(at_tid(mid1), -7), "has reference id -7"),
    list("mtid", set_field(rec[mid1] + 24, 9), "has a mate reference id 9"),
    list("unplaced-one", set_field(at_tid(mid1), -1),
         "belongs to another chromosome, and the records of \"chr1\" go on after it"),
    list("unplaced-two", function(b) set_field(at_tid(mid1 + 1), -1)(set_field(at_tid(mid1), -1)(b)),
         "its index counts [0-9]+ records on \"chr1\" but [0-9]+ were read"),
    list("back-chr", set_field(at_tid(mid2), 0), "a record of \"chr1\" comes after chr2:"),
    list("back-pos", set_field(at_pos(mid1), base$pos[mid1 - 1] - 50), "is not sorted by coordinate \\(at chr1:"),
    list("pos-neg", set_field(at_pos(chr1[1]), -5), "has the position -4"),
    list("pos-beyond", set_field(at_pos(last2), 9000), "is aligned at position 9001, outside \"chr2\" \\(length 9000\\)"),
    list("l_qname", function(b) { b[rec[mid1] + 12] <- as.raw(0); b }, "is truncated or corrupt"),
    list("l_seq", set_field(rec[mid1] + 20, -3), "is truncated or corrupt"),
    list("block", set_field(rec[mid1], 12), "is truncated or corrupt")
  )
  old <- tolvar_threads()
  on.exit(tolvar_threads(old), add = TRUE)
  for (threads in c(1, 3)) {
    tolvar_threads(threads)
    for (case in cases) {
      path <- mutated_bam(base, paste0(case[[1]], ".bam"), case[[2]])
      expect_error(rb(path, 100), paste0("read_bins: .*", case[[1]], "\\.bam: .*", case[[3]]),
                   info = case[[1]])
    }
  }
  # The first pass that estimates the fragment length meets the damage first:
  # its errors name the function called too.
  for (case in cases[if (under_valgrind()) 1 else c(1, 10)]) {
    path <- file.path(d, paste0(case[[1]], ".bam"))
    expect_error(rb(path, 100, extend = "estimate"), paste0("^read_bins: .*", case[[1]], "\\.bam: "),
                 info = case[[1]])
    if (!under_valgrind()) {
      expect_error(window_counts(path, extend = "estimate", progress = FALSE),
                   paste0("^window_counts: .*", case[[1]], "\\.bam: "), info = case[[1]])
    }
  }
  # The same file with the record in place counts as the valid one.
  same <- mutated_bam(base, "same.bam", set_field(at_tid(mid1), 0))
  expect_identical(rb(same, 100)$same@genome_raw, rb(base$path, 100)$valid@genome_raw)
})

test_that("a CRAM file is counted with its reference, as its BAM file is", {
  samtools <- Sys.which("samtools")
  skip_if(!nzchar(samtools), "samtools is not installed")
  set.seed(34)
  d <- damaged_dir()
  reads <- random_reads(800, damaged_lengths)
  bam <- write_bam(reads, damaged_lengths, file.path(d, "r.bam"))
  fa <- file.path(d, "ref.fa")
  seqs <- vapply(damaged_lengths, function(n) {
    paste(sample(c("A", "C", "G", "T"), n, TRUE), collapse = "")
  }, "")
  fasta <- function(path, names, seqs) {
    lines <- unlist(lapply(seq_along(names), function(i) {
      s <- seqs[[i]]
      at <- seq(1, nchar(s), by = 60)
      c(paste0(">", names[i]), substring(s, at, pmin(at + 59, nchar(s))))
    }))
    writeLines(lines, path)
    path
  }
  fasta(fa, names(damaged_lengths), seqs)
  cram <- file.path(d, "r.cram")
  expect_identical(system2(samtools, c("view", "-C", "-T", fa, "-o", cram, bam)), 0L)
  expect_identical(system2(samtools, c("index", cram)), 0L)
  for (args in list(list(bin_size = 100), list(bin_size = 37, extend = 150, uniq = TRUE, min_mapq = 10))) {
    from_bam <- do.call(rb, c(list(bam), args))
    from_cram <- do.call(rb, c(list(cram), args, list(reference = fa)))
    expect_identical(from_cram$r@genome_raw, from_bam$r@genome_raw)
    expect_identical(attr(from_cram, "counted"), attr(from_bam, "counted"))
  }
  expect_identical(rb(c(a = bam, b = cram), 100, reference = fa)$b@genome_raw,
                   rb(bam, 100)$r@genome_raw)
  if (requireNamespace("BiocParallel", quietly = TRUE)) {
    expect_identical(rb(cram, 100, reference = fa, BPPARAM = BiocParallel::SerialParam())$r@genome_raw,
                     rb(bam, 100)$r@genome_raw)
  }
  expect_error(rb(cram, 100), "\"[^\"]*r.cram\" is a CRAM file: give the FASTA file of the reference")
  expect_error(rb(cram, 100, reference = file.path(d, "none.fa")),
               "`reference` file \"[^\"]*none.fa\" does not exist")
  expect_error(rb(cram, 100, reference = 3), "`reference` must be NULL or the name of a FASTA file")
  # A reference without one of the file's chromosomes, or with another length.
  short <- file.path(d, "short.fa")
  fasta(short, "chr1", seqs["chr1"])
  expect_error(rb(cram, 100, reference = short), "r.cram: its reference \"[^\"]*short.fa\" has no sequence \"chr2\"")
  expect_identical(rb(cram, 100, reference = short, chromosomes = "chr1")$r@genome_raw,
                   rb(bam, 100, chromosomes = "chr1")$r@genome_raw)
  other <- file.path(d, "other.fa")
  fasta(other, c("chr1", "chr2"), list(seqs[["chr1"]], substr(seqs[["chr2"]], 1, 8000)))
  expect_error(rb(cram, 100, reference = other), "r.cram: its reference \"[^\"]*other.fa\" is not the one it was made with: \"chr2\" is 8000 bases there and 9000")
})

# Plain 50-base reads as SAM text: `n` per chromosome from its start, every
# `step` bases; samtools makes BAM or CRAM files of them.
plain_sam <- function(path, n, step = 20, lengths = c(chr1 = 40000, chr2 = 20000)) {
  body <- unlist(lapply(names(n), function(chr) {
    pos <- seq_len(n[[chr]]) * step
    sprintf("%s_%d\t%d\t%s\t%d\t60\t50M\t*\t0\t0\t*\t*", chr, pos, ifelse(pos %% 3 == 0, 16, 0),
            chr, pos)
  }))
  writeLines(c("@HD\tVN:1.6\tSO:coordinate", sprintf("@SQ\tSN:%s\tLN:%d", names(lengths), lengths),
               body), path)
  path
}

run_samtools <- function(...) {
  status <- system2(Sys.which("samtools"), c(...), stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L, label = paste("samtools", paste(c(...), collapse = " ")))
}

# Offsets of the BGZF blocks of a file (each block holds its size less one
# at bytes 17-18).
bgzf_blocks <- function(path) {
  b <- readBin(path, "raw", file.size(path))
  at <- 1
  starts <- numeric()
  while (at < length(b)) {
    starts <- c(starts, at)
    at <- at + as.integer(b[at + 16]) + 256 * as.integer(b[at + 17]) + 1
  }
  starts - 1
}

cut_copy <- function(path, to, keep, index = NULL) {
  writeBin(readBin(path, "raw", file.size(path))[seq_len(keep)], to)
  if (!is.null(index)) file.copy(index, paste0(to, ".", tools::file_ext(index)), overwrite = TRUE)
  to
}

test_that("stale CRAM indexes, missing end-of-file markers and files cut short are named", {
  skip_if(!nzchar(Sys.which("samtools")), "samtools is not installed")
  d <- damaged_dir()
  lens <- c(chr1 = 40000, chr2 = 20000)
  fa <- file.path(d, "ref.fa")
  set.seed(35)
  writeLines(unlist(lapply(names(lens), function(chr) {
    s <- paste(sample(c("A", "C", "G", "T"), lens[[chr]], TRUE), collapse = "")
    at <- seq(1, nchar(s), by = 60)
    c(paste0(">", chr), substring(s, at, pmin(at + 59, nchar(s))))
  })), fa)
  cram <- function(name, n) {
    path <- file.path(d, paste0(name, ".cram"))
    run_samtools("view", "--no-PG", "-C", "-T", fa, "--output-fmt-option", "seqs_per_slice=100", "-o", path,
                 plain_sam(file.path(d, paste0(name, ".sam")), n))
    path
  }
  bam <- function(name, n) {
    path <- file.path(d, paste0(name, ".bam"))
    run_samtools("view", "--no-PG", "-b", "-o", path, plain_sam(file.path(d, paste0(name, ".sam")), n))
    run_samtools("index", path)
    path
  }
  count <- function(path, ...) attr(rb(path, 1000, reference = fa, ...), "counted")[[1]]

  # The old file's chr1 fills six containers exactly; rewritten with more
  # chr1 reads, the old index's chr2 container is one of chr1 there.
  old <- cram("old", c(chr1 = 600, chr2 = 42))
  run_samtools("index", old)
  new <- cram("new", c(chr1 = 700, chr2 = 42))
  expect_identical(count(old, chromosomes = "chr2"), 42)
  stale <- file.path(d, "new.cram.crai")
  file.copy(paste0(old, ".crai"), stale)
  Sys.setFileTime(stale, Sys.time() - 3600)
  expect_error(count(new, chromosomes = "chr2"),
               paste0("read_bins: .*new.cram: its index \".*new.cram.crai\" does not match it ",
                      "\\(the slices it lists for \"chr2\" are not there; the index is older than the file\\)"))
  # window_counts() opens its files as read_bins() does; under valgrind
  # SummarizedExperiment alone would take a minute to load.
  wc_too <- !under_valgrind()
  if (wc_too) {
    expect_error(window_counts(new, reference = fa, progress = FALSE),
                 "window_counts: .*new.cram: its index .* does not match it")
  }
  file.remove(stale)
  run_samtools("index", new)
  expect_identical(count(new), 742)

  # Without the end-of-file block or container, a whole file counts with a
  # warning naming it; cut within its records, or missing records its index
  # lists, it is an error.
  big <- bam("big", c(chr1 = 1900, chr2 = 900))
  blocks <- bgzf_blocks(big)
  expect_gt(length(blocks), 3)
  whole <- count(big)
  expect_identical(whole, 2800)
  size <- file.size(big)
  new_size <- file.size(new)
  cases <- list(
    list(big, size - 28, "warning"),
    list(big, blocks[length(blocks) - 1] + 100, "is truncated or corrupt"),
    list(big, blocks[length(blocks) - 1], "is truncated"),
    list(big, blocks[3] + 5000, "is truncated or corrupt"),
    list(new, new_size - 38, "warning"),
    list(new, new_size - 600, "is truncated"),
    list(new, 4000, "is truncated"))
  # Under valgrind one case of each kind and format: the readers take the same
  # paths for the others.
  for (k in if (under_valgrind()) c(1, 3, 5, 7) else seq_along(cases)) {
    case <- cases[[k]]
    ext <- sub(".*\\.", "", case[[1]])
    index <- paste0(case[[1]], if (ext == "bam") ".bai" else ".crai")
    cut <- cut_copy(case[[1]], file.path(d, sprintf("cut%d.%s", k, ext)), case[[2]], index)
    if (case[[3]] == "warning") {
      expect_warning(n <- count(cut),
                     sprintf("read_bins: \"[^\"]*cut%d.%s\" has no end-of-file marker, so it may have been cut short", k, ext),
                     info = k)
      expect_identical(n, if (ext == "bam") whole else 742, info = k)
      if (wc_too) {
        expect_warning(window_counts(cut, reference = fa, min_count = 0, progress = FALSE),
                       "window_counts: \"[^\"]*cut.*\" has no end-of-file marker", info = k)
      }
    } else {
      expect_error(suppressWarnings(count(cut)),
                   sprintf("read_bins: [^ ]*cut%d.%s: %s", k, ext, case[[3]]), info = k)
      if (wc_too) {
        expect_error(suppressWarnings(window_counts(cut, reference = fa, progress = FALSE)),
                     sprintf("window_counts: [^ ]*cut%d.%s: %s", k, ext, case[[3]]), info = k)
      }
    }
  }
})
