# The one-page report: every section with its picture inside the page, the
# tables of the metrics, the file replaced only whole, and the page as a
# headless Chromium shows it.

files <- demo_files()
qc <- qc_scan(files$replicates, bin_size = 5000, max_shift = 300, fingerprint_samples = 5000,
              sites = motif_sites(files$fasta, "CG"), progress = FALSE)
dir <- tempfile("qc-report")
dir.create(dir)

test_that("the report holds every section, its pictures and its tables", {
  gc <- qc_gc_bias(files$replicates[1:2], files$fasta, fragment_length = 150, sample_size = 1e5,
                   progress = FALSE)
  sets <- read_bins(files$replicates[c("a1", "b1")], bin_size = 100, progress = FALSE)
  m <- signal_matrix(sets, read_regions(files$genes), upstream = 2000, downstream = 2000,
                     bin_size = 100)
  out <- qc_report(qc, file.path(dir, "qc.html"), control = "a1",
                   group = substr(qc$libraries, 1, 1), gc = gc, matrix = m, title = "Demo <QC>")
  expect_identical(out, normalizePath(file.path(dir, "qc.html")))
  page <- paste(readLines(out), collapse = "\n")
  for (h in c("Libraries", "Correlation of the libraries", "Principal components", "Fingerprint",
              "Fragment length", "Saturation", "Coverage of motif sites", "G+C bias",
              "Signal around regions")) {
    expect_match(page, sprintf("<h2>%s</h2>", h), fixed = TRUE, label = h)
  }
  # Nine pictures, each a PNG (its base64 starts with the PNG signature's).
  imgs <- regmatches(page, gregexpr("data:image/png;base64,[A-Za-z0-9+/=]+", page))[[1]]
  expect_length(imgs, 9)
  expect_true(all(startsWith(imgs, "data:image/png;base64,iVBORw0KGgo")))
  expect_match(page, "<title>Demo &lt;QC&gt;</title>", fixed = TRUE)
  # The metrics are the functions' own.
  fr <- qc_fragment_length(qc)$summary
  expect_match(page, sprintf("<td>%s</td><td>rep_a1.bam</td><td>22,226</td><td>50</td><td>%s</td>",
                             "a1", format(fr$fragment_length[1])), fixed = TRUE)
  expect_identical(TOLVAR:::base64_encode(charToRaw("Man")), "TWFu")
  expect_identical(TOLVAR:::base64_encode(charToRaw("Ma")), "TWE=")
  expect_identical(TOLVAR:::base64_encode(charToRaw("M")), "TQ==")
  # Without sites, saturation or a second library, their sections are left out.
  one <- qc_scan(files$replicates[1], saturation = FALSE, max_shift = 300, progress = FALSE)
  page <- paste(readLines(qc_report(one, file.path(dir, "one.html"))), collapse = "\n")
  expect_false(grepl("Saturation|Correlation of the libraries|motif sites", page))
})

test_that("the report's arguments are checked and a failure keeps the old page", {
  old <- file.path(dir, "old.html")
  writeLines("the old page", old)
  cases <- list(
    list(args = list(qc, file.path(dir, "x.txt")), msg = "`file` must be the path of the .html file"),
    list(args = list(qc, file.path(dir, "none", "x.html")), msg = "the folder .* does not exist"),
    list(args = list(list(), old), msg = "`x` must be the result of qc_scan"),
    list(args = list(qc, old, gc = 1), msg = "`gc` must be NULL or the result of qc_gc_bias"),
    list(args = list(qc, old, group = "a"), msg = "`group` must give one condition per library"),
    list(args = list(qc, old, control = "z"), msg = "qc_fingerprint: `control`")
  )
  for (case in cases) {
    expect_error(do.call(qc_report, case$args), case$msg, label = case$msg)
  }
  expect_identical(readLines(old), "the old page")
  # No temporary page is left beside it.
  expect_false(any(startsWith(list.files(dir, all.files = TRUE, no.. = TRUE), ".")))
})

test_that("headless Chromium shows the page", {
  chromium <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
  chromium <- chromium[nzchar(chromium)]
  skip_if(!length(chromium), "Chromium is not installed")
  skip_if(under_valgrind(), "Chromium is not this library")
  page <- qc_report(qc, file.path(dir, "shown.html"))
  shot <- file.path(dir, "shot.png")
  profile <- tempfile("chromium")
  args <- c("--headless", "--disable-gpu", if (Sys.info()[["user"]] == "root") "--no-sandbox",
            "--disable-dev-shm-usage", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run",
            paste0("--user-data-dir=", profile), paste0("--screenshot=", shot),
            "--window-size=1200,2000", paste0("file://", page))
  # Chromium started beside a loaded test run at times aborts on its own
  # start: a second try, then the answer.
  for (try in 1:2) {
    # Chromium runs without what the test run preloads (a sanitizer's runtime).
    status <- system2(chromium[[1]], args, stdout = FALSE, stderr = FALSE, timeout = 60,
                      env = "LD_PRELOAD=")
    if (status == 0) break
  }
  unlink(profile, recursive = TRUE)
  expect_identical(status, 0L)
  expect_true(file.exists(shot))
  # A page of text, tables and pictures: far more than a blank page's bytes.
  expect_gt(file.size(shot), 50000)
})

unlink(dir, recursive = TRUE)
