/* g++'s -fsanitize-coverage=trace-cmp also traces floating-point comparisons, which the libFuzzer
 * runtime has no hooks for. They carry no useful feedback here, so they are ignored. */
#include <stdint.h>

void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
