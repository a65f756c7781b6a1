#!/bin/sh
# Installs the R package the ways R users do, each from a scratch copy of the
# repository into a library of its own, and runs a small findcounts with each
# install: the package must come out whole, compiled from the library's
# sources, whichever way it is installed.
#
#   tools/check-install.sh [WAY...]
#
# WAY is one of
#   tarball           R CMD build R-package, then R CMD INSTALL of the tarball
#   directory         R CMD INSTALL R-package
#   install.packages  install.packages("R-package", repos = NULL, type = "source")
#   remotes           remotes::install_local("R-package") (needs remotes)
# and all four by default. The scratch copies live in build-install/.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
ways=${*:-tarball directory install.packages remotes}
scratch="${root}/build-install"

# The tiny run: loads brevane from LIBRARY only and checks what findcounts
# gives on part of the bundled data.
smoke_test() {
  "${RSCRIPT}" --vanilla -e '
    library <- commandArgs(trailingOnly = TRUE)[1]
    library(brevane, lib.loc = library)
    stopifnot(startsWith(normalizePath(find.package("brevane")), normalizePath(library)))
    data(golub, package = "brevane", envir = environment())
    ranking <- findcounts(golub$x[, 1:100], golub$y, nexperiments = 2, ngammas = 3,
                          threads = 2, progress = FALSE)
    stopifnot(inherits(ranking, "brevane_ranking"), nrow(ranking) == 100,
              any(ranking$count > 0))
    cat("brevane", format(packageVersion("brevane", lib.loc = library)), "from", library,
        "ranks", sum(ranking$count > 0), "genes\n")' "$1"
}

for way in ${ways}; do
  copy="${scratch}/${way}/repository"
  library="${scratch}/${way}/library"
  rm -rf "${scratch:?}/${way}"
  mkdir -p "${copy}" "${library}"
  # What a clone has: the package and the library's sources (cp -R keeps the
  # package's symbolic links as links).
  cp -R R-package src include "${copy}/"
  echo "== ${way}"
  case "${way}" in
    tarball)
      (cd "${copy}" && "${R}" CMD build --no-build-vignettes --no-manual R-package &&
         "${R}" CMD INSTALL --library="${library}" brevane_*.tar.gz) ;;
    directory)
      (cd "${copy}" && "${R}" CMD INSTALL --library="${library}" R-package) ;;
    install.packages)
      (cd "${copy}" && "${RSCRIPT}" --vanilla -e '
         install.packages("R-package", lib = commandArgs(trailingOnly = TRUE)[1],
                          repos = NULL, type = "source")' "${library}") ;;
    remotes)
      # No look-ups: the dependencies are installed already. The package's
      # biocViews make remotes ask bioconductor.org which Bioconductor
      # release matches this R, only to name repositories this install never
      # reads; R_BIOC_VERSION answers that offline (3.16 is the release of
      # Debian 12's Bioconductor packages; any release would do here).
      (cd "${copy}" && R_BIOC_VERSION="${R_BIOC_VERSION:-3.16}" "${RSCRIPT}" --vanilla -e '
         remotes::install_local("R-package", lib = commandArgs(trailingOnly = TRUE)[1],
                                dependencies = FALSE, upgrade = "never")' "${library}") ;;
    *)
      echo "check-install.sh: unknown way '${way}'" >&2
      exit 2 ;;
  esac > "${scratch}/${way}/install.log" 2>&1 || {
    cat "${scratch}/${way}/install.log"
    echo "check-install.sh: installing by ${way} failed" >&2
    exit 1
  }
  smoke_test "${library}"
done
