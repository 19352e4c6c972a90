// Every example in the README and the manual page that shows a command and
// its output is run here, and what it writes on standard output is compared
// byte for byte with what the page shows. The pages are read when the test
// runs, so an example added or changed later is tested as it stands.
//
// What counts as an example:
// - README.md: in a fenced block, a line "$ command" and the lines after it,
//   up to the next "$ " line or the end of the block, are the command and
//   its output. In a table with the columns "Example" and "Standard output",
//   each row's example is one code span, the command; its output is one or
//   more code spans joined by <br>, one line each, or the word "nothing";
//   an output cell in italics (*...*) describes the output in words and is
//   not run.
// - docs/litseek.1: the same "$ command" form between .EX and .EE, written
//   with roff escapes.
// Every line shown stands for that line followed by CR LF, as litseek
// writes it. Commands run in bash, in a folder holding a copy of samples/
// and build/litseek (the binary under test, also first on PATH), without
// NO(C) in the environment. Standard input is a pipe held open until the
// output shown has come, so "at once" (the u option) is tested without
// timing: output held back until the input ends meets the timeout instead.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace litseek::test {
namespace {

const std::string source_dir = LITSEEK_SOURCE_DIR;

struct Example {
  std::string where;    // file:line of the command
  std::string command;
  std::string output;   // the bytes expected on standard output
};

struct Examples {
  std::vector<Example> runs;
  std::vector<std::string> problems;  // forms that are neither examples nor marked
  int described = 0;                  // output cells that describe in words
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trim(const std::string& s) {
  const auto begin = s.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(' ') - begin + 1);
}

// The "$ command" form inside one block: lines[first, last).
void block_examples(const std::vector<std::string>& lines, std::size_t first, std::size_t last,
                    const std::string& file, Examples& found) {
  Example* open = nullptr;
  for (std::size_t i = first; i < last; ++i) {
    const std::string& line = lines[i];
    if (line.rfind("$ ", 0) == 0) {
      found.runs.push_back({file + ":" + std::to_string(i + 1), line.substr(2), ""});
      open = &found.runs.back();
    } else if (open != nullptr) {
      open->output += line + "\r\n";
    } else if (std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(i),
                           lines.begin() + static_cast<std::ptrdiff_t>(last),
                           [](const std::string& l) { return l.rfind("$ ", 0) == 0; })) {
      found.problems.push_back(file + ":" + std::to_string(i + 1) +
                               ": output before the first \"$ \" command of its block");
    }
  }
}

// A Markdown table row split into its cells, "\|" kept as '|' inside them.
std::vector<std::string> table_cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (row[i] == '|') {
      cells.push_back(trim(cell));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return cells;
}

// "`text`" -> text; false when s is not exactly one code span.
bool code_span(const std::string& s, std::string& text) {
  if (s.size() < 2 || s.front() != '`' || s.back() != '`') return false;
  text = s.substr(1, s.size() - 2);
  return text.find('`') == std::string::npos;
}

// The rows of a table with the columns "Example" and "Standard output",
// whose header is lines[header].
std::size_t table_examples(const std::vector<std::string>& lines, std::size_t header,
                           const std::string& file, Examples& found) {
  const std::vector<std::string> head = table_cells(lines[header]);
  const auto column = [&](const char* name) {
    return static_cast<std::size_t>(std::find(head.begin(), head.end(), name) - head.begin());
  };
  const std::size_t example = column("Example"), output = column("Standard output");
  std::size_t i = header + 2;  // past the |---| line
  if (example == head.size() || output == head.size()) {
    while (i < lines.size() && lines[i].rfind("|", 0) == 0) ++i;
    return i;
  }
  for (; i < lines.size() && lines[i].rfind("|", 0) == 0; ++i) {
    const std::string where = file + ":" + std::to_string(i + 1);
    const std::vector<std::string> cells = table_cells(lines[i]);
    if (cells.size() != head.size()) {
      found.problems.push_back(where + ": the row has " + std::to_string(cells.size()) +
                               " cells, the header " + std::to_string(head.size()));
      continue;
    }
    Example run{where, "", ""};
    if (!code_span(cells[example], run.command)) {
      found.problems.push_back(where + ": the example is not one code span: " + cells[example]);
      continue;
    }
    const std::string& shown = cells[output];
    if (shown.size() >= 2 && shown.front() == '*' && shown.back() == '*') {
      ++found.described;
      continue;
    }
    bool exact = true;
    if (shown != "nothing") {
      std::string rest = shown;
      while (exact) {
        const std::size_t br = rest.find("<br>");
        std::string line;
        exact = code_span(trim(rest.substr(0, br)), line);
        run.output += line + "\r\n";
        if (br == std::string::npos) break;
        rest = rest.substr(br + 4);
      }
    }
    if (!exact) {
      found.problems.push_back(where + ": the output is neither exact (code spans joined by " +
                               "<br>, or \"nothing\") nor marked as a description (*...*): " +
                               shown);
      continue;
    }
    found.runs.push_back(run);
  }
  return i;
}

// The indentation of a fence line ("```", maybe indented, as in a list
// item), or npos for any other line.
std::size_t fence_indent(const std::string& line) {
  const std::size_t at = line.find_first_not_of(' ');
  return at != std::string::npos && line.compare(at, 3, "```") == 0 ? at : std::string::npos;
}

Examples readme_examples(const std::string& text, const std::string& file) {
  Examples found;
  std::vector<std::string> lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size();) {
    if (const std::size_t indent = fence_indent(lines[i]); indent != std::string::npos) {
      std::size_t end = i + 1;
      for (; end < lines.size() && fence_indent(lines[end]) == std::string::npos; ++end) {
        // The block's lines lose the fence's indentation.
        const std::size_t blanks = std::min(indent, lines[end].find_first_not_of(' '));
        lines[end].erase(0, std::min(blanks, lines[end].size()));
      }
      block_examples(lines, i + 1, end, file, found);
      i = end + 1;
    } else if (lines[i].rfind("|", 0) == 0 && i + 1 < lines.size() &&
               lines[i + 1].rfind("|---", 0) == 0) {
      i = table_examples(lines, i, file, found);
    } else {
      ++i;
    }
  }
  return found;
}

// A line of an .EX block as it reads on the page; false for an escape this
// does not know, so a new one shows up here rather than as a wrong command.
bool unescape_roff(const std::string& line, std::string& text) {
  static const std::vector<std::pair<std::string, std::string>> escapes = {
      {"\\-", "-"},   {"\\e", "\\"},   {"\\(rs", "\\"}, {"\\(aq", "'"}, {"\\(dq", "\""},
      {"\\(ga", "`"}, {"\\(ti", "~"},  {"\\(ha", "^"},  {"\\&", ""},    {"\\|", ""},
      {"\\^", ""},    {"\\ ", " "}};
  text.clear();
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      text += line[i++];
      continue;
    }
    bool known = false;
    for (const auto& [escape, meaning] : escapes) {
      if (line.compare(i, escape.size(), escape) == 0) {
        text += meaning;
        i += escape.size();
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

Examples manual_examples(const std::string& text, const std::string& file) {
  Examples found;
  const std::vector<std::string> lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != ".EX") continue;
    std::vector<std::string> block;
    std::size_t end = i + 1;
    for (; end < lines.size() && lines[end] != ".EE"; ++end) {
      const std::string where = file + ":" + std::to_string(end + 1);
      std::string plain;
      if (lines[end].rfind(".\\\"", 0) == 0) {
        plain = "";  // a comment
      } else if (!lines[end].empty() && (lines[end][0] == '.' || lines[end][0] == '\'')) {
        found.problems.push_back(where + ": a request inside an example: " + lines[end]);
      } else if (!unescape_roff(lines[end], plain)) {
        found.problems.push_back(where + ": an escape the test does not read: " + lines[end]);
      }
      block.push_back(plain);
    }
    // Line numbers as in the file: pad the block to its place.
    std::vector<std::string> placed(i + 1);
    placed.insert(placed.end(), block.begin(), block.end());
    block_examples(placed, i + 1, placed.size(), file, found);
    i = end;
  }
  return found;
}

// A folder to run the examples in: a copy of samples/, and build/litseek,
// the binary under test (through LITSEEK_WRAPPER when that is set).
class ExampleFolder {
 public:
  ExampleFolder() {
    std::filesystem::copy(source_dir + "/samples", dir_.path("samples"),
                          std::filesystem::copy_options::recursive);
    dir_.mkdir("build");
    const char* wrapper = std::getenv("LITSEEK_WRAPPER");
    if (wrapper != nullptr && *wrapper != '\0') {
      dir_.write("build/litseek", "#!/usr/bin/env bash\nexec '" + std::string(wrapper) + "' '" +
                                      litseek_binary() + "' \"$@\"\n");
      std::filesystem::permissions(dir_.path("build/litseek"),
                                   std::filesystem::perms::owner_all);
    } else {
      std::filesystem::create_symlink(litseek_binary(), dir_.path("build/litseek"));
    }
  }
  const std::string& root() const { return dir_.root(); }

 private:
  TempDir dir_;
};

// Bytes for a failure message, carriage returns made visible.
std::string with_visible_cr(const std::string& bytes) {
  std::string s;
  for (char c : bytes) {
    if (c == '\r') {
      s += "\\r";
    } else {
      s += c;
    }
  }
  return s;
}

void run_examples(const Examples& found) {
  for (const std::string& p : found.problems) ADD_FAILURE() << p;
  ASSERT_TRUE(have_program("bash"));
  ExampleFolder folder;
  for (const Example& e : found.runs) {
    RunOptions o;
    o.no_banner = false;
    o.cwd = folder.root();
    o.hold_stdin_until = e.output;
    o.timeout_seconds = 20;
    RunResult r = run_program("/usr/bin/env",
                              {"bash", "-c", "PATH=\"$1:$PATH\"; shift\n" + e.command, "example",
                               folder.root() + "/build"},
                              o);
    EXPECT_FALSE(r.timed_out) << e.where << ": $ " << e.command
                              << "\nthe output shown did not come while the input was open";
    EXPECT_EQ(r.out, e.output) << e.where << ": $ " << e.command
                               << "\nstandard error: " << with_visible_cr(r.err);
  }
}

TEST(DocsExamples, ReadmeExamplesGiveTheOutputShown) {
  const std::string file = "README.md";
  const Examples found = readme_examples(read_file(source_dir + "/" + file), file);
  EXPECT_GE(found.runs.size(), 10u) << "the examples of the README were not found";
  run_examples(found);
}

TEST(DocsExamples, ManualPageExamplesGiveTheOutputShown) {
  const std::string file = "docs/litseek.1";
  const Examples found = manual_examples(read_file(source_dir + "/" + file), file);
  EXPECT_GE(found.runs.size(), 5u) << "the examples of the manual page were not found";
  run_examples(found);
}

// The forms the pages may use, and the ones they may not: output in words
// must be marked, and output needs a command before it.
TEST(DocsExamples, WhatCountsAsAnExample) {
  const std::string page =
      "```\n$ a\none\ntwo\n$ b\n```\n"
      "```sh\nnot run\n```\n"
      "```\nstray\n$ c\n```\n"
      "- item\n\n  ```\n  $ indented\n   out\n  ```\n"
      "| Example | Standard output |\n|---|---|\n"
      "| `d \\| e` | `x`<br>`y` |\n"
      "| `f` | nothing |\n"
      "| `g` | *two lines* |\n"
      "| `h` | the lines 2 and 3 |\n"
      "| i | `x` |\n";
  const Examples md = readme_examples(page, "p");
  ASSERT_EQ(md.runs.size(), 6u);
  EXPECT_EQ(md.runs[0].command, "a");
  EXPECT_EQ(md.runs[0].output, "one\r\ntwo\r\n");
  EXPECT_EQ(md.runs[1].command, "b");
  EXPECT_EQ(md.runs[1].output, "");
  EXPECT_EQ(md.runs[2].command, "c");
  EXPECT_EQ(md.runs[3].command, "indented");
  EXPECT_EQ(md.runs[3].output, " out\r\n");
  EXPECT_EQ(md.runs[4].command, "d | e");
  EXPECT_EQ(md.runs[4].output, "x\r\ny\r\n");
  EXPECT_EQ(md.runs[4].where, "p:22");
  EXPECT_EQ(md.runs[5].output, "");
  EXPECT_EQ(md.described, 1);
  ASSERT_EQ(md.problems.size(), 3u);
  EXPECT_NE(md.problems[0].find("p:11: output before"), std::string::npos) << md.problems[0];
  EXPECT_NE(md.problems[1].find("p:25: the output is neither"), std::string::npos)
      << md.problems[1];
  EXPECT_NE(md.problems[2].find("p:26: the example is not"), std::string::npos) << md.problems[2];

  const std::string man =
      ".TH X 1\n.EX\n$ litseek \\-c \\(aqa\\(aq x\\e\n2 lines.\n.EE\n"
      ".EX\n\\fBbold\\fP\n.EE\n";
  const Examples roff = manual_examples(man, "m");
  ASSERT_EQ(roff.runs.size(), 1u);
  EXPECT_EQ(roff.runs[0].command, "litseek -c 'a' x\\");
  EXPECT_EQ(roff.runs[0].output, "2 lines.\r\n");
  EXPECT_EQ(roff.runs[0].where, "m:3");
  ASSERT_EQ(roff.problems.size(), 1u);
  EXPECT_NE(roff.problems[0].find("m:7"), std::string::npos) << roff.problems[0];
}

}  // namespace
}  // namespace litseek::test
