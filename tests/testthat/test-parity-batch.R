# A batch against nlme::lmList() and lm() on each group.

batch_case <- function() {
  set.seed(7)
  d <- ChickWeight[ChickWeight$Chick %in% c("1", "2", "3", "4", "18"), ]
  d <- d[sample(nrow(d)), ]
  d$weight[5] <- NA
  d
}

test_that("the batch has lmList's methods, with lm's values per group", {
  d <- batch_case()
  for (action in list(na.omit, na.exclude)) {
    b <- ols_fit_batch(weight ~ Time, data = d, group = "Chick", na.action = action)
    ok <- which(as.data.frame(b)$ok)
    # Chick 18 has 2 rows: an exact fit.
    groups <- b$group[ok]
    refs <- lapply(groups, function(g) lm(weight ~ Time, data = d[d$Chick == g, ],
                                          na.action = action))
    names(refs) <- groups
    expect_equal(sigma(b)[groups], vapply(refs, sigma, 1), tolerance = 1e-10)
    expect_equal(deviance(b)[groups], vapply(refs, deviance, 1), tolerance = 1e-10)
    expect_equal(df.residual(b)[groups], vapply(refs, df.residual, 1))
    for (g in groups) {
      expect_equal(vcov(b)[[g]], vcov(refs[[g]]), tolerance = 1e-10)
      expect_equal(confint(b)[[g]], suppressWarnings(confint(refs[[g]])), tolerance = 1e-10)
      expect_equal(confint(b, "Time", level = 0.9)[[g]],
                   suppressWarnings(confint(refs[[g]], "Time", level = 0.9)), tolerance = 1e-10)
    }
    # Fitted values and residuals in the order of the data.
    f <- fitted(b)
    r <- residuals(b)
    ref_f <- rep(NA_real_, nrow(d))
    ref_r <- rep(NA_real_, nrow(d))
    for (g in groups) {
      idx <- which(d$Chick == g & !is.na(d$weight))
      ref_f[idx] <- fitted(refs[[g]])[as.character(rownames(d)[idx])]
      ref_r[idx] <- residuals(refs[[g]])[as.character(rownames(d)[idx])]
    }
    keep <- if (identical(action, na.exclude)) rep(TRUE, nrow(d)) else !is.na(d$weight)
    expect_equal(unname(f), ref_f[keep], tolerance = 1e-10)
    expect_equal(unname(r), ref_r[keep], tolerance = 1e-10)
    expect_identical(names(f)[!is.na(f)], as.character(d$Chick[keep])[!is.na(f)])
  }
})

test_that("predict(), logLik() and formula() are lmList's", {
  d <- ChickWeight[ChickWeight$Chick %in% c("1", "2", "3"), ]
  b <- ols_fit_batch(weight ~ Time, data = d, group = "Chick")
  ll <- nlme::lmList(weight ~ Time | Chick, data = d)
  nd <- data.frame(Time = c(1, 2, 5), Chick = c("2", "1", "2"))
  ref <- vapply(seq_len(nrow(nd)), function(i) {
    unname(predict(ll[[nd$Chick[i]]], nd[i, ]))
  }, 1)
  expect_equal(unname(predict(b, newdata = nd)), ref, tolerance = 1e-10)
  expect_identical(names(predict(b, newdata = nd)), nd$Chick)
  no_group <- data.frame(Time = c(1, 2))
  ours <- predict(b, newdata = no_group)
  theirs <- predict(ll, no_group)
  expect_equal(split(unname(ours), names(ours)), split(unname(c(theirs)), names(theirs)),
               tolerance = 1e-10)
  expect_equal(logLik(b), logLik(ll), tolerance = 1e-10)
  expect_equal(logLik(b, pool = FALSE), logLik(ll, pool = FALSE), tolerance = 1e-10)
  expect_identical(formula(b), weight ~ Time | Chick, ignore_attr = TRUE)
  expect_equal(deparse(formula(ols_fit_batch(weight ~ Time | Chick, data = d))),
               "weight ~ Time | Chick")
  expect_error(predict(b, newdata = data.frame(Time = 1, Chick = "9")), "no model for: 9")
})
