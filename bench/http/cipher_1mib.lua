-- wrk script: POST the JSON body kept in the file named by OVX_BENCH_BODY to the path in
-- OVX_BENCH_PATH, under the API key in OVX_BENCH_KEY.
wrk.method = "POST"
wrk.path = os.getenv("OVX_BENCH_PATH")
wrk.headers["content-type"] = "application/json"
wrk.headers["x-api-key"] = os.getenv("OVX_BENCH_KEY")
local file = assert(io.open(os.getenv("OVX_BENCH_BODY"), "rb"))
wrk.body = file:read("*a")
file:close()
