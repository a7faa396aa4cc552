// The checked-in message table as the generator reads it: comment lines, then
// a header naming the tab-separated columns, then a row a message.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace support {

// Each row as its cells by column name; none when the file cannot be read.
inline std::vector<std::map<std::string, std::string>> messageTableRows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::map<std::string, std::string>> rows;
  std::vector<std::string> header;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) cells.push_back(cell);
    if (header.empty()) {
      header = cells;
      continue;
    }
    std::map<std::string, std::string> rec;
    for (size_t i = 0; i < header.size() && i < cells.size(); ++i) rec[header[i]] = cells[i];
    rows.push_back(std::move(rec));
  }
  return rows;
}

}  // namespace support
