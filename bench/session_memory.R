# Peak memory of a benchmark run that starts worker processes: the largest
# PSS of the R processes of this process's session together, sampled every
# 0.1 s by a shell loop. Each run is started in a session of its own
# (setsid), which its forked workers and the socket workers it starts inherit
# (these are not its children: the shell that starts them exits). A sampler
# forked from R would not do: its garbage collector touches the copied heap,
# which then counts twice; the shell loop itself is left out.
# Sourced by the replicate benchmarks.

sampler_script <- c(
  'sid=$1; out=$2; stop=$3; peak=0',
  'while [ ! -e "$stop" ]; do',
  '  pss=0',
  '  for d in /proc/[0-9]*; do',
  '    read -r st 2>/dev/null < $d/stat || continue',
  '    set -- ${st##*) }',
  '    [ "$4" = "$sid" ] || continue',
  '    read -r c 2>/dev/null < $d/comm; [ "$c" = R ] || continue',
  '    k=$(awk \'/^Pss:/ { print $2 }\' $d/smaps_rollup 2>/dev/null)',
  '    pss=$((pss + ${k:-0}))',
  '  done',
  '  if [ "$pss" -gt "$peak" ]; then peak=$pss; echo $peak > "$out"; fi',
  '  sleep 0.1',
  'done',
  'touch "$stop.ended"')

own_session <- function() {
  as.integer(strsplit(sub("^.*\\) ", "", readLines("/proc/self/stat")), " ")[[1]][4])
}

# Starts the sampler on this session; `session_sampler_peak()` stops it and
# gives the largest sum seen, in kB (0 if it saw nothing).
start_session_sampler <- function(mem_file = tempfile(), stop_file = tempfile()) {
  sampler <- tempfile(fileext = ".sh")
  writeLines(sampler_script, sampler)
  system2("bash", c(sampler, own_session(), mem_file, stop_file), wait = FALSE)
  list(mem_file = mem_file, stop_file = stop_file)
}
#
# It waits for the sampler to see the stop file and end: the stop file lies in
# R's temporary directory, which goes when R exits, and a sampler that had
# not seen it by then would sample on forever (holding the output of
# whatever started the benchmark open).
session_sampler_peak <- function(sampler) {
  file.create(sampler$stop_file)
  ended <- paste0(sampler$stop_file, ".ended")
  deadline <- Sys.time() + 60
  while (!file.exists(ended) && Sys.time() < deadline) Sys.sleep(0.05)
  if (file.exists(sampler$mem_file)) as.numeric(readLines(sampler$mem_file)) else 0
}
