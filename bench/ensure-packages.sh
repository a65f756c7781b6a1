#!/bin/sh
# Installs the Debian packages the benchmark needs (the real data sets, the
# glmnet peer and doParallel for its runs over several workers) when any is
# missing. Safe to run again: installed packages are left alone.
set -e
packages="r-bioc-multtest r-bioc-all r-cran-glmnet r-cran-doparallel"
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "bench: installing$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
