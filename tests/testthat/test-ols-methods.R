# Every method of an ols_fit() against its lm() counterpart, over a table of
# formulas: factors, interactions, poly(), aliased columns, missing values
# with na.exclude, offsets, no intercept.

mtcars_na <- local({
  d <- mtcars
  d$wt[c(3, 17)] <- NA
  d$mpg[8] <- NA
  d
})

# Ordered factors (polynomial contrasts), character and logical predictors.
mtcars_kinds <- local({
  d <- mtcars
  d$gear_o <- ordered(d$gear)
  d$am_c <- ifelse(d$am == 1, "manual", "automatic")
  d$vs_l <- d$vs == 1
  d
})

ols_cases <- list(
  plain = list(mpg ~ wt + hp, mtcars, list()),
  factors = list(mpg ~ wt * factor(am) + factor(cyl), mtcars, list()),
  poly = list(mpg ~ poly(hp, 2) + wt, mtcars, list()),
  aliased_scaled = list(mpg ~ wt + I(2 * wt), mtcars, list()),
  aliased_dummy = list(mpg ~ factor(cyl) + I(cyl == 4) + qsec, mtcars, list()),
  na_exclude = list(mpg ~ wt + factor(gear), mtcars_na, list(na.action = na.exclude)),
  offset_term = list(mpg ~ wt + offset(hp / 50), mtcars, list(), I(mpg - hp / 50) ~ wt),
  offset_arg = list(mpg ~ wt + factor(vs), mtcars, list(offset = quote(qsec / 10)),
                    I(mpg - qsec / 10) ~ wt + factor(vs)),
  no_intercept = list(mpg ~ wt + hp - 1, mtcars, list()),
  intercept_only = list(mpg ~ 1, mtcars, list()),
  # The condition number of longley's design is 2e7: a solve through X'X
  # alone is 3e-8 away from lm's coefficients.
  ill_conditioned = list(Employed ~ ., longley, list()),
  kinds = list(mpg ~ wt + gear_o + am_c * vs_l, mtcars_kinds, list())
)

# With an offset, R-squared and the F-test describe what the model adds to
# the offset: those of the fit of the response less the offset (R 4.2's
# summary.lm() counts the offset among the fitted values).
reference_summary <- function(case, fits) {
  if (length(case) < 4L) return(summary(fits$lm))
  summary(lm(case[[4]], data = case[[2]]))
}

fit_both <- function(case) {
  args <- c(list(case[[1]], data = case[[2]]), case[[3]])
  list(ols = do.call(ols_fit, args), lm = do.call(lm, args))
}

newdata_for <- function(case) {
  nd <- case[[2]][c(1, 5, 9, 14, 16), ]
  if (is.null(nd$wt)) return(nd)
  nd$wt <- nd$wt + 0.25
  nd$hp <- nd$hp * 1.1
  nd$wt[2] <- if (identical(case[[3]]$na.action, na.exclude)) NA else nd$wt[2]
  nd
}

test_that("coefficients, covariance and intervals equal lm's", {
  for (name in names(ols_cases)) {
    fits <- fit_both(ols_cases[[name]])
    o <- fits$ols
    m <- fits$lm
    expect_equal(coef(o), coef(m), tolerance = 1e-10, info = name)
    expect_equal(vcov(o), vcov(m), tolerance = 1e-10, info = name)
    expect_equal(vcov(o, complete = FALSE), vcov(m, complete = FALSE), tolerance = 1e-10,
                 info = name)
    expect_equal(confint(o), confint(m), tolerance = 1e-10, info = name)
    expect_equal(confint(o, "wt", level = 0.9), confint(m, "wt", level = 0.9),
                 tolerance = 1e-10, info = name)
    expect_equal(o$p, m$rank, info = name)
    expect_equal(df.residual(o), df.residual(m), info = name)
  }
})

test_that("fitted values, residuals and predictions equal lm's", {
  for (name in names(ols_cases)) {
    case <- ols_cases[[name]]
    fits <- fit_both(case)
    o <- fits$ols
    m <- fits$lm
    expect_equal(fitted(o), fitted(m), tolerance = 1e-10, info = name)
    expect_equal(residuals(o), residuals(m), tolerance = 1e-10, info = name)
    expect_equal(predict(o), predict(m), tolerance = 1e-10, info = name)
    expect_equal(predict(o, se.fit = TRUE), predict(m, se.fit = TRUE), tolerance = 1e-10,
                 info = name)
    nd <- newdata_for(case)
    quiet <- function(e) suppressWarnings(e)
    for (interval in c("none", "confidence", "prediction")) {
      for (se in c(FALSE, TRUE)) {
        expect_equal(quiet(predict(o, nd, se.fit = se, interval = interval, level = 0.9)),
                     quiet(predict(m, nd, se.fit = se, interval = interval, level = 0.9)),
                     tolerance = 1e-10, info = paste(name, interval, se))
      }
    }
    # One new row: predict.lm() names its fit but not its standard error.
    expect_equal(quiet(predict(o, nd[3, ], se.fit = TRUE, interval = "confidence")),
                 quiet(predict(m, nd[3, ], se.fit = TRUE, interval = "confidence")),
                 tolerance = 1e-10, info = name)
    if (any(is.na(coef(m)))) {
      expect_warning(predict(o, nd), "rank-deficient", info = name)
    }
  }
})

# Weighted fits (one with rows of weight zero) for the methods that read
# the weights themselves.
wcars <- local({
  d <- mtcars_na
  d$w <- 1 / d$cyl
  d$wz <- ifelse(d$gear == 3 & d$carb > 2, 0, d$carb)
  d
})
weighted_cases <- list(
  weighted = list(mpg ~ wt + factor(cyl) + hp, wcars, list(weights = quote(w),
                                                              na.action = na.exclude)),
  zero_weights = list(mpg ~ wt * factor(am) + qsec, wcars, list(weights = quote(wz)))
)

test_that("predictions by term and partial residuals equal predict.lm's, so termplot() works", {
  quiet <- function(e) suppressWarnings(e)
  cases <- c(ols_cases, weighted_cases)
  for (name in names(cases)) {
    case <- cases[[name]]
    fits <- fit_both(case)
    o <- fits$ols
    m <- fits$lm
    expect_equal(predict(o, type = "terms"), predict(m, type = "terms"), tolerance = 1e-10,
                 info = name)
    expect_equal(residuals(o, type = "partial"), residuals(m, type = "partial"),
                 tolerance = 1e-10, info = name)
    nd <- newdata_for(case)
    for (interval in c("none", "confidence", "prediction")) {
      expect_equal(quiet(predict(o, nd, type = "terms", se.fit = TRUE, interval = interval,
                                 level = 0.9)),
                   quiet(predict(m, nd, type = "terms", se.fit = TRUE, interval = interval,
                                 level = 0.9)),
                   tolerance = 1e-10, info = paste(name, interval))
    }
    expect_equal(quiet(predict(o, type = "terms", interval = "confidence")),
                 quiet(predict(m, type = "terms", interval = "confidence")),
                 tolerance = 1e-10, info = name)
    tl <- attr(terms(m), "term.labels")
    if (length(tl)) {
      expect_equal(predict(o, type = "terms", terms = tl[1L], se.fit = TRUE),
                   predict(m, type = "terms", terms = tl[1L], se.fit = TRUE),
                   tolerance = 1e-10, info = name)
    }
  }
  fit <- ols_fit(mpg ~ wt + factor(cyl) + poly(hp, 2), data = mtcars)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(termplot(fit, partial.resid = TRUE, se = TRUE, plot = TRUE))
  expect_error(predict(ols_fit(cbind(1, mtcars$wt), mtcars$mpg), type = "terms"),
               "needs a formula fit")
})

test_that("drop1() and add1() give lm's tables with every test", {
  skip_if_quick()
  cases <- c(ols_cases, weighted_cases)
  for (name in names(cases)) {
    fits <- fit_both(cases[[name]])
    o <- fits$ols
    m <- fits$lm
    if (!length(attr(terms(m), "term.labels"))) next
    for (test in c("none", "Chisq", "F")) {
      expect_equal(drop1(o, test = test), drop1(m, test = test), tolerance = 1e-10,
                   info = paste(name, test))
      expect_equal(drop1(o, scale = 4, test = test), drop1(m, scale = 4, test = test),
                   tolerance = 1e-10, info = paste(name, test))
    }
  }
  add_cases <- list(
    list(mpg ~ wt, ~ . + hp + factor(cyl) + qsec, mtcars, list()),
    list(mpg ~ wt + factor(am), ~ . + wt:factor(am) + I(2 * wt), mtcars, list()),
    list(mpg ~ wt, ~ . + qsec + gear, wcars, list(weights = quote(wz))),
    # hp's missing values leave rows out of every fit of the table, with lm's warning.
    list(mpg ~ wt, ~ . + hp + qsec, local({ d <- wcars; d$hp[c(2, 30)] <- NA; d }),
         list(na.action = na.exclude))
  )
  for (i in seq_along(add_cases)) {
    case <- add_cases[[i]]
    fits <- fit_both(list(case[[1]], case[[3]], case[[4]]))
    for (test in c("none", "Chisq", "F")) {
      expect_equal(suppressWarnings(add1(fits$ols, case[[2]], test = test)),
                   suppressWarnings(add1(fits$lm, case[[2]], test = test)),
                   tolerance = 1e-10, info = paste(i, test))
    }
    expect_equal(suppressWarnings(add1(fits$ols, case[[2]], scale = 3)),
                 suppressWarnings(add1(fits$lm, case[[2]], scale = 3)),
                 tolerance = 1e-10, info = i)
  }
  d <- local({ d <- mtcars; d$hp[2] <- NA; d })
  expect_warning(add1(ols_fit(mpg ~ wt, data = d), ~ . + hp), "using the 31/32 rows")
  o <- ols_fit(mpg ~ wt + hp + qsec, data = mtcars)
  expect_equal(drop1(o, ~ hp + qsec, test = "F"),
               drop1(lm(mpg ~ wt + hp + qsec, data = mtcars), ~ hp + qsec, test = "F"),
               tolerance = 1e-10)
  expect_error(drop1(o, "cyl"), "not a subset")
  expect_error(add1(o), "no terms in `scope`")
})

# The points each panel of plot.lm() draws, in order, through its `panel`.
plotted_points <- function(fit, which) {
  pts <- list()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plot(fit, which = which, ask = FALSE,
       panel = function(x, y, ...) pts[[length(pts) + 1L]] <<- list(x = x, y = y))
  # lm's Cook's distances of a weighted fit under na.exclude lose the names
  # of the rows left out; the points are what counts.
  lapply(pts, lapply, unname)
}

test_that("plot() draws lm's diagnostic plots from the same points", {
  aliased <- list(mpg ~ factor(cyl) + I(cyl == 4) + qsec, mtcars, list())
  cases <- c(ols_cases[c("plain", "na_exclude", "aliased_dummy", "offset_arg",
                         "ill_conditioned")], weighted_cases)
  for (name in names(cases)) {
    fits <- fit_both(cases[[name]])
    expect_equal(plotted_points(fits$ols, 1:6), plotted_points(fits$lm, 1:6),
                 tolerance = 1e-10, info = name)
    grDevices::pdf(NULL)
    expect_silent(plot(fits$ols))
    grDevices::dev.off()
  }
  # A design of constant leverage: residuals against factor levels, as for lm.
  o <- ols_fit(mpg ~ factor(cyl), data = mtcars[c(1:7, 15:21, 25:31), ])
  m <- lm(mpg ~ factor(cyl), data = mtcars[c(1:7, 15:21, 25:31), ])
  expect_equal(plotted_points(o, 5), plotted_points(m, 5), tolerance = 1e-10)
  expect_error(plot(ols_fit(cbind(1, 1:4), c(1, 2, 4, 3) * 1e200)), "could not be fitted")
})

test_that("likelihood, information criteria, sums of squares and influence equal lm's", {
  skip_if_quick()
  for (name in names(ols_cases)) {
    fits <- fit_both(ols_cases[[name]])
    o <- fits$ols
    m <- fits$lm
    expect_equal(logLik(o), logLik(m), tolerance = 1e-10, info = name)
    if (m$rank > 0L) {
      expect_equal(logLik(o, REML = TRUE), logLik(m, REML = TRUE), tolerance = 1e-10, info = name)
    }
    expect_equal(AIC(o), AIC(m), tolerance = 1e-10, info = name)
    expect_equal(BIC(o), BIC(m), tolerance = 1e-10, info = name)
    expect_equal(o$aic, AIC(m) - 2, tolerance = 1e-10, info = name)
    expect_identical(nobs(o), nobs(m), info = name)
    expect_equal(deviance(o), deviance(m), tolerance = 1e-10, info = name)
    expect_equal(sigma(o), sigma(m), tolerance = 1e-10, info = name)
    expect_equal(hatvalues(o), hatvalues(m), tolerance = 1e-10, info = name)
    expect_equal(cooks.distance(o), cooks.distance(m), tolerance = 1e-10, info = name)
    expect_equal(rstandard(o), rstandard(m), tolerance = 1e-10, info = name)
    expect_equal(rstudent(o), rstudent(m), tolerance = 1e-10, info = name)
    expect_equal(influence(o), influence(m), tolerance = 1e-10, info = name)
    expect_equal(influence(o, do.coef = FALSE)[c("hat", "sigma", "wt.res")],
                 influence(m, do.coef = FALSE)[c("hat", "sigma", "wt.res")],
                 tolerance = 1e-10, info = name)
    expect_equal(dfbeta(o), dfbeta(m), tolerance = 1e-10, info = name)
    expect_equal(dfbetas(o), dfbetas(m), tolerance = 1e-10, info = name)
    expect_equal(dffits(o, infl = influence(o)), dffits(m), tolerance = 1e-10, info = name)
    expect_equal(extractAIC(o), extractAIC(m), tolerance = 1e-10, info = name)
    expect_equal(extractAIC(o, scale = 4, k = log(nobs(m))),
                 extractAIC(m, scale = 4, k = log(nobs(m))), tolerance = 1e-10, info = name)
    expect_identical(variable.names(o), variable.names(m), info = name)
    expect_identical(variable.names(o, full = TRUE), variable.names(m, full = TRUE), info = name)
    expect_identical(case.names(o), case.names(m), info = name)
    for (type in c("deviance", "pearson")) {
      expect_equal(residuals(o, type = type), residuals(m, type = type), tolerance = 1e-10,
                   info = paste(name, type))
    }
  }
})

test_that("drop1(), add1() and step() work through extractAIC() as for lm", {
  aq <- na.omit(airquality)
  o <- ols_fit(Ozone ~ Solar.R + Wind + Temp + Month + Day, data = aq)
  m <- lm(Ozone ~ Solar.R + Wind + Temp + Month + Day, data = aq)
  expect_equal(drop1(o, test = "Chisq")[c("Df", "AIC", "Pr(>Chi)")],
               drop1(m, test = "Chisq")[c("Df", "AIC", "Pr(>Chi)")], tolerance = 1e-10)
  small <- ols_fit(Ozone ~ Wind, data = aq)
  expect_equal(add1(small, ~ . + Temp + Solar.R)[c("Df", "AIC")],
               add1(lm(Ozone ~ Wind, data = aq), ~ . + Temp + Solar.R)[c("Df", "AIC")],
               tolerance = 1e-10)
  so <- step(o, trace = 0)
  sm <- step(m, trace = 0)
  expect_equal(formula(so), formula(sm))
  expect_equal(coef(so), coef(sm), tolerance = 1e-10)
})

test_that("a constant response gets lm's zero slope, not rounding dressed as an effect", {
  d <- mtcars
  d$y <- 5
  fit <- ols_fit(y ~ wt, data = d)
  expect_equal(unname(coef(fit)[1]), 5, tolerance = 1e-14)
  expect_lt(abs(coef(fit)[[2]]), 1e-15)
  expect_gt(coef(summary(fit))[2, 4], 0.05)
})

test_that("summary gives summary.lm's table and statistics, and prints as it does", {
  keep <- c("coefficients", "aliased", "sigma", "df", "cov.unscaled", "residuals", "na.action")
  overall <- c("r.squared", "adj.r.squared", "fstatistic")
  for (name in names(ols_cases)) {
    fits <- fit_both(ols_cases[[name]])
    so <- summary(fits$ols, correlation = TRUE)
    sm <- summary(fits$lm, correlation = TRUE)
    expect_s3_class(so, "summary.lm")
    expect_equal(so[keep], sm[keep], tolerance = 1e-10, info = name)
    expect_equal(so[overall], reference_summary(ols_cases[[name]], fits)[overall],
                 tolerance = 1e-10, info = name)
    if (length(ols_cases[[name]]) == 4L) next
    expect_equal(so$correlation, sm$correlation, tolerance = 1e-10, info = name)
    expect_equal(coef(so), coef(sm), tolerance = 1e-10, info = name)
    # The printed table is lm's, apart from the call.
    strip <- function(s) { s$call <- NULL; utils::capture.output(print(s)) }
    expect_identical(strip(so), strip(sm), info = name)
  }
})

test_that("anova gives anova.lm's tables, sequential and for nested fits", {
  for (name in names(ols_cases)) {
    fits <- fit_both(ols_cases[[name]])
    expect_equal(anova(fits$ols), anova(fits$lm), tolerance = 1e-10, info = name)
  }
  small <- ols_fit(mpg ~ wt, data = mtcars)
  mid <- ols_fit(mpg ~ wt + hp, data = mtcars)
  big <- ols_fit(mpg ~ wt + hp + factor(cyl) + I(2 * wt), data = mtcars)
  expect_equal(anova(small, mid, big),
               anova(lm(mpg ~ wt, data = mtcars), lm(mpg ~ wt + hp, data = mtcars),
                     lm(mpg ~ wt + hp + factor(cyl) + I(2 * wt), data = mtcars)),
               tolerance = 1e-10)
  expect_error(anova(small, ols_fit(mpg ~ wt, data = mtcars[-1, ])), "same size")
  expect_error(anova(small, lm(mpg ~ wt, data = mtcars)), "class \"lm\"")
  lms <- list(lm(mpg ~ wt, data = mtcars), lm(mpg ~ wt + hp, data = mtcars),
              lm(mpg ~ wt + hp + factor(cyl) + I(2 * wt), data = mtcars))
  for (test in c("F", "Chisq", "LRT", "Cp")) {
    expect_equal(anova(big, mid, small, test = test), anova(lms[[3]], lms[[2]], lms[[1]], test = test),
                 tolerance = 1e-10, info = test)
  }
  expect_equal(anova(small, big, test = NULL), anova(lms[[1]], lms[[3]], test = NULL),
               tolerance = 1e-10)
  expect_equal(anova(small, big, scale = 4), anova(lms[[1]], lms[[3]], scale = 4),
               tolerance = 1e-10)
  # A model of another response is left out, with lm's warning.
  other <- ols_fit(hp ~ wt, data = mtcars)
  expect_warning(a <- anova(small, other, mid), "response differs from model 1")
  expect_equal(a, anova(lms[[1]], lms[[2]]), tolerance = 1e-10)
  expect_warning(a <- anova(small, other), "response differs")
  expect_equal(a, anova(lms[[1]]), tolerance = 1e-10)
})

test_that("the model's pieces and update() are those of lm", {
  for (name in names(ols_cases)) {
    fits <- fit_both(ols_cases[[name]])
    o <- fits$ols
    m <- fits$lm
    expect_equal(model.matrix(o), model.matrix(m), info = name)
    expect_equal(model.frame(o), model.frame(m), info = name)
    expect_equal(formula(o), formula(m), info = name)
    expect_equal(terms(o), terms(m), info = name)
  }
  fit <- ols_fit(mpg ~ wt, data = mtcars)
  bigger <- update(fit, . ~ . + hp)
  expect_equal(coef(bigger), coef(lm(mpg ~ wt + hp, data = mtcars)), tolerance = 1e-10)
  expect_equal(formula(bigger), mpg ~ wt + hp)
})

test_that("a model of no columns answers as lm's does", {
  o <- ols_fit(mpg ~ 0, data = mtcars)
  m <- lm(mpg ~ 0, data = mtcars)
  expect_identical(coef(o), coef(m))
  expect_equal(vcov(o), vcov(m))
  expect_equal(fitted(o), fitted(m))
  expect_equal(residuals(o), residuals(m))
  expect_equal(logLik(o), logLik(m), tolerance = 1e-10)
  expect_equal(anova(o), anova(m), tolerance = 1e-10)
  strip <- function(s) { s$call <- NULL; utils::capture.output(print(s)) }
  expect_identical(strip(summary(o)), strip(summary(m)))
  expect_output(print(o), "No coefficients")
})

test_that("coefficients from the native solve match lm to 1e-10", {
  set.seed(11)
  x <- cbind(1, matrix(rnorm(4000), 1000, 4))
  y <- drop(x %*% c(1, -2, 0.5, 3, 0)) + rnorm(1000)
  expect_equal(unname(coef(ols_fit(x, y))), unname(coef(lm.fit(x, y))), tolerance = 1e-10)
})

test_that("the matrix method answers the methods that make sense for it", {
  X <- cbind(1, mtcars$wt, mtcars$hp, 2 * mtcars$wt)
  o <- ols_fit(X, mtcars$mpg)
  m <- lm(mpg ~ wt + hp + I(2 * wt), data = mtcars)
  expect_null(o$coefficients)
  expect_equal(unname(coef(o)), unname(coef(m)), tolerance = 1e-10)
  expect_identical(names(coef(o)), c("x1", "x2", "x3", "x4"))
  expect_equal(unname(vcov(o)), unname(vcov(m)), tolerance = 1e-10)
  expect_equal(unname(fitted(o)), unname(fitted(m)), tolerance = 1e-10)
  expect_equal(unname(residuals(o)), unname(residuals(m)), tolerance = 1e-10)
  expect_equal(logLik(o), logLik(m), tolerance = 1e-10)
  # A constant column counts as the intercept, as in the formula fit.
  so <- summary(o)
  sm <- summary(m)
  expect_equal(unname(so$coefficients), unname(sm$coefficients), tolerance = 1e-10)
  expect_equal(so[c("r.squared", "adj.r.squared", "sigma")],
               sm[c("r.squared", "adj.r.squared", "sigma")], tolerance = 1e-10)
  expect_equal(unname(so$fstatistic), unname(sm$fstatistic), tolerance = 1e-10)
  new <- data.frame(wt = mtcars$wt[1:4] * 1.1, hp = mtcars$hp[1:4] * 1.1)
  nd <- cbind(1, new$wt, new$hp, 2 * new$wt)
  expect_equal(unname(suppressWarnings(predict(o, nd, interval = "prediction"))),
               unname(suppressWarnings(predict(m, new, interval = "prediction"))),
               tolerance = 1e-10)
  expect_error(predict(o, X[, 1:3]), "the 4 columns of the design")
  small <- ols_fit(X[, 1:2], mtcars$mpg)
  expect_equal(anova(small, o)[["Pr(>F)"]],
               anova(lm(mpg ~ wt, data = mtcars), m)[["Pr(>F)"]], tolerance = 1e-10)
  a <- augment(o)
  expect_identical(names(a)[1:4], c("x1", "x2", "x3", "x4"))
  expect_equal(a$.hat, unname(hatvalues(m)), tolerance = 1e-10)
  expect_equal(a$.cooksd, unname(cooks.distance(m)), tolerance = 1e-10)
  expect_equal(tidy(o)$std.error, unname(c(coef(summary(m))[, 2], NA)), tolerance = 1e-10)
  expect_error(anova(o), "needs a formula fit")
  # update() replaces the response, as for lm, since the call names it.
  u <- update(o, y = mtcars$qsec)
  expect_null(u$weights)
  expect_equal(unname(coef(u)), unname(coef(lm(qsec ~ wt + hp + I(2 * wt), data = mtcars))),
               tolerance = 1e-10)
  expect_error(formula(o), "matrix method has no formula")
})

test_that("tidy, glance and augment give broom's columns and values", {
  skip_if_quick()
  skip_if_not_installed("broom")
  for (name in names(ols_cases)) {
    fits <- fit_both(ols_cases[[name]])
    o <- fits$ols
    m <- fits$lm
    expect_equal(as.data.frame(tidy(o, conf.int = TRUE, conf.level = 0.9)),
                 as.data.frame(broom::tidy(m, conf.int = TRUE, conf.level = 0.9)),
                 tolerance = 1e-10, info = name)
    go <- as.data.frame(glance(o))
    gm <- as.data.frame(broom::glance(m))
    overall <- c("r.squared", "adj.r.squared", "statistic", "p.value")
    if (length(ols_cases[[name]]) == 4L) {
      ref <- lm(ols_cases[[name]][[4]], data = ols_cases[[name]][[2]])
      gm[overall] <- as.data.frame(broom::glance(ref))[overall]
    }
    expect_equal(go, gm, tolerance = 1e-10, info = name)
    if (!identical(ols_cases[[name]][[3]]$na.action, na.exclude)) {
      ao <- as.data.frame(augment(o, se_fit = TRUE))
      am <- as.data.frame(broom::augment(m, se_fit = TRUE))
      expect_identical(names(ao), names(am), info = name)
      num <- vapply(am, is.numeric, NA) & !vapply(am, inherits, NA, "AsIs")
      expect_equal(ao[num], am[num], tolerance = 1e-10, info = name)
    }
    nd <- newdata_for(ols_cases[[name]])
    expect_equal(as.data.frame(suppressWarnings(augment(o, newdata = nd, interval = "confidence"))),
                 suppressWarnings(as.data.frame(broom::augment(m, newdata = nd,
                                                               interval = "confidence"))),
                 tolerance = 1e-10, info = name)
  }
  # broom's own generics find the methods.
  o <- ols_fit(mpg ~ wt, data = mtcars)
  expect_identical(broom::tidy(o), tidy(o))
})

test_that("with na.exclude, augment pads the original data as broom does", {
  skip_if_not_installed("broom")
  o <- ols_fit(mpg ~ wt + factor(gear), data = mtcars_na, na.action = na.exclude)
  m <- lm(mpg ~ wt + factor(gear), data = mtcars_na, na.action = na.exclude)
  a <- augment(o, data = mtcars_na)
  expect_identical(nrow(a), nrow(mtcars_na))
  expect_equal(a$.fitted, unname(fitted(m)), tolerance = 1e-10)
  expect_equal(a$.resid, unname(residuals(m)), tolerance = 1e-10)
  used <- !is.na(a$.fitted)
  expect_identical(used, unname(!is.na(fitted(m))))
  expect_equal(a$.hat[used], unname(hatvalues(m)[used]), tolerance = 1e-10)
  expect_equal(a$.cooksd[used], unname(cooks.distance(m)[used]), tolerance = 1e-10)
})

test_that("a fit that could not be made says why, and methods refuse it", {
  # Four rows for three coefficients: one residual degree of freedom, which
  # the routine does not fit and lm() does; fitted as lm() fits it.
  few <- ols_fit(mpg ~ wt + hp, data = mtcars[1:4, ])
  expect_true(few$ok)
  expect_equal(summary(few)$coefficients,
               summary(lm(mpg ~ wt + hp, data = mtcars[1:4, ]))$coefficients, tolerance = 1e-10)

  # Aliased columns do not count: three columns, rank two, four rows are enough.
  x4 <- data.frame(y = c(1, 3, 2, 5), u = 1:4)
  expect_true(ols_fit(y ~ u + I(2 * u), data = x4)$ok)

  # Squares that would overflow: the columns are scaled exactly before the
  # native call, and the fit is lm's.
  big <- ols_fit(cbind(1, mtcars$wt) * 1e155, mtcars$mpg)
  expect_true(big$ok)
  expect_equal(unname(coef(big)), unname(coef(lm(mtcars$mpg ~ 0 + I(cbind(1, mtcars$wt) * 1e155)))),
               tolerance = 1e-12)

  expect_error(ols_fit(cbind(1, c(1:5, Inf)), 1:6), "`x` has non-finite values")
  expect_error(ols_fit(cbind(1, 1:6), c(1:5, Inf)), "`y` has non-finite values")
  expect_error(predict(ols_fit(mpg ~ wt, data = mtcars), scale = 2), "no argument `scale`")
})
