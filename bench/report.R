# Turns the measurements of bench/bench.R into bench/results/results.md and
# bench/results/results.png. Usage (bench/run.sh calls it):
#
#   Rscript bench/report.R WORK_DIR OUT_DIR SYSTEM_BLAS BLAS_NAME...
#
# A figure is the median over the repetitions; a ratio is the median of the
# ratios formed within each repetition.

args <- commandArgs(trailingOnly = TRUE)
work <- args[1]
out_dir <- args[2]
system_blas <- args[3]
blas_names <- args[-(1:3)]

passes <- lapply(setNames(blas_names, blas_names), function(b) {
  m <- readRDS(file.path(work, paste0("measure-", b, ".rds")))
  memory_files <- list.files(work, pattern = paste0("^memory-", b, "-[0-9]+\\.rds$"), full.names = TRUE)
  m$memory <- do.call(rbind, lapply(memory_files, readRDS))
  m$memory <- m$memory[order(m$memory$N), ]
  m
})

value <- function(res, case, what) {
  x <- res[res$case == case & res$what == what, ]
  setNames(x$value, x$rep)
}
med <- function(res, case, what) median(value(res, case, what))
ratio <- function(res, case, num, den, case_den = case) {
  a <- value(res, case, num)
  b <- value(res, case_den, den)
  median(a[names(b)] / b)
}
ms <- function(s) sprintf("%.3g ms", 1000 * s)
x_of <- function(r) sprintf("%.2f", r)
verdict <- function(ok) if (isTRUE(ok)) "yes" else "**no**"

# ---------------------------------------------------------------- summaries --

summarise <- function(p) {
  res <- p$results
  eifa <- do.call(rbind, lapply(1:2, function(K) {
    case <- paste0("eifa K=", K)
    data.frame(K = K, tesmo = med(res, case, "tesmo"), MCMCirtKd = med(res, case, "MCMCirtKd"),
               ideal = med(res, case, "ideal"), floor = med(res, case, "floor"),
               vs_irtkd = ratio(res, case, "tesmo", "MCMCirtKd"),
               vs_ideal = ratio(res, case, "tesmo", "ideal"),
               vs_floor = ratio(res, case, "tesmo", "floor"))
  }))
  cifa <- data.frame(type = c("eifa", "cifa", "cifa_pred"),
                     seconds = sapply(c("eifa", "cifa", "cifa_pred"), function(t) med(res, "K=3", t)),
                     vs_eifa = sapply(c("eifa", "cifa", "cifa_pred"),
                                      function(t) ratio(res, "K=3", t, "eifa")))
  Ns <- sort(as.integer(sub("tesmo N=", "", unique(grep("^tesmo N=", res$case, value = TRUE)))))
  tesmo <- do.call(rbind, lapply(Ns, function(N) {
    case <- paste0("tesmo N=", N)
    chol <- value(res, case, "chol")
    data.frame(N = N, NK = 2 * N, seconds = med(res, case, "tesmo"), chol = median(chol),
               in_chol = ratio(res, case, "tesmo", "chol"),
               # What no implementation of the specified sweep can avoid: the
               # factorisations of the trait step and of the proposal, and
               # the truncated normal draws of the latent responses.
               bound = median((2 * chol + value(res, case, "floor")[names(chol)]) / chol),
               acceptance = med(res, case, "acceptance"))
  }))
  mem <- p$memory
  tesmo$memory_mb <- mem$above_bytes[match(tesmo$N, mem$N)] / 2^20
  tesmo$memory_nk2 <- mem$nk2_matrices[match(tesmo$N, mem$N)]
  tesmo$stored <- mem$stored_draws[match(tesmo$N, mem$N)]
  pred_case <- grep("^predict", unique(res$case), value = TRUE)
  list(eifa = eifa, cifa = cifa, tesmo = tesmo,
       dic = data.frame(tesmo = med(res, "DIC", "tesmo"), literal = med(res, "DIC", "plain R"),
                        log_scale = med(res, "DIC", "plain R, log scale"),
                        vs_literal = ratio(res, "DIC", "plain R", "tesmo"),
                        vs_log_scale = ratio(res, "DIC", "plain R, log scale", "tesmo"),
                        difference = max(value(res, "DIC", "difference"))),
       predict = data.frame(case = pred_case, seconds = med(res, pred_case, "tesmo"),
                            chol = med(res, pred_case, "chol"),
                            in_chol = ratio(res, pred_case, "tesmo", "chol")))
}
summaries <- lapply(passes, summarise)

# ------------------------------------------------------------- results.md --

machine <- local({
  cpu <- unique(sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)))
  mem_kb <- as.numeric(gsub("[^0-9]", "", grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)))
  os <- sub("^PRETTY_NAME=\"?([^\"]*)\"?$", "\\1",
            grep("^PRETTY_NAME", readLines("/etc/os-release"), value = TRUE))
  sprintf("%s, %d cores, %.0f GiB memory, %s", paste(cpu, collapse = " / "),
          parallel::detectCores(), mem_kb / 2^20, os)
})

lines <- c(
  "# tesmo benchmarks",
  "",
  sprintf("Written by `bash bench/run.sh` on %s.", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
  "",
  sprintf("- Machine: %s", machine),
  sprintf("- %s; tesmo %s; peers MCMCpack %s and pscl %s (Debian's builds, run as black boxes)",
          passes[[1]]$info$r_version, passes[[1]]$info$tesmo_version,
          passes[[1]]$info$peers[["MCMCpack"]], passes[[1]]$info$peers[["pscl"]]),
  sprintf("- The machine's default BLAS (the libblas.so.3 alternative): `%s`", system_blas),
  "",
  "Each measurement pass runs in its own R processes with one BLAS loaded:",
  ""
)
for (b in names(passes)) {
  info <- passes[[b]]$info
  lines <- c(lines, sprintf(
    "- **%s**: BLAS `%s`, LAPACK `%s`; OpenBLAS threads: %s, core type: %s; %d repetitions; load average before %s, after %s",
    b, info$blas, info$lapack, info$openblas_threads, info$openblas_coretype, info$reps,
    paste(strsplit(info$load_before, " ")[[1]][1:3], collapse = " "),
    paste(strsplit(info$load_after, " ")[[1]][1:3], collapse = " ")))
}
lines <- c(lines, "",
  "Times per iteration are differences of two run lengths (n_long and n_short iterations),",
  "so set-up, start values and result conversion cancel. Figures are medians over the",
  "repetitions; a ratio is the median of the ratios within each repetition. Wall-clock time.",
  "")

for (b in names(summaries)) {
  s <- summaries[[b]]
  lines <- c(lines, sprintf("## BLAS: %s", b), "",
    "### 1. Exploratory model, N = 1000, J = 50: time per iteration", "",
    "| K | tesmo | MCMCirtKd | ideal | floor | tesmo / MCMCirtKd (target <= 1/3) | tesmo / ideal (target < 1) | tesmo / floor (target <= 1.3) |",
    "|---|---|---|---|---|---|---|---|")
  for (i in seq_len(nrow(s$eifa))) {
    e <- s$eifa[i, ]
    lines <- c(lines, sprintf("| %d | %s | %s | %s | %s | %s (%s) | %s (%s) | %s (%s) |", e$K,
      ms(e$tesmo), ms(e$MCMCirtKd), ms(e$ideal), ms(e$floor),
      x_of(e$vs_irtkd), verdict(e$vs_irtkd <= 1 / 3), x_of(e$vs_ideal), verdict(e$vs_ideal < 1),
      x_of(e$vs_floor), verdict(e$vs_floor <= 1.3)))
  }
  lines <- c(lines, "",
    "The floor is one sweep of N*J truncated normal draws through RcppTN's routine at the true linear predictors.",
    "",
    "### 2. Confirmatory types, K = 3, N = 1000, J = 50: time per iteration against \"eifa\"", "",
    "| type | time per iteration | relative to \"eifa\" (target <= 1.2) |", "|---|---|---|")
  for (i in seq_len(nrow(s$cifa))) {
    e <- s$cifa[i, ]
    lines <- c(lines, sprintf("| %s | %s | %s%s |", e$type, ms(e$seconds), x_of(e$vs_eifa),
                              if (e$type == "eifa") "" else sprintf(" (%s)", verdict(e$vs_eifa <= 1.2))))
  }
  lines <- c(lines, "",
    "### 3. Semi-parametric model, K = 2, G = 2, J = 20: time per iteration and peak memory", "",
    "| N | NK | per iteration | one Cholesky | in Cholesky times (target <= 3.5) | lower bound | acceptance | peak memory above baseline | in NK x NK matrices (target <= 10) |",
    "|---|---|---|---|---|---|---|---|---|")
  for (i in seq_len(nrow(s$tesmo))) {
    e <- s$tesmo[i, ]
    lines <- c(lines, sprintf("| %d | %d | %s | %s | %s (%s) | %s | %.2f | %.1f MiB | %.1f (%s) |",
      e$N, e$NK, ms(e$seconds), ms(e$chol), x_of(e$in_chol), verdict(e$in_chol <= 3.5),
      x_of(e$bound), e$acceptance, e$memory_mb, e$memory_nk2, verdict(e$memory_nk2 <= 10)))
  }
  lines <- c(lines, "",
    "One Cholesky: LAPACK's dpotrf on the NK x NK prior covariance, in the same process.",
    "Lower bound: two such factorisations (the trait step's and the proposal's, which every",
    "iteration needs) plus one sweep of the N*J truncated normal draws, in Cholesky times.",
    "An accepted proposal adds the inverse factor and the prior precision (dtrtri and dlauum).",
    sprintf("Memory: peak resident size of a fresh R process during one fit (20 burn-in and %d kept", s$tesmo$stored[1]),
    "iterations) above its resident size just before the fit, after a warm-up fit on 20 of the persons.",
    "",
    "### 4. DIC and prediction", "",
    "| measure | figure | target |", "|---|---|---|",
    sprintf("| DIC of 1000 draws, N = 1000, J = 50, K = 2 | tesmo %s, plain R %s: %sx faster | >= 5x faster (%s) |",
            sprintf("%.2f s", s$dic$tesmo), sprintf("%.2f s", s$dic$literal), x_of(s$dic$vs_literal),
            verdict(s$dic$vs_literal >= 5)),
    sprintf("| DIC against the log-scale plain-R variant | plain R %s: %sx faster | for information |",
            sprintf("%.2f s", s$dic$log_scale), x_of(s$dic$vs_log_scale)),
    sprintf("| Prediction, \"tesmo\" %s, 50 new persons, joint draws | %s per used draw = %s Cholesky times (one Cholesky: %s) | for information |",
            sub("predict ", "", s$predict$case), ms(s$predict$seconds), x_of(s$predict$in_chol),
            ms(s$predict$chol)),
    "",
    sprintf("The DIC's largest relative difference from the plain-R computation: %.1e.", s$dic$difference),
    "")
}
writeLines(lines, file.path(out_dir, "results.md"))

# ------------------------------------------------------------ results.png --

png(file.path(out_dir, "results.png"), width = 1500, height = 950, res = 110, type = "cairo")
par(mfrow = c(2, 3), mar = c(4.5, 4.5, 3, 1))
cols <- c("#1b6ca8", "#d1495b", "#66a182", "#edae49")
pch_of <- setNames(c(19, 17, 15)[seq_along(summaries)], names(summaries))
first <- summaries[[1]]
blas_label <- paste("BLAS:", paste(names(summaries), collapse = ", "))

m <- sapply(c("tesmo", "MCMCirtKd", "ideal", "floor"), function(w) 1000 * first$eifa[[w]])
rownames(m) <- paste("K =", first$eifa$K)
barplot(t(m), beside = TRUE, col = cols, ylab = "ms per iteration",
        main = sprintf("eifa, N = 1000, J = 50 (%s)", names(summaries)[1]),
        legend.text = colnames(m), args.legend = list(x = "topleft", bty = "n", cex = 0.9))

barplot(first$cifa$vs_eifa, names.arg = first$cifa$type, col = cols[1:3],
        ylim = c(0, max(1.5, first$cifa$vs_eifa) * 1.05),
        ylab = "time per iteration / eifa", main = sprintf("K = 3 (%s)", names(summaries)[1]))
abline(h = 1.2, lty = 2, col = "grey30")

all_t <- do.call(rbind, lapply(names(summaries), function(b) cbind(summaries[[b]]$tesmo, blas = b)))
plot(all_t$N, all_t$in_chol, log = "x", ylim = c(0, max(4, all_t$in_chol) * 1.05), type = "n",
     xlab = "persons N (NK = 2N)", ylab = "Cholesky times per iteration",
     main = "tesmo, K = 2, G = 2, J = 20")
for (b in names(summaries)) {
  t <- summaries[[b]]$tesmo
  lines(t$N, t$in_chol, type = "b", pch = pch_of[[b]], col = cols[1])
  lines(t$N, t$bound, type = "b", pch = pch_of[[b]], col = cols[3], lty = 3)
}
abline(h = 3.5, lty = 2, col = "grey30")
legend("topright", c("per iteration", "lower bound", "target 3.5", names(summaries)),
       col = c(cols[1], cols[3], "grey30", rep("black", length(summaries))),
       lty = c(1, 3, 2, rep(NA, length(summaries))),
       pch = c(NA, NA, NA, pch_of), bty = "n", cex = 0.9)

plot(all_t$N, all_t$memory_nk2, log = "x", ylim = c(0, max(11, all_t$memory_nk2) * 1.05), type = "n",
     xlab = "persons N (NK = 2N)", ylab = "peak memory / (8 NK^2 bytes)", main = "tesmo, peak memory")
for (b in names(summaries)) {
  t <- summaries[[b]]$tesmo
  lines(t$N, t$memory_nk2, type = "b", pch = pch_of[[b]], col = cols[2])
}
abline(h = 10, lty = 2, col = "grey30")

d <- sapply(summaries, function(s) c(`plain R` = s$dic$vs_literal, `plain R, log scale` = s$dic$vs_log_scale))
barplot(d, beside = TRUE, col = cols[1:2], ylab = "plain-R time / tesmo time",
        main = "DIC, 1000 draws, N = 1000, J = 50, K = 2", ylim = c(0, max(6, d) * 1.1),
        legend.text = rownames(d), args.legend = list(x = "topleft", bty = "n", cex = 0.9))
abline(h = 5, lty = 2, col = "grey30")

pr <- sapply(summaries, function(s) s$predict$in_chol)
barplot(pr, col = cols[4], ylab = "Cholesky times per used draw",
        main = sprintf("prediction, %s, 50 new persons", sub("predict ", "", first$predict$case)))
dev.off()
