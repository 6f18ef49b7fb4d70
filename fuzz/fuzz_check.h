// The fuzz targets' assertion: a broken promise of the code under test ends the run with abort(),
// which libFuzzer reports with the input that broke it.
#pragma once

#include <cstdlib>

inline void Check(bool ok) {
  if (!ok) std::abort();
}
