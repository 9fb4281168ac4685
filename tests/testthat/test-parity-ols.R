# Least-squares fits against lm() where a careful lm user found them to
# differ.

test_that("rstandard() takes lm's types, and influence pieces as lm's methods do", {
  d <- warpbreaks
  d$breaks[c(4, 20)] <- NA
  for (action in list(na.omit, na.exclude)) {
    fit <- ols_fit(breaks ~ wool * tension, data = d, na.action = action)
    ref <- lm(breaks ~ wool * tension, data = d, na.action = action)
    expect_equal(rstandard(fit, type = "predictive"), rstandard(ref, type = "predictive"),
                 tolerance = 1e-10)
    expect_equal(rstandard(fit), rstandard(ref), tolerance = 1e-10)
    expect_equal(rstandard(fit, sd = 2), rstandard(ref, sd = 2), tolerance = 1e-10)
    infl <- influence(fit, do.coef = FALSE)
    expect_equal(cooks.distance(fit, infl), cooks.distance(ref), tolerance = 1e-10)
    expect_equal(hatvalues(fit, infl), hatvalues(ref), tolerance = 1e-10)
  }
  fit <- ols_fit(breaks ~ wool * tension, data = warpbreaks)
  expect_equal(rstandard(fit, type = "predictive"),
               rstandard(lm(breaks ~ wool * tension, data = warpbreaks), type = "predictive"),
               tolerance = 1e-10)
  expect_error(rstandard(fit, type = "jackknife"), "should be one of")
  w <- ols_fit(mpg ~ wt, data = mtcars, weights = cyl)
  wr <- lm(mpg ~ wt, data = mtcars, weights = cyl)
  expect_equal(rstandard(w, type = "predictive"), rstandard(wr, type = "predictive"),
               tolerance = 1e-10)
  expect_equal(coef(ols_fit(mpg ~ wt + I(2 * wt), data = mtcars), complete = FALSE),
               coef(lm(mpg ~ wt + I(2 * wt), data = mtcars), complete = FALSE),
               tolerance = 1e-10)
})

test_that("the methods refuse arguments they do not have", {
  fit <- ols_fit(mpg ~ wt, data = mtcars)
  calls <- list(
    rstandard = function() rstandard(fit, kind = "predictive"),
    hatvalues = function() hatvalues(fit, foo = 1),
    cooks.distance = function() cooks.distance(fit, foo = 1),
    coef = function() coef(fit, foo = 1),
    vcov = function() vcov(fit, foo = 1),
    confint = function() confint(fit, levl = 0.9)
  )
  for (k in names(calls)) {
    expect_error(calls[[k]](), sprintf("^%s\\(\\) has no argument", k), info = k)
  }
})

test_that("print() shows summary.lm's R-squared and F-test and lm's AIC", {
  cases <- list(
    no_intercept = list(mpg ~ wt + hp - 1, mtcars),
    intercept = list(mpg ~ wt + hp, mtcars),
    weighted = list(mpg ~ wt, mtcars, quote(cyl))
  )
  for (k in names(cases)) {
    cs <- cases[[k]]
    fit <- if (length(cs) == 3L) ols_fit(cs[[1]], data = cs[[2]], weights = cyl) else
      ols_fit(cs[[1]], data = cs[[2]])
    ref <- if (length(cs) == 3L) lm(cs[[1]], data = cs[[2]], weights = cyl) else
      lm(cs[[1]], data = cs[[2]])
    s <- summary(ref)
    out <- capture.output(print(fit))
    expect_true(any(grepl(paste0("R-squared: ", format(signif(s$r.squared, 4))), out,
                          fixed = TRUE)), info = k)
    expect_true(any(grepl(paste("F-statistic:", format(signif(s$fstatistic[1], 4))), out,
                          fixed = TRUE)), info = k)
    expect_true(any(grepl(paste("AIC:", format(signif(AIC(ref), 4))), out, fixed = TRUE)),
                info = k)
  }
  expect_true(any(grepl("R-squared: 0.7264", capture.output(ols_fit(mpg ~ wt + hp - 1, mtcars)))))
  out <- capture.output(ols_fit(mpg ~ 1, data = mtcars))
  expect_true(any(grepl("not available (intercept-only model)", out, fixed = TRUE)))
})

test_that("the batch's table gives summary.lm's R-squared and p-value and lm's AIC", {
  d <- ChickWeight[ChickWeight$Chick %in% c("1", "2", "3"), ]
  for (f in list(weight ~ Time, weight ~ Time - 1)) {
    b <- ols_fit_batch(f, data = d, group = "Chick")
    tab <- as.data.frame(b)
    for (i in seq_len(nrow(tab))) {
      ref <- lm(f, data = d[d$Chick == tab$group[i], ])
      s <- summary(ref)
      expect_equal(tab$r_squared[i], s$r.squared, tolerance = 1e-10)
      expect_equal(tab$p_value[i], unname(pf(s$fstatistic[1], s$fstatistic[2], s$fstatistic[3],
                                             lower.tail = FALSE)), tolerance = 1e-8)
      expect_equal(tab$aic[i], AIC(ref), tolerance = 1e-10)
    }
    out <- capture.output(print(b))
    expect_true(any(grepl(format(signif(tab$aic[1], 4)), out, fixed = TRUE)))
  }
})

test_that("a formula given as a string fits as the formula, as lm() takes it", {
  fits <- lapply(c("mpg ~ wt", "mpg ~ wt + hp"), ols_fit, data = mtcars)
  refs <- lapply(c("mpg ~ wt", "mpg ~ wt + hp"), lm, data = mtcars)
  for (i in 1:2) expect_equal(coef(fits[[i]]), coef(refs[[i]]), tolerance = 1e-10)
  expect_identical(deparse(fits[[2]]$call), "ols_fit(formula = mpg ~ wt + hp, data = mtcars)")
  expect_equal(coef(update(fits[[1]], . ~ . + qsec)), coef(lm(mpg ~ wt + qsec, mtcars)),
               tolerance = 1e-10)
  expect_equal(coef(ols_fit_batch("weight ~ Time", data = ChickWeight, group = "Chick")),
               coef(ols_fit_batch(weight ~ Time, data = ChickWeight, group = "Chick")))
  mcycle <- MASS::mcycle
  expect_equal(coef(pls_gcv("accel ~ pspline_basis(times)", data = mcycle)),
               coef(pls_gcv(accel ~ pspline_basis(times), data = mcycle)))
  expect_equal(fixef(lmm_profile("distance ~ age + (1 | Subject)", data = nlme::Orthodont)),
               fixef(lmm_profile(distance ~ age + (1 | Subject), data = nlme::Orthodont)))
  expect_error(ols_fit(c("y ~ x", "y ~ z"), data = mtcars), "must be one formula")
  expect_error(ols_fit("mpg + wt", data = mtcars), "is not a model formula")
})

test_that("fits with one residual degree of freedom or none are lm's", {
  cases <- list(
    one_df = list(y ~ x, data.frame(x = 1:3, y = c(1, 3, 2))),
    exact = list(y ~ x, data.frame(x = 1:2, y = c(1, 3))),
    exact_three = list(y ~ x + I(x^2), data.frame(x = 1:3, y = c(1, 3, 2))),
    aliased_one_df = list(y ~ x + I(2 * x), data.frame(x = 1:3, y = c(1, 3, 2))),
    no_intercept = list(y ~ x - 1, data.frame(x = c(1, 3), y = c(1, 2))),
    weighted = list(y ~ x, data.frame(x = 1:4, y = c(1, 3, 2, 5), w = c(1, 2, 0, 1)))
  )
  methods <- list(
    coef = coef, vcov = vcov, confint = confint, fitted = fitted, residuals = residuals,
    logLik = function(m) as.numeric(logLik(m)), AIC = AIC, deviance = deviance,
    df.residual = df.residual, nobs = nobs,
    table = function(m) summary(m)$coefficients,
    sigma = function(m) summary(m)$sigma,
    r.squared = function(m) summary(m)$r.squared,
    predict = function(m) predict(m, newdata = data.frame(x = 5), se.fit = TRUE)[1:3]
  )
  for (k in names(cases)) {
    cs <- cases[[k]]
    w <- if (k == "weighted") cs[[2]]$w
    fit <- ols_fit(cs[[1]], data = cs[[2]], weights = w)
    ref <- lm(cs[[1]], data = cs[[2]], weights = w)
    expect_true(fit$ok, info = k)
    for (m in names(methods)) {
      expect_equal(suppressWarnings(methods[[m]](fit)), suppressWarnings(methods[[m]](ref)),
                   tolerance = 1e-10, info = paste(k, m))
    }
  }
  fit <- ols_fit(y ~ x, data.frame(x = 1:3, y = c(1, 3, 2)))
  expect_equal(fit$aic, AIC(lm(y ~ x, data.frame(x = 1:3, y = c(1, 3, 2)))) - 2,
               tolerance = 1e-12)
  expect_equal(fit$p_value, 2 / 3, tolerance = 1e-12)
  # The matrix method too.
  m <- ols_fit(cbind(1, 1:3), c(1, 3, 2))
  expect_equal(unname(coef(m)), c(1, 0.5), tolerance = 1e-12)
  expect_equal(m$rss, 1.5, tolerance = 1e-12)
})

test_that("groups of p or p + 1 rows are fitted in a batch as lmList fits them", {
  early <- ChickWeight[ChickWeight$Time <= 4, ]
  b <- ols_fit_batch(weight ~ Time, data = early, group = "Chick")
  ref <- nlme::lmList(weight ~ Time | Chick, data = early)
  tab <- as.data.frame(b)
  expect_true(all(tab$ok))
  expect_identical(sum(tab$n == 3L), 49L)
  cf <- as.matrix(coef(ref))
  expect_equal(coef(b)[rownames(cf), ], cf, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(sigma(b)[names(ref)], vapply(ref, sigma, 1), tolerance = 1e-10)
  # The one chick with two rows by Time 4 is an exact fit.
  two <- tab$group[tab$n == 2L]
  expect_identical(tab$rss[tab$group %in% two], rep(0, length(two)))
  expect_equal(summary(b)$RSE, suppressWarnings(summary(ref))$RSE, tolerance = 1e-10)
})

test_that("alias() and dummy.coef() are those of lm", {
  d <- mtcars
  d$w <- d$cyl
  cases <- list(
    aliased = list(mpg ~ wt + I(2 * wt) + factor(cyl) + hp, NULL),
    two = list(mpg ~ wt + I(2 * wt) + hp + I(wt + hp), NULL),
    weighted = list(mpg ~ wt + I(2 * wt) + hp, quote(w)),
    none = list(mpg ~ wt + hp, NULL)
  )
  for (k in names(cases)) {
    f <- cases[[k]][[1]]
    w <- if (!is.null(cases[[k]][[2]])) d$w
    expect_equal(alias(ols_fit(f, data = d, weights = w)), alias(lm(f, data = d, weights = w)),
                 tolerance = 1e-10, info = k)
  }
  for (f in list(breaks ~ wool + tension, breaks ~ wool * tension, breaks ~ tension - 1)) {
    expect_equal(dummy.coef(ols_fit(f, data = warpbreaks)), dummy.coef(lm(f, data = warpbreaks)),
                 tolerance = 1e-10)
  }
})

test_that("qr(), effects(), kappa() and proj() are those of lm", {
  d <- mtcars
  d$wz <- d$cyl
  d$wz[5] <- 0
  d$mpg[3] <- NA
  cases <- list(
    plain = list(mpg ~ wt + hp, NULL, na.omit),
    aliased = list(mpg ~ wt + I(2 * wt) + factor(cyl) + hp, NULL, na.exclude),
    weighted = list(mpg ~ wt + I(2 * wt) + hp, d$cyl, na.omit),
    zero_weight = list(mpg ~ wt * hp, d$wz, na.exclude)
  )
  for (k in names(cases)) {
    cs <- cases[[k]]
    fit <- ols_fit(cs[[1]], data = d, weights = cs[[2]], na.action = cs[[3]])
    ref <- lm(cs[[1]], data = d, weights = cs[[2]], na.action = cs[[3]])
    expect_identical(qr(fit), qr(ref), info = k)
    expect_identical(effects(fit), effects(ref), info = k)
    expect_identical(effects(fit, set.sign = TRUE), effects(ref, set.sign = TRUE), info = k)
    expect_identical(kappa(fit), kappa(ref), info = k)
    expect_identical(kappa(fit, exact = TRUE), kappa(ref, exact = TRUE), info = k)
    # lm's proj() cannot take rows of weight zero.
    if (k != "zero_weight") {
      expect_equal(proj(fit), proj(ref), tolerance = 1e-12, info = k)
      expect_equal(proj(fit, onedf = TRUE), proj(ref, onedf = TRUE), tolerance = 1e-12, info = k)
    }
  }
  x <- cbind(1, mtcars$wt, 2 * mtcars$wt)
  ref <- lm.fit(x, mtcars$mpg)
  expect_identical(unname(unclass(effects(ols_fit(x, mtcars$mpg)))), unname(ref$effects))
  expect_identical(qr(ols_fit(x, mtcars$mpg))$pivot, ref$qr$pivot)
})
