# The simulated replicated libraries of the replicate benchmarks
# (bench-replicates, bench-cohort): sites along the genome, and BAM files of
# single-end reads around them and over the whole genome. Sourced by them.

simulate_sites <- function(lens, seed) {
  set.seed(seed)
  do.call(rbind, lapply(names(lens), function(chr) {
    centre <- cumsum(sample(3000:17000, ceiling(lens[[chr]] / 3000), replace = TRUE))
    centre <- centre[centre < lens[[chr]] - 3000]
    n <- length(centre)
    data.frame(chr = chr, centre = centre, sd = stats::runif(n, 100, 400),
               abundance = stats::rlnorm(n, 0, 0.7),
               change = sample(c("up", "down", "none"), n, replace = TRUE,
                               prob = c(0.05, 0.05, 0.9)),
               stringsAsFactors = FALSE)
  }))
}

# A coordinate-sorted, indexed BAM file of one library, through samtools.
# `batch` multiplies each site's level (a batch effect: one factor per site,
# shared by the libraries of a batch); `extend` is the fragment length of
# the calling script.
write_library <- function(path, lens, sites, reads, depth, in_b, seed, batch = 1,
                          samtools_threads = 4) {
  set.seed(seed)
  n <- round(reads * depth)
  n_bg <- n %/% 2
  chr_bg <- sample(names(lens), n_bg, replace = TRUE, prob = lens)
  centre_bg <- 1 + stats::runif(n_bg) * (lens[chr_bg] - 1)
  fc <- c(up = 3, down = 1 / 3, none = 1)[sites$change]
  level <- sites$abundance * batch * (if (in_b) fc else 1) *
    stats::rgamma(nrow(sites), shape = 20, rate = 20)
  per_site <- stats::rpois(nrow(sites), (n - n_bg) * level / sum(sites$abundance))
  chr <- c(chr_bg, rep(sites$chr, per_site))
  centre <- round(c(centre_bg, stats::rnorm(sum(per_site), rep(sites$centre, per_site),
                                           rep(sites$sd, per_site))))
  reverse <- stats::runif(length(centre)) < 0.5
  read_length <- 50
  pos <- ifelse(reverse, centre + extend / 2 - read_length + 1, centre - extend / 2 + 1)
  ok <- pos >= 1 & pos + read_length - 1 <= lens[chr]
  chr <- chr[ok]
  pos <- pos[ok]
  reverse <- reverse[ok]
  o <- order(match(chr, names(lens)), pos)
  body <- data.table::data.table(q = "*", flag = ifelse(reverse[o], 16L, 0L), chr = chr[o],
                                 pos = as.integer(pos[o]), mapq = 60L, cigar = "50M", r = "*",
                                 p = 0L, t = 0L, s = "*", ql = "*")
  sam <- tempfile(fileext = ".sam")
  writeLines(c("@HD\tVN:1.6\tSO:coordinate", sprintf("@SQ\tSN:%s\tLN:%.0f", names(lens), lens)),
             sam)
  data.table::fwrite(body, sam, append = TRUE, sep = "\t", col.names = FALSE, quote = FALSE)
  if (system2("samtools", c("view", "-b", "-@", samtools_threads, "-o", path, sam)) != 0 ||
      system2("samtools", c("index", path)) != 0) {
    stop("samtools could not write ", path)
  }
  unlink(sam)
}

