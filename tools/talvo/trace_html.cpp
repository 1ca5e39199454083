#include "trace.h"
namespace talvo_tool { std::string TraceHtml(const Trace&, const std::string&) { return ""; } }
