# The shared helpers of the R functions: a suggested package that is missing
# is an error of the function called, naming every missing package and the
# Debian packages that install them.

test_that("a missing suggested package is the called function's error, with its Debian package", {
  # A fresh R that sees TOLVAR and R's own library but no site library, where
  # Debian puts the suggested packages.
  script <- tempfile(fileext = ".R")
  bed <- tempfile(fileext = ".bed")
  on.exit(unlink(c(script, bed)), add = TRUE)
  writeLines("chr1\t1\t10", bed)
  writeLines(c(
    sprintf(".libPaths(%s)", deparse(dirname(system.file(package = "TOLVAR")))),
    "say <- function(expr) tryCatch({ expr; cat('no error\\n') },",
    "  error = function(e) cat(conditionMessage(e), '\\n'))",
    "cat(requireNamespace('GenomicRanges', quietly = TRUE),",
    "    requireNamespace('SummarizedExperiment', quietly = TRUE), '\\n')",
    sprintf("say(TOLVAR::read_regions(%s))", deparse(bed)),
    "say(TOLVAR::window_counts('a.bam'))"), script)
  env <- c("R_LIBS_SITE=/nonexistent", "R_LIBS_USER=/nonexistent", "R_LIBS=")
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE,
                 env = env)
  skip_if(!identical(trimws(out[1]), "FALSE FALSE"),
          "GenomicRanges or SummarizedExperiment is installed outside the site library")
  expect_identical(trimws(out[-1]), c(
    "read_regions: reading region files needs the package GenomicRanges, which is not installed (on Debian: apt-get install r-bioc-genomicranges)",
    "window_counts: counting windows into a RangedSummarizedExperiment needs the packages SummarizedExperiment, GenomicRanges, which are not installed (on Debian: apt-get install r-bioc-summarizedexperiment r-bioc-genomicranges)"))
})

test_that("an installed package passes and only the missing ones are named", {
  expect_identical(TOLVAR:::need_packages(c("stats", "methods"), "f", "this"), TRUE)
  expect_error(TOLVAR:::need_packages(c("stats", "TOLVARabsent"), "f", "this"),
               "^f: this needs the package TOLVARabsent, which is not installed \\(on Debian: apt-get install r-bioc-tolvarabsent\\)$")
})

test_that("every suggested package's Debian name is the Debian package installed for it", {
  dpkg <- Sys.which("dpkg-query")
  skip_if(!nzchar(dpkg), "not a Debian system")
  suggests <- read.dcf(system.file("DESCRIPTION", package = "TOLVAR"), "Suggests")[1, 1]
  pkgs <- trimws(sub("\\(.*", "", strsplit(suggests, ",")[[1]]))
  for (p in pkgs) {
    # Only what Debian installed: a package from elsewhere has no Debian name to check.
    path <- system.file(package = p)
    if (!nzchar(path) || !startsWith(path, "/usr/lib/R/")) next
    deb <- TOLVAR:::debian_package(p)
    status <- suppressWarnings(system2(dpkg, c("-W", "-f='${Status}'", deb), stdout = TRUE,
                                       stderr = FALSE))
    expect(identical(status, "install ok installed"),
           sprintf("%s is installed but its Debian package %s is not", p, deb))
  }
})
