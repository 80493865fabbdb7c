# Params for the tests of work across processes.

# BiocParallel draws a param's port from a stream that is the same in every
# session of the same moment, and the suite's files start together: they
# would draw the same ports, and a fork could connect to another file's
# master. Each file's params take a port of their own (documented in
# ?SnowParam), which one file's starts, one after the other, share.
options(ports = 20000L + Sys.getpid() %% 10000L)
# So do the socket clusters of batchtools, which parallel starts on its own
# port (drawn the same way).
Sys.setenv(R_PARALLEL_PORT = 12000L + Sys.getpid() %% 8000L)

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

# Whether every process of `pids` has ended, waiting for it up to `seconds`:
# a process that is killed, or told to stop, ends soon but not at once, and
# much later on a loaded machine or under a sanitizer.
all_ended <- function(pids, seconds = 30) {
  deadline <- Sys.time() + seconds
  repeat {
    running <- vapply(pids, process_running, NA)
    if (!any(running) || Sys.time() > deadline) return(!any(running))
    Sys.sleep(0.05)
  }
}

# A param started as the package starts those of its calls: its sockets
# without Nagle's delay, and tried again a few times when another process
# holds its port (BiocParallel draws the same port in every session started
# at the same moment, as the suite's files are).
started_param <- function(param) {
  TOLVAR:::start_param(param)
  param
}
