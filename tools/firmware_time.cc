// firmware-time: the running time of G-code jobs as laser firmware of the
// usual 8-bit kind takes them, from the motion planner, with a line reader of
// its own that accepts and refuses lines as that firmware does. A tool for
// checking the planner against measured times, not part of the add-on.
//
//   firmware-time [--machine '$110=5000,...'] JOB...
//   firmware-time --table TIMES.tsv DIR   (each job of the table against its time)
//   firmware-time --bench RUNS JOB        (medians of the planner alone and of the
//                                          default timing alone on the job's moves)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_reader.h"
#include "motion_planner.h"
#include "preview_renderer.h"
#include "time_estimator.h"

namespace {

// Takes a copy to sort. The list must not be empty, and an even count gives the upper of the two
// middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Uses the steady clock, which does not jump when the system time is set, and the median, so that
// one slow run does not shift the result.
template <typename F>
double medianSeconds(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return median(t);
}

// The planner's own cost on a job: its calls recorded once, then replayed
// into the planner and, move for move, into the default timing.
int bench(const std::string& path, int runs, const MachineSettings& settings) {
  std::string text;
  if (!readJobText(path, text)) {
    std::fprintf(stderr, "firmware-time: cannot open %s\n", path.c_str());
    return 1;
  }
  std::vector<PlannerCall> calls;
  const FirmwareJobTime once = firmwareTimeText(text, settings, &calls);
  size_t moves = 0;
  for (const PlannerCall& c : calls) moves += c.kind == PlannerCall::kLine;
  double sink = 0;
  const double whole =
      medianSeconds(runs, [&] { sink += firmwareTimeText(text, settings).time.seconds; });
  const double planner = medianSeconds(runs, [&] {
    MotionPlanner p(settings);
    for (const PlannerCall& c : calls) {
      if (c.kind == PlannerCall::kLine) {
        p.planLine(c.target, c.feed, c.move);
      } else if (c.kind == PlannerCall::kPause) {
        p.planDwell(c.feed);
      } else {
        p.planSync();
      }
    }
    sink += p.finish().seconds;
  });
  const double estimator = medianSeconds(runs, [&] {
    PreviewRenderer r;
    r.feedRates[0] = 10000;
    EstimateTiming estimate;
    for (const PlannerCall& c : calls) {
      if (c.kind != PlannerCall::kLine) continue;
      TimedMove m;
      m.motion = c.move.rapid ? 0 : 1;
      std::copy(c.target, c.target + 3, m.to);
      m.feed = m.motion ? c.feed : 10000;
      m.power = 500;
      estimate.move(r, m);
    }
    estimate.finish(r);
    sink += r.totalTime;
  });
  std::printf(
      "%s: %lld blocks of %zu moves, %.3f s of machine time\n"
      "  reading and planning: %.1f ms (median of %d)\n"
      "  planner alone:        %.1f ms, %.3g blocks/s, %.1f ns a move\n"
      "  default timing alone: %.1f ms, %.1f ns a move\n",
      path.c_str(), static_cast<long long>(once.time.blocks), moves, once.time.seconds, whole * 1e3,
      runs, planner * 1e3, once.time.blocks / planner, planner / moves * 1e9, estimator * 1e3,
      estimator / moves * 1e9);
  if (sink == 12345.678) std::printf("\n");  // keeps the runs from being optimised away
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: firmware-time [--machine '$n=v,...'] JOB...\n"
               "       firmware-time [--machine '$n=v,...'] --table TIMES.tsv DIR\n"
               "       firmware-time [--machine '$n=v,...'] --bench RUNS JOB\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  MachineSettings settings;
  std::string table, dir;
  std::vector<std::string> jobs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--machine" && i + 1 < argc) {
      const std::string why = settings.parse(argv[++i]);
      if (!why.empty()) {
        std::fprintf(stderr, "firmware-time: %s\n", why.c_str());
        return 2;
      }
    } else if (a == "--bench" && i + 2 < argc) {
      const int runs = std::max(1, std::atoi(argv[++i]));
      return bench(argv[++i], runs, settings);
    } else if (a == "--table" && i + 2 < argc) {
      table = argv[++i];
      dir = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      jobs.push_back(a);
    }
  }
  if (table.empty()) {
    if (jobs.empty()) return usage();
    for (const std::string& job : jobs) {
      const FirmwareJobTime t = firmwareTimeJob(job, settings);
      if (!t.opened) {
        std::fprintf(stderr, "firmware-time: cannot open %s\n", job.c_str());
        return 1;
      }
      std::printf("%s\t%.6f s\t%lld full stops\t%d rejected\t%lld blocks\n", job.c_str(),
                  t.time.seconds, static_cast<long long>(t.time.fullStops), t.rejected,
                  static_cast<long long>(t.time.blocks));
    }
    return 0;
  }
  std::ifstream in(table);
  if (!in) {
    std::fprintf(stderr, "firmware-time: cannot open %s\n", table.c_str());
    return 1;
  }
  std::string row;
  int worse = 0;
  std::printf("%-44s %11s %11s %8s %6s %6s %5s %5s\n", "job", "time", "reference", "diff%", "stops",
              "ref", "rej", "ref");
  while (std::getline(in, row)) {
    if (row.empty() || row[0] == '#' || row.rfind("file\t", 0) == 0) continue;
    std::istringstream fields(row);
    std::string file;
    double seconds = 0;
    long long lines = 0, rejected = 0, stops = 0;
    fields >> file >> seconds >> lines >> rejected >> stops;
    const FirmwareJobTime t = firmwareTimeJob(dir + "/" + file, settings);
    if (!t.opened) {
      std::printf("%-44s cannot open\n", file.c_str());
      ++worse;
      continue;
    }
    const double diff = 100 * (t.time.seconds - seconds) / seconds;
    const bool counted = rejected <= 5;
    const bool off = counted && (std::fabs(diff) > 0.5 || t.time.fullStops != stops);
    if (off) ++worse;
    std::printf("%-44s %11.3f %11.3f %+8.3f %6lld %6lld %5d %5lld%s\n", file.c_str(),
                t.time.seconds, seconds, diff, static_cast<long long>(t.time.fullStops), stops,
                t.rejected, rejected,
                !counted ? "  (not a timing case)"
                : off    ? "  <--"
                         : "");
  }
  std::printf("%d of the timing cases off by more than 0.5%% or in full stops\n", worse);
  return worse == 0 ? 0 : 1;
}
