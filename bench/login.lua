-- wrk: every request signs in one seeded user. BENCH_LOGIN_EMAIL and BENCH_LOGIN_PASSWORD name it.
local email = os.getenv("BENCH_LOGIN_EMAIL")
local password = os.getenv("BENCH_LOGIN_PASSWORD")
assert(email and password, "BENCH_LOGIN_EMAIL and BENCH_LOGIN_PASSWORD must be set")

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.format('{"email":"%s","password":"%s"}', email, password)
