-- wrk: every request uploads one file as an administrator, as a multipart form with the single
-- field "file". BENCH_UPLOAD_FILE is the file, BENCH_UPLOAD_NAME the name sent for it,
-- BENCH_UPLOAD_TYPE its type, BENCH_TOKEN the access token.
local path = os.getenv("BENCH_UPLOAD_FILE")
local name = os.getenv("BENCH_UPLOAD_NAME") or "photo.jpg"
local kind = os.getenv("BENCH_UPLOAD_TYPE") or "image/jpeg"
local token = os.getenv("BENCH_TOKEN")
assert(path and token, "BENCH_UPLOAD_FILE and BENCH_TOKEN must be set")

local f = assert(io.open(path, "rb"))
local bytes = f:read("*a")
f:close()

local boundary = "----bench-boundary-7d1f3a9c"
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer " .. token
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
wrk.body = "--" .. boundary .. "\r\n" ..
  'Content-Disposition: form-data; name="file"; filename="' .. name .. '"\r\n' ..
  "Content-Type: " .. kind .. "\r\n\r\n" ..
  bytes .. "\r\n--" .. boundary .. "--\r\n"
