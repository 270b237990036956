// A configuration file read by the registry and by Python's standard TOML reader must give the same values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "cvar/cvar.h"
#include "cvar/flag_definition.h"

// Loads one TOML document into sixteen settings through LoadConfig, has Python's tomllib read the
// same file in a child process, and compares the two results. The child prints one name and value
// per line, and these lines are collected in a map keyed by setting name. The test then walks the
// registry, picks its own settings by category and looks up each one in that map. A new setting
// therefore needs a value in the document, and the final count has to grow with it.
ZIV_DEFINE_FLAG_BOOL(oracle_bool, false, "Test Oracle", "bool");
ZIV_DEFINE_FLAG_INT32(oracle_hex, 0, "Test Oracle", "int32");
ZIV_DEFINE_FLAG_INT32(oracle_octal, 0, "Test Oracle", "int32");
ZIV_DEFINE_FLAG_INT32(oracle_binary, 0, "Test Oracle", "int32");
ZIV_DEFINE_FLAG_INT32(oracle_grouped, 0, "Test Oracle", "int32");
ZIV_DEFINE_FLAG_INT32(oracle_negative, 0, "Test Oracle", "int32");
ZIV_DEFINE_FLAG_DOUBLE(oracle_exponent, 0, "Test Oracle", "double");
ZIV_DEFINE_FLAG_DOUBLE(oracle_grouped_float, 0, "Test Oracle", "double");
ZIV_DEFINE_FLAG_DOUBLE(oracle_integer_float, 0, "Test Oracle", "double");
ZIV_DEFINE_FLAG_DOUBLE(oracle_tenth, 0, "Test Oracle", "double");
ZIV_DEFINE_FLAG_DOUBLE(oracle_infinity, 0, "Test Oracle", "double");
ZIV_DEFINE_FLAG_STRING(oracle_escapes, "", "Test Oracle", "string");
ZIV_DEFINE_FLAG_STRING(oracle_literal, "", "Test Oracle", "string");
ZIV_DEFINE_FLAG_STRING(oracle_multiline, "", "Test Oracle", "string");
ZIV_DEFINE_FLAG_STRING(oracle_multiline_literal, "", "Test Oracle", "string");
ZIV_DEFINE_FLAG_STRING(oracle_quoted_key, "", "Test Oracle", "string");

namespace {

// A raw string, so the backslashes reach both TOML readers untouched. Some keys stand at the top
// level and some in the table named after the category, which covers both places a setting may be
// given. The integers must fit an int32: 0x7EAD_beef is 2125315823, below the limit of 2147483647.
constexpr const char* kDocument = R"TOML(# every form of value the settings take
oracle_bool = true
oracle_hex = 0x7EAD_beef
oracle_octal = 0o755
oracle_binary = 0b1101
oracle_grouped = 1_000_000
oracle_negative = -2147483648
oracle_exponent = 6.626e-34
oracle_grouped_float = 9_224_617.445_991
oracle_integer_float = 17
"oracle_quoted_key" = "quoted key"

["Test Oracle"]
oracle_tenth = 0.1
oracle_infinity = -inf
oracle_escapes = "tab\there \"quoted\" \u00e9 \U0001F600 back\\slash"
oracle_literal = 'C:\Users\nobody'
oracle_multiline = """
first \
  joined
second"""
oracle_multiline_literal = '''
raw \n kept
'''
)TOML";

// Prints one line per key: name, then the value as Python holds it (strings as UTF-8 hex, floats by repr).
constexpr const char* kReader = R"PY(
import sys, tomllib
with open(sys.argv[1], 'rb') as f:
    doc = tomllib.load(f)
flat = {k: v for k, v in doc.items() if not isinstance(v, dict)}
flat.update(doc.get('Test Oracle', {}))
for name, value in flat.items():
    if isinstance(value, bool):
        text = 'true' if value else 'false'
    elif isinstance(value, str):
        text = value.encode('utf-8').hex()
    else:
        text = repr(value)
    print(name, text)
)PY";

// Gives the same form as Python's bytes.hex(): two lower-case digits per byte, high half first, so
// é (bytes c3 a9) becomes "c3a9". The loop variable is unsigned because a negative char would
// index before the digits.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(ConfigOracle, RegistryReadsWhatPythonTomllibReads) {
  const auto dir = std::filesystem::temp_directory_path() / ("cvar_oracle_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto config = dir / "aerolith.toml";
  const auto reader = dir / "read.py";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before anything reads them.
  std::ofstream(config) << kDocument;
  std::ofstream(reader) << kReader;

  std::string error;
  ASSERT_TRUE(ziv::cvar::LoadConfig(config, error)) << error;

  const std::string command = "python3 '" + reader.string() + "' '" + config.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, std::string> expected;
  // The scan widths leave one byte for the terminating zero. Strings travel as hex because %s
  // stops at whitespace; they must not be empty, or the next name would be read as the value.
  char name[256], value[4096];
  while (std::fscanf(pipe, "%255s %4095s", name, value) == 2) expected[name] = value;
  ASSERT_EQ(pclose(pipe), 0) << "python3 could not read the file";
  std::filesystem::remove_all(dir);

  size_t compared = 0;
  for (const auto& entry : ziv::cvar::GetRegistry()) {
    if (entry.category != "Test Oracle") continue;
    SCOPED_TRACE(entry.name);
    ASSERT_TRUE(expected.count(entry.name));
    const std::string& want = expected[entry.name];
    ++compared;
    switch (entry.type) {
      case ziv::cvar::kTypeBool:
      case ziv::cvar::kTypeInt32:
        EXPECT_EQ(entry.print(), want);
        break;
      case ziv::cvar::kTypeDouble: {
        // Exact: the storage must hold the very double Python parsed.
        const double python = want == "-inf" ? -HUGE_VAL : std::strtod(want.c_str(), nullptr);  // repr round-trips
        // Read from the storage because the printed form keeps six decimals: 6.626e-34 would print
        // as 0.000000. A new double setting needs an entry here, since at() throws for an unknown
        // name.
        const std::map<std::string, const double*> storage = {
            {"oracle_exponent", &FLAGS_oracle_exponent},   {"oracle_grouped_float", &FLAGS_oracle_grouped_float},
            {"oracle_integer_float", &FLAGS_oracle_integer_float}, {"oracle_tenth", &FLAGS_oracle_tenth},
            {"oracle_infinity", &FLAGS_oracle_infinity}};
        const double stored = *storage.at(entry.name);
        EXPECT_EQ(stored, python) << want;
        break;
      }
      default:
        EXPECT_EQ(Hex(entry.print()), want);
        break;
    }
  }
  // Catches a setting that never reached the loop, which would otherwise pass unnoticed.
  EXPECT_EQ(compared, 16u);
}

}  // namespace
