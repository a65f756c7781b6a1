#!/bin/sh
# Installs the Debian (or Ubuntu) packages that building, testing, the demo
# and the benchmarks need, when any is missing; installed packages are left
# alone, so a second run only checks. As root it runs apt-get, otherwise
# apt-get through sudo; without sudo it names what to install and fails.
# On a system without dpkg it only says so: install the equivalents there.
#
#   tools/install-system-deps.sh          install what is missing
#   tools/install-system-deps.sh --list   print the list, one package a line
set -eu

# The C++ build and its tests, R with the package's dependencies and
# suggestions, the vignette's tools and data, the checks (BiocCheck, and
# for R CMD check --as-cran: LaTeX for the PDF manual, qpdf, tidy for the
# HTML manual, checkbashisms from devscripts; about 40 s to install) and the
# benchmarks' data and peer, clang for the fuzzer, and the aarch64 cross
# compiler with qemu for make test-arm (about 70 MB; GoogleTest's source,
# which test-arm builds for aarch64, comes with libgtest-dev).
packages="
  cmake g++ make libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user googletest
  r-base-dev r-cran-cpp11 r-cran-cli
  r-cran-testthat r-cran-callr r-cran-withr r-cran-roxygen2 r-cran-remotes
  r-bioc-biobase r-bioc-summarizedexperiment r-bioc-biocparallel r-cran-batchtools
  r-cran-doparallel r-cran-glmnet
  r-cran-knitr r-cran-rmarkdown pandoc
  r-bioc-multtest r-bioc-all r-bioc-bladderbatch
  r-bioc-bioccheck
  texlive-latex-base texlive-latex-recommended texlive-fonts-recommended qpdf tidy devscripts
  r-cran-broom r-cran-ggplot2 r-cran-decor clang-format-14
  r-cran-parallelly r-cran-matrix r-bioc-delayedarray r-bioc-hdf5array
  r-cran-caret r-cran-vdiffr r-cran-patchwork
"

# R packages that Debian does not ship, installed from CRAN into the site
# library when missing (the tests of the interfaces to them skip without).
cran_packages="stabs"

if [ "${1:-}" = "--list" ]; then
  for package in ${packages}; do echo "${package}"; done
  for package in ${cran_packages}; do echo "${package} (CRAN)"; done
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-system-deps: no dpkg here; make sure the equivalents of these are installed:"
  echo ${packages}
  exit 0
fi

missing=""
for package in ${packages}; do
  dpkg-query -W -f='${Status}' "${package}" 2>/dev/null | grep -q "install ok installed" ||
    missing="${missing} ${package}"
done
install_cran_packages() {
  for package in ${cran_packages}; do
    Rscript -e "quit(status = !requireNamespace('${package}', quietly = TRUE))" \
      >/dev/null 2>&1 && continue
    if [ "$(id -u)" -ne 0 ]; then
      echo "install-system-deps: R package ${package} is missing; as root, run" >&2
      echo "  Rscript -e 'install.packages(\"${package}\", repos = \"https://cloud.r-project.org\")'" >&2
      continue
    fi
    echo "install-system-deps: installing ${package} from CRAN"
    Rscript -e "install.packages('${package}', repos = 'https://cloud.r-project.org')"
  done
}

if [ -z "${missing}" ]; then
  install_cran_packages
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "install-system-deps: these Debian packages are missing and there is no sudo;" >&2
  echo "install them as root:" >&2
  echo "  apt-get install --no-install-recommends${missing}" >&2
  exit 1
fi
echo "install-system-deps: installing${missing}"
${as_root} apt-get update -qq
${as_root} env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends ${missing}
install_cran_packages
