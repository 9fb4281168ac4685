# model_data() takes shorter routes than model.frame() + model.matrix() but
# must give the same values: each case of the table is built by both, with
# the design bound directly and through model.matrix(), and compared with
# identical(). The design's row names and the response's names are the only
# difference allowed (they are the frame's row names, kept in `model`).

set.seed(20240617)
n_md <- 60L
md_data <- data.frame(
  y = rnorm(n_md), x1 = rnorm(n_md), x2 = runif(n_md, 1, 2),
  i = sample(1:5, n_md, TRUE), yi = sample(1:9, n_md, TRUE),
  f = factor(sample(c("a", "b", "c", "d"), n_md, TRUE)),
  o = factor(sample(c("lo", "mid", "hi"), n_md, TRUE), levels = c("lo", "mid", "hi"),
             ordered = TRUE),
  l = sample(c(TRUE, FALSE), n_md, TRUE), ch = sample(c("u", "v", "w"), n_md, TRUE),
  g = sample(1:7, n_md, TRUE), gd = sample(c(2.5, -1, 10), n_md, TRUE),
  stringsAsFactors = FALSE)
md_data$m <- I(matrix(rnorm(2 * n_md), n_md, dimnames = list(NULL, c("p", "q"))))
md_data$m1 <- matrix(rnorm(n_md), n_md)
md_na <- md_data
md_na$x1[3] <- NA
md_na$y[5] <- NA
md_na$f[7] <- NA
md_na$g[9] <- NA
md_na$ch[11] <- NA
md_na$i[13] <- NA
md_unused <- md_data
md_unused$f <- factor(md_unused$f, levels = c(levels(md_unused$f), "zz"))
md_unused$h <- cut(md_unused$x1, c(-Inf, -0.5, 1, Inf))
contrasts(md_unused$h) <- contr.sum(3)
md_attr <- md_na
attr(md_attr, "na.action") <- na.exclude
md_inf <- md_data
md_inf$x2[4] <- Inf
md_inf$y2 <- md_inf$y
md_inf$y2[6] <- -Inf
md_big <- data.frame(y = rnorm(20000), a = rnorm(20000), b = sample(1:9, 20000, TRUE),
                     k = sample(1:300, 20000, TRUE))
md_big$a[c(10, 500)] <- NA
free_y <- md_data$y
free_x <- md_data$x1

# Each case: the call of a formula method, and the arguments `formula`,
# `group` and `contrasts` that the method gives model_data().
md_cases <- list(
  list(quote(f(formula = y ~ ., data = md_data))),
  list(quote(f(formula = y ~ x1 + x2, data = md_data))),
  list(quote(f(formula = y ~ x1 + i, data = md_data))),
  list(quote(f(formula = yi ~ i - 1, data = md_data))),
  list(quote(f(formula = y ~ 0 + x1 + x2, data = md_data))),
  list(quote(f(formula = y ~ 1, data = md_data))),
  list(quote(f(formula = y ~ 0, data = md_data))),
  list(quote(f(formula = y ~ f + x1, data = md_data))),
  list(quote(f(formula = y ~ f * x1 + x2:i, data = md_data))),
  list(quote(f(formula = y ~ f - 1, data = md_data))),
  list(quote(f(formula = y ~ o + l + ch, data = md_data))),
  list(quote(f(formula = y ~ f, data = md_data)), contrasts = list(f = "contr.sum")),
  list(quote(f(formula = y ~ poly(x1, 2) + I(x2^2) + log(x2), data = md_data))),
  list(quote(f(formula = y ~ m + m1 + x1, data = md_data))),
  list(quote(f(formula = y ~ pspline_basis(x1, nseg = 5), data = md_data))),
  list(quote(f(formula = y ~ x1 + offset(x2), data = md_data))),
  list(quote(f(formula = y ~ x1, data = md_data, offset = x2))),
  list(quote(f(formula = y ~ x1 + offset(x2), data = md_data, offset = i))),
  list(quote(f(formula = y ~ x1 + f, data = md_data, subset = x1 > 0))),
  list(quote(f(formula = y ~ x1, data = md_data, subset = 10:40))),
  list(quote(f(formula = y ~ x1 + f + ch + i, data = md_na))),
  list(quote(f(formula = y ~ x1 + x2 + i, data = md_na, na.action = na.omit))),
  list(quote(f(formula = y ~ x1 + f, data = md_na, na.action = na.exclude))),
  list(quote(f(formula = y ~ x1 + f, data = md_na, na.action = "na.exclude"))),
  list(quote(f(formula = y ~ x2, data = md_na, na.action = na.pass))),
  list(quote(f(formula = y ~ x1 + x2, data = md_na, na.action = na.fail))),
  list(quote(f(formula = y ~ x2, data = md_na, na.action = function(d) d[-(1:3), ]))),
  list(quote(f(formula = y ~ x2 + i, data = md_na,
               na.action = function(d) d[complete.cases(d), ]))),
  list(quote(f(formula = y ~ x1, data = md_na, na.action = na.omit, subset = x2 > 1.3))),
  list(quote(f(formula = y ~ x1 + x2, data = md_attr))),
  list(quote(f(formula = y ~ x1 + f, data = md_na[md_na$x2 > 1.2, ]))),
  list(quote(f(formula = y ~ f + h, data = md_unused, subset = x1 < 1))),
  list(quote(f(formula = y ~ f + x1, data = md_unused))),
  list(quote(f(formula = free_y ~ free_x))),
  list(quote(f(formula = y ~ x2, data = md_data)), group = quote(g)),
  list(quote(f(formula = y ~ x2 + f, data = md_na)), group = quote(g)),
  list(quote(f(formula = y ~ x2, data = md_na)), group = quote(f)),
  list(quote(f(formula = y ~ x2, data = md_na)), group = quote(ch)),
  list(quote(f(formula = y ~ x2, data = md_data)), group = quote(gd)),
  list(quote(f(formula = y ~ x2, data = md_data)), group = quote(l)),
  list(quote(f(formula = y ~ x2, data = md_data)), group = quote(x1)),
  list(quote(f(formula = y ~ x2 + (1 | g), data = md_data)), formula = y ~ x2,
       group = quote(g)),
  list(quote(f(formula = y ~ x2, data = md_na, na.action = na.pass)), group = quote(g)),
  list(quote(f(formula = mpg ~ wt + factor(cyl), data = mtcars, subset = hp > 100))),
  list(quote(f(formula = mpg ~ wt + hp, data = mtcars)), group = quote(cyl)),
  list(quote(f(formula = y ~ a + b, data = md_big))),
  list(quote(f(formula = y ~ ., data = md_big, offset = b / 2)), group = quote(k)),
  list(quote(f(formula = y ~ a + b, data = md_big, na.action = na.exclude, subset = b > 2))),
  # weights, carried through subset and na.action as lm() carries them
  list(quote(f(formula = y ~ x1 + f, data = md_data, weights = x2))),
  list(quote(f(formula = y ~ x1, data = md_data, weights = i, subset = x1 > 0, offset = x2))),
  list(quote(f(formula = y ~ x2, data = md_na, weights = i, na.action = na.exclude))),
  list(quote(f(formula = y ~ x2 + f, data = md_na, weights = i)), group = quote(g)),
  list(quote(f(formula = y ~ a, data = md_big, weights = b - 1))),
  list(quote(f(formula = y ~ x1, data = md_data, weights = i - 3))),
  list(quote(f(formula = y ~ x2, data = md_na, weights = i, na.action = na.pass))),
  list(quote(f(formula = y ~ x1, data = md_data, weights = ch))),
  list(quote(f(formula = y ~ x1, data = md_data, weights = 1 / (i - 1)))),
  # refusals
  list(quote(f(formula = y ~ x1 + x2, data = md_inf))),
  list(quote(f(formula = y2 ~ x1, data = md_inf))),
  list(quote(f(formula = y ~ x1, data = md_data, offset = 1 / (i - 1)))),
  list(quote(f(formula = y ~ s(x1), data = md_data))),
  list(quote(f(formula = y ~ x1 + (1 | g), data = md_data))),
  list(quote(f(formula = ~ x1, data = md_data))),
  list(quote(f(formula = f ~ x1, data = md_data)))
)

# The result of f(), or the condition it raised, with its warnings.
md_outcome <- function(f) {
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(f(), error = function(e) structure(conditionMessage(e), class = "md_error")),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings)
}

test_that("model_data() gives what model.frame() and model.matrix() give", {
  for (case in md_cases) {
    call <- case[[1L]]
    info <- paste(deparse(case), collapse = " ")
    ref <- md_outcome(function() {
      reference_model_data(call, environment(), case$formula, case$group, case$contrasts)
    })
    for (direct in list(FALSE, TRUE, NULL)) {
      got <- md_outcome(function() {
        velquor:::model_data(call, environment(), case$formula, case$group, case$contrasts,
                             direct = direct, weighted = TRUE)
      })
      expect_identical(got$warnings, ref$warnings, info = info)
      if (inherits(ref$value, "md_error")) {
        expect_identical(got$value, ref$value, info = info)
        next
      }
      expect_false(inherits(got$value, "md_error"), info = paste(info, got$value))
      r <- ref$value
      md <- got$value
      x <- r$x
      dimnames(x) <- list(NULL, dimnames(x)[[2L]])
      expect_identical(md$x, x, info = info)
      expect_identical(md$y, unname(r$y), info = info)
      for (el in c("offset", "weights", "group", "terms", "xlevels", "contrasts", "na.action",
                   "model")) {
        expect_identical(md[[el]], r[[el]], info = paste(info, el))
      }
      expect_identical(row.names(md$model), row.names(r$model), info = info)
      if (is.null(r$group)) {
        expect_null(md$group_factor)
      } else {
        expect_identical(md$group_factor, factor(r$group), info = info)
      }
    }
  }
})

test_that("a caller that fits no weights refuses them by name", {
  expect_error(velquor:::model_data(quote(pls_gcv(formula = y ~ x1, data = md_data, weights = i)),
                                    environment()),
               "`weights` is not supported by pls_gcv\\(\\)")
  md <- velquor:::model_data(quote(f(formula = y ~ x1, data = md_data)), environment())
  expect_null(md$weights)
})

test_that("the group's factor is factor() of the group, for every kind of group", {
  groups <- list(c(3L, 1L, 3L, 2L), c(2.5, -1, 2.5, 1e6), c(0.1 + 0.2, 0.3, 1),
                 c("b", "a", "B", "b"), c(TRUE, FALSE, TRUE), factor(c("x", "y", "x")),
                 factor(c("x", "y"), levels = c("y", "x", "z")),
                 as.Date(c("2020-01-02", "2020-01-01")), c(a = 2L, b = 1L),
                 matrix(c(2L, 1L, 2L), 3))
  for (g in groups) {
    expect_identical(velquor:::group_factor(g),
                     factor(if (is.matrix(g)) g[, 1L] else g), info = deparse(g))
  }
})

test_that("a frame with nothing missing holds the data's own vectors", {
  skip_if_not(capabilities("profmem"))
  d <- data.frame(y = rnorm(1e5), a = rnorm(1e5), b = rnorm(1e5))
  md <- velquor:::model_data(quote(f(formula = y ~ a + b, data = d)), environment())
  expect_identical(tracemem(md$model$a), tracemem(d$a))
  untracemem(d$a)
})
