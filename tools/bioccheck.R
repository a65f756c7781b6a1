# BiocCheck on the package tarball, offline: the checks that look things up
# on the network (the Bioconductor version behind the version-number rule,
# the deprecated-package list, the name on CRAN, the support-site and
# mailing-list registrations) are left out, and the version number is
# checked here instead against the rule for a package new to Bioconductor
# (0.99.z). Exits non-zero on any ERROR or WARNING.
#   Rscript tools/bioccheck.R build-r/brevane_0.99.0.tar.gz
tarball <- commandArgs(trailingOnly = TRUE)[1]
version <- sub("^.*_(.*)\\.tar\\.gz$", "\\1", basename(tarball))
result <- BiocCheck::BiocCheck(tarball, `no-check-version-num` = TRUE,
                               `no-check-deprecated` = TRUE, `no-check-CRAN` = TRUE,
                               `no-check-bioc-help` = TRUE)
errors <- length(result$error)
warnings <- length(result$warning)
if (!grepl("^0\\.99\\.[0-9]+$", version)) {
  cat("* ERROR: version", version, "is not 0.99.z, the number of a new Bioconductor package\n")
  errors <- errors + 1
}
cat(sprintf("BiocCheck: %d errors, %d warnings, %d notes\n", errors, warnings,
            length(result$note)))
quit(status = if (errors + warnings > 0) 1 else 0)
