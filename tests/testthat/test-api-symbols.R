# The shared library references only R's API. Current R reports these entry
# points as non-API in package checks and may change or drop them; Debian's R
# 4.2 still exports them, so only the library's own undefined symbols show a
# use of one, from any room of src/.

non_api <- c(
  # closures and environments
  "CLOENV", "SET_CLOENV", "BODY", "SET_BODY", "FORMALS", "SET_FORMALS", "ENCLOS", "SET_ENCLOS",
  "FRAME", "HASHTAB", "ENVFLAGS", "SET_ENVFLAGS", "R_NamespaceRegistry", "Rf_findVarInFrame3",
  "Rf_findVarInFrame", "R_UnboundValue",
  # promises
  "PRVALUE", "PRCODE", "PRENV", "R_PromiseExpr", "SET_PRVALUE",
  # object internals
  "OBJECT", "SET_TYPEOF", "STRING_PTR", "DATAPTR", "SETLENGTH", "SET_TRUELENGTH", "XTRUELENGTH",
  "SET_GROWABLE_BIT", "Rf_allocSExp", "RDEBUG", "LEVELS", "NAMED", "SET_NAMED", "R_GlobalContext")

undefined_symbols <- function(path) {
  out <- system2(Sys.which("nm"), c("-u", shQuote(path)), stdout = TRUE)
  # "                 U Rf_eval" or "U memcpy@GLIBC_2.14": the name, unversioned.
  sub("@.*$", "", sub("^.*\\s", "", trimws(out)))
}

test_that("the installed library references no entry point outside R's API", {
  skip_if(!nzchar(Sys.which("nm")), "nm is not installed")
  path <- getLoadedDLLs()[["TOLVAR"]][["path"]]
  expect_true(file.exists(path))
  used <- undefined_symbols(path)
  # The listing is read correctly: the library evaluates and raises errors.
  expect_true(all(c("Rf_eval", "Rf_error", "Rf_protect") %in% used))
  found <- intersect(non_api, used)
  expect(length(found) == 0,
         sprintf("the library uses non-API entry points of R: %s", paste(found, collapse = ", ")))
})

test_that("the symbol reader catches a non-API reference", {
  skip_if(!nzchar(Sys.which("nm")), "nm is not installed")
  cc <- Sys.which("cc")
  skip_if(!nzchar(cc), "no C compiler")
  # An object file referencing two of the names, as a library using them would.
  dir <- tempfile("nonapi-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  src <- file.path(dir, "uses.c")
  writeLines(c("extern void *R_UnboundValue;", "void *PRVALUE(void *);",
               "void *f(void *x) { return x == R_UnboundValue ? PRVALUE(x) : x; }"), src)
  obj <- file.path(dir, "uses.o")
  status <- system2(cc, c("-c", shQuote(src), "-o", shQuote(obj)), stdout = FALSE, stderr = FALSE)
  skip_if(status != 0, "the C compiler failed")
  expect_setequal(intersect(non_api, undefined_symbols(obj)), c("R_UnboundValue", "PRVALUE"))
})
