# The fit itself: the continuous optimum against lme4, REML, the grid search
# in pieces, data the model cannot use.

lmm_cases <- function() {
  list(
    sleepstudy = list(formula = Reaction ~ Days + (1 | Subject),
                      data = if (requireNamespace("lme4", quietly = TRUE)) lme4::sleepstudy),
    ChickWeight = list(formula = weight ~ Time * Diet + (1 | Chick), data = ChickWeight),
    Orthodont = list(formula = distance ~ age + Sex + (1 | Subject),
                     data = as.data.frame(nlme::Orthodont))
  )
}

test_that("the refined ML optimum is at least lmer's, and the grid alone is below it", {
  skip_if_not_installed("lme4")
  for (name in names(lmm_cases())) {
    case <- lmm_cases()[[name]]
    mer <- lme4::lmer(case$formula, data = case$data, REML = FALSE)
    fit <- lmm_profile(case$formula, data = case$data)
    expect_true(fit$refine, info = name)
    expect_gte(fit$loglik, as.numeric(logLik(mer)) - 1e-8)
    expect_equal(fit$theta, lme4::getME(mer, "theta")[[1]]^2, tolerance = 1e-5, info = name)
    expect_equal(fixef(fit), lme4::fixef(mer), tolerance = 1e-6, info = name)
    expect_equal(sigma(fit), sigma(mer), tolerance = 1e-6, info = name)
    # The estimates are those of the profile at the reported theta.
    dev <- lme4::lmer(case$formula, data = case$data, REML = FALSE, devFunOnly = TRUE)
    expect_equal(-2 * fit$loglik, dev(sqrt(fit$theta)), tolerance = 1e-10, info = name)
    grid_only <- lmm_profile(case$formula, data = case$data, refine = FALSE)
    expect_false(grid_only$refine)
    expect_true(any(abs(log(grid_only$theta) - grid_only$log_theta) < 1e-12), info = name)
    expect_lte(grid_only$loglik, fit$loglik)
  }
})

test_that("REML = TRUE gives lmer's REML fit", {
  skip_if_not_installed("lme4")
  for (name in names(lmm_cases())) {
    case <- lmm_cases()[[name]]
    mer <- lme4::lmer(case$formula, data = case$data, REML = TRUE)
    fit <- lmm_profile(case$formula, data = case$data, REML = TRUE)
    expect_true(fit$REML)
    expect_equal(deviance(fit), lme4::REMLcrit(mer), tolerance = 1e-8, info = name)
    expect_gte(fit$loglik, as.numeric(logLik(mer)) - 1e-8)
    expect_equal(fit$theta, lme4::getME(mer, "theta")[[1]]^2, tolerance = 1e-5, info = name)
    expect_equal(fixef(fit), lme4::fixef(mer), tolerance = 1e-6, info = name)
    expect_equal(as.data.frame(VarCorr(fit))$vcov, as.data.frame(lme4::VarCorr(mer))$vcov,
                 tolerance = 1e-6, info = name)
    expect_equal(vcov(fit), as.matrix(vcov(mer)), tolerance = 1e-6, info = name)
    # The criterion at a fixed theta is lme4's REML deviance function.
    dev <- lme4::lmer(case$formula, data = case$data, REML = TRUE, devFunOnly = TRUE)
    at <- lmm_profile(case$formula, data = case$data, REML = TRUE, log_theta = log(0.5),
                      refine = FALSE)
    expect_identical(at$theta, 0.5)
    expect_equal(deviance(at), dev(sqrt(0.5)), tolerance = 1e-10, info = name)
  }
  expect_output(print(lmm_profile(Reaction ~ Days + (1 | Subject), data = lme4::sleepstudy,
                                  REML = TRUE)), "fit by REML")
})

test_that("without refinement the fit is the native grid search, identical to one call", {
  fit <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight, refine = FALSE)
  x <- model.matrix(~ Time, data = ChickWeight)
  direct <- lmm_call(x, ChickWeight$weight, as.integer(ChickWeight$Chick) - 1L, 50L,
                     seq(-8, 6, by = 0.1))
  expect_identical(unclass(fit)[names(direct)], direct)
  expect_output(print(fit), "grid search only")
  expect_output(print(lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight)),
                "refined to the continuous optimum")
})

test_that("a grid searched in pieces gives the identical result to one call", {
  set.seed(3)
  G <- 40L
  codes <- rep(0:(G - 1L), each = 5)
  x <- cbind(1, rnorm(length(codes)), rnorm(length(codes)))
  y <- drop(x %*% c(1, 2, 3)) + rnorm(G)[codes + 1L] + rnorm(length(codes))
  search <- velquor:::lmm_native_search(x, y, codes, G)
  grids <- list(fine = seq(-6, 4, length.out = 997), reversed = rev(seq(-3, 3, by = 0.01)),
                repeated = rep(c(0.5, -0.2, 0.1), 50), low = seq(-40, -30, length.out = 300))
  for (name in names(grids)) {
    g <- grids[[name]]
    # About 0.25 s / 1e-3 s: pieces of 250 grid values.
    pieces <- velquor:::lmm_grid_search(search, g, seconds_per_item = 1e-3)
    expect_identical(pieces, lmm_call(x, y, codes, G, g), info = name)
  }
  expect_length(velquor:::chunk_indices(997, 1e-3), 4L)
  # Through the user-level function, a long grid without refinement.
  g <- seq(-5, 5, length.out = 20001)
  expect_identical(unclass(lmm_profile(x, y, codes, log_theta = g, refine = FALSE))[1:6],
                   lmm_call(x, y, codes, G, g))
})

test_that("the refinement reaches beyond the ends of the grid", {
  skip_if_not_installed("lme4")
  mer <- lme4::lmer(Reaction ~ Days + (1 | Subject), data = lme4::sleepstudy, REML = FALSE)
  best <- as.numeric(logLik(mer))
  # The optimum (log theta 0.31) lies above and below these grids.
  for (grid in list(c(-5, -4, -3), c(2, 3), 4)) {
    fit <- lmm_profile(Reaction ~ Days + (1 | Subject), data = lme4::sleepstudy, log_theta = grid)
    expect_gte(fit$loglik, best - 1e-8)
    expect_false(fit$at_end)
  }
  expect_warning(end <- lmm_profile(Reaction ~ Days + (1 | Subject), data = lme4::sleepstudy,
                                    log_theta = c(-5, -4, -3), refine = FALSE),
                 "end of the grid")
  expect_identical(end$theta, exp(-3))
  expect_output(print(end), "end of the grid")
  # An empty grid is the model without random intercept, refined or not.
  none <- lmm_profile(Reaction ~ Days + (1 | Subject), data = lme4::sleepstudy,
                      log_theta = numeric(0))
  expect_identical(none$theta, 0)
  expect_equal(none$loglik, as.numeric(logLik(lm(Reaction ~ Days, data = lme4::sleepstudy))),
               tolerance = 1e-10)
})

test_that("a boundary optimum is theta = 0, as lmer's singular fit", {
  skip_if_not_installed("lme4")
  set.seed(8)
  d <- data.frame(g = factor(rep(1:10, each = 4)), x = rnorm(40))
  d$y <- 1 + d$x + rnorm(40)
  d$y <- d$y - ave(d$y, d$g) + mean(d$y)  # no variation between groups
  mer <- suppressMessages(lme4::lmer(y ~ x + (1 | g), data = d, REML = FALSE))
  expect_equal(lme4::getME(mer, "theta")[[1]], 0)
  fit <- lmm_profile(y ~ x + (1 | g), data = d)
  expect_identical(fit$theta, 0)
  expect_gte(fit$loglik, as.numeric(logLik(mer)) - 1e-8)
  expect_output(print(fit), "optimum is at theta = 0")
})

test_that("data the model cannot use get lmer's answers, with a reason", {
  skip_if_not_installed("lme4")
  # Every group a single row: theta is not identifiable (lmer refuses).
  d <- data.frame(y = mtcars$mpg, x = mtcars$wt, g = factor(seq_len(32)))
  expect_error(lme4::lmer(y ~ x + (1 | g), data = d, REML = FALSE), "number of levels")
  expect_warning(fit <- lmm_profile(y ~ x + (1 | g), data = d), "not identifiable")
  expect_false(fit$identifiable)
  expect_identical(fit$theta, 0)
  expect_equal(fit$loglik, as.numeric(logLik(lm(y ~ x, data = d))), tolerance = 1e-10)
  expect_output(print(fit), "not identifiable")
  # One group: not fitted, and says why.
  one <- lmm_profile(mpg ~ wt + (1 | am), data = mtcars, subset = am == 1)
  expect_false(one$ok)
  expect_identical(one$reason, "fewer than 2 groups")
  expect_output(print(one), "model could not be fitted.*fewer than 2 groups")
  expect_error(fixef(lmm_profile(mpg ~ wt + (1 | am), data = mtcars, subset = am == 1)), NA)
  expect_error(ranef(one), "fewer than 2 groups")
  # X'X overflows: the true reason, not a count.
  big <- lmm_profile(cbind(1, c(1, 2, 3, 4, 5, 6) * 1e200), c(1, 3, 2, 5, 4, 6),
                     group = c(1, 1, 2, 2, 3, 3))
  expect_identical(big$reason, "X'X not positive definite (overflow or scaling)")
})

test_that("aliased fixed-effect columns are dropped as lmer drops them", {
  skip_if_not_installed("lme4")
  d <- ChickWeight
  d$Time2 <- 2 * d$Time
  expect_message(fit <- lmm_profile(weight ~ Time + Time2 + Diet + (1 | Chick), data = d),
                 "rank deficient so dropping 1 column / coefficient")
  mer <- suppressMessages(lme4::lmer(weight ~ Time + Time2 + Diet + (1 | Chick), data = d,
                                     REML = FALSE))
  expect_identical(names(fixef(fit)), names(lme4::fixef(mer)))
  expect_equal(fixef(fit), lme4::fixef(mer), tolerance = 1e-6)
  expect_identical(names(fixef(fit, add.dropped = TRUE)), names(lme4::fixef(mer, add.dropped = TRUE)))
  expect_true(is.na(coef(fit)[["Time2"]]))
  expect_gte(fit$loglik, as.numeric(logLik(mer)) - 1e-8)
  expect_identical(attr(logLik(fit), "df"), attr(logLik(mer), "df"))
  expect_output(print(fit), "aliased column dropped: Time2")
  # Sorted data whose first rows miss levels still keep every column.
  expect_silent(lmm_profile(weight ~ Time * Diet + (1 | Chick), data = ChickWeight))
  # Two aliased columns, matrix interface.
  x <- cbind(1, ChickWeight$Time, 0, ChickWeight$Time * 3)
  expect_message(m <- lmm_profile(x, ChickWeight$weight, ChickWeight$Chick),
                 "dropping 2 columns / coefficients")
  expect_identical(which(!m$aliased), c(x1 = 1L, x2 = 2L))
  expect_identical(coef(m), c(x1 = m$beta[1], x2 = m$beta[2], x3 = NA, x4 = NA))
})

test_that("offsets are subtracted before the fit and added to fitted values", {
  skip_if_not_installed("lme4")
  f <- weight ~ Time + offset(2 * Time) + (1 | Chick)
  fit <- lmm_profile(f, data = ChickWeight)
  mer <- lme4::lmer(f, data = ChickWeight, REML = FALSE)
  expect_gte(fit$loglik, as.numeric(logLik(mer)) - 1e-8)
  expect_equal(fitted(fit), fitted(mer), tolerance = 1e-6)
  nd <- data.frame(Time = c(0, 10, 21), Chick = c("1", "2", "new"))
  expect_equal(predict(fit, nd), predict(mer, nd, allow.new.levels = TRUE), tolerance = 1e-6)
  with_arg <- lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight, offset = 2 * Time)
  expect_equal(with_arg$loglik, fit$loglik, tolerance = 1e-12)
  expect_equal(predict(with_arg, nd), predict(fit, nd), tolerance = 1e-10)
})

test_that("bad arguments are refused by name", {
  expect_error(lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight, refine = NA),
               "`refine` must be TRUE or FALSE")
  expect_error(lmm_profile(weight ~ Time + (1 | Chick), data = ChickWeight, REML = "yes"),
               "`REML` must be TRUE or FALSE")
})

test_that("a grouping a:b is lme4's interaction of the factors, and a/b is refused", {
  skip_if_not_installed("lme4")
  d <- lme4::sleepstudy
  d$late <- d$Days > 4
  d$half <- factor(d$Days %% 2)
  d$Subj <- as.character(d$Subject)
  formulas <- list(Reaction ~ Days + (1 | Subject:late),
                   Reaction ~ Days + (1 | late:Subject),
                   Reaction ~ Days + (1 | Subject:late:half),
                   Reaction ~ Days + (1 | Subj:half))
  for (f in formulas) {
    info <- deparse(f)
    fit <- lmm_profile(f, data = d)
    mer <- lme4::lmer(f, data = d, REML = FALSE)
    expect_gte(fit$loglik, as.numeric(logLik(mer)) - 1e-8)
    expect_equal(fit$loglik, as.numeric(logLik(mer)), tolerance = 1e-8, info = info)
    expect_identical(names(ranef(fit)), names(lme4::ranef(mer)), info = info)
    expect_identical(rownames(ranef(fit)[[1]]), rownames(lme4::ranef(mer)[[1]]), info = info)
    nd <- d[c(1, 55, 130), ]
    nd$Days <- c(2.5, 0, 11)
    expect_equal(predict(fit, nd), predict(mer, nd), tolerance = 1e-6, info = info)
  }
  # The same grouping given as the `group` argument.
  by_arg <- lmm_profile(Reaction ~ Days, data = d, group = Subject:late)
  expect_equal(by_arg$loglik, lmm_profile(formulas[[1]], data = d)$loglik, tolerance = 1e-12)
  expect_identical(by_arg$n_groups, 36L)
  expect_error(lmm_profile(Reaction ~ Days + (1 | Subject/late), data = d),
               "nested grouping.*\\(1 \\| Subject\\) \\+ \\(1 \\| Subject:late\\)")
})

test_that("a response the fixed effects fit exactly is not fitted, and says why", {
  d <- ChickWeight
  responses <- list(constant = rep(7, nrow(d)), linear = 3 - 2 * d$Time,
                    zero = numeric(nrow(d)), factor_means = c(10, 20, 30, 40)[d$Diet])
  for (name in names(responses)) {
    d$r <- responses[[name]]
    for (reml in c(FALSE, TRUE)) {
      fit <- lmm_profile(r ~ Time + Diet + (1 | Chick), data = d, REML = reml)
      expect_false(fit$ok, info = name)
      expect_identical(fit$reason, "the fixed effects fit the response exactly (no residual variance)",
                       info = name)
    }
  }
  expect_output(print(fit), "could not be fitted.*\n.*fit the response exactly")
  # A response on a tiny scale is no exact fit.
  d$r <- d$weight * 1e-9
  tiny <- lmm_profile(r ~ Time + (1 | Chick), data = d)
  expect_equal(tiny$theta, lmm_profile(weight ~ Time + (1 | Chick), data = d)$theta,
               tolerance = 1e-6)
})

test_that("a fit whose groups all have one row says that theta was not searched", {
  d <- data.frame(y = mtcars$mpg, x = mtcars$wt, g = factor(seq_len(32)))
  fit <- suppressWarnings(lmm_profile(y ~ x + (1 | g), data = d))
  out <- capture.output(print(fit))
  expect_true(any(grepl("not searched", out)))
  expect_false(any(grepl("refined|grid values", out)))
})
