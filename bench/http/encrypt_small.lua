-- wrk script: POST /encrypt with 64 bytes of data (Base64) under the "qutrit" layer.
-- The API key comes from the environment variable OVX_BENCH_KEY. Non-200 answers show up in
-- wrk's "Non-2xx" line (no response() hook: it would make wrk parse every body).
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
wrk.headers["x-api-key"] = os.getenv("OVX_BENCH_KEY")
-- 64 fixed bytes, Base64-encoded (88 characters).
wrk.body = '{"data":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==","layer":"qutrit"}'

