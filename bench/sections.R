# Helpers of the benchmark scripts.

# An option --name=value of the script, or its default: a whole number, or
# a string where the default is one.
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), commandArgs(TRUE), value = TRUE)
  if (!length(hit)) return(default)
  value <- sub("^[^=]*=", "", hit[1])
  if (is.character(default)) value else as.integer(value)
}

# Writes a section of bench/results/results.md, replacing the earlier section of the
# same name: each benchmark script keeps its own part of the results.
write_results_section <- function(name, lines, results = file.path("bench", "results", "results.md")) {
  begin_mark <- sprintf("<!-- %s: begin -->", name)
  end_mark <- sprintf("<!-- %s: end -->", name)
  old <- if (file.exists(results)) readLines(results) else character(0)
  begin <- grep(begin_mark, old, fixed = TRUE)
  end <- grep(end_mark, old, fixed = TRUE)
  if (length(begin) && length(end)) old <- old[-(begin:end)]
  writeLines(c(old, if (length(old) && nzchar(old[length(old)])) "", begin_mark, lines, end_mark), results)
  cat("written to", results, "\n")
}


# Compiles a C++ file of the benchmarks with Rcpp against the installed
# tesmo: its headers and its shared library.
source_cpp_with_tesmo <- function(file) {
  libs <- system.file("libs", package = "tesmo")
  so <- file.path(libs, paste0("tesmo", .Platform$dynlib.ext))
  withr::local_envvar(
    PKG_CPPFLAGS = paste0("-I", shQuote(system.file("include", package = "tesmo"))),
    PKG_LIBS = paste0(shQuote(so), " -Wl,-rpath,", shQuote(libs)))
  Rcpp::sourceCpp(file, env = globalenv())
}
