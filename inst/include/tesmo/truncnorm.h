// Exact draws of the unit-variance normal truncated to an interval, from R's
// uniform generator alone (unif_rand): the latent responses of the probit
// models. The method, its cost and its exactness are described in
// src/truncnorm.cpp.
//
// Every function consumes only unif_rand(), in the order of the draws (a batch
// gives the draws of the same single draws in turn): the caller holds R's
// generator state (GetRNGstate()/PutRNGstate(), or Rcpp::RNGScope).
// Invalid input throws std::invalid_argument naming the value: a mean that is
// NaN or infinite, a NaN bound, lower > upper, or an interval that holds no
// mass (lower = +Inf or upper = -Inf). Equal finite bounds return the bound.
#ifndef TESMO_TRUNCNORM_H
#define TESMO_TRUNCNORM_H

#include <cstddef>

// One draw of N(mean, 1) truncated to [lower, upper]; lower may be -Inf and
// upper +Inf.
double draw_truncated_normal(double mean, double lower, double upper);

// out[t] ~ N(mean[t], 1) truncated to [lower[t], upper[t]] for t < n.
void draw_truncated_normals(const double* mean, const double* lower, const double* upper,
                            double* out, std::size_t n);

// out[t] ~ N(mean[t], 1) truncated to [lower[k], upper[k]], k = interval[t]
// in 0..n_intervals - 1, for t < n: the form of a latent response sweep, where
// a few intervals (one per response category, or per item and category)
// serve many draws. Half-lines take the quickest path.
void draw_truncated_normals(const double* mean, const int* interval, const double* lower,
                            const double* upper, int n_intervals, double* out, std::size_t n);

#endif
