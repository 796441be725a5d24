# The tesmo demo on the shipped example data (data set `skills`): a
# confirmatory model with a latent regression and a spatially coupled model
# are fitted in four chains each (two at a time); their summaries and DICs are
# printed, five new persons' traits are predicted and compared with the
# truth, and a trace plot is written to tesmo-demo-trace.png in the current
# directory (the repository root when run through tools/demo.sh).
library(tesmo)
started <- proc.time()[["elapsed"]]
section <- function(title) cat("\n", strrep("=", 72), "\n", title, "\n", strrep("=", 72), "\n", sep = "")
coords <- skills$persons[, c("x", "y")]

section("Data: 150 persons, 12 items, coordinates and a standardised age")
print(head(cbind(skills$persons, skills$responses[, 1:6]), 5))

section("Confirmatory model with latent regression on age (type \"cifa_pred\")")
fit_cifa <- tesmo(skills$responses, type = "cifa_pred", pattern = skills$pattern,
                  covariates = ~ age, data = skills$persons, cores = 2, seed = 2026)
print(fit_cifa)
print(summary(fit_cifa, pars = c("A", "Corr", "B")))

section("Spatially coupled model with latent regression (type \"tesmo_pred\")")
fit_tesmo <- tesmo(skills$responses, type = "tesmo_pred", pattern = skills$pattern,
                   covariates = ~ age, data = skills$persons, coords = coords,
                   n_iter = 6000, cores = 2, seed = 2026)
print(fit_tesmo)
print(summary(fit_tesmo, pars = c("Corr", "T", "phi", "B")))
# The draws are standardised to unit trait spread per factor; the truth is
# brought to the same scale by the spread of the true traits.
spread <- apply(skills$truth$theta, 2, sd)
cat("\nTruth on the standardised scale: Corr[factor2,factor1]", skills$truth$corr[2, 1],
    " B", round(skills$truth$B / spread, 3), " T", round(diag(skills$truth$T) / spread, 3),
    " phi", skills$truth$phi, "\n")

section("Model comparison by DIC (smaller is better)")
print(round(rbind(cifa_pred = dic(fit_cifa), tesmo_pred = dic(fit_tesmo)), 1))

section("Recovery of the 150 persons' traits: correlation of posterior means with the truth")
trait_means <- function(fit) {
  m <- colMeans(do.call(rbind, lapply(fit$draws, `[[`, "theta")))
  matrix(m, ncol = fit$dims$K)
}
recovery <- sapply(list(cifa_pred = fit_cifa, tesmo_pred = fit_tesmo), function(fit) {
  diag(cor(trait_means(fit), skills$truth$theta))
})
rownames(recovery) <- c("factor1", "factor2")
print(round(recovery, 3))

section("Prediction of five new persons from their age (and location)")
set.seed(7)
pred_cifa <- predict(fit_cifa, newdata = skills$new_persons)
pred_tesmo <- predict(fit_tesmo, newdata = skills$new_persons, coords = skills$new_persons[, c("x", "y")])
truth_new <- sweep(skills$truth$theta_new, 2, spread, "/")
print(round(cbind(skills$new_persons, truth = truth_new,
                  cifa_pred = pred_cifa$mean, tesmo_pred = pred_tesmo$mean), 2))
cat("(truth on the standardised scale) Mean absolute error: cifa_pred",
    round(mean(abs(pred_cifa$mean - truth_new)), 3),
    " tesmo_pred", round(mean(abs(pred_tesmo$mean - truth_new)), 3), "\n")

section("Trace plot")
png_file <- file.path(getwd(), "tesmo-demo-trace.png")
grDevices::png(png_file, width = 1000, height = 1100, res = 110)
plot(fit_tesmo, pars = c("Corr[factor2,factor1]", "T[factor1,1]", "phi[1]", "B[age,factor1]"))
invisible(grDevices::dev.off())
cat("Trace and density plots of the spatial model written to", png_file, "\n")
cat(sprintf("\nDemo finished in %.0f seconds.\n", proc.time()[["elapsed"]] - started))
