# Calls tesmo's registered routines and the R functions users call with
# malformed arguments and records how each call ends: "error" (an R error, with its message), "ok" (a normal
# result), "crash" (the R process died), "hang" (the time bound ran out and an
# interrupt did not end the call) or "slow" (the time bound ran out but the
# call answered the interrupt, as a long sampling run does). After every case
# the same process runs a valid DIC call; "damaged" means that this follow-up
# call no longer gives its known answer.
#
# Run it through tools/sweep/run.sh, which caps each process's memory. Options:
#   --routines fit,predict,...   routines to sweep: fit, predict, dic (the
#                                positional ones), loglik, score, fit_list,
#                                places_predict, R (the R functions); default all
#   --types eifa,cifa,...        model types (default: all five)
#   --filter REGEX               only cases whose id matches
#   --exclude REGEX              leave out cases whose id matches
#   --timeout SECONDS            time bound per case (default 20)
#   --out FILE                   result table (default tools/sweep/results.tsv)
#   --inprocess                  run every case in this R process, without
#                                time bounds (for valgrind; see README.md)

parse_options <- function(argv) {
  opts <- list(routines = "fit,predict,dic,loglik,score,fit_list,places_predict,R", types = "eifa,cifa,cifa_pred,tesmo,tesmo_pred",
               filter = "", exclude = "", timeout = "20", out = "tools/sweep/results.tsv", inprocess = FALSE)
  i <- 1
  while (i <= length(argv)) {
    key <- sub("^--", "", argv[i])
    if (key == "inprocess") {
      opts$inprocess <- TRUE
    } else if (key %in% names(opts) && i < length(argv)) {
      opts[[key]] <- argv[i + 1]
      i <- i + 1
    } else {
      stop("unknown option ", argv[i])
    }
    i <- i + 1
  }
  opts$routines <- strsplit(opts$routines, ",")[[1]]
  opts$types <- strsplit(opts$types, ",")[[1]]
  opts$timeout <- as.numeric(opts$timeout)
  opts
}

script_dir <- function() {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "tools/sweep"
}

# Runs one call in the current R process and describes its end. Self-contained,
# since it is shipped to the child processes. A routine "R:name" is the R
# function of that name (tesmo's or, for generics such as predict(), the
# method tesmo registers), called with the named arguments as symbols, so
# that an error's call is not the deparse of the data.
run_case <- function(routine, args, canary) {
  # The same random stream for every case, so that a rerun gives the same table.
  set.seed(20260102)
  warnings <- character()
  call_it <- function() {
    if (!startsWith(routine, "R:")) return(do.call(.Call, c(list(routine), args, list(PACKAGE = "tesmo"))))
    fun <- sub("^R:", "", routine)
    env <- list2env(args, parent = globalenv())
    env$.fun <- if (fun %in% getNamespaceExports("tesmo")) getExportedValue("tesmo", fun) else match.fun(fun)
    symbols <- lapply(names(args), as.name)
    names(symbols) <- names(args)
    suppressMessages(eval(as.call(c(as.name(".fun"), symbols)), env))
  }
  result <- withCallingHandlers(
    tryCatch({
      value <- call_it()
      numbers <- if (is.list(value)) unlist(lapply(value, as.vector)) else value
      n_bad <- if (is.numeric(numbers)) sum(!is.finite(numbers)) else 0L
      shape <- if (is.list(value)) {
        paste(vapply(value, function(v) paste(dim(v), collapse = "x"), ""), collapse = ",")
      } else {
        ""
      }
      list(outcome = "ok", message = sprintf("[%s] %d non-finite", shape, n_bad),
           nonfinite = n_bad)
    }, error = function(e) list(outcome = "error", message = conditionMessage(e), nonfinite = NA)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  follow_up <- tryCatch(
    do.call(.Call, c(list("_tesmo_dic_cpp"), canary$args, list(PACKAGE = "tesmo"))),
    error = function(e) conditionMessage(e))
  if (!identical(follow_up, canary$expected)) {
    result$outcome <- "damaged"
    result$message <- paste(result$message, "| follow-up DIC call gave a wrong answer")
  }
  result$warnings <- paste(unique(warnings), collapse = " | ")
  result
}

one_line <- function(x) {
  x <- gsub("[\t\r\n]+", " ", x)
  if (nchar(x) > 300) paste0(substr(x, 1, 297), "...") else x
}

new_session <- function() {
  s <- callr::r_session$new(wait = TRUE)
  s$run(function() invisible(loadNamespace("tesmo")))
  s
}

# Runs the cases in child processes, one process until a case kills or hangs
# it, then a fresh one.
run_in_children <- function(cases, canary, timeout, record) {
  session <- new_session()
  on.exit(session$kill())
  for (case in cases) {
    started <- Sys.time()
    session$call(run_case, list(case$routine, case$args, canary))
    state <- session$poll_process(timeout * 1000)
    if (state == "timeout") {
      session$interrupt()
      answered <- session$poll_process(5000) == "ready"
      res <- list(outcome = if (answered) "slow" else "hang",
                  message = sprintf("no answer within %g s%s", timeout,
                                    if (answered) "; ended by an interrupt" else
                                      "; the interrupt went unanswered, process killed"),
                  warnings = "", nonfinite = NA)
      session$kill()
      session <- new_session()
    } else {
      msg <- session$read()
      if (!session$is_alive()) {
        res <- list(outcome = "crash",
                    message = sprintf("child process died (exit status %s): %s",
                                      session$get_exit_status(),
                                      if (is.null(msg)) "" else msg$message),
                    warnings = "", nonfinite = NA)
        session <- new_session()
      } else if (!is.null(msg$error)) {
        # The worker itself failed outside the call it guards.
        res <- list(outcome = "error", message = paste("sweep worker:", conditionMessage(msg$error)),
                    warnings = "", nonfinite = NA)
      } else {
        res <- msg$result
      }
    }
    res$seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    record(case, res)
  }
}

run_in_process <- function(cases, canary, record) {
  loadNamespace("tesmo")
  for (case in cases) {
    started <- Sys.time()
    res <- run_case(case$routine, case$args, canary)
    res$seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    record(case, res)
  }
}

main <- function() {
  opts <- parse_options(commandArgs(trailingOnly = TRUE))
  source(file.path(script_dir(), "cases.R"), local = TRUE)
  source(file.path(script_dir(), "r_cases.R"), local = TRUE)
  loadNamespace("tesmo")
  check_arities(opts$routines)
  cases <- all_cases(opts$routines, opts$types)
  if ("R" %in% opts$routines) {
    check_r_arguments()
    cases <- c(cases, all_r_cases())
  }
  if (nzchar(opts$filter)) cases <- Filter(function(k) grepl(opts$filter, k$id), cases)
  if (nzchar(opts$exclude)) cases <- Filter(function(k) !grepl(opts$exclude, k$id), cases)
  canary_args <- unname(base_dic())
  canary <- list(args = canary_args, expected = local({
    loadNamespace("tesmo")
    do.call(.Call, c(list("_tesmo_dic_cpp"), canary_args, list(PACKAGE = "tesmo")))
  }))
  cat(sprintf("tesmo sweep: %d cases (%s)\n", length(cases),
              if (opts$inprocess) "in this process" else
                sprintf("child processes, %g s per case", opts$timeout)))

  dir.create(dirname(opts$out), showWarnings = FALSE, recursive = TRUE)
  con <- file(opts$out, "w")
  on.exit(close(con))
  columns <- c("id", "routine", "type", "arg", "variant", "outcome", "seconds", "names_arg",
               "internal", "message", "warnings")
  writeLines(paste(columns, collapse = "\t"), con)
  rows <- vector("list", length(cases))
  n_done <- 0
  record <- function(case, res) {
    n_done <<- n_done + 1
    # Whether an error names the argument changed (or the list element), and
    # whether its message is one of Rcpp's, Armadillo's or R's internals.
    is_error <- res$outcome == "error" && !case$arg %in% c("-", "combined")
    row <- c(case$id, case$routine, case$type, case$arg, case$variant, res$outcome,
             sprintf("%.2f", res$seconds),
             if (is_error) names_argument(res$message, case$arg) else NA,
             if (res$outcome == "error") internal_message(res$message) else NA,
             one_line(res$message), one_line(res$warnings))
    writeLines(paste(row, collapse = "\t"), con)
    flush(con)
    rows[[n_done]] <<- row
    if (res$outcome %in% c("crash", "hang", "damaged", "slow")) {
      cat(sprintf("  %-7s %s: %s\n", toupper(res$outcome), case$id, one_line(res$message)))
    }
    if (n_done %% 250 == 0) cat(sprintf("  ... %d of %d\n", n_done, length(cases)))
  }
  if (opts$inprocess) {
    run_in_process(cases, canary, record)
  } else {
    run_in_children(cases, canary, opts$timeout, record)
  }

  table <- as.data.frame(do.call(rbind, rows), stringsAsFactors = FALSE)
  names(table) <- columns
  out_of_memory <- table$outcome == "error" & grepl("bad_alloc|out of memory", table$message)
  cat("\nOutcomes by routine:\n")
  print(addmargins(table(routine = table$routine,
                         outcome = factor(table$outcome, c("ok", "error", "slow", "damaged",
                                                           "crash", "hang")))))
  # The errors of the R functions and of the list-taking routines must name
  # the argument (or element) they refuse and never show an internal message.
  named <- table[!table$routine %in% c("_tesmo_tesmo_cpp", "_tesmo_predict_cpp", "_tesmo_dic_cpp") &
                   table$outcome == "error", ]
  unnamed <- named[named$names_arg %in% "FALSE", ]
  internal <- named[named$internal %in% "TRUE", ]
  cat(sprintf("\nErrors of the R functions and list-taking routines: %d; not naming the argument changed: %d; internal messages: %d\n",
              nrow(named), nrow(unnamed), nrow(internal)))
  for (k in seq_len(min(nrow(unnamed), 40))) cat(sprintf("  unnamed  %s: %s\n", unnamed$id[k], unnamed$message[k]))
  for (k in seq_len(min(nrow(internal), 40))) cat(sprintf("  internal %s: %s\n", internal$id[k], internal$message[k]))
  cat(sprintf("\nErrors that ran out of the memory cap: %d\n", sum(out_of_memory)))
  if (any(out_of_memory)) cat(paste0("  ", table$id[out_of_memory], "\n"), sep = "")
  bad <- table$outcome %in% c("crash", "hang", "damaged")
  cat(sprintf("crashes: %d, hangs: %d, damaged sessions: %d\n",
              sum(table$outcome == "crash"), sum(table$outcome == "hang"),
              sum(table$outcome == "damaged")))
  cat(sprintf("table written to %s\n", opts$out))
  invisible(!any(bad))
}

if (sys.nframe() == 0L) {
  ok <- main()
  quit(status = if (ok) 0 else 1)
}
