-- Prints one JSON line with the figures the benchmark driver reads, the latency
-- histogram included ("microseconds:count,..."), so that the driver can add up
-- the histograms of the runs that make one round. wrk finds the i-th value by
-- a walk over the whole range, so the histogram is left out where that would
-- take seconds (wide spreads, at hundreds of connections and more).
local kMostSteps = 2e8

function done(summary, latency, requests)
  local errors = summary.errors
  local buckets = {}
  if #latency * (latency.max - latency.min + 1) <= kMostSteps then
    for i = 1, #latency do
      local value, count = latency(i)
      buckets[i] = string.format("%d:%d", value, count)
    end
  end
  io.write(string.format(
    'ANSP_RESULT {"requests":%d,"duration_us":%d,"p50_us":%d,"p99_us":%d,"p999_us":%d,"max_us":%d,' ..
    '"connect":%d,"read":%d,"write":%d,"timeout":%d,"status":%d,"hist":"%s"}\n',
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    latency:percentile(99.9), latency.max,
    errors.connect, errors.read, errors.write, errors.timeout, errors.status, table.concat(buckets, ",")))
end
