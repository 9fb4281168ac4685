# Faults found by using the fits side by side with lm, lmList, gam and lmer.

test_that("print() of a fit without intercept shows the total its R-squared is about", {
  cases <- list(
    plain = list(formula = mpg ~ wt + hp - 1, weights = NULL, offset = NULL),
    weighted = list(formula = mpg ~ wt + hp - 1, weights = mtcars$qsec, offset = NULL),
    offset = list(formula = mpg ~ wt + hp - 1, weights = mtcars$qsec,
                  offset = log(mtcars$disp))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- ols_fit(cs$formula, data = mtcars, weights = cs$weights, offset = cs$offset)
    out <- capture.output(print(fit))
    line <- grep("otal sum of squares", out, value = TRUE)
    total <- as.numeric(sub(".*about zero: ", "", line))
    r2 <- summary(fit)$r.squared
    # The printed total and RSS give the printed R-squared back.
    expect_equal(1 - deviance(fit) / total, r2, tolerance = 1e-3, info = nm)
    expect_gt(total, deviance(fit))
  }
})

test_that("a batch without intercept lists the total its R-squared is about", {
  fb <- ols_fit_batch(mpg ~ wt + hp - 1 | cyl, data = mtcars)
  tab <- as.data.frame(fb, coefficients = FALSE)
  ref <- vapply(split(mtcars, mtcars$cyl), function(d) {
    s <- summary(lm(mpg ~ wt + hp - 1, data = d))
    c(r2 = s$r.squared, tss = sum(d$mpg^2))
  }, numeric(2))
  expect_equal(tab$r_squared, unname(ref["r2", ]), tolerance = 1e-10)
  expect_equal(tab$tss, unname(ref["tss", ]), tolerance = 1e-12)
  expect_equal(1 - tab$rss / tab$tss, tab$r_squared, tolerance = 1e-10)
  # With an intercept the total stays the one about the mean.
  tab1 <- as.data.frame(ols_fit_batch(mpg ~ wt | cyl, data = mtcars), coefficients = FALSE)
  tss1 <- vapply(split(mtcars$mpg, mtcars$cyl), function(v) sum((v - mean(v))^2), 1)
  expect_equal(tab1$tss, unname(tss1), tolerance = 1e-10)
})

test_that("a zero penalty leaves lambda arbitrary: no refinement, no grid-end warning", {
  mc <- MASS::mcycle
  fit <- expect_silent(pls_gcv(accel ~ times, data = mc, penalty = matrix(0, 2, 2)))
  ref <- lm(accel ~ times, data = mc)
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-10)
  expect_equal(fit$edf, 2, tolerance = 1e-10)
  expect_true(is.na(fit$at_end))
  expect_identical(fit$calls, 1L)
  expect_match(paste(capture.output(print(fit)), collapse = "\n"), "the penalty is zero")
  # It serves as the linear model nested in a smooth.
  smooth <- pls_gcv(accel ~ pspline_basis(times), data = mc)
  tab <- anova(fit, smooth)
  expect_equal(tab[["Resid. Dev"]][1], deviance(ref), tolerance = 1e-10)
})

test_that("simulate() of a mixed fit takes re.form as lme4's does", {
  skip_if_not_installed("lme4")
  ss <- lme4::sleepstudy
  fit <- lmm_profile(Reaction ~ Days + (1 | Subject), data = ss)
  ref <- lme4::lmer(Reaction ~ Days + (1 | Subject), data = ss, REML = FALSE)
  cases <- list(list(re.form = NA, use.u = FALSE), list(re.form = ~0, use.u = FALSE),
                list(re.form = NULL, use.u = TRUE), list(re.form = ~ (1 | Subject), use.u = TRUE))
  for (cs in cases) {
    got <- simulate(fit, nsim = 2, seed = 4, re.form = cs$re.form)
    expect_identical(unname(as.matrix(got)),
                     unname(as.matrix(simulate(fit, nsim = 2, seed = 4, use.u = cs$use.u))))
    expect_equal(unname(as.matrix(got)),
                 unname(as.matrix(simulate(ref, nsim = 2, seed = 4, re.form = cs$re.form))),
                 tolerance = 1e-5)
  }
  expect_error(simulate(fit, use.u = TRUE, re.form = NULL), "only one")
})

test_that("labels() gives the terms that kept a column, as for lm", {
  cases <- list(breaks ~ wool * tension, mpg ~ wt + I(2 * wt) + hp, mpg ~ 1, mpg ~ wt - 1)
  for (f in cases) {
    d <- if (identical(f[[2]], quote(breaks))) warpbreaks else mtcars
    expect_identical(labels(ols_fit(f, data = d)), labels(lm(f, data = d)))
  }
  X <- model.matrix(~ wt + hp, mtcars)
  expect_identical(labels(ols_fit(X, mtcars$mpg)), colnames(X))
})

test_that("anova() tests a matrix mixed fit against a matrix least-squares fit", {
  skip_if_not_installed("lme4")
  ss <- lme4::sleepstudy
  X <- cbind(1, ss$Days)
  ref <- anova(lme4::lmer(Reaction ~ Days + (1 | Subject), data = ss, REML = FALSE),
               lm(Reaction ~ Days, data = ss))
  for (reml in c(FALSE, TRUE)) {
    mixed <- lmm_profile(X, ss$Reaction, group = ss$Subject, REML = reml)
    tab <- if (reml) suppressMessages(anova(mixed, ols_fit(X, ss$Reaction))) else
      anova(mixed, ols_fit(X, ss$Reaction))
    expect_equal(tab$Chisq, ref$Chisq, tolerance = 1e-6)
    expect_match(attr(tab, "heading")[1], "ols_fit(x = X", fixed = TRUE)
  }
})

test_that("free columns that the smooths span are aliased, and the fit is the one without them", {
  mc <- MASS::mcycle
  cases <- list(list(accel ~ times + pspline_basis(times), "times"),
                list(accel ~ times + I(2 * times) + pspline_basis(times),
                     c("times", "I(2 * times)")),
                list(accel ~ times + pspline_basis(times) + pspline_basis(I(times^2)), "times"))
  for (cs in cases) {
    fit <- suppressWarnings(pls_gcv(cs[[1]], data = mc))
    expect_true(fit$ok)
    expect_identical(names(which(fit$aliased)), cs[[2]])
    without <- suppressWarnings(pls_gcv(update(cs[[1]], ~ . - times - I(2 * times)), data = mc))
    expect_identical(fitted(fit), fitted(without))
    expect_identical(fit$gcv, without$gcv)
  }
  # Smooths whose own free directions are aliased leave no column to drop.
  fit <- suppressWarnings(pls_gcv(accel ~ pspline_basis(times) + pspline_basis(times, nseg = 10),
                                  data = mc))
  expect_false(fit$ok)
  expect_match(fit$reason, "linearly dependent (aliased)", fixed = TRUE)
})

test_that("lmtest::waldtest() tests least-squares fits as it tests lm fits", {
  skip_if_not_installed("lmtest")
  skip_if_not_installed("sandwich")
  small <- ols_fit(mpg ~ wt, data = mtcars)
  big <- ols_fit(mpg ~ wt + hp + qsec, data = mtcars)
  lsmall <- lm(mpg ~ wt, data = mtcars)
  lbig <- lm(mpg ~ wt + hp + qsec, data = mtcars)
  strip <- function(tab) { attr(tab, "heading") <- NULL; as.data.frame(tab) }
  expect_equal(strip(lmtest::waldtest(small, big)), strip(lmtest::waldtest(lsmall, lbig)),
               tolerance = 1e-10)
  expect_equal(strip(lmtest::waldtest(small, big, vcov = sandwich::vcovHC)),
               strip(lmtest::waldtest(lsmall, lbig, vcov = sandwich::vcovHC)), tolerance = 1e-10)
  expect_equal(strip(lmtest::waldtest(big, test = "Chisq")),
               strip(lmtest::waldtest(lbig, test = "Chisq")), tolerance = 1e-10)
  expect_error(lmtest::waldtest(ols_fit(mpg ~ wt + I(2 * wt), data = mtcars)), "aliased")
})

test_that("labels() and waldtest() are registered, not only found from the namespace", {
  skip_if_not_installed("lmtest")
  loadNamespace("lmtest")
  # Looked up from the generics' own environments, which do not see the
  # package's namespace as the tests do.
  envs <- list(labels = baseenv(), waldtest = asNamespace("lmtest"))
  for (g in names(envs)) {
    expect_false(is.null(getS3method(g, "velquor_ols", optional = TRUE, envir = envs[[g]])),
                 info = g)
  }
})

test_that("tidy() of a mixed fit gives variances with scales = \"vcov\"", {
  skip_if_not_installed("lme4")
  fit <- lmm_profile(Reaction ~ Days + (1 | Subject), data = lme4::sleepstudy)
  ref <- as.data.frame(lme4::VarCorr(lme4::lmer(Reaction ~ Days + (1 | Subject),
                                                data = lme4::sleepstudy, REML = FALSE)))
  v <- tidy(fit, effects = "ran_pars", scales = "vcov")
  expect_identical(v$term, c("var__(Intercept)", "var__Observation"))
  expect_equal(v$estimate, ref$vcov, tolerance = 1e-6)
  expect_identical(tidy(fit, effects = "ran_pars", scales = "sdcor"),
                   tidy(fit, effects = "ran_pars"))
  expect_error(tidy(fit, scales = "bogus"))
})

test_that("a batch's intercept-only models have R-squared 0 and no F-test", {
  cases <- list(list(mpg ~ 1 | cyl, mpg ~ 1), list(mpg ~ I(0 * wt) | cyl, mpg ~ I(0 * wt)))
  for (cs in cases) {
    fb <- ols_fit_batch(cs[[1]], data = mtcars)
    tab <- as.data.frame(fb, coefficients = FALSE)
    gl <- glance(fb)
    ref <- vapply(split(mtcars, mtcars$cyl), function(d) {
      s <- summary(lm(cs[[2]], data = d))
      c(s$r.squared, s$adj.r.squared)
    }, numeric(2))
    expect_identical(tab$r_squared, unname(ref[1, ]))
    expect_true(all(is.na(tab$p_value)))
    expect_identical(gl$r.squared, unname(ref[1, ]))
    expect_equal(gl$adj.r.squared, unname(ref[2, ]))
    expect_true(all(is.na(gl$p.value)))
  }
})
