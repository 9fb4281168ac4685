# broom's tidiers return tibbles (a 50-group batch's tidy() prints its first
# rows, not all of them), and code written against them relies on it, so
# velquor's return them too, whatever else is installed: tibble is what
# every user of the tidiers already has, as broom itself imports it. A
# tibble has no row names: meaningful ones are kept, as broom keeps them, in
# a first column `.rownames`.
as_tidy <- function(df) {
  rn <- rownames(df)
  if (.row_names_info(df) > 0L && !".rownames" %in% names(df) &&
      !identical(rn, as.character(seq_along(rn)))) {
    df <- cbind(data.frame(.rownames = rn, stringsAsFactors = FALSE), df)
  }
  rownames(df) <- NULL
  tibble::as_tibble(df)
}
