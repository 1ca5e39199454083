// `talvo trace --html`: one self-contained page (its script and style
// inline, nothing fetched) that draws the timeline: a lane of export calls,
// one of the PC's frames and one of the box's replies along a time axis,
// waits shaded (the protocol's own time-outs in a neutral shade, one that
// failed a call in red), failures in red, a legend of every colour, each
// call bar labelled where the label fits (the rest on hover), zoom (wheel,
// + and -) and pan (drag, arrow keys), the decoded form of a frame or reply
// on hover, and a histogram of reply times per export.  Opened as
// page.html#selftest it checks itself (labels, legend, shades) and writes
// the result into the page for a headless browser to read.  The page is written as the trace
// is built; a capture of more calls than a page can draw is thinned, and
// the page says how.
#include <string>

#include "trace.h"

namespace talvo_tool {

namespace {

const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>talvo trace @TITLE@</title>
<style>
body{font:13px sans-serif;margin:12px;color:#222;background:#fff}
h1{font-size:16px;margin:0 0 6px}
#view{position:relative;height:184px;border:1px solid #999;overflow:hidden;background:#fafafa;cursor:grab;user-select:none}
.lane{position:absolute;left:0;right:0;height:46px;border-bottom:1px dashed #ccc}
.label{position:absolute;left:4px;font-size:11px;color:#666;z-index:3}
.ev{position:absolute;height:24px;min-width:2px;box-sizing:border-box;border-radius:2px}
.call{background:#4a7ebb;border:1px solid #2d5a8c;overflow:hidden}
.clabel{position:absolute;left:3px;top:4px;font:11px sans-serif;color:#fff;white-space:nowrap;pointer-events:none}
.frame{background:#3a9d5d}
.reply{background:#d08c2b}
.stray,.unparsed{background:#a040a0}
.wait{position:absolute;height:46px;background:#ececec}
.wait.expected{background:#d3d9e2}
.wait.failed{background:#f08080}
.bad{background:#d33 !important;border-color:#900 !important}
#legend{margin:6px 0;font-size:12px}#legend span{display:inline-block;margin-right:12px;white-space:nowrap}
#legend i{display:inline-block;position:static;width:14px;height:10px;margin-right:4px;vertical-align:middle;min-width:0}
#axis{position:absolute;left:0;right:0;top:162px;height:20px;font-size:10px;color:#555}
.tick{position:absolute;top:0;border-left:1px solid #aaa;padding-left:2px;height:20px}
#tip{position:fixed;display:none;background:#ffe;border:1px solid #997;padding:4px 6px;font:12px monospace;white-space:pre;z-index:9;pointer-events:none}
#hover{font:12px monospace;white-space:pre;min-height:1.4em;margin:6px 0}
table{border-collapse:collapse;margin-top:8px}td,th{border:1px solid #ccc;padding:2px 6px;text-align:right}td:first-child,th:first-child{text-align:left}
.hist{display:inline-block;margin:6px 14px 6px 0;vertical-align:top}
.bars{display:flex;align-items:flex-end;height:60px;border-bottom:1px solid #666}
.bar{width:10px;margin-right:1px;background:#d08c2b}
</style></head><body>
<h1>talvo trace: @TITLE@</h1>
<div>Wheel or + / - zooms, drag or arrow keys pan, 0 shows everything; hover a box for its decoded form.</div>
<div id="view" tabindex="0">
<div class="lane" style="top:10px"><span class="label">export calls</span></div>
<div class="lane" style="top:58px"><span class="label">PC &#8594; box</span></div>
<div class="lane" style="top:106px"><span class="label">box &#8594; PC</span></div>
<div id="axis"></div></div>
<div id="legend"><span><i class="ev call"></i>export call</span><span><i class="ev call bad"></i>failed call, failure</span><span><i class="ev frame"></i>PC &#8594; box frame</span><span><i class="ev reply"></i>box &#8594; PC reply</span><span><i class="ev stray"></i>stray or unreadable bytes</span><span><i class="wait"></i>wait, answered</span><span><i class="wait expected"></i>wait the protocol lets run out (normal)</span><span><i class="wait failed"></i>wait that ran out and failed the call</span></div>
<div id="hover"></div><div id="tip"></div>
<h2 style="font-size:14px">Per export</h2><table id="sum"></table>
<h2 style="font-size:14px">Reply times</h2><div id="hists"></div>
<script id="data" type="application/json">@DATA@</script>
<script>
(function(){
"use strict";
var D=JSON.parse(document.getElementById("data").textContent);
var view=document.getElementById("view"),axis=document.getElementById("axis"),tip=document.getElementById("tip"),hover=document.getElementById("hover");
var end=Math.max(D.end,1),t0=0,span=end,items=[];
function add(cls,top,t,e,text,bad){var d=document.createElement("div");d.className="ev "+cls+(bad?" bad":"");d.style.top=top+"px";d.dataset.t=t;d.dataset.e=Math.max(e,t);if(text!==null){d.dataset.text=text;d.title=text;}view.appendChild(d);items.push(d);return d;}
var outs={};function judge(list){list.forEach(function(ev){if(ev.kind==="time-out")outs[ev.end]=ev.expected?"expected":"failed";});}
D.calls.forEach(function(c){judge(c.events);});judge(D.outside);
D.waits.forEach(function(w){var d=document.createElement("div");d.className="wait"+(w[2]?" "+(outs[w[1]]||"failed"):"");d.style.top="58px";d.dataset.t=w[0];d.dataset.e=w[1];view.insertBefore(d,view.firstChild);items.push(d);});
function events(list){list.forEach(function(ev){if(ev.kind==="frame")add("frame",78,ev.t,ev.end,ev.text,ev.bad);else if(ev.kind==="reply"||ev.kind==="stray"||ev.kind==="unparsed")add(ev.kind,126,ev.t,ev.end,ev.text,ev.bad);});}
var labels=[];
D.calls.forEach(function(c){var d=add("call",30,c.t,c.end,c.text+(c.failed?"  FAILED with error "+c.lastError:"")+"  ("+((c.end-c.t)/1000).toFixed(3)+" ms)",c.failed);d.dataset.call="1";var l=document.createElement("span");l.className="clabel";l.textContent=c.text;d.appendChild(l);labels.push(l);events(c.events);});
// Each label's width, measured once: a bar shows its label only where it fits.
labels.forEach(function(l){l.dataset.w=l.offsetWidth;});
events(D.outside);
function fmt(us){return us>=1e6?(us/1e6).toFixed(3)+" s":(us/1000).toFixed(us<1e4?2:1)+" ms";}
function draw(){var w=view.clientWidth;items.forEach(function(d){var a=(d.dataset.t-t0)/span*w,b=(d.dataset.e-t0)/span*w;d.style.left=a+"px";d.style.width=Math.max(b-a,2)+"px";d.style.display=(b<0||a>w)?"none":"";});
labels.forEach(function(l){l.style.display=(+l.dataset.w+6<=parseFloat(l.parentNode.style.width))?"":"none";});
axis.innerHTML="";var step=Math.pow(10,Math.floor(Math.log10(span/5)));if(span/step>12)step*=2;if(span/step>12)step*=2.5;for(var t=Math.ceil(t0/step)*step;t<t0+span;t+=step){var k=document.createElement("div");k.className="tick";k.style.left=((t-t0)/span*w)+"px";k.textContent=fmt(t);axis.appendChild(k);}}
function zoom(f,x){var w=view.clientWidth,at=t0+x/w*span;span=Math.min(Math.max(span*f,20),end*1.2);t0=at-x/w*span;draw();}
view.addEventListener("wheel",function(e){e.preventDefault();zoom(e.deltaY>0?1.25:0.8,e.clientX-view.getBoundingClientRect().left);},{passive:false});
var drag=null;view.addEventListener("mousedown",function(e){drag={x:e.clientX,t:t0};view.style.cursor="grabbing";});
window.addEventListener("mouseup",function(){drag=null;view.style.cursor="grab";});
window.addEventListener("mousemove",function(e){if(drag){t0=drag.t-(e.clientX-drag.x)/view.clientWidth*span;draw();}});
window.addEventListener("keydown",function(e){var w=view.clientWidth;if(e.key==="+"||e.key==="=")zoom(0.8,w/2);else if(e.key==="-")zoom(1.25,w/2);else if(e.key==="ArrowLeft"){t0-=span/10;draw();}else if(e.key==="ArrowRight"){t0+=span/10;draw();}else if(e.key==="0"){t0=0;span=end;draw();}});
function show(d,e){if(!d||!d.dataset.text){tip.style.display="none";return;}hover.textContent=d.dataset.text;tip.textContent=d.dataset.text;tip.style.display="block";tip.style.left=(e.clientX+12)+"px";tip.style.top=(e.clientY+12)+"px";}
view.addEventListener("mouseover",function(e){show(e.target.closest(".ev"),e);});
view.addEventListener("mousemove",function(e){if(!drag)show(e.target.closest(".ev"),e);});
view.addEventListener("mouseleave",function(){tip.style.display="none";});
var s=document.getElementById("sum");s.innerHTML="<tr><th rowspan=2>export</th><th rowspan=2>calls</th><th rowspan=2>failures</th><th colspan=2>call ms</th><th colspan=2>reply ms</th><th rowspan=2>bytes out</th><th rowspan=2>bytes in</th></tr><tr><th>median</th><th>worst</th><th>median</th><th>worst</th></tr>";
function ms(us){return us<0?"-":(us/1000).toFixed(3);}
D.summary.forEach(function(r){var f=Object.keys(r.failures).map(function(k){return r.failures[k]+"x"+k;}).join(", ")||"-";var tr=document.createElement("tr");[r.export,r.calls,f,ms(r.medianCallUs),ms(r.worstCallUs),ms(r.medianReplyUs),ms(r.worstReplyUs),r.bytesOut,r.bytesIn].forEach(function(v){var td=document.createElement("td");td.textContent=v;tr.appendChild(td);});s.appendChild(tr);});
var H=document.getElementById("hists");
D.summary.forEach(function(r){if(!r.replyUs.length)return;var max=Math.max.apply(null,r.replyUs),n=Math.min(20,Math.max(5,r.replyUs.length)),bins=[];for(var i=0;i<n;i++)bins.push(0);r.replyUs.forEach(function(u){bins[Math.min(n-1,Math.floor(u/(max+1)*n))]++;});var top=Math.max.apply(null,bins);var box=document.createElement("div");box.className="hist";var b=document.createElement("div");b.className="bars";bins.forEach(function(c,i){var bar=document.createElement("div");bar.className="bar";bar.style.height=(c/top*58+(c?2:0))+"px";bar.title=c+" replies up to "+fmt((i+1)*(max+1)/n);b.appendChild(bar);});var cap=document.createElement("div");cap.textContent=r.export+" (0 to "+fmt(max)+")";box.appendChild(b);box.appendChild(cap);H.appendChild(box);});
window.addEventListener("resize",draw);draw();
// #selftest: hover the first frame as a mouse would and note what the page shows (for a headless browser's DOM dump).
if(location.hash==="#selftest"){var f=view.querySelector(".frame");if(f){var r=f.getBoundingClientRect();f.dispatchEvent(new MouseEvent("mouseover",{bubbles:true,clientX:r.left+1,clientY:r.top+1}));}
var c=view.querySelector(".call"),w0=c.getBoundingClientRect().width,vr=view.getBoundingClientRect();
view.dispatchEvent(new WheelEvent("wheel",{deltaY:-100,clientX:vr.left+10,clientY:vr.top+20,bubbles:true,cancelable:true}));var w1=c.getBoundingClientRect().width,x1=c.getBoundingClientRect().left;
window.dispatchEvent(new KeyboardEvent("keydown",{key:"ArrowRight"}));var x2=c.getBoundingClientRect().left;
window.dispatchEvent(new KeyboardEvent("keydown",{key:"0"}));
// Labels: shown where they fit, never cut, and the rest on hover.
var L={shown:0,hidden:0,cut:0,fitsButHidden:0,noHover:0};labels.forEach(function(l){var bar=l.parentNode,bw=bar.getBoundingClientRect().width;if(bar.style.display==="none")return;if(l.style.display==="none"){L.hidden++;if(+l.dataset.w+6<=bw)L.fitsButHidden++;if(!bar.title)L.noHover++;}else{L.shown++;if(l.getBoundingClientRect().right>bar.getBoundingClientRect().right+0.5)L.cut++;}});
// Colours: every one drawn has its legend entry.
var key=function(e){return getComputedStyle(e).backgroundColor;},legend={};document.querySelectorAll("#legend i").forEach(function(i){legend[key(i)]=1;});
var unlisted=[];view.querySelectorAll(".ev,.wait").forEach(function(e){var k=key(e);if(!legend[k]&&unlisted.indexOf(k)<0)unlisted.push(k);});
var one=function(sel){var e=view.querySelector(sel);return e?key(e):null;};
var o=document.createElement("pre");o.id="selftest";o.textContent=JSON.stringify({calls:view.querySelectorAll(".call").length,hover:hover.textContent,expected:f?f.dataset.text:null,zoomed:w1>w0,panned:x2<x1,width:view.clientWidth,labels:L,unlisted:unlisted,
waits:{expected:view.querySelectorAll(".wait.expected").length,failed:view.querySelectorAll(".wait.failed").length,expectedColour:one(".wait.expected"),failedColour:one(".wait.failed"),failureColour:one(".bad")}});document.body.appendChild(o);}
})();
</script></body></html>
)PAGE";

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

void Replace(std::string& page, const std::string& key, const std::string& value) {
  const size_t at = page.find(key);
  if (at != std::string::npos) page.replace(at, key.size(), value);
}

// Inside the script element only "</" could end it early.  The document
// comes in pieces that begin and end outside its strings, so no "</" is
// split between two.
std::string Safe(const std::string& data) {
  std::string safe;
  safe.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '<' && i + 1 < data.size() && data[i + 1] == '/') {
      safe += "<\\/";
      ++i;
    } else {
      safe += data[i];
    }
  }
  return safe;
}

// The page with a fourth lane, below the replies, for the instrument model's
// events (a page without them stays as it was).
void AddInstrumentLane(std::string& page) {
  Replace(page, "#view{position:relative;height:184px;", "#view{position:relative;height:232px;");
  Replace(page, "#axis{position:absolute;left:0;right:0;top:162px;", "#axis{position:absolute;left:0;right:0;top:210px;");
  Replace(page, ".stray,.unparsed{background:#a040a0}", ".stray,.unparsed{background:#a040a0}\n.instrument{background:#7a6fc0}");
  Replace(page, "<div id=\"axis\"></div></div>",
          "<div class=\"lane\" style=\"top:154px\"><span class=\"label\">instrument model</span></div>\n"
          "<div id=\"axis\"></div></div>");
  Replace(page, "<span><i class=\"ev stray\"></i>stray or unreadable bytes</span>",
          "<span><i class=\"ev stray\"></i>stray or unreadable bytes</span><span><i class=\"ev instrument\"></i>"
          "instrument model event</span>");
  Replace(page, "else if(ev.kind===\"reply\"||", "else if(ev.kind===\"instrument\")add(\"instrument\",174,ev.t,ev.end,ev.text,ev.bad);else if(ev.kind===\"reply\"||");
}

class HtmlOut : public TraceOutput {
 public:
  HtmlOut(const TraceOverview& o, std::FILE* out, const std::string& title, bool instrument_lane) : out_(out) {
    std::string page = kPage;
    if (instrument_lane) AddInstrumentLane(page);
    const std::string t = Escaped(title);
    Replace(page, "@TITLE@", t);
    Replace(page, "@TITLE@", t);
    const size_t at = page.find("@DATA@");
    TraceJsonOptions opt;
    opt.indent = 0;
    if (o.calls > kHtmlMaxCalls) {
      // Too many calls to draw: one in every, with what happened in them.
      opt.every = (o.calls + kHtmlMaxCalls - 1) / kHtmlMaxCalls;
      opt.max_reply_times = kHtmlMaxReplyTimes;
      const long long drawn = (o.calls + opt.every - 1) / opt.every;
      const std::string note =
          "<div class=\"thinned\" style=\"color:#a33;margin:4px 0\">This capture holds " + std::to_string(o.calls) +
          " export calls, more than a page can draw: the time line shows one call in " + std::to_string(opt.every) +
          " (" + std::to_string(drawn) + " calls) with its traffic and waits, and one in " +
          std::to_string(opt.every) + " of the events outside calls. The table counts every call; each histogram " +
          "is drawn from at most " + std::to_string(kHtmlMaxReplyTimes) +
          " of its export's reply times, spread evenly from the shortest to the longest.</div>\n";
      const size_t view = page.find("<div id=\"view\"");
      if (view != std::string::npos && view < at) page.insert(view, note);
    }
    const size_t data = page.find("@DATA@");
    tail_ = data == std::string::npos ? std::string() : page.substr(data + 6);
    Put(data == std::string::npos ? page : page.substr(0, data));
    if (data != std::string::npos)
      json_ = JsonOutputTo(o, [this](const std::string& s) { Put(Safe(s)); }, opt);
  }
  void Call(const TraceCall& c) override {
    if (json_) json_->Call(c);
  }
  void Outside(const TraceEvent& ev) override {
    if (json_) json_->Outside(ev);
  }
  void Wait(const TraceWait& w) override {
    if (json_) json_->Wait(w);
  }
  bool Finish() override {
    if (json_) json_->Finish();
    Put(tail_);
    return std::ferror(out_) == 0;
  }

 private:
  void Put(const std::string& s) { std::fwrite(s.data(), 1, s.size(), out_); }
  std::FILE* out_;
  std::string tail_;
  std::unique_ptr<TraceOutput> json_;
};

}  // namespace

std::unique_ptr<TraceOutput> HtmlOutput(const TraceOverview& overview, std::FILE* out, const std::string& title,
                                        bool instrument_lane) {
  return std::make_unique<HtmlOut>(overview, out, title, instrument_lane);
}

}  // namespace talvo_tool
