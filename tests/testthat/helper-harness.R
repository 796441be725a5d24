# The test-only harness: a small C++ file compiled once per test run against
# the installed package's headers and linked against its shared library, so
# that tests reach internal functions without the package registering them.
harness_cache <- new.env()

harness <- function() {
  if (is.null(harness_cache$env)) {
    libs <- system.file("libs", package = "tesmo")
    so <- file.path(libs, paste0("tesmo", .Platform$dynlib.ext))
    include <- system.file("include", package = "tesmo")
    old <- Sys.getenv(c("PKG_CPPFLAGS", "PKG_LIBS"), unset = NA)
    on.exit(for (v in names(old)) {
      if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
    })
    Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(include)),
               PKG_LIBS = paste0(shQuote(so), " -Wl,-rpath,", shQuote(libs)))
    env <- new.env()
    Rcpp::sourceCpp(test_path("harness", "harness.cpp"), env = env, showOutput = FALSE)
    harness_cache$env <- env
  }
  harness_cache$env
}
