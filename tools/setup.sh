#!/usr/bin/env bash
# Installs what the package needs on a fresh Debian machine: R with its headers,
# htslib, testthat, and the optional Bioconductor packages and command-line
# peers (samtools, deeptools, bedtools) used by tests and benchmarks.
set -euo pipefail

pkgs=(r-base-dev r-cran-testthat r-cran-roxygen2 r-bioc-biocparallel r-bioc-iranges r-cran-batchtools
      r-cran-parallelly
      pkg-config zlib1g-dev libhts-dev r-bioc-rhtslib
      r-bioc-genomicranges r-bioc-rtracklayer r-bioc-biostrings r-bioc-rsamtools
      r-bioc-genomicalignments r-bioc-bsgenome r-cran-data.table r-cran-progress
      r-bioc-edger r-bioc-limma r-cran-statmod r-bioc-metapod r-bioc-summarizedexperiment
      r-bioc-hdf5array r-cran-knitr r-cran-rmarkdown r-cran-withr pandoc r-bioc-bioccheck
      samtools bedtools python3-deeptools python3-pybigwig chromium qpdf)
# `tools/setup.sh --check` adds what R CMD check --as-cran needs for the PDF
# and HTML manuals (LaTeX with the inconsolata font, HTML Tidy) and for the
# cleanup script (checkbashisms, in devscripts): about 1.5 GB,
# so not part of the set-up for the demo and the tests.
if [ "${1:-}" = "--check" ]; then
  pkgs+=(texlive-latex-base texlive-latex-recommended texlive-fonts-recommended
         texlive-fonts-extra texinfo tidy devscripts)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "Installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
