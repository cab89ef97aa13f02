// The benchmark's result table: one row per figure, with a cell for our
// bridge, the baseline and the floor, and the ratio ours/baseline; when any
// row has a figure for the tee (the relay that only copies bytes), a tee
// column and the ratio ours/tee too. A cell is
// either a figure or the reason there is none (a fault such as LOSS, or "n/a"
// where a column has no meaning, like the floor's memory). Faults are printed
// short in the cell and in full in the notes under the table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

 private:
  std::vector<Row> rows_;
  std::vector<std::string> notes_;
};

// The q-quantile (0 < q <= 1) of sorted samples, by the nearest-rank rule.
std::int64_t quantile(const std::vector<std::int64_t>& sorted, double q);

}  // namespace bench
