-- wrk script: revokes and restores API keys in turn, so that every request changes a row (a
-- revoke of a revoked key changes nothing and SQLite then writes nothing). Each wrk thread
-- cycles over its own OVX_BENCH_KEYS keys from OVX_BENCH_FIRST_KEY on: DELETE /admin/keys/{id}
-- on one pass, PATCH {"active":true} on the next. The master key comes from OVX_MASTER_KEY.
local per_thread = tonumber(os.getenv("OVX_BENCH_KEYS") or "64")
local first = tonumber(os.getenv("OVX_BENCH_FIRST_KEY") or "1")
local master = os.getenv("OVX_MASTER_KEY")
local threads = 0

function setup(thread)
  thread:set("index", threads)
  threads = threads + 1
end

local sent = 0

function request()
  local slot = sent % per_thread
  local restore = math.floor(sent / per_thread) % 2 == 1
  sent = sent + 1
  local path = "/admin/keys/" .. (first + index * per_thread + slot)
  if restore then
    return wrk.format("PATCH", path, {["x-master-key"] = master, ["content-type"] = "application/json"},
                      '{"active":true}')
  end
  return wrk.format("DELETE", path, {["x-master-key"] = master})
end
