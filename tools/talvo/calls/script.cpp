// Scripts of export calls and the step lines of a run (script.h).
#include "script.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace talvo_tool {
namespace {

// Splits a script line into words: blanks separate, double quotes group
// (with \" \\ \r \n \t \xHH inside), '#' outside quotes starts a comment.
bool SplitLine(const std::string& line, std::vector<std::string>* words, std::string* why) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size()) {
          const char e = line[i++];
          switch (e) {
            case 'r': c = '\r'; break;
            case 'n': c = '\n'; break;
            case 't': c = '\t'; break;
            case 'x':
              if (i + 2 <= line.size() && std::isxdigit(static_cast<unsigned char>(line[i])) &&
                  std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
                c = static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
                i += 2;
              }
              break;
            default: c = e;
          }
        }
        w += c;
      }
      if (!closed) {
        *why = "a quote is not closed";
        return false;
      }
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
    }
    words->push_back(w);
  }
  return true;
}

// A field of a step line: tabs and line ends become blanks.
std::string Field(const std::string& s) {
  std::string f = s;
  for (char& c : f)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return f;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return f;
    at = tab + 1;
  }
}

}  // namespace

bool ParseScript(const std::string& text, const std::string& path, bool raw, std::vector<ScriptLine>* lines,
                 std::string* why) {
  lines->clear();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> w;
    std::string split_why;
    const std::string at = path + ":" + std::to_string(number) + ": ";
    if (!SplitLine(line, &w, &split_why)) {
      *why = at + split_why;
      return false;
    }
    if (w.empty()) continue;
    ScriptLine l{number, FindExport(w[0]), {w.begin() + 1, w.end()}, {}, {}};
    if (!l.e) {
      *why = at + "no export is called " + w[0];
      return false;
    }
    if (!ParseArgs(*l.e, l.words, &l.args, &split_why) ||
        !CheckRanges(*l.e, l.args, &split_why, raw ? &l.sent : nullptr)) {
      *why = at + split_why;
      return false;
    }
    lines->push_back(std::move(l));
  }
  return true;
}

std::string ScriptLine::Call() const {
  std::string call = e->name;
  for (const auto& w : words) call += " " + (w.find(' ') != std::string::npos || w.empty() ? "\"" + w + "\"" : w);
  if (!sent.empty()) call += " (" + sent + ")";
  return call;
}

void StepReporter::Step(int line, const std::string& call) const {
  if (!on_) return;
  std::printf("@step\t%d\t%s\n", line, Field(call).c_str());
  std::fflush(stdout);
}

void StepReporter::Passed(int line) const {
  if (!on_) return;
  std::printf("@ok\t%d\n", line);
  std::fflush(stdout);
}

void StepReporter::Failed(int line, const Failure& f) const {
  if (!on_) return;
  std::printf("@fail\t%d\t%d\t%s\t%s\t%s\n", line, f.code, Field(f.name).c_str(), Field(f.text).c_str(),
              Field(f.reason).c_str());
  std::fflush(stdout);
}

bool ParseStepLine(const std::string& text, StepEvent* event) {
  const std::vector<std::string> f = Fields(text);
  auto number = [](const std::string& s, int* n) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-') return false;
    *n = std::atoi(s.c_str());
    return true;
  };
  StepEvent e;
  if (f[0] == "@step" && f.size() == 3 && number(f[1], &e.line)) {
    e.kind = StepEvent::Kind::kStep;
    e.call = f[2];
  } else if (f[0] == "@ok" && f.size() == 2 && number(f[1], &e.line)) {
    e.kind = StepEvent::Kind::kOk;
  } else if (f[0] == "@fail" && f.size() == 6 && number(f[1], &e.line) && number(f[2], &e.failure.code)) {
    e.kind = StepEvent::Kind::kFail;
    e.failure.name = f[3];
    e.failure.text = f[4];
    e.failure.reason = f[5];
  } else {
    return false;
  }
  *event = e;
  return true;
}

}  // namespace talvo_tool
