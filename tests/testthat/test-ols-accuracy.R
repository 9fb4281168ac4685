# Accuracy of least squares against lm() and against exact or certified
# values (log relative error, LRE: correct significant digits), on classic
# ill-conditioned designs; scales near the ends of the double range; the
# aliasing decision; the agreement of a fit's statistics.

accuracy_cases <- function() {
  t <- as.numeric(time(AirPassengers))
  ap <- log(as.numeric(AirPassengers))
  x <- 0:20
  set.seed(3)
  n <- 200
  a <- rnorm(n)
  b <- rnorm(n)
  e <- rnorm(n)
  set.seed(7)
  noise <- rnorm(21) * 100
  u <- 100 + (0:40) / 2
  list(
    longley = list(formula = Employed ~ ., data = longley),
    air_linear = list(formula = y ~ t, data = data.frame(y = ap, t = t)),
    air_quadratic = list(formula = y ~ t + I(t^2), data = data.frame(y = ap, t = t)),
    uspop_cubic = list(formula = y ~ t + I(t^2) + I(t^3),
                       data = data.frame(y = as.numeric(uspop), t = as.numeric(time(uspop)))),
    wampler1 = list(formula = y ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5),
                    data = data.frame(y = 1 + x + x^2 + x^3 + x^4 + x^5, x = x)),
    wampler_dyadic = list(formula = y ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5),
                          data = data.frame(y = 1 + x / 2 + x^2 / 4 + x^3 / 8 + x^4 / 16 + x^5 / 32,
                                            x = x)),
    wampler_noisy = list(formula = y ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5),
                         data = data.frame(y = 1 + x + x^2 + x^3 + x^4 + x^5 + noise, x = x)),
    poly5_offset = list(formula = y ~ u + I(u^2) + I(u^3) + I(u^4) + I(u^5),
                        data = data.frame(y = sin(u), u = u)),
    scales = list(formula = y ~ a + b + e,
                  data = data.frame(y = 1 + a + b + e + rnorm(n), a = a * 1e-8, b = b * 1e8,
                                    e = e * 1e3 + 5e6)),
    near_collinear = list(formula = y ~ a + b + e,
                          data = data.frame(y = a + b + rnorm(n), a = a, b = b, e = a + b + 1e-6 * e))
  )
}

# The LREs of coefficients, standard errors and RSS of a fit's numbers
# against the exact ones; for an exact fit (RSS 0), the RSS and standard
# errors are judged on the scale of the response instead.
accuracy_row <- function(coef, se, rss, ref, y) {
  if (ref$rss < 1e-20 * sum(y^2)) {
    return(c(coef = lre(coef, ref$coef), se = NA, rss = min(15, -log10(rss / sum(y^2) + 1e-300))))
  }
  c(coef = lre(coef, ref$coef), se = lre(se, ref$se), rss = lre(rss, ref$rss))
}

test_that("coefficients, standard errors and RSS are within a digit of lm()'s accuracy", {
  for (name in names(accuracy_cases())) {
    cs <- accuracy_cases()[[name]]
    model <- suppressWarnings(lm(cs$formula, cs$data))
    keep <- !is.na(coef(model))
    X <- model.matrix(model)[, keep, drop = FALSE]
    y <- model.response(model.frame(model))
    ref <- exact_ls(X, y)
    s <- suppressWarnings(summary(model))
    base <- accuracy_row(coef(model)[keep], s$coefficients[, 2], deviance(model), ref, y)

    fit <- suppressWarnings(ols_fit(cs$formula, cs$data))
    sf <- suppressWarnings(summary(fit))
    mat <- suppressWarnings(ols_fit(X, y))
    sm <- suppressWarnings(summary(mat))
    d <- rbind(cbind(cs$data, g = 1L), cbind(cs$data, g = 2L))
    batch <- suppressWarnings(ols_fit_batch(cs$formula, data = d, group = "g"))
    tb <- suppressWarnings(tidy(batch))
    gl <- as.data.frame(batch)
    rows <- list(
      formula = accuracy_row(coef(fit)[keep], sf$coefficients[, 2], deviance(fit), ref, y),
      matrix = accuracy_row(coef(mat), sm$coefficients[, 2], deviance(mat), ref, y)
    )
    for (g in 1:2) {
      tg <- tb[tb$group == as.character(g), ]
      rows[[paste0("batch", g)]] <- accuracy_row(coef(batch)[g, keep], tg$std.error,
                                                 gl$rss[g], ref, y)
    }
    for (way in names(rows)) {
      got <- rows[[way]]
      ok <- is.na(base) | got >= pmin(base, 15) - 1
      expect(all(ok), sprintf("%s (%s): LRE %s against lm()'s %s", name, way,
                              paste(format(got, digits = 3), collapse = " "),
                              paste(format(base, digits = 3), collapse = " ")))
    }
  }
})

test_that("certified and exact values are met: longley (NIST, in R's units), Wampler 1", {
  # NIST certified values for Longley, rescaled to R's units (Employed,
  # GNP and Population in thousands, Unemployed and Armed.Forces in tens).
  cert <- c(-3482.25863459582, 0.0150618722713733, -0.0358191792925910,
            -0.0202022980381683, -0.0103322686717359, -0.0511041056535807,
            1.82915146461355)
  cert_se <- c(890.420383607373, 0.0849149257747669, 0.0334910077722432,
               0.00488399681651699, 0.00214274163161675, 0.226073200069370,
               0.455478499142212)
  fit <- ols_fit(Employed ~ ., data = longley)
  model <- lm(Employed ~ ., data = longley)
  expect_gte(lre(coef(fit), cert), lre(coef(model), cert) - 1)
  expect_gte(lre(coef(fit), cert), 12)
  expect_gte(lre(summary(fit)$coefficients[, 2], cert_se), 12)
  expect_gte(lre(deviance(fit), 0.836424055505915), 12)

  x <- 0:20
  w1 <- ols_fit(y ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5),
                data = data.frame(y = 1 + x + x^2 + x^3 + x^4 + x^5, x = x))
  expect_gte(lre(coef(w1), rep(1, 6)), 9)
  expect_gte(lre(coef(ols_fit(model.matrix(w1), 1 + x + x^2 + x^3 + x^4 + x^5)), rep(1, 6)), 9)
})

test_that("column scales anywhere in the double range give lm's fit or an honest failure", {
  set.seed(2)
  n <- 100
  x <- rnorm(n)
  z <- rnorm(n)
  y <- 1 + 2 * x - z + rnorm(n)
  cases <- list(tiny = list(y ~ I(x * 1e-162) + I(z * 1e-162), y),
                mixed = list(y ~ I(x * 1e150) + I(z * 1e-160), y),
                big_response = list(yb ~ x + z, y * 1e140),
                small_response = list(yb ~ x + z, y * 1e-140))
  for (name in names(cases)) {
    d <- data.frame(x = x, z = z, y = y, yb = cases[[name]][[2]])
    fit <- ols_fit(cases[[name]][[1]], data = d)
    model <- lm(cases[[name]][[1]], data = d)
    expect_true(fit$ok, info = name)
    expect_equal(coef(fit), coef(model), tolerance = 1e-12, info = name)
    expect_equal(deviance(fit), deviance(model), tolerance = 1e-12, info = name)
    expect_equal(fit$r_squared, summary(model)$r.squared, tolerance = 1e-12, info = name)
    expect_equal(AIC(fit), AIC(model), tolerance = 1e-12, info = name)
  }
  # Sums of squares beyond the double range: a failure that says so.
  over <- ols_fit(cbind(1, x, z), y * 1e160)
  expect_false(over$ok)
  expect_match(over$reason, "outside the double range")

  # The batch, group by group.
  d <- data.frame(y = c(y, rev(y)), x = c(x, x) * 1e-162, z = c(z, z) * 1e-162,
                  g = rep(1:2, each = n))
  batch <- ols_fit_batch(y ~ x + z | g, data = d)
  for (g in 1:2) {
    model <- lm(y ~ x + z, data = d[d$g == g, ])
    expect_equal(unname(coef(batch)[g, ]), unname(coef(model)), tolerance = 1e-12)
    expect_equal(as.data.frame(batch)$rss[g], deviance(model), tolerance = 1e-12)
  }
})

test_that("a dependency in rows the sample skips falls to lm's exact aliasing check", {
  set.seed(4)
  n <- 2000
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  x3 <- rnorm(n)
  sampled <- as.integer(floor(seq(0, n - 1, length.out = 500))) + 1L
  skip <- setdiff(seq_len(n), sampled)[100]
  x2[skip] <- x2[skip] + 1e9
  x3[skip] <- x3[skip] + 1e9
  y <- 1 + x1 + x2 + rnorm(n)
  model <- lm(y ~ x1 + x2 + x3)
  fit <- ols_fit(y ~ x1 + x2 + x3)
  expect_true(fit$ok)
  expect_identical(is.na(coef(fit)), is.na(coef(model)))
  # lm() itself keeps only about eight digits here.
  expect_equal(coef(fit), coef(model), tolerance = 1e-7)
  expect_equal(deviance(fit), deviance(model), tolerance = 1e-8)
  expect_equal(fit$r_squared, summary(model)$r.squared, tolerance = 1e-8)
  ref <- exact_ls(cbind(1, x1, x2), y)
  expect_gte(lre(coef(fit)[1:3], ref$coef), lre(coef(model)[1:3], ref$coef))
})

test_that("every statistic agrees with the residuals near lm's aliasing tolerance", {
  set.seed(1)
  n <- 200
  x <- 1e8 * (1 + 1.5e-7 * rnorm(n))
  y <- 2 + 1e-8 * x + rnorm(n)
  fit <- ols_fit(y ~ x)
  model <- lm(y ~ x)
  expect_equal(deviance(fit), sum(residuals(fit)^2), tolerance = 1e-12)
  # lm() keeps about eight digits of the coefficients and eleven of the RSS;
  # the fit has them all.
  ref <- exact_ls(cbind(1, x), y)
  expect_gte(lre(coef(fit), ref$coef), 13)
  expect_gte(lre(deviance(fit), ref$rss), 13)
  expect_equal(coef(fit), coef(model), tolerance = 1e-7)
  expect_equal(deviance(fit), deviance(model), tolerance = 1e-10)
  expect_equal(AIC(fit), AIC(model), tolerance = 1e-10)
  expect_equal(sigma(fit), sigma(model), tolerance = 1e-10)
  expect_equal(summary(fit)$fstatistic, summary(model)$fstatistic, tolerance = 1e-7)
  mat <- ols_fit(cbind(1, x), y)
  expect_equal(deviance(mat), sum(residuals(mat)^2), tolerance = 1e-12)
})

test_that("a design beyond what double precision holds is fitted with a warning", {
  u <- 100 + (0:40) / 2
  d <- data.frame(y = sin(u), u = u)
  f <- y ~ u + I(u^2) + I(u^3) + I(u^4) + I(u^5)
  expect_warning(fit <- ols_fit(f, data = d), "ill-conditioned \\(estimated condition number")
  expect_equal(coef(fit), coef(lm(f, data = d)), tolerance = 1e-5)
  expect_silent(ols_fit(mpg ~ wt + hp, data = mtcars))
})

test_that("an unpenalized column of a smooth at an extreme scale gives the same fit", {
  set.seed(5)
  n <- 200
  u <- sort(runif(n))
  v <- rnorm(n)
  y <- sin(6 * u) + 0.5 * v + rnorm(n, sd = 0.3)
  B <- splines::bs(u, df = 12)
  S <- matrix(0, 14, 14)
  S[3:14, 3:14] <- crossprod(diff(diag(12), differences = 2))
  grid <- seq(-6, 6, 0.25)
  plain <- pls_gcv(cbind(1, v, B), y, penalty = S, log_lambda = grid, refine = FALSE)
  for (k in c(1e-162, 1e150)) {
    scaled <- pls_gcv(cbind(1, v * k, B), y, penalty = S, log_lambda = grid, refine = FALSE)
    expect_identical(scaled$lambda, plain$lambda)
    expect_equal(scaled[c("gcv", "rss", "edf")], plain[c("gcv", "rss", "edf")],
                 tolerance = 1e-12)
    expect_equal(scaled$beta[2] * k, plain$beta[2], tolerance = 1e-12)
  }
  refined <- pls_gcv(cbind(1, v * 1e-162, B), y, penalty = S)
  expect_equal(refined$rss, pls_gcv(cbind(1, v, B), y, penalty = S)$rss, tolerance = 1e-7)
})

test_that("an unpenalized column at an extreme scale leaves an additive smooth's fit alone", {
  set.seed(2)
  n <- 200
  d <- data.frame(x = rnorm(n), z = rnorm(n), u = runif(n))
  d$y <- 1 + 2 * d$x - sin(3 * d$z) + d$u^2 + rnorm(n)
  plain <- pls_gcv(y ~ x + pspline_basis(z) + pspline_basis(u), data = d)
  for (k in c(1e-162, 1e150)) {
    d$w <- d$x * k
    scaled <- pls_gcv(y ~ w + pspline_basis(z) + pspline_basis(u), data = d)
    # The joint optimum is found by Newton's method from the scaled design:
    # the same optimum to the precision of that search.
    expect_equal(scaled$rss, plain$rss, tolerance = 1e-6, info = format(k))
    expect_equal(unname(coef(scaled)[2] * k), unname(coef(plain)[2]), tolerance = 1e-6,
                 info = format(k))
  }
})
