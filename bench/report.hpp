// The benchmark's result table: one row per figure, with a cell for our
// bridge, the baseline and the floor, and the ratio ours/baseline; when any
// row has a figure for the tee (the relay that only copies bytes), a tee
// column and the ratio ours/tee too. A cell is
// either a figure or the reason there is none (a fault such as LOSS, or "n/a"
// where a column has no meaning, like the floor's memory). Faults are printed
// short in the cell and in full in the notes under the table. Some figures
// are also charted (chart.hpp), drawn when the bench is asked for pictures.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chart.hpp"

namespace bench {

// `fine`: a small figure per message, printed with a few significant digits.
enum class Unit { rate, seconds, micros, mebibytes, count, fine };

struct Cell {
  bool ok = false;
  double value = 0;
  std::string text = "n/a";  // shown instead of the value when !ok

  static Cell of(double v) { return Cell{true, v, {}}; }
  static Cell fault(std::string why) { return Cell{false, 0, std::move(why)}; }
};

struct Row {
  std::string name;
  Unit unit = Unit::count;
  Cell ours;
  Cell baseline;
  Cell floor;
  Cell tee = {};  // only the raw-peer workload has one
};

class Report {
 public:
  void add(Row row) { rows_.push_back(std::move(row)); }
  void note(std::string line) { notes_.push_back(std::move(line)); }
  void print(const std::string& title) const;
  // The chart of this name (its file name, less ".svg"), made at first use.
  Chart& chart(const std::string& name) { return charts_[name]; }
  // Draws every chart into DIRECTORY/NAME.svg, with a note for each picture
  // or for why it could not be drawn.
  void draw(const std::string& directory);

 private:
  std::vector<Row> rows_;
  std::vector<std::string> notes_;
  std::map<std::string, Chart> charts_;
};

// The q-quantile (0 < q <= 1) of sorted samples, by the nearest-rank rule.
std::int64_t quantile(const std::vector<std::int64_t>& sorted, double q);

}  // namespace bench
