// The fetch tool. Figures:
//   StripHtml   strip_html of a 10 MiB page of typical markup (indented blocks, links,
//               attributes, entities, inline scripts and styles), in bytes per second
#include <string>

#include <benchmark/benchmark.h>

#include "tools/fetch/html.hpp"

namespace {

std::string typical_page(std::size_t size) {
  const std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
      "  <title>Reference &mdash; Example</title>\n"
      "  <style>body { font: 14px/1.4 sans-serif; } .nav > a { color: #333; }</style>\n"
      "  <script>window.dataLayer = window.dataLayer || []; if (a < b) { x(); }</script>\n"
      "</head>\n<body>\n";
  const std::string block =
      "  <div class=\"section\" id=\"s1\">\n"
      "    <h2>Configuring the client &amp; the server</h2>\n"
      "    <p>The <code>timeout</code> option sets how long a request may take; see\n"
      "    <a href=\"/docs/options.html#timeout\" title=\"Options\">the options page</a> for\n"
      "    details. Values are given in seconds&nbsp;(&#8220;30&#8221; by default).</p>\n"
      "\n"
      "    <ul>\n      <li><strong>retries</strong> &ndash; how often to try again</li>\n"
      "      <li><em>backoff</em> &lt;ms&gt; between tries</li>\n    </ul>\n"
      "    <script type=\"text/javascript\">track('s1', {visible: true});</script>\n"
      "  </div>\n";
  std::string page = head;
  while (page.size() < size) page += block;
  page += "</body>\n</html>\n";
  return page;
}

void StripHtml(benchmark::State& state) {
  const std::string page = typical_page(10 * 1024 * 1024);
  for (auto _ : state) {
    std::string text = tarnwick::tools::fetch::strip_html(page);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(StripHtml)->Unit(benchmark::kMillisecond);

}  // namespace
