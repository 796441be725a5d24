// Progress of a long loop, reported to an R function now and then.
#ifndef TESMO_PROGRESS_H
#define TESMO_PROGRESS_H

#include <Rcpp.h>
#include <chrono>

// Calls an R function with the number of iterations done, at most once every
// `seconds` of wall time and once at the end. Reading the clock costs a few
// nanoseconds per iteration and the call itself is rare, so the reports cost
// nothing measurable next to a sweep of the sampler.
class Progress {
 public:
  // callback: an R function of one argument, or R_NilValue for no reports.
  Progress(SEXP callback, double seconds);
  void report(long long done);
  void finish(long long done);

 private:
  SEXP callback;
  std::chrono::steady_clock::duration interval;
  std::chrono::steady_clock::time_point last;
  long long reported = -1;
  void call(long long done);
};

#endif
