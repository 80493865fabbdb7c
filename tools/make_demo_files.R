# Writes the files of the demo into inst/extdata, from the package's built-in
# example (tolvar_example()), so that the demo can run the whole analysis from
# files as a user would:
#   tolvar_demo.fa.gz (+ .fai, .gzi)  the demo genome, bgzip-compressed; its CG
#                                     dinucleotides lie exactly at the example's
#                                     sites and nowhere else
#   sample1.bam, sample2.bam (+ .bai) single-end reads, as many in every bin as
#                                     the example's count for it
#   genes.gtf                         the example's genes, with a transcript and
#                                     an exon each
# Run from the repository root with the package installed (make demo-files).
# The output is deterministic: the same files on every run.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(TOLVAR)
  library(Biostrings)
  library(Rsamtools)
})

out <- file.path("inst", "extdata")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
ex <- tolvar_example()
set1 <- ex$set1
lens <- stats::setNames(set1@chr_lengths, set1@chr_names)
bin_size <- set1@bin_size
read_length <- 50
RNGkind("Mersenne-Twister", "Inversion", "Rejection")

# Genome: random bases without any CG, then a CG at every site. Replacing the G
# of a CG by A or T cannot make a new one, and writing C then G at a site only
# makes that site's CG. A site right after another (whose G it would overwrite)
# or on a chromosome's last base cannot hold one and is left out.
set.seed(101)
genome <- lapply(names(lens), function(chr) {
  n <- lens[[chr]]
  seq <- sample(c("A", "C", "G", "T"), n, replace = TRUE)
  cg <- which(seq[-n] == "C" & seq[-1] == "G")
  seq[cg + 1] <- sample(c("A", "T"), length(cg), replace = TRUE)
  pos <- ex$sites$pos[ex$sites$chr == chr]
  pos <- pos[pos < n & !((pos - 1) %in% pos)]
  seq[pos] <- "C"
  seq[pos + 1] <- "G"
  paste(seq, collapse = "")
})
dna <- DNAStringSet(unlist(genome))
names(dna) <- names(lens)
fa <- file.path(out, "tolvar_demo.fa")
writeXStringSet(dna, fa, width = 80)
unlink(paste0(fa, c(".gz", ".gz.fai", ".gz.gzi")))
invisible(bgzip(fa, paste0(fa, ".gz"), overwrite = TRUE))
unlink(fa)
invisible(indexFa(paste0(fa, ".gz")))

# Reads: every read lies wholly inside its bin, at a distinct position, so that
# counting by start, by 5' end, by centre or by overlap gives the bin's count
# alike. Strands alternate at random; reads carry no sequence.
header <- c("@HD\tVN:1.6\tSO:coordinate",
            sprintf("@SQ\tSN:%s\tLN:%.0f", names(lens), lens),
            "@PG\tID:make_demo_files\tPN:make_demo_files.R")
bins <- chromosome_bins(set1)
chr_of_bin <- rep(names(lens), bins)
bin_start <- unlist(lapply(bins, function(b) (seq_len(b) - 1) * bin_size + 1))
bin_end <- pmin(bin_start + bin_size - 1, lens[chr_of_bin])
write_bam <- function(set, name, seed) {
  set.seed(seed)
  counts <- set@genome_raw
  room <- bin_end - bin_start - read_length + 2
  stopifnot(all(counts <= room))
  pos <- unlist(lapply(seq_along(counts), function(i) {
    bin_start[i] - 1 + sort(sample.int(room[i], counts[i]))
  }))
  chr <- rep(chr_of_bin, counts)
  flag <- sample(c(0L, 16L), length(pos), replace = TRUE)
  body <- sprintf("r%d\t%d\t%s\t%.0f\t60\t%dM\t*\t0\t0\t*\t*", seq_along(pos), flag, chr, pos,
                  read_length)
  sam <- tempfile(fileext = ".sam")
  writeLines(c(header, body), sam)
  dest <- file.path(out, name)
  unlink(paste0(dest, c(".bam", ".bam.bai")))
  invisible(asBam(sam, dest, overwrite = TRUE, indexDestination = TRUE))
  unlink(sam)
}
write_bam(ex$set1, "sample1", 201)
write_bam(ex$set2, "sample2", 202)

# Genes: one gene line, one transcript and one exon over the whole gene each,
# strands at random.
set.seed(301)
g <- ex$genes
strand <- sample(c("+", "-"), nrow(g), replace = TRUE)
attrs <- sprintf("gene_id \"%s\"; gene_name \"%s\";", g$name, g$name)
tx <- sprintf("%s transcript_id \"%s.1\";", attrs, g$name)
row <- function(type, a) {
  sprintf("%s\ttolvar\t%s\t%.0f\t%.0f\t.\t%s\t.\t%s", g$chr, type, g$start, g$stop, strand, a)
}
gtf <- c(rbind(row("gene", attrs), row("transcript", tx), row("exon", tx)))
writeLines(c("#!genome-build tolvar_demo", gtf), file.path(out, "genes.gtf"))


# Replicates: three libraries of condition a and three of b (rep_a1.bam ...
# rep_b3.bam, + .bai) over the same genome, single-end reads of 50 bases from
# fragments of 150. Each library has reads spread evenly over the genome and
# reads at the enriched sites of TOLVAR:::replicate_sites(), whose fragment
# centres scatter around the site's centre (sd 150 bases); a site's level
# varies from library to library by a gamma factor (biological variability,
# dispersion 0.05) and with the library's depth. Reads carry no name nor
# sequence, which keeps the files small.
sites <- TOLVAR:::replicate_sites()
fragment <- 150
write_replicate <- function(name, condition, depth, seed) {
  set.seed(seed)
  n_bg <- round(15000 * depth)
  chr_bg <- sample(names(lens), n_bg, replace = TRUE, prob = lens)
  centre_bg <- 1 + stats::runif(n_bg) * (lens[chr_bg] - 1)
  fc <- ifelse(sites$change == "none", 1,
               ifelse((sites$change == "up") == (condition == "b"), 4, 1))
  level <- sites$reads * fc * depth * stats::rgamma(nrow(sites), shape = 20, rate = 20)
  n_site <- stats::rpois(nrow(sites), level)
  centre <- c(centre_bg, stats::rnorm(sum(n_site), rep(sites$centre, n_site), 150))
  chr <- c(chr_bg, rep(sites$chr, n_site))
  centre <- round(centre)
  reverse <- stats::runif(length(centre)) < 0.5
  # A forward read starts at its fragment's start, a reverse one ends at the
  # fragment's end; reads that would leave the chromosome are dropped.
  pos <- ifelse(reverse, centre + fragment / 2 - read_length + 1, centre - fragment / 2 + 1)
  ok <- pos >= 1 & pos + read_length - 1 <= lens[chr]
  o <- order(match(chr[ok], names(lens)), pos[ok])
  body <- sprintf("*\t%d\t%s\t%.0f\t60\t%dM\t*\t0\t0\t*\t*", ifelse(reverse[ok], 16L, 0L)[o],
                  chr[ok][o], pos[ok][o], read_length)
  sam <- tempfile(fileext = ".sam")
  writeLines(c(header, body), sam)
  dest <- file.path(out, name)
  unlink(paste0(dest, c(".bam", ".bam.bai")))
  invisible(asBam(sam, dest, overwrite = TRUE, indexDestination = TRUE))
  unlink(sam)
}
depths <- c(a1 = 1, a2 = 1.2, a3 = 0.9, b1 = 1.1, b2 = 0.85, b3 = 1.15)
for (k in seq_along(depths)) {
  lib_name <- names(depths)[k]
  write_replicate(paste0("rep_", lib_name), substr(lib_name, 1, 1), depths[[k]], 400 + k)
}

files <- list.files(out, full.names = TRUE)
cat(sprintf("%-28s %8.0f bytes\n", basename(files), file.size(files)), sep = "")
cat(sprintf("%-28s %8.0f bytes\n", "total", sum(file.size(files))))
