library(testthat)
library(brevane)

test_check("brevane")
