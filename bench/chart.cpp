// Drawing a Chart (chart.hpp) with gnuplot: one datablock per series, then
// one plot command over them all, into an SVG file (or PNG, by the name's
// ending) of a fixed size, so that the pictures of one run line up in the
// docs.
#include "chart.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace bench {

namespace {

constexpr std::size_t kMostMarkedPoints = 30;

// gnuplot's strings are in single quotes, where only a quote is special.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string script(const Chart& chart, const std::string& path) {
  std::ostringstream out;
  out.precision(10);
  const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
  out << (png ? "set terminal pngcairo size 720,440 font 'sans,10' background rgb 'white'\n"
              : "set terminal svg size 720,440 dynamic font 'sans,12' background rgb 'white'\n")
      << "set output " << quoted(path) << "\n"
      << "set title " << quoted(chart.title) << " noenhanced\n"
      << "set xlabel " << quoted(chart.x_label) << " noenhanced\n"
      << "set ylabel " << quoted(chart.y_label) << " noenhanced\n"
      << "set grid\nset key outside right top noenhanced\n";
  if (chart.log_x) out << "set logscale x 10\n";
  // Rates span decades: 1M, 10M rather than 1000000.
  out << (chart.log_y ? "set logscale y 10\nset format y '%.0s%c'\n" : "set yrange [0:*]\n");
  for (std::size_t s = 0; s < chart.series.size(); ++s) {
    out << "$series" << s << " << EOD\n";
    for (const auto& [x, y] : chart.series[s].points) out << x << " " << y << "\n";
    out << "EOD\n";
  }
  out << "plot ";
  for (std::size_t s = 0; s < chart.series.size(); ++s) {
    // A point per figure while they are few; a line alone through a series
    // sampled every second.
    const bool dense = chart.series[s].points.size() > kMostMarkedPoints;
    out << (s ? ", " : "") << "$series" << s << " using 1:2 with "
        << (dense ? "lines lw 2" : "linespoints lw 2 pt 7") << " title "
        << quoted(chart.series[s].name);
  }
  out << "\n";
  return out.str();
}

}  // namespace

void Chart::add(const std::string& name, double x, double y) {
  auto found =
      std::find_if(series.begin(), series.end(), [&](const Series& s) { return s.name == name; });
  if (found == series.end()) {
    series.push_back({name, {}});
    found = series.end() - 1;
  }
  found->points.emplace_back(x, y);
}

bool Chart::empty() const {
  return std::all_of(series.begin(), series.end(),
                     [](const Series& s) { return s.points.empty(); });
}

std::string draw_svg(const Chart& chart, const std::string& path) {
  if (chart.empty()) return "no figures to draw";
  FILE* gnuplot = popen("gnuplot 2>&1", "w");
  if (gnuplot == nullptr) return "gnuplot could not be started";
  const std::string text = script(chart, path);
  std::fwrite(text.data(), 1, text.size(), gnuplot);
  const int status = pclose(gnuplot);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    return "gnuplot is missing (scripts/install-missing.sh gnuplot-nox)";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "gnuplot failed";
  return {};
}

}  // namespace bench
