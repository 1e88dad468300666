-- wrk request mix for the pass-through benchmark: a GET with a query string and a POST with a
-- small JSON body, in turn. done() prints one machine-readable line for the calling script.
local n = 0
local post_body = '{"title":"Weekly sync","tags":["planning","q3"],"note":"keep it short"}'

request = function()
  n = n + 1
  if n % 2 == 0 then
    return wrk.format("POST", "/api/bench/notes", {["Content-Type"] = "application/json"}, post_body)
  end
  return wrk.format("GET", "/api/bench/items?page=" .. (n % 7) .. "&q=a%20b&sort=-created", nil, nil)
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT rps=%.1f p50_us=%d p75_us=%d p90_us=%d p99_us=%d p999_us=%d requests=%d errors=%d non2xx=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(75),
    latency:percentile(90), latency:percentile(99), latency:percentile(99.9),
    summary.requests, e.connect + e.read + e.write + e.timeout, e.status))
end
