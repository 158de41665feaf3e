// Calls made in a row with the process measured around them, for the suites that
// look for what calls leave behind. Prints a line starting "figures:".
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/process_usage.h"

namespace ulvane::test {

// How many of a leak check's calls a run makes. A build that traps on undefined
// behaviour is there to trap, which the first pass over each path shows; the
// thousands of calls that bring a slow leak above the tolerances are the plain
// build's, of the same code, in every run of the suites. The test programs are the
// same in both builds (only the library traps), so the trapping build's tests say so
// in ULVANE_TRAPPING_BUILD.
inline int leak_check_calls(int count) {
  const char* trapping = std::getenv("ULVANE_TRAPPING_BUILD");
  return trapping && std::string(trapping) == "1" ? count / 10 : count;
}

struct MeasuredCalls {
  ProcessUsage before;
  ProcessUsage after;
  int wrong = 0;       // wrong results among the warm-up and the measured calls
  double seconds = 0;  // the measured calls' time
};

// Makes warm_ups calls, measures the process, makes count calls and measures it
// again: what the first calls of a process set up once is not counted as growth.
// call(i) makes the i-th call (numbered from 0 in each part) and tells whether its
// result was right; every result must be. Prints "figures: <label>: <unit> <count>,
// wrong <n>, <change>".
inline MeasuredCalls measure_calls(const std::string& label, const char* unit, int warm_ups, int count,
                                   const std::function<bool(int)>& call) {
  MeasuredCalls run;
  for (int i = 0; i < warm_ups; ++i) run.wrong += !call(i);
  run.before = measure_usage();
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  for (int i = 0; i < count; ++i) run.wrong += !call(i);
  QueryPerformanceCounter(&end);
  run.after = measure_usage();
  run.seconds = double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart);
  std::printf("figures: %s: %s %d, wrong %d, %s\n", label.c_str(), unit, count, run.wrong,
              describe_change(run.before, run.after).c_str());
  EXPECT_EQ(run.wrong, 0) << label;
  return run;
}

}  // namespace ulvane::test
