# A one-page report of the quality control of a set of libraries: an HTML
# file holding every picture (as inline PNG) and the tables of the metrics.

#' One-page report of the quality control of libraries
#'
#' Writes an HTML page with the quality control of the libraries of a
#' [qc_scan()] result: a table of the libraries (reads, read and fragment
#' lengths, NSC, RSC, the fingerprint's AUC, synthetic JS distance and, with
#' a `control`, JS distance and CHANCE divergence), the correlation heatmap
#' and its matrix, the PCA with its variance, the fingerprint curves and
#' metrics, the strand cross-correlation, the saturation curves with their
#' extrapolation (when the scan gathered them), the coverage of motif sites
#' (when it did), and, when given, the G+C bias of [qc_gc_bias()] and the
#' signal around regions of [signal_matrix()]. The pictures are PNG images
#' inside the page, so that the one file is the whole report; a browser
#' shows it as it is. The page is written beside `file` under a temporary
#' name and moved over it once complete.
#'
#' @param x The result of [qc_scan()].
#' @param file The `.html` file to write.
#' @param control `NULL`, or the name of the control (input) library the
#'   fingerprint's JS distance and CHANCE statistics set the others against.
#' @param group `NULL`, or a condition per library for the PCA's colours.
#' @param gc `NULL`, or the result of [qc_gc_bias()].
#' @param matrix `NULL`, or the result of [signal_matrix()].
#' @param title The page's title.
#' @return Invisibly, the full path of the file.
#' @seealso [qc_scan()]
#' @examples
#' files <- demo_files()
#' qc <- qc_scan(files$replicates, bin_size = 5000, max_shift = 400,
#'               sites = motif_sites(files$fasta, "CG"), progress = FALSE)
#' qc_report(qc, file.path(tempdir(), "qc.html"), group = substr(qc$libraries, 1, 1))
#' @export
qc_report <- function(x, file, control = NULL, group = NULL, gc = NULL, matrix = NULL,
                      title = "Quality control of the libraries") {
  fn <- "qc_report"
  if (!inherits(x, "tolvar_qc")) abort(fn, "`x` must be the result of qc_scan() (it is %s)",
                                       describe(x))
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file) ||
      !grepl("\\.html?$", file, ignore.case = TRUE)) {
    abort(fn, "`file` must be the path of the .html file to write (it is %s)", describe(file))
  }
  file <- path.expand(file)
  if (dir.exists(file)) abort(fn, "`file` \"%s\" is a folder, not a file", file)
  if (!dir.exists(dirname(file))) abort(fn, "the folder \"%s\" of `file` does not exist", dirname(file))
  if (!is.null(gc) && !inherits(gc, "tolvar_gc_bias")) {
    abort(fn, "`gc` must be NULL or the result of qc_gc_bias() (it is %s)", describe(gc))
  }
  if (!is.null(matrix) && !inherits(matrix, "tolvar_matrix")) {
    abort(fn, "`matrix` must be NULL or the result of signal_matrix() (it is %s)", describe(matrix))
  }
  title <- check_title(title, fn)
  libs <- x$libraries
  if (!is.null(group) && (length(group) != length(libs) || anyNA(group))) {
    abort(fn, "`group` must give one condition per library (%d; it is %s)", length(libs),
          describe(group))
  }
  tmp_dir <- tempfile("qc-report")
  dir.create(tmp_dir)
  on.exit(unlink(tmp_dir, recursive = TRUE), add = TRUE)
  picture <- function(name, draw) {
    path <- file.path(tmp_dir, paste0(name, ".png"))
    draw(path)
    sprintf("<img alt=\"%s\" src=\"data:image/png;base64,%s\">", html_escape(name),
            base64_encode(readBin(path, "raw", file.size(path))))
  }
  frag <- qc_fragment_length(x)
  fp <- qc_fingerprint(x, control = control)
  two <- length(libs) >= 2
  cor <- if (two) qc_correlation(x)
  pca <- if (two) tryCatch(qc_pca(x), error = function(e) NULL)
  s <- merge(frag$summary, fp$metrics, by = "library", sort = FALSE)
  s <- s[match(libs, s$library), ]
  lib_table <- data.frame(Library = libs, File = basename(x$files),
                          Reads = format(x$counted, big.mark = ","),
                          `Read length` = s$read_length, `Fragment length` = s$fragment_length,
                          NSC = round(s$NSC, 3), RSC = round(s$RSC, 3),
                          `Fingerprint AUC` = round(s$AUC, 4),
                          `Synthetic JS distance` = round(s$synthetic_JS_distance, 4),
                          check.names = FALSE, stringsAsFactors = FALSE)
  if (!is.null(control)) {
    lib_table$`JS distance to control` <- round(s$JS_distance, 4)
    lib_table$`CHANCE divergence` <- round(s$CHANCE_divergence, 4)
  }
  sections <- list(
    html_section("Libraries", html_table(lib_table), sprintf(
      "%d libraries over %d chromosomes (%s bases); %s reads counted.", length(libs),
      nrow(x$chromosomes), format(sum(x$chromosomes$length), big.mark = ","),
      if (x$paired) "fragments of pairs" else "single")))
  if (two) {
    cm <- round(cor, 3)
    sections[[length(sections) + 1]] <- html_section(
      "Correlation of the libraries",
      paste0(picture("correlation", function(p) plot_correlation(cor, p)),
             html_table(data.frame(Library = rownames(cm), unclass(cm), check.names = FALSE))),
      sprintf("Pearson correlation of the reads in %s bins of %s bases.",
              format(attr(cor, "bins"), big.mark = ","), format(x$bin_size, big.mark = ",")))
  }
  if (!is.null(pca)) {
    k <- min(length(pca$variance), 6)
    sections[[length(sections) + 1]] <- html_section(
      "Principal components",
      paste0(picture("pca", function(p) plot_pca(pca, p, group = group)),
             html_table(data.frame(Component = paste0("PC", seq_len(k)),
                                   Eigenvalue = signif(pca$eigenvalues[seq_len(k)], 5),
                                   `Share of the variance` = round(pca$variance[seq_len(k)], 4),
                                   check.names = FALSE))),
      sprintf("PCA of the %s most variable bins, each library scaled to unit variance.",
              format(pca$bins, big.mark = ",")))
  }
  fm <- fp$metrics
  num <- vapply(fm, is.numeric, TRUE)
  fm[num] <- lapply(fm[num], function(v) signif(v, 4))
  sections[[length(sections) + 1]] <- html_section(
    "Fingerprint", paste0(picture("fingerprint", function(p) plot_fingerprint(fp, p)),
                          html_table(fm)),
    sprintf(paste("The bases of reads in %s bins of %s bases sampled every %s bases, sorted;",
                  "an enriched library's curve stays low and rises late."),
            format(fp$bins, big.mark = ","), format(x$fingerprint_bin, big.mark = ","),
            format(x$fingerprint_step, big.mark = ",")))
  sections[[length(sections) + 1]] <- html_section(
    "Fragment length", picture("cross_correlation", function(p) plot_cross_correlation(frag, p)),
    paste("Strand cross-correlation of the reads' 5' ends; NSC above 1.05 and RSC above 0.8",
          "are signs of a good enrichment (ENCODE)."))
  if (!is.null(x$saturation)) {
    sat <- qc_saturation(x)
    ex <- stats::reshape(sat$extrapolated, idvar = "library", timevar = "depth",
                         direction = "wide")
    names(ex) <- c("Library", sprintf("%sx depth", format(unique(sat$extrapolated$depth))))
    ex[-1] <- lapply(ex[-1], function(v) round(v, 4))
    sections[[length(sections) + 1]] <- html_section(
      "Saturation", paste0(picture("saturation", function(p) plot_saturation(sat, p)),
                           html_table(ex)),
      paste("Correlation of two random halves of each library's reads; the table extrapolates",
            "it to a replicate of the library's depth and beyond (Spearman-Brown)."))
  }
  if (!is.null(x$site_coverage)) {
    sc <- qc_site_coverage(x)
    st <- sc$summary
    st[-(1:2)] <- lapply(st[-(1:2)], function(v) round(v, 4))
    sections[[length(sections) + 1]] <- html_section(
      "Coverage of motif sites", paste0(picture("sites", function(p) plot_site_coverage(sc, p)),
                                        html_table(st)),
      sprintf("Share of the %s motif sites covered by at least 1, 2, 5, 10 and 20 reads.",
              format(x$n_sites, big.mark = ",")))
  }
  if (!is.null(gc)) {
    sections[[length(sections) + 1]] <- html_section(
      "G+C bias", picture("gc_bias", function(p) plot_gc_bias(gc, p)),
      sprintf("Reads against the genome's fragments of %s bases by their G+C content.",
              format(gc$fragment_length)))
  }
  if (!is.null(matrix)) {
    sections[[length(sections) + 1]] <- html_section(
      "Signal around regions",
      paste0(picture("heatmap", function(p) plot_heatmap(matrix, p, height = 800)),
             picture("profile", function(p) plot_profile(matrix, p))),
      sprintf("%s regions (%s), bins of %s bases.", format(nrow(matrix$matrix), big.mark = ","),
              matrix$mode, format(matrix$bin_size)))
  }
  page <- c("<!DOCTYPE html>", "<html lang=\"en\">", "<head>", "<meta charset=\"utf-8\">",
            sprintf("<title>%s</title>", html_escape(title %||% "")), "<style>",
            "body { font-family: sans-serif; margin: 2em auto; max-width: 1100px; color: #222; }",
            "h1 { font-size: 1.6em; } h2 { font-size: 1.2em; border-bottom: 1px solid #ccc; padding-bottom: 0.2em; margin-top: 2em; }",
            "table { border-collapse: collapse; margin: 1em 0; font-size: 0.9em; }",
            "th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: right; }",
            "th { background: #f0f0f0; } td:first-child, th:first-child { text-align: left; }",
            "img { max-width: 100%; display: block; margin: 0.5em 0; }",
            "p.note { color: #555; }", "div.wide { overflow-x: auto; }", "</style>", "</head>", "<body>",
            if (!is.null(title)) sprintf("<h1>%s</h1>", html_escape(title)),
            sprintf("<p class=\"note\">TOLVAR %s, %s.</p>",
                    as.character(utils::packageVersion("TOLVAR")), format(Sys.time(), "%Y-%m-%d %H:%M")),
            unlist(sections), "</body>", "</html>")
  write_text_file(fn, page, file)
}

html_section <- function(heading, body, note = NULL) {
  c(sprintf("<h2>%s</h2>", html_escape(heading)),
    if (!is.null(note)) sprintf("<p class=\"note\">%s</p>", html_escape(note)), body)
}

html_table <- function(df) {
  cells <- function(v, tag) paste0("<", tag, ">", html_escape(v), "</", tag, ">", collapse = "")
  rows <- vapply(seq_len(nrow(df)), function(i) {
    paste0("<tr>", cells(vapply(df[i, , drop = FALSE], function(v) format(v[[1]]), ""), "td"),
           "</tr>")
  }, "")
  paste0("<div class=\"wide\"><table><tr>", cells(names(df), "th"), "</tr>",
         paste(rows, collapse = ""), "</table></div>")
}

html_escape <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  gsub("\"", "&quot;", x, fixed = TRUE)
}

base64_encode <- function(bytes) {
  alphabet <- c(LETTERS, letters, 0:9, "+", "/")
  n <- length(bytes)
  if (!n) return("")
  pad <- (3 - n %% 3) %% 3
  b <- matrix(as.integer(c(bytes, as.raw(integer(pad)))), 3)
  v <- b[1, ] * 65536 + b[2, ] * 256 + b[3, ]
  idx <- rbind(v %/% 262144, (v %/% 4096) %% 64, (v %/% 64) %% 64, v %% 64) + 1
  out <- alphabet[idx]
  if (pad) out[length(out) - seq_len(pad) + 1] <- "="
  paste(out, collapse = "")
}

# Lines written to a temporary file beside `file`, checked complete and moved
# over it: a failure leaves the old file as it was.
write_text_file <- function(fn, lines, file) {
  tmp <- tempfile(paste0(".", basename(file), "."), tmpdir = dirname(file))
  on.exit(unlink(tmp), add = TRUE)
  text <- paste0(paste(lines, collapse = "\n"), "\n")
  bytes <- charToRaw(enc2utf8(text))
  ok <- tryCatch({
    con <- file(tmp, "wb")
    tryCatch(writeBin(bytes, con), finally = close(con))
    TRUE
  }, error = function(e) conditionMessage(e))
  if (!isTRUE(ok) || !identical(file.size(tmp), as.double(length(bytes)))) {
    abort(fn, "\"%s\" could not be written (is the disk full?); it is left as it was%s", file,
          if (isTRUE(ok)) "" else paste0(": ", ok))
  }
  if (!file.rename(tmp, file)) {
    abort(fn, "the report could not be moved over \"%s\" (it is left as it was)", file)
  }
  invisible(normalizePath(file))
}
