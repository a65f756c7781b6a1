#' Golub leukemia training data
#'
#' Expression of 3051 genes in the 38 bone marrow samples of the training
#' set of Golub et al. (1999): 27 acute lymphoblastic leukemia (ALL) and 11
#' acute myeloid leukemia (AML). The values are those of the multtest
#' package, preprocessed as in Dudoit, Fridlyand and Speed (2002):
#' thresholding (floor 100, ceiling 16000), filtering (max/min > 5 and
#' max - min > 500), log10 transformation, and standardisation of each
#' sample to mean 0 and variance 1 across genes.
#'
#' @format A list with
#' \describe{
#'   \item{`x`}{numeric matrix, 38 samples (rows) x 3051 genes (columns); the
#'     column names are the Affymetrix probe set ids (`golub.gnames[, 3]` of
#'     multtest).}
#'   \item{`y`}{factor of the classes, levels `c("ALL", "AML")`.}
#' }
#' @source The `golub` data of the Bioconductor package multtest (`golub`,
#'   `golub.cl` with 0 = ALL and 1 = AML, `golub.gnames`); made by
#'   `data-raw/golub.R` in the package sources.
#' @references
#' Golub, T. R., Slonim, D. K., Tamayo, P., Huard, C., Gaasenbeek, M.,
#' Mesirov, J. P., Coller, H., Loh, M. L., Downing, J. R., Caligiuri, M. A.,
#' Bloomfield, C. D. and Lander, E. S. (1999). Molecular classification of
#' cancer: class discovery and class prediction by gene expression
#' monitoring. *Science* 286, 531--537. \doi{10.1126/science.286.5439.531}
#'
#' Dudoit, S., Fridlyand, J. and Speed, T. P. (2002). Comparison of
#' discrimination methods for the classification of tumors using gene
#' expression data. *Journal of the American Statistical Association* 97,
#' 77--87. \doi{10.1198/016214502753479248}
#' @examples
#' data(golub)
#' dim(golub$x)
#' table(golub$y)
#' @name golub
#' @docType data
#' @usage data(golub)
#' @keywords datasets
NULL
