# Every argument of the R layer is checked before any native work, with a
# message naming the argument. Each case below must fail in R with that
# message (and none may reach the sampler: the fits are tiny, but a case that
# slipped through would return a fit and fail the expectation).

y <- skills$responses[1:20, ]
pat <- skills$pattern
persons <- skills$persons[1:20, ]
xy <- persons[, c("x", "y")]
D <- as.matrix(dist(xy))
quick <- function(...) tesmo(y, n_iter = 4, burnin = 0, seed = 1, ...)

test_that("bad responses are rejected with messages naming 'y'", {
  y_half <- y; y_half[3, 2] <- 0.5
  y_item <- y; y_item[, 4] <- NA
  y_person <- y; y_person[7, ] <- NA
  y_repeated <- y; colnames(y_repeated)[c(2, 3, 6)] <- c("item01", "item01", "item05")
  cases <- list(
    list(quote(tesmo(letters)), "'y' must be a matrix or data frame"),
    list(quote(tesmo(y_half)), "'y' must hold whole-number codes of ordered categories.*; found 0.5 in row 3, column 'item02'"),
    list(quote(tesmo(y_item)), "'y' has items without any observed response: column\\(s\\) 'item04'"),
    list(quote(tesmo(y_person)), "'y' has persons without any observed response: row\\(s\\) 7;.*drop_constant = TRUE"),
    list(quote(tesmo(y[1, , drop = FALSE])), "'y' must have at least 2 persons"),
    list(quote(tesmo(data.frame(a = c("x", "y"), b = 1:2))), "'y' must have numeric, logical or ordered factor columns only; not: a"),
    list(quote(tesmo(y_repeated)), "'y' must name its columns, the items, by distinct names; repeated: 'item01', 'item05'"),
    list(quote(tesmo(as.data.frame(y_repeated, optional = TRUE))), "'y' must name its columns, the items, by distinct names; repeated: 'item01', 'item05'"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("responses may be logical, integer or a data frame with NA", {
  y_lgl <- y == 1
  fit_num <- quick(K = 1)
  fit_lgl <- tesmo(y_lgl, K = 1, n_iter = 4, burnin = 0, seed = 1)
  fit_df <- tesmo(as.data.frame(y), K = 1, n_iter = 4, burnin = 0, seed = 1)
  expect_identical(fit_lgl$draws, fit_num$draws)
  expect_identical(fit_df$draws, fit_num$draws)
})

test_that("model structure arguments are checked", {
  bad_pat <- pat; bad_pat[1, 1] <- 0.5
  empty_pat <- pat; empty_pat[, 2] <- 0
  cases <- list(
    list(quote(quick(type = "pca")), "'type' must be one of \"eifa\", \"cifa\", \"cifa_pred\", \"tesmo\", \"tesmo_pred\""),
    list(quote(quick(K = 0)), "'K' must be a single whole number of at least 1"),
    list(quote(quick(K = 13)), "'K' must not exceed the number of items \\(12\\)"),
    list(quote(quick(type = "cifa")), "'pattern' is required for model type \"cifa\""),
    list(quote(quick(type = "cifa", pattern = pat[, 1, drop = FALSE])), "'pattern' must have a column per factor, at least 2 for model type \"cifa\", which samples the factor correlation; it has 1"),
    list(quote(quick(type = "cifa", pattern = pat[, 0])), "'pattern' must have a column per factor; it has none"),
    list(quote(quick(pattern = unname(pat[-1, ]))), "'pattern' must have one row per item of 'y' \\(12\\), not 11"),
    list(quote(quick(pattern = pat[-1, ])), "'pattern' must name its rows by the items of 'y' .*: 11 rows for 12 items; no row for the items 'item01'"),
    list(quote(quick(pattern = pat, K = 3)), "'pattern' must have K = 3 columns, not 2"),
    list(quote(quick(pattern = bad_pat)), "'pattern' must contain only 0 and 1"),
    list(quote(quick(pattern = empty_pat)), "'pattern' has factors without any free loading: column\\(s\\) factor2"),
    list(quote(quick(pattern = unname(empty_pat))), "'pattern' has factors without any free loading: column\\(s\\) 2"),
    list(quote(quick(K = 1e10)), "'K' must be at most 2147483647 \\(.Machine\\$integer.max\\), not 10000000000"),
    list(quote(quick(type = "cifa_pred", pattern = pat)), "'covariates' are required for model type \"cifa_pred\""),
    list(quote(quick(type = "cifa", pattern = pat, covariates = persons$age)), "'covariates' are used only by model types"),
    list(quote(quick(type = "cifa", pattern = pat, data = persons)), "'data' is used only with a covariate formula in 'covariates', by model types"),
    list(quote(quick(type = "cifa_pred", pattern = pat, covariates = persons$age[-1])), "'covariates' must have one row per person of 'y' \\(20\\), not 19"),
    list(quote(quick(type = "cifa_pred", pattern = pat, covariates = c(NA, persons$age[-1]))), "'covariates' must not contain NA"),
    list(quote(quick(type = "cifa_pred", pattern = pat, covariates = ~ age)), "'data' must be a data frame"),
    list(quote(quick(type = "cifa_pred", pattern = pat, covariates = ~ age, data = skills$persons)), "'data' must have one row per person of 'y' \\(20\\), not 150"),
    list(quote(quick(type = "cifa_pred", pattern = pat, covariates = ~ 1, data = persons)), "'covariates' must have at least one column"),
    list(quote(quick(type = "cifa_pred", pattern = pat, covariates = ~ age + height, data = persons)),
         "'data' lacks the variable\\(s\\) of the covariate formula \\('covariates'\\): 'height'"),
    list(quote(quick(type = "tesmo", pattern = pat, coords = as.matrix(xy)[, 0])), "'coords' must have at least one column"),
    list(quote(quick(type = "tesmo", pattern = pat)), "'distances' or 'coords' must be given"),
    list(quote(quick(type = "tesmo", pattern = pat, coords = xy, distances = D)), "'distances' and 'coords' must not both be given"),
    list(quote(quick(type = "tesmo", pattern = pat, distances = D[-1, -1])), "'distances' must be 20 x 20 \\(persons of 'y' x persons\\), not 19 x 19"),
    list(quote(quick(type = "tesmo", pattern = pat, distances = D + 1)), "'distances' must have a zero diagonal"),
    list(quote(quick(type = "tesmo", pattern = pat, distances = -D)), "'distances' must not contain negative distances"),
    list(quote(quick(type = "tesmo", pattern = pat, distances = D + upper.tri(D))), "'distances' must be symmetric"),
    list(quote(quick(type = "tesmo", pattern = pat, coords = xy[-1, ])), "'coords' must have one row per person of 'y' \\(20\\), not 19"),
    list(quote(quick(type = "tesmo", pattern = pat, distances = matrix(0, 20, 20))), "'distances' must not be all zero"),
    list(quote(quick(type = "cifa", pattern = pat, coords = xy)), "'coords' is used only by model types \"tesmo\" and \"tesmo_pred\""),
    list(quote(quick(type = "tesmo", pattern = pat, coords = xy, G = 0)), "'G' must be a single whole number of at least 1"),
    list(quote(quick(type = "tesmo", pattern = pat, coords = xy, mixing = matrix(1, 3, 1))), "'mixing' must be K x G = 2 x 1, not 3 x 1"),
    list(quote(quick(type = "tesmo", pattern = pat, coords = xy, mixing = cbind(c(1, 1), 0))), "'mixing' has latent components that reach no factor: column\\(s\\) 2"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("priors, control, starting values and run settings are checked", {
  cases <- list(
    list(quote(tesmo_priors(c_sd = 0)), "'c_sd' must contain positive finite numbers"),
    list(quote(tesmo_priors(a_sd = Inf)), "'a_sd' must contain positive finite numbers"),
    list(quote(tesmo_priors(a_mean = NA)), "'a_mean' must contain finite numbers"),
    list(quote(tesmo_priors(eta = 0)), "'eta' must be a single number in \\(0, Inf\\)"),
    list(quote(tesmo_priors(phi_median = -1)), "'phi_median' must contain positive finite numbers"),
    list(quote(tesmo_control(adap_step = 1)), "'adap_step' must be a single number in \\(0, 1\\)"),
    list(quote(tesmo_control(adap_decay = 0.5)), "'adap_decay' must be a single number in \\(0.5, 1\\]"),
    list(quote(tesmo_control(adap_target = 1.2)), "'adap_target' must be a single number in \\(0, 1\\)"),
    list(quote(tesmo_control(adap_scale_init = 0)), "'adap_scale_init' must be a single number in \\(0, Inf\\)"),
    list(quote(tesmo_control(adap_Sigma_init = diag(c(1, -1)))), "'adap_Sigma_init' must be positive definite"),
    list(quote(tesmo_control(adap_Sigma_init = matrix(1:4, 2))), "'adap_Sigma_init' must be symmetric"),
    list(quote(quick(priors = list(c_sd = 1))), "'priors' must be made by tesmo_priors\\(\\)"),
    list(quote(quick(control = list())), "'control' must be made by tesmo_control\\(\\)"),
    list(quote(quick(priors = tesmo_priors(c_sd = 1:3))), "'c_sd' must have length 1 or 12 \\(one per item\\), not 3"),
    list(quote(quick(K = 2, priors = tesmo_priors(a_sd = matrix(1, 2, 2)))), "'a_sd' must be a single number or a 12 x 2 matrix"),
    list(quote(quick(K = 2, priors = tesmo_priors(a_mean = diag(2)))), "'a_mean' must be a single number or a 12 x 2 matrix"),
    list(quote(quick(type = "tesmo", pattern = pat, coords = xy, priors = tesmo_priors(phi_sdlog = 1:3))),
         "'phi_sdlog' must have length 1 or 2 \\(one per latent component\\), not 3"),
    list(quote(quick(type = "cifa", pattern = pat, control = tesmo_control(adap_Sigma_init = diag(2)))),
         "'adap_Sigma_init' must be 1 x 1 for this model"),
    list(quote(quick(type = "tesmo", pattern = pat, coords = xy, control = tesmo_control(adap_Sigma_init = diag(2)))),
         "'adap_Sigma_init' must be 5 x 5 for this model"),
    list(quote(quick(inits = list(a = 1))), "'inits' must be a named list with elements among c, A, corr, B, T, phi"),
    list(quote(quick(inits = list(c = 1:3))), "'inits\\$c' must be 12 finite numbers"),
    list(quote(quick(type = "cifa", pattern = pat, inits = list(corr = matrix(2, 2, 2)))), "'inits\\$corr' must be a correlation matrix"),
    list(quote(quick(type = "cifa", pattern = pat, inits = list(corr = matrix(1, 2, 2)))), "'inits\\$corr' must be positive definite"),
    list(quote(quick(type = "tesmo", pattern = pat, coords = xy, inits = list(T = -diag(2)))), "'inits\\$T' must be positive at the free mixing positions"),
    list(quote(tesmo(y, n_iter = 0)), "'n_iter' must be a single whole number of at least 1"),
    list(quote(tesmo(y, burnin = -1)), "'burnin' must be a single whole number of at least 0"),
    list(quote(tesmo(y, thin = 0.5)), "'thin' must be a single whole number of at least 1"),
    list(quote(tesmo(y, n_iter = 10, thin = 20)), "'thin' must be smaller than n_iter to keep at least 2 draws: thin = 20 with n_iter = 10 keeps 1"),
    list(quote(tesmo(y, n_iter = 10, thin = 10)), "'thin' must be smaller than n_iter"),
    list(quote(tesmo(y, standardize = NA)), "'standardize' must be TRUE or FALSE"),
    list(quote(tesmo(y, type = "cifa_pred", pattern = pat, covariates = persons$age, n_iter = 2, thin = 2)),
         "'standardize' needs at least 2 kept draws"),
    list(quote(quick(chains = 0)), "'chains' must be a single whole number of at least 1"),
    list(quote(quick(cores = 0)), "'cores' must be a single whole number of at least 1"),
    list(quote(quick(cluster = "localhost")), "'cluster' must be a cluster"),
    list(quote(tesmo(y, seed = "a")), "'seed' must be a single whole number or NULL"),
    list(quote(quick(keep_z = 1)), "'keep_z' must be TRUE or FALSE"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("standardize needs no second draw for types it does not touch", {
  fit <- tesmo(y, type = "cifa", pattern = pat, n_iter = 1, burnin = 2, seed = 1)
  expect_equal(nrow(fit$draws[[1]]$c), 1)
  expect_false(fit$standardize)
})

test_that("pattern rows are matched to the items by name, and names that disagree are refused", {
  fit <- quick(type = "cifa", pattern = pat[12:1, ])
  # Rows in the items' order; the columns keep the factors' names.
  expect_identical(fit$pattern, matrix(pat + 0, 12, dimnames = list(NULL, colnames(pat))))
  expect_identical(fit$draws[[1]]$a, quick(type = "cifa", pattern = pat)$draws[[1]]$a)
  renamed <- pat
  rownames(renamed)[c(2, 5)] <- c("item2", "item5")
  expect_error(quick(type = "cifa", pattern = renamed),
               "'pattern' must name its rows by the items of 'y' \\(or not name them\\): 12 rows for 12 items; rows for items that 'y' lacks: 'item2', 'item5'; no row for the items 'item02', 'item05'")
  # Unnamed rows are taken in the order of the items.
  expect_identical(quick(type = "cifa", pattern = unname(pat))$draws, quick(type = "cifa", pattern = pat)$draws)
})

test_that("drop_constant reports a dropped item without answers as it reports persons", {
  y_item <- y
  y_item[, 4] <- NA
  expect_message(fit <- tesmo(y_item, n_iter = 4, burnin = 0, seed = 1, drop_constant = TRUE),
                 "Dropping 1 item\\(s\\) without any observed response: 'item04'")
  expect_false("item04" %in% colnames(fit$data$y))
})
