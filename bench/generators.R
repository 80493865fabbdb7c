# The benchmarks' data generators (bench/*.c) and the files they write.

# The generator `name` built into `dir` from bench/<name>.c, rebuilt when it
# or gen_common.h, which the generators share, is newer than the program.
build_generator <- function(name, dir, bench_dir, libs = character()) {
  exe <- file.path(dir, name)
  src <- file.path(bench_dir, paste0(name, ".c"))
  sources <- c(src, file.path(bench_dir, "gen_common.h"))
  if (!file.exists(exe) || any(file.mtime(exe) < file.mtime(sources))) {
    if (system2("gcc", c("-O2", "-o", exe, src, libs)) != 0) stop("cannot build ", name)
  }
  exe
}

# Makes `path` with make(part) unless it exists. Every file is written under a
# temporary name and renamed when complete, so that an interrupted run never
# leaves a file the next one would take.
made <- function(path, what, make) {
  if (file.exists(path)) return(invisible())
  cat(sprintf("generating %s (%s) ...\n", basename(path), what))
  part <- paste0(path, ".part")
  t <- system.time(make(part))[["elapsed"]]
  file.rename(part, path)
  cat(sprintf("  %.0f s\n", t))
}
