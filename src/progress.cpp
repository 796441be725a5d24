/*
 * Passes a running count of work done to an R callback, throttled by a steady clock.
 */
#include <tesmo/progress.h>

Progress::Progress(SEXP callback, double seconds)
    : callback(callback),
      interval(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds))),
      last(std::chrono::steady_clock::now()) {}

void Progress::report(long long done) {
  if (Rf_isNull(callback)) return;
  const auto now = std::chrono::steady_clock::now();
  // The clock starts at construction, so work shorter than the interval is announced by finish()
  // alone.
  if (now - last < interval) return;
  last = now;
  call(done);
}

void Progress::finish(long long done) {
  if (!Rf_isNull(callback) && reported != done) call(done);
}

void Progress::call(long long done) {
  Rcpp::Function f(callback);
  f(static_cast<double>(done));
  reported = done;
}
