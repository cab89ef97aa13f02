// Formatting of the result table (see report.hpp): figures in the unit of
// their row, columns sized to their widest cell, and the notes below.
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace bench {

namespace {

// Works on the digits alone and puts the minus sign back last, so it never counts towards a group:
// -1234567 gives "-1,234,567".
std::string with_thousands(std::int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three; i > 0 keeps 123456
    // from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

std::string fixed(double v, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  return buffer;
}

std::string format(const Cell& cell, Unit unit) {
  if (!cell.ok) return cell.text;
  switch (unit) {
    case Unit::rate:
      return with_thousands(std::llround(cell.value)) + "/s";
    case Unit::seconds:
      return fixed(cell.value, 3) + " s";
    case Unit::micros:
      // Past 10 ms the microseconds stop being readable; a bridge that falls
      // behind can reach seconds.
      if (cell.value >= 10'000) return fixed(cell.value / 1e3, 1) + " ms";
      // One decimal below 100 us, none from there on: 99.44 gives "99.4 us", 2500 gives "2500 us",
      // and 12345 has already left above as "12.3 ms".
      return fixed(cell.value, cell.value < 100 ? 1 : 0) + " us";
    case Unit::mebibytes:
      return fixed(cell.value, 1) + " MiB";
    case Unit::count:
      return with_thousands(std::llround(cell.value));
    case Unit::fine: {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.3g", cell.value);
      return buffer;
    }
  }
  return {};
}

// A dash stands in when either cell holds a fault, when the divisor is zero, or for counts, which
// get no ratio.
std::string ratio(const Row& row, const Cell& other) {
  if (!row.ours.ok || !other.ok || other.value == 0 || row.unit == Unit::count) return "-";
  return fixed(row.ours.value / other.value, 2);
}

}  // namespace

// Expects ascending input and returns a real sample, without interpolating: for q = 0.5 over 5
// samples, ceil(2.5) is rank 3, index 2. No samples give 0.
std::int64_t quantile(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  // Keeps rank - 1 inside the vector, even for a q of 0 or one above 1.
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

// Each outcome is added to the notes, so call this before print() or the table goes out without
// them.
void Report::draw(const std::string& directory) {
  for (const auto& [name, chart] : charts_) {
    const std::string path = directory + "/" + name + ".svg";
    const std::string failed = draw_svg(chart, path);
    note(failed.empty() ? "picture: " + path : "no picture " + path + ": " + failed);
  }
}

void Report::print(const std::string& title) const {
  // A tee cell counts once it has a figure or a text other than the default "n/a", so a tee that
  // only faulted still gets its column.
  const bool tee = std::any_of(rows_.begin(), rows_.end(), [](const Row& row) {
    return row.tee.ok || row.tee.text != Cell{}.text;
  });
  std::vector<std::vector<std::string>> lines;
  if (tee)
    lines.push_back({"workload", "ours", "baseline", "tee", "floor", "ours/baseline", "ours/tee"});
  else
    lines.push_back({"workload", "ours", "baseline", "floor", "ours/baseline"});
  for (const auto& row : rows_) {
    if (tee)
      lines.push_back({row.name, format(row.ours, row.unit), format(row.baseline, row.unit),
                       format(row.tee, row.unit), format(row.floor, row.unit),
                       ratio(row, row.baseline), ratio(row, row.tee)});
    else
      lines.push_back({row.name, format(row.ours, row.unit), format(row.baseline, row.unit),
                       format(row.floor, row.unit), ratio(row, row.baseline)});
  }
  // The header's length holds for every line, since `tee` is settled once for the whole table.
  const std::size_t columns = lines.front().size();
  std::vector<std::size_t> width(columns, 0);
  for (const auto& line : lines)
    for (std::size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].size());

  std::ostringstream out;
  out << "\n" << title << "\n\n";
  for (std::size_t l = 0; l < lines.size(); ++l) {
    out << "|";
    for (std::size_t c = 0; c < columns; ++c) {
      const std::string& text = lines[l][c];
      if (c == 0)
        out << " " << text << std::string(width[c] - text.size(), ' ') << " |";
      else
        out << " " << std::string(width[c] - text.size(), ' ') << text << " |";
    }
    out << "\n";
    if (l == 0) {
      out << "|";
      // Markdown alignment marks: the colon takes one character of the width, on the left for
      // names and on the right for figures.
      for (std::size_t c = 0; c < columns; ++c)
        out << (c == 0 ? " :" : " ") << std::string(width[c] - 1, '-') << (c == 0 ? " |" : ": |");
      out << "\n";
    }
  }
  if (!notes_.empty()) {
    out << "\nNotes:\n";
    for (const auto& note : notes_) out << "- " << note << "\n";
  }
  std::fputs(out.str().c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace bench
