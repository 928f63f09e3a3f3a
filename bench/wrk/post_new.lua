-- POST /v1/ansprechpartner/new, each request with an idempotency key of its own,
-- so every request runs the handler and stores its answer (none is a replay).
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "report.lua")

local threads = 0
function setup(thread)
  -- A nonce per wrk run: keys of earlier runs against the same process never repeat.
  if threads == 0 then
    math.randomseed(os.time())
    nonce = math.random(0, 0x7fffffff)
  end
  thread:set("nonce", nonce)
  thread:set("tid", threads)
  threads = threads + 1
end

local counter = 0
function request()
  counter = counter + 1
  -- 36 bytes: 8-4-4-4-12 hexadecimal digits.
  local key = string.format("%08x-%04x-4000-8000-%012x", nonce, tid, counter)
  return wrk.format("POST", "/v1/ansprechpartner/new", {["X-Idempotency-Key"] = key}, "")
end
