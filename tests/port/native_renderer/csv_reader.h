// Reads a CSV file with python3's csv module: each row as its fields. The reader is the standard one, not ours.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace test_support {

inline std::vector<std::vector<std::string>> ReadCsvWithPython(const std::filesystem::path& path) {
  // One line per row: the field count, then the fields separated by a unit separator.
  static const char kScript[] =
      "import csv, sys\n"
      "with open(sys.argv[1], newline='') as f:\n"
      "    for row in csv.reader(f, strict=True):\n"
      "        print(str(len(row)) + '\\x1f' + '\\x1f'.join(row))\n";
  const ChildResult run = RunChild({"/usr/bin/python3", "-c", kScript, path.string()});
  EXPECT_TRUE(run.started) << run.error << " (scripts/install-deps installs python3)";
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream parts(line);
    std::getline(parts, field, '\x1f');
    const size_t count = std::stoul(field);
    while (std::getline(parts, field, '\x1f')) fields.push_back(field);
    if (!line.empty() && line.back() == '\x1f') fields.emplace_back();
    while (fields.size() < count) fields.emplace_back();  // trailing empty fields
    EXPECT_EQ(fields.size(), count) << line;
    rows.push_back(std::move(fields));
  }
  return rows;
}

}  // namespace test_support
