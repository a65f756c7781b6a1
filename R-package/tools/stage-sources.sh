#!/bin/sh
# Copies the library's sources (src/ and include/ of the repository) into a
# package directory's src/brevane-sources/, so that a tarball built from it
# compiles without the repository around it.
#
#   tools/stage-sources.sh REPOSITORY PACKAGE_DIR
set -eu
repository=${1:?usage: stage-sources.sh REPOSITORY PACKAGE_DIR}
package=${2:?usage: stage-sources.sh REPOSITORY PACKAGE_DIR}
staged="${package}/src/brevane-sources"

test -f "${repository}/src/sources.mk" || {
  echo "stage-sources.sh: ${repository}/src/sources.mk not found" >&2
  exit 1
}
rm -rf "${staged}"
mkdir -p "${staged}"
# Sources and headers only: nothing a local build may have left beside them.
(cd "${repository}" && find src include -type f \
   \( -name '*.cpp' -o -name '*.h' -o -name 'sources.mk' -o -name 'exports.map' \) -print) |
  while read -r file; do
    mkdir -p "${staged}/$(dirname "${file}")"
    cp "${repository}/${file}" "${staged}/${file}"
  done
