// Worker threads for loops over posterior draws, within the limits the user
// sets.
#ifndef TESMO_THREADS_H
#define TESMO_THREADS_H

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

// The number of threads the user allows: the R option "tesmo.threads" when
// it is set, otherwise the smaller of the usual environment limits
// OMP_THREAD_LIMIT and OMP_NUM_THREADS, otherwise the cores of the machine;
// at most 8, and at most 2 while R CMD check limits the cores
// (_R_CHECK_LIMIT_CORES_), as CRAN asks.
// Reads R's options, so it must be called on R's main thread.
unsigned allowed_threads();

// Runs body(s) for s = 0, ..., n-1 on up to n_threads threads, each taking one
// contiguous share; the first exception of any share is rethrown here. Plain
// threads that are joined before returning, rather than an OpenMP team: a
// team's idle pool survives the call, and a process forked from R afterwards
// (parallel::mclapply) would wait on it for ever at its first parallel loop.
// The body must not touch R.
template <typename Body>
void parallel_for(std::size_t n, unsigned n_threads, Body body) {
  const std::size_t used = std::max<std::size_t>(1, std::min<std::size_t>(n_threads, n));
  std::vector<std::exception_ptr> errors(used);
  auto share = [&](std::size_t t) {
    try {
      for (std::size_t s = t * n / used; s < (t + 1) * n / used; ++s) body(s);
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < used; ++t) workers.emplace_back(share, t);
  share(0);
  for (std::thread& w : workers) w.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

#endif
