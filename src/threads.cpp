#include <tesmo/threads.h>

#include <Rcpp.h>
#include <cstdlib>
#include <string>
#ifndef _WIN32
#include <dlfcn.h>
#endif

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

namespace {

// A function of the BLAS that R loaded, looked up by name among the
// process's global symbols; nullptr where this BLAS has none.
template <typename F>
F blas_function(const char* name) {
#ifdef _WIN32
  (void)name;
  return nullptr;
#else
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
#endif
}

}  // namespace

// Sets the BLAS's threads to n (when n > 0) and returns how many it had, for
// the threaded BLAS libraries that say so at run time (OpenBLAS, MKL);
// 0 for any other BLAS, which is left alone. Chains run in parallel keep
// their BLAS on one thread each: the cores are already taken by the chains.
// [[Rcpp::export]]
int blas_threads_cpp(int n) {
  using Get = int (*)();
  using Set = void (*)(int);
  struct Control {
    const char* get;
    const char* set;
  };
  const Control known[] = {{"openblas_get_num_threads", "openblas_set_num_threads"},
                           {"MKL_Get_Max_Threads", "MKL_Set_Num_Threads"}};
  for (const Control& c : known) {
    const Get get = blas_function<Get>(c.get);
    const Set set = blas_function<Set>(c.set);
    if (get == nullptr || set == nullptr) continue;
    const int before = get();
    if (n > 0) set(n);
    return before;
  }
  return 0;
}
