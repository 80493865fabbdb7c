# Params for the tests of work across processes.

# batchtools polls its jobs every few seconds by default, and BiocParallel
# waits five seconds before it removes the registry of a param it stops: a
# registry that polls often, removed at once, keeps these calls short.
fast_batchtools <- function(cluster = "multicore", workers = 2, ...) {
  options(BIOCPARALLEL_BATCHTOOLS_REMOVE_REGISTRY_WAIT = 0)
  conf <- tempfile("batchtools-", fileext = ".R")
  writeLines("sleep <- function(i) 0.05", conf)
  BiocParallel::BatchtoolsParam(workers, cluster = cluster, ...,
                                registryargs = BiocParallel::batchtoolsRegistryargs(
                                  file.dir = tempfile("registry-"), conf.file = conf))
}

# A process is still running unless it is gone or a zombie (this machine's
# init may be slow to reap the socket workers it inherits).
process_running <- function(pid) {
  stat <- file.path("/proc", pid, "stat")
  if (!file.exists(stat)) return(FALSE)
  line <- tryCatch(readLines(stat, n = 1), error = function(e) "")
  length(line) == 1 && !grepl("^[0-9]+ \\(.*\\) [ZX]", line)
}
