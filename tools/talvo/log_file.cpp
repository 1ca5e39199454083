// The log command: a diagnostic log file read and decoded, printed as
// text or JSON.
#include <cstdio>

#include "talvo.h"
#include "verbs.h"
#include "decode.h"
#include "exports.h"

namespace talvo_tool {

int DecodeFile(Context& ctx, const std::string& path, bool full, bool json, const std::string& indent) {
  std::string text, why;
  if (!ReadInput(path, &text, &why)) return SetupError(why);
  const std::vector<unsigned char> bytes(text.begin(), text.end());
  (void)ctx;
  const std::vector<LogItem> items = DecodeLog(bytes);
  DecodeFormat f;
  f.full_bytes = full;
  f.text = [](int code) {
    // The library's text of 253 names the language file in use as the one
    // that failed; in a decoded log that would name the wrong file.
    if (code == TALVO_ERR_NO_LANGUAGE_FILE) return std::string("a language file that does not exist was chosen");
    return ErrorText(code);
  };
  if (json) {
    Json doc = Json::Object();
    doc.Set("file", path);
    Json list = Json::Array();
    int frames = 0, replies = 0, errors = 0, retransmissions = 0, stray = 0, bad_sums = 0, unparsed = 0;
    for (const auto& it : items) {
      list.Push(ToJson(it, f));
      frames += it.kind == LogItem::Kind::Frame;
      replies += it.kind == LogItem::Kind::Reply;
      errors += it.kind == LogItem::Kind::Error;
      retransmissions += it.kind == LogItem::Kind::Retransmit;
      stray += it.kind == LogItem::Kind::Stray;
      unparsed += it.kind == LogItem::Kind::Unparsed;
      bad_sums += it.sum_ok == 0;
    }
    Json sum = Json::Object();
    sum.Set("frames", frames);
    sum.Set("replies", replies);
    sum.Set("errors", errors);
    sum.Set("retransmissions", retransmissions);
    sum.Set("stray", stray);
    sum.Set("wrongChecksums", bad_sums);
    sum.Set("unparsed", unparsed);
    doc.Set("summary", sum);
    doc.Set("items", list);
    doc.Set("ok", true);
    PrintJson(doc);
  } else {
    for (const auto& it : items) std::printf("%s%s\n", indent.c_str(), FormatLine(it, f).c_str());
    std::fflush(stdout);
  }
  return kExitOk;
}

int CmdLog(Context& ctx) {
  if (ctx.cl.words.size() != 3 || ctx.cl.words[1] != "decode") return Usage("usage: talvo log decode FILE|-");
  return DecodeFile(ctx, ctx.cl.words[2], ctx.cl.Has("full"), ctx.cl.json);
}

}  // namespace talvo_tool
