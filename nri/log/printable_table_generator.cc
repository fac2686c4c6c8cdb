// Build-time tool: reads UnicodeData.txt and writes the ranges of printable
// code points (categories L, M, N, P, S and U+0020) as C++ initialisers, so
// that the quoting needs no Unicode files at run time.
//
// Usage: printable_table_generator UnicodeData.txt OUTPUT
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Range {
  uint32_t first;
  uint32_t last;
};

bool IsPrintableCategory(std::string_view category) {
  return !category.empty() && std::string_view("LMNPS").find(category[0]) != std::string_view::npos;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Adds [first, last] to the sorted list, merging with the previous range when
// they touch, which keeps the table a few hundred entries long.
void Add(std::vector<Range>& ranges, uint32_t first, uint32_t last) {
  if (!ranges.empty() && ranges.back().last + 1 == first) {
    ranges.back().last = last;
  } else {
    ranges.push_back({first, last});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " UnicodeData.txt OUTPUT\n";
    return 2;
  }
  std::ifstream input(argv[1]);
  if (!input) {
    std::cerr << argv[0] << ": cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<Range> ranges;
  // A large block is given as two lines, "<..., First>" and "<..., Last>";
  // the first one's code point waits here for its partner.
  int64_t block_first = -1;
  std::string line;
  int line_number = 0;
  while (std::getline(input, line)) {
    ++line_number;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ';');) fields.push_back(field);
    uint32_t code = 0;
    if (fields.size() < 3 || std::sscanf(fields[0].c_str(), "%x", &code) != 1) {
      std::cerr << argv[1] << ":" << line_number << ": malformed line\n";
      return 1;
    }
    const std::string& name = fields[1];
    if (EndsWith(name, ", First>")) {
      block_first = code;
      continue;
    }
    uint32_t first = code;
    if (EndsWith(name, ", Last>")) {
      if (block_first < 0) {
        std::cerr << argv[1] << ":" << line_number << ": block end without start\n";
        return 1;
      }
      first = static_cast<uint32_t>(block_first);
      block_first = -1;
    }
    if (IsPrintableCategory(fields[2]) || code == 0x20) Add(ranges, first, code);
  }
  std::ofstream output(argv[2]);
  output << "// Generated from UnicodeData.txt by printable_table_generator.\n";
  for (const Range& range : ranges) {
    output << "{0x" << std::hex << range.first << ", 0x" << range.last << "},\n";
  }
  output.close();
  if (!output) {
    std::cerr << argv[0] << ": cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
