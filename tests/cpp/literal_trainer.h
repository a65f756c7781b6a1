// The trainer written the plain way: every F and delta from ComputeFAndDelta,
// every xi change through UpdateXi, nothing cached or skipped. Tests and
// benchmarks hold the library's fast paths against it, bit for bit.
#pragma once

namespace literal {

int FindMaxViolator(int pass, int ntrain, int ngenes, double* xi, int* train, int* y, int* active,
                    double** X, double* weights, double gamma, double* F, double* delta,
                    double tolerance);

void OptimizeForAlpha(int coordinate, int ntrain, int* active, int* train, int* y, double* weights,
                      double* bias, double* xi, double** X, double* F, double* delta, double gamma,
                      double tolerance);

int BrevaneTrain(double tolerance, int ntrain, int ngenes, double** X, int* y, int* train,
                 double* weights, int* active, double previous_gamma, double gamma, double* bias,
                 double* xi);

}  // namespace literal
