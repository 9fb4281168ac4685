# The R interface: each function hands the native routine the arguments it
# prepares and returns that routine's list unchanged inside its object.

native_part <- function(fit, direct) unclass(fit)[names(direct)]

test_that("ols_fit returns the routine's fit for the design it builds", {
  fit <- ols_fit(mpg ~ wt + factor(cyl), data = mtcars)
  x <- model.matrix(~ wt + factor(cyl), data = mtcars)
  direct <- ols_call(x, mtcars$mpg)
  expect_s3_class(fit, "velquor_ols")
  expect_identical(native_part(fit, direct), direct)
  expect_identical(native_part(ols_fit(x, mtcars$mpg), direct), direct)
  # The formula's intercept is honoured: removing it changes the design.
  no_int <- ols_fit(mpg ~ wt + hp - 1, data = mtcars)
  expect_identical(no_int$p, 2L)

  model <- lm(mpg ~ wt + factor(cyl), data = mtcars)
  s <- summary(model)
  expect_equal(fit$rss, sum(residuals(model)^2), tolerance = 1e-10)
  expect_equal(fit$r_squared, s$r.squared, tolerance = 1e-10)
  expect_equal(fit$p_value, unname(pf(s$fstatistic[1], s$fstatistic[2], s$fstatistic[3],
                                      lower.tail = FALSE)), tolerance = 1e-8)
  expect_equal(fit$aic, AIC(model) - 2, tolerance = 1e-10)
})

test_that("incomplete rows are dropped in both interfaces", {
  d <- mtcars[, c("mpg", "wt", "hp")]
  d$wt[3] <- NA
  d$mpg[7] <- NaN
  complete <- d[-c(3, 7), ]
  direct <- ols_call(cbind(1, complete$wt, complete$hp), complete$mpg)
  by_formula <- ols_fit(mpg ~ wt + hp, data = d)
  by_matrix <- ols_fit(cbind(1, d$wt, d$hp), d$mpg)
  expect_identical(native_part(by_formula, direct), direct)
  expect_identical(native_part(by_matrix, direct), direct)
  expect_equal(as.vector(by_matrix$na.action), c(3L, 7L))
  expect_s3_class(by_matrix$na.action, "omit")
  expect_output(print(by_matrix), "2 observations deleted due to missingness")

  # As in lme4 by default, a missing group drops its row.
  g <- rep(1:4, 8)
  g[5] <- NA
  x <- cbind(1, mtcars$wt)
  fit <- lmm_profile(x, mtcars$mpg, g)
  direct <- lmm_call(x[-5, ], mtcars$mpg[-5], g[-5] - 1L, 4L, fit$log_theta)
  expect_identical(native_part(fit, direct), direct)
  expect_identical(fit$nobs, 31L)
})

test_that("ols_fit_batch returns the batch routine's list for the designs it builds", {
  fits <- ols_fit_batch(weight ~ Time, data = ChickWeight, group = Chick)
  x <- model.matrix(~ Time, data = ChickWeight)
  rows <- split(seq_len(nrow(x)), ChickWeight$Chick)
  direct <- batch_call(lapply(rows, function(i) x[i, , drop = FALSE]),
                       lapply(rows, function(i) ChickWeight$weight[i]))
  expect_s3_class(fits, "velquor_ols_batch")
  # Chick 18 has two weighings, too few for the routine's statistics: an
  # exact fit, made in R as lm() makes it.
  is18 <- levels(ChickWeight$Chick) == "18"
  expect_identical(fits$stats[!is18, ], velquor:::native_batch_stats(direct)[!is18, ])
  expect_identical(direct[is18], list(list(ok = FALSE)))
  expect_identical(fits$group, levels(ChickWeight$Chick))

  df <- as.data.frame(fits)
  expect_identical(names(df), c("group", "ok", "n", "p", "rss", "tss", "r_squared", "aic",
                                "p_value", "reason", "(Intercept)", "Time"))
  for (chick in c("1", "24", "50")) {
    model <- lm(weight ~ Time, data = ChickWeight, subset = Chick == chick)
    row <- df[df$group == chick, ]
    expect_equal(row$rss, sum(residuals(model)^2), tolerance = 1e-10)
    expect_equal(row$r_squared, summary(model)$r.squared, tolerance = 1e-10)
  }
  row18 <- df[df$group == "18", ]
  expect_true(row18$ok)
  model18 <- lm(weight ~ Time, data = ChickWeight, subset = Chick == "18")
  expect_identical(row18$rss, 0)
  expect_true(all(is.na(row18[c("aic", "p_value")])))
  expect_equal(unlist(row18[c("(Intercept)", "Time")]), coef(model18), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_true(is.na(row18$reason))
  expect_output(print(fits), "50 models: 50 fitted")
})

test_that("lists give one row per pair, with NULL and failed pairs as NA rows", {
  x <- list(a = cbind(1, 1:6), b = NULL, c = cbind(1, 1:3), d = cbind(1, c(1:5, NA)))
  y <- list(c(2, 1, 4, 3, 6, 5), 1:3, c(1, 2, 3), c(1, 3, 2, 5, 4, 9))
  fits <- ols_fit_batch(x, y)
  direct <- batch_call(list(x$a, NULL, x$c, x$d[1:5, ]), list(y[[1]], y[[2]], y[[3]], y[[4]][1:5]))
  # Pair c, with one residual degree of freedom, is fitted in R as lm() fits
  # it; the routine leaves it.
  expect_identical(fits$stats[-3, ], velquor:::native_batch_stats(direct)[-3, ])
  expect_identical(direct[[3]], list(ok = FALSE))
  df <- as.data.frame(fits)
  expect_identical(df$group, c("a", "b", "c", "d"))
  expect_identical(df$ok, c(TRUE, NA, TRUE, TRUE))
  expect_true(all(is.na(unlist(df[2, c("rss", "tss", "r_squared", "aic", "p_value")]))))
  expect_equal(df$rss[3], deviance(lm(y[[3]] ~ x$c - 1)), tolerance = 1e-12)
  expect_identical(df$n, c(6L, NA, 3L, 5L))
  expect_identical(df$reason, c(NA, "left out (no design or no response)", NA, NA))
  expect_identical(fits$na.action, 1L)
  expect_output(print(fits), "3 fitted, 1 left out")
  expect_identical(as.data.frame(ols_fit_batch(list(), list()))$ok, logical(0))
})

test_that("a cluster gives exactly the single-process result", {
  skip_if_quick()
  set.seed(3)
  x <- replicate(23, cbind(1, rnorm(8), rnorm(8)), simplify = FALSE)
  y <- replicate(23, rnorm(8), simplify = FALSE)
  x[5] <- list(NULL)
  x[[9]] <- x[[9]][1:3, ]
  serial <- ols_fit_batch(x, y)
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(lib) invisible(.libPaths(lib)), .libPaths())
  expect_identical(ols_fit_batch(x, y, cl = cl), serial)
  expect_identical(ols_fit_batch(weight ~ Time, data = ChickWeight, group = Chick, cl = cl),
                   ols_fit_batch(weight ~ Time, data = ChickWeight, group = Chick))
  expect_identical(ols_fit_batch(x, y, cl = 2), serial)
})

test_that("pls_gcv returns the routine's fit and agrees with direct matrix algebra", {
  d <- data.frame(t = seq(0, 10, length.out = 60))
  d$y <- sin(d$t) + 0.3 * cos(7 * d$t)
  # The grid search alone (the refined optimum is tested in test-pls-optimum.R).
  fit <- pls_gcv(y ~ pspline_basis(t, nseg = 12), data = d, refine = FALSE)
  b <- pspline_basis(d$t, nseg = 12)
  x <- cbind(1, b)
  s <- matrix(0, ncol(x), ncol(x))
  s[-1, -1] <- attr(b, "penalty")
  expect_equal(fit$log_lambda, log(sum(x * x) / sum(diag(s))) + seq(-10, 10, by = 0.25),
               tolerance = 1e-14)
  direct <- pls_call(x, d$y, s, fit$log_lambda)
  expect_s3_class(fit, "velquor_pls")
  expect_identical(native_part(fit, direct), direct)
  expect_identical(names(coef(fit)), c("(Intercept)", paste0("pspline_basis(t, nseg = 12)", 1:14)))

  # GCV by hand at every grid point: the chosen one is the best.
  score <- vapply(fit$log_lambda, function(l) {
    a <- crossprod(x) + exp(l) * s
    beta <- solve(a, crossprod(x, d$y))
    edf <- sum(diag(solve(a, crossprod(x))))
    60 * sum((d$y - x %*% beta)^2) / (60 - edf)^2
  }, 0)
  expect_equal(fit$lambda, exp(fit$log_lambda[which.min(score)]), tolerance = 1e-12)
  a <- crossprod(x) + fit$lambda * s
  expect_equal(unname(coef(fit)), unname(drop(solve(a, crossprod(x, d$y)))), tolerance = 1e-7)
  expect_equal(fit$edf, sum(diag(solve(a, crossprod(x)))), tolerance = 1e-8)
  expect_equal(fit$gcv, min(score), tolerance = 1e-8)

  # The matrix interface takes the basis's own penalty.
  full <- pspline_basis(d$t, nseg = 12, intercept = TRUE)
  grid <- c(-2, 0, 2)
  expect_warning(by_matrix <- pls_gcv(full, d$y, log_lambda = grid, refine = FALSE),
                 "lower end of the log_lambda grid")
  expect_identical(native_part(by_matrix,
                               pls_call(full, d$y, attr(full, "penalty"), grid)),
                   pls_call(full, d$y, attr(full, "penalty"), grid))
})

test_that("pspline_basis builds a B-spline basis and its difference penalty", {
  x <- c(0.3, 2, 5.5, 7, NA, 10)
  full <- pspline_basis(x, nseg = 5, degree = 3, diff_order = 2, intercept = TRUE)
  expect_identical(dim(full), c(6L, 8L))
  expect_equal(rowSums(full[-5, ]), rep(1, 5), tolerance = 1e-12)
  expect_true(all(is.na(full[5, ])))
  expect_identical(attr(full, "penalty"), crossprod(diff(diag(8), differences = 2)))
  dropped <- pspline_basis(x, nseg = 5)
  # Built from the knots without the first: the same B-splines to rounding.
  expect_equal(unclass(dropped)[, 1:7], unclass(full)[, -1], ignore_attr = TRUE,
               tolerance = 1e-14)
  expect_identical(attr(dropped, "penalty"), attr(full, "penalty")[-1, -1])
  # model.frame drops the NA row and keeps the penalty.
  kept <- dropped[-5, , drop = FALSE]
  expect_identical(attr(kept, "penalty"), attr(dropped, "penalty"))
  expect_null(attr(dropped[, 1:2], "penalty"))
  expect_output(print(dropped), "P-spline basis: 6 rows, 7 B-splines")
})

test_that("lmm_profile returns the routine's fit with 0-based group codes", {
  # The grid search alone is the routine's; the default refinement is tested
  # in test-lmm-fit.R.
  fit <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight, refine = FALSE)
  x <- model.matrix(~ Time, data = ChickWeight)
  codes <- as.integer(ChickWeight$Chick) - 1L
  expect_identical(fit$log_theta, seq(-8, 6, by = 0.1))
  direct <- lmm_call(x, ChickWeight$weight, codes, 50L, fit$log_theta)
  expect_s3_class(fit, "velquor_lmm")
  expect_identical(native_part(fit, direct), direct)
  expect_identical(coef(fit), setNames(direct$beta, c("(Intercept)", "Time")))
  expect_identical(fit$n_groups, 50L)
  # The same model through `group`, and from a matrix with a character group.
  expect_identical(lmm_profile(weight ~ Time, data = ChickWeight, group = Chick,
                               refine = FALSE)$loglik, direct$loglik)
  chick <- as.character(ChickWeight$Chick)
  by_chr <- lmm_profile(x, ChickWeight$weight, chick, log_theta = c(-1, 0, 1), refine = FALSE)
  expect_identical(native_part(by_chr, lmm_call(x, ChickWeight$weight,
                                                as.integer(factor(chick)) - 1L, 50L,
                                                c(-1, 0, 1))),
                   lmm_call(x, ChickWeight$weight, as.integer(factor(chick)) - 1L, 50L,
                            c(-1, 0, 1)))
})

test_that("lmm_profile agrees with lme4's ML fit at the chosen theta", {
  skip_if_not_installed("lme4")
  fit <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)
  dev <- lme4::lmer(weight ~ Time + (1 | Chick), data = ChickWeight, REML = FALSE,
                    devFunOnly = TRUE)
  deviance <- dev(sqrt(fit$theta))
  env <- environment(dev)
  expect_equal(-2 * fit$loglik, deviance, tolerance = 1e-9)
  expect_equal(unname(coef(fit)), env$pp$beta(1), tolerance = 1e-8)
  expect_equal(fit$sigma_e2, (env$resp$wrss() + env$pp$sqrL(1)) / fit$nobs, tolerance = 1e-8)
  # lme4 optimizes continuously; the grid's best point is close below it.
  optimum <- as.numeric(logLik(lme4::lmer(weight ~ Time + (1 | Chick), data = ChickWeight,
                                          REML = FALSE)))
  expect_true(fit$loglik <= optimum + 1e-6 && fit$loglik > optimum - 0.05)
})

test_that("fits the routine cannot make print as not fitted, with NA coefficients", {
  failed <- list(
    # Sums of squares beyond the double range (a design of magnitude 1e155
    # is scaled exactly and fitted; a response of 1e200 cannot be).
    ols = ols_fit(cbind(1, 1:4), c(1, 2, 4, 3) * 1e200),
    pls = pls_gcv(cbind(a = 1, b = c(0, 0, 0)), c(1, 2, 4), penalty = diag(2), log_lambda = -Inf),
    lmm = lmm_profile(cbind(1, 1:4), c(1, 3, 2, 4), group = rep("g", 4))
  )
  for (name in names(failed)) {
    fit <- failed[[name]]
    expect_false(fit$ok, info = name)
    expect_output(print(fit), "model could not be fitted", info = name)
  }
  expect_identical(coef(failed$pls), c(a = NA_real_, b = NA_real_))
  expect_identical(coef(failed$lmm), c(x1 = NA_real_, x2 = NA_real_))
})

test_that("arguments of the wrong kind are errors naming the argument", {
  x <- cbind(1, 1:6)
  y <- c(2, 1, 4, 3, 6, 5)
  cases <- list(
    list(quote(ols_fit(x, letters[1:6])), "`y` must be a numeric vector, not a character vector"),
    list(quote(ols_fit(x, y[-1])), "`y` must have one value per row of `x` \\(6\\), not 5"),
    list(quote(ols_fit(data.frame(x), y)), "`x` must be a numeric matrix, not a data frame"),
    list(quote(ols_fit(Species ~ Sepal.Length, data = iris)),
         "the response must be a numeric vector, not a factor"),
    list(quote(ols_fit_batch(list(x), list(y, y))), "`x` and `y` must have the same length"),
    list(quote(ols_fit_batch(list(x, "a"), list(y, y))),
         "`x\\[\\[2\\]\\]` must be a numeric matrix or NULL, not a character vector"),
    list(quote(ols_fit_batch(x, y)), "`x` must be a list of design matrices"),
    list(quote(ols_fit_batch(list(x), list(y), cl = "two")), "`cl` must be a cluster"),
    list(quote(ols_fit_batch(weight ~ Time, data = ChickWeight)), "`group` is required"),
    list(quote(pls_gcv(x, y)), "`penalty` is required"),
    list(quote(pls_gcv(x, y, penalty = diag(3))), "`penalty` must be a 2 x 2 matrix"),
    list(quote(pls_gcv(x, y, penalty = matrix(c(1, 0, 1, 1), 2))), "`penalty` must be symmetric"),
    list(quote(pls_gcv(x, y, diag(2), log_lambda = "0")),
         "`log_lambda` must be a numeric vector, not a character vector"),
    list(quote(pls_gcv(x, y, diag(2), log_lambda = numeric(0))), "`log_lambda` must hold at least"),
    list(quote(pls_gcv(mpg ~ wt, data = mtcars)), "no penalized term"),
    list(quote(lmm_profile(x, y, group = 1:5)),
         "`group` must have one value per row of `x` \\(6\\), not 5"),
    list(quote(lmm_profile(x, y, group = list(1, 2, 3, 1, 2, 3))),
         "`group` must be a vector or factor"),
    list(quote(lmm_profile(x, y, group = rep(1:2, 3), log_theta = list(1))),
         "`log_theta` must be a numeric vector, not a list"),
    list(quote(lmm_profile(weight ~ Time + (Time | Chick), data = ChickWeight)),
         "only a random intercept is supported"),
    list(quote(lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight, group = Diet)),
         "give the grouping once"),
    list(quote(pspline_basis(letters)), "`x` must be a numeric vector"),
    list(quote(pspline_basis(as.Date("2020-01-01") + 0:9)),
         "`x` must be a numeric vector, not a Date vector")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  expect_error(ols_fit(x, y, wieghts = 1), "no argument `wieghts`")
  expect_error(ols_fit_batch(mpg ~ wt, data = mtcars, group = cyl, weights = hp),
               "`weights` is not supported by ols_fit_batch")
  expect_error(lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight, control = list()),
               "no argument `control`")
})

test_that("fits print like lm and lmer summaries", {
  expect_output(print(ols_fit(mpg ~ wt, data = mtcars)),
                "Multiple R-squared: .*F-statistic: .* on 1 and 30 DF")
  pls <- pls_gcv(dist ~ pspline_basis(speed, nseg = 8), data = cars)
  expect_output(print(pls), "Estimated degrees of freedom:\n.*total = .*GCV score: .*lambda: ")
  expect_warning(at_end <- pls_gcv(dist ~ pspline_basis(speed, nseg = 8), data = cars,
                                   log_lambda = c(8, 9)), "end of the log_lambda grid")
  expect_output(print(at_end), "end of the grid")
  lmm <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)
  expect_output(print(lmm), "Random effects:.*Chick .*Residual.*groups: Chick, 50.*Fixed effects")
  expect_output(print(lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight,
                                  log_theta = numeric(0))),
                "no grid value improved")
})
