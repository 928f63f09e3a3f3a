/*
 * Holds the live monitor page as one HTML template and fills its placeholders from a stage's
 * settings. In the browser, the page's script fetches its own URL with Accept set to
 * application/json, shows the figures, and sets the next poll only once an answer is handled, so
 * polls do not overlap and a failed one ends the polling. Points gather in series whether or not
 * the chart script has loaded, and drawCharts gives those same arrays to the charts. The server
 * side reaches the script through the poll delay, the data attributes and the JSON's field names.
 */
#include "stages/monitor/page.h"

#include <algorithm>
#include <array>
#include <utility>

#include "http/router.h"

namespace stages {
namespace {

// The font and the chart script come from public hosts that an operator's
// browser may not reach. The page's own script inserts them, so neither blocks
// the page: a host that refuses, or never answers, costs the charts and the font,
// never the figures. Both are requested in CORS mode (crossorigin="anonymous"):
// the integrity check needs it, and so does the page's own
// Cross-Origin-Embedder-Policy: require-corp, under which a cross-origin response
// loads only through CORS or with a Cross-Origin-Resource-Policy that allows it.
constexpr std::string_view kTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{title}}</title>
<style>
:root {
  --bg: #f2f4f8; --card: #ffffff; --text: #111827; --muted: #6b7280; --grid: #eef0f4;
  --blue: #2f7fef; --orange: #f08c1a; --green: #16a36a;
}
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body {
  margin: 0; background: var(--bg); color: var(--text);
  font-family: 'Roboto', system-ui, -apple-system, 'Segoe UI', Helvetica, Arial, sans-serif;
  font-weight: 400; -webkit-font-smoothing: antialiased;
}
main { max-width: 900px; margin: 0 auto; padding: 28px 16px 40px; }
h1 { margin: 0 0 18px; font-size: 1.6rem; font-weight: 900; letter-spacing: -0.01em; }
.row {
  display: flex; align-items: center; margin: 0 0 14px; padding: 16px 20px;
  background: var(--card); border-radius: 12px;
  box-shadow: 0 1px 2px rgba(17, 24, 39, 0.06), 0 4px 12px rgba(17, 24, 39, 0.04);
}
.metric { flex: 0 0 35%; max-width: 35%; padding-right: 16px; }
.chart { flex: 0 0 65%; max-width: 65%; position: relative; height: 130px; }
.label {
  margin-bottom: 6px; color: var(--muted); font-size: 0.75rem; font-weight: 400;
  letter-spacing: 0.08em; text-transform: uppercase;
}
.value {
  font-size: 2rem; font-weight: 900; line-height: 1.15; font-variant-numeric: tabular-nums;
  overflow-wrap: anywhere;
}
.value.memory { font-size: 1.2rem; line-height: 1.4; }
.value small { margin-left: 6px; color: var(--muted); font-size: 0.9rem; font-weight: 400; }
.value .sep { color: var(--muted); font-weight: 400; }
.value.memory span { white-space: nowrap; }
.value .os-used { color: var(--orange); }
.value .os-total { color: var(--green); }
.notice {
  margin: 0 0 14px; padding: 10px 14px; border-radius: 8px;
  background: #fff7e6; color: #7a4b00; font-size: 0.9rem;
}
@media (max-width: 600px) {
  main { padding: 18px 12px 28px; }
  h1 { font-size: 1.35rem; }
  .row { flex-direction: column; align-items: stretch; padding: 14px 16px; }
  .metric, .chart { flex: none; max-width: none; width: 100%; padding-right: 0; }
  .value { font-size: 1.75rem; }
  .value.memory { font-size: 1.2rem; }
  .chart { height: 110px; margin-top: 10px; }
}
{{extraHead}}
</style>
</head>
<body>
<main data-font="{{fontUrl}}" data-chart-script="{{chartJsUrl}}" data-chart-integrity="{{chartJsIntegrity}}">
<h1>{{title}}</h1>
<p class="notice" id="notice" role="status" hidden></p>
<section class="row">
  <div class="metric"><div class="label">CPU Usage</div><div class="value" id="cpu">0.00%</div></div>
  <div class="chart"><canvas id="cpu-chart"></canvas></div>
</section>
<section class="row">
  <div class="metric"><div class="label">Memory Usage</div>
    <div class="value memory" id="ram" title="PID used / OS used / OS total">0.00 MB</div></div>
  <div class="chart"><canvas id="ram-chart"></canvas></div>
</section>
<section class="row">
  <div class="metric"><div class="label">Response Time</div><div class="value" id="rtime">0ms</div></div>
  <div class="chart"><canvas id="rtime-chart"></canvas></div>
</section>
<section class="row">
  <div class="metric"><div class="label">Open Connections</div><div class="value" id="conns">0</div></div>
  <div class="chart"><canvas id="conns-chart"></canvas></div>
</section>
</main>
<script>
(function () {
  'use strict';
  var POLL_DELAY_MS = {{pollDelayMs}};
  var MAX_POINTS = 50;
  // How long the chart script may take before the page says it is missing.
  var CHART_WAIT_MS = 5000;
  var NO_ANSWER_YET = '\u2013';
  var BLUE = '#2f7fef', ORANGE = '#f08c1a', GREEN = '#16a36a';
  var FONT = "'Roboto', system-ui, -apple-system, 'Segoe UI', Helvetica, Arial, sans-serif";
  var startedAt = performance.now();
  var assets = document.querySelector('main').dataset;
  var answered = false;

  function formatBytes(bytes) {
    if (!bytes) return '0 Bytes';
    var units = ['Bytes', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB'];
    var i = Math.max(0, Math.min(units.length - 1, Math.floor(Math.log(bytes) / Math.log(1024))));
    return parseFloat((bytes / Math.pow(1024, i)).toFixed(1)) + ' ' + units[i];
  }
  function percent(value) { return value.toFixed(1) + '%'; }
  function megabytes(bytes) { return Number((bytes / 1000000).toFixed(2)); }

  // Replaces an element's content with spans of text; nothing is parsed as HTML.
  function show(id, parts) {
    var el = document.getElementById(id);
    el.textContent = '';
    parts.forEach(function (part) {
      var span = document.createElement(part[1] === 'small' ? 'small' : 'span');
      if (part[1] && part[1] !== 'small') span.className = part[1];
      span.textContent = part[0];
      el.appendChild(span);
    });
  }

  // The points of each chart, kept whether or not the chart script is there:
  // charts drawn late start with what was polled before.
  var series = { cpu: [[]], ram: [[], [], []], rtime: [[]], conns: [[]] };
  var charts = null;

  function lineChart(id, colors, points) {
    var single = colors.length === 1;
    return new Chart(document.getElementById(id).getContext('2d'), {
      type: 'line',
      data: {
        datasets: colors.map(function (color, i) {
          return {
            data: points[i], borderColor: color, backgroundColor: single ? color + '22' : color,
            fill: single, borderWidth: 2, pointRadius: 1.5, pointBackgroundColor: color,
            pointBorderWidth: 0, cubicInterpolationMode: 'monotone'
          };
        })
      },
      options: {
        responsive: true, maintainAspectRatio: false,
        animation: { duration: 0 }, responsiveAnimationDuration: 0,
        hover: { mode: null, animationDuration: 0 },
        legend: { display: false }, tooltips: { enabled: false },
        layout: { padding: { top: 4, right: 4 } },
        scales: {
          xAxes: [{
            type: 'linear', gridLines: { display: false },
            ticks: { maxTicksLimit: 6, maxRotation: 0, callback: function (v) { return v + 's'; } }
          }],
          yAxes: [{
            gridLines: { color: '#eef0f4', drawBorder: false },
            ticks: { beginAtZero: true, maxTicksLimit: 4 },
            // One width for every value axis, so the four plots line up.
            afterFit: function (scale) { scale.width = 46; }
          }]
        }
      }
    });
  }

  function drawCharts() {
    Chart.defaults.global.defaultFontFamily = FONT;
    Chart.defaults.global.defaultFontColor = '#9ca3af';
    Chart.defaults.global.defaultFontSize = 10;
    charts = {
      cpu: lineChart('cpu-chart', [BLUE], series.cpu),
      ram: lineChart('ram-chart', [BLUE, ORANGE, GREEN], series.ram),
      rtime: lineChart('rtime-chart', [BLUE], series.rtime),
      conns: lineChart('conns-chart', [BLUE], series.conns)
    };
  }

  function addPoint(name, seconds, values) {
    series[name].forEach(function (points, i) {
      if (points.length > MAX_POINTS) points.shift();
      points.push({ x: seconds, y: values[i] });
    });
    if (charts) charts[name].update();
  }

  function update(data, roundTripMs) {
    var pid = data && data.pid, os = data && data.os;
    if (!pid || !os || typeof pid.cpu !== 'number' || typeof os.cpu !== 'number') {
      throw new Error('unreadable answer');
    }
    answered = true;
    var seconds = Math.round((performance.now() - startedAt) / 100) / 10;
    show('cpu', [[percent(pid.cpu)], [percent(os.cpu), 'small']]);
    show('ram', [[formatBytes(pid.ram)], [' / ', 'sep'], [formatBytes(os.ram), 'os-used'],
                 [' / ', 'sep'], [formatBytes(os.total_ram), 'os-total']]);
    show('rtime', [[roundTripMs + 'ms'], ['client', 'small']]);
    show('conns', [[String(pid.conns)], [String(os.conns), 'small']]);
    addPoint('cpu', seconds, [pid.cpu]);
    addPoint('ram', seconds, [megabytes(pid.ram), megabytes(os.ram), megabytes(os.total_ram)]);
    addPoint('rtime', seconds, [roundTripMs]);
    addPoint('conns', seconds, [pid.conns]);
  }

  function poll() {
    var sentAt = performance.now();
    fetch(window.location.href, {
      headers: { 'Accept': 'application/json' }, credentials: 'same-origin', cache: 'no-store'
    }).then(function (response) {
      var roundTripMs = Math.round(performance.now() - sentAt);
      if (!response.ok) throw new Error('status ' + response.status);
      return response.json().then(function (data) { update(data, roundTripMs); });
    }).then(function () {
      setTimeout(poll, POLL_DELAY_MS);
    }).catch(function (error) {
      console.error('monitor: polling stopped:', error);
    });
  }

  // Without charts the figures still come, but the initial zeros would pass
  // for measurements: they read as a dash until the first answer.
  function chartsUnavailable(reason) {
    var notice = document.getElementById('notice');
    notice.textContent = 'Charts unavailable: the chart script from ' +
      new URL(assets.chartScript).host + ' ' + reason + '. The figures below are live.';
    notice.hidden = false;
    if (!answered) ['cpu', 'ram', 'rtime', 'conns'].forEach(function (id) { show(id, [[NO_ANSWER_YET]]); });
  }

  function loadFont() {
    var link = document.createElement('link');
    link.rel = 'stylesheet';
    link.crossOrigin = 'anonymous';
    link.href = assets.font;
    document.head.appendChild(link);
  }

  function loadChartScript() {
    var script = document.createElement('script');
    var waiting = setTimeout(function () {
      chartsUnavailable('has not loaded within ' + CHART_WAIT_MS / 1000 + ' s (host not answering)');
    }, CHART_WAIT_MS);
    script.onload = function () {
      clearTimeout(waiting);
      // Chart.js 2 has a plugin service; later majors do not, and draw differently.
      if (typeof window.Chart !== 'function' || typeof window.Chart.pluginService !== 'object') {
        chartsUnavailable('is not Chart.js 2');
        return;
      }
      document.getElementById('notice').hidden = true;
      drawCharts();
    };
    script.onerror = function () {
      clearTimeout(waiting);
      chartsUnavailable('could not be loaded (host unreachable, or integrity check failed)');
    };
    script.crossOrigin = 'anonymous';
    script.integrity = assets.chartIntegrity;
    script.src = assets.chartScript;
    document.head.appendChild(script);
  }

  loadFont();
  loadChartScript();
  poll();
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// Gives the pause between a handled answer and the next poll. It is 200 ms shorter than the
// refresh interval because the script starts its timer after the answer, so the round trip adds to
// the period: an interval of 3000 gives a pause of 2800, and a round trip of 50 ms then makes one
// poll about every 2850 ms.
int monitorPollDelayMs(std::chrono::milliseconds refreshInterval) {
  // The floor of 200 keeps a short interval from giving a tiny or negative pause, with which the
  // browser would poll almost without rest: 300 gives 100, raised to 200, and 0 gives -200, also
  // raised to 200. The type is named because std::max cannot deduce one from count() and an int
  // when they differ.
  return static_cast<int>(std::max<long long>(refreshInterval.count() - 200, 200));
}

// Copies the template from left to right and swaps placeholders for their values in a single pass.
// Inserted text is not scanned again, so a title that contains {{fontUrl}} keeps those characters;
// replacing one name after another over the whole page could expand it. A placeholder may occur
// more than once, as {{title}} does in the head and in the heading. The result owns its text, so
// the views in fields need to last only for the call.
std::string renderMonitorPage(const MonitorPageFields& fields) {
  // Values bound for markup or attributes are escaped; the browser decodes an attribute when it
  // reads it, so an & in the font's URL reaches the script as a plain &. The delay is a number and
  // goes into the script as a literal. extraHead is inserted as given because it stands inside the
  // style element, where HTML entities are not decoded and an escaped > or quote would spoil the
  // CSS.
  const std::array<std::pair<std::string_view, std::string>, 6> values = {{
      {"{{title}}", http::htmlEscape(fields.title)},
      {"{{pollDelayMs}}", std::to_string(fields.pollDelayMs)},
      {"{{fontUrl}}", http::htmlEscape(fields.fontUrl)},
      {"{{chartJsUrl}}", http::htmlEscape(fields.chartJsUrl)},
      {"{{chartJsIntegrity}}", http::htmlEscape(fields.chartJsIntegrity)},
      {"{{extraHead}}", std::string(fields.extraHead)},
  }};
  std::string page;
  // The extra 512 bytes leave room for the values, so short ones do not make the string grow again
  // while it is filled. This is no limit: longer values still fit, at the cost of another
  // allocation.
  page.reserve(kTemplate.size() + 512);
  std::size_t pos = 0;
  while (pos < kTemplate.size()) {
    std::size_t open = kTemplate.find("{{", pos);
    // With no braces left, pos stays at the start of the uncopied tail, which the append after the
    // loop takes over.
    if (open == std::string_view::npos) break;
    // Copies the plain text up to the braces; this is empty when a placeholder starts right at
    // pos.
    page.append(kTemplate.substr(pos, open - pos));
    // Compares each name with the template at the braces and takes the first that fits. Since
    // every name ends in }}, none is the beginning of another, so the order of the entries does
    // not matter.
    auto hit = std::find_if(values.begin(), values.end(), [&](const auto& v) {
      return kTemplate.substr(open).starts_with(v.first);
    });
    // Braces that start no known name are ordinary text: both are copied and the scan goes on
    // behind them. A misspelt placeholder therefore shows up in the page as written instead of
    // failing. In {{{title}} the first two braces match nothing, so the remaining {title}} is
    // copied as text too.
    if (hit == values.end()) {
      page.append("{{");
      pos = open + 2;
    } else {
      page.append(hit->second);
      // Skips the placeholder's name, not the length of its value, since pos counts in the
      // template: {{title}} at 100 moves pos to 109 however long the title is. A name must not be
      // empty, or pos would stay put and the loop would not end. The array's size must therefore
      // equal its number of entries, because a spare element has an empty name.
      pos = open + hit->first.size();
    }
  }
  // Adds what follows the last placeholder, or the whole template if it had none. substr throws
  // for a start beyond the end but accepts the end itself, so a template that closes with a
  // placeholder adds an empty tail here.
  page.append(kTemplate.substr(std::min(pos, kTemplate.size())));
  return page;
}

}  // namespace stages
