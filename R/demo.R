#' Example data: two simulated samples
#'
#' Simulates, deterministically, two samples binned over three chromosomes, with
#' one region where the second sample has twice the signal of the first, and the
#' tables an analysis uses with them. The caller's random number stream is left
#' as it was.
#'
#' Sites (think of restriction sites) are scattered along the genome; a bin's
#' read count grows with the sites near it, which is what coupling factors and
#' the calibration curve capture. Counts are Poisson; normalised values are the
#' counts divided by the sample's mean count.
#'
#' @param seed Seed of the simulation.
#' @return A list with `set1` and `set2` (the two [genome_set][genome_set-class]s,
#'   with coupling factors of 1), `sites` (data frame `chr`, `pos`), `genes`
#'   (data frame `chr`, `start`, `stop`, `name`), `differential` (data frame of
#'   the region with twice the signal) and `weights` (coupling weight per
#'   distance in bases, from 0).
#' @examples
#' ex <- tolvar_example()
#' ex$set1
#' head(ex$genes)
#' @export
tolvar_example <- function(seed = 20240601) {
  with_seed(seed, simulate_example())
}

simulate_example <- function() {
  bin_size <- 1000
  chr_lengths <- c(chr1 = 400000, chr2 = 300000, chr3 = 250000)
  bins <- layout_bins(chr_lengths, bin_size)
  nbins <- sum(bins)
  chr_of_bin <- rep(seq_along(bins), bins)
  pos <- bin_starts(bins, bin_size)

  sites <- do.call(rbind, lapply(seq_along(chr_lengths), function(j) {
    n <- stats::rpois(1, chr_lengths[j] / 1500)
    data.frame(chr = names(chr_lengths)[j],
               pos = sort(sample.int(chr_lengths[j], n)))
  }))
  weights <- exp(-(0:2999) / 1000)
  # Per-bin site density, smoothed the way coupling factors are, drives the
  # expected count of both samples.
  density <- numeric(nbins)
  first <- c(0, cumsum(bins))
  for (j in seq_along(bins)) {
    idx <- first[j] + seq_len(bins[j])
    p <- sites$pos[sites$chr == names(chr_lengths)[j]]
    d <- abs(outer(pos[idx] + bin_size / 2, p, "-"))
    density[idx] <- rowSums(exp(-d / 1500))
  }
  bias <- 0.4 + density / mean(density)

  differential <- example_gain()
  gain <- rep(1, nbins)
  gain[chr_of_bin == 1 & pos >= differential$start & pos <= differential$stop] <- 2

  raw1 <- stats::rpois(nbins, 25 * bias)
  raw2 <- stats::rpois(nbins, 25 * bias * gain)
  set1 <- genome_set(bin_size, chr_lengths, raw1, raw1 / mean(raw1))
  set2 <- genome_set(bin_size, chr_lengths, raw2, raw2 / mean(raw2))

  genes <- do.call(rbind, lapply(seq_along(chr_lengths), function(j) {
    n <- 8
    start <- sort(sample(seq(1, chr_lengths[j] - 30000, by = 1000), n))
    data.frame(chr = names(chr_lengths)[j], start = start,
               stop = start + sample(5:25, n, replace = TRUE) * 1000 - 1)
  }))
  # One gene lies across the gained region, so that the annotation finds it.
  genes <- rbind(genes, data.frame(chr = "chr1", start = 160001, stop = 185000))
  genes <- genes[order(match(genes$chr, names(chr_lengths)), genes$start), ]
  rownames(genes) <- NULL
  genes$name <- sprintf("gene%02d", seq_len(nrow(genes)))

  list(set1 = set1, set2 = set2, sites = sites, genes = genes, differential = differential,
       weights = weights)
}

#' Run the demo analysis
#'
#' Runs a typical analysis on the two samples of [tolvar_example()], from the
#' files the package ships (see [demo_files()]) as a user would from their own:
#' the reads of each sample's BAM file counted into 1-kb bins ([read_bins()]),
#' the CG sites of the genome's FASTA file ([motif_sites()]) turned into
#' coupling factors, a calibration curve of counts against sites per bin, a
#' genome-wide window profile of both samples, a region-of-interest profile of
#' the genes of the GTF file ([read_regions()]) and an annotation with the
#' genes of the windows where the samples differ most. It prints a short summary, draws the
#' profile along chromosome 1, with the gained region, into a PNG file, and
#' writes genome browser tracks beside it: a bigWig of each sample's
#' normalised series (reads per million) and a bedGraph of the windows' t-test
#' p-values as -log10(p).
#'
#' The window profile's tests compare the bins of one sample with those of
#' the other within each window: a descriptive scan of where two samples
#' differ most. Neighbouring bins of one library are not replicates (they
#' share the library's biases, and overlapping fragments make them
#' correlated), so these p-values do not say that two conditions differ; that
#' question takes replicated libraries and the route of the replicate part.
#' With `data = "simulated"` it starts instead from the genome sets
#' and sites of [tolvar_example()] itself (the same counts; normalised values
#' relative to the mean count) and takes only the genes from the GTF file.
#'
#' The tracks open in IGV (File > Load from File) over a genome made from the
#' demo's FASTA (Genomes > Load Genome from File, `demo_files()$fasta`).
#'
#' With `replicates = TRUE` it then runs the route from replicated libraries to
#' differential regions on the shipped BAM files of three libraries of
#' condition a and three of b (`demo_files()$replicates`), whose reads were
#' simulated with sites enriched in every library and a few of them changed
#' four-fold between the conditions: [window_counts()], [filter_windows()],
#' [normalize_windows()], [differential_windows()], [differential_regions()].
#' It prints how many regions it finds at a false discovery rate of 0.05, up
#' and down, and which of the changed sites they are; it draws the windows'
#' MA plot ([plot_ma()]) beside the picture (`tolvar_demo_replicates_ma.png`
#' for `tolvar_demo.png`) and, with `tracks`, writes the regions' files and
#' tracks of [export_regions()] with the prefix `tolvar_demo_replicates`. This
#' part needs edgeR, limma, statmod, metapod, SummarizedExperiment,
#' GenomicRanges and rtracklayer, and is skipped with a note without them.
#'
#' With `qc = TRUE` it runs the quality control of the six replicate
#' libraries ([qc_scan()] with the genome's CG sites, [qc_gc_bias()] and the
#' signal of the libraries around the genes' starts, [signal_matrix()]),
#' prints each library's fragment length, NSC, RSC and fingerprint metrics
#' and the range of the libraries' correlations, and writes its pictures
#' beside the picture (for `tolvar_demo.png`: `tolvar_demo_qc_correlation.png`,
#' `_qc_pca`, `_qc_fingerprint`, `_qc_cross_correlation`, `_qc_saturation`,
#' `_qc_sites`, `_qc_gc_bias`, `_qc_heatmap` and `_qc_profile`) and the
#' one-page report of [qc_report()] (`tolvar_demo_qc.html`).
#'
#' @param file Path of the picture to write: a `.png`, `.pdf` or `.svg` file (the
#'   demo's other pictures take its format).
#' @param seed Seed of the simulated data, for `data = "simulated"` (the files
#'   hold the data of the default seed).
#' @param tracks TRUE (default) to write the tracks, named after `file`: for
#'   `tolvar_demo.png`, `tolvar_demo_sample1.bw`, `tolvar_demo_sample2.bw` and
#'   `tolvar_demo_minuslog10p.bedGraph` (the windows' -log10 p-values of the
#'   t test, peaks where the samples differ most). Needs the rtracklayer
#'   package.
#' @param data `"files"` (default) to start from the shipped BAM, FASTA and GTF
#'   files, or `"simulated"` to start from the simulated genome sets.
#' @param replicates TRUE (default) to run the replicate workflow too.
#' @param qc TRUE (default) to run the quality control of the replicate
#'   libraries too.
#' @return Invisibly, a list of the results: `example`, `calibration`,
#'   `profile`, `genes` (the region profile), `annotation`, `file` (the PNG's
#'   full path), `tracks` (the tracks' full paths) and `replicates` (`NULL`
#'   when not run): a list of `counts` (the kept, normalised windows),
#'   `results` (of [differential_windows()]), `regions`, `truth` (the simulated
#'   sites, with `region`, the significant region holding the site's centre,
#'   and `found`, its direction or `"none"`), `ma` (the MA plot's path) and
#'   `tracks` (the paths of [export_regions()]); and `qc` (`NULL` when not
#'   run): a list of `scan` (of [qc_scan()]), `fragment`, `fingerprint`,
#'   `correlation`, `gc_bias`, `matrix`, `pictures` (their paths) and
#'   `report` (the page's path).
#' @examples
#' \donttest{
#' res <- tolvar_demo(file.path(tempdir(), "tolvar_demo.png"))
#' head(res$annotation)
#' }
#' @export
tolvar_demo <- function(file = "tolvar_demo.png", seed = 20240601, tracks = TRUE,
                        data = c("files", "simulated"), replicates = TRUE, qc = TRUE) {
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file)) {
    abort("tolvar_demo", "`file` must be the path of the picture to write (it is %s)",
          describe(file))
  }
  pic <- picture_args("tolvar_demo", file, 1200, 800, 110)
  tracks <- check_flag(tracks, "tolvar_demo", "tracks")
  replicates <- check_flag(replicates, "tolvar_demo", "replicates")
  qc <- check_flag(qc, "tolvar_demo", "qc")
  data <- match_choice(data, c("files", "simulated"), "tolvar_demo", "data")
  need_packages("rtracklayer", "tolvar_demo", "reading the demo's genes and writing its tracks")
  files <- demo_files()
  if (data == "files") {
    ex <- demo_from_files(files)
    set1 <- ex$set1
    cat(sprintf(paste("TOLVAR demo: reads of two samples (%s) counted into %.0f bins of %.0f",
                      "bases over %d chromosomes (%s): %s reads\n"),
                paste(basename(files$bam), collapse = ", "), sum(chromosome_bins(set1)),
                set1@bin_size, length(set1@chr_names), paste(set1@chr_names, collapse = ", "),
                paste(format(ex$counted, big.mark = ","), collapse = " and ")))
    cat(sprintf("  the reads were simulated with twice the signal in sample 2 on %s:%.0f-%.0f\n",
                ex$differential$chr, ex$differential$start, ex$differential$stop))
    cat(sprintf("  %d CG sites in the genome (%s), %d genes (%s)\n\n", nrow(ex$sites),
                basename(files$fasta), nrow(ex$genes), basename(files$genes)))
  } else {
    ex <- tolvar_example(seed)
    # The genes come from the shipped annotation file, as a user's would.
    ex$genes <- read_regions(files$genes)
    set1 <- ex$set1
    cat(sprintf("TOLVAR demo: two simulated samples over %d chromosomes (%s), %.0f bins of %.0f bases\n",
                length(set1@chr_names), paste(set1@chr_names, collapse = ", "),
                sum(chromosome_bins(set1)), set1@bin_size))
    cat(sprintf("  sample 2 has twice the signal on %s:%.0f-%.0f\n\n",
                ex$differential$chr, ex$differential$start, ex$differential$stop))
  }
  set2 <- ex$set2

  # Coupling factors: each site adds a weight that falls with its distance to
  # the bin, over the two bins on either side of its own.
  set1 <- add_coupling(set1, ex$sites, ex$weights, reach = 2, base = 0)
  set2 <- add_coupling(set2, ex$sites, ex$weights, reach = 2, base = 0)
  cat(sprintf("Coupling factors: %d sites, per-bin factor from %.2f to %.2f (mean %.2f)\n",
              nrow(ex$sites), min(set1@genome_CF), max(set1@genome_CF), mean(set1@genome_CF)))

  # Calibration: mean count of the bins by the number of sites they hold.
  offsets <- chromosome_offsets(set1)
  bin_of_site <- offsets[ex$sites$chr] + (ex$sites$pos - 1) %/% set1@bin_size + 1
  sites_per_bin <- tabulate(bin_of_site, nbins = length(set1@genome_raw))
  curve <- calibration_curve(keys = sites_per_bin, values = set1@genome_raw, max_key = 4)
  cat("Calibration: mean count of sample 1 by sites per bin:",
      paste(sprintf("%d: %.1f", curve$key, curve$mean)[curve$found], collapse = ", "), "\n")

  # Genome-wide profile of both samples: 10-kb windows every 5 kb.
  prof <- suppressWarnings(window_profile(set1, set2, width = 10000, step = 5000,
                                          progress = FALSE))
  # Windows whose tests were not run have NA p-values: never significant.
  signif <- !is.na(prof[, "p_test_a"]) & prof[, "p_test_a"] < 1e-3 & prof[, "ratio"] < 1
  cat(sprintf("Window profile: %d windows of 10 kb; %d with sample 2 higher at p < 0.001 (t test)",
              nrow(prof), sum(signif)))
  if (any(signif)) {
    hit <- prof[signif, , drop = FALSE]
    cat(sprintf(", all on %s, from %.0f to %.0f",
                paste(unique(set1@chr_names[hit[, "chr"]]), collapse = " and "),
                min(hit[, "start"]), max(hit[, "stop"])))
  }
  cat("\n")
  cat(paste("  (a descriptive scan of two samples: the bins of a window are not replicates,",
            "so these p-values do not test conditions; the replicate route does)\n"))

  # Region-of-interest profile of the genes.
  genes <- suppressWarnings(roi_profile(set1, set2, regions = ex$genes, progress = FALSE))
  top <- utils::head(order(genes[, "ratio"]), 3)
  cat("Gene profile: genes with the lowest ratio sample 1 / sample 2:\n")
  cat(sprintf("  %s %s:%.0f-%.0f ratio %.2f, t test p %.2g\n", ex$genes$name[top],
              ex$genes$chr[top], genes[top, "start"], genes[top, "stop"],
              genes[top, "ratio"], genes[top, "p_test_a"]), sep = "")

  # Annotation: which genes overlap the windows where the samples differ most.
  windows <- data.frame(chr = set1@chr_names[prof[signif, "chr"]],
                        start = prof[signif, "start"], stop = prof[signif, "stop"])
  ann <- annotate_regions(windows, ex$genes, progress = FALSE)
  cat(sprintf("Annotation: %d overlaps of those windows with genes: %s\n",
              nrow(ann), paste(unique(ann$feature_name), collapse = ", ")))

  written <- if (tracks) demo_tracks(file, set1, set2, prof) else character()
  if (length(written)) {
    cat("\nTracks for a genome browser (in IGV: File > Load from File):\n")
    cat(sprintf("  %s\n", written), sep = "")
  }
  path <- plot_demo(pic, prof, set1, ex, signif)
  cat(sprintf("\nPlot of the profile along chr1 written to %s\n", path))
  rep <- NULL
  if (replicates) {
    missing <- replicate_packages()[!vapply(replicate_packages(), requireNamespace, TRUE,
                                            quietly = TRUE)]
    if (length(missing)) {
      cat(sprintf("\nReplicates: skipped, the packages %s are not installed\n",
                  paste(missing, collapse = ", ")))
    } else {
      rep <- demo_replicates(file, files$replicates, tracks)
    }
  }
  quality <- if (qc) demo_qc(file, files)
  invisible(list(example = ex, calibration = curve, profile = prof, genes = genes,
                 annotation = ann, file = path, tracks = written, replicates = rep,
                 qc = quality))
}

# The quality control of the shipped replicate libraries, as a user would run
# it on their own: one pass over each BAM file, the G+C bias against the
# genome, the signal around the genes; every picture beside the demo's, and
# the report.
demo_qc <- function(file, files) {
  bams <- files$replicates
  ext <- tolower(tools::file_ext(file))
  name <- function(part) paste0(picture_stem(file, paste0("_qc_", part)), ".", ext)
  sites <- motif_sites(files$fasta, "CG")
  scan <- qc_scan(bams, bin_size = 5000, max_shift = 400, fingerprint_samples = 20000,
                  sites = sites, progress = FALSE)
  fragment <- qc_fragment_length(scan)
  fingerprint <- qc_fingerprint(scan)
  cor <- qc_correlation(scan)
  pca <- qc_pca(scan)
  saturation <- qc_saturation(scan)
  coverage <- qc_site_coverage(scan)
  gc <- qc_gc_bias(bams, files$fasta, fragment_length = "estimate", sample_size = 2e5,
                   progress = FALSE)
  sets <- read_bins(bams, bin_size = 100, progress = FALSE)
  genes <- read_regions(files$genes)
  m <- signal_matrix(sets, genes, upstream = 3000, downstream = 3000, bin_size = 100)
  condition <- substr(names(bams), 1, 1)
  pictures <- c(
    correlation = plot_correlation(cor, name("correlation")),
    pca = plot_pca(pca, name("pca"), group = condition),
    fingerprint = plot_fingerprint(fingerprint, name("fingerprint")),
    cross_correlation = plot_cross_correlation(fragment, name("cross_correlation")),
    saturation = plot_saturation(saturation, name("saturation")),
    sites = plot_site_coverage(coverage, name("sites")),
    gc_bias = plot_gc_bias(gc, name("gc_bias")),
    heatmap = attr(plot_heatmap(m, name("heatmap"), k = 2), "file"),
    profile = attr(plot_profile(m, name("profile")), "file"))
  report <- qc_report(scan, paste0(picture_stem(file, "_qc"), ".html"), group = condition,
                      gc = gc, matrix = m, title = "TOLVAR demo: quality control of the replicates")
  s <- merge(fragment$summary, fingerprint$metrics, by = "library", sort = FALSE)
  s <- s[match(scan$libraries, s$library), ]
  cat(sprintf(paste("
Quality control of the %d replicate libraries (one pass over each BAM",
                    "file; CG sites of the genome):
"), length(bams)))
  cat(sprintf("  %-3s fragment %3.0f bases (reads %2.0f), NSC %.2f, RSC %.2f; fingerprint AUC %.3f, synthetic JS distance %.3f; %.0f%% of CG sites with a read
",
              s$library, s$fragment_length, s$read_length, s$NSC, s$RSC, s$AUC,
              s$synthetic_JS_distance,
              100 * coverage$summary$at_least_1[match(s$library, coverage$summary$library)]),
      sep = "")
  within <- function(g) {
    k <- condition == g
    range(cor[k, k][upper.tri(cor[k, k])])
  }
  across <- range(cor[condition == "a", condition == "b"])
  cat(sprintf(paste("  correlation of the reads in 5-kb bins: %.2f to %.2f within condition a,",
                    "%.2f to %.2f within b, %.2f to %.2f across; PC1 %.0f%% and PC2 %.0f%% of the variance
"),
              within("a")[1], within("a")[2], within("b")[1], within("b")[2], across[1],
              across[2], 100 * pca$variance[1], 100 * pca$variance[2]))
  cat(sprintf("  G+C bias against fragments of %.0f bases; signal of %d genes' starts (+/- 3 kb)
",
              gc$fragment_length, nrow(m$matrix)))
  cat("  pictures:
")
  cat(sprintf("    %s
", pictures), sep = "")
  cat(sprintf("  report: %s
", report))
  invisible(list(scan = scan, fragment = fragment, fingerprint = fingerprint, correlation = cor,
                 gc_bias = gc, matrix = m, pictures = pictures, report = report))
}

replicate_packages <- function() {
  c("edgeR", "limma", "statmod", "metapod", "SummarizedExperiment", "GenomicRanges",
    "rtracklayer")
}

# The replicate workflow on the shipped 3 + 3 libraries, as a user would run it
# on their own files; the regions found are set against the simulated sites.
demo_replicates <- function(file, bams, tracks) {
  x <- window_counts(bams, width = 150, spacing = 50, extend = 150, background = 10000,
                     progress = FALSE)
  keep <- filter_windows(x, fold = 3)
  n_windows <- nrow(x)
  x <- normalize_windows(x[keep, ])
  condition <- factor(substr(names(bams), 1, 1))
  res <- differential_windows(x, stats::model.matrix(~condition))
  regions <- differential_regions(x, res, tol = 100)
  sig <- regions$FDR <= 0.05
  truth <- replicate_sites()
  # The significant region (if any) that holds each site's centre.
  at <- GenomicRanges::findOverlaps(
    GenomicRanges::GRanges(truth$chr, IRanges::IRanges(truth$centre, width = 1)),
    regions[sig], select = "first")
  truth$region <- which(sig)[at]
  truth$found <- ifelse(is.na(at), "none", regions$direction[truth$region])
  changed <- truth$change != "none"
  stray <- setdiff(which(sig), truth$region[changed])

  cat(sprintf(paste("\nReplicates: %d libraries (%s), reads extended to 150 bases, counted in",
                    "%s windows of 150 bases every 50; %d windows at least 3 times the",
                    "background kept, TMM factors %.3f to %.3f\n"),
              length(bams), paste(basename(bams), collapse = ", "),
              format(n_windows, big.mark = ","), sum(keep), min(x$norm.factors),
              max(x$norm.factors)))
  cat(sprintf("  %d regions, %d at FDR 0.05: %d up and %d down in condition b\n",
              length(regions), sum(sig), sum(sig & regions$direction == "up"),
              sum(sig & regions$direction == "down")))
  cat(sprintf("  the reads were simulated with %d sites changed (4-fold); found:\n",
              sum(changed)))
  cat(sprintf("    %s:%.0f %-5s -> %s\n", truth$chr[changed], truth$centre[changed],
              truth$change[changed],
              ifelse(is.na(truth$region[changed]), "not found",
                     sprintf("region %s:%.0f-%.0f, %s, FDR %.2g", truth$chr[changed],
                             GenomicRanges::start(regions)[truth$region[changed]],
                             GenomicRanges::end(regions)[truth$region[changed]],
                             truth$found[changed], regions$FDR[truth$region[changed]]))),
      sep = "")
  if (length(stray)) {
    cat(sprintf("  %d significant region%s on no changed site (false discover%s): %s\n",
                length(stray), if (length(stray) > 1) "s" else "",
                if (length(stray) > 1) "ies" else "y",
                paste(sprintf("%s:%.0f-%.0f", GenomicRanges::seqnames(regions)[stray],
                              GenomicRanges::start(regions)[stray],
                              GenomicRanges::end(regions)[stray]), collapse = ", ")))
  }
  ma <- plot_ma(res, demo_picture_name(file, "_replicates_ma"),
                main = "TOLVAR demo: windows of the replicates, b against a")
  written <- if (tracks) export_regions(regions, picture_stem(file, "_replicates"), fdr = 0.05)
             else character()
  if (length(written)) {
    cat("  regions by direction and window tracks:\n")
    cat(sprintf("    %s\n", written), sep = "")
  }
  cat(sprintf("  MA plot of the windows written to %s\n", ma))
  invisible(list(counts = x, results = res, regions = regions, truth = truth, ma = ma,
                 tracks = written))
}

# The files written beside the demo's picture are named after it: for
# "tolvar_demo.png", "tolvar_demo_sample1.bw" and "tolvar_demo_replicates_ma.png".
picture_stem <- function(file, suffix = "") {
  paste0(sub("\\.(png|pdf|svg)$", "", file, ignore.case = TRUE), suffix)
}
demo_picture_name <- function(file, suffix) {
  paste0(picture_stem(file, suffix), ".", tolower(tools::file_ext(file)))
}

# Where the example's second sample has twice the signal of the first.
example_gain <- function() data.frame(chr = "chr1", start = 150001, stop = 200000)

# The example as a user would have it: reads in BAM files, a genome in FASTA,
# genes in GTF. Every read lies inside its bin, so the counts are the example's.
demo_from_files <- function(files) {
  sets <- read_bins(files$bam, bin_size = 1000, progress = FALSE)
  list(set1 = sets[[1]], set2 = sets[[2]], counted = attr(sets, "counted"),
       sites = motif_sites(files$fasta, motif = "CG", set = sets[[1]]),
       genes = read_regions(files$genes, set = sets[[1]]), differential = example_gain(),
       weights = exp(-(0:2999) / 1000))
}

# Each sample's normalised series and the windows' t-test p-values, named after
# the picture.
demo_tracks <- function(file, set1, set2, prof) {
  stem <- picture_stem(file)
  c(sample1 = export_track(set1, paste0(stem, "_sample1.bw"), what = "normalised"),
    sample2 = export_track(set2, paste0(stem, "_sample2.bw"), what = "normalised"),
    minuslog10p = export_track(prof, paste0(stem, "_minuslog10p.bedGraph"), what = "p_test_a",
                               set = set1, transform = "-log10"))
}

#' Files of the demo
#'
#' The paths of the small files that the package ships with the demo data of
#' [tolvar_example()], made by `tools/make_demo_files.R` in the package's
#' sources: the genome as a bgzip-compressed FASTA (indexed), whose CG
#' dinucleotides lie at the example's sites; one BAM file per sample (indexed)
#' with, in every 1-kb bin, as many reads as the example's count for it; and a
#' GTF of the example's genes. Beside them, the replicates of the demo's
#' differential analysis: six indexed BAM files over the same genome, three
#' libraries of condition a and three of b, single-end reads of 50 bases from
#' fragments of 150, with sites enriched in every library and a few changed
#' four-fold between the conditions (see [tolvar_demo()]).
#'
#' @return A list with `fasta` (path of the FASTA), `bam` (paths of the two
#'   BAM files, named `sample1` and `sample2`), `genes` (path of the GTF) and
#'   `replicates` (paths of the six replicate BAM files, named `a1`, `a2`,
#'   `a3`, `b1`, `b2`, `b3`).
#' @examples
#' demo_files()
#' @export
demo_files <- function() {
  dir <- system.file("extdata", package = "TOLVAR")
  libs <- c("a1", "a2", "a3", "b1", "b2", "b3")
  files <- list(fasta = file.path(dir, "tolvar_demo.fa.gz"),
                bam = c(sample1 = file.path(dir, "sample1.bam"),
                        sample2 = file.path(dir, "sample2.bam")),
                genes = file.path(dir, "genes.gtf"),
                replicates = stats::setNames(file.path(dir, paste0("rep_", libs, ".bam")), libs))
  missing <- !file.exists(unlist(files))
  if (!nzchar(dir) || any(missing)) {
    abort("demo_files", "the demo files are not installed (missing: %s)",
          paste(basename(unlist(files)[missing]), collapse = ", "))
  }
  files
}

plot_demo <- function(pic, prof, set1, ex, signif) {
  on1 <- prof[, "chr"] == 1
  p <- prof[on1, , drop = FALSE]
  mid <- (p[, "start"] + p[, "stop"]) / 2 / 1e3
  diff_kb <- c(ex$differential$start, ex$differential$stop) / 1e3
  genes <- ex$genes[ex$genes$chr == "chr1", ]
  cols <- series_colours(2)
  gain <- "#F0E44280"
  draw <- function() {
    graphics::layout(matrix(1:2), heights = c(3, 2))
    graphics::par(mar = c(1, 4.5, 3, 1), las = 1)
    yl <- range(0, p[, c("norm1", "norm2")], na.rm = TRUE) * c(1, 1.15)
    graphics::plot(mid, p[, "norm1"], type = "n", ylim = yl, xaxt = "n", xlab = "",
                   ylab = if (is.null(ex$counted)) "normalised level (window mean)"
                          else "reads per million (window mean)",
                   main = "TOLVAR demo: window profile of chr1 (10-kb windows, 5-kb step)")
    graphics::rect(diff_kb[1], yl[1] - 1, diff_kb[2], yl[2] + 1, col = gain, border = NA)
    # Alternate heights keep neighbouring genes apart.
    gy <- yl[2] * ifelse(seq_len(nrow(genes)) %% 2 == 1, 0.97, 0.93)
    graphics::segments(genes$start / 1e3, gy, genes$stop / 1e3, gy, lwd = 4, col = "grey40")
    graphics::lines(mid, p[, "norm1"], col = cols[1], lwd = 2)
    graphics::lines(mid, p[, "norm2"], col = cols[2], lwd = 2)
    graphics::legend("topleft", inset = c(0.01, 0.06), bty = "n",
                     legend = c("sample 1", "sample 2", "simulated gain in sample 2", "genes"),
                     col = c(cols, gain, "grey40"), lwd = c(2, 2, 10, 4))
    graphics::box()

    graphics::par(mar = c(4.5, 4.5, 1, 1))
    lp <- -log10(pmax(p[, "p_test_a"], 1e-300))
    top <- max(lp, 3, na.rm = TRUE)
    graphics::plot(mid, lp, type = "n", xlab = "position on chr1 (kb)",
                   ylab = expression(-log[10] ~ p ~ "(t test)"), ylim = c(0, top))
    graphics::rect(diff_kb[1], -1, diff_kb[2], top * 2, col = gain, border = NA)
    graphics::abline(h = 3, lty = 2, col = "grey50")
    graphics::lines(mid, lp, col = "grey30")
    graphics::points(mid, lp, pch = 19, cex = 0.7, col = ifelse(signif[on1], cols[2], "grey30"))
    graphics::box()
  }
  draw_picture("tolvar_demo", pic, draw)
}

# Enriched sites of the demo's replicate libraries (three of condition a, three
# of b): every site is enriched in all six, with library-to-library variation;
# at the "up" sites condition b has four times the reads of a, at the "down"
# ones a quarter. `reads` is a site's mean reads per library at its level in
# condition a. tools/make_demo_files.R writes the BAM files from this table.
replicate_sites <- function() {
  data.frame(
    chr = rep(c("chr1", "chr2", "chr3"), c(8, 5, 3)),
    centre = c(30000, 60000, 95000, 130000, 175000, 220000, 270000, 330000,
               40000, 90000, 150000, 210000, 260000,
               50000, 120000, 190000),
    reads = c(300, 120, 250, 400, 200, 480, 350, 180,
              260, 480, 220, 120, 300,
              380, 240, 120),
    change = c("none", "up", "none", "none", "none", "down", "none", "none",
               "none", "down", "none", "up", "none",
               "none", "none", "up"),
    stringsAsFactors = FALSE)
}
