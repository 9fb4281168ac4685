library(testthat)
library(velquor)

test_check("velquor")
