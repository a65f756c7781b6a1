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

/* ---- Arrays -------------------------------------------------------------
 * vector..cvector: a new vector of float, double, int, uint32_t or unsigned
 * char over nl..nh (one block). free_*: releases it; nl must be the
 * allocation's, nh is ignored. An allocation failure ends the process
 * (nrerror, "allocation failure in dvector()" and so on). */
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

/* matrix..cmatrix: a row-pointer matrix over nrl..nrh x ncl..nch: one block
 * of row pointers and one separately allocated row per row, so m[r][j] is
 * element j of row r. free_*: releases every row and the pointer block; nrl,
 * nrh and ncl must be the allocation's, nch is ignored. A failed pointer
 * block ends the process with "allocation failure 1 in dmatrix()", a failed
 * row with "allocation failure 2 in dmatrix()" (and so on per type). */
BREVANE_API float **matrix(int nrl, int nrh, int ncl, int nch);
BREVANE_API double **dmatrix(int nrl, int nrh, int ncl, int nch);
BREVANE_API int **imatrix(int nrl, int nrh, int ncl, int nch);
BREVANE_API unsigned char **cmatrix(int nrl, int nrh, int ncl, int nch);
BREVANE_API void free_matrix(float **m, int nrl, int nrh, int ncl, int nch);
BREVANE_API void free_dmatrix(double **m, int nrl, int nrh, int ncl, int nch);
BREVANE_API void free_imatrix(int **m, int nrl, int nrh, int ncl, int nch);
BREVANE_API void free_cmatrix(unsigned char **m, int nrl, int nrh, int ncl, int nch);

/* submatrix: a view over rows oldrl..oldrh of a, renumbered from newrl, with
 * column oldcl seen as newcl; shares a's storage, owns only its pointer
 * block (released by free_submatrix with nrl = newrl). convert_matrix: a
 * row-major view over a caller's contiguous block of floats starting at a;
 * owns only its pointer block. A failed pointer block ends the process. */
BREVANE_API float **submatrix(float **a, int oldrl, int oldrh, int oldcl, int oldch, int newrl,
                              int newcl);
BREVANE_API void free_submatrix(float **b, int nrl, int nrh, int ncl, int nch);
BREVANE_API float **convert_matrix(float *a, int nrl, int nrh, int ncl, int nch);
BREVANE_API void free_convert_matrix(float **b, int nrl, int nrh, int ncl, int nch);

/* Writes "Brevane run-time error...", error_text and "...now exiting to
 * system..." as three lines to standard error, then exit(1). */
BREVANE_API void nrerror(const char *error_text) __attribute__((noreturn));

/* ---- Random stream ------------------------------------------------------
 * The one process-wide state of the library. ran1: a uniform deviate in
 * (0, 1), never 0 or 1; *idum <= 0 restarts the stream (the caller sets it
 * negative once, then leaves it to the generator). gasdev: a standard normal
 * deviate from the same stream. Not safe to call from two threads at once. */
BREVANE_API float ran1(int *idum);
BREVANE_API float gasdev(int *idum);

/* ---- Index sort ---------------------------------------------------------
 * Reads arr[1..n] (n >= 1), writes indx[1..n] so that arr[indx[1]] <= ... <=
 * arr[indx[n]]; arr is not changed. Its work stack comes from ivector: a
 * failed allocation, or a stack too small, ends the process. */
BREVANE_API void indexx(uint32_t n, float *arr, uint32_t *indx);

/* ---- Model state and derivative sums ------------------------------------
 * Coordinate 0 is the bias, g = 1..ngenes the gene g. Vectors are 1-based:
 * weights and active[1..ngenes], xi[1..ntrain] with
 * xi[i] = y[s] * (bias - sum_g weights[g] * X[s][g]) for s = train[i];
 * X[1..nsamples][1..ngenes] is a row-pointer matrix (row = sample), y holds
 * +1/-1. Nothing here validates its arguments or ends the process.
 *
 * InitializeVariables: zeroes active, weights, xi and *bias.
 * UpdateXi: brings xi in step with coordinate's change from old_value to
 *   new_value (it does not store the new value).
 * ComputeFAndDelta: writes the coordinate's first and second derivative
 *   sums over the training list to *F and *delta (both 0 when ntrain < 1).
 * ComputePrimal: the penalised objective sum_i log(1 + exp(xi[i])) +
 *   gamma * sum of |weights[g]| over genes with active[g] == 1. */
BREVANE_API void InitializeVariables(int ntrain, int ngenes, int *active, double *weights,
                                     double *xi, double *bias);
BREVANE_API void UpdateXi(int coordinate, int ntrain, double *xi, int *train, int *y,
                          double old_value, double new_value, double **X);
BREVANE_API void ComputeFAndDelta(int coordinate, int ntrain, double *xi, int *train, int *y,
                                  double **X, double *F, double *delta);
BREVANE_API double ComputePrimal(int ntrain, int ngenes, double gamma, int *active, double *weights,
                                 double *xi);

/* ---- Trainer ------------------------------------------------------------
 * FindMaxViolator: pass 0 searches the inactive genes, any other pass the
 *   bias and the active genes; returns the coordinate that violates the
 *   optimality conditions most by more than tolerance (its F and delta in
 *   *F, *delta), or -1 if none does.
 * OptimizeForAlpha: minimises the objective along one coordinate (as just
 *   returned by FindMaxViolator, with its *F, *delta) and updates weights or
 *   *bias, active and xi; *F, *delta end as at the last point evaluated.
 * BrevaneTrain: fits the model state (weights, active, *bias, xi) on the
 *   training list train[1..ntrain] at gamma until no coordinate violates by
 *   more than tolerance; previous_gamma < 1e-6 starts from zero, otherwise
 *   from the state as passed. Returns -1.
 * LogregValidate: decision values sum_g weights[g] * X[s][g] - *bias of the
 *   test samples test[1..nsamples - ntrain] into decision[1..]; returns the
 *   number of them on the wrong side of 0, as a double. train, active, xi
 *   and gamma are not read.
 * None of these allocates anything that can fail fatally except the one
 *   scratch vector of a coordinate step. */
BREVANE_API int FindMaxViolator(int pass, int ntrain, int ngenes, double *xi, int *train, int *y,
                                int *active, double **X, double *weights, double gamma, double *F,
                                double *delta, double tolerance);
BREVANE_API void OptimizeForAlpha(int coordinate, int ntrain, int *active, int *train, int *y,
                                  double *weights, double *bias, double *xi, double **X, double *F,
                                  double *delta, double gamma, double tolerance);
BREVANE_API int BrevaneTrain(double tolerance, int ntrain, int ngenes, double **X, int *y,
                             int *train, double *weights, int *active, double previous_gamma,
                             double gamma, double *bias, double *xi);
BREVANE_API double LogregValidate(int nsamples, int ntrain, int ngenes, double **X, int *y,
                                  int *train, int *test, double *weights, int *active, double *xi,
                                  double *bias, double gamma, double *decision);

/* ---- Experiment drivers: the host's entry points -------------------------
 * Both read X[1..nsamples][1..ngenes] and labels[1..nsamples] (1 marks the
 * positive class, any other value the negative one), run nexperiments
 * repetitions of stratified k-fold cross-validation along ngammas equally
 * spaced penalties from gamma_min to gamma_max, and restart the random
 * stream at entry (so the same arguments give the same results). k < 2
 * prints one line through REprintf and ends the process with status 1, as
 * does a failed allocation.
 *
 * findcounts: writes the genes with a selection count above 0 into
 *   ranking[1..ngenes][1..2] as (gene, count) rows in ascending order of
 *   count, filling the last rows; the rows above keep their contents. Prints
 *   nothing.
 * findgenes: reads ranking as findcounts writes it (a gene no row names
 *   counts 0) and tries the m most selected genes for m = 1..maxgenes
 *   (1 <= maxgenes <= ngenes). Step m writes its genes, in ascending order of
 *   count, into row m - 1 of selected[0..maxgenes][1..maxgenes] (rows from
 *   0); after four worse steps in a row it fits the final model on all
 *   samples, writes its genes into the next row and prints them through
 *   Rprintf, as it prints every experiment and grid point. */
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
