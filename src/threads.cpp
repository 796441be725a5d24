#include <tesmo/threads.h>

#include <Rinternals.h>
#include <cstdlib>
#include <string>

namespace {

const unsigned MAX_THREADS = 8;

// A positive whole number from an environment variable, or 0.
unsigned env_count(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  return end != value && n > 0 ? static_cast<unsigned>(std::min<long>(n, MAX_THREADS)) : 0;
}

// The option "tesmo.threads" as a positive whole number, or 0 when unset.
unsigned option_count() {
  SEXP value = Rf_GetOption1(Rf_install("tesmo.threads"));
  if (Rf_isNull(value)) return 0;
  const double n = Rf_asReal(value);
  if (!(n >= 1)) return 1;  // an option of 0, a negative number or NA: no extra threads
  return static_cast<unsigned>(std::min<double>(n, MAX_THREADS));
}

bool check_limits_cores() {
  const char* value = std::getenv("_R_CHECK_LIMIT_CORES_");
  if (value == nullptr) return false;
  const std::string v(value);
  return !(v.empty() || v == "false" || v == "FALSE" || v == "False");
}

}  // namespace

unsigned allowed_threads() {
  unsigned n = option_count();
  if (n == 0) {
    const unsigned limit = env_count("OMP_THREAD_LIMIT"), wanted = env_count("OMP_NUM_THREADS");
    n = limit == 0 ? wanted : wanted == 0 ? limit : std::min(limit, wanted);
  }
  if (n == 0) n = std::max(1u, std::min(MAX_THREADS, std::thread::hardware_concurrency()));
  if (check_limits_cores()) n = std::min(n, 2u);
  return n;
}
