/*
 * Throws at the first response that is not 0, 1 or missing.
 */
#include <tesmo/responses.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

void check_responses(const double* y, std::size_t n, int N) {
  for (std::size_t t = 0; t < n; ++t) {
    const double v = y[t];
    if (std::isnan(v) || v == 0.0 || v == 1.0) continue;
    std::ostringstream msg;
    msg << "response y[" << t + 1 << "]";
    // Persons vary fastest: with N = 3, t = 4 is person 2, item 2.
    if (N > 0) msg << " (person " << t % N + 1 << ", item " << t / N + 1 << ")";
    msg << " is " << v << ": responses must be 0, 1 or NA";
    throw std::invalid_argument(msg.str());
  }
}
