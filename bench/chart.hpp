// Pictures of the benchmark's figures: a line chart of a few named series
// over a common x axis, drawn as SVG by gnuplot (Debian's gnuplot-nox), which
// reads a script with the points inline from a pipe. The programs under
// bench/ print their figures as tables; a chart is the same figures, drawn.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Chart {
  struct Series {
    std::string name;
    std::vector<std::pair<double, double>> points;  // x, y; drawn in this order
  };

  std::string title;
  std::string x_label;
  std::string y_label;
  bool log_x = false;
  bool log_y = false;
  std::vector<Series> series;

  // Adds a point to the series of this name, made at its first point.
  void add(const std::string& name, double x, double y);
  bool empty() const;
};

// Draws `chart` into `path`: SVG, or PNG for a name ending in ".png". Empty
// on success, otherwise why not, e.g. "gnuplot is missing
// (scripts/install-missing.sh gnuplot-nox)".
std::string draw_svg(const Chart& chart, const std::string& path);

}  // namespace bench
