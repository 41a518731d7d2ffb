-- wrk script: POST /keyring/bench/encrypt with 64 bytes of plaintext (Base64), or with BATCH
-- items of 64 bytes each in {"batch": [...]}. The API key comes from OVX_BENCH_KEY, the item
-- count from OVX_BENCH_BATCH (absent: one item, no batch). Non-2xx answers show up in wrk's
-- "Non-2xx" line.
wrk.method = "POST"
wrk.path = "/keyring/bench/encrypt"
wrk.headers["content-type"] = "application/json"
wrk.headers["x-api-key"] = os.getenv("OVX_BENCH_KEY")
local item = '{"plaintext":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="}'
local batch = tonumber(os.getenv("OVX_BENCH_BATCH") or "0")
if batch > 0 then
  local items = {}
  for i = 1, batch do items[i] = item end
  wrk.body = '{"batch":[' .. table.concat(items, ",") .. ']}'
else
  wrk.body = item
end
