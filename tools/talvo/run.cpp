// The run command: a script of export calls, one a line.
#include <cstdio>
#include <sstream>

#include "verbs.h"
#include "exports.h"
#include "progress.h"

namespace talvo_tool {
namespace {

// Splits a script line into words: blanks separate, double quotes group
// (with \" \\ \r \n \t \xHH inside), '#' outside quotes starts a comment.
bool SplitLine(const std::string& line, std::vector<std::string>* words, std::string* why) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // The # counts only where a word would start: a#b stays one word, and a # within quotes is
    // read as text by the inner loop.
    if (i >= line.size() || line[i] == '#') break;
    std::string w;
    // A quote groups only at the start of a word; inside a bare word it is an ordinary character.
    // A quoted word is pushed even when it is empty, so "" passes an empty argument.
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
              // Both digits are checked before stoi runs, because it would throw on text that is
              // not a number. For \x0D the two characters after the x give 13, and i moves past
              // them.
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

}  // namespace

int CmdRun(Context& ctx) {
  if (ctx.cl.words.size() != 2) return Usage("run needs one script file (or - for standard input)");
  const std::string path = ctx.cl.words[1];
  std::string text, unreadable;
  if (!ReadInput(path, &text, &unreadable)) {
    std::fprintf(stderr, "talvo: %s\n", unreadable.c_str());
    return kExitSetup;
  }

  struct Line {
    int number;
    const ExportDef* e;
    std::vector<std::string> words;
    std::vector<Arg> args;
    std::string sent;  // with --raw: what goes on the wire for values outside their range
  };
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::vector<std::string> w;
    std::string why;
    if (!SplitLine(raw, &w, &why)) return Usage(path + ":" + std::to_string(number) + ": " + why);
    if (w.empty()) continue;
    Line l{number, FindExport(w[0]), {w.begin() + 1, w.end()}, {}, {}};
    if (!l.e) return Usage(path + ":" + std::to_string(number) + ": no export is called " + w[0]);
    if (!ParseArgs(*l.e, l.words, &l.args, &why)) return Usage(path + ":" + std::to_string(number) + ": " + why);
    if (!CheckRanges(*l.e, l.args, &why, ctx.cl.Has("raw") ? &l.sent : nullptr))
      return Usage(path + ":" + std::to_string(number) + ": " + why);
    lines.push_back(std::move(l));
  }

  Session& s = ctx.session;
  Json doc = Json::Object();
  Json calls = Json::Array();
  auto show = [&](int line, const std::string& call, bool ok, const std::vector<Output>& o, long long r,
                  const ExportDef& e) {
    Json j = Json::Object();
    j.Set("line", line);
    j.Set("call", call);
    j.Set("result", r);
    j.Set("ok", ok);
    if (!o.empty()) j.Set("outputs", OutputsJson(o));
    if (!ok) j.Set("error", FailureJson(s.failure));
    calls.Push(j);
    if (ctx.cl.json) return;
    std::string res = ok ? "ok" : "FAILED";
    if (e.result == Result::Flag) res = std::to_string(r);
    if (e.result == Result::NonZero && ok) res = "ok (" + std::to_string(r) + ")";
    std::printf("%3d  %-40s %s%s%s\n", line, call.c_str(), res.c_str(), o.empty() ? "" : "  ", Joined(o).c_str());
    std::fflush(stdout);
  };

  if (!ctx.cl.Has("no-login")) {
    std::vector<Output> o;
    long long r = 0;
    const bool ok = s.Call("Login", {std::to_string(ctx.cl.id)}, &o, &r);
    show(0, "Login " + std::to_string(ctx.cl.id), ok, o, r, *FindExport("Login"));
    if (!ok) {
      doc.Set("calls", calls);
      return Finish(ctx, &doc);
    }
  }
  for (const Line& l : lines) {
    std::vector<Output> o;
    long long r = 0;
    std::string call = l.e->name;
    for (const auto& w : l.words) call += " " + (w.find(' ') != std::string::npos || w.empty() ? "\"" + w + "\"" : w);
    if (!l.sent.empty()) call += " (" + l.sent + ")";
    std::fflush(stdout);
    const bool ok = s.Call(*l.e, l.args, &o, &r);
    show(l.number, call, ok, o, r, *l.e);
    if (!ok) {
      if (!ctx.cl.json) std::fprintf(stderr, "talvo: the script stopped at line %d\n", l.number);
      doc.Set("stoppedAt", l.number);
      break;
    }
  }
  doc.Set("calls", calls);
  return Finish(ctx, &doc);
}

}  // namespace talvo_tool
