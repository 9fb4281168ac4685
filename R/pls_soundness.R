# Soundness of penalized fits: the penalty is checked to be positive
# semi-definite, and grid values of lambda at which X'X + lambda S is
# numerically singular are left out of the search, for there the Cholesky
# solve of the native routine gives an edf, RSS and GCV without a correct
# digit (an edf of -105 for 23 columns, or 1.97 where the penalty leaves two
# columns free), which GCV would then happily choose.

# Largest condition number of X'X + lambda S, scaled to unit diagonal, at
# which a lambda counts as numerically meaningful. The Cholesky solve loses
# about log10(condition) digits; at 1e-3 / eps (4.5e12) the native fit's edf
# is still right to about 1e-5 and its RSS and GCV to about 1e-6 (relative,
# measured against an orthogonal evaluation on mtcars, trees and mcycle),
# beyond it they go in a few steps of log lambda to no digit at all.
pls_condition_limit <- function() 1e-3 / .Machine$double.eps

# A penalty is a quadratic form b'Sb >= 0: an eigenvalue below -1e-8 times
# the largest absolute one is not rounding but a penalty that rewards
# roughness, with which edf can exceed the number of columns.
check_penalty_psd <- function(penalty, tol = 1e-8) {
  if (!length(penalty)) return(invisible(penalty))
  ev <- eigen(unclass(penalty), symmetric = TRUE, only.values = TRUE)$values
  top <- max(abs(ev))
  low <- min(ev)
  if (low < -tol * top) {
    abort(paste("`penalty` must be positive semi-definite: its smallest eigenvalue is %s",
                "against a largest absolute eigenvalue of %s (tolerance: %s times that)"),
          format(signif(low, 4)), format(signif(top, 4)), format(tol))
  }
  invisible(penalty)
}

# The scaled condition number of X'X + lambda S at log lambda g: Inf when
# the matrix cannot be factored (or a diagonal entry is not positive, which
# leaves a column with neither data nor penalty).
pls_condition <- function(xtx, penalty, g) {
  lambda <- exp(g)
  if (!is.finite(lambda)) return(Inf)
  a <- if (lambda == 0) xtx else xtx + lambda * penalty
  d <- diag(a)
  if (!all(is.finite(a)) || !all(d > 0)) return(Inf)
  s <- 1 / sqrt(d)
  h <- a * outer(s, s)
  l <- tryCatch(chol(h), error = function(e) NULL)
  if (is.null(l)) return(Inf)
  r <- rcond(l, triangular = TRUE)
  if (!(r > 0)) return(Inf)
  1 / r^2
}

# Which grid values are numerically meaningful. The condition of
# X'X + lambda S falls and then rises with lambda, so the meaningful values
# form one run of the sorted grid: its two ends are checked, and where one
# is not meaningful the edge of the run is found by bisection, a few
# factorizations in all (every value is checked only when neither end is
# meaningful). lambda = Inf is kept: the native search has no fit for it.
# Returns the grid to search, the values left out, the first meaningful
# values below and above which they lie (`lower`, `upper`; NA where none was
# left out), a warning text when any were, a reason when all were, and X'X
# (for pls_end_limit()).
pls_sound_grid <- function(x, penalty, grid, xtx = NULL) {
  none <- list(grid = grid, left_out = grid[0], lower = NA_real_, upper = NA_real_,
               note = NULL, reason = NULL, xtx = NULL)
  if (!ncol(x) || !nrow(x)) return(none)
  limit <- pls_condition_limit()
  if (is.null(xtx)) xtx <- crossprod(x)
  none$xtx <- xtx
  values <- sort(unique(grid[!(is.infinite(grid) & grid > 0)]))
  m <- length(values)
  if (!m) return(none)
  ok <- meaningful_run(function(i) pls_condition(xtx, penalty, values[i]) <= limit, m)
  kept_values <- values[ok]
  keep <- !(grid %in% values[!ok])
  out <- grid[!keep]
  kept <- grid[keep]
  lower <- if (length(kept_values) && any(out < min(kept_values))) min(kept_values) else NA_real_
  upper <- if (length(kept_values) && any(out > max(kept_values))) max(kept_values) else NA_real_
  note <- reason <- NULL
  if (length(out)) {
    why <- sprintf(paste("there X'X + lambda S is numerically singular (condition above %s",
                         "after scaling), and its edf, RSS and GCV have no reliable digit"),
                   format(signif(limit, 2)))
    if (!length(kept_values)) {
      reason <- paste("no grid value of lambda is numerically meaningful:", why)
    } else {
      note <- sprintf("pls_gcv(): %d of the %d log_lambda values left out (%s): %s",
                      length(out), length(grid), describe_left_out(out, lower, upper), why)
    }
  }
  list(grid = kept, left_out = out, lower = lower, upper = upper, note = note,
       reason = reason, xtx = xtx)
}

# Which of m sorted values, where `meaningful(i)` says whether the i-th
# is, when the meaningful ones form one run: its two ends are checked, and
# where one is not meaningful the edge of the run is found by bisection
# (every value is checked only when neither end is meaningful).
meaningful_run <- function(meaningful, m) {
  ok <- rep(NA, m)
  check <- function(i) {
    if (is.na(ok[i])) ok[i] <<- meaningful(i)
    ok[i]
  }
  first <- check(1L)
  last <- check(m)
  if (first && last) {
    ok[] <- TRUE
  } else if (first || last) {
    good <- if (first) 1L else m
    bad <- if (first) m else 1L
    while (abs(bad - good) > 1L) {
      mid <- (good + bad) %/% 2L
      if (check(mid)) good <- mid else bad <- mid
    }
    ok[if (first) seq_len(good) else good:m] <- TRUE
    ok[is.na(ok)] <- FALSE
  } else {
    for (i in seq_len(m)) check(i)
  }
  ok
}

# For an optimum at an end of the searched grid: where the meaningful range
# ends on that side, to within 0.05 in log lambda, searched for from the
# optimum outward; NA when it does not end (lambda = 0 when the design alone
# has full rank, lambda -> Inf when the penalty is positive definite).
pls_end_limit <- function(sound, at_end, g, penalty, fixed = NULL) {
  if (is.na(at_end) || is.null(sound$xtx)) return(sound)
  side <- if (identical(at_end, "lower")) "lower" else "upper"
  # With several penalties, `fixed` holds the terms not moved.
  base <- if (is.null(fixed)) sound$xtx else sound$xtx + fixed
  cond <- function(v) pls_condition(base, penalty, v)
  sound[[side]] <- meaningful_limit(cond, g, if (side == "lower") -1 else 1,
                                    pls_condition_limit())
  sound
}

# Why no fit was made: the specific reason found for the whole grid (every
# factorization failed, edf reached n, ...) stands; only where some lambda
# could be factored is the reason that every one was numerically singular.
pls_sound_reason <- function(sound, reason) {
  if (!is.null(sound$reason) && identical(reason, "no grid value gave a fit")) sound$reason else reason
}

describe_left_out <- function(out, lower, upper) {
  parts <- character()
  if (!is.na(lower)) parts <- c(parts, sprintf("log lambda below %s", format(signif(lower, 4))))
  if (!is.na(upper)) parts <- c(parts, sprintf("log lambda above %s", format(signif(upper, 4))))
  if (!length(parts)) return(paste("log lambda =", paste(format(signif(out, 4)), collapse = ", ")))
  paste(parts, collapse = " and ")
}

# From a meaningful log lambda `from`, outward (direction -1 or 1): the log
# lambda at which the condition first exceeds `limit`, to within 0.05, or NA
# when it never does (checked up to lambda = 0 below and 2^10 above).
meaningful_limit <- function(cond, from, direction, limit) {
  if (direction < 0 && cond(-Inf) <= limit) return(NA_real_)
  good <- from
  bad <- NA_real_
  for (k in 0:10) {
    g <- from + direction * 2^k
    if (cond(g) > limit) {
      bad <- g
      break
    }
    good <- g
  }
  if (is.na(bad)) return(NA_real_)
  while (abs(bad - good) > 0.05) {
    mid <- (good + bad) / 2
    if (cond(mid) > limit) bad <- mid else good <- mid
  }
  good
}

# Whether the optimum at an end of the searched grid sits at the end of the
# numerically meaningful range: values beyond it were left out, or the
# limit lies within 0.1 of it. Returns that limit (NA when the range does
# not end on that side) and the verdict.
end_limit <- function(at_end, g, sound) {
  lower <- identical(at_end, "lower")
  limit <- if (is.null(sound)) NA_real_ else if (lower) sound$lower else sound$upper
  beyond <- if (is.null(sound)) FALSE else if (lower) sound$left_out < g else sound$left_out > g
  list(limit = limit, at_limit = !is.na(limit) && (abs(limit - g) <= 0.1 || any(beyond)),
       side = if (lower) "below" else "above")
}

# The warning for an optimum at an end of the searched grid, naming what
# lies beyond: more meaningful values (then a wider grid may help, up to the
# limit), or only numerically singular ones (then it cannot).
grid_end_message <- function(at_end, g, sound, term = NULL) {
  e <- end_limit(at_end, g, sound)
  head <- sprintf("pls_gcv(): the GCV optimum lies at the %s end of the log_lambda grid%s (log lambda = %s)",
                  at_end, if (is.null(term)) "" else paste(" for", term), format(signif(g, 6)))
  if (is.na(e$limit)) return(paste0(head, "; it may lie beyond: pass a wider `log_lambda`"))
  if (e$at_limit) {
    return(sprintf(paste("%s, which is the end of the numerically meaningful range: %s about",
                         "log lambda = %s, X'X + lambda S is numerically singular, so no wider",
                         "grid can go further%s"),
                   head, e$side, format(signif(e$limit, 4)),
                   if (identical(at_end, "lower"))
                     " (GCV still falls toward the unpenalized fit)" else
                     " (the smooth terms are there all but the polynomials their penalty leaves free)"))
  }
  sprintf(paste("%s; it may lie beyond: a wider `log_lambda` can go %s it as far as",
                "log lambda = %s, where X'X + lambda S becomes numerically singular"),
          head, e$side, format(signif(e$limit, 4)))
}

# The note print() gives for such an optimum.
grid_end_note <- function(fit) {
  e <- end_limit(fit$at_end, log(fit$lambda), fit$soundness)
  if (e$at_limit) {
    return(sprintf(paste("  note: lambda lies at the %s end of the numerically meaningful range;",
                         "no wider grid can go further\n"), fit$at_end))
  }
  sprintf("  note: lambda lies at the %s end of the grid; a wider grid may do better\n",
          fit$at_end)
}
