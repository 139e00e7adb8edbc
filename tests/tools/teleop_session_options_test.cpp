// The run program's options table: every row reaches a field of its own, the README's
// options table is the one the program's table gives, and --help lists every row.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/environment.hpp"
#include "teleop_session_shared.hpp"

namespace teleop::tools::session {
namespace {

// A value each row takes that differs from the run's default.
std::optional<Options> set_sample(const OptionRow& row) {
  Options o;
  std::string text;
  double number = 0.0;
  switch (row.value) {
    case OptionValue::Help:
      return std::nullopt;
    case OptionValue::None:
      break;
    case OptionValue::Integer:
    case OptionValue::Number:
      number = row.high;
      text = std::to_string(number);
      break;
    case OptionValue::Text:
      text = row.name == "--role" ? "leader" : "sample";
      break;
    case OptionValue::AnyText:
      text = "https://room.example";
      break;
  }
  EXPECT_FALSE(row.set(o, text, number).has_value()) << row.name;
  return o;
}

TEST(OptionTable, EveryRowSetsAFieldOfItsOwn) {
  std::set<std::string_view> names;
  std::vector<std::pair<std::string_view, Options>> results;
  for (const OptionRow& row : option_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << "two rows named " << row.name;
    EXPECT_EQ(row.name.rfind("--", 0), 0u) << row.name;
    EXPECT_EQ(row.meta.empty(), row.value == OptionValue::None || row.value == OptionValue::Help)
        << row.name << ": a placeholder exactly where a value is taken";
    EXPECT_FALSE(option_rule(row).empty() && row.value != OptionValue::None &&
                 row.value != OptionValue::Help)
        << row.name << " has no rule for its error texts";
    const auto o = set_sample(row);
    if (!o) continue;
    EXPECT_FALSE(*o == Options{}) << row.name << " sets nothing";
    for (const auto& [other, seen] : results)
      EXPECT_FALSE(*o == seen) << row.name << " sets what " << other << " sets";
    results.emplace_back(row.name, *o);
  }
}

// The rows of README.md's table whose header line is `header`, the separator left out.
std::string readme_table_rows(std::string_view header) {
  std::ifstream in(TELEOP_README);
  EXPECT_TRUE(in) << TELEOP_README;
  std::string line, rows;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == header) {
      inside = true;
      continue;
    }
    if (!inside || line.rfind("|---", 0) == 0) continue;
    if (line.rfind("|", 0) != 0) break;
    rows += line + "\n";
  }
  return rows;
}

TEST(OptionTable, ReadmeListsTheTablesOptions) {
  EXPECT_EQ(readme_table_rows("| option | default | what |"), readme_option_rows())
      << "README.md's options table is made from the program's (readme_option_rows)";
}

// Every variable the library reads has its row in README.md's Environment table.
TEST(EnvironmentTable, ReadmeListsEveryVariableTheLibraryReads) {
  std::istringstream rows(readme_table_rows("| variable | read by | what |"));
  std::string named;  // the first cell of each row: the variables it is about
  for (std::string line; std::getline(rows, line);) named += line.substr(0, line.find(" | ", 2));
  for (const auto& row : kEnvVars)
    EXPECT_NE(named.find("`" + std::string(row.name) + "`"), std::string::npos)
        << row.name << " (" << row.sets << ") has no row in README.md's Environment table";
}

TEST(OptionTable, HelpListsEveryRowWithHelp) {
  const std::string usage = usage_text();
  for (const OptionRow& row : option_table()) {
    std::string item(row.name);
    if (!row.meta.empty()) item += " " + std::string(row.meta);
    EXPECT_NE(usage.find(item), std::string::npos) << item;
    if (!row.help.empty()) {
      EXPECT_NE(usage.find(std::string(row.help.substr(0, row.help.find('\n')))), std::string::npos)
          << row.name;
    }
  }
}

}  // namespace
}  // namespace teleop::tools::session
