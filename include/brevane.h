/*
 * Brevane: sparse logistic regression for selecting informative genes from a
 * two-class expression matrix (samples x genes).
 *
 * Every array is offset-indexed: a vector over nl..nh is a pointer p with
 * p[nl]..p[nh] valid; a matrix is a block of row pointers over nrl..nrh, each
 * row a vector over ncl..nch. The library itself uses lower bounds of 1.
 *
 * Fatal conditions (allocation failure, k < 2 in the drivers) end the process
 * with exit status 1; see the README.
 */
#ifndef BREVANE_H
#define BREVANE_H

#include <stdint.h>

#if defined(BREVANE_BUILDING_LIBRARY)
#define BREVANE_API __attribute__((visibility("default")))
#else
#define BREVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Arrays: allocation and release. */
BREVANE_API float *vector(int nl, int nh);
BREVANE_API double *dvector(int nl, int nh);
BREVANE_API int *ivector(int nl, int nh);
BREVANE_API uint32_t *lvector(int nl, int nh);
BREVANE_API unsigned char *cvector(int nl, int nh);
BREVANE_API void free_vector(float *v, int nl, int nh);
BREVANE_API void free_dvector(double *v, int nl, int nh);
BREVANE_API void free_ivector(int *v, int nl, int nh);
BREVANE_API void free_lvector(uint32_t *v, int nl, int nh);
BREVANE_API void free_cvector(unsigned char *v, int nl, int nh);

BREVANE_API float **matrix(int nrl, int nrh, int ncl, int nch);
BREVANE_API double **dmatrix(int nrl, int nrh, int ncl, int nch);
BREVANE_API int **imatrix(int nrl, int nrh, int ncl, int nch);
BREVANE_API unsigned char **cmatrix(int nrl, int nrh, int ncl, int nch);
BREVANE_API void free_matrix(float **m, int nrl, int nrh, int ncl, int nch);
BREVANE_API void free_dmatrix(double **m, int nrl, int nrh, int ncl, int nch);
BREVANE_API void free_imatrix(int **m, int nrl, int nrh, int ncl, int nch);
BREVANE_API void free_cmatrix(unsigned char **m, int nrl, int nrh, int ncl, int nch);

BREVANE_API float **submatrix(float **a, int oldrl, int oldrh, int oldcl, int oldch, int newrl,
                              int newcl);
BREVANE_API void free_submatrix(float **b, int nrl, int nrh, int ncl, int nch);
BREVANE_API float **convert_matrix(float *a, int nrl, int nrh, int ncl, int nch);
BREVANE_API void free_convert_matrix(float **b, int nrl, int nrh, int ncl, int nch);

/* Writes the three-line fatal report to standard error and exits with status 1. */
BREVANE_API void nrerror(const char *error_text) __attribute__((noreturn));

/* Random stream: uniform (0, 1) and standard normal deviates. */
BREVANE_API float ran1(int *idum);
BREVANE_API float gasdev(int *idum);

/* Ascending index sort: arr[indx[1]] <= ... <= arr[indx[n]]. */
BREVANE_API void indexx(uint32_t n, float *arr, uint32_t *indx);

/* Model state and derivative sums. Coordinate 0 is the bias, g the gene g. */
BREVANE_API void InitializeVariables(int ntrain, int ngenes, int *active, double *weights,
                                     double *xi, double *bias);
BREVANE_API void UpdateXi(int coordinate, int ntrain, double *xi, int *train, int *y,
                          double old_value, double new_value, double **X);
BREVANE_API void ComputeFAndDelta(int coordinate, int ntrain, double *xi, int *train, int *y,
                                  double **X, double *F, double *delta);
BREVANE_API double ComputePrimal(int ntrain, int ngenes, double gamma, int *active,
                                 double *weights, double *xi);

/* Trainer. */
BREVANE_API int FindMaxViolator(int pass, int ntrain, int ngenes, double *xi, int *train, int *y,
                                int *active, double **X, double *weights, double gamma,
                                double *F, double *delta, double tolerance);
BREVANE_API void OptimizeForAlpha(int coordinate, int ntrain, int *active, int *train, int *y,
                                  double *weights, double *bias, double *xi, double **X,
                                  double *F, double *delta, double gamma, double tolerance);
BREVANE_API int BrevaneTrain(double tolerance, int ntrain, int ngenes, double **X, int *y,
                             int *train, double *weights, int *active, double previous_gamma,
                             double gamma, double *bias, double *xi);
BREVANE_API double LogregValidate(int nsamples, int ntrain, int ngenes, double **X, int *y,
                                  int *train, int *test, double *weights, int *active,
                                  double *xi, double *bias, double gamma, double *decision);

/* Experiment drivers, the host's entry points. */
BREVANE_API void findcounts(int nsamples, int ngenes, int nexperiments, double gamma_min,
                            double gamma_max, int ngammas, int k, double tolerance, double **X,
                            int *labels, int **ranking);
BREVANE_API void findgenes(int nsamples, int ngenes, int nexperiments, double gamma_min,
                           double gamma_max, int ngammas, int k, double tolerance, int maxgenes,
                           double **X, int *labels, int **ranking, int **selected);

#ifdef __cplusplus
}
#endif

#endif /* BREVANE_H */
