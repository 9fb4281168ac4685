# One model per group as nlme::lmList() and lm() on each group's rows give
# them: the group's own aliased columns, coefficients, standard errors,
# tidy()/glance(), missing groups and the reasons of models not fitted.

# lm() on the rows of one group, as lmList() fits it.
lm_group <- function(formula, data, rows) lm(formula, data = data[rows, , drop = FALSE])

expect_rel <- function(a, b, tol = 1e-10, ...) {
  expect_equal(unname(a), unname(b), tolerance = tol, ...)
}

test_that("the group may be a bare name, a column name, a variable holding one, or after |", {
  ref <- ols_fit_batch(weight ~ Time, data = ChickWeight, group = Chick)
  g <- "Chick"
  same <- list(
    ols_fit_batch(weight ~ Time, data = ChickWeight, group = "Chick"),
    ols_fit_batch(weight ~ Time, data = ChickWeight, group = g),
    ols_fit_batch(weight ~ Time | Chick, data = ChickWeight)
  )
  for (fit in same) {
    expect_identical(fit$stats, ref$stats)
    expect_identical(coef(fit), coef(ref))
  }
  expect_error(ols_fit_batch(weight ~ Time, data = ChickWeight, group = "Hen"),
               "`group` names no column of `data`")
  expect_error(ols_fit_batch(weight ~ Time | Chick, data = ChickWeight, group = Diet),
               "not both")
})

test_that("coef() and summary() agree with lmList() on ChickWeight", {
  skip_if_not_installed("nlme")
  fit <- ols_fit_batch(weight ~ Time | Chick, data = ChickWeight)
  ref <- nlme::lmList(weight ~ Time | Chick, data = ChickWeight)
  b <- coef(fit)
  expect_identical(dimnames(b), dimnames(coef(ref)))
  # Chick 18 has two weighings: an exact fit, as lmList() makes it (its
  # standard errors are NaN).
  fitted <- rownames(b) != "18"
  expect_rel(b, as.matrix(coef(ref)))
  s <- summary(fit)
  sr <- summary(ref)
  expect_rel(s$RSE, sr$RSE)
  expect_identical(s$df.residual, sum(sapply(ref, df.residual)))
  expect_rel(s$coefficients[fitted, , ], sr$coefficients[fitted, , ])
  expect_identical(dimnames(s$coefficients), dimnames(sr$coefficients))
  expect_rel(s$sigma[fitted], sr$sigma[fitted])
  expect_rel(s$r.squared[fitted], sr$r.squared[fitted])
  expect_output(print(s, n_rows = 3), "Residual standard error \\(pooled\\)")
  # Each model's own standard errors are those of summary(lm()).
  own <- summary(fit, pool = FALSE)$coefficients
  for (chick in c("1", "24", "50")) {
    expect_rel(own[chick, , ], t(coef(summary(lm_group(weight ~ Time, ChickWeight,
                                                           ChickWeight$Chick == chick)))))
  }
})

test_that("columns aliased within a group are dropped as lm() drops them", {
  # gear 4 is absent from the eight-cylinder cars; a variable constant
  # within a group is aliased with the intercept there.
  d <- mtcars
  d$flat <- ifelse(d$cyl == 6, 1, d$wt)
  d$twice <- ifelse(d$cyl == 4, 2 * d$qsec, d$hp)
  # Near-dependence on either side of lm()'s tolerance: 1e-9 of the norm is
  # aliased, 1e-5 is not.
  set.seed(4)
  noise <- rnorm(32)
  d$near <- d$qsec + ifelse(d$cyl == 8, 1e-9, 1e-5) * sqrt(sum(d$qsec^2)) * noise / sqrt(sum(noise^2))
  formulas <- list(mpg ~ wt + factor(gear), mpg ~ wt + flat, mpg ~ qsec + twice + wt,
                   mpg ~ qsec + near, mpg ~ wt + factor(gear) * am)
  for (f in formulas) {
    fit <- ols_fit_batch(f, data = d, group = cyl)
    df <- as.data.frame(fit)
    b <- coef(fit)
    for (k in c(4, 6, 8)) {
      ref <- lm_group(f, d, d$cyl == k)
      info <- paste(deparse(f), "cyl", k)
      row <- df[df$group == k, ]
      expect_identical(row$p, ref$rank, info = info)
      if (ref$df.residual < 2L) {
        expect_false(row$ok, info = info)
        next
      }
      expect_true(row$ok, info = info)
      expect_rel(row$rss, sum(residuals(ref)^2), info = info)
      cf <- coef(ref)
      expect_identical(is.na(b[as.character(k), names(cf)]), is.na(cf), info = info)
      # Near-dependent columns make the coefficients themselves ill-conditioned.
      if (!"near" %in% all.vars(f)) {
        expect_rel(b[as.character(k), names(cf)], cf, tol = 1e-8, info = info)
      }
    }
  }
})

test_that("`.` leaves the grouping variable out", {
  fit <- ols_fit_batch(weight ~ ., data = ChickWeight, group = Chick)
  expect_identical(colnames(coef(fit)), c("(Intercept)", "Time", "Diet2", "Diet3", "Diet4"))
  # The diet is constant within a chick: aliased with the intercept.
  expect_true(all(is.na(coef(fit)[, c("Diet2", "Diet3", "Diet4")])))
  for (chick in c("3", "33")) {
    ref <- lm_group(weight ~ Time, ChickWeight, ChickWeight$Chick == chick)
    expect_rel(coef(fit)[chick, names(coef(ref))], coef(ref))
  }
  expect_identical(coef(ols_fit_batch(weight ~ . | Chick, data = ChickWeight)), coef(fit))
})

test_that("offsets reach the coefficients", {
  fit <- ols_fit_batch(mpg ~ wt + offset(hp / 10), data = mtcars, group = cyl)
  for (k in c(4, 6, 8)) {
    expect_rel(coef(fit)[as.character(k), ],
               coef(lm(mpg ~ wt + offset(hp / 10), data = mtcars, subset = cyl == k)))
  }
})

test_that("tidy() and glance() give broom's columns with lm()'s values", {
  fits <- list(with = ols_fit_batch(weight ~ Time | Chick, data = ChickWeight),
               without = ols_fit_batch(weight ~ Time - 1 | Chick, data = ChickWeight))
  forms <- list(with = weight ~ Time, without = weight ~ Time - 1)
  for (kind in names(fits)) {
    fit <- fits[[kind]]
    td <- tidy(fit, conf.int = TRUE)
    gl <- glance(fit)
    expect_identical(names(td), c("group", "term", "estimate", "std.error", "statistic",
                                  "p.value", "conf.low", "conf.high"))
    expect_identical(names(gl), c("group", "r.squared", "adj.r.squared", "sigma", "statistic",
                                  "p.value", "df", "logLik", "AIC", "BIC", "deviance",
                                  "df.residual", "nobs"))
    expect_identical(nrow(gl), 50L)
    ref18 <- lm_group(forms[[kind]], ChickWeight, ChickWeight$Chick == "18")
    expect_equal(gl$deviance[gl$group == "18"], deviance(ref18), tolerance = 1e-10)
    expect_equal(td$estimate[td$group == "18"], unname(coef(ref18)), tolerance = 1e-10)
    for (chick in c("2", "35")) {
      ref <- lm_group(forms[[kind]], ChickWeight, ChickWeight$Chick == chick)
      s <- summary(ref)
      rows <- td[td$group == chick, ]
      expect_identical(rows$term, names(coef(ref)))
      expect_rel(as.matrix(rows[c("estimate", "std.error", "statistic", "p.value")]),
                 coef(s), info = kind)
      expect_rel(as.matrix(rows[c("conf.low", "conf.high")]), confint(ref), info = kind)
      g <- gl[gl$group == chick, ]
      fs <- s$fstatistic
      expect_rel(unlist(g[c("r.squared", "adj.r.squared", "sigma", "statistic", "p.value",
                            "logLik", "AIC", "BIC", "deviance")]),
                 c(s$r.squared, s$adj.r.squared, s$sigma, fs[[1]],
                   pf(fs[[1]], fs[[2]], fs[[3]], lower.tail = FALSE), logLik(ref),
                   AIC(ref), BIC(ref), deviance(ref)), info = kind)
      expect_equal(c(g$df, g$df.residual, g$nobs),
                   c(fs[[2]], df.residual(ref), nobs(ref)), info = kind)
    }
  }
  skip_if_not_installed("broom")
  expect_identical(broom::tidy(fits$with), tidy(fits$with))
})

test_that("rows of a missing group are dropped visibly, never fitted under no group", {
  d <- ChickWeight[1:60, ]
  d$Chick[c(3, 20)] <- NA
  d$weight[7] <- NA
  fit <- ols_fit_batch(weight ~ Time, data = d, group = Chick)
  expect_identical(length(fit$na.action), 3L)
  expect_identical(sum(nobs(fit)), 57L)
  expect_output(print(fit), "3 observations deleted due to missingness")
  expect_output(print(fit), "57 observations used")
  for (chick in unique(as.character(d$Chick[!is.na(d$Chick)]))) {
    ref <- lm(weight ~ Time, data = d, subset = Chick == chick)
    expect_identical(nobs(fit)[[chick]], nobs(ref))
  }
  expect_error(ols_fit_batch(weight ~ Time, data = d, group = Chick, na.action = na.pass),
               "missing values")
})

test_that("each model not fitted says why, in print() and as.data.frame()", {
  d <- data.frame(g = rep(c("a", "b", "c"), c(3, 8, 8)), x = c(1:3, 1:8, 1:8))
  d$y <- d$x + sin(seq_len(19))
  d$x[d$g == "c"] <- d$x[d$g == "c"] * 1e155
  fit <- ols_fit_batch(y ~ x, data = d, group = g)
  df <- as.data.frame(fit)
  # Group a, with one residual degree of freedom, is fitted as lm() fits it.
  expect_identical(df$ok, c(TRUE, TRUE, FALSE))
  expect_identical(df$reason, c(NA, NA, "X'X not positive definite (overflow or scaling)"))
  expect_equal(coef(fit)["a", ], coef(lm(y ~ x, data = d[d$g == "a", ])), tolerance = 1e-10)
  expect_true(all(is.na(coef(fit)["c", ])))
  expect_output(print(fit), "group: c, X'X not positive definite")

  x <- list(cbind(1, 1:5), NULL, cbind(1, 1:6), cbind(1, 1:6, 2 * (1:6)))
  y <- list(1:4, 1:3, c(2, 1, 4, 3, 6, Inf), c(3, 1, 4, 1, 5, 9))
  x[[3]][2, 2] <- Inf
  lst <- as.data.frame(ols_fit_batch(x, y))
  expect_identical(lst$reason, c("response length differs from the design's rows",
                                 "left out (no design or no response)",
                                 "non-finite values in the design", NA))
  # The list interface drops aliased columns as lm.fit() does.
  ref <- lm.fit(x[[4]], y[[4]])
  expect_identical(lst$p[4], ref$rank)
  expect_rel(lst$rss[4], sum(ref$residuals^2))
  expect_rel(unlist(lst[4, c("x1", "x2", "x3")]), coef(ref))
})
