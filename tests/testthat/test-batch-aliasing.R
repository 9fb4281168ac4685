# The per-group aliasing check makes lm()'s decision for every group, from
# clearly full rank to exactly or nearly dependent columns, for small groups
# and for groups longer than the first rows the screen looks at.

test_that("the columns dropped in each group are those lm.fit() leaves NA", {
  set.seed(11)
  sizes <- c(1, 2, 3, 5, 8, 20, 150, 400)
  tiny <- c(0, 1e-12, 1e-9, 1e-7, 1e-6, 1e-3)
  groups <- list()
  for (i in 1:160) {
    n <- sample(sizes, 1)
    x1 <- rnorm(n)
    lev <- sample(c("a", "b", "c"), n, TRUE)
    if (i %% 4 == 0) lev[] <- "a"
    noise <- rnorm(n)
    x4 <- 3 * x1 + sample(tiny, 1) * sqrt(sum(x1^2)) * noise / sqrt(sum(noise^2))
    # Zero in the first rows of long groups: the screen must look again.
    x5 <- rnorm(n) * (seq_len(n) > 60 | i %% 3 != 0)
    x6 <- if (i %% 5 == 0) 1e6 * x1 else rnorm(n, sd = 1e-4)
    x <- cbind(1, x1, lev == "b", lev == "c", x4, x5, x6)
    groups[[i]] <- x
  }
  codes <- rep(seq_along(groups), vapply(groups, nrow, 1L))
  x <- do.call(rbind, groups)
  shuffle <- sample(nrow(x))
  al <- velquor:::batch_aliased(x[shuffle, ], codes[shuffle], length(groups),
                                lapply(groups, identity))
  for (i in seq_along(groups)) {
    ref <- lm.fit(groups[[i]], rnorm(nrow(groups[[i]])))
    expect_identical(al[i, ], unname(is.na(ref$coefficients)), info = paste("group", i))
  }
  # Some groups of every kind were seen.
  expect_true(any(rowSums(al) == 0) && any(rowSums(al) >= 2) && any(al[, 5]) && any(!al[, 5]))
})

test_that("long groups and long list elements give lm()'s fit", {
  set.seed(12)
  n <- 3000
  d <- data.frame(g = rep(1:3, each = n / 3), x = rnorm(n), f = factor(sample(letters[1:3], n, TRUE)))
  d$z <- ifelse(d$g == 2, 2 * d$x, rnorm(n))
  d$f[d$g == 3 & d$f == "c"] <- "b"
  d$y <- d$x + rnorm(n)
  fit <- ols_fit_batch(y ~ x + z + f, data = d, group = g)
  for (k in 1:3) {
    ref <- lm(y ~ x + z + f, data = d, subset = g == k)
    cf <- coef(ref)
    expect_equal(coef(fit)[k, names(cf)], cf, tolerance = 1e-10)
    expect_identical(names(which(is.na(coef(fit)[k, ]))), if (k == 3) "fc" else if (k == 2) "z" else character())
    expect_equal(as.data.frame(fit)$rss[k], sum(residuals(ref)^2), tolerance = 1e-10)
  }
  xs <- lapply(1:3, function(k) model.matrix(~ x + z + f, d[d$g == k, ]))
  ys <- lapply(1:3, function(k) d$y[d$g == k])
  lst <- ols_fit_batch(xs, ys)
  expect_equal(unname(coef(lst)), unname(coef(fit)), tolerance = 1e-12)
})
