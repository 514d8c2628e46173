// The table of result codes is their one definition: the public headers'
// comments (FFMpegFunc.h's and FrameReader.h's) and docs/interface.md's table must
// say what it says, the default reasons are its words, and a code is read with its
// method.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "FFMpegFunc.h"
#include "FrameReader.h"
#include "core/ResultCodeTable.h"

using Talvix::detail::FindResultCode;
using Talvix::detail::kResultCodes;
using Talvix::detail::kResultCodeSets;
using Talvix::detail::ResultCodeRow;
using Talvix::detail::ResultCodeSet;

namespace {

std::vector<std::string> SourceLines(const std::string& relative) {
  std::ifstream in(std::string(TALVIX_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << relative;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr std::string_view kReaderPrefix = "FrameReader.";

// The methods as `header` names them: FrameReader.h leaves out its own class.
std::string HeaderComment(const ResultCodeRow& row, const std::string& header) {
  if (!row.methods[0]) return row.words;
  std::string methods = row.methods;
  if (header == "Talvix/FrameReader.h") {
    for (std::size_t at; (at = methods.find(kReaderPrefix)) != std::string::npos;)
      methods.erase(at, kReaderPrefix.size());
  }
  return methods + ": " + row.words;
}

std::string DocsRow(const ResultCodeRow& row) {
  std::string methods = "any";
  if (row.methods[0]) {
    methods.clear();
    const std::string all = row.methods;
    for (std::size_t start = 0; start <= all.size();) {
      std::size_t end = all.find(" / ", start);
      if (end == std::string::npos) end = all.size();
      if (!methods.empty()) methods += " / ";
      methods += "`" + all.substr(start, end - start) + "`";
      start = end + 3;
    }
  }
  return "| " + std::to_string(row.code) + " | `" + row.name + "` | " + methods + " | " +
         row.words + " |";
}

struct HeaderConstant {
  std::string name;
  int value;
  std::string comment;  // its comment lines joined by one space
};

// The `inline constexpr int kX = N;  // ...` lines of a header's result-code
// block (from its "// ---- ... result codes" line to the next "// ----" line),
// with the comment lines that continue them.
std::vector<HeaderConstant> HeaderConstants(const std::string& header) {
  const std::regex constant(R"(^inline constexpr int (k\w+) = (-?\d+);\s*(?://\s*(.*))?$)");
  const std::regex continuation(R"(^\s+//\s*(.*)$)");
  std::vector<HeaderConstant> found;
  bool in_block = false;
  const std::regex opening(R"(^// ---- .*[Rr]esult codes .*$)");
  for (const std::string& line : SourceLines(header)) {
    if (!in_block && std::regex_match(line, opening)) {
      in_block = true;
      continue;
    }
    if (!in_block) continue;
    if (line.rfind("// ----", 0) == 0) break;
    std::smatch m;
    if (std::regex_match(line, m, constant)) {
      found.push_back({m[1], std::stoi(m[2]), m[3]});
    } else if (!found.empty() && std::regex_match(line, m, continuation)) {
      found.back().comment += " " + m[1].str();
    }
  }
  return found;
}

}  // namespace

TEST(ResultCodeTable, HeaderConstantsAreTheTableInItsOrder) {
  for (const ResultCodeSet& set : kResultCodeSets) {
    const std::vector<HeaderConstant> header = HeaderConstants(set.header);
    ASSERT_EQ(header.size(), set.count) << set.header;
    for (std::size_t i = 0; i < header.size(); ++i) {
      const ResultCodeRow& row = set.rows[i];
      EXPECT_EQ(header[i].name, row.name) << set.header;
      EXPECT_EQ(header[i].value, row.code) << row.name;
      EXPECT_EQ(header[i].comment, HeaderComment(row, set.header)) << row.name;
    }
  }
}

TEST(ResultCodeTable, InterfacePageListsTheTable) {
  std::vector<std::string> docs;
  bool in_section = false;
  for (const std::string& line : SourceLines("docs/interface.md")) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Result codes";
    if (in_section && line.rfind("| ", 0) == 0 && line.rfind("| Code |", 0) != 0)
      docs.push_back(line);
  }
  std::vector<std::string> table;
  for (const ResultCodeSet& set : kResultCodeSets)
    for (const ResultCodeRow& row : set) table.push_back(DocsRow(row));
  ASSERT_EQ(docs.size(), table.size());
  for (std::size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(docs[i], table[i]);
}

TEST(ResultCodeTable, NamesAndMethodCodePairsAreUnique) {
  std::vector<const ResultCodeRow*> rows;
  for (const ResultCodeSet& set : kResultCodeSets)
    for (const ResultCodeRow& row : set) rows.push_back(&row);
  for (const ResultCodeRow* pa : rows) {
    const ResultCodeRow& a = *pa;
    EXPECT_STRNE(a.words, "") << a.name;
    for (const ResultCodeRow* pb : rows) {
      const ResultCodeRow& b = *pb;
      if (&a == &b) continue;
      EXPECT_STRNE(a.name, b.name);
      // Two rows of one value must belong to different methods, or the method
      // could not tell them apart.
      if (a.code == b.code) {
        EXPECT_STRNE(a.methods, b.methods) << a.name << " " << b.name;
      }
    }
  }
}

struct Lookup {
  const char* method;
  int code;
  const char* name;  // nullptr: the table gives the method no such code
};

void PrintTo(const Lookup& c, std::ostream* os) { *os << '"' << c.method << "\" " << c.code; }

class ResultCodeLookup : public ::testing::TestWithParam<Lookup> {};

TEST_P(ResultCodeLookup, ReadsTheCodeWithItsMethod) {
  const Lookup& c = GetParam();
  const ResultCodeRow* row = FindResultCode(c.method, c.code);
  if (!c.name) {
    EXPECT_EQ(row, nullptr) << (row ? row->name : "");
    EXPECT_STREQ(Talvix::detail::ResultCodeWords(c.method, c.code), "failed");
    return;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->name, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultCodeLookup,
    ::testing::Values(
        Lookup{"OpenFile", -1, "kOpenFailed"}, Lookup{"StartStreaming", -1, "kNoVideoStream"},
        Lookup{"StartThread", -1, "kTimedOut"}, Lookup{"WaitForPicture", -1, "kTimedOut"},
        Lookup{"OpenFile", -2, "kStreamInfoFailed"},
        Lookup{"StartStreaming", -2, "kInvalidVideoSize"},
        // Any method's codes, whoever answers them.
        Lookup{"SetReconnect", -12, "kInvalidArgument"}, Lookup{"CloseFile", -6, "kBusy"},
        Lookup{"GetStreamInfo", -100, "kTrapped"},
        // A method-specific code belongs to its methods only.
        Lookup{"GetStreamInfo", -2, nullptr}, Lookup{"SetLogCallback", -1, nullptr},
        Lookup{"OpenFile", -3, nullptr}, Lookup{"Read", -8, nullptr}, Lookup{"", -1, nullptr},
        // FrameReader's: its own codes, the player's it shares, any method's.
        Lookup{"FrameReader.Read", -21, "kPictureOutOfRange"},
        Lookup{"FrameReader.ReadAt", -22, "kInvalidTime"},
        Lookup{"FrameReader.Open", -1, "kOpenFailed"},
        Lookup{"FrameReader.Read", -9, "kBufferTooSmall"}, Lookup{"FrameReader.Close", -6, "kBusy"},
        Lookup{"FrameReader.Open", -20, nullptr}, Lookup{"OpenFile", -25, nullptr},
        Lookup{"FrameReader.Read", -1, nullptr}, Lookup{"StartThread", -55, nullptr}));

// A method whose body gives no words of its own reports the table's.
TEST(ResultCodeTable, DefaultReasonsAreTheTablesWords) {
  Talvix::FFMpegFunc p;
  ASSERT_EQ(p.StartThread(100, true), Talvix::kNotPrepared);
  const Talvix::Failure failure = p.GetLastFailure();
  EXPECT_EQ(failure.Method, "StartThread");
  EXPECT_EQ(failure.Code, Talvix::kNotPrepared);
  EXPECT_EQ(failure.Reason, FindResultCode("StartThread", Talvix::kNotPrepared)->words);
  EXPECT_EQ(p.GetLastFailureText(), "StartThread: no prepared pipeline (StartStreaming first)");
}
