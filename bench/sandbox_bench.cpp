// What a child's sandbox costs at its start: run::execute of /bin/true
// without the sandbox, in the seccomp filter alone, and in the filter with
// Landlock (the two layers every git and helper start in), each start
// waited for to its end; and the part made in the starting process alone
// (a copy of the filter, the Landlock ruleset with its rules). Besides the
// wall time, the processor time per start of the children (child_cpu_us) and
// of this whole process, the starting thread included (self_cpu_us), which a
// busy machine moves far less than the wall time.
//
//   sandbox_bench [--benchmark_repetitions=N ...]
//
// Not a test: figures go to bench/README.md.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "run.h"
#include "sandbox.h"

namespace {

enum Kind : int { kPlain = 0, kFilter = 1, kBoth = 2 };

// User and system time so far, in microseconds.
double cpu_us(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

void BM_StartTrue(benchmark::State& state) {
  qv::run::Command command;
  command.program = "/bin/true";
  command.env = {"PATH=/usr/bin:/bin"};
  command.sandbox = state.range(0) != kPlain;
  command.sandbox_landlock = state.range(0) == kBoth;
  const double children_before = cpu_us(RUSAGE_CHILDREN);
  const double self_before = cpu_us(RUSAGE_SELF);
  for (auto _ : state) {
    const auto exit = qv::run::execute(command);
    if (!exit || exit->code != 0) {
      state.SkipWithError("/bin/true did not run");
      break;
    }
  }
  const auto starts = static_cast<double>(state.iterations());
  state.counters["child_cpu_us"] = (cpu_us(RUSAGE_CHILDREN) - children_before) / starts;
  state.counters["self_cpu_us"] = (cpu_us(RUSAGE_SELF) - self_before) / starts;
  static const char* const kNames[] = {"no sandbox", "the filter alone", "filter and Landlock"};
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_StartTrue)->Arg(kPlain)->Arg(kFilter)->Arg(kBoth)->UseRealTime();

// The starting process's part of the two layers, for git's kind of reader.
void BM_PrepareLayers(benchmark::State& state) {
  const std::string program = "/bin/true";
  for (auto _ : state) {
    auto filter = qv::sandbox::Filter::build(qv::sandbox::Reader::Git);
    auto rules = qv::sandbox::Ruleset::for_program(program, qv::sandbox::Reader::Git);
    if (!filter || !rules) {
      state.SkipWithError("the sandbox cannot be made here");
      break;
    }
    benchmark::DoNotOptimize(rules->fd());
  }
}
BENCHMARK(BM_PrepareLayers);

}  // namespace

BENCHMARK_MAIN();
